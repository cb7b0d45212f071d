#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The table of our rows beside their peers, from one run on one machine: runs each benchmark
# program once with every row repeated (five times by default, rows interleaved at random so
# that ours and the peer alternate), takes the median time of each row and prints, per pair,
# both medians and ours ÷ peer in throughput (above 1: we are faster).
#
#   bench/peer-table.py BUILD_DIR [--repetitions N] [--only PROGRAM...]
#
# BUILD_DIR is a build with -DLUMO_BUILD_BENCHMARKS=ON (Release). Rows whose program is not
# built, or that a program does not offer, are left out with a note.
import argparse
import json
import os
import re
import subprocess
import sys

# (label, program, our row, peer row, peer's name): rows are regular expressions matched
# against whole benchmark names.
PAIRS = []


def pair(label, program, ours, peer, peer_name):
    PAIRS.append((label, program, ours, peer, peer_name))


for mp in (12, 48):
    pair(f"QOI decode, RGB, {mp} MP", "bench_qoi", f"decode/ours/rgb/{mp}MP", f"decode/reference/rgb/{mp}MP",
         "qoi_decode")
    pair(f"QOI decode, RGBA, {mp} MP", "bench_qoi", f"decode/ours/rgba/{mp}MP", f"decode/reference/rgba/{mp}MP",
         "qoi_decode")
    for source in ("RGB32", "ARGB32", "ARGB32_Premultiplied", "RGB888", "RGBA8888"):
        pair(f"QOI encode from {source}, {mp} MP", "bench_qoi", f"encode/ours/{source}/{mp}MP",
             f"encode/reference/{source}/{mp}MP", "qoi_encode")
    for grain, kind in ((0, "grainy"), (1, "smooth")):
        pair(f"PCX decode, 24-bit RLE, {kind}, {mp} MP", "bench_pcx", f"decodeLarge/{mp}/{grain}",
             f"decodeLargePillow/{mp}/{grain}/manual_time", "Pillow")
    for rle, kind in ((0, "verbatim"), (1, "run-length")):
        pair(f"SGI decode, {kind}, {mp} MP", "bench_rgb", f"decodeLarge/{mp}/{rle}/real_time",
             f"decodeLargePillow/{mp}/{rle}/manual_time", "Pillow")
    pair(f"SGI encode, {mp} MP", "bench_rgb", f"encodeLargeNewBuffer/{mp}/real_time",
         f"encodeLargePillow/{mp}/manual_time", "Pillow")
    for stored, kind in ((0, "preview deflated"), (1, "preview stored")):
        pair(f"OpenRaster decode, {kind}, {mp} MP", "bench_zipdoc", f"BM_OraDecodeLarge/{mp}/{stored}/real_time",
             f"BM_QtPngPreviewLarge/{mp}/real_time", "Qt PNG reader, bare PNG")
        pair(f"vrn decode, {kind}, {mp} MP", "bench_zipdoc", f"BM_VrnDecodeLarge/{mp}/{stored}/real_time",
             f"BM_QtPngPreviewLarge/{mp}/real_time", "Qt PNG reader, bare PNG")
    pair(f"HDR decode, {mp} MP", "bench_hdr", f"decodeOurs/{mp}/real_time", f"decodeStbImage/{mp}/real_time",
         "stbi_loadf, 4 channels")
    pair(f"JPEG XL decode, {mp} MP", "bench_jxl", rf"jxl/decode/lumo/{mp}MP/.*", rf"jxl/decode/libjxl/{mp}MP/.*",
         "bare libjxl, same workers")
    pair(f"JPEG XL encode q90, {mp} MP", "bench_jxl", rf"jxl/encode/lumo/{mp}MP/q90/.*",
         rf"jxl/encode/libjxl/{mp}MP/q90/.*", "bare libjxl, same workers")
    pair(f"AVIF decode 8-bit, {mp} MP", "bench_avif", rf"avif/decode/lumo/{mp}MP/8bit.*",
         rf"avif/decode/libavif/{mp}MP/8bit.*", "bare libavif")
    pair(f"AVIF encode q68, {mp} MP", "bench_avif", rf"avif/encode/lumo/{mp}MP/q68.*",
         rf"avif/encode/libavif/{mp}MP/q68.*", "bare libavif")
