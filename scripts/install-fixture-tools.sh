#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the independent programs that the fixture scripts under tests/data/ use to make
# the committed fixtures and their reference images (the tests themselves do not need GIMP).
set -e
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    gimp imagemagick python3-pil netpbm libjxl-tools libavif-bin ghostscript poppler-utils qoi libstb-dev
