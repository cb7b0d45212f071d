#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Makes the vrn and OpenRaster fixtures with Python's zipfile: the MIME type stored
# uncompressed as the first member "mimetype", then stack.xml, the layer PNGs, a thumbnail and
# the flattened "mergedimage.png". The PNGs are written by ImageMagick (/usr/bin/convert);
# merged.png beside the archives is the flattened image itself, the reference for the reads.
import os
import struct
import subprocess
import zipfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
os.chdir(here)


def png(*args):
    return subprocess.run(["convert", *args, "-depth", "8", "-define", "png:exclude-chunks=date,time", "PNG32:-"], check=True, capture_output=True).stdout


merged = png("-size", "64x48", "gradient:orange-navy", "(", "-size", "64x48", "pattern:checkerboard", ")",
             "-compose", "multiply", "-composite")
layer0 = png("-size", "64x48", "xc:white")
layer1 = png("-size", "64x48", "pattern:checkerboard")
# The thumbnail a painting program stores: the flattened image at half its size.
thumb = png("-size", "64x48", "gradient:orange-navy", "(", "-size", "64x48", "pattern:checkerboard", ")",
            "-compose", "multiply", "-composite", "-resize", "32x24")
with open("merged.png", "wb") as f:
    f.write(merged)

STACK = b"""<?xml version='1.0' encoding='UTF-8'?>
<image w="64" h="48"><stack>
<layer name="top" src="data/layer1.png" composite-op="svg:multiply"/>
<layer name="bottom" src="data/layer0.png"/>
</stack></image>
"""


def add(z, name, data, compress=zipfile.ZIP_DEFLATED, external_attr=None):
    # A fixed date keeps the archives the same from run to run.
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = compress
    if external_attr is not None:
        info.external_attr = external_attr
    z.writestr(info, data)


def document(name, mime, merged_entry=merged, mime_compressed=False, merged_name="mergedimage.png",
             merged_dir_attr=False, skip_merged=False, merged_compressed=True):
    with zipfile.ZipFile(name, "w") as z:
        add(z, "mimetype", mime, zipfile.ZIP_DEFLATED if mime_compressed else zipfile.ZIP_STORED)
        add(z, "stack.xml", STACK)
        add(z, "data/layer0.png", layer0, zipfile.ZIP_STORED)
        add(z, "data/layer1.png", layer1, zipfile.ZIP_STORED)
        add(z, "Thumbnails/thumbnail.png", thumb, zipfile.ZIP_STORED)
        if not skip_merged:
            add(z, merged_name, merged_entry, zipfile.ZIP_DEFLATED if merged_compressed else zipfile.ZIP_STORED,
                external_attr=((0o40755 << 16) | 0x10) if merged_dir_attr else None)


def padded_png(data, extra):
    # A valid PNG made large by a private ancillary chunk of zeros just before IEND, which
    # decoders skip: small once deflated, large once unpacked.
    body = bytes(extra)
    chunk = struct.pack(">I", len(body)) + b"prVt" + body + struct.pack(">I", zlib.crc32(b"prVt" + body))
    return data[:-12] + chunk + data[-12:]


document("document.ora", b"image/openraster")
document("document.vrn", b"application/x-vorna")
document("compressed-mimetype.ora", b"image/openraster", mime_compressed=True)
document("no-merged.ora", b"image/openraster", skip_merged=True)
document("directory-merged.ora", b"image/openraster", merged_entry=b"", merged_name="mergedimage.png/")
document("directory-attr-merged.ora", b"image/openraster", merged_entry=b"", merged_dir_attr=True)
document("bad-png.ora", b"image/openraster", merged_entry=b"\x89PNG\r\n\x1a\n" + b"not really a png" * 8)
document("big-entry.ora", b"image/openraster", merged_entry=padded_png(merged, 3 * 1024 * 1024))
document("big-entry.vrn", b"application/x-vorna", merged_entry=padded_png(merged, 3 * 1024 * 1024))
# The preview stored without compression, and the PNG followed by bytes after its end chunk.
document("stored-merged.ora", b"image/openraster", merged_compressed=False)
document("trailing-bytes.ora", b"image/openraster", merged_entry=merged + b"\0" * 5000)

# Not an archive, but bytes 38 on spell the MIME type.
with open("not-zip.ora", "wb") as f:
    f.write(b"PK" + bytes(36) + b"image/openraster" + b"\xff" * 200)


def with_claimed_size(source, name, size):
    # The same archive with the unpacked size of one member rewritten in both its local and
    # its central header: what a hostile or damaged archive claims.
    data = bytearray(open(source, "rb").read())
    encoded = name.encode()
    # Offsets in each header of: the unpacked size, the name length, the name.
    for signature, size_at, length_at, name_at in ((b"PK\x03\x04", 22, 26, 30), (b"PK\x01\x02", 24, 28, 46)):
        at = data.find(signature)
        while at >= 0:
            name_length = struct.unpack_from("<H", data, at + length_at)[0]
            if data[at + name_at:at + name_at + name_length] == encoded:
                struct.pack_into("<I", data, at + size_at, size)
            at = data.find(signature, at + 4)
    return bytes(data)


