#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the plug-ins and lumo-convert in build/, then converts the
# sample document under examples/ to PNG and says where the result went.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel
sample="$top/examples/sample.xcf"
[ -f "$sample" ] && [ -f "$build/plugins/imageformats/liblumo_xcf.so" ] || sample="$top/examples/sample.qoi"
out="$build/$(basename "${sample%.*}").png"
"$build/tools/lumo-convert" "$sample" "$out"
echo "Converted $sample"
echo "  to $out"
