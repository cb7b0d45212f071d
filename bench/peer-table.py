#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The table of our rows beside their peers, from one run on one machine: runs each benchmark
# program once with every row repeated (five times by default, rows interleaved at random so
# that ours and the peer alternate), takes the median time of each row and prints, per pair,
# both medians and ours ÷ peer in throughput (above 1: we are faster), with the fastest peer
# where a row has several, and for the raster readers their floor ratio (the floor's time over
# ours: 1 is the speed of allocating and filling the output image). Every peer runs in the
# benchmark's own process (Pillow through an embedded interpreter), on the same bytes and in
# fresh memory as ours; the rows marked "processes" are whole processes on both sides.
#
# On a shared machine pin it to a few cores, e.g. "taskset -c 12-14 bench/peer-table.py build";
# the plug-ins' own worker rules then see those cores (JPEG XL decodes on one thread below 4).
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

# (label, program, our row, [(peer row, peer's name), ...], floor row or None): rows are
# regular expressions matched against whole benchmark names. Where a row has several peers the
# table shows the fastest of them; the floor row (an image of the reader's output size and
# format allocated from fresh pages and filled) gives the reader's floor ratio.
PAIRS = []


def pair(label, program, ours, peers, floor=None):
    if isinstance(peers, tuple):
        peers = [peers]
    PAIRS.append((label, program, ours, peers, floor))


GRAINS = (("shared-grain", "shared grain"), ("channel-grain", "grain per channel"))


def large(label, program, fmt, variant, peers, mp, grain):
    # The rows of BenchCommon::registerLargeDecodeRows: ours, each peer and the floor.
    key = f"large/{fmt}/{variant}/{grain[0]}/{mp}MP"
    pair(f"{label}, {grain[1]}, {mp} MP", program, f"{key}/ours/real_time",
         [(f"{key}/{name}/real_time", name) for name in peers], f"{key}/floor/real_time")


for mp in (12, 48):
    for suffix, kind in (("", "smooth"), ("-shared-grain", "shared grain"), ("-channel-grain", "grain per channel")):
        for channels in ("rgb", "rgba"):
            pair(f"QOI decode, {channels.upper()}, {kind}, {mp} MP", "bench_qoi",
                 f"decode/ours/{channels}{suffix}/{mp}MP", (f"decode/reference/{channels}{suffix}/{mp}MP", "qoi_decode"))
        sources = ("RGB32", "ARGB32", "ARGB32_Premultiplied", "RGB888", "RGBA8888") if not suffix else ("RGB32", "ARGB32")
        for source in sources:
            pair(f"QOI encode from {source}, {kind}, {mp} MP", "bench_qoi", f"encode/ours/{source}{suffix}/{mp}MP",
                 (f"encode/reference/{source}{suffix}/{mp}MP", "qoi_encode"))
    for grain in GRAINS:
        for variant, kind in (("32-bit-raw", "32-bit raw"), ("32-bit-rle", "32-bit RLE"), ("24-bit-raw", "24-bit raw"),
                              ("24-bit-rle", "24-bit RLE")):
            large(f"TGA decode, {kind}", "bench_tga", "tga", variant, ("Pillow", "stb_image"), mp, grain)
        for variant, kind in (("24-bit-raw", "24-bit raw"), ("24-bit-rle", "24-bit RLE")):
            large(f"Sun raster decode, {kind}", "bench_ras", "ras", variant, ("Pillow",), mp, grain)
        for variant in ("run-length", "uncompressed"):
            large(f"PIC decode, {variant}", "bench_pic", "pic", variant, ("stb_image",), mp, grain)
        large("PXR decode, RGB", "bench_pxr", "pxr", "rgb", ("Pillow",), mp, grain)
        large("HDR decode (RGBA float out)", "bench_hdr", "hdr", "run-length", ("stb_image",), mp, grain)
        for variant, kind in (("colour-le", "colour"), ("grey-be", "grey")):
            large(f"PFM decode, {kind}", "bench_pfm", "pfm", variant, (), mp, grain)
        large("SGI decode, verbatim", "bench_rgb", "rgb", "verbatim", ("Pillow",), mp, grain)
        for variant, kind in (("rle-rgb8", "RLE"), ("raw-rgb8", "raw")):
            large(f"PSD merged image, {kind} RGB 8-bit", "bench_psd", "psd", variant, ("stb_image", "Pillow"), mp,
                  grain)
        large("PCX decode, 24-bit RLE", "bench_pcx", "pcx", "24-bit-rle", ("Pillow",), mp, grain)
    # The least a grey PFM read costs: the 4-byte samples streamed into the 2-byte image without
    # converting them. Its floor ratio is the most any grey reader reaches.
    pair(f"PFM grey, samples streamed unconverted (bound), shared grain, {mp} MP", "bench_pfm",
         f"large/pfm/grey-be/shared-grain/{mp}MP/stream/real_time", [],
         f"large/pfm/grey-be/shared-grain/{mp}MP/floor/real_time")
    # Smooth photos, whose files have long runs.
    pair(f"SGI decode, run-length, smooth, {mp} MP", "bench_rgb", f"decodeLarge/{mp}/1/real_time",
         (f"decodeLargePillow/{mp}/1/manual_time", "Pillow"), f"decodeLargeFloor/{mp}/real_time")
    pair(f"PCX decode, 24-bit RLE, smooth, {mp} MP", "bench_pcx", f"decodeLarge/{mp}/1",
         (f"decodeLargePillow/{mp}/1/manual_time", "Pillow"), f"decodeLargeFloor/{mp}/real_time")
    pair(f"SGI encode, {mp} MP", "bench_rgb", f"encodeLargeNewBuffer/{mp}/real_time",
         (f"encodeLargePillow/{mp}/manual_time", "Pillow"))
    for stored, kind in ((0, "preview deflated"), (1, "preview stored")):
        pair(f"OpenRaster decode, {kind}, {mp} MP", "bench_zipdoc", f"BM_OraDecodeLarge/{mp}/{stored}/real_time",
             (f"BM_QtPngPreviewLarge/{mp}/real_time", "Qt PNG reader, bare PNG"))
        pair(f"vrn decode, {kind}, {mp} MP", "bench_zipdoc", f"BM_VrnDecodeLarge/{mp}/{stored}/real_time",
             (f"BM_QtPngPreviewLarge/{mp}/real_time", "Qt PNG reader, bare PNG"))
    pair(f"JPEG XL decode, {mp} MP", "bench_jxl", rf"jxl/decode/lumo/{mp}MP/.*",
         (rf"jxl/decode/libjxl/{mp}MP/.*", "bare libjxl, our worker count"))
    pair(f"JPEG XL decode, {mp} MP", "bench_jxl", rf"jxl/decode/lumo/{mp}MP/.*",
         (rf"jxl/decode/libjxl-own-workers/{mp}MP/.*", "bare libjxl, one worker an ideal thread"))
    pair(f"JPEG XL encode q90, {mp} MP", "bench_jxl", rf"jxl/encode/lumo/{mp}MP/q90/.*",
         (rf"jxl/encode/libjxl/{mp}MP/q90/.*", "bare libjxl, same workers"))
    pair(f"AVIF decode 8-bit, {mp} MP", "bench_avif", rf"avif/decode/lumo/{mp}MP/8bit.*",
         (rf"avif/decode/libavif/{mp}MP/8bit.*", "bare libavif"))
    pair(f"AVIF encode q68, {mp} MP", "bench_avif", rf"avif/encode/lumo/{mp}MP/q68.*",
         (rf"avif/encode/libavif/{mp}MP/q68.*", "bare libavif"))
