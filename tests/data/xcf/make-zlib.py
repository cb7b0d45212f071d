#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the zlib-compressed XCF documents of zlib/.

GIMP writes zlib tiles ("better but slower compression") only when asked in its save dialog, which
gimp-console cannot do. So the GIMP documents of this folder, made by make-fixtures.sh with
run-length tiles, are taken apart here and stored again with every tile (layers, masks, channels)
as one zlib stream of its pixels, bpp bytes each in row order, as GIMP stores them; everything
else is kept, and documents older than version 8 become version 8, the first that GIMP writes
with zlib tiles. GIMP's flattened PNGs of the originals stay the references.

Beside them, small hand-built documents with broken zlib tiles, from the data model of
make-handmade.py: streams that end early, run on, inflate a thousandfold, are cut by the end of
the file or damaged, tile data longer than a tile may be, and the fractal compression nobody
implements.

GIMP itself reads the re-stored documents back to the same flattened images as the originals
(checked with gimp-xcf-load and gimp-image-flatten in gimp-console when they were made).

Usage: make-zlib.py [output folder]   (default: zlib/ beside this script)
       make-zlib.py --restore <in.xcf> <out.xcf>   (one document, as the benchmark's)
"""
import importlib.util
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# The GIMP documents re-stored: every precision GIMP saves, every layer type, masks, offsets.
GIMP_DOCUMENTS = [
    "rgb-opaque", "rgb-u8-linear", "rgb-u16", "rgb-u16-linear", "rgb-u32", "rgb-u32-linear",
    "rgb-half", "rgb-half-linear", "rgb-float", "rgb-float-linear", "rgb-double",
    "rgba-layers", "rgba-layers-offset", "rgba-transparent", "grey", "grey-alpha",
    "indexed", "indexed-alpha", "mode-multiply", "dissolve",
]

PROP_END, PROP_COLORMAP, PROP_COMPRESSION, PROP_USER_UNIT = 0, 1, 17, 24


class Reader:
    def __init__(self, data, version):
        self.data, self.version = data, version

    def u32(self, at):
        return struct.unpack_from(">I", self.data, at)[0]

    def offset(self, at):
        """A file offset and the position after it."""
        if self.version >= 11:
            return struct.unpack_from(">q", self.data, at)[0], at + 8
        return self.u32(at), at + 4

    def offset_list(self, at):
        """File offsets up to the 0 that ends them, and the position after it."""
        offsets = []
        while True:
            value, at = self.offset(at)
            if value == 0:
                return offsets, at
            offsets.append(value)

    def string(self, at):
        """The raw bytes of a string field (count included) and the position after it."""
        count = self.u32(at)
        return self.data[at:at + 4 + count], at + 4 + count

    def properties(self, at):
        """The property records up to and including PROP_END, as (type, raw bytes), and the end."""
        props = []
        while True:
            kind, size = self.u32(at), self.u32(at + 4)
            if kind == PROP_COLORMAP:
                # Readers go by the colour count, and old files have a wrong size field.
                size = 4 + 3 * self.u32(at + 8)
                props.append((kind, struct.pack(">II", kind, size) + self.data[at + 8:at + 8 + size]))
            else:
                props.append((kind, self.data[at:at + 8 + size]))
            at += 8 + size
            if kind == PROP_END:
                return props, at


def unrle(data, at, pixels, bpp):
    """Decodes one run-length tile at `at`; returns the pixels, bpp bytes each in row order."""
    planes = []
    for _ in range(bpp):
        plane = bytearray()
        while len(plane) < pixels:
            op = data[at]
            at += 1
            if op >= 128:
                n = 256 - op
                if op == 128:
                    n = data[at] << 8 | data[at + 1]
                    at += 2
                plane += data[at:at + n]
                at += n
            else:
                n = op + 1
                if n == 128:
                    n = data[at] << 8 | data[at + 1]
                    at += 2
                plane += bytes([data[at]]) * n
                at += 1
        if len(plane) != pixels:
            raise ValueError("run past the tile")
        planes.append(plane)
    out = bytearray(pixels * bpp)
    for k, plane in enumerate(planes):
        out[k::bpp] = plane
    return bytes(out)


def read_hierarchy(r, at):
    """A hierarchy: (width, height, bpp, tiles of the first level as pixel bytes, sizes of the
    smaller levels)."""
    width, height, bpp = r.u32(at), r.u32(at + 4), r.u32(at + 8)
    level_at, pos = r.offset(at + 12)
    dummies = []
    while True:  # the other levels; GIMP writes them without tiles
        other, pos = r.offset(pos)
        if other == 0:
            break
        dummies.append((r.u32(other), r.u32(other + 4)))
    lw, lh = r.u32(level_at), r.u32(level_at + 4)
    tiles = []
    pos = level_at + 8
    for row in range((lh + 63) // 64):
        for column in range((lw + 63) // 64):
            tile_at, pos = r.offset(pos)
            w, h = min(64, lw - 64 * column), min(64, lh - 64 * row)
            tiles.append(unrle(r.data, tile_at, w * h, bpp))
    return width, height, bpp, tiles, dummies


class Writer:
    def __init__(self, version):
        self.out = bytearray()
        self.version = version

    def offset(self, value):
        return struct.pack(">q", value) if self.version >= 11 else struct.pack(">I", value)

    def placeholder(self):
        at = len(self.out)
        self.out += self.offset(0)
        return at

    def patch(self, at, value):
        data = self.offset(value)
        self.out[at:at + len(data)] = data

    def hierarchy(self, hierarchy):
        width, height, bpp, tiles, dummies = hierarchy
        start = len(self.out)
        self.out += struct.pack(">III", width, height, bpp)
        level = self.placeholder()
        others = [self.placeholder() for _ in dummies]
        self.out += self.offset(0)
        self.patch(level, len(self.out))
        self.out += struct.pack(">II", width, height)
        table = [self.placeholder() for _ in tiles]
        self.out += self.offset(0)
        for at, pixels in zip(table, tiles):
            self.patch(at, len(self.out))
            self.out += zlib.compress(pixels, 9)
        for at, (w, h) in zip(others, dummies):
            self.patch(at, len(self.out))
            self.out += struct.pack(">II", w, h) + self.offset(0)
        return start


def restore(data):
    """The document `data` with zlib tiles."""
    version = 0 if data[9:13] == b"file" else int(data[10:13])
    r = Reader(data, version)
    width, height, base = struct.unpack_from(">III", data, 14)
    at = 26
    precision = None
    if version >= 4:
        precision = r.u32(at)
        at += 4
    props, at = r.properties(at)
    layers, at = r.offset_list(at)
    channels, at = r.offset_list(at)

    def channel(at):
        head = data[at:at + 8]
        name, at = r.string(at + 8)
        cprops, at = r.properties(at)
        hierarchy_at, _ = r.offset(at)
        return head + name + b"".join(p for _, p in cprops), read_hierarchy(r, hierarchy_at)

    parsed = []
    for layer_at in layers:
        head = data[layer_at:layer_at + 12]
        name, at = r.string(layer_at + 12)
        lprops, at = r.properties(at)
        hierarchy_at, at = r.offset(at)
        mask_at, _ = r.offset(at)
        parsed.append((head + name + b"".join(p for _, p in lprops), read_hierarchy(r, hierarchy_at),
                       channel(mask_at) if mask_at else None))
    parsed_channels = [channel(c) for c in channels]

    new_version = max(version, 8)
    w = Writer(new_version)
    w.out += b"gimp xcf v%03d\0" % new_version + struct.pack(">III", width, height, base)
    if new_version >= 7:
        # Legacy codes of versions 4 to 6 and the missing field of older files, as precisions.
        legacy = {None: 150, 0: 150, 1: 250, 2: 300, 3: 500, 4: 600}
        w.out += struct.pack(">I", legacy.get(precision, precision) if version < 7 else precision)
    compression = struct.pack(">II", PROP_COMPRESSION, 1) + b"\x02"
    kept = [p for kind, p in props if kind not in (PROP_COMPRESSION, PROP_END)]
    w.out += compression + b"".join(kept) + struct.pack(">II", PROP_END, 0)
    layer_table = [w.placeholder() for _ in parsed]
    w.out += w.offset(0)
    channel_table = [w.placeholder() for _ in parsed_channels]
    w.out += w.offset(0)

    def write_channel(record, hierarchy):
        start = len(w.out)
        w.out += record
        at = w.placeholder()
        w.patch(at, w.hierarchy(hierarchy))
        return start

    for slot, (record, hierarchy, mask) in zip(layer_table, parsed):
        w.patch(slot, len(w.out))
        w.out += record
        hierarchy_slot, mask_slot = w.placeholder(), w.placeholder()
        w.patch(hierarchy_slot, w.hierarchy(hierarchy))
        if mask is not None:
            w.patch(mask_slot, write_channel(*mask))
    for slot, (record, hierarchy) in zip(channel_table, parsed_channels):
        w.patch(slot, write_channel(record, hierarchy))
    return bytes(w.out)


def handmade_model():
    found = importlib.util.spec_from_file_location("make_handmade", os.path.join(HERE, "make-handmade.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def broken_documents():
    m = handmade_model()
    pixels = bytes([1, 2, 3]) * 4  # a 2 x 2 RGB layer
    stream = zlib.compress(pixels, 9)

    def rgb(blob, width=2, height=2):
        tiles = blob if isinstance(blob, list) else [blob]
        return m.Document(width, height, [m.Layer(width, height, m.RGB, m.solid(width, height, (1, 2, 3)))],
                          version=8, precision=150, compression=2, raw_tiles={0: tiles})

    # 64 x 64 RGB pixels that do not compress, from a fixed xorshift generator.
    state, noise = 0x2545F491, bytearray()
    for _ in range(64 * 64 * 3):
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        noise.append(state & 0xFF)
    noise = bytes(noise)
    damaged = bytearray(stream)
    damaged[len(damaged) // 2] ^= 0x55
    docs = {
        "zlib-rgb-2x2": rgb(stream),
        "zlib-short": rgb(zlib.compress(pixels[:-1], 9)),
        "zlib-long": rgb(zlib.compress(pixels + b"\x04", 9)),
        # 8 MB of zeros in 8 KB, for a tile of 12 bytes.
        "zlib-bomb": rgb(zlib.compress(bytes(8 << 20), 9)),
        "zlib-damaged": rgb(bytes(damaged)),
        # Tile 0 of a 65 x 1 layer followed by more padding than any tile may have (3 x 4096 x 1.5
        # bytes for bpp 3); tile 1 is fine.
        "zlib-overlong-data": rgb([zlib.compress(bytes([1, 2, 3]) * 64, 9) + bytes(18432),
                                   zlib.compress(bytes([1, 2, 3]), 9)], width=65, height=1),
        "fractal-compression": rgb(stream),
        "zlib-noise": rgb(zlib.compress(noise, 9), width=64, height=64),
    }
    docs["fractal-compression"].compression = 3
    out = {name: m.build(doc) for name, doc in docs.items()}
    # The file ends half way through the stream of its only tile.
    out["zlib-cut"] = out["zlib-noise"][:-len(zlib.compress(noise, 9)) // 2]
    return out


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--restore":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        with open(sys.argv[3], "wb") as f:
            f.write(restore(data))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "zlib")
    os.makedirs(out, exist_ok=True)
    for name in GIMP_DOCUMENTS:
        with open(os.path.join(HERE, name + ".xcf"), "rb") as f:
            data = f.read()
        with open(os.path.join(out, name + ".xcf"), "wb") as f:
            f.write(restore(data))
    for name, data in broken_documents().items():
        with open(os.path.join(out, name + ".xcf"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
