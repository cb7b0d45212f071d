#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Turns a layered PSD or PSB written by GIMP or ImageMagick into one without a merged image, as
# Photoshop saves with "Maximize compatibility" off: the version-information resource (1057) says
# "no real merged data" (its byte 4 is 0; the resource is added when the writer left it out),
# and the merged image itself is blanked (stored raw, all zero), so only the layers show the
# picture.   strip-merged.py <in> <out>
import struct
import sys


def strip(data):
    version = struct.unpack('>H', data[4:6])[0]
    channels, height, width, depth = struct.unpack('>HIIH', data[12:24])
    pos = 26
    cmlen = struct.unpack('>I', data[pos:pos + 4])[0]
    pos += 4 + cmlen
    res_start = pos
    rlen = struct.unpack('>I', data[pos:pos + 4])[0]
    blocks = data[pos + 4:pos + 4 + rlen]
    after = data[pos + 4 + rlen:]
    out = b''
    i = 0
    found = False
    while i < len(blocks):
        sig, rid, nlen = blocks[i:i + 4], struct.unpack('>H', blocks[i + 4:i + 6])[0], blocks[i + 6]
        nfield = 1 + nlen + ((1 + nlen) % 2)
        dpos = i + 6 + nfield
        size = struct.unpack('>I', blocks[dpos:dpos + 4])[0]
        body = bytearray(blocks[dpos + 4:dpos + 4 + size])
        if rid == 1057:
            body[4] = 0
            found = True
        out += blocks[i:dpos] + struct.pack('>I', size) + bytes(body) + (b'\0' if size % 2 else b'')
        i = dpos + 4 + size + size % 2
    if not found:
        body = struct.pack('>IB', 1, 0) + b'\0\0\0\0' + b'\0\0\0\0' + struct.pack('>I', 1)
        out += b'8BIM' + struct.pack('>H', 1057) + b'\0\0' + struct.pack('>I', len(body)) + body + b'\0'
    wide = version == 2
    llen = struct.unpack('>Q' if wide else '>I', after[:8 if wide else 4])[0]
    layers = after[:(8 if wide else 4) + llen]
    row = (width * depth + 7) // 8
    merged = struct.pack('>H', 0) + bytes(row * height * channels)
    return data[:res_start] + struct.pack('>I', len(out)) + out + layers + merged


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    with open(sys.argv[2], 'wb') as f:
        f.write(strip(data))
