#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Patches boxes of AVIF files made by avifenc into the hostile fixtures the tests need.

  ispe <in> <width> <height> <out>          declare another size in the primary item's ispe box
  clap-zero-denominator <in> <out>           set the clean aperture's width denominator to 0
  mixed-sizes <seq-a> <seq-b> <out>          replace the last frame of sequence a (every track)
                                             by the first frame of sequence b
  damage-last-sample <in> <out>              overwrite the sample stored last in the file with
                                             bytes no AV1 decoder accepts
  y4m <width> <height> <frames> <out>        write a 4:2:0 Y4M clip of moving gradients (input
                                             for avifenc sequences without an alpha track)
  ftyp-largesize <in> <out>                  give the first (ftyp) box its size in the 64-bit
                                             form; the boxes after it move by 8 bytes, so the
                                             item offsets no longer point at the coded data
"""
import struct
import sys

CONTAINERS = {'iprp', 'ipco', 'moov', 'trak', 'mdia', 'minf', 'stbl', 'dinf', 'edts'}
FULL_BOX_CONTAINERS = {'meta'}


def walk(data, start, end, path=(), out=None):
    out = [] if out is None else out
    offset = start
    while offset + 8 <= end:
        size, kind = struct.unpack('>I4s', data[offset:offset + 8])
        if size < 8:
            raise SystemExit('unexpected box size')
        kind = kind.decode('latin1')
        out.append((path + (kind,), offset, size))
        if kind in FULL_BOX_CONTAINERS:
            walk(data, offset + 12, offset + size, path + (kind,), out)
        elif kind in CONTAINERS:
            walk(data, offset + 8, offset + size, path + (kind,), out)
        offset += size
    return out


def find(data, kind):
    found = [(path, offset, size) for path, offset, size in walk(data, 0, len(data)) if path[-1] == kind]
    if not found:
        raise SystemExit('no %s box' % kind)
    return found


def patch_ispe(src, width, height, dst):
    data = bytearray(open(src, 'rb').read())
    _, offset, _ = find(data, 'ispe')[0]
    struct.pack_into('>II', data, offset + 12, int(width), int(height))
    open(dst, 'wb').write(data)


def patch_clap(src, dst):
    data = bytearray(open(src, 'rb').read())
    _, offset, _ = find(data, 'clap')[0]
    struct.pack_into('>I', data, offset + 12, 0)  # widthD follows widthN
    open(dst, 'wb').write(data)


def track_tables(data):
    """Per track: offset of its single chunk, and the offsets of its stco entry and stsz table."""
    tracks = []
    for path, offset, _ in walk(data, 0, len(data)):
        if path[-1] == 'stco':
            count = struct.unpack('>I', data[offset + 12:offset + 16])[0]
            if count != 1:
                raise SystemExit('expected one chunk per track')
            tracks.append({'stco': offset + 16, 'chunk': struct.unpack('>I', data[offset + 16:offset + 20])[0]})
        elif path[-1] == 'stsz':
            uniform, count = struct.unpack('>II', data[offset + 12:offset + 20])
            if uniform != 0:
                raise SystemExit('expected a sample size table')
            sizes = [struct.unpack('>I', data[offset + 20 + 4 * i:offset + 24 + 4 * i])[0] for i in range(count)]
            tracks[-1].update(stsz=offset + 20, sizes=sizes)
    return tracks


def patch_mixed(src_a, src_b, dst):
    a = bytearray(open(src_a, 'rb').read())
    b = open(src_b, 'rb').read()
    tracks_a = track_tables(a)
    tracks_b = track_tables(b)
    if len(tracks_a) != len(tracks_b):
        raise SystemExit('sequences differ in tracks')
    _, mdat, mdat_size = find(a, 'mdat')[0]
    if mdat + mdat_size != len(a):
        raise SystemExit('mdat must be last')

    # Lay the chunks out again in their original order, each track's last sample replaced.
    order = sorted(range(len(tracks_a)), key=lambda i: tracks_a[i]['chunk'])
    payload = bytearray()
    moved = {}
    cursor = mdat + 8
    for i in order:
        ta, tb = tracks_a[i], tracks_b[i]
        samples = []
        position = ta['chunk']
        for size in ta['sizes']:
            samples.append(a[position:position + size])
            position += size
        samples[-1] = b[tb['chunk']:tb['chunk'] + tb['sizes'][0]]
        moved[ta['chunk']] = cursor
        struct.pack_into('>I', a, ta['stco'], cursor)
        struct.pack_into('>I', a, ta['stsz'] + 4 * (len(samples) - 1), len(samples[-1]))
        for sample in samples:
            payload += sample
            cursor += len(sample)

    # The still image items share the first samples; their iloc offsets follow the chunks.
    _, iloc, iloc_size = find(a, 'iloc')[0]
    for old, new in moved.items():
        needle = struct.pack('>I', old)
        at = a.find(needle, iloc + 12, iloc + iloc_size)
        if at >= 0:
            struct.pack_into('>I', a, at, new)
    out = a[:mdat] + struct.pack('>I4s', 8 + len(payload), b'mdat') + payload
    open(dst, 'wb').write(out)


def damage_last_sample(src, dst):
    data = bytearray(open(src, 'rb').read())
    last = max(track_tables(data), key=lambda t: t['chunk'])
    start = last['chunk'] + sum(last['sizes'][:-1])
    if start + last['sizes'][-1] != len(data):
        raise SystemExit('the last sample must end the file')
    data[start:] = b'\xff' * (len(data) - start)
    open(dst, 'wb').write(data)


def ftyp_largesize(src, dst):
    data = open(src, 'rb').read()
    size, kind = struct.unpack('>I4s', data[:8])
    if kind != b'ftyp':
        raise SystemExit('the first box is not ftyp')
    out = struct.pack('>I4sQ', 1, b'ftyp', size + 8) + data[8:size] + data[size:]
    open(dst, 'wb').write(out)


def write_y4m(width, height, frames, dst):
    width, height, frames = int(width), int(height), int(frames)
    out = bytearray(b'YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n' % (width, height))
    for f in range(frames):
        out += b'FRAME\n'
        out += bytes((x * 7 + y * 3 + f * 40) & 255 for y in range(height) for x in range(width))
        chroma = [(x, y) for y in range((height + 1) // 2) for x in range((width + 1) // 2)]
        out += bytes((128 + x * 5 - f * 20) & 255 for x, y in chroma)
        out += bytes((128 + y * 9 + f * 30) & 255 for x, y in chroma)
    open(dst, 'wb').write(out)


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'ispe':
        patch_ispe(*sys.argv[2:6])
    elif command == 'clap-zero-denominator':
        patch_clap(*sys.argv[2:4])
    elif command == 'mixed-sizes':
        patch_mixed(*sys.argv[2:5])
    elif command == 'damage-last-sample':
        damage_last_sample(*sys.argv[2:4])
    elif command == 'y4m':
        write_y4m(*sys.argv[2:6])
    elif command == 'ftyp-largesize':
        ftyp_largesize(*sys.argv[2:4])
    else:
        raise SystemExit(__doc__)
