#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Layered documents without a merged image whose shape layer carries layer effects, built field
# by field from the file format's layout of the effects blocks: "lfx2" (a version, a descriptor
# version and an action descriptor of the effects) and the older "lrFX" (a list of fixed records).
# Beside each one, fx-<name>.psd.png holds the pixels the reader's stated approximation gives,
# computed here on doubles with brute-force distances (not the reader's distance transform):
#   - shape = the layer's transparency; spread dilates it by round(size x spread / 100) pixels,
#     a pixel at distance d (between centres, to the nearest pixel of shape >= 1/2) getting
#     clamp(r + 1 - d, 0, 1); the rest of the size blurs it by three box passes of radius
#     (blur + 1) // 3 across, then three down, edges as zero;
#   - a drop shadow is that matte moved by (lround(-cos a x distance), lround(sin a x distance));
#   - strokes cover clamp(r + 1 - d, 0, 1) by the same distances, outside ones below the layer;
#   - each effect blends with its mode at its opacity times the layer's, in the order shadow,
#     glow, outside stroke, the layer (colour overlay mixed into its colour), other strokes;
#   - under a fill opacity f below 255, the overlay is drawn after the layer instead, and shadows
#     and outside strokes are multiplied by 1 - shape x (1 - f / 255).
# Also writes fx-*.psd seeds into fuzz/corpus/psd/ when asked:  make-effects-fixtures.py [--seeds]
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 40, 36
LAYER = (8, 9, 27, 29)  # top, left, bottom, right of the shape layer


def png(path, rows, depth, channels):
    color = {1: 0, 3: 2, 4: 6}[channels]
    fmt = '>%d%s' % (W * channels, 'B' if depth == 8 else 'H')
    raw = b''.join(b'\0' + struct.pack(fmt, *r) for r in rows)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, depth, color, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


# ---- Action descriptor items --------------------------------------------------------------------

def key(k):
    k = k.encode('latin-1')
    return struct.pack('>I', 0 if len(k) == 4 else len(k)) + k


def uni(s):
    return struct.pack('>I', len(s) + 1) + (s + '\0').encode('utf-16-be')


def desc(cls, items):
    return uni('') + key(cls) + struct.pack('>I', len(items)) + b''.join(key(k) + v for k, v in items)


def objc(cls, items):
    return b'Objc' + desc(cls, items)


def doub(v):
    return b'doub' + struct.pack('>d', v)


def untf(unit, v):
    return b'UntF' + unit + struct.pack('>d', v)


def boolean(v):
    return b'bool' + bytes([1 if v else 0])


def enum(t, v):
    return b'enum' + key(t) + key(v)


def rgbc(c):
    return objc('RGBC', [('Rd  ', doub(c[0])), ('Grn ', doub(c[1])), ('Bl  ', doub(c[2]))])


MODES = {'norm': 'Nrml', 'mul ': 'Mltp', 'scrn': 'Scrn'}


def fx_common(enabled, mode, color, opacity):
    return [('enab', boolean(enabled)), ('present', boolean(True)), ('Md  ', enum('BlnM', MODES[mode])),
            ('Clr ', rgbc(color)), ('Opct', untf(b'#Prc', opacity))]


def shadow(color=(0, 0, 0), opacity=75, angle=120, distance=5, spread=0, size=5, mode='mul ', enabled=True,
           global_angle=False):
    return ('DrSh', objc('DrSh', fx_common(enabled, mode, color, opacity) + [
        ('uglg', boolean(global_angle)), ('lagl', untf(b'#Ang', angle)), ('Dstn', untf(b'#Pxl', distance)),
        ('Ckmt', untf(b'#Prc', spread)), ('blur', untf(b'#Pxl', size)), ('Nose', untf(b'#Prc', 0)),
        ('AntA', boolean(False)), ('TrnS', objc('ShpC', [('Nm  ', b'TEXT' + uni('Linear'))])),
        ('layerConceals', boolean(True))]))


