#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Builds merged images stored with ZIP compression (2) and ZIP with prediction (3), field by field
# from the file format's data model, with zlib; no program we know writes or reads them for the
# merged image (ImageMagick 6.9 refuses "CompressionNotSupported '2'"). Beside each one the
# reference PNG is written from the same pixels, so the reference does not pass through any PSD
# code. CMYK references use the ink arithmetic of conversion-reference.py.
#   zip-<mode><depth>[-predict].psd, zip-<...>.psd.png
# Run from anywhere; writes into the folder of this script. Needs python3 only.
import os
import random
import struct
import zlib

os.chdir(os.path.dirname(os.path.abspath(__file__)))
W, H = 37, 23


def png(path, width, height, depth, channels, rows):
    # rows: lists of samples, channels interleaved
    color = {1: 0, 3: 2}[channels]
    fmt = '>%d%s' % (width * channels, 'B' if depth == 8 else 'H')
    raw = b''.join(b'\0' + struct.pack(fmt, *r) for r in rows)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, color, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def plane(seed, n):
    # Smooth gradients with noise: rows where prediction changes the bytes a lot.
    rnd = random.Random(seed)
    return [[(x * (seed + 3) * 7 + y * 11 + rnd.randrange(n // 8)) % n for x in range(W)] for y in range(H)]


def encode_row(samples, depth, predict):
    if depth == 8:
        b = bytes(samples)
        if predict:
            b = bytes([b[0]] + [(b[i] - b[i - 1]) & 0xFF for i in range(1, len(b))])
        return b
    if depth == 16:
        if predict:
            samples = [samples[0]] + [(samples[i] - samples[i - 1]) & 0xFFFF for i in range(1, len(samples))]
        return struct.pack('>%dH' % len(samples), *samples)
    words = [struct.pack('>f', s) for s in samples]
    if not predict:
        return b''.join(words)
    planar = bytes(w[k] for k in range(4) for w in words)
    return bytes([planar[0]] + [(planar[i] - planar[i - 1]) & 0xFF for i in range(1, len(planar))])


def psd(path, mode, depth, planes, compression):
    rows = b''.join(encode_row(r, depth, compression == 3) for p in planes for r in p)
    header = b'8BPS' + struct.pack('>H6xHIIHH', 1, len(planes), H, W, depth, mode)
    sections = struct.pack('>III', 0, 0, 0)  # colour-mode data, resources, layers
    with open(path, 'wb') as f:
        f.write(header + sections + struct.pack('>H', compression) + zlib.compress(rows, 9))


def cmyk(s, k, n):
    inv = 1.0 / n
    kk = 1.0 - k * inv
    t = (1.0 - s * inv) * (1.0 - kk) + kk
    return int(min(n - t * n + 0.5, n))


for depth in (8, 16):
    n = (1 << depth) - 1
    rgb = [plane(c + depth, n + 1) for c in range(3)]
    for compression in (2, 3) if depth == 8 else (3,):
        name = 'zip-rgb%d%s.psd' % (depth, '-predict' if compression == 3 else '')
        psd(name, 3, depth, rgb, compression)
        png(name + '.png', W, H, depth, 3, [[rgb[c][y][x] for x in range(W) for c in range(3)] for y in range(H)])
    grey = [plane(40 + depth, n + 1)]
    name = 'zip-gray%d-predict.psd' % depth
    psd(name, 1, depth, grey, 3)
    png(name + '.png', W, H, depth, 1, grey[0])

# 32-bit grey: floats in [0, 1], read as 16-bit grey rounded as the reader's 32-bit path does.
g = plane(77, 65536)
floats = [[struct.unpack('>f', struct.pack('>f', v / 65535.0))[0] for v in r] for r in g]
psd('zip-gray32-predict.psd', 1, 32, [floats], 3)
f32 = lambda f: min(int(struct.unpack('>f', struct.pack('>f', f * 65535.0))[0] + 0.5), 65535)
png('zip-gray32-predict.psd.png', W, H, 16, 1, [[f32(f) for f in r] for r in floats])

# CMYK, four channels: interleaved decoding, one inflating reader per channel.
ink = [plane(90 + c, 256) for c in range(4)]
psd('zip-cmyk8-predict.psd', 4, 8, ink, 3)
png('zip-cmyk8-predict.psd.png', W, H, 8, 3,
    [[cmyk(ink[c][y][x], ink[3][y][x], 255) for x in range(W) for c in range(3)] for y in range(H)])
