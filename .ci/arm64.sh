#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 leg: cross-builds everything for aarch64-linux-gnu with Debian 12's multiarch
# packages and runs the whole test suite, the replays of the fuzz seeds and regression inputs
# included, on the arm64 code under qemu's user-mode emulator.
#
# The emulator is Debian 13's qemu 10 (a static program, taken from the Debian 13 root the
# other leg uses): Debian 12's qemu 7.2 refuses the clone flags with which QProcess starts a
# child, and the tests run the reference decoders as children. LUMO_ARM64_QEMU names another.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-ci-arm64"
. "$top/.ci/debian13-root.sh"
trap debian13_unmount EXIT

# Run alone, the leg has no earlier one to install the build tools, the host's Qt tools (moc)
# and the reference programs the tests start.
"$top/scripts/install-deps.sh"

packages="g++-aarch64-linux-gnu libqoi-dev libstb-dev:arm64
          qt6-base-dev:arm64 libjxl-dev:arm64 libavif-dev:arm64 libzip-dev:arm64 zlib1g-dev:arm64
          libpng-dev:arm64"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
fi
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi

qemu=${LUMO_ARM64_QEMU:-}
if [ -z "$qemu" ]; then
    debian13_make_root
    qemu="$root/usr/bin/qemu-aarch64"
    if [ ! -x "$qemu" ]; then
        debian13_run 'apt-get -o DPkg::Lock::Timeout=600 update -qq && apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends qemu-user'
    fi
fi
"$qemu" --version | head -n 1

# A test starts its own program as a child: let the kernel hand arm64 programs to the emulator
# where the machine allows it and nothing does so yet ("F": the emulator is opened now).
binfmt=/proc/sys/fs/binfmt_misc
if [ -d "$binfmt" ] && ! mountpoint -q "$binfmt"; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
fi
if [ -w "$binfmt/register" ] && [ ! -e "$binfmt/qemu-aarch64" ] && [ ! -e "$binfmt/lumo-aarch64" ]; then
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":lumo-aarch64:M::$magic:$mask:$qemu:F" > "$binfmt/register" 2>/dev/null || true
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DLUMO_QEMU_AARCH64="$qemu" -DLUMO_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900
