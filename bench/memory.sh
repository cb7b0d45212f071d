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

# row: key plug-in file maker(what writes the input)
rows=(
    "xcf lumo_xcf photo.xcf gimp"
    "xcf-masked lumo_xcf photo-masked.xcf gimp-masked"
    "psd lumo_psd photo.psd imagemagick"
    "psd-layered lumo_psd photo-layered.psd gimp-psd"
    "eps lumo_eps photo.eps python"
    "rgb lumo_rgb photo.rgb lumo-convert"
    "sgi-rle lumo_rgb photo-rle.sgi imagemagick"
    "pic lumo_pic photo.pic lumo-convert"
    "jxl lumo_jxl photo.jxl cjxl"
    "ani lumo_ani photo.ani python"
    "avif lumo_avif photo.avif avifenc"
    "pcx lumo_pcx photo.pcx lumo-convert"
    "ras lumo_ras photo.ras imagemagick"
    "pfm lumo_pfm photo.pfm imagemagick"
    "qoi lumo_qoi photo.qoi qoiconv"
    "hdr lumo_hdr photo.hdr imagemagick"
    "tga lumo_tga photo.tga lumo-convert"
    "pxr lumo_pxr photo.pxr python"
    "vrn lumo_vrn photo.vrn python"
    "ora lumo_ora photo.ora python"
)

# The master: the benchmark photo (bench/make-input.sh) enlarged to 48 MP with grain added, so
# that compressed formats have a photo's work to do; RGBA, 8 bits a channel.
master="$cache/master.png"
make_master() {
    local photo="$build/bench/photo.png"
    [ -f "$photo" ] || "$(dirname "$0")/make-input.sh" "$photo"
    "$python" - "$photo" "$master.tmp" $width $height <<'EOF'
import sys
from PIL import Image, ImageChops
src, out, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
im = Image.open(src).convert("RGBA").resize((w, h), Image.BICUBIC)
r, g, b, a = im.split()
grain = Image.effect_noise((w, h), 12)
rgb = ImageChops.add(Image.merge("RGB", (r, g, b)), Image.merge("RGB", (grain,) * 3), 1.0, -128)
Image.merge("RGBA", (*rgb.split(), a)).save(out, "PNG", compress_level=1)
EOF
    mv "$master.tmp" "$master"
}

# Formats that no tool at hand writes, made from the master with Python.
make_python() {
    local key=$1 out=$2
    "$python" - "$key" "$master" "$out" <<'EOF'
import io, struct, sys, zipfile
from PIL import Image
key, master, out = sys.argv[1:4]
im = Image.open(master)
w, h = im.size
with open(out, "wb") as f:
    if key == "pxr":
        # 512-byte header (little-endian fields), then top-down RGB rows.
        header = bytearray(512)
        header[0:4] = b"\x80\xe8\x00\x00"
        struct.pack_into("<HHHHHH", header, 416, h, w, 0, 0, 14, 2)
        struct.pack_into("<H", header, 428, 512)
        f.write(header)
        f.write(im.convert("RGB").tobytes())
    elif key == "ani":
        # One frame: an icon file whose only entry is the master PNG itself.
        png = open(master, "rb").read()
        ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 22) + png
        anih = struct.pack("<9I", 36, 1, 1, 0, 0, 32, 1, 6, 1)
        fram = b"fram" + b"icon" + struct.pack("<I", len(ico)) + ico + (b"\0" if len(ico) % 2 else b"")
        body = b"ACON" + b"anih" + struct.pack("<I", 36) + anih + b"LIST" + struct.pack("<I", len(fram)) + fram
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    elif key == "eps":
        # Vector content over the whole page, quick for Ghostscript to render at 8000x6000.
        f.write(b"%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 %d %d\n" % (w, h))
        f.write(b"0 50 %d { /y exch def 0 100 %d { /x exch def x %d div y %d div 0.5 setrgbcolor"
                b" x y 100 50 rectfill } for } for\nshowpage\n%%%%EOF\n" % (h - 1, w - 1, w, h))
    else:
        # vrn / OpenRaster: mimetype stored first, then the stack and the deflated preview.
        mime = b"application/x-vorna" if key == "vrn" else b"image/openraster"
        png = open(master, "rb").read()
        with zipfile.ZipFile(f, "w") as z:
            z.writestr(zipfile.ZipInfo("mimetype"), mime, zipfile.ZIP_STORED)
            z.writestr("stack.xml", b'<image w="%d" h="%d"><stack/></image>' % (w, h), zipfile.ZIP_DEFLATED)
            z.writestr("mergedimage.png", png, zipfile.ZIP_DEFLATED)
