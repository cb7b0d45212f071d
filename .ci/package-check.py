#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Run by the package leg inside a clean Debian root where lumo-imageformats was installed with
# apt, with no environment variable of ours set: what a user of the package gets.
#   - a plain Qt program (this one, through PyQt6) lists every key of our plug-ins and reads one
#     sample of each plug-in;
#   - the system's MIME database, as QMimeDatabase reads it, gives every sample a type that Qt's
#     readers declare or that our thumbnailer entry lists;
#   - the thumbnailer entry's Exec line, expanded as a file manager expands it, makes a PNG of
#     the right size and colours for the sample of every plug-in;
#   - lumo-convert --version prints the version of the source tree.
# Usage: package-check.py SOURCE_TREE VERSION
import glob
import json
import os
import shlex
import subprocess
import sys
import tempfile
import urllib.parse

from PyQt6.QtCore import QCoreApplication, QMimeDatabase, QSize, Qt
from PyQt6.QtGui import QColorSpace, QImage, QImageReader

ENTRY = "/usr/share/thumbnailers/lumo-imageformats.thumbnailer"
THUMBNAIL_SIZE = 32

# One sample a plug-in, by its first key.
SAMPLES = {
    "ani": "ani/plain.ani",
    "avif": "avif/rgb8-420.avif",
    "eps": "eps/offset.eps",
    "hdr": "hdr/im-photo.hdr",
    "jxl": "jxl/photo-lossy.jxl",
    "pcx": "pcx/pil-24.pcx",
    "pfm": "pfm/colour-le.pfm",
    "pic": "pic/rgb-mixed.pic",
    "psd": "psd/im-rgb8-rle.psd",
    "pxr": "pxr/rgb.pxr",
    "qoi": "qoi/rgb.qoi",
    "im1": "ras/im-24bit.ras",
    "rgb": "rgb/im-rgb-rle.sgi",
    "tga": "tga/im-rgb24-rle.tga",
    "xcf": "xcf/grey.xcf",
    "vrn": "zipdoc/document.vrn",
    "ora": "zipdoc/document.ora",
}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def plugins(source):
    """(keys, MIME types) of every plug-in, from the metadata files of the source tree."""
    found = []
    for path in sorted(glob.glob(os.path.join(source, "*", "*.json"))):
        with open(path) as f:
            meta = json.load(f)
        if "Keys" in meta and "MimeTypes" in meta:
            found.append((meta["Keys"], meta["MimeTypes"]))
    return found


def entry_values():
    values = {}
    with open(ENTRY) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                values[key] = value
    return values


def expand_exec(command, size, path, output):
    """The field codes of a thumbnailer entry's Exec line, as GNOME and Nemo substitute them."""
    words = []
    for word in shlex.split(command):
        out, i = "", 0
        while i < len(word):
            if word[i] == "%" and i + 1 < len(word):
                code = word[i + 1]
                out += {
                    "s": str(size),
                    "u": "file://" + urllib.parse.quote(path),
                    "i": path,
                    "o": output,
                    "%": "%",
                }.get(code, "")
                i += 2
            else:
                out += word[i]
                i += 1
        words.append(out)
    return words


def as_srgb8(image):
    if image.colorSpace().isValid() and image.colorSpace() != QColorSpace(QColorSpace.NamedColorSpace.SRgb):
        image.convertToColorSpace(QColorSpace(QColorSpace.NamedColorSpace.SRgb))
    return image.convertToFormat(QImage.Format.Format_ARGB32)


def mean_difference(a, b):
    total = 0
    for y in range(a.height()):
        for x in range(a.width()):
            p, q = a.pixel(x, y), b.pixel(x, y)
            for shift in (0, 8, 16, 24):
                total += abs(((p >> shift) & 255) - ((q >> shift) & 255))
    return total / (4.0 * a.width() * a.height())


