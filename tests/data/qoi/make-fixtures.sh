#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the QOI fixtures: small PNGs drawn by ImageMagick, converted to QOI by the reference
# library's qoiconv. The PNGs are the expected pixels of each QOI file.
set -e
cd "$(dirname "$0")"
# Opaque RGB: a plasma with smooth areas (DIFF/LUMA operations) and flat runs (RUN, INDEX).
convert -seed 7 -size 61x37 plasma:fractal -fill red -draw 'rectangle 0,0 40,5' \
    -depth 8 -define png:color-type=2 ref-rgb.png
# RGBA with a ramp of alpha values, fully transparent and opaque areas.
convert -seed 11 -size 53x41 plasma:fractal \
    \( -size 53x41 gradient:black-white -fill black -draw 'rectangle 0,0 52,8' \) \
    -alpha off -compose copy_opacity -composite -depth 8 -define png:color-type=6 ref-rgba.png
qoiconv ref-rgb.png rgb.qoi
qoiconv ref-rgba.png rgba.qoi
# A long flat image: runs of exactly 62, runs crossing line ends.
convert -size 200x3 xc:'#336699' -fill '#336698' -draw 'point 62,0' -draw 'point 150,1' \
    -depth 8 -define png:color-type=2 ref-runs.png
qoiconv ref-runs.png runs.qoi
