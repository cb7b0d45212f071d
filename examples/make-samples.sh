#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes examples/sample.qoi: a small photo-like picture drawn by ImageMagick and converted by
# the reference QOI library's qoiconv.
set -e
cd "$(dirname "$0")"
convert -seed 2024 -size 320x200 plasma:fractal -blur 0x1 -depth 8 -define png:color-type=2 /tmp/lumo-sample.png
qoiconv /tmp/lumo-sample.png sample.qoi
rm -f /tmp/lumo-sample.png
