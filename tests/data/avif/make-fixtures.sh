#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the AVIF fixtures with Debian's libavif-bin (avifenc, avifdec) and ImageMagick, and the
# reference PNGs avifdec decodes them to. avifdec does not apply the clean aperture, rotation or
# mirroring a file declares, so for those files ImageMagick applies them to avifdec's output,
# in the order the container defines: crop, then rotation, then mirror.
# A few hostile files are made by patching boxes of good ones (patch-avif.py beside this).
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

plain="-define png:exclude-chunks=gAMA,cHRM,bKGD,tIME,tEXt,zTXt,date"
enc() { avifenc -s 8 "$@" >/dev/null; }
dec8() { avifdec -d 8 "$@" >/dev/null; }
dec16() { avifdec -d 16 "$@" >/dev/null; }

# Sources: asymmetric plasma, so that every crop, rotation and mirror shows.
convert -seed 7 -size 64x48 plasma:fractal -alpha off $plain PNG24:"$tmp/rgb.png"
convert "$tmp/rgb.png" \( -size 64x48 gradient:white-black -rotate 0 \) -alpha off \
    -compose copy_opacity -composite $plain PNG32:"$tmp/rgba.png"
convert -seed 9 -size 120x60 plasma:fractal -alpha off $plain PNG24:"$tmp/wide.png"
convert "$tmp/rgb.png" -colorspace gray $plain PNG24:"$tmp/grey.png"

# Depths, subsamplings, alpha.
enc -d 8 -y 420 "$tmp/rgb.png" rgb8-420.avif && dec8 rgb8-420.avif rgb8-420.png
enc -d 8 -y 444 "$tmp/rgba.png" rgba8-444.avif && dec8 rgba8-444.avif rgba8-444.png
enc -d 10 -y 420 "$tmp/rgb.png" rgb10-420.avif && dec16 rgb10-420.avif rgb10-420.png
enc -d 10 -y 444 "$tmp/rgba.png" rgba10-444.avif && dec16 rgba10-444.avif rgba10-444.png
enc -d 12 -y 422 "$tmp/rgb.png" rgb12-422.avif && dec16 rgb12-422.avif rgb12-422.png

# Monochrome, with and without alpha.
enc -d 8 -y 400 "$tmp/grey.png" grey8.avif && dec8 grey8.avif grey8.png
enc -d 10 -y 400 "$tmp/grey.png" grey10.avif && dec16 grey10.avif grey10.png
enc -d 8 -y 400 "$tmp/rgba.png" grey8-alpha.avif && dec8 grey8-alpha.avif grey8-alpha.png

# Clean aperture, rotation, mirroring (120x60 source, 4:4:4 so that odd crops are legal).
enc -y 444 --clap 100,1,50,1,0,1,0,1 "$tmp/wide.png" clap-centre.avif
dec8 clap-centre.avif "$tmp/d.png" && convert "$tmp/d.png" -crop 100x50+10+5 +repage $plain clap-centre.png
enc -y 444 --clap 100,1,50,1,-6,1,4,2 "$tmp/wide.png" clap-offset.avif
dec8 clap-offset.avif "$tmp/d.png" && convert "$tmp/d.png" -crop 100x50+4+7 +repage $plain clap-offset.png
for angle in 1 2 3; do
    enc -y 444 --irot $angle "$tmp/wide.png" irot$angle.avif
    # irot turns anticlockwise; ImageMagick's -rotate clockwise.
    dec8 irot$angle.avif "$tmp/d.png" && convert "$tmp/d.png" -rotate $((360 - 90 * angle)) $plain irot$angle.png
done
enc -y 444 --imir 0 "$tmp/wide.png" imir0.avif
dec8 imir0.avif "$tmp/d.png" && convert "$tmp/d.png" -flip $plain imir0.png
enc -y 444 --imir 1 "$tmp/wide.png" imir1.avif
dec8 imir1.avif "$tmp/d.png" && convert "$tmp/d.png" -flop $plain imir1.png
enc -y 444 --clap 100,1,50,1,0,1,0,1 --irot 1 --imir 1 "$tmp/wide.png" clap-irot-imir.avif
dec8 clap-irot-imir.avif "$tmp/d.png" && convert "$tmp/d.png" -crop 100x50+10+5 +repage -rotate 270 -flop $plain \
    clap-irot-imir.png

