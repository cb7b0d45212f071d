#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the PSD and PSB fixtures with independent programs, and beside each one the reference
# PNG that the same program decodes from it:
#   im-*      written by ImageMagick (/usr/bin/convert), reference = ImageMagick's own decode of
#             the merged image (frame [0]);
#   im-indexed-rle.psd, reference = Pillow's decode (ImageMagick cannot read it back);
#   gimp-*    layered documents exported by GIMP's file-psd-save, reference = GIMP's PNG export
#             of the same document with its visible layers merged.
# Run from anywhere; writes into the folder of this script. Needs imagemagick, gimp and
# python3-pil.
set -e
cd "$(dirname "$0")"
IM=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A photo-like source with fine detail, and a light one with alpha of at least one half, so
# that taking the white matte off stays inside the range (ImageMagick stores the colours of a
# transparent merged image as they are, and both readers then take a white matte off).
$IM -seed 7 -size 48x32 plasma:fractal -blur 0x0.5 "$tmp/src.png"
$IM -size 48x32 gradient:'#ffe0c0-#c0e0ff' \( -size 48x32 gradient:'#ffffff-#808080' -rotate 90 -resize 48x32! \) \
    -alpha off -compose copy_opacity -composite "$tmp/light.png"

im() { # im <name> <source> <options...>: writes <name> and its reference <name>.png
    name=$1
    src=$2
    shift 2
    $IM "$src" "$@" "$name"
}
im im-rgb8-rle.psd "$tmp/src.png" -depth 8 -compress RLE
im im-rgb8-raw.psd "$tmp/src.png" -depth 8 -compress None
im im-rgb16-rle.psd "$tmp/src.png" -depth 16 -compress RLE
im im-rgba8-rle.psd "$tmp/light.png" -depth 8 -compress RLE
im im-gray8-rle.psd "$tmp/src.png" -colorspace Gray -depth 8 -compress RLE
im im-gray16-raw.psd "$tmp/src.png" -colorspace Gray -depth 16 -compress None
im im-cmyk8-rle.psd "$tmp/src.png" -colorspace CMYK -depth 8 -compress RLE
im im-indexed-rle.psd "$tmp/src.png" -depth 8 -colors 16 -type Palette -compress RLE
$IM "$tmp/src.png" -depth 8 -compress RLE "PSB:im-rgb8-rle.psb"

for f in im-*.psd im-*.psb; do
    case $f in
    im-indexed*)
        # ImageMagick 6.9 cannot read back its own one-channel indexed PSD ("improper image
        # header"); Pillow's PSD reader decodes it instead.
        /usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).convert("RGB").save(sys.argv[2])' \
            "$f" "$f.png"
        continue
        ;;
    esac
    case $f in
    im-rgb16* | im-gray16*) depth=16 ;;
    *) depth=8 ;;
    esac
    # The merged image is frame [0]; CMYK is turned into sRGB by ImageMagick's own formula.
    $IM "$f[0]" -colorspace sRGB -depth $depth "PNG:$f.png"
done

# GIMP: a three-layer document (opaque background, a half-transparent layer in "normal" mode, a
# small opaque square), exported once opaque and once with the background removed.
cat > "$tmp/make.scm" <<'EOF'
(define (lumo-layered psd png transparent)
  (let* ((image (car (gimp-image-new 40 30 RGB)))
         (bg (car (gimp-layer-new image 40 30 RGBA-IMAGE "bg" 100 LAYER-MODE-NORMAL)))
         (mid (car (gimp-layer-new image 40 30 RGBA-IMAGE "mid" 60 LAYER-MODE-NORMAL)))
         (top (car (gimp-layer-new image 12 10 RGBA-IMAGE "top" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer image bg 0 0)
    (gimp-image-insert-layer image mid 0 0)
    (gimp-image-insert-layer image top 0 0)
    (gimp-context-set-foreground '(30 90 200))
    (gimp-context-set-background '(250 240 120))
    (gimp-drawable-fill bg FILL-BACKGROUND)
    (gimp-image-select-rectangle image CHANNEL-OP-REPLACE 0 20 40 10)
    (gimp-drawable-edit-fill bg FILL-FOREGROUND)
    (gimp-drawable-fill mid FILL-TRANSPARENT)
    (gimp-image-select-ellipse image CHANNEL-OP-REPLACE 5 3 28 22)
    (gimp-context-set-foreground '(220 40 60))
    (gimp-drawable-edit-fill mid FILL-FOREGROUND)
    (gimp-selection-none image)
    (gimp-context-set-foreground '(20 160 70))
    (gimp-drawable-fill top FILL-FOREGROUND)
    (gimp-layer-set-offsets top 24 16)
    (if transparent (gimp-drawable-fill bg FILL-TRANSPARENT))
    (file-psd-save RUN-NONINTERACTIVE image (car (gimp-image-get-active-drawable image)) psd psd 1 0)
    (let ((merged (car (gimp-image-merge-visible-layers image CLIP-TO-IMAGE))))
      (file-png-save RUN-NONINTERACTIVE image merged png png 0 0 0 0 0 0 0))
    (gimp-image-delete image)))
(lumo-layered "gimp-layered.psd" "gimp-layered.psd.png" #f)
(lumo-layered "gimp-layered-alpha.psd" "gimp-layered-alpha.psd.png" #t)
(gimp-quit 0)
EOF
gimp-console -i -d -f -b - < "$tmp/make.scm"