def main():
    source, version = sys.argv[1], sys.argv[2]
    data = os.path.join(source, "tests", "data")
    app = QCoreApplication(sys.argv)  # no display: what a thumbnailer or a script has

    readable = {bytes(k).decode() for k in QImageReader.supportedImageFormats()}
    declared = {bytes(t).decode() for t in QImageReader.supportedMimeTypes()}
    entry = entry_values()
    listed = {t for t in entry.get("MimeType", "").split(";") if t}
    accepted = declared | listed
    all_keys = set()

    for keys, types in plugins(source):
        all_keys.update(keys)
        missing = [k for k in keys if k not in readable]
        if missing:
            fail("Qt does not list the keys %s" % missing)
        for t in types:
            if t not in listed:
                fail("the thumbnailer entry does not list %s" % t)
        sample = SAMPLES.get(keys[0])
        if not sample:
            fail("no sample for the plug-in of %s" % keys[0])
            continue
        path = os.path.join(data, sample)
        reader = QImageReader(path)
        found = bytes(reader.format()).decode()  # known before the read, which may drop it
        image = reader.read()
        if image.isNull():
            fail("%s: %s" % (sample, reader.errorString()))
            continue
        if found not in keys:
            fail("%s was read as %s" % (sample, found))
        print("read %s: %dx%d as %s" % (sample, image.width(), image.height(), found))

        with tempfile.TemporaryDirectory() as work:
            output = os.path.join(work, "thumbnail.png")
            command = expand_exec(entry["Exec"], THUMBNAIL_SIZE, path, output)
            result = subprocess.run(command, capture_output=True, text=True, timeout=60)
            if result.returncode != 0 or not os.path.exists(output):
                fail("%s: %s exited with %d: %s" % (sample, command[0], result.returncode, result.stderr.strip()))
                continue
            with open(output, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    fail("%s: the thumbnail is not a PNG" % sample)
                    continue
            thumb = QImage(output)
            expected = image.size()
            if expected.width() > THUMBNAIL_SIZE or expected.height() > THUMBNAIL_SIZE:
                expected = expected.scaled(THUMBNAIL_SIZE, THUMBNAIL_SIZE, Qt.AspectRatioMode.KeepAspectRatio)
                expected = expected.expandedTo(QSize(1, 1))  # a thin strip keeps one row
            if thumb.size() != expected:
                fail("%s: thumbnail of %dx%d, expected %dx%d"
                     % (sample, thumb.width(), thumb.height(), expected.width(), expected.height()))
                continue
            reference = as_srgb8(image).scaled(expected, Qt.AspectRatioMode.IgnoreAspectRatio,
                                               Qt.TransformationMode.SmoothTransformation)
            difference = mean_difference(as_srgb8(thumb), reference)
            # Both sides scale smoothly, in slightly different orders; a wrong image differs by far more.
            if difference > 6:
                fail("%s: the thumbnail differs from the image by %.1f on average" % (sample, difference))
            print("thumbnail %s: %dx%d, mean difference %.2f" % (sample, thumb.width(), thumb.height(), difference))

    db = QMimeDatabase()
    samples = [p for p in sorted(glob.glob(os.path.join(data, "**", "*"), recursive=True))
               if os.path.isfile(p) and os.path.splitext(p)[1][1:] in all_keys]
    wrong = []
    for path in samples:
        name = db.mimeTypeForFile(path).name()
        if name not in accepted:
            wrong.append("%s: %s" % (os.path.relpath(path, data), name))
    if wrong:
        fail("MIME types outside what Qt and the thumbnailer entry name: " + ", ".join(wrong))
    print("MIME types of %d samples checked" % len(samples))

    result = subprocess.run(["lumo-convert", "--version"], capture_output=True, text=True)
    if result.returncode != 0 or result.stdout.strip() != "lumo-convert " + version:
        fail("lumo-convert --version printed %r" % result.stdout.strip())
    else:
        print(result.stdout.strip())

    del app
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("package checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
