#!/bin/sh
# SPDX-License-Identifier: MIT
# Sun raster fixtures and their references. The files come from ImageMagick (every variant its
# writer makes: 1-bit, 8-bit colour-mapped, 24-bit and 32-bit in RGB order), from netpbm's
# pnmtorast (run-length 1-bit and colour-mapped 8-bit, 24-bit in BGR order) and from the small
# run-length encoder below (24-bit, whose runs cross line ends, and 32-bit in BGR order).
# Every reference PNG is ImageMagick's decode of the file beside it, except where ImageMagick
# 6.9 goes wrong (it reads run-length 24-bit pixels in red, green, blue order, it loses the
# final run of pnmtorast's 8-bit file, and it inverts the indices of colour-mapped 1-bit
# files); those references are netpbm's rasttopnm decode, which agrees with ImageMagick on
# every other file here.
# Needs: imagemagick, netpbm, python3-pil.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# An odd width, so that lines carry a padding byte.
convert -size 37x23 -seed 7 plasma:fractal -depth 8 "$tmp/photo.png"
# Flat areas and a gradient of more than 256 colours: runs, and no colour map.
convert -size 90x24 xc:'#336699' -fill '#80ff80' -draw 'rectangle 5,3 60,10' -fill '#808080' \
    -draw 'rectangle 0,12 89,15' \( -size 2x90 gradient:red-blue -rotate 90 \) -geometry +0+20 \
    -composite -depth 8 "$tmp/flat.png"

convert "$tmp/photo.png" -monochrome "$tmp/mono.gif"
convert "$tmp/mono.gif" im-1bit.ras
convert "$tmp/photo.png" -type palette -colors 40 im-8bit-mapped.ras
convert "$tmp/photo.png" -type truecolor im-24bit.ras
convert "$tmp/photo.png" -alpha set -channel A -fx 0.5 +channel im-32bit.ras

convert "$tmp/mono.gif" pbm:- | pnmtorast -rle > pnm-1bit-rle.ras
convert "$tmp/photo.png" -type palette -colors 40 ppm:- | pnmtorast -rle > pnm-8bit-mapped-rle.ras 2>/dev/null
convert "$tmp/photo.png" ppm:- | pnmtorast > pnm-24bit-bgr.ras 2>/dev/null

/usr/bin/python3 - "$tmp/flat.png" <<'PY'
import struct, sys
from PIL import Image

def header(w, h, depth, length, kind):
    return struct.pack('>8I', 0x59A66A95, w, h, depth, length, kind, 0, 0)

def rows(img, depth):
    w, h = img.size
    px = img.load()
    out = bytearray()
    for y in range(h):
        line = bytearray()
        for x in range(w):
            r, g, b = px[x, y][:3]
            line += bytes([b, g, r]) if depth == 24 else bytes([0, b, g, r])
        if len(line) % 2:
            line.append(0)
        out += line
    return bytes(out)

def run_length(data):
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        n = 1
        while i + n < len(data) and data[i + n] == b and n < 256:
            n += 1
        if b == 0x80 and n == 1:
            out += b'\x80\x00'
        elif n >= 3 or b == 0x80:
            out += bytes([0x80, n - 1, b])
        else:
            out += bytes([b]) * n
        i += n
    return bytes(out)

img = Image.open(sys.argv[1]).convert('RGB')
w, h = img.size
data = run_length(rows(img, 24))
open('py-24bit-rle.ras', 'wb').write(header(w, h, 24, len(data), 2) + data)
data = rows(img, 32)
open('py-32bit-bgr.ras', 'wb').write(header(w, h, 32, len(data), 1) + data)

# Depth 1 with a two-entry colour map: a set bit is index 1. No writer at hand makes these;
# netpbm reads them (ImageMagick takes a set bit as index 0, as in its monochrome files).
w, h = 19, 5
bits = bytearray()
for y in range(h):
    line = bytes(((x * 37 + y * 11) * 73 >> 3) & 0xFF for x in range(3))
    bits += line + b'\0'
cmap = bytes([200, 30, 10, 220, 40, 250])
hdr = struct.pack('>8I', 0x59A66A95, w, h, 1, len(bits), 1, 1, len(cmap))
open('py-1bit-mapped.ras', 'wb').write(hdr + cmap + bytes(bits))
PY

for f in *.ras; do
    case "$f" in
    py-24bit-rle.ras | pnm-8bit-mapped-rle.ras | py-1bit-mapped.ras)
        rasttopnm "$f" 2>/dev/null | convert - -type truecolor -define png:exclude-chunk=date,time "PNG24:${f%.ras}.png" ;;
    *)
        convert "$f" -alpha off -type truecolor -define png:exclude-chunk=date,time "PNG24:${f%.ras}.png" ;;
    esac
done
