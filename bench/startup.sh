#!/bin/bash
# SPDX-License-Identifier: MIT
# Start-up cost of a thumbnail: the wall time (median of RUNS runs, 50 by default) and the
# number of shared libraries the dynamic loader maps for lumo-thumbnailer -s 128 of a 1x1 TGA,
# beside the floor of any Qt program, lumo-startup-floor (an application object and one
# QImageReader read of a 1x1 PNG), and gdk-pixbuf-thumbnailer of the same PNG where it is
# installed. The goal is at most 1.2 times the floor.
#
#   bench/startup.sh [BUILD_DIR]
#
# BUILD_DIR is a build with -DLUMO_BUILD_BENCHMARKS=ON (default: ./build); RUNS=N changes the
# number of runs. Times come from hyperfine when it is installed, otherwise from a loop over
# date +%s%N (which adds the cost of starting date itself to every row alike). The library
# counts need glibc's LD_DEBUG.
set -e

build=${1:-build}
build=$(cd "$build" && pwd)
runs=${RUNS:-50}
floor="$build/bench/lumo-startup-floor"
thumbnailer="$build/tools/lumo-thumbnailer"
for program in "$floor" "$thumbnailer" "$build/tools/lumo-convert"; do
    if [ ! -x "$program" ]; then
        echo "startup.sh: $program not found; configure the build with -DLUMO_BUILD_BENCHMARKS=ON" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Uncompressed true colour, 1x1, 24 bits, then one blue-green-red pixel.
printf '\0\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\30\0\12\24\36' >"$work/one.tga"
"$build/tools/lumo-convert" "$work/one.tga" "$work/one.png"

# name|output|command: the output is removed before every run, as a file manager names a new
# file for every thumbnail (replacing a file costs more than making one).
rows=(
    "lumo-startup-floor (1x1 PNG)||$floor $work/one.png"
    "lumo-thumbnailer -s 128 (1x1 TGA)|$work/out-tga.png|$thumbnailer -s 128 $work/one.tga $work/out-tga.png"
    "lumo-thumbnailer -s 128 (1x1 PNG)|$work/out-png.png|$thumbnailer -s 128 $work/one.png $work/out-png.png"
)
if command -v gdk-pixbuf-thumbnailer >/dev/null; then
    rows+=("gdk-pixbuf-thumbnailer -s 128 (1x1 PNG)|$work/out-gdk.png|gdk-pixbuf-thumbnailer -s 128 $work/one.png $work/out-gdk.png")
fi

# Appends runs of a command line to a file, one wall time in milliseconds a line; output (if
# any) is removed before each run, and every row has the same preparation step.
time_runs() {
    local count=$1 output=$2 command=$3 file=$4 i start end
    if command -v hyperfine >/dev/null; then
        hyperfine -N --warmup 2 --runs "$count" --prepare "rm -f $output" --export-json "$work/times.json" \
            "$command" >/dev/null 2>&1
        python3 -c 'import json, sys
for t in json.load(open(sys.argv[1]))["results"][0]["times"]:
    print("%.4f" % (t * 1000))' "$work/times.json" >>"$file"
        return
    fi
    for i in 1 2; do $command >/dev/null 2>&1; done
    for ((i = 0; i < count; i++)); do
        rm -f $output
        start=$(date +%s%N)
        $command >/dev/null 2>&1
        end=$(date +%s%N)
        awk -v t=$((end - start)) 'BEGIN { printf "%.4f\n", t / 1e6 }' >>"$file"
    done
}

median() {
    sort -n "$1" | awk '{ t[NR] = $1 } END { printf "%.2f", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# The distinct shared objects mapped by the command and the processes it starts.
library_count() {
    LD_DEBUG=files $1 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  generating link map.*/\1/p' | sort -u | wc -l
}

# The rows take turns, ten runs at a time, so that a change in the machine's load falls on
# all of them alike.
rounds=$(((runs + 9) / 10))
for ((round = 0; round < rounds; round++)); do
    for i in "${!rows[@]}"; do
        row=${rows[$i]#*|}
        time_runs $(((runs - round * 10) < 10 ? runs - round * 10 : 10)) "${row%%|*}" "${row#*|}" "$work/times-$i"
    done
done

printf '%-42s %10s %9s %10s\n' "program" "median ms" "x floor" "libraries"
floor_ms=$(median "$work/times-0")
for i in "${!rows[@]}"; do
    ms=$(median "$work/times-$i")
    row=${rows[$i]#*|}
    libraries=$(library_count "${row#*|}")
    ratio=$(awk -v a="$ms" -v b="$floor_ms" 'BEGIN { printf "%.2f", a / b }')
    printf '%-42s %10s %9s %10s\n' "${rows[$i]%%|*}" "$ms" "$ratio" "$libraries"
done
echo "goal: lumo-thumbnailer of the TGA at most 1.20 x floor; $runs runs per row"
