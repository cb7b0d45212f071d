#!/bin/bash
# SPDX-License-Identifier: MIT
# The inputs of the memory and thumbnail benchmarks, sourced by bench/memory.sh and
# bench/thumbnails.sh: one file a row for every reader, made from a master image of width x
# height (the benchmark photo, bench/make-input.sh, enlarged with grain added) by our own writers
# and independent tools. The sourcing script sets build (absolute), cache (the folder the inputs
# are kept in), width, height, convert_tool (lumo-convert of the build) and python (one with
# Pillow), and plugins for input_ready; make_input KEY OUT MAKER makes one row's file,
# make_master the master first.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# row: key plug-in file maker(what writes the input)
input_rows=(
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
    "vrn lumo_vrn photo-thumbnail.vrn python"
    "vrn-merged lumo_vrn photo.vrn python"
    "ora lumo_ora photo-thumbnail.ora python"
    "ora-merged lumo_ora photo.ora python"
)

# The master: the benchmark photo (bench/make-input.sh) enlarged to width x height with grain
# added, so that compressed formats have a photo's work to do; RGBA, 8 bits a channel.
master="$cache/master.png"
make_master() {
    local photo="$build/bench/photo.png"
    [ -f "$photo" ] || "$bench_dir/make-input.sh" "$photo"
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
        # vrn / OpenRaster: mimetype stored first, then the stack, the deflated preview and, as
        # GIMP, Krita and MyPaint write it, "Thumbnails/thumbnail.png": the flattened image at
        # most 256 pixels on its long side (256x192 here), which a thumbnail of up to that size
        # reads instead of the preview. The "-merged" rows leave it out, for the preview's road.
        mime = b"application/x-vorna" if key.startswith("vrn") else b"image/openraster"
        png = open(master, "rb").read()
        with zipfile.ZipFile(f, "w") as z:
            z.writestr(zipfile.ZipInfo("mimetype"), mime, zipfile.ZIP_STORED)
            z.writestr("stack.xml", b'<image w="%d" h="%d"><stack/></image>' % (w, h), zipfile.ZIP_DEFLATED)
            z.writestr("mergedimage.png", png, zipfile.ZIP_DEFLATED)
            if not key.endswith("-merged"):
                thumbnail = im.copy()
                thumbnail.thumbnail((256, 256), Image.LANCZOS)
                data = io.BytesIO()
                thumbnail.save(data, "PNG")
                z.writestr("Thumbnails/thumbnail.png", data.getvalue(), zipfile.ZIP_DEFLATED)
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
            "$python" "$bench_dir/../tests/data/psd/strip-merged.py" "$tmp.full" "$tmp"
        rm -f "$tmp.full"
        ;;
    python) make_python "$key" "$tmp" ;;
    esac
    [ -s "$tmp" ] && mv "$tmp" "$out"
}

# Whether a row is to be measured: its plug-in is built (in plugins) and its input is there,
# made now if it is not; otherwise prints why not after LABEL. Sets input to the file.
input_ready() {
    local label=$1 key=$2 plugin=$3 file=$4 maker=$5
    if [ ! -f "$plugins/lib$plugin.so" ]; then
        printf '%s skipped: %s is not built\n' "$label" "$plugin"
        return 1
    fi
    input="$cache/$file"
    if [ ! -s "$input" ]; then
        [ -s "$master" ] || make_master
        make_input "$key" "$input" "$maker" || true
        if [ ! -s "$input" ]; then
            printf '%s skipped: could not make %s with %s\n' "$label" "$file" "$maker"
            return 1
        fi
    fi
}