def glow(color=(255, 255, 190), opacity=75, spread=0, size=5, mode='scrn', enabled=True):
    return ('OrGl', objc('OrGl', fx_common(enabled, mode, color, opacity) + [
        ('GlwT', enum('BETE', 'SfBL')), ('Ckmt', untf(b'#Prc', spread)), ('blur', untf(b'#Pxl', size)),
        ('Nose', untf(b'#Prc', 0)), ('ShdN', untf(b'#Prc', 0)), ('AntA', boolean(False)),
        ('Inpr', untf(b'#Prc', 50))]))


def overlay(color, opacity=100, mode='norm', enabled=True):
    return ('SoFi', objc('SoFi', fx_common(enabled, mode, color, opacity)))


def stroke(position, size, color=(0, 160, 0), opacity=100, mode='norm', enabled=True, paint='SClr'):
    style = {'outside': 'OutF', 'inside': 'InsF', 'center': 'CtrF'}[position]
    return ('FrFX', objc('FrFX', fx_common(enabled, mode, color, opacity) + [
        ('Styl', enum('FStl', style)), ('PntT', enum('FrFl', paint)), ('Sz  ', untf(b'#Pxl', size))]))


def lfx2(effects, master=True, raw_items=None):
    items = [('Scl ', untf(b'#Prc', 100)), ('masterFXSwitch', boolean(master))] + effects
    return struct.pack('>II', 0, 16) + desc('null', raw_items if raw_items is not None else items)


def block(k, data):
    if len(data) % 2:
        data += b'\0'
    return b'8BIM' + k + struct.pack('>I', len(data)) + data


# ---- The older effects block ---------------------------------------------------------------------

def color_record(c):
    return struct.pack('>HHHHH', 0, *(v * 257 for v in c), 0)


def lrfx(records):
    out = struct.pack('>HH', 0, len(records))
    for k, body in records:
        out += b'8BIM' + k + struct.pack('>I', len(body)) + body
    return out


def lr_common(visible):
    return struct.pack('>IBxx', 0, 1 if visible else 0)[:7]


def lr_shadow(size, angle, distance, color, opacity, enabled=True, mode=b'mul '):
    return struct.pack('>IIIiI', 0, size, 0, angle, distance) + color_record(color) + b'8BIM' + mode \
        + bytes([1 if enabled else 0, 0, opacity])


def lr_glow(size, color, opacity, enabled=True, mode=b'scrn'):
    return struct.pack('>III', 0, size, 0) + color_record(color) + b'8BIM' + mode + bytes([1 if enabled else 0, opacity])


def lr_fill(color, opacity, enabled=True):
    return struct.pack('>I', 2) + b'8BIMnorm' + color_record(color) + bytes([opacity, 1 if enabled else 0]) \
        + color_record(color)


# ---- Document --------------------------------------------------------------------------------------

def shape_alpha():
    # An anti-aliased disc inside the layer's rectangle, by 4 x 4 supersampling.
    top, left, bottom, right = LAYER
    cx, cy, r = (left + right) / 2, (top + bottom) / 2, 8.3
    a = {}
    for y in range(top, bottom):
        for x in range(left, right):
            n = sum(1 for j in range(4) for i in range(4)
                    if (x + (i + 0.5) / 4 - cx) ** 2 + (y + (j + 0.5) / 4 - cy) ** 2 <= r * r)
            a[(x, y)] = round(n * 255 / 16)
    return a


def channel_bytes(values, depth):
    if depth == 8:
        raw = bytes(values)
    else:
        raw = struct.pack('>%dH' % len(values), *(v * 257 for v in values))
    return struct.pack('>H', 0) + raw