EOF
}

make_input() {
    local key=$1 out=$2 maker=$3
    local tmp="$cache/.making.$(basename "$out")"
    rm -f "$tmp"
    case $maker in
    # Qt's own default allocation limit (128 MiB in Qt 6.4) is below a 48 MP image.
    lumo-convert) QT_IMAGEIO_MAXALLOC=8192 "$convert_tool" --format "$key" "$master" "$tmp" 2>/dev/null ;;
    imagemagick)
        case $key in
        psd) convert "$master" "PSD:$tmp" ;;
        sgi-rle) convert "$master" -compress RLE "SGI:$tmp" ;;
        ras) convert "$master" -alpha off "SUN:$tmp" ;;
        pfm) convert "$master" -alpha off -endian LSB "PFM:$tmp" ;;
        hdr) convert "$master" -alpha off "HDR:$tmp" ;;
        esac
        ;;
    cjxl) cjxl "$master" "$tmp" -e 3 -d 1 >/dev/null 2>&1 ;;
    # rav1e: dav1d refuses what libaom 3.6 makes of an image this wide at speed 10.
    avifenc) avifenc -s 10 -c rav1e "$master" -o "$tmp" >/dev/null ;;
    qoiconv) qoiconv "$master" "$tmp" ;;
    gimp)
        # Two layers: the photo and a copy over it in multiply mode at half opacity.
        gimp-console-2.10 -i -d -f -b "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$master\" \"master\")))
            (base (car (gimp-image-get-active-layer image))) (top (car (gimp-layer-copy base TRUE))))
          (gimp-image-insert-layer image top 0 -1) (gimp-layer-set-mode top LAYER-MODE-MULTIPLY)
          (gimp-layer-set-opacity top 50)
          (gimp-xcf-save RUN-NONINTERACTIVE image base \"$tmp\" \"$tmp\") (gimp-quit 0))" >/dev/null 2>&1
        ;;
    gimp-masked)
        # Two full-size masked layers: the photo, and a mirrored copy over it, each with a mask
        # made from its own grey values (blended pixel by pixel through the masks).
        gimp-console-2.10 -i -d -f -b "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$master\" \"master\")))
            (base (car (gimp-image-get-active-layer image))) (top (car (gimp-layer-copy base TRUE))))
          (gimp-image-insert-layer image top 0 -1)
          (gimp-item-transform-flip-simple top ORIENTATION-HORIZONTAL TRUE 0)
          (gimp-layer-add-mask base (car (gimp-layer-create-mask base ADD-MASK-COPY)))
          (gimp-layer-add-mask top (car (gimp-layer-create-mask top ADD-MASK-COPY)))
          (gimp-xcf-save RUN-NONINTERACTIVE image base \"$tmp\" \"$tmp\") (gimp-quit 0))" >/dev/null 2>&1
        ;;
    gimp-psd)
        # Two full-canvas layers (PackBits rows): the photo, and the photo mirrored over it at 60%
        # opacity; strip-merged.py blanks the merged image GIMP writes, as Photoshop leaves it
        # without "Maximize compatibility", so that the reader composites the layers.
        gimp-console-2.10 -i -d -f -b "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"$master\" \"master\")))
            (base (car (gimp-image-get-active-layer image))) (top (car (gimp-layer-copy base TRUE))))
          (gimp-image-insert-layer image top 0 -1) (gimp-item-transform-flip-simple top ORIENTATION-HORIZONTAL TRUE 0)
          (gimp-layer-set-opacity top 60)
          (file-psd-save RUN-NONINTERACTIVE image top \"$tmp.full\" \"$tmp.full\" 1 0) (gimp-quit 0))" >/dev/null 2>&1 &&
            "$python" "$(dirname "$0")/../tests/data/psd/strip-merged.py" "$tmp.full" "$tmp"
        rm -f "$tmp.full"
        ;;
    python) make_python "$key" "$tmp" ;;
    esac
    [ -s "$tmp" ] && mv "$tmp" "$out"
}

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
    if [ ! -f "$plugins/lib$plugin.so" ]; then
        printf '%-8s skipped: %s is not built\n' "$key" "$plugin"
        continue
    fi
    input="$cache/$file"
    if [ ! -s "$input" ]; then
        [ -s "$master" ] || make_master
        make_input "$key" "$input" "$maker" || true
        if [ ! -s "$input" ]; then
            printf '%-8s skipped: could not make %s with %s\n' "$key" "$file" "$maker"
            continue
        fi
    fi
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
