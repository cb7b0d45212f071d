#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Makes the ANI fixtures. The frame payloads are ICO and CUR files written by ImageMagick
# (/usr/bin/convert) from generated images; the reference PNGs are ImageMagick's own decode of
# those payloads. pngframes.ani holds icon files with PNG data written by Pillow (python3-pil).
# The animated cursors around them are assembled here byte by byte: RIFF form
# "ACON" with "anih", "rate", "seq ", LIST "INFO" (INAM, IART) and LIST "fram" of "icon" chunks.
import io
import os
import struct
import subprocess

from PIL import Image, PngImagePlugin

here = os.path.dirname(os.path.abspath(__file__))
os.chdir(here)


def run(*args):
    subprocess.run(args, check=True)


# Four 32x32 frames that differ everywhere, one with partial alpha.
sources = [
    ["-size", "32x32", "gradient:red-blue"],
    ["-size", "32x32", "gradient:yellow-green", "-rotate", "90"],
    ["-size", "32x32", "radial-gradient:white-black"],
    ["-size", "32x32", "gradient:rgba(255,128,0,1)-rgba(0,64,255,0.4)"],
]
payloads = []
for i, src in enumerate(sources):
    kind = "cur" if i == 2 else "ico"  # one frame is a cursor file
    run("convert", *src, "-depth", "8", f"{kind}:frame{i}.{kind}")
    run("convert", f"frame{i}.{kind}", "-depth", "8", "-define", "png:exclude-chunks=date,time", f"PNG32:frame{i}.png")
    with open(f"frame{i}.{kind}", "rb") as f:
        payloads.append(f.read())
    # Frames are walked by their size alone, so keep them even-sized (no pad byte needed).
    assert len(payloads[-1]) % 2 == 0
    os.remove(f"frame{i}.{kind}")
# A 256x256 icon, whose directory entry stores the side as 0.
run("convert", "-size", "256x256", "gradient:black-white", "-depth", "8", "ico:big.ico")
with open("big.ico", "rb") as f:
    big = f.read()
os.remove("big.ico")


def u32(v):
    return struct.pack("<I", v)


def chunk(cid, data, pad=True):
    out = cid + u32(len(data)) + data
    if pad and len(data) % 2:
        out += b"\0"
    return out


def anih(frames, steps, w=32, h=32, rate=6):
    return chunk(b"anih", struct.pack("<9I", 36, frames, steps, w, h, 32, 1, rate, 1))


def u32s(cid, values):
    return chunk(cid, b"".join(u32(v) for v in values))


def info(title=None, author=None, extra=True):
    body = b"INFO"
    if title is not None:
        body += chunk(b"INAM", title)
    if extra:
        body += chunk(b"ISFT", b"fixture script\0")
    if author is not None:
        body += chunk(b"IART", author)
    return b"LIST" + u32(len(body)) + body


def fram(frames):
    body = b"fram" + b"".join(chunk(b"icon", p, pad=False) for p in frames)
    return b"LIST" + u32(len(body)) + body


def riff(*chunks):
    body = b"ACON" + b"".join(chunks)
    return b"RIFF" + u32(len(body)) + body


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


p = payloads
three = [p[0], p[1], p[2]]
write("plain.ani", riff(anih(3, 3), info(b"Spinner\0", b"Lumo Team"), fram(three)))
write("seq0102.ani", riff(anih(3, 4), u32s(b"rate", [10, 20, 30, 40]), u32s(b"seq ", [0, 1, 0, 2]), fram(three)))
write("seq201.ani", riff(anih(3, 3), u32s(b"seq ", [2, 0, 1]), fram(three)))
write("seqidentity.ani", riff(anih(4, 4), u32s(b"seq ", [0, 1, 2, 3]), fram(p)))
write("rates.ani", riff(anih(3, 3), u32s(b"rate", [10, 20, 30]), info(None, b"Only Author"), fram(three)))
write("sizefromframe.ani", riff(anih(2, 2, 0, 0), fram([p[3], p[0]])))
write("size256.ani", riff(anih(1, 1, 0, 0), fram([big])))