# Colour: an embedded ICC profile (Adobe RGB 1998 from Ghostscript) and CICP code points.
enc --icc /usr/share/color/icc/ghostscript/a98.icc "$tmp/rgb.png" icc-a98.avif
enc --cicp 12/13/1 "$tmp/rgb.png" cicp-p3.avif
enc --cicp 1/8/1 "$tmp/rgb.png" cicp-linear.avif
enc --cicp 1/4/1 "$tmp/rgb.png" cicp-gamma22.avif
enc --cicp 5/5/5 "$tmp/rgb.png" cicp-bt470bg.avif
enc --cicp 9/16/9 "$tmp/rgb.png" cicp-bt2020-pq.avif

# An image sequence: three frames of 0.4 ms, 40 ms and 2.01 s at a timescale of 10000 Hz.
for i in 1 2 3; do
    convert -seed $i -size 32x24 plasma:fractal -alpha off $plain PNG24:"$tmp/f$i.png"
done
enc --timescale 10000 --duration 4 "$tmp/f1.png" --duration 400 "$tmp/f2.png" --duration 20100 "$tmp/f3.png" \
    sequence.avif
for i in 0 1 2; do
    avifdec --index $i sequence.avif "$tmp/d.png" >/dev/null
    convert "$tmp/d.png" $plain PNG24:sequence-$i.png
done

# A 4:2:0 sequence of saturated blocks whose edges fall inside chroma samples, so that how the
# chroma is upsampled shows: references from avifdec's default upsampling, and from its
# nearest-neighbour one (-u fastest) to show that the decode is not that.
for i in 0 1 2; do
    o=$((2 * i + 1))
    convert -size 32x24 xc:'#1030e0' -fill '#e01010' -draw "rectangle $((o + 4)),0 $((o + 12)),23" \
        -fill '#10d020' -draw "rectangle $((o + 16)),$((o + 4)) 30,$((o + 12))" \
        -fill '#f0e010' -draw "rectangle 0,$((o + 14)) $((o + 8)),23" -alpha off $plain PNG24:"$tmp/e$i.png"
done
enc -d 8 -y 420 --min 0 --max 8 "$tmp/e0.png" "$tmp/e1.png" "$tmp/e2.png" sequence-420-edges.avif
for i in 0 1 2; do
    dec8 --index $i sequence-420-edges.avif "$tmp/d.png"
    convert "$tmp/d.png" $plain PNG24:sequence-420-edges-$i.png
    dec8 -u fastest --index $i sequence-420-edges.avif "$tmp/d.png"
    convert "$tmp/d.png" $plain PNG24:sequence-420-edges-nearest-$i.png
done

# Hostile files patched from good ones.
python3 patch-avif.py y4m 32 24 2 "$tmp/seq-a.y4m"
python3 patch-avif.py y4m 16 12 2 "$tmp/seq-b.y4m"
enc "$tmp/seq-a.y4m" "$tmp/seq-a.avif"
enc "$tmp/seq-b.y4m" "$tmp/seq-b.avif"
python3 patch-avif.py mixed-sizes "$tmp/seq-a.avif" "$tmp/seq-b.avif" sequence-mixed-sizes.avif
python3 patch-avif.py ispe rgb8-420.avif 65536 1 size-65536x1.avif
python3 patch-avif.py ispe rgb8-420.avif 16384 16385 size-16384x16385.avif
python3 patch-avif.py ispe rgb8-420.avif 0 5 size-0x5.avif
python3 patch-avif.py ispe rgb8-420.avif 40000 10 size-declared-40000x10.avif
python3 patch-avif.py damage-last-sample sequence.avif sequence-damaged-frame.avif
python3 patch-avif.py clap-zero-denominator clap-centre.avif clap-zero-denominator.avif
# A fuzz seed for the first-box test of files read from a device.
python3 patch-avif.py ftyp-largesize rgb8-420.avif ../../../fuzz/corpus/avif/ftyp-largesize.avif
