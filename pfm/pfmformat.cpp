// SPDX-License-Identifier: MIT
#include "pfm/pfmformat.h"

#include "frame/devicebytes.h"
#include "frame/imagehelpers.h"
#include "frame/logging.h"
#include "frame/peek.h"
#include "frame/rowtarget.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageIOHandler>
#include <QList>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

LUMO_LOGGING_CATEGORY(LOG_PFMPLUGIN, "pfm")

namespace PFM {

// ---- Header -------------------------------------------------------------------------------

static QString readTextLine(QIODevice *device)
{
    return QString::fromLatin1(device->readLine(MaxLine));
}

bool parseHeader(QIODevice *device, Header *header)
{
    const QByteArray id = device->read(3);
    if (id == QByteArrayLiteral("PF\n"))
        header->grey = false;
    else if (id == QByteArrayLiteral("Pf\n"))
        header->grey = true;
    else
        return false;

    // Split at single blanks with empty parts kept: two blanks in a row or a blank before the
    // line feed give an extra part and make the header invalid. The line feed itself stays on
    // the last part, which the number parse ignores as white space.
    QList<QString> parts = readTextLine(device).split(QLatin1Char(' '));
    if (parts.size() == 1) {
        header->dimensionsOnTwoLines = true;
        parts.append(readTextLine(device));
    }
    if (parts.size() != 2)
        return false;
    bool scaleOk = false;
    const double scale = readTextLine(device).toDouble(&scaleOk);
    bool widthOk = false;
    bool heightOk = false;
    const int width = parts.at(0).toInt(&widthOk, 10);
    const int height = parts.at(1).toInt(&heightOk, 10);
    if (!scaleOk || !widthOk || !heightOk || scale == 0)
        return false;
    header->width = width;
    header->height = height;
    header->byteOrder = scale < 0 ? QDataStream::LittleEndian : QDataStream::BigEndian;
    return width > 0 && height > 0;
}

bool peekHeader(QIODevice *device, Header *header)
{
    // Parse a copy of the first bytes: no header parse reads further than MaxHeaderSize.
    QByteArray head = Frame::peekHead(device, MaxHeaderSize);
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    return parseHeader(&buffer, header);
}

// ---- Pixel loops --------------------------------------------------------------------------

namespace {

template <bool LittleEndian> inline float sampleAt(const uchar *p)
{
    const quint32 bits = LittleEndian ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Clamps to 0..1; a NaN becomes 0.
inline float unitClamp(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// The sRGB encoding, in double precision and then stored as float.
inline float srgbEncode(float v)
{
    const double d = v;
    return float(d < 0.0031308 ? d * 12.92 : 1.055 * std::pow(d, 1.0 / 2.4) - 0.055);
}

inline quint32 floatBits(float v)
{
    quint32 bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline float bitsFloat(quint32 bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The grey values of the curved part of the encoding (0.0031308 <= v < 1) without a power per
// sample. The value only grows with the sample, and positive floats order like their bits, so
// the bits of the first sample of each value (its threshold) give every value exactly. The
// range is cut into buckets of 256 bit patterns, narrower than the distance between two
// thresholds anywhere in it (the encoding's steepest step, just above 0.5, spans about 400),
// so a bucket holds at most one threshold: its entry gives the value at the bucket's start and
// where in the bucket the next value begins. One load and one addition a sample. Built once,
// on first use, in a few milliseconds.
class GreyTable
{
public:
    static const GreyTable &instance()
    {
        static const GreyTable table;
        return table;
    }

    // True when the table answers for these sample bits.
    bool covers(quint32 bits) const { return bits - m_low < m_high - m_low; }

    quint16 code(quint32 bits) const
    {
        // An entry is the value at the bucket's start times 65536, plus 65536 less where the
        // next value starts: adding the position in the bucket carries into the value exactly
        // from that position on.
        const quint32 offset = bits - m_low;
        return quint16((m_bucket[offset >> BucketShift] + (offset & BucketMask)) >> 16);
    }

private:
    static constexpr int BucketShift = 8;
    static constexpr quint32 BucketMask = (quint32(1) << BucketShift) - 1;

    GreyTable()
    {
        float low = float(0.0031308);
        if (double(low) < 0.0031308)
            low = std::nextafter(low, 1.0f);
        m_low = floatBits(low);
        m_high = floatBits(1.0f);
        const int first = greyCode(low);
        // threshold[k]: the bits of the first sample whose value is at least k. Sentinels past
        // 65535 end every search.
        std::vector<quint32> threshold(65538, m_low);
        threshold[65536] = threshold[65537] = 0xFFFFFFFFu;
        auto codeAt = [this](quint32 bits) { return bits >= m_high ? 65535 : int(greyCode(bitsFloat(bits))); };
        for (int k = first + 1; k <= 65535; ++k) {
            // Start from the inverse of the encoding, then step to the exact threshold.
            const double y = (k - 0.5) / 65535.0;
            const float guess = float(std::pow((y + 0.055) / 1.055, 2.4));
            quint32 b = std::clamp(floatBits(guess), m_low, m_high);
            b = std::max(b, threshold[size_t(k) - 1]);
            while (b > threshold[size_t(k) - 1] && codeAt(b - 1) >= k)
                --b;
            while (b < m_high && codeAt(b) < k)
                ++b;
            threshold[size_t(k)] = b;
        }
        const size_t buckets = size_t((m_high - m_low) >> BucketShift) + 1;
        m_bucket.resize(buckets);
        int k = first;
        for (size_t i = 0; i < buckets; ++i) {
            const quint32 start = m_low + (quint32(i) << BucketShift);
            while (threshold[size_t(k) + 1] <= start)
                ++k;
            // Where the next value starts, relative to the bucket; past it when outside.
            const quint64 next = threshold[size_t(k) + 1];
            const quint32 within = quint32(std::min<quint64>(next - start, BucketMask + 1));
            // A second threshold in a bucket would need a second step. The spacing of the
            // encoding rules it out; should it ever not, the table answers for nothing and
            // every sample takes the exact formula.
            if (within <= BucketMask && quint64(threshold[size_t(k) + 2]) - start <= BucketMask) {
                m_high = m_low;
                return;
            }
            m_bucket[i] = (quint32(k) << 16) + (65536 - within);
        }
    }

    quint32 m_low = 0;
    quint32 m_high = 0;
    std::vector<quint32> m_bucket;
};

// Samples from 1 up, infinity included, all give 65535.
constexpr quint32 OneBits = 0x3F800000;
constexpr quint32 InfinityBits = 0x7F800000;

template <bool LittleEndian> void convertColorRow(const uchar *in, int width, float *out)
{
    for (int x = 0; x < width; ++x, in += 12, out += 4) {
        out[0] = unitClamp(sampleAt<LittleEndian>(in));
        out[1] = unitClamp(sampleAt<LittleEndian>(in + 4));
        out[2] = unitClamp(sampleAt<LittleEndian>(in + 8));
        out[3] = 1.0f;
    }
}

template <bool LittleEndian> void convertGreyRow(const uchar *in, int width, quint16 *out)
{
    for (int x = 0; x < width; ++x, in += 4)
        out[x] = greyCode(sampleAt<LittleEndian>(in));
}

template <bool LittleEndian> void convertGreyRow(const uchar *in, int width, quint16 *out, const GreyTable &table)
{
    for (int x = 0; x < width; ++x, in += 4) {
        const quint32 bits = LittleEndian ? qFromLittleEndian<quint32>(in) : qFromBigEndian<quint32>(in);
        if (table.covers(bits))
            out[x] = table.code(bits);
        else if (bits - OneBits <= InfinityBits - OneBits)
            out[x] = 65535;
        else
            out[x] = greyCode(bitsFloat(bits));
    }
}

} // namespace

quint16 greyCode(float v)
{
    const double c = unitClamp(srgbEncode(v));
    return quint16(c * 65535.0 + 0.5);
}

quint16 greyCodeFromTable(float v)
{
    const GreyTable &table = GreyTable::instance();
    const quint32 bits = floatBits(v);
    if (table.covers(bits))
        return table.code(bits);
    if (bits >= OneBits && bits <= InfinityBits)
        return 65535;
    return greyCode(v);
}

// ---- Reader -------------------------------------------------------------------------------

bool readImage(QIODevice *device, Header *header, QImage *result, const Frame::ScaledSize &request)
{
    if (!parseHeader(device, header)) {
        lumoWarning(LOG_PFMPLUGIN) << "PFMHandler::read() invalid header";
        return false;
    }
    const Header &h = *header;
    Frame::RowTarget target;
    const auto order = h.dimensionsOnTwoLines ? Frame::RowTarget::Order::TopDown : Frame::RowTarget::Order::BottomUp;
    if (!target.start(h.size(), h.imageFormat(), {}, request, order)) {
        lumoWarning(LOG_PFMPLUGIN) << "PFMHandler::read() error while allocating the image";
        return false;
    }

    const int width = h.width;
    const qsizetype rowSize = qsizetype(width) * (h.grey ? 4 : 12);
    // An in-memory buffer's rows are converted where they are; other devices' are read into a
    // row of our own.
    QByteArray inPlace;
    qsizetype pos = 0;
    const bool view = Frame::DeviceBytes::viewInPlace(device, &inPlace, &pos);
    QByteArray rowBuffer(view ? 0 : rowSize, Qt::Uninitialized);
    const uchar *row = reinterpret_cast<const uchar *>(view ? inPlace.constData() : rowBuffer.constData());
    const bool little = h.byteOrder == QDataStream::LittleEndian;
    // Building the grey table costs about as much as a megapixel of powers.
    const GreyTable *table = h.grey && qint64(width) * h.height >= MinTablePixels ? &GreyTable::instance() : nullptr;
    for (int i = 0; i < h.height; ++i) {
        if (view) {
            if (inPlace.size() - pos < rowSize) {
                device->seek(inPlace.size()); // where a read of the short row leaves it
                lumoWarning(LOG_PFMPLUGIN) << "PFMHandler::read() detected corrupted data";
                return false;
            }
            row = reinterpret_cast<const uchar *>(inPlace.constData()) + pos;
            pos += rowSize;
        } else if (device->read(rowBuffer.data(), rowSize) != rowSize) {
            lumoWarning(LOG_PFMPLUGIN) << "PFMHandler::read() detected corrupted data";
            return false;
        }
        const int y = h.dimensionsOnTwoLines ? i : h.height - 1 - i;
        uchar *line = target.row(y);
        if (h.grey) {
            auto *out = reinterpret_cast<quint16 *>(line);
            if (table)
                little ? convertGreyRow<true>(row, width, out, *table) : convertGreyRow<false>(row, width, out, *table);
            else
                little ? convertGreyRow<true>(row, width, out) : convertGreyRow<false>(row, width, out);
        } else {
            auto *out = reinterpret_cast<float *>(line);
            little ? convertColorRow<true>(row, width, out) : convertColorRow<false>(row, width, out);
        }
        target.rowDone();
    }
    if (view)
        device->seek(pos);
    QImage image = target.take();
    if (image.isNull())
        return false;
    if (!h.grey)
        image.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    *result = image;
    return true;
}

} // namespace PFM
