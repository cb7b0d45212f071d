// SPDX-License-Identifier: MIT
#include "pic/picformat.h"

#include "frame/deviceoutput.h"
#include "frame/inputwindow.h"
#include "frame/packedpixels.h"

#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace PIC {

// ---- Header and channel records ---------------------------------------------------------------

bool hasMagic(const QByteArray &head)
{
    return head.size() >= 4 && qFromBigEndian<quint32>(head.constData()) == Magic;
}

bool readHeader(QDataStream &stream, Header *header)
{
    stream >> header->magic >> header->version;
    char comment[CommentSize] = {};
    stream.readRawData(comment, CommentSize);
    header->comment = QByteArray(comment, qsizetype(qstrnlen(comment, CommentSize)));
    char id[4] = {};
    const int idLength = stream.readRawData(id, 4);
    header->id = QByteArray(id, std::max(idLength, 0));
    stream >> header->width >> header->height >> header->ratio >> header->fields;
    quint16 pad = 0;
    stream >> pad;
    return header->magic == Magic && header->id == "PICT" && stream.status() == QDataStream::Ok;
}

bool readChannelRecords(QDataStream &stream, QList<ChannelRecord> *channels)
{
    channels->clear();
    quint8 chained = 1;
    while (stream.status() == QDataStream::Ok && channels->size() < MaxChannelRecords) {
        ChannelRecord record;
        stream >> chained >> record.size >> record.encoding >> record.mask;
        channels->append(record);
        if (!chained)
            break;
    }
    if (chained)
        stream.setStatus(QDataStream::ReadCorruptData);
    return stream.status() == QDataStream::Ok;
}

QImage::Format imageFormat(const QList<ChannelRecord> &channels)
{
    for (const ChannelRecord &record : channels) {
        if (record.mask & AlphaBit)
            return QImage::Format_ARGB32;
    }
    return QImage::Format_RGB32;
}

// ---- Pixel data -------------------------------------------------------------------------------

namespace {

// How one record's channel bytes land in a 0xAARRGGBB pixel: they come in the order red, green,
// blue, alpha for the bits set in the mask and replace those bytes, the others are kept.
struct ChannelLayout
{
    int count = 0;
    int shifts[4] = {};
    quint32 keep = 0xFFFFFFFFu;

