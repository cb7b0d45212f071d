#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# PXR fixtures built byte by byte: a 512-byte header (magic 80 E8 00 00; little-endian height at
# 416, width at 418, pixel layout at 424 (14 RGB, 8 grey), 2 at 426, data offset at 428; the
# other bytes filled with a pattern so that nothing depends on them), then the rows. The pixels
# come from ImageMagick's plasma through Pillow, which also writes the reference PNG.
# Needs: imagemagick, python3-pil.
import os
import struct
import subprocess
import tempfile

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))


def header(width, height, layout, offset):
    block = bytearray((i * 7 + 3) & 0xFF for i in range(512))
    block[0:4] = b'\x80\xe8\x00\x00'
    struct.pack_into('<HH', block, 416, height, width)
    struct.pack_into('<HHH', block, 424, layout, 2, offset)
    return bytes(block)


def write(name, image, offset=512):
    layout = 14 if image.mode == 'RGB' else 8
    gap = bytes((i * 13) & 0xFF for i in range(offset - 512))
    with open(os.path.join(here, name + '.pxr'), 'wb') as f:
        f.write(header(image.width, image.height, layout, offset) + gap + image.tobytes())
    image.save(os.path.join(here, name + '.png'))


with tempfile.TemporaryDirectory() as tmp:
    source = os.path.join(tmp, 'photo.png')
    subprocess.run(['convert', '-size', '37x23', '-seed', '13', 'plasma:fractal', '-depth', '8',
                    'PNG24:' + source], check=True)
    photo = Image.open(source).convert('RGB')
    photo.load()

write('rgb', photo)
# Width 5: 5 bytes a row in the file, 8 in the image.
write('grey', photo.convert('L').crop((0, 0, 5, 4)))
# 88 bytes between the header and the rows.
write('rgb-offset-600', photo.crop((3, 2, 20, 11)), offset=600)
