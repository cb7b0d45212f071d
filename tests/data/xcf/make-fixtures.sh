#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the XCF fixtures of this folder with GIMP itself (Debian's gimp, headless through
# gimp-console and Script-Fu): small layered documents in every image type, the legacy layer
# modes, offsets, opacity, invisible layers, masks and each precision GIMP saves. Beside each
# document GIMP's own flattened image is saved as <name>.png, the reference of the tests.
#
# Usage: make-fixtures.sh [output folder]   (default: the folder of this script)
set -e
out="${1:-$(cd "$(dirname "$0")" && pwd)}"
mkdir -p "$out"

gimp-console -i -b - > /dev/null 2>&1 <<SCHEME
(define outdir "$out/")

(define (add-layer img w h type name mode opacity x y)
  (let ((layer (car (gimp-layer-new img w h type name opacity mode))))
    (gimp-image-insert-layer img layer 0 0)
    (gimp-layer-set-offsets layer x y)
    layer))

(define (plasma img layer seed)
  (plug-in-plasma RUN-NONINTERACTIVE img layer seed 2.5))

(define (fill-rgb layer rgb)
  (gimp-context-set-foreground rgb)
  (gimp-drawable-fill layer FILL-FOREGROUND))

; A transparent RGBA layer with an antialiased disc of the given colour.
(define (disc-layer img w h name mode opacity x y rgb)
  (let ((layer (add-layer img w h RGBA-IMAGE name mode opacity x y)))
    (gimp-drawable-fill layer FILL-TRANSPARENT)
    (gimp-context-set-antialias TRUE)
    (gimp-image-select-ellipse img CHANNEL-OP-REPLACE (+ x 2) (+ y 2) (- w 4) (- h 4))
    (gimp-context-set-foreground rgb)
    (gimp-drawable-edit-fill layer FILL-FOREGROUND)
    (gimp-selection-none img)
    layer))

