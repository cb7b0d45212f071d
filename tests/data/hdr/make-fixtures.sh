#!/bin/sh
# SPDX-License-Identifier: MIT
# Radiance HDR fixtures written by ImageMagick: per-channel run-length lines (widths from 8 on)
# over a photo-like and a flat image, and a narrow image whose lines are plain pixels. Each
# reference PNG is ImageMagick's decode at 16 bits a channel, relabelled as sRGB so that it
# keeps the linear values it decoded instead of converting them. ImageMagick scales a pixel by
# 2^(e - 136), that is mantissa / 256; this reader divides by 255, and the test rescales.
# Needs: imagemagick.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 41x23 -seed 5 plasma:fractal -depth 8 "$tmp/photo.png"
convert -size 90x24 xc:'#336699' -fill '#ffffff' -draw 'rectangle 5,3 60,10' -fill '#000000' \
    -draw 'rectangle 0,12 89,15' \( -size 2x90 gradient:red-blue -rotate 90 \) -geometry +0+20 \
    -composite -depth 8 "$tmp/flat.png"
convert -size 5x4 -seed 9 plasma:fractal -depth 8 "$tmp/narrow.png"
convert "$tmp/photo.png" im-photo.hdr
convert "$tmp/flat.png" im-flat.hdr
convert "$tmp/narrow.png" im-narrow.hdr
for f in *.hdr; do
    convert "$f" -set colorspace sRGB -depth 16 -define png:exclude-chunk=date,time "PNG48:${f%.hdr}.png"
done
