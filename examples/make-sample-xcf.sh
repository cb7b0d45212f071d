#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes examples/sample.xcf with GIMP (headless gimp-console, Script-Fu): a small layered
# document for the README's first conversion, with a gradient background, a soft disc in
# multiply mode, a half-transparent band and a masked layer.
#
# Usage: make-sample-xcf.sh [output.xcf]   (default: sample.xcf beside this script)
set -e
out="${1:-$(cd "$(dirname "$0")" && pwd)/sample.xcf}"
gimp-console -i -b - > /dev/null 2>&1 <<SCHEME
(define img (car (gimp-image-new 256 160 RGB)))
(define (add-layer name type mode opacity)
  (let ((layer (car (gimp-layer-new img 256 160 type name opacity mode))))
    (gimp-image-insert-layer img layer 0 0)
    layer))
(define bg (add-layer "sky" RGB-IMAGE LAYER-MODE-NORMAL-LEGACY 100))
(gimp-context-set-foreground '(40 90 200))
(gimp-context-set-background '(250 210 160))
(gimp-drawable-edit-gradient-fill bg GRADIENT-LINEAR 0 FALSE 1 0 TRUE 0 0 0 160)
(define sun (add-layer "sun" RGBA-IMAGE LAYER-MODE-MULTIPLY-LEGACY 100))
(gimp-drawable-fill sun FILL-TRANSPARENT)
(gimp-image-select-ellipse img CHANNEL-OP-REPLACE 150 20 80 80)
(gimp-context-set-foreground '(250 120 30))
(gimp-drawable-edit-fill sun FILL-FOREGROUND)
(define band (add-layer "band" RGBA-IMAGE LAYER-MODE-NORMAL-LEGACY 60))
(gimp-drawable-fill band FILL-TRANSPARENT)
(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 110 256 50)
(gimp-context-set-foreground '(30 120 60))
(gimp-drawable-edit-fill band FILL-FOREGROUND)
(define hills (add-layer "hills" RGB-IMAGE LAYER-MODE-NORMAL-LEGACY 100))
(gimp-context-set-foreground '(20 70 40))
(gimp-drawable-fill hills FILL-FOREGROUND)
(define mask (car (gimp-layer-create-mask hills ADD-MASK-BLACK)))
(gimp-layer-add-mask hills mask)
(gimp-image-select-ellipse img CHANNEL-OP-REPLACE -60 120 260 120)
(gimp-context-set-foreground '(255 255 255))
(gimp-drawable-edit-fill mask FILL-FOREGROUND)
(gimp-selection-none img)
(gimp-xcf-save 0 img bg "$out" "$out")
(gimp-quit 0)
SCHEME
test -s "$out"
