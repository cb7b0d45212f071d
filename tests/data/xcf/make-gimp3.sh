#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the GIMP 3 documents of this folder with GIMP 3.0 itself (gimp-console-3.0 and Script-Fu,
# as Debian 13 has it; run it in a Debian 13 root with the gimp package installed). GIMP writes
# the lowest version a document's features need: a layer group with a mask gives version 13, two
# selected layers 14, a text layer 19, a layer with a non-destructive filter 22, and a layer of a
# mode whose blend space GIMP 3 calls "RGB (perceptual)", screen for one, 23, the highest seen
# from GIMP 3.0.4. Beside each document GIMP's own flattened image is saved as <name>.png, the
# reference of the tests; for the filtered document it is flattened before the filter is added,
# since the reader composites a layer's own pixels.
#
# Usage: make-gimp3.sh [output folder]   (default: the folder of this script)
set -e
out="${1:-$(cd "$(dirname "$0")" && pwd)}"
mkdir -p "$out"

gimp-console-3.0 -i -n --batch-interpreter=plug-in-script-fu-eval -b - > /dev/null 2>&1 <<SCHEME
(define outdir "$out/")

(define (add-layer img parent w h type name mode opacity x y)
  (let ((layer (car (gimp-layer-new img name w h type opacity mode))))
    (gimp-image-insert-layer img layer parent 0)
    (gimp-layer-set-offsets layer x y)
    layer))

; GEGL's plasma renders a canvas of its own size: the layer is cut back to its own afterwards.
(define (plasma layer seed)
  (let ((w (car (gimp-drawable-get-width layer)))
        (h (car (gimp-drawable-get-height layer))))
    (gimp-drawable-merge-new-filter layer "gegl:plasma" 0 LAYER-MODE-REPLACE 1.0 "seed" seed "turbulence" 2.5)
    (gimp-layer-resize layer w h 0 0)))

; A transparent RGBA layer with an antialiased disc of the given colour.
(define (disc-layer img parent w h name mode opacity x y rgb)
  (let ((layer (add-layer img parent w h RGBA-IMAGE name mode opacity x y)))
    (gimp-drawable-fill layer FILL-TRANSPARENT)
    (gimp-context-set-antialias TRUE)
    (gimp-image-select-ellipse img CHANNEL-OP-REPLACE (+ x 2) (+ y 2) (- w 4) (- h 4))
    (gimp-context-set-foreground rgb)
    (gimp-drawable-edit-fill layer FILL-FOREGROUND)
    (gimp-selection-none img)
    layer))

; A white mask with a black block, a mid-grey block and an antialiased black disc.
(define (mask-item img item x y w h)
  (let ((mask (car (gimp-layer-create-mask item ADD-MASK-WHITE))))
    (gimp-layer-add-mask item mask)
    (gimp-context-set-foreground '(0 0 0))
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x y w h)
    (gimp-drawable-edit-fill mask FILL-FOREGROUND)
    (gimp-image-select-ellipse img CHANNEL-OP-REPLACE (+ x w 4) (+ y 2) h h)
    (gimp-drawable-edit-fill mask FILL-FOREGROUND)
    (gimp-context-set-foreground '(128 128 128))
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x (+ y h) (* 2 w) h)
    (gimp-drawable-edit-fill mask FILL-FOREGROUND)
    (gimp-selection-none img)
    mask))

(define (save img name)
  (gimp-xcf-save 0 img (string-append outdir name ".xcf")))

(define (save-reference img name)
  (let ((dup (car (gimp-image-duplicate img))))
    (gimp-image-flatten dup)
    (gimp-file-save RUN-NONINTERACTIVE dup (string-append outdir name ".png"))
    (gimp-image-delete dup)))

(define (save-both img name)
  (save img name)
  (save-reference img name))

(gimp-context-set-background '(255 255 255))

; A layer group of the given mode holding a semi-transparent multiply layer and a disc, with a
; mask on the group; a masked group nested inside it when nested is true.
(define (group-document mode nested)
  (let* ((img (car (gimp-image-new 100 70 RGB)))
         (bg (add-layer img 0 100 70 RGB-IMAGE "background" LAYER-MODE-NORMAL 100 0 0))
         (group (car (gimp-group-layer-new img "group"))))
    (plasma bg 11)
    (gimp-image-insert-layer img group 0 0)
    (gimp-layer-set-mode group mode)
    (let ((m (add-layer img group 70 50 RGB-IMAGE "multiply" LAYER-MODE-MULTIPLY 60 10 10)))
      (plasma m 12))
    (disc-layer img group 50 50 "disc" LAYER-MODE-NORMAL 80 40 5 '(250 200 20))
    (if nested
      (let ((inner (car (gimp-group-layer-new img "inner"))))
        (gimp-image-insert-layer img inner group 0)
        (disc-layer img inner 40 40 "inner disc" LAYER-MODE-NORMAL 100 5 25 '(20 60 230))
        (mask-item img inner 5 40 12 8)))
    (mask-item img group 20 8 20 20)
    img))
(save-both (group-document LAYER-MODE-NORMAL #f) "gimp3-group-mask")
(save-both (group-document LAYER-MODE-PASS-THROUGH #f) "gimp3-group-passthrough")
(save-both (group-document LAYER-MODE-NORMAL #t) "gimp3-group-nested")

; Version 23: a screen layer, a text layer, two selected layers and a colour tag.
(let* ((img (car (gimp-image-new 70 40 RGB)))
       (bg (add-layer img 0 70 40 RGB-IMAGE "background" LAYER-MODE-NORMAL 100 0 0))
       (disc (disc-layer img 0 30 30 "disc" LAYER-MODE-SCREEN 80 36 6 '(30 120 250))))
  (plasma bg 31)
  (gimp-context-set-foreground '(250 250 40))
  (gimp-text-font img -1 4 4 "Lumo" 0 TRUE 18 (car (gimp-context-get-font)))
  (gimp-item-set-color-tag disc COLOR-TAG-GREEN)
  (gimp-image-set-selected-layers img (vector bg disc))
  (save-both img "gimp3-text"))

; A layer with a non-destructive filter over a background.
(let* ((img (car (gimp-image-new 70 40 RGB)))
       (bg (add-layer img 0 70 40 RGB-IMAGE "background" LAYER-MODE-NORMAL 100 0 0))
       (top (disc-layer img 0 40 36 "filtered" LAYER-MODE-NORMAL 100 20 2 '(200 40 90))))
  (plasma bg 21)
  (save-reference img "gimp3-filter")
  (gimp-drawable-append-new-filter top "gegl:invert-gamma" "invert" LAYER-MODE-REPLACE 1.0)
  (save img "gimp3-filter"))

(gimp-quit 0)
SCHEME
