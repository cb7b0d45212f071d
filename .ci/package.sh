#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package leg: builds the Debian package lumo-imageformats from a copy of the tree, installs
# it with apt into a clean Debian 12 root and checks there, with no environment variable of
# ours, what a user gets (.ci/package-check.py): Qt lists and reads our formats, the MIME
# database knows every sample, the thumbnailer entry makes thumbnails, lumo-convert runs.
#
# The root is made once with debootstrap and kept pristine in $base; every run works on a
# fresh copy of it, so nothing one run installed is seen by the next. Downloaded packages are
# kept in $apt_cache between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${LUMO_CI_CACHE:-/var/cache/lumo-ci}
base=$cache/debian12-base
apt_cache=$cache/debian12-apt
work=$cache/debian12-package
jobs=$(nproc)
. "$top/.ci/debian13-root.sh" # the mount and chroot helpers, used here on the Debian 12 root

version=$(sed -n 's/^project(lumo_imageformats VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

# Never remove a root that still has something mounted inside it (the source tree is).
remove_root() {
    if grep -q " $1/" /proc/mounts; then
        echo "package: $1 still has mounts, not removing it" >&2
        return 1
    fi
    rm -rf "$1"
}
build_dir=""
cleanup() {
    debian13_unmount
    remove_root "$work" || true
    [ -z "$build_dir" ] || rm -rf "$build_dir"
}

# dpkg-buildpackage needs build-essential, which dpkg-dev only recommends.
"$top/scripts/install-deps.sh" build-essential debhelper dpkg-dev fakeroot debootstrap

# 1. The package, built from a copy so that the tree stays free of debhelper's files.
build_dir=$(mktemp -d)
trap cleanup EXIT
mkdir "$build_dir/src"
tar -C "$top" --exclude=./.git --exclude='./build*' --exclude=./debian/lumo-imageformats -cf - . \
    | tar -C "$build_dir/src" -xf -
(cd "$build_dir/src" && DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -b -us -uc >"$build_dir/build.log" 2>&1) || {
    tail -n 60 "$build_dir/build.log"
    exit 1
}
deb=$(ls "$build_dir"/lumo-imageformats_*.deb)
echo "package: built $(basename "$deb")"

# 2. The pristine root, made once.
if [ ! -f "$base/.lumo-ready" ]; then
    remove_root "$base"
    mkdir -p "$cache"
    debootstrap --variant=minbase bookworm "$base" http://deb.debian.org/debian
    touch "$base/.lumo-ready"
fi

# 3. A fresh copy, the package installed as a user installs it, and the checks.
remove_root "$work"
cp -a "$base" "$work"
root=$work
cp "$deb" "$root/root/"
mkdir -p "$apt_cache/partial"
debian13_mount "$apt_cache" "$root/var/cache/apt/archives" --bind
apt="apt-get -o DPkg::Lock::Timeout=600 -o APT::Sandbox::User=root -y -q"
debian13_run "set -e
    $apt update >/dev/null
    cd /root && $apt install ./lumo-imageformats_*.deb >/dev/null
    $apt install --no-install-recommends python3-pyqt6 >/dev/null
    dpkg -s lumo-imageformats | sed -n 's/^Version: /package: installed lumo-imageformats /p'
    python3 /src/.ci/package-check.py /src $version"
