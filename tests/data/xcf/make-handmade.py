#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the hand-built XCF documents of handmade/, byte by byte from the XCF layout: what
GIMP itself never writes (old and unknown version tags, legacy precision codes, oversized and
unknown properties, uncompressed or broken tiles, empty and invisible layer lists) and tiny
documents whose flattened pixels follow exactly from the layer-mode arithmetic.

Usage: make-handmade.py [output folder]   (default: handmade/ beside this script)
"""
import os
import struct
import sys

RGB, RGBA, GRAY, GRAYA, INDEXED, INDEXEDA = range(6)
PROP_END, PROP_COLORMAP, PROP_OPACITY, PROP_MODE, PROP_VISIBLE = 0, 1, 6, 7, 8
PROP_APPLY_MASK, PROP_OFFSETS, PROP_COMPRESSION, PROP_RESOLUTION = 11, 15, 17, 19
PROP_PARASITES, PROP_GROUP_ITEM, PROP_ITEM_PATH = 21, 29, 30
PROP_COMPOSITE_SPACE, PROP_BLEND_SPACE = 36, 37


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def string(text):
    data = text.encode() + b"\0"
    return be32(len(data)) + data


def prop(kind, payload=b""):
    return be32(kind) + be32(len(payload)) + payload


def rle_plane(values):
    """Literal runs only (opcode 256 - n), the simplest valid encoding."""
    out = bytearray()
    for i in range(0, len(values), 127):
        chunk = values[i:i + 127]
        out.append(256 - len(chunk))
        out += bytes(chunk)
    return bytes(out)


class Layer:
    def __init__(self, width, height, kind, pixels, props=(), mask=None, bpp=None, name="layer",
                 visible=True, level_tiles=None, empty_level=False, mask_bpp=None, empty_mask_level=False,
                 mask_size=None):
        self.width, self.height, self.kind = width, height, kind
        self.pixels = pixels          # bytes per pixel (tuple of ints), row-major
        self.props = list(props)
        self.mask = mask              # one value per pixel, or None
        self.bpp = bpp if bpp is not None else len(pixels[0])
        self.mask_bpp = mask_bpp
        self.name = name
        self.visible = visible
        self.level_tiles = level_tiles  # how many tile offsets to write (None: all)
        self.empty_level = empty_level
        self.empty_mask_level = empty_mask_level  # the mask's level has no tiles
        self.mask_size = mask_size    # the size the mask record states, when not the layer's


class Document:
    def __init__(self, width, height, layers, version=3, precision=None, props=(),
                 compression=1, tag=None, raw_tiles=None):
        self.width, self.height, self.layers = width, height, layers
        self.version, self.precision = version, precision
        self.props = list(props)
        self.compression = compression
        self.tag = tag
        self.raw_tiles = raw_tiles      # replacement tile bytes, by layer index (for RLE cases)

    def offset(self, value):
        return struct.pack(">q", value) if self.version >= 11 else be32(value)

    def offset_size(self):
        return 8 if self.version >= 11 else 4


def tiles_of(width, height):
    for row in range((height + 63) // 64):
        for column in range((width + 63) // 64):
            yield column, row, min(64, width - 64 * column), min(64, height - 64 * row)


def tile_bytes(doc, pixels, width, column, row, w, h, bpp):
    rows = [pixels[(64 * row + y) * width + 64 * column + x] for y in range(h) for x in range(w)]
    if doc.compression == 0:
        flat = bytearray()
        for p in rows:
            flat += bytes(p)
        return bytes(flat) + bytes(bpp * 4096 - len(flat))
    out = b""
    for k in range(bpp):
        out += rle_plane([p[k] for p in rows])
    return out


def hierarchy(doc, base, width, height, pixels, bpp, layer, blob_tiles=None):
    """A hierarchy record at `base` with its one level and tiles; returns its bytes."""
    osz = doc.offset_size()
    head = be32(width) + be32(height) + be32(bpp)
    level_at = base + len(head) + osz + 4  # level offset, then a 0 word ending the level list
    out = bytearray(head + doc.offset(level_at) + be32(0))
    tiles = list(tiles_of(width, height))
    count = len(tiles) if layer.level_tiles is None else layer.level_tiles
    level = bytearray(be32(width) + be32(height))
    if layer.empty_level and blob_tiles is None:
        level += doc.offset(0)
        out += level
        return bytes(out)
    table_size = (count + 1) * osz
    data_at = level_at + len(level) + table_size
    datas = []
    for index, (column, row, w, h) in enumerate(tiles[:count]):
        if blob_tiles is not None:
            datas.append(blob_tiles[index])
        else:
            datas.append(tile_bytes(doc, pixels, width, column, row, w, h, bpp))
    position = data_at
    for data in datas:
        level += doc.offset(position)
        position += len(data)
    level += doc.offset(0)
    out += level
    for data in datas:
        out += data
    return bytes(out)


def build(doc):
    osz = doc.offset_size()
    if doc.tag is not None:
        tag = doc.tag
    elif doc.version == 0:
        tag = b"gimp xcf file\0"
    else:
        tag = b"gimp xcf v%03d\0" % doc.version
    out = bytearray(tag + be32(doc.width) + be32(doc.height) + be32(0))
    if doc.version >= 4:
        out += be32(doc.precision if doc.precision is not None else 150)
    props = list(doc.props)
    if not any(p[:4] == be32(PROP_COMPRESSION) for p in props):
        props.insert(0, prop(PROP_COMPRESSION, bytes([doc.compression])))
    for p in props:
        out += p
    out += prop(PROP_END)
    layer_list_at = len(out)
    # Layer offsets (topmost first), their end, and an empty channel list.
    out += bytes((len(doc.layers) + 2) * osz)
    positions = []
    for index, layer in enumerate(reversed(doc.layers)):
        positions.append(len(out))
        record = bytearray(be32(layer.width) + be32(layer.height) + be32(layer.kind) + string(layer.name))
        lprops = list(layer.props)
        if layer.mask is not None:  # as GIMP does, say that the mask applies
            lprops.append(prop(PROP_APPLY_MASK, be32(1)))
        if not layer.visible:
            lprops.append(prop(PROP_VISIBLE, be32(0)))
        for p in lprops:
            record += p
        record += prop(PROP_END)
        hierarchy_at = len(out) + len(record) + 2 * osz
        blob = None
        if doc.raw_tiles is not None:
            blob = doc.raw_tiles.get(len(doc.layers) - 1 - index)
        tiles = hierarchy(doc, hierarchy_at, layer.width, layer.height, layer.pixels, layer.bpp, layer, blob)
        mask_at = hierarchy_at + len(tiles) if layer.mask is not None else 0
        record += doc.offset(hierarchy_at) + doc.offset(mask_at)
        out += record + tiles
        if layer.mask is not None:
            mw, mh = layer.mask_size if layer.mask_size is not None else (layer.width, layer.height)
            channel = bytearray(be32(mw) + be32(mh) + string("mask") + prop(PROP_END))
            mask_hierarchy_at = mask_at + len(channel) + osz
            channel += doc.offset(mask_hierarchy_at)
            mask_pixels = [(v,) for v in layer.mask]
            mbpp = layer.mask_bpp if layer.mask_bpp is not None else 1
            if mbpp != 1:
                mask_pixels = [tuple([v] * mbpp) for v in layer.mask]
            plain = Layer(layer.width, layer.height, layer.kind, mask_pixels, empty_level=layer.empty_mask_level)
            channel += hierarchy(doc, mask_hierarchy_at, layer.width, layer.height, mask_pixels, mbpp, plain)
            out += channel
    table = b"".join(doc.offset(p) for p in positions)
    out[layer_list_at:layer_list_at + len(table)] = table
    return bytes(out)


def solid(width, height, value):
    return [tuple(value)] * (width * height)


def opacity(v):
    return prop(PROP_OPACITY, be32(v))


def mode(v):
    return prop(PROP_MODE, be32(v))


def offsets(x, y):
    return prop(PROP_OFFSETS, struct.pack(">ii", x, y))


def colormap(colours, size_field=None):
    payload = be32(len(colours)) + b"".join(bytes(c) for c in colours)
    return be32(PROP_COLORMAP) + be32(len(payload) if size_field is None else size_field) + payload


def perceptual():
    """Blend and composite space: RGB perceptual."""
    return [prop(PROP_COMPOSITE_SPACE, be32(2)), prop(PROP_BLEND_SPACE, be32(2))]


def parasites(entries):
    payload = b""
    for name, data in entries:
        payload += string(name) + be32(0) + be32(len(data)) + data
    return prop(PROP_PARASITES, payload)


def rgb_doc(version=3, precision=None, **kw):
    return Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (10, 20, 30)))], version=version,
                    precision=precision, **kw)


def documents():
    docs = {}
    # Version tags.
    docs["version-file"] = rgb_doc(version=0)
    docs["version-011"] = rgb_doc(version=11, precision=150)
    docs["version-024"] = rgb_doc(version=11, precision=150, tag=b"gimp xcf v024\0")
    # GIMP 3 records: a newer property whose length runs past the end of the file, an item path
    # that is no list of 32-bit indices, a group whose mask is not its size.
    docs["property-42-past-end"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (10, 20, 30)),
        props=[be32(42) + be32(0x100000)])], version=13, precision=150)
    docs["item-path-odd"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (10, 20, 30)),
        props=[prop(PROP_ITEM_PATH, bytes(6))])], version=13, precision=150)
    # Pass-through groups at half opacity, each inside the one before, around one pixel of a
    # 1024 x 1024 canvas: each keeps a copy of the canvas, 300 more than the work budget holds.
    nested = []
    for depth in range(300):
        path = prop(PROP_ITEM_PATH, bytes(4 * (depth + 1))) if depth else b""
        nested.append(Layer(1, 1, RGBA, solid(1, 1, (0, 0, 0, 0)), name="group %d" % depth,
                            props=[prop(PROP_GROUP_ITEM), mode(61), opacity(128)] + ([path] if path else [])))
    nested.append(Layer(1, 1, RGB, solid(1, 1, (10, 20, 30)), props=[prop(PROP_ITEM_PATH, bytes(4 * 301))]))
    docs["nested-pass-through"] = Document(1024, 1024, nested[::-1], version=13, precision=150)
    # Two pass-through groups at half opacity, one inside the other, around one pixel of a
    # 1024 x 1024 canvas over an empty layer: two copies of its 4 MiB result are kept beside it.
    docs["pass-through-backdrops"] = Document(1024, 1024, [
        Layer(1024, 1024, RGBA, solid(1, 1, (0, 0, 0, 0)), name="empty", empty_level=True),
        Layer(1, 1, RGBA, solid(1, 1, (10, 20, 30, 255)), props=[prop(PROP_ITEM_PATH, bytes(12))]),
        Layer(1, 1, RGBA, solid(1, 1, (0, 0, 0, 0)), name="inner",
              props=[prop(PROP_GROUP_ITEM), mode(61), opacity(128), prop(PROP_ITEM_PATH, bytes(8))]),
        Layer(1, 1, RGBA, solid(1, 1, (0, 0, 0, 0)), name="outer",
              props=[prop(PROP_GROUP_ITEM), mode(61), opacity(128)])], version=13, precision=150)
    docs["group-mask-size"] = Document(2, 2, [Layer(2, 2, RGBA, solid(2, 2, (10, 20, 30, 255)),
        props=[prop(PROP_GROUP_ITEM)], mask=[255] * 4, mask_size=(3, 2))], version=13, precision=150)
    docs["tag-not-terminated"] = rgb_doc(tag=b"gimp xcf v003x")
    # Legacy precision codes (versions 4 to 6).
    u32 = [tuple(struct.pack(">III", 0xFFFFFFFF, 65536, 65537 * 100))] * 4
    docs["legacy-precision-2"] = Document(2, 2, [Layer(2, 2, RGB, u32)], version=5, precision=2)
    docs["legacy-precision-7"] = rgb_doc(version=5, precision=7)
    docs["legacy-precision-150"] = rgb_doc(version=5, precision=150)
    # Side limits.
    docs["side-300000"] = Document(300000, 1, [Layer(1, 1, RGB, [(1, 2, 3)])])
    docs["side-300001"] = Document(300001, 1, [Layer(1, 1, RGB, [(1, 2, 3)])])
    # Property framing.
    docs["property-type-57"] = rgb_doc(props=[prop(57, b"twelve bytes"),
                                              prop(PROP_RESOLUTION, struct.pack(">ff", 72, 72))])
    # The size field says one byte more than a property may have; the bytes need not follow.
    docs["property-oversized"] = rgb_doc(props=[be32(PROP_PARASITES) + be32(1024001) + bytes(16)])
    palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 9, 9)]
    docs["colormap-wrong-size"] = Document(
        2, 2, [Layer(2, 2, INDEXED, [(0,), (1,), (2,), (3,)])], props=[colormap(palette, size_field=3)])
    # Layer lists.
    docs["no-layers"] = Document(2, 2, [])
    docs["all-invisible"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (1, 1, 1)), visible=False),
                                            Layer(2, 2, RGB, solid(2, 2, (2, 2, 2)), visible=False)])
    # Tiles: uncompressed (version 3 and 12), an empty level, too few tiles.
    gradient = [(x * 40, y * 40, 200) for y in range(3) for x in range(5)]
    docs["uncompressed"] = Document(5, 3, [Layer(5, 3, RGB, gradient)], compression=0)
    docs["uncompressed-v12"] = Document(5, 3, [Layer(5, 3, RGB, gradient)], compression=0, version=12,
                                        precision=150)
    docs["empty-level"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (50, 60, 70))),
                                          Layer(2, 2, RGBA, solid(2, 2, (1, 2, 3, 255)), empty_level=True)])
    docs["too-few-tiles"] = Document(65, 1, [Layer(65, 1, RGB, solid(65, 1, (1, 2, 3)), level_tiles=1)])
    docs["zlib-compression"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (1, 2, 3)))], compression=2)
    # RLE edge cases on a 64 x 5 grey layer: a long repeat run of 300 pixels, and one too long.
    long_run = bytes([127, 0x01, 0x2C, 77]) + bytes([256 - 20]) + bytes(range(20))
    docs["rle-long-run"] = Document(64, 5, [Layer(64, 5, GRAY, solid(64, 5, (0,)))],
                                    raw_tiles={0: [long_run]})
    over_run = bytes([127, 0x01, 0x4A, 77])  # 330 pixels where 320 are left
    docs["rle-overrun"] = Document(64, 5, [Layer(64, 5, GRAY, solid(64, 5, (0,)))],
                                   raw_tiles={0: [over_run]})
    docs["rle-truncated"] = Document(64, 5, [Layer(64, 5, GRAY, solid(64, 5, (0,)))],
                                     raw_tiles={0: [bytes([256 - 100]) + bytes(10)]})
    docs["rgb-bpp-mismatch"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (1, 2, 3, 4)))])
    docs["mask-bpp-mismatch"] = Document(2, 2, [Layer(2, 2, RGB, solid(2, 2, (1, 2, 3)), mask=[255] * 4,
                                                      mask_bpp=2)])
    # Exact blends on 1 x 1 documents; the white mask sends the layer through the per-pixel path.
    def pair(bottom, top_kind, top, props):
        return Document(1, 1, [Layer(1, 1, RGB, [bottom]),
                               Layer(1, 1, top_kind, [top], props=props, mask=[255])])
    # GIMP 2.10's modes composite in linear light unless the layer asks for perceptual values
    # (blend and composite space 2), which the 8-bit formulas compute.
    docs["blend-normal"] = pair((255, 0, 0), RGBA, (0, 0, 255, 128), [mode(28)] + perceptual())
    docs["blend-multiply"] = pair((200, 100, 50), RGB, (100, 100, 100), [mode(30)] + perceptual())
    docs["blend-normal-linear"] = pair((255, 0, 0), RGBA, (0, 0, 255, 128), [mode(28)])
    docs["blend-multiply-linear"] = pair((200, 100, 50), RGB, (100, 100, 100), [mode(30)])
    docs["blend-linear-light"] = Document(1, 1, [Layer(1, 1, RGB, [(100, 100, 100)]),
                                                 Layer(1, 1, RGB, [(200, 200, 200)], props=[mode(50)])])
    docs["blend-hsv-hue-grey"] = Document(1, 1, [Layer(1, 1, RGB, [(255, 0, 0)]),
                                                 Layer(1, 1, RGB, [(128, 128, 128)], props=[mode(37)])])
    docs["blend-lch-hue"] = Document(1, 1, [Layer(1, 1, RGB, [(255, 0, 0)]),
                                            Layer(1, 1, RGBA, [(0, 255, 0, 255)], props=[mode(24)]),
                                            Layer(1, 1, RGB, [(0, 0, 200)],
                                                  props=[mode(28), opacity(255)] + perceptual(), mask=[128])])
    docs["greya-over-rgb-multiply"] = Document(1, 1, [Layer(1, 1, RGB, [(200, 100, 50)]),
                                                      Layer(1, 1, GRAYA, [(100, 255)], props=[mode(30)])])
    docs["greya-over-rgb-hue"] = Document(1, 1, [Layer(1, 1, RGB, [(200, 100, 50)]),
                                                 Layer(1, 1, GRAYA, [(100, 255)], props=[mode(37)])])
    docs["first-layer-masked"] = Document(1, 1, [Layer(1, 1, RGBA, [(10, 20, 30, 200)], mask=[128])])
    docs["mode-62"] = Document(1, 1, [Layer(1, 1, RGB, [(255, 0, 0)]),
                                      Layer(1, 1, RGB, [(0, 0, 255)], props=[mode(62)])])
    # Precision samples of grey layers (version 12).
    docs["grey-u16"] = Document(2, 1, [Layer(2, 1, GRAY, [tuple(struct.pack(">H", 65535)),
                                                          tuple(struct.pack(">H", 256))])],
                                version=12, precision=250)
    docs["greya-float"] = Document(1, 1, [Layer(1, 1, GRAYA, [tuple(struct.pack(">ff", 1.0, 0.5))])],
                                   version=12, precision=650)
    docs["grey-double"] = Document(1, 1, [Layer(1, 1, GRAY, [tuple(struct.pack(">d", 0.5))])],
                                   version=12, precision=750)
    # Indexed-alpha first layer: palette shift, and an index beyond the colour count.
    docs["indexed-alpha-first"] = Document(
        3, 1, [Layer(3, 1, INDEXEDA, [(1, 255), (0, 0), (5, 255)])], props=[colormap([(10, 20, 30), (40, 50, 60)])])
    # The same over two tile rows: index 2 (beyond the two colours) in the second row, where the
    # result's palette already has its transparent entry in front.
    docs["indexed-alpha-rows"] = Document(
        3, 65, [Layer(3, 65, INDEXEDA, [(5, 255)] * 3 * 64 + [(2, 255), (1, 255), (0, 0)])],
        props=[colormap([(10, 20, 30), (40, 50, 60)])])
    # Masked layers over three tile rows: a masked first layer and a masked layer at (1, 37).
    docs["mask-rows"] = Document(5, 130, [
        Layer(5, 130, RGBA, [(x * 50, y, 90, 255 - y) for y in range(130) for x in range(5)],
              mask=[(x + 2 * y) % 256 for y in range(130) for x in range(5)]),
        Layer(4, 90, RGB, [(200, y, x) for y in range(90) for x in range(4)], props=[offsets(1, 37)],
              mask=[255 if (x + y // 3) % 2 else 0 for y in range(90) for x in range(4)])])
    # A mask whose level has no tiles clears its layer, row by row: over three tile rows the
    # masked layer adds nothing to the grey below it.
    docs["empty-mask-level"] = Document(5, 130, [
        Layer(5, 130, RGB, solid(5, 130, (40, 50, 60))),
        Layer(5, 127, RGBA, [(250, x, y, 255) for y in range(127) for x in range(5)], props=[offsets(0, 3)],
              mask=[255] * (5 * 127), empty_mask_level=True)])
    # 16-bit samples with a mask hierarchy of one byte a pixel: storing its tiles reads bytes
    # they did not decode, so the mask is read after its layer's tiles, whole.
    docs["mask-depth-u16"] = Document(3, 70, [
        Layer(3, 70, RGB, [tuple(struct.pack(">HHH", 60000, 3000 * x, 900 * y)) for y in range(70)
                           for x in range(3)]),
        Layer(3, 70, RGBA, [tuple(struct.pack(">HHHH", 100 * y, 20000, 65535, 65535)) for y in range(70)
                            for x in range(3)], mask=[(7 * y) % 256 for y in range(70) for x in range(3)],
              mask_bpp=1)], version=12, precision=250)
    # Dissolve: a black layer of alpha 128 over white keeps about half of its pixels (three tile
    # columns, so that the seed generator is advanced across tiles).
    docs["dissolve-alpha-128"] = Document(130, 64, [Layer(130, 64, RGB, solid(130, 64, (255, 255, 255))),
                                                    Layer(130, 64, RGBA, solid(130, 64, (0, 0, 0, 128)),
                                                          props=[mode(1)])])
    # A dissolve layer 300000 pixels wide: the tiles far right need the seeds advanced far.
    docs["dissolve-wide"] = Document(300000, 2, [Layer(300000, 2, RGBA, [], bpp=4, empty_level=True,
                                                       props=[mode(1)])])
    # Layer sizes: a large empty layer (for the allocation limit) and one too wide.
    docs["big-empty-layer"] = Document(1000, 1000, [Layer(1000, 1000, RGB, [], bpp=3, empty_level=True)])
    docs["layer-300001"] = Document(10, 10, [Layer(300001, 1, RGB, [], bpp=3, empty_level=True)])
    # A layer of no known type and no pixels: no result image can be made for it.
    docs["unknown-layer-type"] = Document(2, 2, [Layer(0, 0, 7, [], bpp=3)])
    # Parasites and resolution.
    docs["parasites"] = rgb_doc(version=11, precision=100, props=[
        parasites([("gimp-comment", b"hello\0"), ("gimp-image-metadata", b"<x/>\0")]),
        prop(PROP_RESOLUTION, struct.pack(">ff", 72, 72))])
    return docs


def shared_layers(canvas, layers, side):
    """`layers` layers of side x side opaque RGBA pixels on a canvas x canvas document, all of
    them pointing at one hierarchy: a small file that asks for a great deal of work."""
    name = string("shared")
    record = 12 + len(name) + 8 + 8
    out = bytearray(b"gimp xcf v003\0" + be32(canvas) + be32(canvas) + be32(0))
    out += prop(PROP_COMPRESSION, bytes([1])) + prop(PROP_END)
    out += b"".join(be32(len(out) + (layers + 2) * 4 + i * record) for i in range(layers)) + bytes(8)
    hierarchy_at = len(out) + layers * record
    for _ in range(layers):
        out += be32(side) + be32(side) + be32(RGBA) + name + prop(PROP_END) + be32(hierarchy_at) + be32(0)
    tiles = list(tiles_of(side, side))
    data_at = hierarchy_at + 20 + 8 + (len(tiles) + 1) * 4
    out += be32(side) + be32(side) + be32(4) + be32(hierarchy_at + 20) + be32(0) + be32(side) + be32(side)
    blobs = []
    for _, _, w, h in tiles:
        blobs.append(b"".join(bytes([127]) + struct.pack(">H", w * h) + bytes([v]) for v in (200, 200, 200, 255)))
    for blob in blobs:
        out += be32(data_at)
        data_at += len(blob)
    out += be32(0) + b"".join(blobs)
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "handmade")
    os.makedirs(out, exist_ok=True)
    for name, doc in documents().items():
        with open(os.path.join(out, name + ".xcf"), "wb") as f:
            f.write(build(doc))
    # Thirty layers of 2048 x 2048 on a 64 x 64 canvas: one tile of each reaches it.
    with open(os.path.join(out, "shared-layers.xcf"), "wb") as f:
        f.write(shared_layers(64, 30, 2048))


if __name__ == "__main__":
    main()
