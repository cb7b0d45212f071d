#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Builds merged images stored with ZIP compression (2) and ZIP with prediction (3), field by field
# from the file format's data model, with zlib; no program we know writes or reads them for the
# merged image (ImageMagick 6.9 refuses "CompressionNotSupported '2'"). Beside each one the
# reference PNG is written from the same pixels, so the reference does not pass through any PSD
# code. CMYK references use the ink arithmetic of conversion-reference.py.
#   zip-<mode><depth>[-predict].psd, zip-<...>.psd.png
# Also writes fuzz seeds of layered documents into fuzz/corpus/psd/.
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


# Fuzz seeds for the layer compositor: a document without a merged image whose layers use every
# channel compression, a mask, a clipping group and a pass-through group.
def packbits(row):
    out = b''
    for i in range(0, len(row), 128):
        chunk = row[i:i + 128]
        out += bytes([len(chunk) - 1]) + chunk
    return out


def channel(samples, w, h, compression):
    data = struct.pack('>H', compression)
    if compression == 0:
        return data + samples
    if compression == 1:
        rows = [packbits(samples[y * w:(y + 1) * w]) for y in range(h)]
        return data + b''.join(struct.pack('>H', len(r)) for r in rows) + b''.join(rows)
    if compression == 3:
        samples = b''.join(encode_row(list(samples[y * w:(y + 1) * w]), 8, True) for y in range(h))
    return data + zlib.compress(samples)


def record(rect, channels, key=b'norm', opacity=255, clipping=0, flags=0, mask=b'', blocks=b''):
    top, left, bottom, right = rect
    out = struct.pack('>iiiiH', top, left, bottom, right, len(channels))
    data = b''
    for cid, stored in channels:
        out += struct.pack('>hI', cid, len(stored))
        data += stored
    extra = struct.pack('>I', len(mask)) + mask + struct.pack('>I', 0) + b'\0\0\0\0' + blocks
    return out + b'8BIM' + key + bytes([opacity, clipping, flags, 0]) + struct.pack('>I', len(extra)) + extra, data


def divider(kind, key=b'norm'):
    return b'8BIMlsct' + struct.pack('>I', 12) + struct.pack('>I', kind) + b'8BIM' + key


def seed(path, compression):
    w, h = 12, 8
    rnd = random.Random(compression)

    def samples(n):
        return bytes(rnd.randrange(256) for _ in range(n))
    layers = [
        record((0, 0, h, w), [(c, channel(samples(w * h), w, h, compression)) for c in (-1, 0, 1, 2)]),
        record((2, 2, 6, 10), [(c, channel(samples(32), 8, 4, compression)) for c in (0, 1, 2, -2)], b'mul ',
               mask=struct.pack('>iiiiBB2x', 2, 2, 6, 10, 0, 0)),
        record((0, 0, h, w), [(c, channel(samples(w * h), w, h, compression)) for c in (-1, 0, 1, 2)], b'scrn',
               clipping=1),
        record((0, 0, 0, 0), [], blocks=divider(3)),
        record((1, 1, 7, 11), [(c, channel(samples(60), 10, 6, compression)) for c in (-1, 0, 1, 2)], b'hLit', 180),
        record((0, 0, 0, 0), [], b'pass', 200, blocks=divider(1, b'pass')),
    ]
    info = struct.pack('>h', len(layers)) + b''.join(r for r, _ in layers) + b''.join(d for _, d in layers)
    version = struct.pack('>IB', 1, 0) + b'\0' * 8 + struct.pack('>I', 1)
    resources = b'8BIM' + struct.pack('>H', 1057) + b'\0\0' + struct.pack('>I', len(version)) + version + b'\0'
    section = struct.pack('>I', len(info)) + info + struct.pack('>I', 0)
    header = b'8BPS' + struct.pack('>H6xHIIHH', 1, 3, h, w, 8, 3)
    with open(path, 'wb') as f:
        f.write(header + struct.pack('>I', 0) + struct.pack('>I', len(resources)) + resources
                + struct.pack('>I', len(section)) + section + struct.pack('>H', 0) + bytes(w * h * 3))


for compression in (0, 1, 2, 3):
    seed('../../../fuzz/corpus/psd/layers-compression%d.psd' % compression, compression)
