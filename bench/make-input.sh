#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the benchmark input: a 1920x1200 (2.3 megapixel) photo-like image with smooth areas,
# edges and fine noise, from ImageMagick's fractal plasma with a fixed seed, plus a blurred
# alpha channel so that formats with alpha have real work to do.
set -e
out="$1"
mkdir -p "$(dirname "$out")"
convert -seed 1234 -size 1920x1200 plasma:fractal -blur 0x1 \
    \( -size 1920x1200 -seed 99 plasma:fractal -colorspace gray -blur 0x8 \) \
    -alpha off -compose copy_opacity -composite -depth 8 "PNG32:$out"
