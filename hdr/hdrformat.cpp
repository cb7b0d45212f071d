#include "hdr/hdrformat.h"

#include "frame/devicereader.h"
#include "frame/logging.h"
#include "frame/peek.h"

#include <QBuffer>
#include <QDebug>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

LUMO_LOGGING_CATEGORY(LOG_HDRPLUGIN, "hdr")

namespace HDR {

// ---- Header -------------------------------------------------------------------------------

// readLine() reads at most LineRead - 1 bytes into a buffer of LineBuffer bytes.
constexpr qint64 LineRead = 1024;
constexpr int LineBuffer = 1025;

QSize parseHdrHeader(QIODevice *device)
{
    char line[LineBuffer];
    QByteArray format;
    for (;;) {
        const qint64 n = device->readLine(line, LineRead);
        if (n < 1)
            break;
        if (n >= 7 && std::memcmp(line, "FORMAT=", 7) == 0)
            format = QByteArray(line + 7, qsizetype(std::max<qint64>(n - 8, 0)));
        if (line[0] == '\n')
            break;
    }
    if (format != PixelFormat) {
        qCDebug(LOG_HDRPLUGIN) << "Unknown HDR format:" << format;
        return QSize(-1, -1);
    }

    const qint64 n = device->readLine(line, LineRead);
    const QString resolution = QString::fromLatin1(line, qsizetype(std::max<qint64>(n, 0)));
    static const QRegularExpression pattern(QStringLiteral("([+\\-][XY]) ([0-9]+) ([+\\-][XY]) ([0-9]+)\n"));
    const QRegularExpressionMatch match = pattern.match(resolution);
    if (!match.hasMatch()) {
        qCDebug(LOG_HDRPLUGIN) << "Invalid HDR file, the first line after the header didn't have the expected format:"
                               << resolution;
        return QSize(-1, -1);
    }
    // Only rows along Y with pixels along X; the directions themselves are not looked at.
    if (match.capturedView(1).at(1) != QLatin1Char('Y') || match.capturedView(3).at(1) != QLatin1Char('X')) {
        qCDebug(LOG_HDRPLUGIN) << "Unsupported image orientation in HDR file.";
        return QSize(-1, -1);
    }
    // A number too large for 32 bits counts as 0, which the allocation then refuses.
    const int height = match.capturedView(2).toInt();
    const int width = match.capturedView(4).toInt();
    return QSize(width, height);
}

QSize probeHdrHeader(QIODevice *device)
{
    QByteArray head = Frame::transactionPeek(device, MaxProbeSize);
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    return parseHdrHeader(&buffer);
}

// ---- Scan lines ---------------------------------------------------------------------------

namespace {

enum class LineResult {
    Complete,
    DataEnded, // stop reading; what was read counts
    Failed,
};

// The old code: pixels in order, where a pixel 1, 1, 1, n repeats the previous pixel n << s
// times, s growing by 8 with every marker that directly follows another.
void readOldLine(Frame::DeviceReader &in, uchar *line, int start, int count)
{
    int pos = start;
    const int end = start + count;
    int shift = 0;
    while (pos < end) {
        uchar px[4];
        if (in.read(px, 4) != 4)
            return;
        if (px[0] == 1 && px[1] == 1 && px[2] == 1) {
            if (shift > 31)
                return;
            const quint32 repeat = quint32(px[3]) << shift;
            if (repeat >= 1) {
                // A marker with no pixel before it in this line cannot repeat anything.
                if (pos == start)
                    return;
                const int n = int(std::min<quint64>(repeat, quint64(end - pos)));
                const uchar *previous = line + (pos - 1) * 4;
                for (int i = 0; i < n; ++i)
                    std::memcpy(line + (pos + i) * 4, previous, 4);
                pos += n;
            }
            shift += 8;
            continue;
        }
        std::memcpy(line + pos * 4, px, 4);
        ++pos;
        shift = 0;
    }
}

// One channel of a run-length line: packets until width positions are covered. A run that
// reaches past the line stores only what fits; a literal that does reads only what fits.
bool readChannel(Frame::DeviceReader &in, uchar *line, int width, int channel)
{
    int x = 0;
    while (x < width) {
        const int count = in.getByte();
        if (count < 0 || in.atEnd()) {
            qCDebug(LOG_HDRPLUGIN) << "Truncated HDR file";
            return false;
        }
        if (count > 128) {
            const int value = in.getByte();
            const int n = std::min(count - 128, width - x);
            uchar *p = line + x * 4 + channel;
            for (int i = 0; i < n; ++i, p += 4)
                *p = uchar(value < 0 ? 0 : value);
            x += n;
        } else {
            const int n = std::min(count, width - x);
            uchar *p = line + x * 4 + channel;
            for (int i = 0; i < n; ++i, p += 4) {
                const int value = in.getByte();
                *p = uchar(value < 0 ? 0 : value);
            }
            x += n;
        }
    }
    return true;
}

LineResult readLine(Frame::DeviceReader &in, uchar *line, int width)
{
    if (width < MinRunLengthWidth || width > MaxRunLengthWidth) {
        readOldLine(in, line, 0, width);
        return LineResult::Complete;
    }
    const int b0 = in.getByte();
    if (b0 < 0 || in.atEnd())
        return LineResult::DataEnded;
    if (b0 != 2) {
        in.ungetByte();
        readOldLine(in, line, 0, width);
        return LineResult::Complete;
    }
    uchar start[3];
    if (in.read(start, 3) != 3 || in.atEnd())
        return LineResult::DataEnded;
    if (start[0] != 2 || (start[1] & 0x80)) {
        // An old-code line whose first pixel happens to begin with 2.
        line[0] = 2;
        std::memcpy(line + 1, start, 3);
        readOldLine(in, line, 1, width - 1);
        return LineResult::Complete;
    }
    const int lineWidth = (start[1] << 8) | start[2];
    if (lineWidth != width) {
        qCDebug(LOG_HDRPLUGIN) << "Line of pixels had width" << lineWidth << "instead of" << width;
        return LineResult::Failed;
    }
    for (int channel = 0; channel < 4; ++channel) {
        if (!readChannel(in, line, width, channel))
            return LineResult::Failed;
    }
    return LineResult::Complete;
}

// 2^(e - 128) / 255 with the exponent limited to -31..31, in single precision.
const std::array<float, 256> &exponentScales()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t {};
        for (int e = 0; e < 256; ++e)
            t[size_t(e)] = std::ldexp(1.0f, std::clamp(e - 128, -31, 31)) / 255.0f;
        return t;
    }();
    return table;
}

