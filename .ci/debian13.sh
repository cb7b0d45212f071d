#!/usr/bin/env bash
# The Debian 13 ("trixie") leg: builds the project in a minimal Debian 13 root and runs the
# whole test suite there, against Qt 6.8, libjxl 0.11 and libavif 1.2. The root is made once
# with debootstrap and reused by later runs on the same machine; each run installs only what
# is missing inside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${LUMO_DEBIAN13_ROOT:-/var/cache/lumo-ci/debian13}

if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi
if [ ! -f "$root/.lumo-ready" ]; then
    rm -rf "$root"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase trixie "$root"
    touch "$root/.lumo-ready"
fi

mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[i]}" 2>/dev/null || true
    done
}
trap cleanup EXIT
mount_into() { # source target [options]
    mkdir -p "$2"
    if ! mountpoint -q "$2"; then
        mount "${@:3}" "$1" "$2"
        mounted+=("$2")
    fi
}
mount_into proc "$root/proc" -t proc
mount_into /dev "$root/dev" --bind
mount_into "$top" "$root/src" --bind
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive CI=true \
    /bin/sh -c 'cd /src && scripts/run-tests.sh /build-debian13'
