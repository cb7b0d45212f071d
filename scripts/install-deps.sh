#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building and testing need on Debian (12 or 13), and only what is missing: the
# toolchain and libraries, the packages each format folder's tests list in
# .ci/packages.d/*.txt, and any further package names given as arguments. Safe to run again
# and again.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
base="g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools
      libjxl-dev libavif-dev libzip-dev zlib1g-dev libpng-dev libbenchmark-dev"
extra=$(cat "$top"/.ci/packages.d/*.txt 2>/dev/null | sed 's/#.*//' | tr -s ' \n\t' ' ')
missing=""
for p in $base $extra "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi
