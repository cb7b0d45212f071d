#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the EPS fixtures and, for the renderable ones, a reference rendering by Ghostscript
# itself (ref-*.png).
set -e
cd "$(dirname "$0")"

# ImageMagick's EPS (level 2) from a PNG.
convert -size 40x30 gradient:red-blue -fill yellow -draw 'rectangle 5,5 15,12' /tmp/lumo-eps-src.png
convert /tmp/lumo-eps-src.png eps2:imagemagick.eps
rm -f /tmp/lumo-eps-src.png

# A bounding box away from the origin: three coloured bars inside 72 144 172 194.
cat > offset.eps <<'PS'
%!PS-Adobe-3.0 EPSF-3.0
%%Creator: lumo fixtures
%%BoundingBox: 72 144 172 194
%%EndComments
1 0 0 setrgbcolor 72 144 40 50 rectfill
0 0.5 0 setrgbcolor 112 144 30 25 rectfill
0 0 1 setrgbcolor 142 169 30 25 rectfill
%%EOF
PS

# Fractional numbers: 10.7 20.2 110.9 70.8 truncate to a 100 x 50 box at (10, 20).
cat > fractional.eps <<'PS'
%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: 10.7 20.2 110.9 70.8
%%EndComments
0 0 1 setrgbcolor 10 20 50 25 rectfill
1 0 1 setrgbcolor 60 45 50 25 rectfill
%%EOF
PS

# A deferred box, then the real one.
cat > atend.eps <<'PS'
%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: (atend)
%%EndComments
0 1 0 setrgbcolor 0 0 50 50 rectfill
%%Trailer
%%BoundingBox: 0 0 100 50
%%EOF
PS

# No bounding box at all.
printf '%%!PS-Adobe-3.0\n0 0 moveto\n%%%%EOF\n' > nobbox.eps

# A program that never ends.
cat > loop.eps <<'PS'
%!PS-Adobe-3.0 EPSF-3.0
%%BoundingBox: 0 0 10 10
{ } loop
PS

# An MS-DOS EPS wrapper: 30-byte header, the PostScript section at offset 30 with its exact
# length, then bytes that would paint everything red if they were sent too.
python3 - <<'PY'
import struct
ps = open('offset.eps', 'rb').read()
junk = b'\n1 0 0 setrgbcolor 0 0 1000 1000 rectfill\n' + bytes(range(256))
header = bytes([0xC5, 0xD0, 0xD3, 0xC6]) + struct.pack('<ii', 30, len(ps)) + bytes(18)
open('dos.eps', 'wb').write(header + ps + junk)
PY

# MS-DOS EPS files as Photoshop and Illustrator write them: the 30-byte header (checksum
# 0xFFFF), a TIFF preview and the PostScript section. In dos-preview-first.eps the preview comes
# first, so the file's first line is binary; it wraps ImageMagick's level-3 EPS, which ends with
# a showpage of its own. dos-preview-last.eps has the preview after the PostScript.
convert -size 24x16 gradient:green-yellow -fill navy -draw 'circle 12,8 12,3' /tmp/lumo-eps-src.png
convert /tmp/lumo-eps-src.png eps3:imagemagick3.eps
convert /tmp/lumo-eps-src.png -resize 12x8 -compress none tiff:/tmp/lumo-eps-preview.tif
python3 - <<'PY'
import struct
def wrap(name, ps, tiff, preview_first):
    if preview_first:
        tiff_offset, ps_offset = 30, 30 + len(tiff)
    else:
        ps_offset, tiff_offset = 30, 30 + len(ps)
    header = bytes([0xC5, 0xD0, 0xD3, 0xC6]) + struct.pack(
        '<IIIIIIH', ps_offset, len(ps), 0, 0, tiff_offset, len(tiff), 0xFFFF)
    body = tiff + ps if preview_first else ps + tiff
    open(name, 'wb').write(header + body)
tiff = open('/tmp/lumo-eps-preview.tif', 'rb').read()
wrap('dos-preview-first.eps', open('imagemagick3.eps', 'rb').read(), tiff, True)
wrap('dos-preview-last.eps', open('imagemagick.eps', 'rb').read(), tiff, False)
PY
rm -f /tmp/lumo-eps-src.png /tmp/lumo-eps-preview.tif

# References: Ghostscript renders each file at one pixel per point into a page of the box's
# size, moved so that the box's corner is the page origin (white background).
ref() { # name width height x1 y1
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -g$2x$3 -sOutputFile=ref-$1.png \
        -c "-$4 -$5 translate" -f $1.eps
}
ref imagemagick 40 30 0 0
ref offset 100 50 72 144
ref fractional 100 50 10 20
ref atend 100 50 0 0
ref imagemagick3 24 16 0 0
