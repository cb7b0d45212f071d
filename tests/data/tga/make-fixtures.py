#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Makes the TGA fixtures with two independent writers, ImageMagick and Pillow, and beside each
file a reference PNG decoded by an independent reader.

ImageMagick keeps a TGA's row order and right-to-left flag as an orientation tag instead of
moving pixels, so its references are decoded with -auto-orient, which applies the tag. Pillow
applies the row order itself. Run from anywhere; writes into the folder of this script.

Variants neither toolkit writes are laid out here from the format's fields (the made-* files):
colour maps of 32-bit entries, of 16-bit entries whose attribute bit is alpha, maps that start
at a first entry index above 0, and true-colour and grey files that carry a colour map they do
not use. Their references come from an independent decode wherever one reads the variant
right (see each function); no toolkit here takes the attribute bit of 16-bit entries as alpha,
so that reference takes its colours from Pillow and its alpha from the entries' bits.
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


def header(image_type, width, height, depth, descriptor, map_type=0, first=0, length=0, entry_size=0):
    return struct.pack("<BBBHHBHHHHBB", 0, map_type, image_type, first, length, entry_size, 0, 0,
                       width, height, depth, descriptor)


def rows_bottom_up(image):
    """The 8-bit values of a one-band image, last row first."""
    w, h = image.size
    data = image.tobytes()
    return b"".join(data[y * w:(y + 1) * w] for y in reversed(range(h)))


def rle_packets(pixels, bpp):
    """Run-length packets over whole pixels: repeats of two or more, raw packets otherwise."""
    out = bytearray()
    values = [pixels[i:i + bpp] for i in range(0, len(pixels), bpp)]
    i = 0
    while i < len(values):
        run = 1
        while i + run < len(values) and run < 128 and values[i + run] == values[i]:
            run += 1
        if run > 1:
            out.append(0x80 | (run - 1))
            out += values[i]
            i += run
            continue
        n = 1
        while i + n < len(values) and n < 128 and values[i + n] != values[i + n - 1]:
            n += 1
        out.append(n - 1)
        out += b"".join(values[i:i + n])
        i += n
    return bytes(out)


def made_palette32(src_alpha):
    """A 32-bit map (blue, green, red, alpha; 8 alpha bits), raw and run-length. ImageMagick
    reads the entries' alpha; Pillow 9 cannot read such maps."""
    indexed = src_alpha.quantize(colors=180, method=Image.Quantize.FASTOCTREE)
    rgba = indexed.getpalette("RGBA")
    n = max(indexed.tobytes()) + 1  # the palette Pillow hands out may be longer than used
    entries = b"".join(bytes([rgba[i * 4 + 2], rgba[i * 4 + 1], rgba[i * 4], rgba[i * 4 + 3]]) for i in range(n))
    w, h = indexed.size
    pixels = rows_bottom_up(indexed)
    for name, image_type, data in (("made-palette32-alpha.tga", 1, pixels),
                                   ("made-palette32-alpha-rle.tga", 9, rle_packets(pixels, 1))):
        with open(path(name), "wb") as f:
            f.write(header(image_type, w, h, 8, 8, 1, 0, n, 32) + entries + data)
        magick(path(name), "-auto-orient", "-depth", "8", *STRIP, "PNG32:" + path(name[:-4] + ".png"))


def made_palette16_alpha(src_alpha):
    """16-bit entries (5-5-5 and the attribute bit) with one alpha bit declared: the attribute
    bit is alpha. Pillow decodes the colours (ignoring the bit); the reference's alpha is each
    pixel's entry bit, 0 or 255."""
    indexed = src_alpha.quantize(colors=64, method=Image.Quantize.FASTOCTREE)
    rgba = indexed.getpalette("RGBA")
    n = max(indexed.tobytes()) + 1  # the palette Pillow hands out may be longer than used
    words = []
    for i in range(n):
        r, g, b, a = rgba[i * 4:i * 4 + 4]
        words.append((0x8000 if a >= 128 else 0) | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3))
    entries = b"".join(struct.pack("<H", v) for v in words)
    w, h = indexed.size
    name = "made-palette16-alpha.tga"
    with open(path(name), "wb") as f:
        f.write(header(1, w, h, 8, 1, 1, 0, n, 16) + entries + rows_bottom_up(indexed))
    colours = Image.open(path(name)).convert("RGB")
    alpha = bytes(255 if words[v] & 0x8000 else 0 for v in indexed.tobytes())
    colours.putalpha(Image.frombytes("L", (w, h), alpha))
    colours.save(path(name[:-4] + ".png"))


