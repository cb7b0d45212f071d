#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Layered documents without a merged image whose layers cost far more than their canvas, and a
# long thin document whose one layer fills it; the tests write them into a temporary folder.
#   make-bombs.py <folder>
# bomb-huge-layers.psd   a 1x1 grey canvas under nine 30000x30000 ZIP layers of one channel
# bomb-many-layers.psd   a 1024x1024 RGB canvas under 2000 full ZIP layers with transparency
# wide-one-layer.psb     a 300000x100 RGB canvas under one full ZIP layer with transparency,
#                        half transparent on its left, opaque red on its right
import os
import struct
import sys
import zlib


def zip_channel(data, times=1):
    # data repeated times over, deflated a piece at a time so that the samples are never all in memory
    stream = zlib.compressobj(9)
    packed = [stream.compress(data) for _ in range(times)]
    return struct.pack('>H', 2) + b''.join(packed) + stream.flush()


def document(path, mode, width, height, layers, psb=False):
    # layers: (top, left, bottom, right, [(channel id, stored data)]), bottom layer first.
    colours = {1: 1, 3: 3}[mode]
    records = struct.pack('>h', len(layers))
    data = b''
    for top, left, bottom, right, channels in layers:
        records += struct.pack('>iiiiH', top, left, bottom, right, len(channels))
        for cid, stored in channels:
            records += struct.pack('>h', cid) + (struct.pack('>Q', len(stored)) if psb
                                                  else struct.pack('>I', len(stored)))
            data += stored
        records += b'8BIM' + b'norm' + bytes([255, 0, 0, 0])
        extra = struct.pack('>I', 0) + struct.pack('>I', 0) + b'\0\0\0\0'
        records += struct.pack('>I', len(extra)) + extra
    info = records + data
    if len(info) % 2:
        info += b'\0'
    info_length = struct.pack('>Q', len(info)) if psb else struct.pack('>I', len(info))
    section = info_length + info + struct.pack('>I', 0)
    section_length = struct.pack('>Q', len(section)) if psb else struct.pack('>I', len(section))
    # The version resource says the file holds no merged image.
    version = struct.pack('>IB', 1, 0) + b'\0' * 8 + struct.pack('>I', 1)
    resources = b'8BIM' + struct.pack('>HHI', 1057, 0, len(version)) + version + b'\0' * (len(version) % 2)
    header = b'8BPS' + struct.pack('>H6xHIIHH', 2 if psb else 1, colours, height, width, 8, mode)
    merged = struct.pack('>H', 0)
    with open(path, 'wb') as f:
        f.write(header + struct.pack('>I', 0) + struct.pack('>I', len(resources)) + resources
                + section_length + section + merged)


def main(folder):
    side = 30000
    grey = zip_channel(bytes(side * 100), side // 100)
    document(os.path.join(folder, 'bomb-huge-layers.psd'), 1, 1, 1,
             [(0, 0, side, side, [(0, grey)]) for _ in range(9)])

    n = 1024
    plane = zip_channel(bytes(n * n))
    opaque = zip_channel(b'\xff' * (n * n))
    document(os.path.join(folder, 'bomb-many-layers.psd'), 3, n, n,
             [(0, 0, n, n, [(-1, opaque), (0, plane), (1, plane), (2, plane)]) for _ in range(2000)])

    w, h = 300000, 100
    alpha = zip_channel((b'\x80' * (w // 2) + b'\xff' * (w - w // 2)) * h)
    red = zip_channel(b'\xff' * (w * h))
    zero = zip_channel(bytes(w * h))
    document(os.path.join(folder, 'wide-one-layer.psb'), 3, w, h,
             [(0, 0, h, w, [(-1, alpha), (0, red), (1, zero), (2, zero)])], psb=True)


if __name__ == '__main__':
    main(sys.argv[1])
