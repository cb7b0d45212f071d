#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Photoshop's blend modes from their published formulas (the PDF blend modes for the separable and
# the non-separable ones, Adobe's descriptions for the modes PDF lacks), written here separately
# from the reader, in double precision, on values from 0 to 1.
#   blend-reference.py table
#       prints, for a grid of 8-bit backdrop and layer values, every separable mode's result
#       rounded to 8 bits ("sep <mode> <b> <s> <result>"), and for pairs of colours every
#       non-separable mode's ("col <mode> <b r g b> <s r g b> <result r g b>");
#   blend-reference.py composite <mode> <backdrop.png> <layer.png> <out.png>
#       composites an RGBA layer onto a backdrop in that mode (the GIMP mode names of
#       make-layered-fixtures.sh are mapped to the Photoshop modes GIMP exports them as).
import math
import sys


def burn(b, s):
    if b >= 1:
        return 1.0
    if s <= 0:
        return 0.0
    return 1 - min(1.0, (1 - b) / s)


def dodge(b, s):
    if b <= 0:
        return 0.0
    if s >= 1:
        return 1.0
    return min(1.0, b / (1 - s))


def hard(b, s):
    return b * 2 * s if s <= 0.5 else b + (2 * s - 1) - b * (2 * s - 1)


def soft(b, s):
    if s <= 0.5:
        return b - (1 - 2 * s) * b * (1 - b)
    d = ((16 * b - 12) * b + 4) * b if b <= 0.25 else math.sqrt(b)
    return b + (2 * s - 1) * (d - b)


SEPARABLE = {
    'normal': lambda b, s: s,
    'darken': min,
    'multiply': lambda b, s: b * s,
    'colorburn': burn,
    'linearburn': lambda b, s: max(0.0, b + s - 1),
    'lighten': max,
    'screen': lambda b, s: b + s - b * s,
    'colordodge': dodge,
    'lineardodge': lambda b, s: min(1.0, b + s),
    'overlay': lambda b, s: hard(s, b),
    'softlight': soft,
    'hardlight': hard,
    'vividlight': lambda b, s: burn(b, 2 * s) if s <= 0.5 else dodge(b, 2 * (s - 0.5)),
    'linearlight': lambda b, s: min(1.0, max(0.0, b + 2 * s - 1)),
    'pinlight': lambda b, s: min(b, 2 * s) if s <= 0.5 else max(b, 2 * s - 1),
    'hardmix': lambda b, s: 1.0 if b + s >= 1 else 0.0,
    'difference': lambda b, s: abs(b - s),
    'exclusion': lambda b, s: b + s - 2 * b * s,
    'subtract': lambda b, s: max(0.0, b - s),
    'divide': lambda b, s: (0.0 if b <= 0 else 1.0) if s <= 0 else min(1.0, b / s),
}


def lum(c):
    return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]


def clip_color(c):
    l, n, x = lum(c), min(c), max(c)
    out = list(c)
    for i in range(3):
        if n < 0:
            out[i] = l + (out[i] - l) * l / (l - n)
        if x > 1:
            out[i] = l + (out[i] - l) * (1 - l) / (x - l)
    return out


def set_lum(c, l):
    d = l - lum(c)
    return clip_color([v + d for v in c])


def sat(c):
    return max(c) - min(c)


def set_sat(c, s):
    order = sorted(range(3), key=lambda i: c[i])
    out = [0.0, 0.0, 0.0]
    lo, mid, hi = order
    if c[hi] > c[lo]:
        out[mid] = (c[mid] - c[lo]) * s / (c[hi] - c[lo])
        out[hi] = s
    return out


NONSEPARABLE = {
    'hue': lambda b, s: set_lum(set_sat(s, sat(b)), lum(b)),
    'saturation': lambda b, s: set_lum(set_sat(b, sat(s)), lum(b)),
    'color': lambda b, s: set_lum(s, lum(b)),
    'luminosity': lambda b, s: set_lum(b, lum(s)),
    'darkercolor': lambda b, s: s if sum(s) < sum(b) else b,
    'lightercolor': lambda b, s: s if sum(s) > sum(b) else b,
}

# GIMP's mode names, as GIMP's PSD export maps them to Photoshop's keys.
GIMP_MODES = {'hue': 'hue', 'saturation': 'saturation', 'color': 'color', 'value': 'luminosity',
              'luminance': 'luminosity', 'lumadarken': 'darkercolor', 'lumalighten': 'lightercolor',
              'softlight': 'softlight'}


def q8(v):
    return int(math.floor(min(1.0, max(0.0, v)) * 255.0 + 0.5))


def blend(mode, b, s):
    if mode in NONSEPARABLE:
        return NONSEPARABLE[mode](b, s)
    return [SEPARABLE[mode](x, y) for x, y in zip(b, s)]


def composite(mode, b, ab, s, a_s):
    # PDF compositing: the blended colour weighted by both alphas.
    ao = a_s + ab - a_s * ab
    if ao <= 0:
        return b, ab
    mixed = blend(mode, b, s)
    out = [(a_s * (1 - ab) * s[i] + a_s * ab * mixed[i] + (1 - a_s) * ab * b[i]) / ao for i in range(3)]
    return out, ao


def table():
    grid = [0, 1, 2, 17, 63, 64, 100, 127, 128, 129, 191, 200, 254, 255]
    for mode in SEPARABLE:
        for b in grid:
            for s in grid:
                print('sep', mode, b, s, q8(SEPARABLE[mode](b / 255.0, s / 255.0)))
    colours = [(0, 0, 0), (255, 255, 255), (200, 30, 90), (20, 200, 250), (128, 128, 128), (250, 240, 10),
               (3, 90, 7), (120, 60, 240)]
    for mode in NONSEPARABLE:
        for b in colours:
            for s in colours:
                out = NONSEPARABLE[mode]([v / 255.0 for v in b], [v / 255.0 for v in s])
                print('col', mode, *b, *s, *[q8(v) for v in out])


def composite_files(gimp_mode, backdrop, layer, out):
    from PIL import Image
    mode = GIMP_MODES.get(gimp_mode, gimp_mode)
    bimg = Image.open(backdrop).convert('RGBA')
    limg = Image.open(layer).convert('RGBA')
    result = Image.new('RGBA', bimg.size)
    for y in range(bimg.height):
        for x in range(bimg.width):
            bp, lp = bimg.getpixel((x, y)), limg.getpixel((x, y))
            c, a = composite(mode, [v / 255.0 for v in bp[:3]], bp[3] / 255.0, [v / 255.0 for v in lp[:3]],
                             lp[3] / 255.0)
            result.putpixel((x, y), tuple(q8(v) for v in c) + (q8(a),))
    result.save(out)


if __name__ == '__main__':
    if sys.argv[1] == 'table':
        table()
    else:
        composite_files(*sys.argv[2:6])
