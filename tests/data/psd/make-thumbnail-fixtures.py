#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Makes the documents with a thumbnail resource, written field by field from the published
# layout of the file: header, empty colour-mode data, the image resources (a thumbnail resource,
# 1036 or the older 1033, whose JPEG Pillow encodes), an empty layer-and-mask section and a
# PackBits merged image. merged-64x48.png beside them is the merged image itself.
#
# The "marked" thumbnails are a flat colour far from every pixel of the merged image, so the
# pixels of a read show which of the two it came from; "faithful" is a Lanczos reduction of the
# merged image. The damaged ones must all read as their merged image.
#
#   /usr/bin/python3 make-thumbnail-fixtures.py          the committed fixtures, here
#   /usr/bin/python3 make-thumbnail-fixtures.py large OUT WIDTH HEIGHT [THUMBNAIL_WIDTH [BOX_PNG BOX_WIDTH BOX_HEIGHT]]
#       one large RGB document for tests and benchmarks made at run time: without a thumbnail
#       when THUMBNAIL_WIDTH is missing or 0; with BOX_PNG also the merged image reduced by
#       Pillow's box filter (area averaging) to BOX_WIDTH x BOX_HEIGHT
import io
import os
import struct
import sys

from PIL import Image

MARK = (20, 40, 230)


def packbits(row):
    out = bytearray()
    i = 0
    n = len(row)
    while i < n:
        run = 1
        while i + run < n and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 2:
            out += bytes([257 - run, row[i]])
            i += run
            continue
        start = i
        while i < n and i - start < 128 and not (i + 1 < n and row[i + 1] == row[i]):
            i += 1
        if i == start:
            i += 1
        out += bytes([i - start - 1]) + row[start:i]
    return bytes(out)


def resource(rid, data):
    block = b"8BIM" + struct.pack(">H", rid) + b"\0\0" + struct.pack(">I", len(data)) + data
    return block + (b"\0" if len(data) % 2 else b"")


def thumbnail_resource(jpeg, width, height, fmt=1, compressed=None):
    row = (width * 24 + 31) // 32 * 4
    header = struct.pack(">IIIIIIHH", fmt, width, height, row, row * height,
                         len(jpeg) if compressed is None else compressed, 24, 1)
    return header + jpeg


def jpeg_of(image):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=95, subsampling=0)
    return out.getvalue()


def document(merged, resources, packed=None):
    width, height = merged.size
    out = bytearray(b"8BPS" + struct.pack(">H", 1) + b"\0" * 6 + struct.pack(">HIIHH", 3, height, width, 8, 3))
    out += struct.pack(">I", 0)
    res = b"".join(resources)
    out += struct.pack(">I", len(res)) + res
    out += struct.pack(">I", 0)
    out += struct.pack(">H", 1)
    planes = merged.convert("RGB").split()
    rows = []
    # Rows repeat in the large documents: each distinct row is packed once.
    packed = {} if packed is None else packed
    for plane in planes:
        data = plane.tobytes()
        for y in range(height):
            row = data[y * width:(y + 1) * width]
            if row not in packed:
                packed[row] = packbits(row)
            rows.append(packed[row])
    out += b"".join(struct.pack(">H", len(r)) for r in rows)
    out += b"".join(rows)
    return bytes(out)


def merged_image():
    # Bands of colour with sharp edges and a smooth ramp, none of them near the mark's blue.
    image = Image.new("RGB", (64, 48))
    px = image.load()
    for y in range(48):
        for x in range(64):
            if (x // 8 + y // 8) % 2:
                px[x, y] = (240, 200 - 3 * y, 4 * x)
            else:
                px[x, y] = (60 + 2 * x, 160, 40 + y)
    return image


def committed():
    merged = merged_image()
    merged.save("merged-64x48.png")
    mark = jpeg_of(Image.new("RGB", (32, 24), MARK))
    swapped = jpeg_of(Image.new("RGB", (32, 24), MARK[::-1]))
    faithful = jpeg_of(merged.resize((32, 24), Image.LANCZOS))
    documents = {
        "thumbnail-1036.psd": [resource(1036, thumbnail_resource(mark, 32, 24))],
        "thumbnail-1033.psd": [resource(1033, thumbnail_resource(swapped, 32, 24))],
        "thumbnail-faithful.psd": [resource(1036, thumbnail_resource(faithful, 32, 24))],
        # damaged, empty or of the wrong size: the merged image serves
        "thumbnail-empty.psd": [resource(1036, b"")],
        "thumbnail-truncated.psd": [resource(1036, thumbnail_resource(mark[:len(mark) // 2], 32, 24))],
        "thumbnail-short-data.psd": [resource(1036, thumbnail_resource(mark, 32, 24, compressed=len(mark) + 100))],
        "thumbnail-raw-format.psd": [resource(1036, thumbnail_resource(mark, 32, 24, fmt=0))],
        "thumbnail-damaged-jpeg.psd": [resource(1036, thumbnail_resource(mark[:2] + b"\0" * 200 + mark[202:], 32, 24))],
        "thumbnail-sides-differ.psd": [resource(1036, thumbnail_resource(mark, 30, 24))],
        "thumbnail-wrong-aspect.psd": [resource(1036, thumbnail_resource(
            jpeg_of(Image.new("RGB", (32, 32), MARK)), 32, 32))],
        "thumbnail-larger.psd": [resource(1036, thumbnail_resource(
            jpeg_of(Image.new("RGB", (128, 96), MARK)), 128, 96))],
    }
    for name, resources in documents.items():
        with open(name, "wb") as f:
            f.write(document(merged, resources))


def large(out, width, height, thumbnail_width=None, box=None):
    # A photograph's mix of smooth ramps and grain, cheap to make and pack at any size: tiles of
    # 256x256 pixels, so that the rows repeat.
    gradient = Image.linear_gradient("L")
    grain = Image.effect_noise((256, 256), 40)
    tiles = [Image.blend(gradient, grain, 0.35), Image.blend(gradient.rotate(90), grain, 0.2),
             Image.blend(gradient.rotate(180), grain.transpose(Image.FLIP_LEFT_RIGHT), 0.1)]
    red, green, blue = (Image.new("L", (width, height)) for _ in range(3))
    for plane, tile in zip((red, green, blue), tiles):
        for y in range(0, height, 256):
            for x in range(0, width, 256):
                plane.paste(tile, (x, y))
    merged = Image.merge("RGB", (red, green, blue))
    resources = []
    if thumbnail_width:
        th = max(1, round(height * thumbnail_width / width))
        jpeg = jpeg_of(merged.resize((thumbnail_width, th), Image.BILINEAR))
        resources.append(resource(1036, thumbnail_resource(jpeg, thumbnail_width, th)))
    with open(out, "wb") as f:
        f.write(document(merged, resources))
    if box:
        merged.resize((box[1], box[2]), Image.BOX).save(box[0])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "large":
        args = sys.argv[2:]
        box = (args[4], int(args[5]), int(args[6])) if len(args) > 6 else None
        large(args[0], int(args[1]), int(args[2]), int(args[3]) if len(args) > 3 else None, box)
    else:
        os.chdir(os.path.dirname(os.path.abspath(__file__)))
        committed()
