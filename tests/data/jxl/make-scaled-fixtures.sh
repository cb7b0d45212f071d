#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the JPEG XL stills for reads at a requested size with independent tools: ImageMagick
# draws the picture and cjxl (libjxl-tools) encodes it: a lossy file whose 1:8 stage is enough
# for a small thumbnail, and a lossless one, which has no reduced stage to stop at (cjxl 0.7
# writes the same file with and without its option for progressive passes, so there is none). Sharp shapes over the plasma
# keep detail that a reduced stage loses. The tests compare with our own full decode, scaled, so
# there are no reference pictures. Run from anywhere; writes into the folder of this script.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

IM_SRGB="-define png:exclude-chunks=gAMA,cHRM,bKGD,date,tIME"
convert -seed 31 -size 320x240 plasma:fractal -blur 0x1 -fill white -draw "circle 100,110 150,130" \
    -fill navy -draw "rectangle 190,40 290,200" -depth 8 $IM_SRGB "PNG24:$tmp/still.png"
convert "$tmp/still.png" -resize 128x96 -depth 8 $IM_SRGB "PNG24:$tmp/still-small.png"

enc() { cjxl "$@" >/dev/null 2>&1; }
enc "$tmp/still.png" still-lossy.jxl -d 1
enc "$tmp/still-small.png" still-lossless.jxl -d 0
