#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian 13 ("trixie") leg: builds the project in a minimal Debian 13 root and runs the
# whole test suite there, against Qt 6.8, libjxl 0.11 and libavif 1.2. Each run installs only
# what is missing inside the root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/.ci/debian13-root.sh"
trap debian13_unmount EXIT

debian13_make_root
debian13_run 'cd /src && scripts/run-tests.sh /build-debian13'
