#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Fuzz seeds for the compositor's bands: layered documents without a merged image, one pixel
# wide and taller than one band, so that layers, masks and groups begin and end inside bands
# and past the document's edges. Their channels are ZIP streams of periodic samples, which keeps
# the files small.   make-band-seeds.py <folder>   (writes band-*.psd there)
import os
import struct
import sys
import zlib


def predict(data, width, height, depth):
    # ZIP with prediction: each row stored as differences (32-bit rows split into byte planes first).
    out = bytearray()
    row_bytes = width * depth // 8
    for y in range(height):
        row = bytearray(data[y * row_bytes:(y + 1) * row_bytes])
        if depth == 8:
            for x in range(width - 1, 0, -1):
                row[x] = (row[x] - row[x - 1]) & 255
        elif depth == 16:
            v = list(struct.unpack('>%dH' % width, bytes(row)))
            for x in range(width - 1, 0, -1):
                v[x] = (v[x] - v[x - 1]) & 0xFFFF
            row = bytearray(struct.pack('>%dH' % width, *v))
        else:
            planes = bytearray(b for k in range(4) for b in row[k::4])
            for i in range(len(planes) - 1, 0, -1):
                planes[i] = (planes[i] - planes[i - 1]) & 255
            row = planes
        out += row
    return bytes(out)


def samples(count, depth, seed):
    values = [((i * 37 + seed * 11) % 251) / 250.0 for i in range(251)]
    if depth == 8:
        period = bytes(int(v * 255) for v in values)
    elif depth == 16:
        period = struct.pack('>251H', *(int(v * 65535) for v in values))
    else:
        period = struct.pack('>251f', *values)
    size = count * depth // 8
    return (period * (size // len(period) + 1))[:size]


def channel(width, height, depth, compression, seed):
    data = samples(width * height, depth, seed)
    if compression == 3:
        data = predict(data, width, height, depth)
    return struct.pack('>H', compression) + zlib.compress(data, 9)


def divider(kind, mode=None):
    data = struct.pack('>I', kind) + ((b'8BIM' + mode) if mode else b'')
    return b'8BIM' + b'lsct' + struct.pack('>I', len(data)) + data


def layer(top, bottom, alpha=True, key=b'norm', opacity=255, clip=0, mask=None, blocks=b'', compression=2, pixels=True):
    return dict(top=top, bottom=bottom, alpha=alpha, key=key, opacity=opacity, clip=clip, mask=mask,
                blocks=blocks, compression=compression, pixels=pixels)


def document(path, mode, depth, height, layers):
    colours = {1: 1, 3: 3, 4: 4}[mode]
    records = struct.pack('>h', len(layers))
    data = b''
    for n, entry in enumerate(layers):
        top, bottom = (entry['top'], entry['bottom']) if entry['pixels'] else (0, 0)
        ids = ([-1] if entry['alpha'] and entry['pixels'] else []) + (list(range(colours)) if entry['pixels'] else [])
        stored = [(i, channel(1, bottom - top, depth, entry['compression'], n * 8 + i)) for i in ids]
        if entry['mask']:
            mtop, mbottom, default = entry['mask']
            stored.append((-2, channel(1, mbottom - mtop, depth, entry['compression'], n * 8 + 7)))
        records += struct.pack('>iiiiH', top, 0, bottom, 1 if entry['pixels'] else 0, len(stored))
        for i, d in stored:
            records += struct.pack('>hI', i, len(d))
            data += d
        records += b'8BIM' + entry['key'] + bytes([entry['opacity'], entry['clip'], 0, 0])
        extra = b''
        if entry['mask']:
            mtop, mbottom, default = entry['mask']
            extra += struct.pack('>IiiiiBBH', 20, mtop, 0, mbottom, 1, default, 0, 0)
        else:
            extra += struct.pack('>I', 0)
        extra += struct.pack('>I', 0) + b'\0\0\0\0' + entry['blocks']
        records += struct.pack('>I', len(extra)) + extra
    info = records + data
    if len(info) % 2:
        info += b'\0'
    if depth == 8:
        section = struct.pack('>I', len(info)) + info + struct.pack('>I', 0)
    else:
        block = b'8BIM' + (b'Lr16' if depth == 16 else b'Lr32') + struct.pack('>I', len(info)) + info
        section = struct.pack('>II', 0, 0) + block
    version = struct.pack('>IB', 1, 0) + b'\0' * 8 + struct.pack('>I', 1)
    resources = b'8BIM' + struct.pack('>HHI', 1057, 0, len(version)) + version + b'\0' * (len(version) % 2)
    header = b'8BPS' + struct.pack('>H6xHIIHH', 1, colours, height, 1, depth, mode)
    merged = struct.pack('>H', 2) + zlib.compress(bytes(depth // 8 * height * colours), 9)
    with open(path, 'wb') as f:
        f.write(header + struct.pack('>I', 0) + struct.pack('>I', len(resources)) + resources
                + struct.pack('>I', len(section)) + section + merged)


def main(folder):
    # 32-bit RGB, 70000 rows (three bands): a background, a multiply layer past the top, a masked
    # screen layer past the bottom and a layer clipped to it, a pass-through group with a mask.
    h = 70000
    document(os.path.join(folder, 'band-rgb32-zip.psd'), 3, 32, h, [
        layer(0, h, alpha=False),
        layer(-50, h // 2 + 7, key=b'mul ', compression=3),
        layer(h // 3, h + 40, key=b'scrn', opacity=200, mask=(h // 4, 2 * h // 3, 255)),
        layer(0, h, key=b'hue ', clip=1),
        layer(0, 0, pixels=False, blocks=divider(3)),
        layer(h // 5, h - h // 7, key=b'over', compression=3),
        layer(0, 0, pixels=False, blocks=divider(1, b'pass'), opacity=180, mask=(h // 6, h // 2, 0)),
    ])
    # 8-bit RGB, 140000 rows (two bands): opaque down to the last rows, so that the composite
    # finds its transparency only in the last band; an isolated group at part opacity.
    h = 140000
    document(os.path.join(folder, 'band-rgb8-zip-late.psd'), 3, 8, h, [
        layer(0, h - 3, alpha=False),
        layer(0, 0, pixels=False, blocks=divider(3)),
        layer(1000, h, key=b'diss', opacity=120, compression=3),
        layer(0, 0, pixels=False, blocks=divider(1, b'norm'), opacity=150),
    ])
    # 16-bit grey, 140000 rows (two bands), without a background: the first band holds
    # transparency, and grey with alpha is a wider format than grey, so the composite starts
    # again in it; a difference layer past both edges.
    document(os.path.join(folder, 'band-gray16-zip.psd'), 1, 16, h, [
        layer(-5, h // 2, compression=3),
        layer(-5, h + 5, key=b'diff'),
    ])


if __name__ == '__main__':
    main(sys.argv[1])
