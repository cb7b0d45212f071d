#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the layered fixtures without a merged image. GIMP writes each layered document (it always
# writes a merged image too); strip-merged.py then marks it as having no merged data and blanks
# the merged image, as Photoshop saves with "Maximize compatibility" off. Beside each one:
#   <name>.psd.png      GIMP's own merge of the visible layers of the original;
#   <name>.psd.ref.png  (blend modes) the same two layers composited by blend-reference.py, in
#                       double precision with the published formulas, for the modes where GIMP's
#                       formula is not Photoshop's (HSV and LCH colour modes, soft light).
# The layers are blended and composited in perceptual RGB ("union"), which is what Photoshop
# does; GIMP's default for its modes is linear light.
#   im-layers-*         ImageMagick's layered documents (16 bit, CMYK, PSB, which GIMP does not
#                       write), reference = ImageMagick's own flattening of the layers.
# Run from anywhere; writes into the folder of this script. Needs gimp, imagemagick and python3-pil.
set -e
cd "$(dirname "$0")"
here=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/make.scm" <<'SCM'
(define (lumo-perceptual layer)
  (gimp-layer-set-blend-space layer LAYER-COLOR-SPACE-RGB-PERCEPTUAL)
  (gimp-layer-set-composite-space layer LAYER-COLOR-SPACE-RGB-PERCEPTUAL)
  (gimp-layer-set-composite-mode layer LAYER-COMPOSITE-UNION))
(define (lumo-layer image parent name w h x y opacity mode fg bg)
  (let ((layer (car (gimp-layer-new image w h RGBA-IMAGE name opacity mode))))
    (gimp-image-insert-layer image layer parent 0)
    (gimp-layer-set-offsets layer x y)
    (gimp-context-set-foreground fg)
    (gimp-context-set-background bg)
    (gimp-drawable-edit-gradient-fill layer GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 w h)
    (lumo-perceptual layer)
    layer))
(define (lumo-save image name)
  (file-psd-save RUN-NONINTERACTIVE image (car (gimp-image-get-active-drawable image)) name name 0 0)
  (let ((merged (car (gimp-image-merge-visible-layers image CLIP-TO-IMAGE))))
    (file-png-save RUN-NONINTERACTIVE image merged (string-append name ".png") "x" 0 9 0 0 0 0 0)))