def made_palette_first(src):
    """Maps whose first entry index is 39, with 24-bit and (run-length) 15-bit entries; the
    image uses the indexes 39 .. 39 + length - 1. ImageMagick reads these. (Indexes outside the
    map make ImageMagick report an error and Pillow show garbage, so the test builds those.)"""
    first = 39
    indexed = src.convert("P", palette=Image.ADAPTIVE, colors=150)
    rgb = indexed.getpalette("RGB")
    n = max(indexed.tobytes()) + 1
    w, h = indexed.size
    shifted = Image.frombytes("L", (w, h), bytes(v + first for v in indexed.tobytes()))
    pixels = rows_bottom_up(shifted)
    entries24 = b"".join(bytes([rgb[i * 3 + 2], rgb[i * 3 + 1], rgb[i * 3]]) for i in range(n))
    entries15 = b"".join(struct.pack("<H", (rgb[i * 3] >> 3) << 10 | (rgb[i * 3 + 1] >> 3) << 5 | (rgb[i * 3 + 2] >> 3))
                         for i in range(n))
    for name, image_type, size, entries, data in (
            ("made-palette-first39.tga", 1, 24, entries24, pixels),
            ("made-palette15-first39-rle.tga", 9, 15, entries15, rle_packets(pixels, 1))):
        with open(path(name), "wb") as f:
            f.write(header(image_type, w, h, 8, 0, 1, first, n, size) + entries + data)
        magick(path(name), "-auto-orient", "-depth", "8", *STRIP, "PNG32:" + path(name[:-4] + ".png"))


def made_unused_map(source, name, first, length, entry_size):
    """A file of Pillow's with a colour map put in front of its pixels that the image does not
    use. Pillow and ImageMagick misread such files, so the reference is Pillow's decode of the
    file as it wrote it: the pixel bytes are the same."""
    with open(path(source), "rb") as f:
        data = f.read()
    entry_bytes = (entry_size + 7) // 8
    junk = bytes((i * 37 + 11) & 0xFF for i in range(length * entry_bytes))
    fields = bytearray(data[:18])
    fields[1] = 1
    fields[3:8] = struct.pack("<HHB", first, length, entry_size)
    with open(path(name), "wb") as f:
        f.write(bytes(fields) + data[18:18 + data[0]] + junk + data[18 + data[0]:])
    Image.open(path(source)).convert("RGBA").save(path(name[:-4] + ".png"))