def document(path, mode, depth, background, fill, blocks, opacity=255, merged=None, angle=None):
    colours = {1: 1, 3: 3}[mode]
    alpha = shape_alpha()
    top, left, bottom, right = LAYER
    layers = []
    # The background: opaque, no transparency channel.
    layers.append(((0, 0, H, W), [(c, [background[c]] * (W * H)) for c in range(colours)], 255, b''))
    pixels = [(x, y) for y in range(top, bottom) for x in range(left, right)]
    layers.append(((top, left, bottom, right),
                   [(-1, [alpha[p] for p in pixels])] + [(c, [fill[c]] * len(pixels)) for c in range(colours)],
                   opacity, blocks))
    records = struct.pack('>h', len(layers))
    data = b''
    for n, (rect, channels, layer_opacity, extra_blocks) in enumerate(layers):
        records += struct.pack('>iiiiH', *rect, len(channels))
        for cid, values in channels:
            d = channel_bytes(values, depth)
            records += struct.pack('>hI', cid, len(d))
            data += d
        records += b'8BIMnorm' + bytes([layer_opacity, 0, 0, 0])
        name = b'\x05shape' if n else b'\x0abackground'
        name += b'\0' * ((4 - len(name) % 4) % 4)
        extra = struct.pack('>II', 0, 0) + name + extra_blocks
        records += struct.pack('>I', len(extra)) + extra
    info = records + data
    if len(info) % 2:
        info += b'\0'
    if depth == 8:
        section = struct.pack('>I', len(info)) + info + struct.pack('>I', 0)
    else:
        section = struct.pack('>II', 0, 0) + b'8BIMLr16' + struct.pack('>I', len(info)) + info
    version = struct.pack('>IB', 1, 1 if merged else 0) + b'\0' * 8 + struct.pack('>I', 1)
    resources = b'8BIM' + struct.pack('>HHI', 1057, 0, len(version)) + version + b'\0' * (len(version) % 2)
    if angle is not None:
        resources += b'8BIM' + struct.pack('>HHIi', 1037, 0, 4, angle)
    header = b'8BPS' + struct.pack('>H6xHIIHH', 1, colours, H, W, depth, mode)
    plane = bytes((merged or (0, 0, 0))[c] for c in range(colours) for _ in range(W * H))
    if depth == 16:
        plane = b''.join(struct.pack('>H', v * 257) for v in plane)
    with open(path, 'wb') as f:
        f.write(header + struct.pack('>I', 0) + struct.pack('>I', len(resources)) + resources
                + struct.pack('>I', len(section)) + section + struct.pack('>H', 0) + plane)


# ---- Reference -------------------------------------------------------------------------------------

