#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the independent programs that the fixture scripts under tests/data/ use to make
# the committed fixtures and their reference images. Of these the tests start GIMP only for
# one SGI cross-check, which is why .ci/packages.d/rgb.txt lists it.
set -e
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    gimp imagemagick python3-pil netpbm libjxl-tools libavif-bin ghostscript poppler-utils qoi libstb-dev
