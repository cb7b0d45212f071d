#!/usr/bin/env bash
# The arm64 leg: cross-builds everything for aarch64-linux-gnu with Debian 12's multiarch
# packages and runs the test suite on the arm64 code under qemu's user-mode emulator.
# Child processes cannot be started under the emulator, so tests that need an outside
# program (the reference decoders, Ghostscript) skip there. The worker threads of libjxl's
# and libavif's codecs spin without end under qemu's user-mode emulation on these machines,
# so the JPEG XL and AVIF plug-ins are cross-built and linked here but their tests run
# natively and in the Debian 13 leg only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-ci-arm64"

packages="g++-aarch64-linux-gnu qemu-user-static strace libqoi-dev libstb-dev:arm64
          qt6-base-dev:arm64 libjxl-dev:arm64 libavif-dev:arm64 libzip-dev:arm64"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
fi
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# Let arm64 programs started by other programs run too, where the kernel allows it.
if [ -d /proc/sys/fs/binfmt_misc ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
    [ -f /usr/lib/binfmt.d/qemu-aarch64.conf ] && [ -w /proc/sys/fs/binfmt_misc/register ] &&
        cat /usr/lib/binfmt.d/qemu-aarch64.conf > /proc/sys/fs/binfmt_misc/register 2>/dev/null || true
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DLUMO_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
LUMO_NO_CHILD_PROCESSES=1 QTEST_DISABLE_STACK_DUMP=1 \
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 -E '^tst_(jxl|avif)$'
