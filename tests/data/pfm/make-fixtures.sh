#!/bin/sh
# SPDX-License-Identifier: MIT
# PFM fixtures written by ImageMagick: colour and grey, big-endian (positive scale) and
# little-endian (negative scale), rows stored bottom-up. Each reference PNG is ImageMagick's
# decode of the file beside it at 16 bits a channel; ImageMagick keeps the float values it
# read as they are (no transfer function), so the test applies this reader's clamping and,
# for grey, its sRGB encoding to the reference before comparing.
# Needs: imagemagick.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Not square, so that a wrong row order or a swapped size shows.
convert -size 13x7 -seed 11 plasma:fractal -depth 8 "$tmp/photo.png"
convert "$tmp/photo.png" colour-be.pfm
convert "$tmp/photo.png" -endian LSB colour-le.pfm
convert "$tmp/photo.png" -colorspace gray grey-be.pfm
convert "$tmp/photo.png" -colorspace gray -endian LSB grey-le.pfm
for f in *.pfm; do
    convert "$f" -depth 16 -define png:exclude-chunk=date,time "PNG48:${f%.pfm}.png"
done
