#!/usr/bin/python3
"""Makes the PCX fixtures with three independent writers, netpbm's ppmtopcx, Pillow and
ImageMagick, and beside each file a reference PNG decoded by a reader other than its writer
(Pillow for netpbm and ImageMagick files, netpbm's pcxtoppm for Pillow files; ImageMagick 6
shows bit 1 of monochrome files as black, unlike the other two and the files they write, so it
serves as no reference here).

Between them they write every layout the reader supports: monochrome (netpbm, Pillow),
16-colour planar (netpbm), 256-colour (all three) and 24-bit (all three). ImageMagick writes
an image with alpha as four 8-bit planes, which the reader refuses: that file has no reference.
Run from anywhere; writes into the folder of this script.
"""
import os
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

    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