pair("AVIF decode 10-bit, 12 MP", "bench_avif", r"avif/decode/lumo/12MP/10bit.*", (r"avif/decode/libavif/12MP/10bit.*",
     "bare libavif"))
pair("PSD decode, RLE RGB 16-bit, 12 MP smooth", "bench_psd", r"psd/decode/rle_rgb16/lumo.*",
     (r"psd/decode/rle_rgb16/stb_image.*", "stbi_load_16"))
pair("PSD composite, 12 MP, 10 layers (processes)", "bench_psd", r"psd/composite .*/lumo-memprobe.*",
     (r"psd/composite .*/ImageMagick.*", "ImageMagick -flatten"))
pair("XCF flatten, 12 MP, 6 layers (processes)", "bench_xcf", r"xcf/flatten 4000x3000, 6 layers/lumo-memprobe.*",
     (r"xcf/flatten 4000x3000, 6 layers/ImageMagick.*", "ImageMagick -flatten"))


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
        if row.get("error_occurred"):
            print(f"note: {row['run_name']}: {row.get('error_message')}", file=sys.stderr)
            continue
        unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row.get("time_unit", "ns")]
        medians[row["run_name"]] = row["real_time"] * unit
    return medians


def find(medians, pattern):
    for name, ms in medians.items():
        if re.fullmatch(pattern, name):
            return name, ms
    return None, None


def workers(name):
    # The JPEG XL rows name their worker count.
    match = re.search(r"workers:(\d+)", name or "")
    return f" ({match.group(1)} workers)" if match else ""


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
        patterns = []
        for _, prog, ours, peers, floor in PAIRS:
            if prog == program:
                patterns += [ours] + [p for p, _ in peers] + ([floor] if floor else [])
        results[program] = run_program(path, args.repetitions, patterns)
        if results[program] is None:
            print(f"note: {program} gave no results", file=sys.stderr)
    print("| row | ours (ms) | best peer | peer (ms) | ours ÷ peer | floor (ms) | floor ratio |")
    print("|---|---|---|---|---|---|---|")
    for label, program, ours, peers, floor in PAIRS:
        medians = results.get(program)
        if not medians:
            continue
        our_name, our_ms = find(medians, ours)
        if our_ms is None:
            print(f"note: no rows for '{label}'", file=sys.stderr)
            continue
        best = None
        for pattern, peer_name in peers:
            name, ms = find(medians, pattern)
            if ms is not None and (best is None or ms < best[1]):
                best = (peer_name + workers(name), ms)
        if peers and best is None:
            print(f"note: no peer rows for '{label}'", file=sys.stderr)
            continue
        peer_cells = f"{best[0]} | {best[1]:.1f} | {best[1] / our_ms:.2f}x" if best else "none in-process | — | —"
        floor_cells = "— | —"
        if floor:
            _, floor_ms = find(medians, floor)
            if floor_ms is not None:
                floor_cells = f"{floor_ms:.1f} | {floor_ms / our_ms:.2f}"
        print(f"| {label}{workers(our_name)} | {our_ms:.1f} | {peer_cells} | {floor_cells} |")


if __name__ == "__main__":
    main()