    explicit ChannelLayout(quint8 mask)
    {
        static constexpr struct
        {
            quint8 bit;
            int shift;
        } order[] = { { RedBit, 16 }, { GreenBit, 8 }, { BlueBit, 0 }, { AlphaBit, 24 } };
        for (const auto &channel : order) {
            if (mask & channel.bit) {
                shifts[count++] = channel.shift;
                keep &= ~(0xFFu << channel.shift);
            }
        }
    }
    quint32 value(const uchar *p) const
    {
        quint32 v = 0;
        for (int i = 0; i < count; ++i)
            v |= quint32(p[i]) << shifts[i];
        return v;
    }
};

// The bytes a record does not store: the first record of a row starts every pixel from opaque
// black, later records keep what the earlier ones wrote. The first record always covers the
// whole row (a packet is complete or the read fails), so no row needs filling beforehand.
template <bool First> static inline quint32 keptBytes(const quint32 *line, int i, quint32 keep)
{
    if constexpr (First)
        return 0xFF000000u & keep;
    else
        return line[i] & keep;
}

// The values of n pixels merged into line, reading count bytes a pixel. The three usual layouts
// (colour, alpha, colour with alpha) get loops of their own.
template <bool First>
static void mergePixels(
    const ChannelLayout &layout, quint8 mask, const uchar *__restrict p, quint32 *__restrict line, int n)
{
    const quint32 keep = layout.keep;
    switch (mask & 0xF0) {
    case RedBit | GreenBit | BlueBit: {
        if constexpr (First) {
            // Every pixel starts opaque: the shared packed-pixel conversion does it all.
            Frame::packedToRgb32(Frame::PackedLayout::Rgb24, p, line, n);
            break;
        }
        int i = 0;
        // Four pixels at a time from three big-endian words: R0G0B0R1 G1B1R2G2 B2R3G3B3.
        for (; i + 4 <= n; i += 4, p += 12) {
            const quint32 w0 = qFromBigEndian<quint32>(p);
            const quint32 w1 = qFromBigEndian<quint32>(p + 4);
            const quint32 w2 = qFromBigEndian<quint32>(p + 8);
            line[i] = keptBytes<First>(line, i, keep) | (w0 >> 8);
            line[i + 1] = keptBytes<First>(line, i + 1, keep) | ((w0 & 0xFFu) << 16) | (w1 >> 16);
            line[i + 2] = keptBytes<First>(line, i + 2, keep) | ((w1 & 0xFFFFu) << 8) | (w2 >> 24);
            line[i + 3] = keptBytes<First>(line, i + 3, keep) | (w2 & 0xFFFFFFu);
        }
        for (; i < n; ++i, p += 3)
            line[i] = keptBytes<First>(line, i, keep) | (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2];
        break;
    }
    case AlphaBit:
        for (int i = 0; i < n; ++i)
            line[i] = keptBytes<First>(line, i, keep) | (quint32(p[i]) << 24);
        break;
    case RedBit | GreenBit | BlueBit | AlphaBit:
        for (int i = 0; i < n; ++i)
            line[i] = (quint32(p[4 * i + 3]) << 24) | (quint32(p[4 * i]) << 16) | (quint32(p[4 * i + 1]) << 8)
                | p[4 * i + 2];
        break;
    default:
        for (int i = 0; i < n; ++i)
            line[i] = keptBytes<First>(line, i, keep) | layout.value(p + qsizetype(i) * layout.count);
        break;
    }
}

template <bool First> static void fillPixels(const ChannelLayout &layout, const uchar *p, quint32 *line, int n)
{
    const quint32 keep = layout.keep;
    const quint32 value = layout.value(p);
    for (int i = 0; i < n; ++i)
        line[i] = keptBytes<First>(line, i, keep) | value;
}

static void logStreamFailure()
{
    qDebug() << "DataStream status was" << int(QDataStream::ReadPastEnd);
}

} // namespace

template <bool First>
static bool readUncompressed(Frame::InputWindow &in, const ChannelRecord &record, quint32 *line, int width)
{
    const ChannelLayout layout(record.mask);
    const qsizetype bytes = qsizetype(width) * layout.count;
    const uchar *p = in.need(bytes);
    if (!p)
        return false;
    mergePixels<First>(layout, record.mask, p, line, width);
    in.consume(bytes);
    return true;
}

// Mixed run-length packet: chunks until the row is covered. A chunk byte below 128 starts a
// literal of c + 1 pixels; 128 a long run with a 16-bit count (a count of 0 covers no pixel);
// above 128 a short run of c - 127 pixels. Runs carry one set of channel bytes.
template <bool First>
static bool decodeRLEData(Frame::InputWindow &in, const ChannelRecord &record, quint32 *line, int width)
{
    const ChannelLayout layout(record.mask);
    const int k = layout.count;
    int x = 0;
    while (x < width) {
        const uchar *p = in.need(1);
        if (!p)
            break;
        const uchar c = *p;
        in.consume(1);
        int n;
        if (c < 128) {
            n = c + 1;
        } else if (c == 128) {
            p = in.need(2);
            if (!p)
                break;
            n = qFromBigEndian<quint16>(p);
            in.consume(2);
        } else {
            n = c - 127;
        }
        if (n > width - x) {
            qDebug() << "Row overrun:" << n << ">" << width - x;
            return false;
        }
        if constexpr (First) {
            // The first record's colour literals are short in a photograph: where the row and
            // the input have room, they are converted in whole groups of four pixels. What
            // goes past the literal the next chunks overwrite; a row they do not complete
            // fails the image.
            constexpr auto Rgb = Frame::PackedLayout::Rgb24;
            if (c < 128 && (record.mask & 0xF0) == (RedBit | GreenBit | BlueBit)
                && width - x >= Frame::packedRoundedPixels(n) && in.available() >= Frame::packedRoundedBytes(Rgb, n)) {
                Frame::packedToRgb32Rounded(Rgb, in.need(qsizetype(n) * k), line + x, n);
                in.consume(qsizetype(n) * k);
                x += n;
                continue;
            }
        }
        if (c < 128) {
            p = in.need(qsizetype(n) * k);
            if (!p)
                break;
            mergePixels<First>(layout, record.mask, p, line + x, n);
            in.consume(qsizetype(n) * k);
        } else {
            p = in.need(k);
            if (!p)
                break;
            fillPixels<First>(layout, p, line + x, n);
            in.consume(k);
        }
        x += n;
    }
    if (in.failed()) {
        logStreamFailure();
        return false;
    }
    return true;
}