void convertLine(const uchar *in, int width, float *out, const std::array<float, 256> &scales)
{
    for (int x = 0; x < width; ++x, in += 4, out += 4) {
        const float scale = scales[in[3]];
        out[0] = std::min(in[0] * scale, 1.0f);
        out[1] = std::min(in[1] * scale, 1.0f);
        out[2] = std::min(in[2] * scale, 1.0f);
        out[3] = 1.0f;
    }
}

} // namespace

bool decodePixels(QIODevice *device, QImage *image)
{
    const int width = image->width();
    const int height = image->height();
    const auto &scales = exponentScales();
    QByteArray lineBuffer(qsizetype(width) * 4, Qt::Uninitialized);
    auto *line = reinterpret_cast<uchar *>(lineBuffer.data());
    Frame::DeviceReader in(device);
    int y = 0;
    for (; y < height; ++y) {
        // Whatever a short line does not write stays 0.
        std::memset(line, 0, size_t(lineBuffer.size()));
        const LineResult result = readLine(in, line, width);
        if (result == LineResult::Failed)
            return false;
        if (result == LineResult::DataEnded)
            break;
        convertLine(line, width, reinterpret_cast<float *>(image->scanLine(y)), scales);
    }
    // Rows the data did not reach are black.
    std::memset(line, 0, size_t(lineBuffer.size()));
    for (; y < height; ++y)
        convertLine(line, width, reinterpret_cast<float *>(image->scanLine(y)), scales);
    in.restoreDevicePosition();
    return true;
}

} // namespace HDR