def overrun_packets(stored, bpp, tail, declared, run, cut):
    """Run-length packets whose last one counts declared pixels where only the last tail
    stored pixels are left: a run of the last pixel's value, or a raw packet holding the tail's
    pixels and filler bytes for the pixels past the image; with cut, the file ends halfway
    through the filler (a writer that counts too many and stops)."""
    start = len(stored) - tail * bpp
    out = bytearray(rle_packets(stored[:start], bpp))
    if run:
        out.append(0x80 | (declared - 1))
        out += stored[-bpp:]
        return bytes(out)
    out.append(declared - 1)
    out += stored[start:]
    filler = bytes((i * 29 + 3) & 0xFF for i in range((declared - tail) * bpp))
    out += filler[:len(filler) // 2] if cut else filler
    return bytes(out)


def made_overrun(src, src_alpha):
    """A last run-length packet that runs past the image's last pixel, for each size of stored
    pixel (and a colour map), as a run and as a raw packet, within the last row and across the
    end of the row before it. ImageMagick fills the image and ignores the rest. Pillow 9 reads
    the raw packets alike where the file holds the whole packet (the script checks that the two
    agree), but refuses a run that crosses the end of a row or of the image."""
    w, h = src.size
    grey = rows_bottom_up(src.convert("L"))
    indexed = src.convert("P", palette=Image.ADAPTIVE, colors=100)
    rgb = indexed.getpalette("RGB")
    n = max(indexed.tobytes()) + 1
    entries = b"".join(bytes([rgb[i * 3 + 2], rgb[i * 3 + 1], rgb[i * 3]]) for i in range(n))

    def stored(image, mode, bpp):
        """Pixels as blue, green, red (and alpha) bytes, or 5-5-5 words, first row first."""
        data = image.convert(mode).tobytes()
        if bpp == 2:
            return b"".join(struct.pack("<H", (data[i] >> 3) << 10 | (data[i + 1] >> 3) << 5 | data[i + 2] >> 3)
                            for i in range(0, len(data), 3))
        step = len(mode)
        return b"".join(bytes([data[i + 2], data[i + 1], data[i]]) + data[i + 3:i + step]
                        for i in range(0, len(data), step))

    bottom_up = src.transpose(Image.FLIP_TOP_BOTTOM)
    files = (
        # name, image type, depth, descriptor, stored pixels, bytes a pixel, pixels left for
        # the last packet, the count it declares, run or raw, file cut inside the filler
        ("made-grey-rle-overrun-run.tga", 11, 8, 0x00, grey, 1, 3, 128, True, False),
        ("made-palette-rle-overrun-raw.tga", 9, 8, 0x00, rows_bottom_up(indexed), 1, 5, 20, False, False),
        ("made-rgb16-rle-overrun-run.tga", 10, 16, 0x20, stored(src, "RGB", 2), 2, 40, 128, True, False),
        ("made-rgb24-rle-overrun-raw-cut.tga", 10, 24, 0x20, stored(src, "RGB", 3), 3, 4, 9, False, True),
        ("made-rgb24-rle-overrun-run.tga", 10, 24, 0x00, stored(bottom_up, "RGB", 3), 3, 2, 100, True, False),
        ("made-rgba32-rle-overrun-raw.tga", 10, 32, 0x28, stored(src_alpha, "RGBA", 4), 4, 41, 128, False, False),
    )
    for name, image_type, depth, descriptor, pixels, bpp, tail, declared, run, cut in files:
        mapped = image_type == 9
        fields = header(image_type, w, h, depth, descriptor, 1 if mapped else 0, 0, n if mapped else 0,
                        24 if mapped else 0)
        with open(path(name), "wb") as f:
            f.write(fields + (entries if mapped else b"") + overrun_packets(pixels, bpp, tail, declared, run, cut))
        reference = path(name[:-4] + ".png")
        magick(path(name), "-auto-orient", "-depth", "8", *STRIP, "PNG32:" + reference)
        if not run and not cut:
            pil = Image.open(path(name)).convert("RGBA").tobytes()
            assert Image.open(reference).convert("RGBA").tobytes() == pil, name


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
        # A palette at 5 bits a channel is stored with 16-bit map entries (attribute bit unused).
        "im-palette-rgb16.tga": [path("src.png"), "-type", "Palette", "-depth", "5"],
        "im-palette-rgb16-rle.tga": [path("src.png"), "-type", "Palette", "-depth", "5", "-compress", "RLE"],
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
        # Grey with alpha: 16 bits a pixel, grey then alpha, 8 alpha bits.
        "pil-grey-alpha.tga": (src_alpha.convert("LA"), {}),
        "pil-grey-alpha-rle.tga": (src_alpha.convert("LA"), {"compression": "tga_rle", "orientation": 1}),
    }
    for name, (image, options) in pil_files.items():
        image.save(path(name), format="TGA", **options)
        Image.open(path(name)).convert("RGBA").save(path(name[:-4] + ".png"))

    # One bit a pixel, which Pillow writes as grey: a depth the reader refuses (no reference).
    src.convert("1").save(path("pil-mono-unsupported.tga"), format="TGA")

    made_palette32(src_alpha)
    made_palette16_alpha(src_alpha)
    made_palette_first(src)
    made_unused_map("pil-rgb.tga", "made-rgb-unused-map.tga", 0, 20, 24)
    made_unused_map("pil-grey-rle.tga", "made-grey-rle-unused-map16.tga", 5, 7, 16)
    made_unused_map("pil-rgba.tga", "made-rgba-unused-map32.tga", 2, 3, 32)
    made_overrun(src, src_alpha)


if __name__ == "__main__":
    main()