static bool readRow(Frame::InputWindow &in, const QList<ChannelRecord> &channels, quint32 *line, int width)
{
    for (qsizetype i = 0; i < channels.size(); ++i) {
        const ChannelRecord &record = channels.at(i);
        const bool first = i == 0;
        switch (record.encoding) {
        case Uncompressed:
            if (!(first ? readUncompressed<true>(in, record, line, width)
                        : readUncompressed<false>(in, record, line, width))) {
                logStreamFailure();
                return false;
            }
            break;
        case MixedRunLength:
            if (!(first ? decodeRLEData<true>(in, record, line, width)
                        : decodeRLEData<false>(in, record, line, width))) {
                qDebug() << "decodeRLEData failed";
                return false;
            }
            break;
        default:
            qDebug() << "Unknown encoding";
            return false;
        }
    }
    return true;
}

bool readRows(QIODevice *device, const QList<ChannelRecord> &channels, const QSize &size, Frame::RowTarget *target)
{
    Frame::InputWindow in(device, Frame::InputWindow::Leave::AfterConsumed, Frame::InputWindow::InMemory::View);
    const int width = size.width();
    for (int y = 0, h = size.height(); y < h; ++y) {
        if (!readRow(in, channels, reinterpret_cast<quint32 *>(target->row(y)), width)) {
            qDebug() << "readRow failed";
            return false;
        }
        target->rowDone();
    }
    return true;
}

// ---- Writer -----------------------------------------------------------------------------------

namespace {

// The two packets of a row: colour compares and writes red, green and blue; alpha the alpha byte.
struct ColourValues
{
    static constexpr int Bytes = 3;
    static quint32 key(quint32 px) { return px & 0xFFFFFFu; }
    static uchar *put(uchar *o, quint32 px)
    {
        o[0] = uchar(px >> 16);
        o[1] = uchar(px >> 8);
        o[2] = uchar(px);
        return o + 3;
    }
};

struct AlphaValues
{
    static constexpr int Bytes = 1;
    static quint32 key(quint32 px) { return px >> 24; }
    static uchar *put(uchar *o, quint32 px)
    {
        *o = uchar(px >> 24);
        return o + 1;
    }
};

} // namespace

// Room a packet of w pixels may need: a literal chunk costs one byte beyond its values, and the
// encoder ends a literal only before a run, which covers at least two pixels.
template <typename Values> static qsizetype maxPacketSize(int w)
{
    return qsizetype(w) * (Values::Bytes + 1) + 4;
}

template <typename Values> static qsizetype encodeUncompressed(const quint32 *px, int w, uchar *out)
{
    uchar *o = out;
    for (int i = 0; i < w; ++i)
        o = Values::put(o, px[i]);
    return o - out;
}

