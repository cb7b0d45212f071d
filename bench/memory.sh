#!/bin/bash
# SPDX-License-Identifier: MIT
# Peak memory of every reader on a 48-megapixel (8000x6000) input: each file is decoded by
# lumo-memprobe (a small Qt program built with the benchmarks, reading through QImageReader
# with the build's plug-in folder) in a process of its own, and the table shows the peak
# resident size that the read added over an empty process, divided by the decoded image's
# bytes, and the excess over the image in MiB. The goal is at most 1.2x the decoded image
# plus a fixed few MiB (LUMO_MEMORY_SLACK_MIB, 8 by default).
#
#   bench/memory.sh [BUILD_DIR] [FORMAT...]
#
# BUILD_DIR is a build with -DLUMO_BUILD_BENCHMARKS=ON (default: ./build); FORMAT limits the
# run to some rows. Formats whose plug-in is not built are skipped. The inputs are made once
# into a cache folder (LUMO_MEMORY_CACHE, default ~/.cache/lumo-memory) by our own writers
# (lumo-convert of the build) and independent tools (ImageMagick, Pillow, cjxl, avifenc, GIMP,
# qoiconv, and Python for the formats no tool writes); the first run takes a few minutes, later
# ones seconds. The empty-process baseline (lumo-memprobe --baseline: Qt started the same
# way, nothing read) is measured three times, and its median is subtracted from every row.
set -e

build=${1:-build}
[ $# -gt 0 ] && shift
build=$(cd "$build" && pwd)
probe="$build/bench/lumo-memprobe"
convert_tool="$build/tools/lumo-convert"
plugins="$build/plugins/imageformats"
cache=${LUMO_MEMORY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumo-memory}
slack_mib=${LUMO_MEMORY_SLACK_MIB:-8}
python=/usr/bin/python3 # Debian's, which has Pillow
width=8000
height=6000

if [ ! -x "$probe" ]; then
    echo "memory.sh: $probe not found; configure the build with -DLUMO_BUILD_BENCHMARKS=ON" >&2
    exit 1
fi
mkdir -p "$cache"
export QT_QPA_PLATFORM=offscreen

. "$(dirname "$0")/inputs.sh"
rows=("${input_rows[@]}")

# One probe run; prints its output line, or nothing when the read failed.
probe() { "$probe" "$@" 2>/dev/null || true; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

baselines=()
for _ in 1 2 3; do
    baselines+=("$(field peak_kib "$(probe --baseline)")")
done
baseline_kib=$(printf '%s\n' "${baselines[@]}" | sort -n | sed -n 2p)

printf 'empty-process baseline: %s KiB (median of %s), subtracted below\n' "$baseline_kib" "${baselines[*]}"
printf '%-8s %-13s %-12s %11s %11s %11s %7s %10s  %s\n' format made-by file decoded-MiB peak-MiB read-MiB ratio excess-MiB goal
for row in "${rows[@]}"; do
    read -r key plugin file maker <<<"$row"
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$key"; then
        continue
    fi
    input_ready "$(printf '%-8s' "$key")" "$key" "$plugin" "$file" "$maker" || continue
    out=$(probe "$input")
    if [ -z "$out" ]; then
        printf '%-8s %-13s %-12s read failed\n' "$key" "$maker" "$file"
        continue
    fi
    decoded=$(field decoded "$out")
    peak=$(field peak_kib "$out")
    child=$(field child_peak_kib "$out")
    awk -v k="$key" -v m="$maker" -v f="$file" -v d="$decoded" -v p="$peak" -v b="$baseline_kib" -v c="$child" \
        -v s="$slack_mib" 'BEGIN {
        dm = d / 1048576; read = (p - b) / 1024; excess = read - dm
        goal = (read <= 1.2 * dm + s) ? "ok" : "over"
        note = c > 0 ? sprintf("  (child processes: %.0f MiB)", c / 1024) : ""
        printf "%-8s %-13s %-12s %11.1f %11.1f %11.1f %7.2f %10.1f  %s%s\n", k, m, f, dm, p / 1024, read, read / dm, excess, goal, note
    }'
done
