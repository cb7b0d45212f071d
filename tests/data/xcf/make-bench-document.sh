#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the benchmark document of the XCF reader with GIMP (headless gimp-console, Script-Fu):
# 4000 x 3000 pixels (12 megapixels), six full-size layers: a normal background, multiply and
# screen layers (drawn through QPainter by the reader), grain merge and HSV hue layers and a
# masked normal layer (blended pixel by pixel). Too large to commit; the benchmark build makes it.
# With "gimp210" the normal, multiply, screen and masked layers take GIMP 2.10's modes instead of
# the legacy ones, which GIMP (and the reader) composite in linear light.
#
# Usage: make-bench-document.sh <output.xcf> [legacy|gimp210]
set -e
out="$1"
if [ "${2:-legacy}" = gimp210 ]; then
    normal=LAYER-MODE-NORMAL multiply=LAYER-MODE-MULTIPLY screen=LAYER-MODE-SCREEN
else
    normal=LAYER-MODE-NORMAL-LEGACY multiply=LAYER-MODE-MULTIPLY-LEGACY screen=LAYER-MODE-SCREEN-LEGACY
fi
mkdir -p "$(dirname "$out")"
gimp-console -i -b - > /dev/null 2>&1 <<SCHEME
(define w 4000)
(define h 3000)
(define img (car (gimp-image-new w h RGB)))
(define (add-layer name type mode)
  (let ((layer (car (gimp-layer-new img w h type name 100 mode))))
    (gimp-image-insert-layer img layer 0 0)
    layer))
; Soft texture: a small plasma scaled up.
(define (texture layer seed)
  (let ((small (car (gimp-layer-new img 400 300 RGB-IMAGE "t" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img small 0 0)
    (plug-in-plasma RUN-NONINTERACTIVE img small seed 1.5)
    (gimp-layer-scale small w h FALSE)
    (gimp-edit-copy small)
    (gimp-image-remove-layer img small)
    (gimp-floating-sel-anchor (car (gimp-edit-paste layer FALSE)))))
(define (vertical-gradient layer from to)
  (gimp-context-set-foreground from)
  (gimp-context-set-background to)
  (gimp-drawable-edit-gradient-fill layer GRADIENT-LINEAR 0 FALSE 1 0 TRUE 0 0 0 h))

(define bg (add-layer "background" RGB-IMAGE $normal))
(texture bg 1)
(define mul (add-layer "multiply" RGB-IMAGE $multiply))
(vertical-gradient mul '(255 230 200) '(120 140 255))
(define scr (add-layer "screen" RGBA-IMAGE $screen))
(vertical-gradient scr '(40 0 0) '(0 0 60))
(define grain (add-layer "grain merge" RGB-IMAGE LAYER-MODE-GRAIN-MERGE-LEGACY))
(texture grain 2)
(define hue (add-layer "hue" RGB-IMAGE LAYER-MODE-HSV-HUE-LEGACY))
(vertical-gradient hue '(255 0 0) '(0 0 255))
(gimp-layer-set-opacity hue 40)
(define masked (add-layer "masked" RGB-IMAGE $normal))
(gimp-context-set-foreground '(250 240 120))
(gimp-drawable-fill masked FILL-FOREGROUND)
(define mask (car (gimp-layer-create-mask masked ADD-MASK-BLACK)))
(gimp-layer-add-mask masked mask)
(gimp-image-select-ellipse img CHANNEL-OP-REPLACE 800 600 2400 1800)
(gimp-context-set-foreground '(160 160 160))
(gimp-drawable-edit-fill mask FILL-FOREGROUND)
(gimp-selection-none img)
(gimp-xcf-save 0 img bg "$out" "$out")
(gimp-quit 0)
SCHEME
test -s "$out"