// Mixed run-length encoding of one row. Runs of two or more equal pixels become short runs (up
// to 128) or long runs (up to 65535); everything else becomes literals of up to 128 pixels that
// stop just before the next pair of equal pixels.
template <typename Values> static qsizetype encodeMixedRle(const quint32 *px, int w, uchar *out)
{
    uchar *o = out;
    int x = 0;
    while (x < w) {
        const int r = w - x;
        const int m = std::min(r, 65535);
        int k = 1;
        if (m >= 2) {
            const quint32 key = Values::key(px[x]);
            while (k < m && Values::key(px[x + k]) == key)
                ++k;
        }
        if (k >= 129) {
            *o++ = 128;
            *o++ = uchar(k >> 8);
            *o++ = uchar(k);
            o = Values::put(o, px[x]);
            x += k;
        } else if (k >= 2) {
            *o++ = uchar(k + 127);
            o = Values::put(o, px[x]);
            x += k;
        } else {
            int n = std::min(r, 128);
            if (n >= 3) {
                if (Values::key(px[x + 1]) == Values::key(px[x + 2])) {
                    n = 1;
                } else {
                    for (int j = 2; j + 1 < n; ++j) {
                        if (Values::key(px[x + j]) == Values::key(px[x + j + 1])) {
                            n = j;
                            break;
                        }
                    }
                }
            }
            *o++ = uchar(n - 1);
            for (int i = 0; i < n; ++i)
                o = Values::put(o, px[x + i]);
            x += n;
        }
    }
    return o - out;
}

// At most 80 bytes of description; a cut falls before a UTF-8 sequence, not inside it.
static QByteArray commentField(const QByteArray &description)
{
    qsizetype length = std::min<qsizetype>(description.size(), CommentSize);
    if (length < description.size()) {
        while (length > 0 && (uchar(description.at(length)) & 0xC0) == 0x80)
            --length;
    }
    QByteArray field = description.left(length);
    field.resize(CommentSize, '\0');
    return field;
}

static QByteArray headerAndRecords(const QImage &image, bool alpha, bool compress, const QByteArray &description)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::BigEndian);
    s.setFloatingPointPrecision(QDataStream::SinglePrecision);
    s << Magic << 3.71f;
    s.writeRawData(commentField(description).constData(), CommentSize);
    s.writeRawData("PICT", 4);
    s << quint16(image.width()) << quint16(image.height()) << 1.0f << quint16(3) << quint16(0);
    const quint8 encoding = compress ? MixedRunLength : Uncompressed;
    s << quint8(alpha ? 1 : 0) << quint8(8) << encoding << quint8(RedBit | GreenBit | BlueBit);
    if (alpha)
        s << quint8(0) << quint8(8) << encoding << quint8(AlphaBit);
    return bytes;
}

bool writeImage(QIODevice *device, const QImage &source, bool compress, const QByteArray &description)
{
    const bool alpha = source.hasAlphaChannel();
    const QImage image = source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int w = image.width();
    const int h = image.height();
    // A null or empty image has nothing a reader could take back; it is refused like a
    // negative size.
    if (image.isNull() || w <= 0 || h <= 0) {
        qDebug() << "Image size invalid:" << w << h;
        return false;
    }
    if (!Frame::sidesAtMost(w, h, MaxSide)) {
        qDebug() << "Image too big:" << w << h;
        return false;
    }

    Frame::DeviceOutput out(device);
    out.write(headerAndRecords(image, alpha, compress, description));
    std::vector<uchar> packet(size_t(std::max(maxPacketSize<ColourValues>(w), maxPacketSize<AlphaValues>(w))));
    for (int y = 0; y < h; ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        qsizetype length = compress ? encodeMixedRle<ColourValues>(line, w, packet.data())
                                    : encodeUncompressed<ColourValues>(line, w, packet.data());
        out.write(packet.data(), length);
        if (alpha) {
            length = compress ? encodeMixedRle<AlphaValues>(line, w, packet.data())
                              : encodeUncompressed<AlphaValues>(line, w, packet.data());
            out.write(packet.data(), length);
        }
    }
    return out.finish();
}

} // namespace PIC
