#!/usr/bin/python3
"""Makes the TGA fixtures with two independent writers, ImageMagick and Pillow, and beside each
file a reference PNG decoded by an independent reader.

ImageMagick keeps a TGA's row order and right-to-left flag as an orientation tag instead of
moving pixels, so its references are decoded with -auto-orient, which applies the tag. Pillow
applies the row order itself. Run from anywhere; writes into the folder of this script.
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


def main():
    # Sources: a photo-like 37x23 image (odd sizes catch row and packet arithmetic), one with a
    # varied alpha channel, and one with large flat areas so run-length packets get long.
    magick("-seed", "7", "-size", "37x23", "plasma:fractal", "-depth", "8", *STRIP, "PNG24:" + path("src.png"))
    magick(path("src.png"), "(", "-size", "37x23", "gradient:white-black", "-rotate", "0", ")",
           "-alpha", "off", "-compose", "copy_opacity", "-composite", "-depth", "8", *STRIP,
           "PNG32:" + path("src-alpha.png"))
    magick("-size", "300x20", "xc:#336699", "-fill", "#cc2200", "-draw", "rectangle 40,0 299,9",
           "-depth", "8", *STRIP, "PNG24:" + path("src-flat.png"))

    im_files = {
        "im-rgb24.tga": [path("src.png"), "-compress", "None"],
        "im-rgb24-rle.tga": [path("src.png"), "-compress", "RLE"],
        "im-rgb24-topleft.tga": [path("src.png"), "-orient", "TopLeft"],
        "im-rgb24-topright.tga": [path("src.png"), "-orient", "TopRight"],
        "im-rgb24-bottomright.tga": [path("src.png"), "-orient", "BottomRight"],
        "im-rgb24-flat-rle.tga": [path("src-flat.png"), "-compress", "RLE"],
        "im-rgba32.tga": [path("src-alpha.png")],
        "im-rgba32-rle.tga": [path("src-alpha.png"), "-compress", "RLE"],
        "im-grey.tga": [path("src.png"), "-type", "Grayscale"],
        "im-grey-rle.tga": [path("src.png"), "-type", "Grayscale", "-compress", "RLE"],
        "im-palette.tga": [path("src.png"), "-type", "Palette"],
        "im-palette-rle.tga": [path("src.png"), "-type", "Palette", "-compress", "RLE"],
        "im-rgb16.tga": [path("src.png"), "-depth", "5"],
        "im-rgb16-rle.tga": [path("src.png"), "-depth", "5", "-compress", "RLE"],
    }
    for name, args in im_files.items():
        magick(*args, "TGA:" + path(name))
        magick(path(name), "-auto-orient", "-depth", "8", *STRIP, "PNG32:" + path(name[:-4] + ".png"))

    src = Image.open(path("src.png")).convert("RGB")
    src_alpha = Image.open(path("src-alpha.png")).convert("RGBA")
    pil_files = {
        "pil-rgb.tga": (src, {}),
        "pil-rgb-rle.tga": (src, {"compression": "tga_rle"}),
        "pil-rgb-top.tga": (src, {"orientation": 1}),
        "pil-rgba.tga": (src_alpha, {}),
        "pil-rgba-rle.tga": (src_alpha, {"compression": "tga_rle", "orientation": 1}),
        "pil-grey.tga": (src.convert("L"), {}),
        "pil-grey-rle.tga": (src.convert("L"), {"compression": "tga_rle"}),
        "pil-palette.tga": (src.convert("P", palette=Image.ADAPTIVE, colors=200), {}),
        "pil-palette-rle.tga": (src.convert("P", palette=Image.ADAPTIVE, colors=60), {"compression": "tga_rle"}),
    }
    for name, (image, options) in pil_files.items():
        image.save(path(name), format="TGA", **options)
        Image.open(path(name)).convert("RGBA").save(path(name[:-4] + ".png"))

    # Grey with alpha, 16 bits a pixel: a layout the reader refuses (no reference).
    src_alpha.convert("LA").save(path("pil-grey-alpha-unsupported.tga"), format="TGA")


if __name__ == "__main__":
    main()
