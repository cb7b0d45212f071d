// SPDX-License-Identifier: MIT
// AVIF on libavif: what the reader needs beside its decoder state. The codec probe and the
// capability answer, the signature test, the header limits, the clean-aperture arithmetic, the
// colour space of a decoded image, frame delays, and the whole writer.
#pragma once

#include "frame/limits.h"

#include <QByteArray>
#include <QColorSpace>
#include <QIODevice>
#include <QImage>
#include <QImageIOPlugin>
#include <QRect>
#include <QSize>

#include <avif/avif.h>

#include <memory>

// libavif 1.0 renamed the mirror field back to `axis`, with the meaning 0.11 gives `mode`:
// 0 exchanges top and bottom, 1 exchanges left and right.
#if AVIF_VERSION >= 1000000
#define LUMO_AVIF_MIRROR_AXIS(imir) ((imir).axis)
#else
#define LUMO_AVIF_MIRROR_AXIS(imir) ((imir).mode)
#endif

namespace AVIF {

// --- Records and limits ----------------------------------------------------------------------

constexpr int DefaultQuality = 68;
// Sides below 65536, and at most 256 megapixels.
constexpr qint64 MaxSide = Frame::MaxSide16Bit;
constexpr qint64 MaxPixels = Frame::MaxPixels256M;
// The signature test looks at this many bytes at most and needs at least MinSignatureBytes.
constexpr qint64 SignaturePeekBytes = 144;
constexpr qint64 MinSignatureBytes = 12;

struct DecoderDeleter
{
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};
struct ImageDeleter
{
    void operator()(avifImage *image) const { avifImageDestroy(image); }
};
struct EncoderDeleter
{
    void operator()(avifEncoder *encoder) const { avifEncoderDestroy(encoder); }
};
using DecoderPtr = std::unique_ptr<avifDecoder, DecoderDeleter>;
using ImagePtr = std::unique_ptr<avifImage, ImageDeleter>;
using EncoderPtr = std::unique_ptr<avifEncoder, EncoderDeleter>;

// --- Codec probe and capabilities ------------------------------------------------------------

// Whether the libavif we run with has any AV1 decoder and any AV1 encoder. Asked once per
// process, on first use, and never revised.
struct Codecs
{
    bool canDecode = false;
    bool canEncode = false;
};
const Codecs &availableCodecs();

// The plug-in's capability answer for the given codec availability: "avif" reads with a decoder
// and writes with an encoder, "avifs" only reads; an empty key looks at the device.
QImageIOPlugin::Capabilities capabilities(QIODevice *device, const QByteArray &format, const Codecs &codecs);

// The signature test: libavif's compatible-brand check on the first bytes, peeked.
bool hasAvifSignature(QIODevice *device);

// --- Decoding helpers ------------------------------------------------------------------------

// Worker threads libavif may use: the ideal thread count, between 1 and 64.
int threadCount();

// Refuses declared sizes beyond the limits, with the message for each; true when acceptable.
bool checkDeclaredSize(quint32 width, quint32 height);

// Whether the clean aperture's four denominators are all non-zero (it is unusable otherwise).
bool hasUsableCleanAperture(const avifCleanApertureBox &clap);

// The crop rectangle of a usable clean aperture on a width x height image; null when the box
// asks for nothing (a side below 1).
QRect cleanApertureRect(const avifCleanApertureBox &clap, int width, int height);

// The size the image will have once delivered: the declared size, reduced by a usable clean
// aperture and turned by a quarter rotation.
QSize expectedSize(const avifImage *image);

// The colour space a decoded image declares: its ICC profile, or else its CICP code points.
QColorSpace colorSpaceFromCicp(int primaries, int transfer);
QColorSpace colorSpaceOf(const avifImage *image);

// Monochrome frames come out of libavif with equal red, green and blue: this takes the red
// channel of Format_RGB32 or Format_RGBX64 into Format_Grayscale8 or Format_Grayscale16, exactly.
QImage greyFromNeutralRgb(const QImage &rgb);

// The frame duration in whole milliseconds, truncated, at least 1.
int frameDelay(const avifImageTiming &timing);

// --- Writing ---------------------------------------------------------------------------------

// Out-of-range qualities are clamped, never refused: above 100 is 100, below 0 the default.
int clampQuality(int quality);
avifPixelFormat subsamplingForQuality(int quality);
int qualityAlphaForQuality(int quality);
// libavif's own mapping of a 0..100 quality onto the AV1 quantizer (63 worst, 0 lossless).
int quantizerForQuality(int quality);

// CICP code points a colour space can be written as; 2 (unspecified) where it cannot.
int primariesCode(const QColorSpace &colorSpace);
int transferCode(const QColorSpace &colorSpace);

// The depth class of a source: 10-bit AVIF for deep formats, 8-bit otherwise.
bool isHighDepthFormat(const QImage &image);
bool isGrayscaleSource(const QImage &image);

// Lossless needs quality 100 and libaom's encoder; without it, warns and stays lossy.
bool chooseLossless(int quality, bool haveAomEncoder, const char *encoderName);

// libavif's output buffer, freed with its owner.
struct EncodedFile
{
    EncodedFile() = default;
    EncodedFile(const EncodedFile &) = delete;
    EncodedFile &operator=(const EncodedFile &) = delete;
    ~EncodedFile() { avifRWDataFree(&data); }
    avifRWData data = AVIF_DATA_EMPTY;
};

// Encodes image as a single-image AVIF file into *output. Logs the reason and returns false
// when it cannot; *output is then left empty.
bool encodeImage(const QImage &image, int quality, EncodedFile *output);

// Encodes image and hands the whole file to the device in one write. True only when the device
// took every byte and, for a file, flushed them.
bool writeImage(QIODevice *device, const QImage &image, int quality);

} // namespace AVIF
