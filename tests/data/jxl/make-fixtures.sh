#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the JPEG XL fixtures with independent tools: ImageMagick draws the source pictures,
# Pillow assembles the animation as APNG, cjxl (libjxl-tools) encodes them and djxl decodes them
# into the reference PNGs the tests compare with (the animation's frames are split out of djxl's
# APNG by Pillow). Run from anywhere; writes into the folder of this script.
set -e
cd "$(dirname "$0")"
PY=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Sources: odd sizes so that row padding and widths not divisible by 4 are exercised. The gAMA
# and cHRM chunks ImageMagick adds are left out, so cjxl takes the pictures as sRGB; one picture
# keeps its gamma chunk, which gives a file whose colour comes as a gamma curve instead.
IM_SRGB="-define png:exclude-chunks=gAMA,cHRM,bKGD,date,tIME"
convert -seed 11 -size 37x23 plasma:fractal -depth 8 $IM_SRGB "PNG24:$tmp/rgb8.png"
convert -seed 11 -size 37x23 plasma:fractal -depth 8 "PNG24:$tmp/gamma8.png"
convert -seed 11 -size 37x23 plasma:fractal \( -size 37x23 -seed 12 plasma:fractal -colorspace gray \) \
    -alpha off -compose copy_opacity -composite -depth 8 $IM_SRGB "PNG32:$tmp/rgba8.png"
convert -seed 13 -size 29x17 plasma:fractal -depth 16 $IM_SRGB "PNG48:$tmp/rgb16.png"
convert -seed 13 -size 29x17 plasma:fractal \( -size 29x17 -seed 14 plasma:fractal -colorspace gray \) \
    -alpha off -compose copy_opacity -composite -depth 16 $IM_SRGB "PNG64:$tmp/rgba16.png"
convert -seed 15 -size 33x21 plasma:fractal -colorspace gray -depth 8 $IM_SRGB -define png:color-type=0 "PNG:$tmp/grey8.png"
convert -seed 16 -size 64x48 plasma:fractal -blur 0x1 -depth 8 $IM_SRGB "PNG24:$tmp/photo.png"
convert -seed 16 -size 64x48 plasma:fractal -blur 0x1 \( -size 64x48 -seed 17 plasma:fractal -colorspace gray \) \
    -alpha off -compose copy_opacity -composite -depth 8 $IM_SRGB "PNG32:$tmp/photoa.png"

enc() { cjxl "$@" >/dev/null 2>&1; }
# References keep the file's own bit depth (cjxl stores the 16-bit picture's alpha in 8 bits, and
# djxl's PNG writer wants one depth for all channels).
dec() {
    case "$1" in
    *16*) djxl "$1" "$2" --bits_per_sample=16 >/dev/null 2>&1 ;;
    *) djxl "$1" "$2" >/dev/null 2>&1 ;;
    esac
}

# Lossless (distance 0) and lossy (distance 1, the default of quality 90).
for f in rgb8 rgba8 rgb16 rgba16 grey8 gamma8; do
    enc "$tmp/$f.png" "$f-lossless.jxl" -d 0
done
for f in photo photoa grey8; do
    enc "$tmp/$f.png" "$f-lossy.jxl" -d 1
done
# The same lossless picture in the ISO BMFF container.
enc "$tmp/rgb8.png" rgb8-container.jxl -d 0 --container=1

for f in *.jxl; do
    case "$f" in
    rgba16-*) ;;
    *) dec "$f" "${f%.jxl}.ref.png" ;;
    esac
done
# cjxl 0.7 stores the alpha of a 16-bit PNG with 8 bits, and djxl 0.7 then refuses to write the
# mixed depths; the source picture stands in as the reference for that file.
cp "$tmp/rgba16.png" rgba16-lossless.src.png

# Animation: three frames of 100, 200 and 300 ms, and an animation of a single frame.
for s in 21 22 23; do
    convert -seed $s -size 40x30 plasma:fractal -depth 8 $IM_SRGB "PNG24:$tmp/f$s.png"
done
$PY - "$tmp" <<'PYEOF'
import sys
from PIL import Image
tmp = sys.argv[1]
frames = [Image.open('%s/f%d.png' % (tmp, s)).convert('RGBA') for s in (21, 22, 23)]
frames[0].save(tmp + '/anim.png', save_all=True, append_images=frames[1:], duration=[100, 200, 300], loop=0)
frames[0].save(tmp + '/single.png', save_all=True, append_images=[], duration=[100], loop=0)
PYEOF
enc "$tmp/anim.png" anim-lossless.jxl -d 0
enc "$tmp/single.png" anim-single.jxl -d 0
rm -f anim-lossless.ref.png anim-lossless.ref.*.png anim-single.ref.png
djxl anim-lossless.jxl "$tmp/anim-out.png" >/dev/null 2>&1
$PY - "$tmp/anim-out.png" <<'PYEOF'
import sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
for i, frame in enumerate(ImageSequence.Iterator(im)):
    frame.convert('RGBA').save('anim-lossless.ref.%d.png' % i)
PYEOF
dec anim-single.jxl anim-single.ref.png

# Hostile and edge-case headers, written bit by bit: a bare codestream whose size header gives
# the dimensions and whose image metadata is "all default", with no frame after it.
$PY - <<'PYEOF'
class Bits:
    def __init__(self):
        self.bits = []
    def put(self, value, n):
        for i in range(n):
            self.bits.append((value >> i) & 1)
    def u32(self, value):
        # The size header's distribution: Bits(9), Bits(13), Bits(18), Bits(30), each plus 1.
        for selector, width in enumerate((9, 13, 18, 30)):
            if value - 1 < (1 << width):
                self.put(selector, 2)
                self.put(value - 1, width)
                return
        raise ValueError(value)
    def data(self):
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            byte = 0
            for j, b in enumerate(self.bits[i:i + 8]):
                byte |= b << j
            out.append(byte)
        return bytes(out)

def header(width, height):
    b = Bits()
    b.put(0, 1)            # not a small size
    b.u32(height)
    b.put(0, 3)            # no fixed aspect ratio: the width follows
    b.u32(width)
    b.put(1, 1)            # image metadata: all default
    return b'\xff\x0a' + b.data() + b'\x00' * 8

for name, w, h in (('size-16384x16384', 16384, 16384), ('size-16384x16385', 16384, 16385),
                   ('size-65536x1', 65536, 1), ('size-1x65536', 1, 65536)):
    with open(name + '.jxl', 'wb') as f:
        f.write(header(w, h))
PYEOF