; Adds a white mask and paints a black block and (when soft) a mid-grey block into it.
(define (mask-layer img layer x y w h soft)
  (let ((mask (car (gimp-layer-create-mask layer ADD-MASK-WHITE))))
    (gimp-layer-add-mask layer mask)
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x y w h)
    (gimp-context-set-foreground '(0 0 0))
    (gimp-drawable-edit-fill mask FILL-FOREGROUND)
    (if soft
      (begin
        (gimp-image-select-rectangle img CHANNEL-OP-REPLACE (+ x w) y w h)
        (gimp-context-set-foreground '(128 128 128))
        (gimp-drawable-edit-fill mask FILL-FOREGROUND)))
    (gimp-selection-none img)
    mask))

(define (save img name)
  (let ((file (string-append outdir name ".xcf"))
        (drawable (car (gimp-image-get-active-drawable img))))
    (gimp-xcf-save 0 img drawable file file)))

(define (save-reference img name)
  (let* ((dup (car (gimp-image-duplicate img)))
         (flat (car (gimp-image-flatten dup)))
         (file (string-append outdir name ".png")))
    (file-png-save-defaults RUN-NONINTERACTIVE dup flat file file)
    (gimp-image-delete dup)))

; For documents with transparency left: the visible layers merged, alpha kept.
(define (save-merged-reference img name)
  (let* ((dup (car (gimp-image-duplicate img)))
         (merged (car (gimp-image-merge-visible-layers dup CLIP-TO-IMAGE)))
         (file (string-append outdir name ".png")))
    (file-png-save-defaults RUN-NONINTERACTIVE dup merged file file)
    (gimp-image-delete dup)))

(define (save-both img name)
  (save img name)
  (save-reference img name))

(gimp-context-set-background '(255 255 255))

; Opaque normal-mode stacks: RGB layers with offsets, one partly outside, one invisible.
(define (opaque-stack)
  (let* ((img (car (gimp-image-new 100 70 RGB)))
         (bg (add-layer img 100 70 RGB-IMAGE "background" LAYER-MODE-NORMAL 100 0 0))
         (a (add-layer img 50 40 RGB-IMAGE "block" LAYER-MODE-NORMAL 100 30 20))
         (b (add-layer img 40 30 RGB-IMAGE "outside" LAYER-MODE-NORMAL-LEGACY 100 -20 50))
         (c (add-layer img 30 30 RGB-IMAGE "hidden" LAYER-MODE-NORMAL 100 60 10)))
    (plasma img bg 11)
    (plasma img a 12)
    (fill-rgb b '(30 160 90))
    (fill-rgb c '(255 0 255))
    (gimp-item-set-visible c FALSE)
    img))

; The same shape with little texture, for the wide precisions: two tile rows and columns,
; solid layers and one small plasma block.
(define (precision-stack)
  (let* ((img (car (gimp-image-new 70 66 RGB)))
         (bg (add-layer img 70 66 RGB-IMAGE "background" LAYER-MODE-NORMAL 100 0 0))
         (a (add-layer img 16 14 RGB-IMAGE "texture" LAYER-MODE-NORMAL 100 56 58))
         (b (add-layer img 30 20 RGB-IMAGE "block" LAYER-MODE-NORMAL 100 -5 10)))
    (fill-rgb bg '(200 120 40))
    (plasma img a 12)
    (fill-rgb b '(30 160 250))
    img))

(define img (opaque-stack))
(save-both img "rgb-opaque")

; The same document in each precision GIMP saves.
(define (precision-copy precision name)
  (let ((img (precision-stack)))
    (gimp-image-convert-precision img precision)
    (save-both img name)))
(precision-copy PRECISION-U8-LINEAR "rgb-u8-linear")
(precision-copy PRECISION-U16-GAMMA "rgb-u16")
(precision-copy PRECISION-U16-LINEAR "rgb-u16-linear")
(precision-copy PRECISION-U32-GAMMA "rgb-u32")
(precision-copy PRECISION-U32-LINEAR "rgb-u32-linear")
(precision-copy PRECISION-HALF-GAMMA "rgb-half")
(precision-copy PRECISION-HALF-LINEAR "rgb-half-linear")
(precision-copy PRECISION-FLOAT-GAMMA "rgb-float")
(precision-copy PRECISION-FLOAT-LINEAR "rgb-float-linear")
(precision-copy PRECISION-DOUBLE-GAMMA "rgb-double")

; Layers with alpha, opacity and masks, in legacy normal mode (composited like this reader does).
; With soft false the layers are all opaque or fully masked, as indexed documents keep them.
(define (alpha-stack soft)
  (let* ((img (car (gimp-image-new 100 70 RGB)))
         (bg (add-layer img 100 70 RGB-IMAGE "background" LAYER-MODE-NORMAL-LEGACY 100 0 0))
         (d (disc-layer img 50 50 "disc" LAYER-MODE-NORMAL-LEGACY 100 5 5 '(250 200 20)))
         (h (add-layer img 40 30 RGB-IMAGE "half" LAYER-MODE-NORMAL-LEGACY (if soft 50 100) 55 30))
         (m (add-layer img 80 30 RGBA-IMAGE "masked" LAYER-MODE-NORMAL-LEGACY 100 10 38)))
    (plasma img bg 21)
    (fill-rgb h '(20 40 220))
    (plasma img m 22)
    (mask-layer img m 20 40 20 25 soft)
    img))
(save-both (alpha-stack #t) "rgba-layers")

; The same kind of stack with the masked layer reaching past the left and top edges and across
; a tile boundary, over a disc that reaches past the left edge: rows start inside their first
; column of tiles, inside the mask and inside the antialiased alpha.
(define (offset-alpha-stack soft)
  (let* ((img (car (gimp-image-new 100 70 RGB)))
         (bg (add-layer img 100 70 RGB-IMAGE "background" LAYER-MODE-NORMAL-LEGACY 100 0 0))
         (d (disc-layer img 50 50 "disc" LAYER-MODE-NORMAL-LEGACY 100 -20 12 '(250 200 20)))
         (m (add-layer img 80 30 RGBA-IMAGE "masked" LAYER-MODE-NORMAL-LEGACY 100 -25 -8)))
    (plasma img bg 23)
    (plasma img m 24)
    (mask-layer img m 5 0 20 15 soft)
    img))
(save-both (offset-alpha-stack #t) "rgba-layers-offset")

; Grey documents: without and with alpha layers.
(define img (opaque-stack))
(gimp-image-convert-grayscale img)
(save-both img "grey")
(define img (alpha-stack #t))
(gimp-image-convert-grayscale img)
(save-both img "grey-alpha")
(define img (offset-alpha-stack #t))
(gimp-image-convert-grayscale img)
(save-both img "grey-alpha-offset")

; Indexed documents, 16 colours without dithering: opaque, and with transparent layers.
(define img (opaque-stack))
(gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 FALSE FALSE "")
(save-both img "indexed")
(define img (alpha-stack #f))
(gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 FALSE FALSE "")
(save-both img "indexed-alpha")
(define img (offset-alpha-stack #f))
(gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 FALSE FALSE "")
(save-both img "indexed-alpha-offset")

; The legacy modes, one document each: a plasma background and a plasma layer in the mode.
(define (mode-document mode name)
  (let* ((img (car (gimp-image-new 40 24 RGB)))
         (bg (add-layer img 40 24 RGB-IMAGE "background" LAYER-MODE-NORMAL-LEGACY 100 0 0))
         (top (add-layer img 32 16 RGB-IMAGE name mode 100 4 4)))
    (plasma img bg 31)
    (plasma img top 32)
    (save-both img (string-append "mode-" name))))
(mode-document LAYER-MODE-MULTIPLY-LEGACY "multiply")
(mode-document LAYER-MODE-SCREEN-LEGACY "screen")
(mode-document LAYER-MODE-OVERLAY-LEGACY "overlay")
(mode-document LAYER-MODE-DIFFERENCE-LEGACY "difference")
(mode-document LAYER-MODE-ADDITION-LEGACY "addition")
(mode-document LAYER-MODE-SUBTRACT-LEGACY "subtract")
(mode-document LAYER-MODE-DARKEN-ONLY-LEGACY "darken")
(mode-document LAYER-MODE-LIGHTEN-ONLY-LEGACY "lighten")
(mode-document LAYER-MODE-HSV-HUE-LEGACY "hue")
(mode-document LAYER-MODE-HSV-SATURATION-LEGACY "saturation")
(mode-document LAYER-MODE-HSL-COLOR-LEGACY "color")
(mode-document LAYER-MODE-HSV-VALUE-LEGACY "value")
(mode-document LAYER-MODE-DIVIDE-LEGACY "divide")
(mode-document LAYER-MODE-DODGE-LEGACY "dodge")
(mode-document LAYER-MODE-BURN-LEGACY "burn")
(mode-document LAYER-MODE-HARDLIGHT-LEGACY "hardlight")
(mode-document LAYER-MODE-SOFTLIGHT-LEGACY "softlight")
(mode-document LAYER-MODE-GRAIN-EXTRACT-LEGACY "grainextract")
(mode-document LAYER-MODE-GRAIN-MERGE-LEGACY "grainmerge")

; Transparency left in the result: a transparent background, two discs over it.
(define img (car (gimp-image-new 90 70 RGB)))
(gimp-drawable-fill (add-layer img 90 70 RGBA-IMAGE "transparent" LAYER-MODE-NORMAL-LEGACY 100 0 0)
                    FILL-TRANSPARENT)
(disc-layer img 60 60 "lower" LAYER-MODE-NORMAL-LEGACY 100 0 0 '(200 30 30))
(disc-layer img 50 50 "upper" LAYER-MODE-NORMAL-LEGACY 100 35 15 '(30 30 200))
(save img "rgba-transparent")
(save-merged-reference img "rgba-transparent")

; A dissolve layer: a half-transparent plasma over a white background.
(define img (car (gimp-image-new 70 66 RGB)))
(define bg (add-layer img 70 66 RGB-IMAGE "background" LAYER-MODE-NORMAL-LEGACY 100 0 0))
(fill-rgb bg '(255 255 255))
(define top (add-layer img 70 66 RGBA-IMAGE "dissolve" LAYER-MODE-DISSOLVE 50 0 0))
(plasma img top 41)
(save img "dissolve")

(gimp-quit 0)
SCHEME
ls "$out"/*.xcf | wc -l
