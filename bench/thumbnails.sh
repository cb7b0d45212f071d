#!/bin/bash
# SPDX-License-Identifier: MIT
# Thumbnails of large files: for a 12-megapixel (4000x3000) and a 48-megapixel (8000x6000) file
# of every reader (the inputs of bench/memory.sh, bench/inputs.sh), 128 and 256 pixel thumbnails
# by lumo-thumbnailer beside vipsthumbnail (libvips-tools), ImageMagick's -thumbnail and
# gdk-pixbuf-thumbnailer, each where it reads the format. Every command runs RUNS times (3 by
# default) in a process of its own; the table gives lumo-thumbnailer's median wall time and
# median peak resident size, and for each peer its median time and peak size divided by ours
# (above 1: we are faster or smaller), "-" where the peer makes no thumbnail of the file.
# The peak is that of the largest process the command starts, as /usr/bin/time -f %M gives it,
# but taken by a small Python parent that also reaps the command's orphans: lumo-thumbnailer
# returns once its worker has told it the thumbnail is done, without waiting for the worker's
# exit, and /usr/bin/time would see only the supervisor. The wall time ends when the command
# itself exits, as its caller sees it. The goals: faster than the fastest peer on every row a peer reads, and
# a peak under 64 MiB where the reader has a reduced path.
#
#   bench/thumbnails.sh [BUILD_DIR] [FORMAT...]
#
# BUILD_DIR is a build with the tools (default: ./build); FORMAT limits the run to some rows.
# Inputs are kept in LUMO_MEMORY_CACHE (default ~/.cache/lumo-memory, the 48 MP ones shared with
# bench/memory.sh) and its folder 4000x3000; SIZES and MEGAPIXELS (default "12 48") narrow the
# run. Wall times come from bash's clock around each process, so they include its start-up.
set -e

build=${1:-build}
[ $# -gt 0 ] && shift
build=$(cd "$build" && pwd)
convert_tool="$build/tools/lumo-convert"
thumbnailer="$build/tools/lumo-thumbnailer"
plugins="$build/plugins/imageformats"
python=/usr/bin/python3 # Debian's, which has Pillow
runs=${RUNS:-3}
sizes=${SIZES:-"128 256"}
megapixels=${MEGAPIXELS:-"12 48"}
cache_root=${LUMO_MEMORY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumo-memory}
# The readers with a reduced path, whose peak should stay under 64 MiB (vrn and OpenRaster by
# the stored thumbnail; the "-merged" rows, without one, decode the preview whole).
reduced=" eps ora vrn psd xcf xcf-masked rgb sgi-rle pcx ras pfm hdr qoi pic tga pxr "

for program in "$thumbnailer" "$convert_tool" "$python"; do
    if [ ! -x "$program" ]; then
        echo "thumbnails.sh: $program not found" >&2
        exit 1
    fi
done
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs its arguments as a child and prints "MS KIB STATUS": the child's wall time, the largest
# peak resident size among it and every process it left behind (adopted as a subreaper and
# reaped), and the child's exit status.
cat >"$work/peak.py" <<'EOF'
import ctypes, os, resource, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
status = child.wait()
wall = time.monotonic() - start
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
print("%.1f %d %d" % (wall * 1000, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, status))
EOF

# The peers that are installed; ImageMagick is Debian's own binary, not whatever stands first on
# the path.
peer_names=()
command -v vipsthumbnail >/dev/null && peer_names+=(vips)
[ -x /usr/bin/convert ] && peer_names+=(magick)
command -v gdk-pixbuf-thumbnailer >/dev/null && peer_names+=(pixbuf)

# The command line of a thumbnail by NAME of INPUT at SIZE into OUTPUT, one word a line.
command_of() {
    case $1 in
    lumo) printf '%s\n' "$thumbnailer" -s "$3" "$2" "$4" ;;
    vips) printf '%s\n' vipsthumbnail "$2" -s "$3" -o "$4" ;;
    magick) printf '%s\n' /usr/bin/convert "$2" -thumbnail "$3x$3" "$4" ;;
    pixbuf) printf '%s\n' gdk-pixbuf-thumbnailer -s "$3" "$2" "$4" ;;
    esac
}

# Runs NAME's thumbnail of INPUT at SIZE RUNS times; prints "MS KIB" (medians), or nothing when
# it made no thumbnail.
measure() {
    local times=() peaks=() i out="$work/out.png" argv ms kib status
    mapfile -t argv < <(command_of "$1" "$2" "$3" "$out")
    for ((i = 0; i < runs; ++i)); do
        rm -f "$out"
        read -r ms kib status < <("$python" "$work/peak.py" "${argv[@]}")
        if [ "$status" != 0 ] || [ ! -s "$out" ]; then
            return 0
        fi
        times+=("$ms")
        peaks+=("$kib")
    done
    local middle=$((runs / 2 + 1))
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n ${middle}p)" \
        "$(printf '%s\n' "${peaks[@]}" | sort -g | sed -n ${middle}p)"
}

printf 'runs: %s a command, medians; peer columns: time ratio / peak ratio (peer over lumo)\n' "$runs"
printf '%-11s %4s %4s %10s %9s' format MP px lumo-ms lumo-MiB
for name in "${peer_names[@]}"; do printf ' %13s' "$name"; done
printf '  %s\n' goals
for mp in $megapixels; do
    case $mp in
    12) width=4000 height=3000 cache="$cache_root/4000x3000" ;;
    48) width=8000 height=6000 cache="$cache_root" ;;
    *) echo "thumbnails.sh: MEGAPIXELS takes 12 and 48" >&2; exit 1 ;;
    esac
    mkdir -p "$cache"
    . "$(dirname "$0")/inputs.sh"
    for row in "${input_rows[@]}"; do
        read -r key plugin file maker <<<"$row"
        if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$key"; then
            continue
        fi
        input_ready "$(printf '%-11s %4s' "$key" "$mp")" "$key" "$plugin" "$file" "$maker" || continue
        for px in $sizes; do
            ours=$(measure lumo "$input" "$px")
            if [ -z "$ours" ]; then
                printf '%-11s %4s %4s thumbnail failed\n' "$key" "$mp" "$px"
                continue
            fi
            read -r ms kib <<<"$ours"
            line=$(printf '%-11s %4s %4s %10.1f %9.1f' "$key" "$mp" "$px" "$ms" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')")
            fastest=""
            for name in "${peer_names[@]}"; do
                theirs=$(measure "$name" "$input" "$px")
                if [ -z "$theirs" ]; then
                    line+=$(printf ' %13s' -)
                    continue
                fi
                read -r pms pkib <<<"$theirs"
                line+=$(awk -v a="$pms" -v b="$ms" -v c="$pkib" -v d="$kib" 'BEGIN { printf " %6.2f/%-6.2f", a / b, c / d }')
                if [ -z "$fastest" ] || awk -v a="$pms" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then
                    fastest=$pms
                fi
            done
            goals=""
            if [ -n "$fastest" ]; then
                goals=$(awk -v a="$ms" -v b="$fastest" 'BEGIN { print (a < b) ? "ahead" : "behind" }')
            fi
            if [[ $reduced == *" $key "* ]]; then
                goals+=$(awk -v k="$kib" 'BEGIN { print (k < 64 * 1024) ? " rss-ok" : " rss-over" }')
            fi
            printf '%s  %s\n' "$line" "$goals"
        done
    done
done