; One document per blend mode: a horizontal gradient, and above it a layer with a vertical
; gradient and a transparent hole. Opacity stays 100: GIMP does not clamp a blend result before
; mixing it with the backdrop, Photoshop does, and only full opacity makes both the same.
(define (lumo-mode name mode)
  (let* ((image (car (gimp-image-new 32 20 RGB)))
         (bg (lumo-layer image 0 "bg" 32 20 0 0 100 LAYER-MODE-NORMAL '(20 200 90) '(240 60 180)))
         (top (lumo-layer image 0 name 26 16 3 2 100 mode '(250 230 30) '(30 40 160))))
    (gimp-context-set-foreground '(250 230 30))
    (gimp-context-set-background '(30 40 160))
    (gimp-drawable-edit-gradient-fill bg GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 32 0)
    (gimp-drawable-edit-gradient-fill top GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 0 16)
    (gimp-image-select-rectangle image CHANNEL-OP-REPLACE 3 2 8 6)
    (gimp-drawable-edit-clear top)
    (gimp-selection-none image)
    (file-psd-save RUN-NONINTERACTIVE image top (string-append "gimp-mode-" name ".psd") "x" 0 0)
    (gimp-layer-resize-to-image-size top)
    (file-png-save RUN-NONINTERACTIVE image bg (string-append name "-bg.png") "x" 0 9 0 0 0 0 0)
    (file-png-save RUN-NONINTERACTIVE image top (string-append name "-top.png") "x" 0 9 0 0 0 0 0)
    (let ((merged (car (gimp-image-merge-visible-layers image CLIP-TO-IMAGE))))
      (file-png-save RUN-NONINTERACTIVE image merged (string-append "gimp-mode-" name ".psd.png") "x" 0 9 0 0 0 0 0))
    (gimp-image-delete image)))
SCM
for m in normal:NORMAL multiply:MULTIPLY screen:SCREEN overlay:OVERLAY difference:DIFFERENCE \
    addition:ADDITION subtract:SUBTRACT darken:DARKEN-ONLY lighten:LIGHTEN-ONLY hue:HSV-HUE \
    saturation:HSV-SATURATION color:HSL-COLOR value:HSV-VALUE divide:DIVIDE dodge:DODGE burn:BURN \
    hardlight:HARDLIGHT softlight:SOFTLIGHT vividlight:VIVID-LIGHT pinlight:PIN-LIGHT \
    linearlight:LINEAR-LIGHT hardmix:HARD-MIX exclusion:EXCLUSION linearburn:LINEAR-BURN \
    lumadarken:LUMA-DARKEN-ONLY lumalighten:LUMA-LIGHTEN-ONLY luminance:LUMINANCE; do
    echo "(lumo-mode \"${m%%:*}\" LAYER-MODE-${m##*:})" >> "$tmp/make.scm"
done
cat >> "$tmp/make.scm" <<'SCM'
; Structure: a masked layer at 70%, an isolated group at 60% holding a multiply layer and a
; nested pass-through group (a screen layer inside), a hidden layer, and a layer that reaches
; past the top-left corner.
(let* ((image (car (gimp-image-new 40 28 RGB)))
       (bg (lumo-layer image 0 "bg" 40 28 0 0 100 LAYER-MODE-NORMAL '(200 190 60) '(40 90 200)))
       (masked (lumo-layer image 0 "masked" 30 20 6 4 70 LAYER-MODE-NORMAL '(230 30 40) '(250 250 250)))
       (mask (car (gimp-layer-create-mask masked ADD-MASK-WHITE)))
       (group (car (gimp-layer-group-new image)))
       (inner (car (gimp-layer-group-new image))))
  (gimp-layer-add-mask masked mask)
  (gimp-context-set-foreground '(255 255 255))
  (gimp-context-set-background '(0 0 0))
  (gimp-drawable-edit-gradient-fill mask GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 30 0)
  (gimp-image-insert-layer image group 0 0)
  (gimp-layer-set-opacity group 60)
  (lumo-perceptual group)
  (lumo-layer image group "multiply" 20 16 14 8 100 LAYER-MODE-MULTIPLY '(90 200 250) '(250 120 20))
  (gimp-image-insert-layer image inner group 0)
  (gimp-layer-set-mode inner LAYER-MODE-PASS-THROUGH)
  (lumo-layer image inner "screen" 16 12 2 14 100 LAYER-MODE-SCREEN '(60 60 220) '(20 160 40))
  (let ((hidden (lumo-layer image 0 "hidden" 40 28 0 0 100 LAYER-MODE-NORMAL '(0 0 0) '(0 0 0))))
    (gimp-item-set-visible hidden FALSE))
  (lumo-layer image 0 "corner" 12 10 -4 -3 100 LAYER-MODE-NORMAL '(250 160 0) '(140 0 220))
  (lumo-save image "gimp-structure.psd")
  (gimp-image-delete image))
; Grey: two layers, the upper one half transparent by its opacity and masked.
(let* ((image (car (gimp-image-new 24 16 GRAY)))
       (bg (car (gimp-layer-new image 24 16 GRAYA-IMAGE "bg" 100 LAYER-MODE-NORMAL)))
       (top (car (gimp-layer-new image 16 10 GRAYA-IMAGE "top" 50 LAYER-MODE-MULTIPLY))))
  (gimp-image-insert-layer image bg 0 0)
  (gimp-image-insert-layer image top 0 -1)
  (gimp-layer-set-offsets top 4 3)
  (lumo-perceptual bg)
  (lumo-perceptual top)
  (gimp-context-set-foreground '(230 230 230))
  (gimp-context-set-background '(30 30 30))
  (gimp-drawable-edit-gradient-fill bg GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 24 0)
  (gimp-drawable-edit-gradient-fill top GRADIENT-LINEAR 0 FALSE 1 0 FALSE 0 0 0 10)
  (lumo-save image "gimp-gray.psd")
  (gimp-image-delete image))
(gimp-quit 0)
SCM
(cd "$tmp" && gimp-console -i -d -f -b - < make.scm)

for f in "$tmp"/gimp-*.psd; do
    name=$(basename "$f")
    ./strip-merged.py "$f" "$name"
    cp "$f.png" "$name.png"
done
for f in "$tmp"/*-top.png; do
    mode=$(basename "$f" -top.png)
    case $mode in
    hue | saturation | color | value | luminance | lumadarken | lumalighten | softlight)
        /usr/bin/python3 ./blend-reference.py composite "$mode" "$tmp/$mode-bg.png" "$f" "gimp-mode-$mode.psd.ref.png"
        ;;
    esac
done
/usr/bin/python3 ./blend-reference.py table > blend-table.txt

# ImageMagick writes its first image as the merged one and the others as layers: a gradient and
# a half-transparent gradient above it, offset.
IM=/usr/bin/convert
$IM -size 40x30 gradient:'#ff2040-#2040ff' "$tmp/bg.png"
$IM -size 24x16 gradient:'#f0f000-#00a0a080' -alpha set -channel A -evaluate set 70% +channel "$tmp/top.png"
imlayers() { # imlayers <name> <depth> <options...>
    name=$1
    depth=$2
    shift 2
    case $name in
    *.psb) kind=PSB ;;
    *) kind=PSD ;;
    esac
    $IM \( "$tmp/bg.png" \( "$tmp/top.png" -repage +8+6 \) -flatten \) "$tmp/bg.png" \( "$tmp/top.png" -repage +8+6 \) \
        "$@" -depth "$depth" "$kind:$tmp/$name"
    $IM "$kind:$tmp/$name" -flatten -colorspace sRGB -depth "$depth" "PNG:$name.png"
    ./strip-merged.py "$tmp/$name" "$name"
}
imlayers im-layers-rgb16.psd 16
imlayers im-layers-cmyk8.psd 8 -colorspace CMYK
imlayers im-layers-cmyk16.psd 16 -colorspace CMYK
imlayers im-layers-gray16.psd 16 -colorspace Gray
imlayers im-layers-rgb8.psb 8
