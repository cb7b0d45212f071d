// SPDX-License-Identifier: MIT
// Image helpers shared by readers and writers.
#pragma once

#include <QColorSpace>
#include <QImage>
#include <QSize>

namespace Frame {

// Allocates a reader's output image under the host's allocation limit, as
// QImageIOHandler::allocateImage does, with the bytes after each line's last pixel set to zero:
// no pixel loop writes them and neither does QImage::fill(), yet they are part of the image's
// memory, which a host may hash or compare whole.
bool allocateImage(const QSize &size, QImage::Format format, QImage *image);

// The same; on refusal it returns a null image and logs "Failed to allocate image, invalid
// dimensions?" with the size.
QImage allocateImageOrWarn(const QSize &size, QImage::Format format);
// That message, for a reader whose image memory is refused by other means (a RowTarget).
void warnAllocationFailed(const QSize &size);

// Hands out one scan line of a source image in a fixed target format and colour space. When the
// source already is in that format and needs no colour conversion, the source's own line is
// returned and nothing is copied. When only the format changes, into one of 8 bits a channel,
// lines are converted a strip of them at a time straight from the source's memory and handed out
// from the strip. Otherwise the line goes through a one-line work image that is reused from line
// to line. The returned pointer stays valid until the next call.
class LineFormatConverter
{
public:
    explicit LineFormatConverter(QImage::Format targetFormat);

    void setTargetColorSpace(const QColorSpace &colorSpace);
    void setDefaultSourceColorSpace(const QColorSpace &colorSpace);

    // Line y of source in the target format, or null when an allocation or conversion failed.
    const uchar *convertedScanLine(const QImage &source, int y);

    // True unless both spaces have equal, non-custom transfer functions and primaries. An
    // invalid image colour space is replaced by defaultSource; if either is then invalid, false.
    static bool isColorSpaceConversionNeeded(const QImage &image, const QColorSpace &target,
                                             const QColorSpace &defaultSource = QColorSpace());

private:
    const uchar *stripLine(const QImage &source, int y);

    QImage::Format m_targetFormat;
    QColorSpace m_targetColorSpace;
    QColorSpace m_defaultSourceColorSpace;
    QImage m_workLine;
    QImage m_convertedLine;
    // The converted strip, the source line its first line is, and which source it came from.
    QImage m_strip;
    int m_stripFirst = 0;
    qint64 m_stripSourceKey = 0;
    const uchar *m_stripSourceBits = nullptr;
};

} // namespace Frame
