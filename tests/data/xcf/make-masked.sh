#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes masked-rows.xcf with GIMP (headless gimp-console, Script-Fu): masked layers that span
# several tile rows, so that each mask is read and applied a tile row at a time beside its
# layer. On a 90 x 150 canvas (three tile rows, two columns): a masked first layer, a masked
# RGBA layer at an offset that is no multiple of the tile size and reaches past the left edge,
# and a masked layer at half opacity whose mask holds an antialiased ellipse. GIMP's merge of the
# visible layers (alpha kept) is saved as masked-rows.png, the reference of the test.
#
# Usage: make-masked.sh [output folder]   (default: the folder of this script)
set -e
out="${1:-$(cd "$(dirname "$0")" && pwd)}"
mkdir -p "$out"

gimp-console -i -b - > /dev/null 2>&1 <<SCHEME
(define img (car (gimp-image-new 90 150 RGB)))
(define (add-layer w h type name opacity x y)
  (let ((layer (car (gimp-layer-new img w h type name opacity LAYER-MODE-NORMAL-LEGACY))))
    (gimp-image-insert-layer img layer 0 0)
    (gimp-layer-set-offsets layer x y)
    layer))
(define (gradient drawable from to x1 y1 x2 y2)
  (gimp-context-set-foreground from)
  (gimp-context-set-background to)
  (gimp-drawable-edit-gradient-fill drawable GRADIENT-LINEAR 0 FALSE 1 0 TRUE x1 y1 x2 y2))
(define (add-mask layer kind)
  (let ((mask (car (gimp-layer-create-mask layer kind))))
    (gimp-layer-add-mask layer mask)
    mask))

; The first layer: a vertical gradient, its mask fading from white at the top to light grey.
(define base (add-layer 90 150 RGBA-IMAGE "base" 100 0 0))
(gradient base '(230 120 30) '(20 90 200) 0 0 0 150)
(gradient (add-mask base ADD-MASK-WHITE) '(255 255 255) '(170 170 170) 0 0 0 150)

; An RGBA layer at (-21, 37), 100 x 110: transparent around a gradient block, its mask a
; horizontal gradient with a black band across the second and third tile rows.
(define band (add-layer 100 110 RGBA-IMAGE "band" 100 -21 37))
(gimp-drawable-fill band FILL-TRANSPARENT)
(gimp-image-select-rectangle img CHANNEL-OP-REPLACE -11 41 80 100)
(gradient band '(250 250 90) '(90 20 120) 0 37 0 147)
(gimp-selection-none img)
(define band-mask (add-mask band ADD-MASK-WHITE))
(gradient band-mask '(255 255 255) '(90 90 90) -21 0 79 0)
(gimp-context-set-foreground '(0 0 0))
(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 95 90 12)
(gimp-drawable-edit-fill band-mask FILL-FOREGROUND)
(gimp-selection-none img)

; A solid layer at half opacity over the whole canvas, its mask black but for a soft ellipse.
(define veil (add-layer 90 150 RGB-IMAGE "veil" 50 0 0))
(gimp-context-set-foreground '(40 200 120))
(gimp-drawable-fill veil FILL-FOREGROUND)
(define veil-mask (add-mask veil ADD-MASK-BLACK))
(gimp-context-set-antialias TRUE)
(gimp-context-set-feather TRUE)
(gimp-context-set-feather-radius 6 6)
(gimp-image-select-ellipse img CHANNEL-OP-REPLACE 10 20 70 110)
(gimp-context-set-foreground '(255 255 255))
(gimp-drawable-edit-fill veil-mask FILL-FOREGROUND)
(gimp-selection-none img)

(gimp-xcf-save 0 img base "${out}/masked-rows.xcf" "${out}/masked-rows.xcf")
(let* ((dup (car (gimp-image-duplicate img)))
       (merged (car (gimp-image-merge-visible-layers dup CLIP-TO-IMAGE))))
  (file-png-save-defaults RUN-NONINTERACTIVE dup merged "${out}/masked-rows.png" "${out}/masked-rows.png")
  (gimp-image-delete dup))
(gimp-quit 0)
SCHEME
test -s "$out/masked-rows.xcf" && test -s "$out/masked-rows.png"