def lround(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def within(r, d):
    return min(max(r + 1 - d, 0.0), 1.0)


def distance_to(seeds):
    out = {}
    for y in range(H):
        for x in range(W):
            out[(x, y)] = min((math.hypot(x - sx, y - sy) for sx, sy in seeds), default=1e9)
    return out


def box_blur(v, r):
    if r <= 0:
        return v
    for _ in range(3):
        v = {(x, y): sum(v.get((x + i, y), 0.0) for i in range(-r, r + 1)) / (2 * r + 1)
             for y in range(H) for x in range(W)}
    for _ in range(3):
        v = {(x, y): sum(v.get((x, y + i), 0.0) for i in range(-r, r + 1)) / (2 * r + 1)
             for y in range(H) for x in range(W)}
    return v


def matte(shape, size, spread, dx=0, dy=0):
    moved = {(x, y): shape.get((x - dx, y - dy), 0.0) for y in range(H) for x in range(W)}
    grow = (size * spread + 50) // 100
    if grow > 0:
        d = distance_to([p for p, a in moved.items() if a >= 0.5])
        moved = {p: max(a, within(grow, d[p])) for p, a in moved.items()}
    return box_blur(moved, (size - grow + 1) // 3)


def stroke_cover(shape, position, size):
    full = {(x, y): shape.get((x, y), 0.0) for y in range(H) for x in range(W)}
    inside = [p for p, a in full.items() if a >= 0.5]
    outside = [p for p, a in full.items() if a < 0.5]
    outer = {'inside': 0, 'outside': size, 'center': size - size // 2}[position]
    inner = size - outer
    to_in = distance_to(inside)
    to_out = distance_to(outside) if inner > 0 else None
    cover = {}
    for p, s in full.items():
        if position == 'outside':
            cover[p] = within(outer, to_in[p])
        elif s >= 0.5:
            cover[p] = s * within(inner, to_out[p]) + (1 - s if outer > 0 else 0)
        else:
            cover[p] = within(outer, to_in[p]) if outer > 0 else s
    return cover


def blend(mode, b, s):
    if mode == 'mul ':
        return b * s
    if mode == 'scrn':
        return b + s - b * s
    return s


class Canvas:
    def __init__(self, colours, background):
        self.colours = colours
        self.px = {(x, y): [background[c] / 255 for c in range(colours)] for y in range(H) for x in range(W)}

    def draw(self, mode, color, cover, weight):
        for p, a in cover.items():
            a = a * weight
            if a <= 0:
                continue
            b = self.px[p]
            self.px[p] = [a * blend(mode, b[c], color[c]) + (1 - a) * b[c] for c in range(self.colours)]


def gray(c):
    return [0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]]


def reference(colours, background, fill, effects, opacity=255, angle=120, fill_opacity=255):
    # effects: dicts with kind and parameters, in the reader's model (already clamped).
    alpha = shape_alpha()
    shape = {p: a / 255 for p, a in alpha.items()}
    canvas = Canvas(colours, background)
    conv = (lambda c: [v / 255 for v in c]) if colours == 3 else (lambda c: gray([v / 255 for v in c]))
    layer_weight = opacity / 255
    layer_color = [fill[c] / 255 for c in range(colours)]
    for e in effects:
        if e['kind'] == 'overlay' and fill_opacity == 255:
            c = conv(e['color'])
            layer_color = [int((b + (blend(e['mode'], b, c[k]) - b) * e['opacity']) * 255 + 0.5) / 255
                           for k, b in enumerate(layer_color)]
    below = [e for e in effects if e['kind'] in ('shadow', 'glow') or (e['kind'] == 'stroke' and e['position'] == 'outside')]
    above = [e for e in effects if (e['kind'] == 'stroke' and e['position'] != 'outside')
             or (e['kind'] == 'overlay' and fill_opacity < 255)]
    for e in below + [None] + above:
        if e is None:
            canvas.draw('norm', layer_color, shape, layer_weight * fill_opacity / 255)
            continue
        if e['kind'] == 'overlay':
            cover = shape
        elif e['kind'] == 'shadow':
            a = (angle if e.get('use_global') else e['angle']) * math.pi / 180
            cover = matte(shape, e['size'], e['spread'], lround(-math.cos(a) * e['distance']),
                          lround(math.sin(a) * e['distance']))
        elif e['kind'] == 'glow':
            cover = matte(shape, e['size'], e['spread'])
        else:
            cover = stroke_cover(shape, e['position'], e['size'])
        if fill_opacity < 255 and (e['kind'] == 'shadow' or (e['kind'] == 'stroke' and e['position'] == 'outside')):
            # Knocked out by the layer's shape as far as its fill no longer hides what lies below.
            cover = {p: a * (1 - shape.get(p, 0.0) * (1 - fill_opacity / 255)) for p, a in cover.items()}
        canvas.draw(e['mode'], conv(e['color']), cover, e['opacity'] * layer_weight)
    return canvas


def write_reference(path, canvas, depth):
    n = 255 if depth == 8 else 65535
    rows = [[min(n, max(0, int(v * n + 0.5))) for x in range(W) for v in canvas.px[(x, y)]] for y in range(H)]
    png(path, rows, depth, canvas.colours)


def main():
    seeds = '--seeds' in sys.argv
    white, red = (255, 255, 255), (200, 30, 30)

    def fixture(name, blocks, effects, mode=3, depth=8, background=white, fill=red, opacity=255, angle=None,
                merged=None, seed=False, fill_opacity=255):
        path = os.path.join(HERE, 'fx-%s.psd' % name)
        if fill_opacity < 255:
            blocks += block(b'iOpa', bytes([fill_opacity, 0, 0, 0]))
        document(path, mode, depth, background, fill, blocks, opacity, merged, angle)
        if merged:
            c = Canvas(3, merged)
        else:
            c = reference({1: 1, 3: 3}[mode], background, fill, effects, opacity, 120 if angle is None else angle,
                          fill_opacity)
        write_reference(path + '.png', c, depth)
        if seeds and seed:
            with open(path, 'rb') as f, open(os.path.join(HERE, '../../../fuzz/corpus/psd/fx-%s.psd' % name), 'wb') as o:
                o.write(f.read())

    blue, green, black = (0, 0, 255), (0, 160, 0), (0, 0, 0)
    fixture('overlay', block(b'lfx2', lfx2([overlay(blue, 60)])),
            [dict(kind='overlay', mode='norm', color=blue, opacity=0.6)])
    fixture('overlay-multiply', block(b'lfx2', lfx2([overlay((128, 255, 64), 100, 'mul ')])),
            [dict(kind='overlay', mode='mul ', color=(128, 255, 64), opacity=1.0)])
    # Under a fill opacity below 100 % the overlay stays: it is drawn above the fainter pixels.
    fixture('overlay-fill', block(b'lfx2', lfx2([overlay(blue, 70)])),
            [dict(kind='overlay', mode='norm', color=blue, opacity=0.7)], fill_opacity=51, opacity=230)
    # An outline: fill opacity 0, an outside stroke and a drop shadow knocked out by the shape.
    fixture('outline', block(b'lfx2', lfx2([shadow(black, 75, 120, 4, 0, 3), stroke('outside', 2)])),
            [dict(kind='shadow', mode='mul ', color=black, opacity=0.75, angle=120, distance=4, spread=0, size=3),
             dict(kind='stroke', position='outside', size=2, mode='norm', color=green, opacity=1.0)], fill_opacity=0)
    for position, size in (('outside', 3), ('inside', 2), ('center', 4)):
        fixture('stroke-' + position, block(b'lfx2', lfx2([stroke(position, size, opacity=80)])),
                [dict(kind='stroke', position=position, size=size, mode='norm', color=green, opacity=0.8)])
    fixture('shadow', block(b'lfx2', lfx2([shadow(black, 75, 120, 5, 20, 6)])),
            [dict(kind='shadow', mode='mul ', color=black, opacity=0.75, angle=120, distance=5, spread=20, size=6)],
            opacity=204)
    fixture('shadow-global', block(b'lfx2', lfx2([shadow((0, 0, 128), 100, 120, 4, 0, 0, global_angle=True)])),
            [dict(kind='shadow', mode='mul ', color=(0, 0, 128), opacity=1.0, angle=120, use_global=True,
                  distance=4, spread=0, size=0)], angle=30)
    fixture('glow', block(b'lfx2', lfx2([glow((255, 255, 0), 80, 10, 7)])),
            [dict(kind='glow', mode='scrn', color=(255, 255, 0), opacity=0.8, spread=10, size=7)],
            background=(60, 60, 60))
    all_effects = [shadow(black, 60, 135, 3, 0, 4), glow((255, 220, 0), 70, 0, 3, 'norm'),
                   overlay((40, 40, 220), 50), stroke('outside', 2, (250, 250, 250), 100)]
    all_model = [dict(kind='shadow', mode='mul ', color=black, opacity=0.6, angle=135, distance=3, spread=0, size=4),
                 dict(kind='glow', mode='norm', color=(255, 220, 0), opacity=0.7, spread=0, size=3),
                 dict(kind='overlay', mode='norm', color=(40, 40, 220), opacity=0.5),
                 dict(kind='stroke', position='outside', size=2, mode='norm', color=(250, 250, 250), opacity=1.0)]
    fixture('all', block(b'lfx2', lfx2(all_effects)), all_model, background=(120, 160, 200), seed=True)
    fixture('all-gray', block(b'lfx2', lfx2(all_effects)), all_model, mode=1, background=(120, 160, 200))
    fixture('all-16', block(b'lfx2', lfx2(all_effects)), all_model, depth=16, background=(120, 160, 200))
    # Switched off: one effect's flag, the whole set's switch.
    fixture('one-off', block(b'lfx2', lfx2([shadow(black, 75, 120, 5, 0, 4, enabled=False), stroke('inside', 3)])),
            [dict(kind='stroke', position='inside', size=3, mode='norm', color=green, opacity=1.0)])
    fixture('master-off', block(b'lfx2', lfx2([stroke('outside', 3)], master=False)), [])
    # The older block alone, and beside the newer one, which wins.
    # An inner shadow switched on is skipped (and named), an inner glow switched off is not.
    fixture('lrfx', block(b'lrFX', lrfx([(b'cmnS', lr_common(True)), (b'dsdw', lr_shadow(4, 90, 3, black, 50)),
                                         (b'isdw', lr_shadow(4, 90, 3, black, 50)),
                                         (b'iglw', lr_glow(4, black, 50, enabled=False)),
                                         (b'sofi', lr_fill((255, 200, 0), 100))])),
            [dict(kind='shadow', mode='mul ', color=black, opacity=0.5, angle=90, distance=3, spread=0, size=4),
             dict(kind='overlay', mode='norm', color=(255, 200, 0), opacity=1.0)], seed=True)
    fixture('lrfx-hidden', block(b'lrFX', lrfx([(b'cmnS', lr_common(False)),
                                                (b'dsdw', lr_shadow(4, 90, 3, black, 50))])), [])
    fixture('lrfx-and-lfx2', block(b'lrFX', lrfx([(b'dsdw', lr_shadow(4, 90, 3, black, 50))]))
            + block(b'lfx2', lfx2([stroke('center', 2)])),
            [dict(kind='stroke', position='center', size=2, mode='norm', color=green, opacity=1.0)])
    # Effects not drawn here are skipped, the others drawn.
    bevel = ('ebbl', objc('ebbl', [('enab', boolean(True)), ('Md  ', enum('BlnM', 'Scrn'))]))
    fixture('skipped', block(b'lfx2', lfx2([bevel, overlay(blue, 100), stroke('outside', 2, paint='GrFl')])),
            [dict(kind='overlay', mode='norm', color=blue, opacity=1.0)])
    # Damage: an item count past the descriptor's end, an unknown type, an "lrFX" record longer
    # than its block. The layer is drawn as if it had no effects.
    good = lfx2([stroke('outside', 3)])
    fixture('damaged-count', block(b'lfx2', good[:8 + 6 + 8] + struct.pack('>I', 200) + good[8 + 6 + 8 + 4:]), [])
    fixture('damaged-type', block(b'lfx2', lfx2([], raw_items=[('DrSh', b'ObAr' + b'\0' * 12)])), [], seed=True)
    fixture('damaged-lrfx', block(b'lrFX', lrfx([(b'dsdw', lr_shadow(4, 90, 3, black, 50))])[:-20]), [])
    # Values past the dialog's limits are clamped: a glow spread over the whole document, a shadow
    # moved out of it.
    fixture('clamped', block(b'lfx2', lfx2([shadow(black, 100, 90, 1e9, 0, 3), glow(blue, 100, 1e4, 1e6, 'norm')])),
            [dict(kind='shadow', mode='mul ', color=black, opacity=1.0, angle=90, distance=30000, spread=0, size=3),
             dict(kind='glow', mode='norm', color=blue, opacity=1.0, spread=100, size=250)], seed=True)
    # A merged image wins: effects are not drawn over it.
    fixture('merged', block(b'lfx2', lfx2([stroke('outside', 3)])), [], merged=(10, 90, 200))


if __name__ == '__main__':
    main()