pair("AVIF decode 10-bit, 12 MP", "bench_avif", r"avif/decode/lumo/12MP/10bit.*", r"avif/decode/libavif/12MP/10bit.*",
     "bare libavif")
pair("PSD decode, RLE RGB 8-bit", "bench_psd", r"psd/decode/rle_rgb8/lumo.*", r"psd/decode/rle_rgb8/stb_image.*",
     "stb_image")
pair("PSD decode, RLE RGB 16-bit", "bench_psd", r"psd/decode/rle_rgb16/lumo.*", r"psd/decode/rle_rgb16/stb_image.*",
     "stbi_load_16")
pair("PSD composite, 12 MP, 10 layers", "bench_psd", r"psd/composite .*/lumo.*",
     r"psd/composite .*/ImageMagick.*", "ImageMagick -flatten (process)")
pair("XCF flatten, 12 MP, 6 layers", "bench_xcf", r"xcf/flatten 4000x3000, 6 layers/lumo_xcf.*",
     r"xcf/flatten 4000x3000, 6 layers/ImageMagick.*", "ImageMagick (process)")
for n, kind in enumerate(("32-bit raw", "32-bit RLE", "24-bit raw", "24-bit RLE")):
    pair(f"TGA decode, {kind}, 2.3 MP", "bench_tga", f"decodeOurs/{n}", f"decodeStb/{n}", "stb_image")
pair("PIC decode, run-length, 2.3 MP", "bench_pic", "decodeRunLength", "decodeRunLengthStb", "stb_image")
pair("PIC decode, uncompressed, 2.3 MP", "bench_pic", "decodeUncompressed", "decodeUncompressedStb", "stb_image")


def run_program(path, repetitions, patterns):
    # Only the paired rows run: a program's other rows (smaller sizes, lossless encodes) can
    # take minutes.
    row_filter = "^(" + "|".join(patterns) + ")$"
    out = subprocess.run(
        [path, f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json", f"--benchmark_filter={row_filter}"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False)
    try:
        data = json.loads(out.stdout)
    except json.JSONDecodeError:
        return None
    medians = {}
    for row in data.get("benchmarks", []):
        # One repetition gives the row itself, more give aggregates: the median is taken.
        if repetitions > 1 and row.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row.get("time_unit", "ns")]
        medians[row["run_name"]] = row["real_time"] * unit
    return medians


def find(medians, pattern):
    for name, ms in medians.items():
        if re.fullmatch(pattern, name):
            return name, ms
    return None, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    programs = []
    for _, program, _, _, _ in PAIRS:
        if program not in programs and (not args.only or program in args.only):
            programs.append(program)
    results = {}
    for program in programs:
        path = os.path.join(args.build, "bench", program)
        if not os.access(path, os.X_OK):
            print(f"note: {program} is not built", file=sys.stderr)
            continue
        print(f"running {program} ...", file=sys.stderr, flush=True)
        patterns = [p for _, prog, ours, peer, _ in PAIRS if prog == program for p in (ours, peer)]
        results[program] = run_program(path, args.repetitions, patterns)
        if results[program] is None:
            print(f"note: {program} gave no results", file=sys.stderr)
    print("| row | ours (ms) | peer | peer (ms) | ours ÷ peer |")
    print("|---|---|---|---|---|")
    for label, program, ours, peer, peer_name in PAIRS:
        medians = results.get(program)
        if not medians:
            continue
        _, our_ms = find(medians, ours)
        _, peer_ms = find(medians, peer)
        if our_ms is None or peer_ms is None:
            print(f"note: no rows for '{label}'", file=sys.stderr)
            continue
        print(f"| {label} | {our_ms:.1f} | {peer_name} | {peer_ms:.1f} | {peer_ms / our_ms:.2f}x |")


if __name__ == "__main__":
    main()
