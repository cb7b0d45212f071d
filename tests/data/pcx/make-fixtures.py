#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Makes the PCX fixtures with three independent writers, netpbm's ppmtopcx, Pillow and
ImageMagick, and beside each file a reference PNG decoded by a reader other than its writer
(Pillow for netpbm and ImageMagick files, netpbm's pcxtoppm for Pillow files; ImageMagick 6
shows bit 1 of monochrome files as black, unlike the other two and the files they write, so it
serves as no reference here).

Between them they write every layout the reader supports: monochrome (netpbm, Pillow),
16-colour planar (netpbm), 256-colour (all three) and 24-bit (all three). ImageMagick writes
an image with alpha as four 8-bit planes, which the reader refuses: that file has no reference.
Run from anywhere; writes into the folder of this script.

made-24-cross-planes.pcx is laid out here from the format's fields, as no tool writes it: a
24-bit file whose runs carry on from one plane's line into the next (its rows have grey
margins, so the end of the red line and the start of the green one hold the same bytes).
Pillow and ImageMagick both decode it; Pillow's decode is the reference, checked against
ImageMagick's.
"""
import os
import struct
import subprocess

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
STRIP = ["-strip", "-define", "png:exclude-chunks=date,time"]


def path(name):
    return os.path.join(HERE, name)


def magick(*args):
    subprocess.run(["convert", *args], check=True)


def ppmtopcx(source, target, *options):
    with open(target, "wb") as out:
        subprocess.run(["ppmtopcx", *options, source], check=True, stdout=out, stderr=subprocess.DEVNULL)


def pillow_reference(name):
    Image.open(path(name)).convert("RGB").save(path(name[:-4] + ".png"))


def netpbm_reference(name, tmp):
    ppm = os.path.join(tmp, "ref.ppm")
    with open(ppm, "wb") as out:
        subprocess.run(["pcxtoppm", path(name)], check=True, stdout=out, stderr=subprocess.DEVNULL)
    magick(ppm, "-depth", "8", *STRIP, "PNG24:" + path(name[:-4] + ".png"))


def rle_line(data):
    """Runs of up to 63 equal bytes, and single bytes of 0xC0 and above with a count of 1."""
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 63 and data[i + run] == data[i]:
            run += 1
        if run > 1 or data[i] >= 0xC0:
            out.append(0xC0 | run)
        out.append(data[i])
        i += run
    return bytes(out)


def made_cross_planes(tmp):
    src = Image.open(path("src.png")).convert("RGB")
    w, h = 37, src.size[1]
    image = Image.new("RGB", (w, h), (128, 128, 128))
    image.paste(src.crop((0, 0, 25, h)), (6, 0))
    bpl = w + 1  # even, as the format asks; the padding byte is grey too
    rows = []
    for y in range(h):
        planes = b""
        for band in image.split():
            line = band.tobytes()[y * w:(y + 1) * w]
            planes += line + line[-1:]
        rows.append(rle_line(planes))
    header = struct.pack("<BBBBHHHHHH48sBBHHHH54s", 10, 5, 1, 8, 0, 0, w - 1, h - 1, 72, 72, bytes(48), 0, 3,
                         bpl, 1, 0, 0, bytes(54))
    name = "made-24-cross-planes.pcx"
    with open(path(name), "wb") as f:
        f.write(header + b"".join(rows))
    pillow_reference(name)
    # ImageMagick must agree with Pillow on every pixel.
    check = os.path.join(tmp, "check.png")
    magick(path(name), "-depth", "8", *STRIP, "PNG24:" + check)
    if Image.open(check).convert("RGB").tobytes() != Image.open(path(name[:-4] + ".png")).tobytes():
        raise SystemExit("ImageMagick and Pillow disagree on " + name)


def main():
    # 37x23: odd sizes make the bytes per line and the last bits of a row matter.
    magick("-seed", "11", "-size", "37x23", "plasma:fractal", "-depth", "8", *STRIP, "PNG24:" + path("src.png"))
    tmp = path("tmp")
    os.makedirs(tmp, exist_ok=True)
    ppm = os.path.join(tmp, "src.ppm")
    pbm = os.path.join(tmp, "src.pbm")
    ppm12 = os.path.join(tmp, "src12.ppm")
    ppm200 = os.path.join(tmp, "src200.ppm")
    magick(path("src.png"), ppm)
    magick(path("src.png"), "-threshold", "50%", "pbm:" + pbm)
    magick(path("src.png"), "+dither", "-colors", "12", ppm12)
    magick(path("src.png"), "+dither", "-colors", "200", ppm200)

    ppmtopcx(pbm, path("netpbm-mono.pcx"))
    ppmtopcx(ppm12, path("netpbm-16.pcx"))
    ppmtopcx(ppm200, path("netpbm-256.pcx"))
    ppmtopcx(ppm, path("netpbm-24.pcx"), "-24bit")
    ppmtopcx(ppm12, path("netpbm-16-as-24.pcx"), "-24bit")
    for name in ("netpbm-mono.pcx", "netpbm-16.pcx", "netpbm-256.pcx", "netpbm-24.pcx", "netpbm-16-as-24.pcx"):
        pillow_reference(name)

    src = Image.open(path("src.png")).convert("RGB")
    src.convert("1").save(path("pil-mono.pcx"))
    src.convert("L").save(path("pil-grey.pcx"))
    src.convert("P", palette=Image.ADAPTIVE, colors=230).save(path("pil-256.pcx"))
    src.save(path("pil-24.pcx"))
    for name in ("pil-mono.pcx", "pil-grey.pcx", "pil-256.pcx", "pil-24.pcx"):
        netpbm_reference(name, tmp)

    magick(path("src.png"), "+dither", "-colors", "200", "PCX:" + path("im-256.pcx"))
    magick(path("src.png"), "PCX:" + path("im-24.pcx"))
    magick(path("src.png"), "-alpha", "set", "PCX:" + path("im-rgba-unsupported.pcx"))
    for name in ("im-256.pcx", "im-24.pcx"):
        pillow_reference(name)

    made_cross_planes(tmp)

    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
