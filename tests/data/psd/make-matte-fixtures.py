#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Merged images with transparency, laid out field by field as the file format is published:
# two rows of five pixels whose colours were stored composited on white, some of them darker
# than their alpha allows (as anti-aliased edges and the black under fully transparent pixels
# of real documents are). Grey and Duotone with an alpha channel, and grey whose second channel
# is no alpha (a layer section without the marks of transparency).   make-matte-fixtures.py <folder>   (writes matte-*.psd there)
#
# The pixels (colour, alpha), 8-bit scale:
#   (0,0,0) 0   (254,254,254) 0   (255,200,128) 128   (100,254,30) 128   (10,20,30) 255
import os
import struct
import sys
import zlib

COLOURS = [(0, 0, 0), (254, 254, 254), (255, 200, 128), (100, 254, 30), (10, 20, 30)]
ALPHAS = [0, 0, 128, 128, 255]
# The same at 32 bits, in values a float holds exactly.
COLOURS_F = [(0.0, 0.0, 0.0), (0.96875, 0.96875, 0.96875), (1.0, 0.75, 0.5), (0.25, 1.0, 0.125),
             (0.25, 0.5, 0.75)]
ALPHAS_F = [0.0, 0.0, 0.5, 0.5, 1.0]
HEIGHT = 2


def packbits(row):
    out = bytearray()
    for i in range(0, len(row), 128):
        piece = row[i:i + 128]
        out += bytes([len(piece) - 1]) + piece
    return bytes(out)


def samples(values, depth):
    if depth == 8:
        return bytes(values)
    if depth == 16:
        return struct.pack('>%dH' % len(values), *(v * 257 for v in values))
    return struct.pack('>%df' % len(values), *values)


def planes(mode, depth):
    colours = COLOURS_F if depth == 32 else COLOURS
    alphas = ALPHAS_F if depth == 32 else ALPHAS
    count = 3 if mode == 3 else 1
    rows = [samples([c[k] for c in colours], depth) for k in range(count)]
    rows.append(samples(alphas, depth))
    return [row * HEIGHT for row in rows]


def layer_record(channel_planes, width):
    # One layer the size of the image, its channels raw: transparency first, then the colours.
    ids = [-1] + list(range(len(channel_planes) - 1))
    stored = [channel_planes[-1]] + channel_planes[:-1]
    record = struct.pack('>iiiiH', 0, 0, HEIGHT, width, len(ids))
    for i, plane in zip(ids, stored):
        record += struct.pack('>hI', i, 2 + len(plane))
    record += b'8BIM' + b'norm' + bytes([255, 0, 0, 0])
    extra = struct.pack('>II', 0, 0) + b'\0\0\0\0'
    record += struct.pack('>I', len(extra)) + extra
    return record + b''.join(struct.pack('>H', 0) + plane for plane in stored)


def layer_section(mark, channel_planes, width):
    # The layer information block (for 8 bits one layer, whose negative count says that the
    # merged image's first extra channel is its transparency; for 16 and 32 bits none, and the
    # key that says the same), and an empty global mask.
    if mark == 'negative':
        info = struct.pack('>h', -1) + layer_record(channel_planes, width)
        info += b'\0' * (len(info) % 2)
        content = struct.pack('>I', len(info)) + info + struct.pack('>I', 0)
    elif mark == 'none':
        content = struct.pack('>Ih', 2, 1) + struct.pack('>I', 0)
    else:
        content = struct.pack('>Ih', 2, 0) + struct.pack('>I', 0) + b'8BIM' + mark.encode() + struct.pack('>I', 0)
    return struct.pack('>I', len(content)) + content


def document(path, mode, depth, mark, compression, colour_data=b''):
    channel_planes = planes(mode, depth)
    width = len(COLOURS)
    row_bytes = width * depth // 8
    header = b'8BPS' + struct.pack('>H6xHIIHH', 1, len(channel_planes), HEIGHT, width, depth, mode)
    body = struct.pack('>I', len(colour_data)) + colour_data + struct.pack('>I', 0) + layer_section(mark, channel_planes, width)
    body += struct.pack('>H', compression)
    if compression == 0:
        body += b''.join(channel_planes)
    elif compression == 1:
        rows = [plane[y * row_bytes:(y + 1) * row_bytes] for plane in channel_planes for y in range(HEIGHT)]
        packed = [packbits(r) for r in rows]
        body += b''.join(struct.pack('>H', len(p)) for p in packed) + b''.join(packed)
    else:
        body += zlib.compress(b''.join(channel_planes), 9)
    with open(path, 'wb') as f:
        f.write(header + body)


def main(folder):
    def out(name):
        return os.path.join(folder, name)
    document(out('matte-rgb8.psd'), 3, 8, 'negative', 1)
    document(out('matte-rgb16.psd'), 3, 16, 'Mt16', 0)
    document(out('matte-rgb32.psd'), 3, 32, 'Mt32', 0)
    document(out('matte-gray8.psd'), 1, 8, 'negative', 1)
    document(out('matte-gray16.psd'), 1, 16, 'Mt16', 2)
    document(out('matte-gray32.psd'), 1, 32, 'Mt32', 0)
    document(out('matte-duotone8.psd'), 8, 8, 'negative', 0, colour_data=bytes(range(24)))
    document(out('matte-gray8-no-alpha.psd'), 1, 8, 'none', 1)


if __name__ == '__main__':
    main(sys.argv[1])
