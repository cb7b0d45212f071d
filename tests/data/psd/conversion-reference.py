#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Prints the expected results of the Lab and CMYK conversions for the samples that tst_psd checks,
# computed here separately in Python's IEEE double precision, in the same order of operations
# (Python never fuses a multiply and an add, so each step rounds as the reader's does).
import struct


def approx_pow(c):
    # c to the power 1/2.4, approximated on the upper 32 bits of the double
    h = struct.unpack('<Q', struct.pack('<d', c))[0] >> 32
    h = h - 2**32 if h >= 2**31 else h
    hp = int((h - 1072632447) * 0.4166666666666667 + 1072632447)
    return struct.unpack('<d', struct.pack('<Q', (hp & 0xffffffff) << 32))[0]


def curve(t):
    return t * t * t if t > 0.20689655172413793 else (t - 0.13793103448275862) / 7.787


def srgb(c, n):
    v = 1.055 * approx_pow(c) - 0.055 if c > 0.0031308 else 12.92 * c
    return int(max(min(v * n + 0.5, n), 0))


def lab(l, a, b, n):
    q = 1.0 / n
    fy = ((l * q) * 100.0 + 16.0) * 0.008620689655172414
    fx = ((a * q) * 255.0 - 128.0) * 0.002 + fy
    fz = ((b * q) * 255.0 - 128.0) * (-0.005) + fy
    x, y, z = curve(fx) * 0.9504, curve(fy), curve(fz) * 1.0888
    r = 3.24071 * x - 1.53726 * y - 0.498571 * z
    g = -0.969258 * x + 1.87599 * y + 0.0415557 * z
    bl = 0.0556352 * x - 0.203996 * y + 1.05707 * z
    return [srgb(r, n), srgb(g, n), srgb(bl, n)]


def cmyk(s, k, n):
    inv = 1.0 / n
    kk = 1.0 - k * inv
    t = (1.0 - s * inv) * (1.0 - kk) + kk
    return int(min(n - t * n + 0.5, n))


for t in [(200, 60, 220), (30, 250, 10), (90, 128, 0), (170, 0, 255), (5, 140, 120)]:
    print('Lab 8', t, lab(*t, 255))
for t in [(12345, 60000, 1000), (40000, 20000, 50000), (300, 32768, 32768)]:
    print('Lab 16', t, lab(*t, 65535))
for s, k in [(12345, 54321), (65535, 1), (30000, 30000)]:
    print('CMYK 16', (s, k), cmyk(s, k, 65535))
