#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Makes the Softimage PIC fixtures byte by byte from the file layout (no tool here writes PIC),
# and beside each the PNG of the pixels the layout defines: every pixel starts opaque black and
# each channel record replaces the bytes its mask names, in record order.
import os
import struct
from PIL import Image

os.chdir(os.path.dirname(os.path.abspath(__file__)))

RED, GREEN, BLUE, ALPHA = 0x80, 0x40, 0x20, 0x10
ORDER = [(RED, 0), (GREEN, 1), (BLUE, 2), (ALPHA, 3)]  # byte order in a packet; RGBA index


def header(width, height, comment=b""):
    return (struct.pack(">If", 0x5380F634, 3.71) + comment.ljust(80, b"\0") + b"PICT"
            + struct.pack(">HHfHH", width, height, 1.0, 3, 0))


def channel_bytes(pixel, mask):
    return bytes(pixel[i] for bit, i in ORDER if mask & bit)


def mixed_rle(row, mask, plan=None):
    """Greedy mixed run-length packet: runs of 2 or more, literals of up to 128 otherwise.
    A plan of explicit chunks (kind, count) may be given instead."""
    key = [channel_bytes(p, mask) for p in row]
    out = bytearray()
    if plan:
        x = 0
        for kind, n in plan:
            if kind == "literal":
                out.append(n - 1)
                for i in range(n):
                    out += key[x + i]
            elif kind == "short":
                out.append(n + 127)
                out += key[x]
            elif kind == "long":
                out.append(128)
                out += struct.pack(">H", n)
                out += key[x] if x < len(key) else key[-1]
            x += n
        assert x == len(row), (x, len(row))
        return bytes(out)
    x = 0
    while x < len(row):
        run = 1
        while x + run < len(row) and key[x + run] == key[x] and run < 65535:
            run += 1
        if run >= 2:
            if run <= 128:
                out.append(run + 127)
            else:
                out.append(128)
                out += struct.pack(">H", run)
            out += key[x]
            x += run
            continue
        start = x
        while x < len(row) and x - start < 128:
            if x + 1 < len(row) and key[x + 1] == key[x]:
                break
            x += 1
        if x == start:
            x += 1
        out.append(x - start - 1)
        for i in range(start, x):
            out += key[i]
    return bytes(out)


def uncompressed(row, mask):
    return b"".join(channel_bytes(p, mask) for p in row)


def source(width, height, seed):
    """RGBA rows with flat stretches (runs), noise (literals) and an alpha ramp."""
    state = seed
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            noise = state >> 8
            if y < 2 or 20 <= x < 180 or x % 9 < 3:
                pixel = (200, 40 + y, 90, 255 if x < 100 else 128)
            else:
                pixel = (noise & 255, (noise >> 8) & 255, (noise >> 16) & 255, (x * 7) & 255)
            row.append(pixel)
        rows.append(row)
    return rows


def expected(rows, records):
    out = []
    for row in rows:
        line = []
        for pixel in row:
            value = [0, 0, 0, 255]
            for mask, _ in records:
                for bit, i in ORDER:
                    if mask & bit:
                        value[i] = pixel[i]
            line.append(tuple(value))
        out.append(line)
    return out


def write(name, rows, records, plans=None, comment=b"", extra_rows=None):
    """records: list of (mask, encoding); plans: {(y, record index): plan} for chosen rows."""
    width, height = len(rows[0]), len(rows)
    data = bytearray(header(width, height, comment))
    for i, (mask, encoding) in enumerate(records):
        data += bytes([1 if i + 1 < len(records) else 0, 8, encoding, mask])
    for y, row in enumerate(rows):
        for i, (mask, encoding) in enumerate(records):
            if extra_rows and (y, i) in extra_rows:
                data += extra_rows[(y, i)]
            elif encoding == 0:
                data += uncompressed(row, mask)
            else:
                data += mixed_rle(row, mask, (plans or {}).get((y, i)))
    with open(f"{name}.pic", "wb") as f:
        f.write(data)
    image = Image.new("RGBA", (width, height))
    image.putdata([p for line in expected(rows, records) for p in line])
    image.save(f"{name}.png")


rows = source(300, 6, 1)
# Rows 2 and 3 of the colour packet spelled out. Row 2: a literal of 20, a long run of 160 in
# the 16-bit form, a zero-length long run (its channel bytes are read, no pixel is covered), a
# short run of 100 and a literal of 20. Row 3: a short run of 128 (chunk byte 255, the longest)
# and a long run of 172.
rows[2][20:180] = [(200, 42, 90, 255)] * 160
rows[2][180:280] = [(10, 20, 30, 40)] * 100
rows[3][0:128] = [(5, 6, 7, 8)] * 128
rows[3][128:300] = [(9, 8, 7, 6)] * 172
plans = {(2, 0): [("literal", 20), ("long", 160), ("long", 0), ("short", 100), ("literal", 20)],
         (3, 0): [("short", 128), ("long", 172)]}

write("rgb-uncompressed", rows, [(RED | GREEN | BLUE, 0)])
write("rgb-mixed", rows, [(RED | GREEN | BLUE, 2)], plans=plans)
write("rgba-two-records", rows, [(RED | GREEN | BLUE, 2), (ALPHA, 2)], plans=plans,
      comment=b"two records, alpha second")
write("rgba-one-record", rows, [(RED | GREEN | BLUE | ALPHA, 2)])
write("channels-apart", rows, [(RED, 0), (GREEN, 2), (BLUE, 0), (ALPHA, 2)])
write("red-only", rows, [(RED, 2)])
write("colour-uncompressed-alpha-mixed", rows, [(RED | GREEN | BLUE, 0), (ALPHA, 2)])
write("green-twice", rows, [(RED | GREEN | BLUE, 2), (GREEN | ALPHA, 0)])
write("alpha-first", rows, [(ALPHA, 0), (RED | GREEN | BLUE, 0)])

# Long runs across a wide row: 1000 pixels of one colour, then 3000 of another (16-bit count).
wide = [[(1, 2, 3, 255)] * 1000 + [(250, 251, 252, 255)] * 3000 for _ in range(2)]
write("long-runs", wide, [(RED | GREEN | BLUE, 2)])

# Two images back to back in one stream.
with open("rgb-mixed.pic", "rb") as f:
    first = f.read()
with open("red-only.pic", "rb") as f:
    second = f.read()
with open("two-images.pic", "wb") as f:
    f.write(first + second)