with open("claims-huge.ora", "wb") as f:
    f.write(with_claimed_size("document.ora", "mergedimage.png", 0xF0000000))
with open("claims-short.ora", "wb") as f:
    f.write(with_claimed_size("document.ora", "mergedimage.png", 100))


# Documents with a stored thumbnail for reads at a requested size, drawn with Pillow. The merged
# image is 200x150 and opaque (it decodes to RGB32); "thumbnail.ora" keeps a faithful 100x75
# reduction of it, written with alpha, so that the thumbnail read shows both that it looks like
# the merged image scaled and that it comes out in the merged image's format. The "marked" ones
# keep a plain red thumbnail, which tells at a glance which entry a read took; the damaged or
# unfit ones must all read as the merged image.
from io import BytesIO  # noqa: E402

from PIL import Image, ImageDraw  # noqa: E402


def pillow_png(image):
    out = BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def painted_merged():
    image = Image.new("RGB", (200, 150))
    pixels = image.load()
    for y in range(150):
        for x in range(200):
            pixels[x, y] = (x * 255 // 199, y * 255 // 149, (x + y) * 255 // 348)
    draw = ImageDraw.Draw(image)
    draw.ellipse((30, 20, 110, 100), fill=(250, 240, 40))
    draw.rectangle((120, 60, 180, 130), fill=(20, 30, 200))
    return image


def red(size):
    return pillow_png(Image.new("RGB", size, (255, 0, 0)))


scaled_merged = painted_merged()
scaled_merged_png = pillow_png(scaled_merged)
with open("scaled-merged.png", "wb") as f:
    f.write(scaled_merged_png)
faithful_thumbnail = pillow_png(scaled_merged.resize((100, 75), Image.LANCZOS).convert("RGBA"))
marked_thumbnail = red((100, 75))
# Cut inside the image data: the header still says 100x75.
truncated_thumbnail = marked_thumbnail[:len(marked_thumbnail) // 2]


def thumbnail_document(name, mime, thumbnail, thumbnail_name="Thumbnails/thumbnail.png", thumbnail_attr=None,
                       damage_thumbnail=False):
    with zipfile.ZipFile(name, "w") as z:
        add(z, "mimetype", mime, zipfile.ZIP_STORED)
        if thumbnail is not None:
            add(z, thumbnail_name, thumbnail, zipfile.ZIP_STORED, external_attr=thumbnail_attr)
        add(z, "mergedimage.png", scaled_merged_png)
    if damage_thumbnail:
        # One byte of the stored thumbnail's image data flipped: the member's CRC no longer
        # matches (and neither does the PNG chunk's).
        data = bytearray(open(name, "rb").read())
        at = data.find(b"IDAT", data.find(thumbnail_name.encode())) + 8
        data[at] ^= 0xFF
        with open(name, "wb") as f:
            f.write(bytes(data))


thumbnail_document("thumbnail.ora", b"image/openraster", faithful_thumbnail)
thumbnail_document("marked-thumbnail.ora", b"image/openraster", marked_thumbnail)
thumbnail_document("marked-thumbnail.vrn", b"application/x-vorna", marked_thumbnail)
thumbnail_document("thumbnail-missing.ora", b"image/openraster", None)
thumbnail_document("thumbnail-empty.ora", b"image/openraster", b"")
thumbnail_document("thumbnail-not-png.ora", b"image/openraster", b"\x89PNG\r\n\x1a\n" + b"not really a png" * 8)
thumbnail_document("thumbnail-truncated.ora", b"image/openraster", truncated_thumbnail)
thumbnail_document("thumbnail-damaged.ora", b"image/openraster", marked_thumbnail, damage_thumbnail=True)
thumbnail_document("thumbnail-directory.ora", b"image/openraster", b"", thumbnail_attr=(0o40755 << 16) | 0x10)
thumbnail_document("thumbnail-wrong-aspect.ora", b"image/openraster", red((100, 50)))
thumbnail_document("thumbnail-larger.ora", b"image/openraster", red((400, 300)))

# A 12-megapixel merged image (flat, so the PNG is small) with a 256x192 thumbnail: whole, it
# needs 48 MB, more than the allocation limit a test sets; the thumbnail serves a thumbnail.
large = Image.new("RGB", (4000, 3000), (240, 240, 240))
with zipfile.ZipFile("large-merged.ora", "w") as z:
    add(z, "mimetype", b"image/openraster", zipfile.ZIP_STORED)
    add(z, "Thumbnails/thumbnail.png", red((256, 192)), zipfile.ZIP_STORED)
    add(z, "mergedimage.png", pillow_png(large))
