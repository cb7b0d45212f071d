# SPDX-License-Identifier: MIT
# Sourced by the Debian 13 and arm64 legs: the minimal Debian 13 ("trixie") root, made once
# with debootstrap and reused by later runs on the same machine, and running commands in it.
root=${LUMO_DEBIAN13_ROOT:-/var/cache/lumo-ci/debian13}

debian13_make_root() {
    if ! command -v debootstrap >/dev/null; then
        apt-get -o DPkg::Lock::Timeout=600 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap
    fi
    if [ ! -f "$root/.lumo-ready" ]; then
        rm -rf "$root"
        mkdir -p "$(dirname "$root")"
        debootstrap --variant=minbase trixie "$root"
        touch "$root/.lumo-ready"
    fi
}

debian13_mounted=()
debian13_unmount() {
    local i
    for ((i = ${#debian13_mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${debian13_mounted[i]}" 2>/dev/null || true
    done
    debian13_mounted=()
}
debian13_mount() { # source target [options]
    mkdir -p "$2"
    if ! mountpoint -q "$2"; then
        mount "${@:3}" "$1" "$2"
        debian13_mounted+=("$2")
    fi
}

# Runs a shell command in the root, with /proc, /dev and the source tree (as /src) mounted.
debian13_run() {
    debian13_mount proc "$root/proc" -t proc
    debian13_mount /dev "$root/dev" --bind
    debian13_mount "$top" "$root/src" --bind
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    local status=0
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive CI=true /bin/sh -c "$1" || status=$?
    debian13_unmount
    return $status
}
