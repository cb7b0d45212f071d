#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Writes a large OpenRaster document for the tool tests, made when they run so that nothing
# large is kept in the repository:
#
#   make-large-document.py OUTPUT WIDTH HEIGHT
#
# The merged image is WIDTH x HEIGHT of solid red, the stored thumbnail 256 px on its longer
# side of solid blue, so which of them a read used shows in its pixels. A solid PNG deflates
# to a small fraction of its pixels; the rows are compressed one at a time, never held whole.
import struct
import sys
import zipfile
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def solid_png(width, height, rgb):
    row = b"\0" + bytes(rgb) * width  # filter type 0, then RGB
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def add(archive, name, data, compress):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = compress
    archive.writestr(info, data)


def main():
    output, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    scale = 256 / max(width, height)
    thumb = (max(1, round(width * scale)), max(1, round(height * scale)))
    stack = f"""<?xml version='1.0' encoding='UTF-8'?>
<image w="{width}" h="{height}"><stack>
<layer name="base" src="data/base.png"/>
</stack></image>
""".encode()
    merged = solid_png(width, height, (255, 0, 0))
    with zipfile.ZipFile(output, "w") as archive:
        add(archive, "mimetype", b"image/openraster", zipfile.ZIP_STORED)
        add(archive, "stack.xml", stack, zipfile.ZIP_DEFLATED)
        add(archive, "data/base.png", merged, zipfile.ZIP_STORED)
        add(archive, "Thumbnails/thumbnail.png", solid_png(*thumb, (0, 0, 255)), zipfile.ZIP_STORED)
        add(archive, "mergedimage.png", merged, zipfile.ZIP_STORED)


main()
