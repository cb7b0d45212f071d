#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the documents of GIMP 2.10's own layer modes in this folder with GIMP 2.10 (Debian's
# gimp, headless through gimp-console and Script-Fu): semi-transparent layers, a plasma one at
# half opacity and an antialiased disc at 70%, in the normal, multiply, screen and overlay modes
# over a plasma background, which GIMP blends and composites in linear light (or, for screen
# and overlay, blends in perceptual values and composites in linear light). Beside each document
# GIMP's own flattened image is saved as <name>.png, the reference of the tests. One more
# document states perceptual blend and composite spaces for its multiply layers.
#
# Usage: make-gimp210-modes.sh [output folder]   (default: the folder of this script)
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

(define (save-both img name)
  (let ((file (string-append outdir name ".xcf"))
        (drawable (car (gimp-image-get-active-drawable img))))
    (gimp-xcf-save 0 img drawable file file))
  (let* ((dup (car (gimp-image-duplicate img)))
         (flat (car (gimp-image-flatten dup)))
         (file (string-append outdir name ".png")))
    (file-png-save-defaults RUN-NONINTERACTIVE dup flat file file)
    (gimp-image-delete dup)))

(define (mode-document mode name perceptual)
  (let* ((img (car (gimp-image-new 64 40 RGB)))
         (bg (add-layer img 64 40 RGB-IMAGE "background" LAYER-MODE-NORMAL 100 0 0))
         (tex (add-layer img 48 30 RGB-IMAGE "texture" mode 50 4 4))
         (disc (add-layer img 36 36 RGBA-IMAGE "disc" mode 70 24 2)))
    (plug-in-plasma RUN-NONINTERACTIVE img bg 41 2.5)
    (plug-in-plasma RUN-NONINTERACTIVE img tex 42 2.5)
    (gimp-drawable-fill disc FILL-TRANSPARENT)
    (gimp-context-set-antialias TRUE)
    (gimp-image-select-ellipse img CHANNEL-OP-REPLACE 26 4 32 32)
    (gimp-context-set-foreground '(40 200 230))
    (gimp-drawable-edit-fill disc FILL-FOREGROUND)
    (gimp-selection-none img)
    (if perceptual
      (for-each (lambda (layer)
                  (gimp-layer-set-blend-space layer LAYER-COLOR-SPACE-RGB-PERCEPTUAL)
                  (gimp-layer-set-composite-space layer LAYER-COLOR-SPACE-RGB-PERCEPTUAL))
                (list tex disc)))
    (save-both img name)))

(mode-document LAYER-MODE-NORMAL "gimp210-normal" #f)
(mode-document LAYER-MODE-MULTIPLY "gimp210-multiply" #f)
(mode-document LAYER-MODE-SCREEN "gimp210-screen" #f)
(mode-document LAYER-MODE-OVERLAY "gimp210-overlay" #f)
(mode-document LAYER-MODE-MULTIPLY "gimp210-multiply-perceptual" #t)
; Modes GIMP blends on perceptual values and composites in linear light, and HSV saturation
; and value, which this reader blends like HSV hue.
(mode-document LAYER-MODE-DIFFERENCE "gimp210-difference" #f)
(mode-document LAYER-MODE-HARDLIGHT "gimp210-hardlight" #f)
(mode-document LAYER-MODE-SOFTLIGHT "gimp210-softlight" #f)
(mode-document LAYER-MODE-HSV-HUE "gimp210-hue" #f)
(mode-document LAYER-MODE-HSV-SATURATION "gimp210-saturation" #f)
(mode-document LAYER-MODE-HSV-VALUE "gimp210-value" #f)
(mode-document LAYER-MODE-HSL-COLOR "gimp210-color" #f)
(gimp-quit 0)
SCHEME