# Inconsistent files, each refused by the scan.
write("bad-anih-size.ani", riff(chunk(b"anih", bytes(32)), fram(three)))
write("steps-not-frames.ani", riff(anih(3, 4), fram(three)))
write("seq-count.ani", riff(anih(3, 4), u32s(b"seq ", [0, 2, 1]), fram(three)))
write("rate-count.ani", riff(anih(3, 3), u32s(b"rate", [1, 2]), fram(three)))
write("frame-count.ani", riff(anih(3, 3), u32s(b"seq ", [2, 1, 0]), fram([p[0], p[1]])))
write("misaligned-rate.ani", riff(anih(3, 3), chunk(b"rate", bytes(6)), fram(three)))
whole = riff(anih(3, 3), info(b"Spinner\0", b"Lumo Team"), fram(three))
write("truncated-header.ani", whole[:60])
write("riffsize0.ani", b"RIFF" + u32(0) + whole[8:])


# Frames that Qt's cursor reader does not read to their end: a two-entry icon file (the reader
# takes the first entry and stops before the second one's data), and an icon whose entry claims
# eight bytes more than its chunk holds, which the reader must not find in the next chunk.
def single_entry(payload):
    count = struct.unpack_from("<H", payload, 4)[0]
    assert count == 1 and struct.unpack_from("<I", payload, 18)[0] == 22
    return payload[6:22], payload[22:]


def two_entries(first, second):
    (entry_a, data_a), (entry_b, data_b) = single_entry(first), single_entry(second)
    entry_a = entry_a[:12] + u32(38)
    entry_b = entry_b[:12] + u32(38 + len(data_a))
    return struct.pack("<HHH", 0, 1, 2) + entry_a + entry_b + data_a + data_b


def overlong_entry(payload):
    entry, data = single_entry(payload)
    size = struct.unpack_from("<I", entry, 8)[0]
    return payload[:6] + entry[:8] + u32(size + 8) + entry[12:] + data


write("twoentries.ani", riff(anih(3, 3), fram([two_entries(p[0], p[1]), two_entries(p[1], p[0]), p[2]])))
write("overlong-entry.ani", riff(anih(2, 2), fram([overlong_entry(p[0]), p[1]])))


# Frames whose icon file holds PNG data, written by Pillow (its ICO writer stores every size as
# a PNG entry) or wrapped here around a PNG Pillow wrote: the reader must give exactly what Qt's
# cursor reader gives for each of these icon files, which the test compares frame by frame.

def pillow_image(w, h):
    red = Image.linear_gradient("L").resize((w, h))
    green = Image.radial_gradient("L").resize((w, h))
    blue = Image.linear_gradient("L").transpose(Image.Transpose.ROTATE_90).resize((w, h))
    alpha = Image.linear_gradient("L").transpose(Image.Transpose.ROTATE_270).resize((w, h)).point(lambda v: 40 + v // 2)
    return Image.merge("RGBA", (red, green, blue, alpha))


def pillow_ico(im, sizes):
    out = io.BytesIO()
    im.save(out, "ICO", sizes=sizes)
    return out.getvalue()


def pillow_png(im, **options):
    out = io.BytesIO()
    im.save(out, "PNG", **options)
    return out.getvalue()


# A one-entry icon (type 1) or cursor (type 2, whose planes and bit count fields hold the hot
# spot) around a PNG, padded to an even size (frames are walked by their size alone); an
# overlong entry claims one byte more than the padded frame holds.
def png_icon(png, kind=1, planes=1, bits=32, overlong=False):
    w, h = struct.unpack(">II", png[16:24])
    pad = len(png) % 2
    count = len(png) + pad + 1 if overlong else len(png)
    entry = struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, planes, bits, count, 22)
    return struct.pack("<HHH", 0, kind, 1) + entry + png + b"\0" * pad


texts = PngImagePlugin.PngInfo()
texts.add_text("Comment", "frame with texts")
texts.add_text("_q_icoOrigDepth", "99")  # the cursor reader's own tag replaces it
rgba = pillow_image(48, 48)
png_frames = [
    pillow_ico(rgba, [(48, 48)]),
    pillow_ico(rgba.convert("RGB").quantize(16), [(32, 32)]),
    pillow_ico(rgba.convert("L"), [(32, 32)]),
    png_icon(pillow_png(pillow_image(264, 24)), kind=2, planes=5, bits=7),
    pillow_ico(rgba, [(16, 16), (32, 32)]),  # two entries
    png_icon(pillow_png(rgba.convert("L").point(lambda v: v * 257, "I").convert("I;16"))),
    png_icon(pillow_png(rgba, pnginfo=texts, dpi=(144, 72)), bits=65535),
    png_icon(pillow_png(rgba.convert("LA")), overlong=True),  # refused
]
png_frames = [f + b"\0" * (len(f) % 2) for f in png_frames]
write("pngframes.ani", riff(anih(len(png_frames), len(png_frames), 0, 0), fram(png_frames)))
