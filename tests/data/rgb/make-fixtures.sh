#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the SGI fixtures with two independent writers, ImageMagick and Pillow, and beside each
# a reference PNG decoded by the tool that wrote it. The sources are 140x20 images with a flat
# band (runs longer than one packet), a fractal area (short runs and literals) and, for alpha,
# a gradient from transparent to opaque. 16-bit files are made from the 8-bit sources, so that
# every 16-bit value is v * 257 and its high byte is the 8-bit value.
set -e
cd "$(dirname "$0")"
PY=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 140x20 -seed 7 plasma:fractal -fill '#80c040' -draw 'rectangle 0,0 139,4' \
    -fill '#102030' -draw 'rectangle 60,10 90,12' -depth 8 "PNG24:$tmp/rgb.png"
convert "$tmp/rgb.png" \( -size 20x140 gradient:black-white -rotate 90 \) \
    -alpha off -compose copy_opacity -composite -depth 8 "PNG32:$tmp/rgba.png"
convert "$tmp/rgb.png" -colorspace Gray -depth 8 "PNG8:$tmp/grey.png"
convert "$tmp/rgba.png" -colorspace Gray -depth 8 "PNG32:$tmp/greya.png"

im() { # name source type compression depth
    convert "$tmp/$2" -type "$3" -compress "$4" -depth "$5" "SGI:im-$1.sgi"
    convert "SGI:im-$1.sgi" -depth 8 "PNG32:im-$1.png"
}
im rgb-rle rgb.png TrueColor RLE 8
im rgb-verbatim rgb.png TrueColor None 8
im rgba-rle rgba.png TrueColorAlpha RLE 8
im rgba-verbatim rgba.png TrueColorAlpha None 8
im grey-rle grey.png Grayscale RLE 8
im grey-verbatim grey.png Grayscale None 8
im greya-rle greya.png GrayscaleAlpha RLE 8
im greya-verbatim greya.png GrayscaleAlpha None 8
im rgb16-rle rgb.png TrueColor RLE 16
im rgb16-verbatim rgb.png TrueColor None 16
im rgba16-rle rgba.png TrueColorAlpha RLE 16

# ImageMagick stores grey with alpha as four channels and 16-bit data verbatim only; GIMP
# writes grey with alpha as two channels, run-length ("1") or with its row-sharing variant
# ("2"), and decodes its own files for the references.
convert "$tmp/rgba.png" -colorspace Gray -type GrayscaleAlpha -depth 8 "PNG:$tmp/ga.png"
gimp() { # name source compression
    gimp-console -i -d -f -b "(let* ((image (car (file-png-load RUN-NONINTERACTIVE \"$tmp/$2\" \"$2\"))) \
        (drawable (car (gimp-image-get-active-layer image)))) \
        (file-sgi-save RUN-NONINTERACTIVE image drawable \"gimp-$1.sgi\" \"gimp-$1.sgi\" $3) \
        (set! image (car (file-sgi-load RUN-NONINTERACTIVE \"gimp-$1.sgi\" \"gimp-$1.sgi\"))) \
        (file-png-save RUN-NONINTERACTIVE image (car (gimp-image-get-active-layer image)) \
            \"gimp-$1.png\" \"gimp-$1.png\" 0 9 0 0 0 0 0) (gimp-quit 0))" >/dev/null 2>&1
    test -s "gimp-$1.sgi" && test -s "gimp-$1.png"
}
gimp greya-rle ga.png 1
gimp greya-verbatim ga.png 0
gimp rgba-arle rgba.png 2

# Pillow writes verbatim files only, 8-bit or (bpc=2) 16-bit, in modes L, RGB and RGBA.
"$PY" - "$tmp" <<'PYEOF'
import sys
from PIL import Image
tmp = sys.argv[1]
def pil(name, source, mode, bpc=1):
    Image.open(f"{tmp}/{source}").convert(mode).save(f"pil-{name}.sgi", format="SGI", bpc=bpc)
    Image.open(f"pil-{name}.sgi").convert("RGBA").save(f"pil-{name}.png")
pil("rgb", "rgb.png", "RGB")
pil("rgba", "rgba.png", "RGBA")
pil("grey", "grey.png", "L")
pil("grey16", "grey.png", "L", bpc=2)
pil("rgba16", "rgba.png", "RGBA", bpc=2)
# A single-row grey image makes Pillow write a one-dimensional file, which is refused.
Image.open(f"{tmp}/grey.png").convert("L").crop((0, 0, 140, 1)).save("pil-grey-1d.sgi", format="SGI")
PYEOF

# No writer here makes run-length 16-bit files, so these are built from the file layout: each
# value is the 8-bit source value in its high byte and a varying low byte, packet headers are
# 16-bit words; Pillow decodes them for the references (it keeps the high bytes).
"$PY" - "$tmp" <<'PYEOF'
import struct, sys
from PIL import Image
tmp = sys.argv[1]

def encode_row(values):
    out, i, n = [], 0, len(values)
    while i < n:
        run = 1
        while i + run < n and values[i + run] == values[i] and run < 127:
            run += 1
        if run >= 3:
            out += [run, values[i]]
            i += run
            continue
        start = i
        while i < n and i - start < 127:
            if i + 2 < n and values[i] == values[i + 1] == values[i + 2]:
                break
            i += 1
        out += [0x80 | (i - start)] + values[start:i]
        if i == start:
            raise SystemExit("empty literal")
    return out + [0]

def write_rle16(name, image):
    w, h = image.size
    bands = image.split()
    rows = []
    for c, band in enumerate(bands):
        data = band.tobytes()
        for k in range(h):
            y = h - 1 - k
            row = [(data[y * w + x] << 8) | ((x * 37 + c * 11 + k) & 0xFF) for x in range(w)]
            # Headers are words whose low byte counts; values keep their low bytes.
            words = []
            for item in encode_row([v >> 8 for v in row]):
                words.append(item)
            packed, pos = [], 0
            j = 0
            while j < len(words):
                header = words[j]
                packed.append(header)
                j += 1
                n = header & 0x7F
                if n == 0:
                    break
                count = n if header & 0x80 else 1
                for _ in range(count):
                    packed.append((words[j] << 8) | ((pos * 13 + c) & 0xFF))
                    j += 1
                    pos += 1
            rows.append(b"".join(struct.pack(">H", v) for v in packed))
    z = len(bands)
    header = struct.pack(">HBBHHHHii4s80si404s", 474, 1, 2, 2 if z == 1 else 3, w, h, z, 0, 65535,
                         b"", b"lumo fixture", 0, b"")
    offset = 512 + 8 * len(rows)
    starts, lengths = [], []
    for row in rows:
        starts.append(offset)
        lengths.append(len(row))
        offset += len(row)
    with open(f"{name}.sgi", "wb") as f:
        f.write(header)
        f.write(b"".join(struct.pack(">I", v) for v in starts + lengths))
        f.write(b"".join(rows))
    Image.open(f"{name}.sgi").convert("RGBA").save(f"{name}.png")

write_rle16("built-grey16-rle", Image.open(f"{tmp}/grey.png").convert("L"))
write_rle16("built-rgba16-rle", Image.open(f"{tmp}/rgba.png").convert("RGBA"))
PYEOF
