#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole test suite: installs what is missing, configures and builds in build/ (or in the
# folder given as first argument), then runs every test through CTest. Extra arguments go to
# CMake, so the sanitized run is: scripts/run-tests.sh build-asan -DLUMO_SANITIZE=ON
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
[ $# -gt 0 ] && shift
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DLUMO_WERROR=ON "$@"
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
