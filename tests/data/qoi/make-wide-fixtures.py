#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Builds QOI streams operation by operation from the format's data model, for what no encoder
# writes: three-channel files whose lines are made of 5-byte RGBA operations (the reference
# decoder takes them; a three-channel header says nothing about which operations follow). The
# reference PNG of each is the reference decoder's: qoiconv (libqoi-dev) turns the file into a
# PNG with the header's channels.
#   wide-rgbaops.qoi        1000x3, three channels, every pixel an RGBA operation, alpha 255
#   wide-rgbaops-alpha.qoi  300x10, three channels, RGBA operations with alpha below 255: lines
#                           1-4 and 6-9 only those, 0 and 5 mixed with INDEX, DIFF, LUMA
#                           and RGB and ending in a run that crosses into the next line (the
#                           stream's alpha is part of each pixel's table index)
# and a fuzz seed beside the reader's other seeds:
#   fuzz/corpus/qoi/wide-rgbaops-210.qoi  210x2, every pixel an RGBA operation
#   fuzz/corpus/qoi/wide-rgbaops-alpha.qoi  a copy of the fixture
# Run from anywhere; writes into the folder of this script. Needs python3 and qoiconv.
import os
import random
import shutil
import struct
import subprocess

os.chdir(os.path.dirname(os.path.abspath(__file__)))

END = b'\0\0\0\0\0\0\0\1'


def header(width, height, channels):
    return b'qoif' + struct.pack('>IIBB', width, height, channels, 0)


def index_of(px):
    r, g, b, a = px
    return (r * 3 + g * 5 + b * 7 + a * 11) % 64


class Stream:
    """Appends operations and tracks the decoder's state, so that every operation is valid."""

    def __init__(self):
        self.ops = bytearray()
        self.px = (0, 0, 0, 255)
        self.table = [(0, 0, 0, 0)] * 64
        self.pixels = 0

    def _emit(self, px, count=1):
        self.px = px
        self.table[index_of(px)] = px
        self.pixels += count

    def rgba(self, px):
        self.ops += bytes([0xFF, *px])
        self._emit(px)

    def rgb(self, r, g, b):
        self.ops += bytes([0xFE, r, g, b])
        self._emit((r, g, b, self.px[3]))

    def index(self, i):
        self.ops.append(i)
        self._emit(self.table[i])

    def diff(self, dr, dg, db):
        r, g, b, a = self.px
        self.ops.append(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2))
        self._emit(((r + dr) & 255, (g + dg) & 255, (b + db) & 255, a))

    def luma(self, dg, drg, dbg):
        r, g, b, a = self.px
        self.ops += bytes([0x80 | (dg + 32), (drg + 8) << 4 | (dbg + 8)])
        self._emit(((r + dg + drg) & 255, (g + dg) & 255, (b + dg + dbg) & 255, a))

    def run(self, n):
        self.ops.append(0xC0 | (n - 1))
        self._emit(self.px, n)


def write(name, width, height, stream):
    assert stream.pixels == width * height, (name, stream.pixels)
    with open(name, 'wb') as f:
        f.write(header(width, height, 3) + bytes(stream.ops) + END)
    subprocess.run(['qoiconv', name, 'ref-' + name[:-4] + '.png'], check=True)


rng = random.Random(14)

# Every pixel its own RGBA operation: 5 bytes a pixel, more than 1.5 times the channels.
s = Stream()
for i in range(1000 * 3):
    s.rgba((rng.randrange(256), rng.randrange(256), rng.randrange(256), 255))
write('wide-rgbaops.qoi', 1000, 3, s)

s = Stream()
for i in range(210 * 2):
    s.rgba((i & 255, (i * 7) & 255, (i * 13) & 255, 255))
with open('../../../fuzz/corpus/qoi/wide-rgbaops-210.qoi', 'wb') as f:
    f.write(header(210, 2, 3) + bytes(s.ops) + END)

# RGBA operations with changing alpha, in lines 0 and 5 with each other kind now and then; a
# run of 30 at the end of those lines carries on into the next one.
W, H = 300, 10
s = Stream()
while s.pixels < W * H:
    line_left = W - s.pixels % W
    if line_left == 10 and (s.pixels // W) % 5 == 0:
        s.run(30)
        continue
    k = rng.randrange(10) if (s.pixels // W) % 5 == 0 else 0
    if k < 6:
        s.rgba((rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)))
    elif k == 6:
        s.index(rng.randrange(64))
    elif k == 7:
        s.diff(rng.randrange(-2, 2), rng.randrange(-2, 2), rng.randrange(-2, 2))
    elif k == 8:
        s.luma(rng.randrange(-32, 32), rng.randrange(-8, 8), rng.randrange(-8, 8))
    else:
        s.rgb(rng.randrange(256), rng.randrange(256), rng.randrange(256))
write('wide-rgbaops-alpha.qoi', W, H, s)
shutil.copy('wide-rgbaops-alpha.qoi', '../../../fuzz/corpus/qoi/')
