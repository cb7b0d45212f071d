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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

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

    // The same in pieces, for loops that take several samples at once: the range of bits it
    // answers for, [low(), high()), and its entries, one per 1 << BucketShift patterns.
    static constexpr int BucketShift = 8;
    static constexpr quint32 BucketMask = (quint32(1) << BucketShift) - 1;
    quint32 low() const { return m_low; }
    quint32 high() const { return m_high; }
    const quint32 *buckets() const { return m_bucket.data(); }

private:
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

// Colour rows a pixel a step in vector registers where the host has them: 16 bytes from the
// pixel's first sample, its three samples and the next pixel's first, which the alpha of 1
// replaces. The clamp is unitClamp's, a NaN included (the maximum with 0 gives 0 for it). The
// last pixel of a row is left to the plain loop, as the fourth sample would lie past the row.
#if defined(__SSE2__) && Q_BYTE_ORDER == Q_LITTLE_ENDIAN
template <bool LittleEndian> int convertColorPixels(const uchar *in, int width, float *out)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    const __m128 alpha = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
    int x = 0;
    for (; x + 1 < width; ++x, in += 12, out += 4) {
        __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        if constexpr (!LittleEndian) {
            // The bytes of each 16-bit half swapped, then the halves.
            bits = _mm_or_si128(_mm_slli_epi16(bits, 8), _mm_srli_epi16(bits, 8));
            bits = _mm_shufflehi_epi16(_mm_shufflelo_epi16(bits, 0xB1), 0xB1);
        }
        const __m128 v = _mm_min_ps(_mm_max_ps(_mm_castsi128_ps(bits), zero), one);
        _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(v, colour), alpha));
    }
    return x;
}
#elif defined(__aarch64__) && Q_BYTE_ORDER == Q_LITTLE_ENDIAN
template <bool LittleEndian> int convertColorPixels(const uchar *in, int width, float *out)
{
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t one = vdupq_n_f32(1.0f);
    int x = 0;
    for (; x + 1 < width; ++x, in += 12, out += 4) {
        uint8x16_t bytes = vld1q_u8(in);
        if constexpr (!LittleEndian)
            bytes = vrev32q_u8(bytes);
        // vmaxnm gives the number where one side is a NaN.
        const float32x4_t v = vminq_f32(vmaxnmq_f32(vreinterpretq_f32_u8(bytes), zero), one);
        vst1q_f32(out, vsetq_lane_f32(1.0f, v, 3));
    }
    return x;
}
#else
template <bool LittleEndian> int convertColorPixels(const uchar *, int, float *)
{
    return 0;
}
#endif

template <bool LittleEndian> void convertColorRow(const uchar *in, int width, float *out)
{
    const int done = convertColorPixels<LittleEndian>(in, width, out);
    in += qsizetype(done) * 12;
    out += qsizetype(done) * 4;
    for (int x = done; x < width; ++x, in += 12, out += 4) {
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

template <bool LittleEndian> inline quint16 greyCodeOf(const uchar *in, const GreyTable &table)
{
    const quint32 bits = LittleEndian ? qFromLittleEndian<quint32>(in) : qFromBigEndian<quint32>(in);
    if (table.covers(bits))
        return table.code(bits);
    if (bits - OneBits <= InfinityBits - OneBits)
        return 65535;
    return greyCode(bitsFloat(bits));
}

#if defined(__x86_64__) || defined(__i386__)
// Eight samples a step where the processor has AVX2, the table's entries fetched by one gather,
// with the same arithmetic as GreyTable::code. A step whose samples all lie in the table's
// range, from 1 up (65535) or are 0 is done here; one with any other sample (below the range,
// negative, not a number) goes through greyCodeOf. Returns how many samples it converted.
template <bool LittleEndian>
__attribute__((target("avx2"))) int greyPixelsAvx2(const uchar *in, int width, quint16 *out, const GreyTable &table)
{
    if (table.high() <= table.low())
        return 0;
    const __m256i low = _mm256_set1_epi32(int(table.low()));
    const __m256i lastOffset = _mm256_set1_epi32(int(table.high() - table.low() - 1));
    const __m256i one = _mm256_set1_epi32(int(OneBits));
    const __m256i lastPastOne = _mm256_set1_epi32(int(InfinityBits - OneBits));
    const __m256i inBucket = _mm256_set1_epi32(int(GreyTable::BucketMask));
    const __m256i white = _mm256_set1_epi32(65535);
    const __m256i swap = _mm256_setr_epi8(
        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const int *buckets = reinterpret_cast<const int *>(table.buckets());
    int x = 0;
    for (; x + 8 <= width; x += 8, in += 32) {
        __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        if constexpr (!LittleEndian)
            bits = _mm256_shuffle_epi8(bits, swap);
        // Unsigned "at most" as "the minimum is itself".
        const __m256i offset = _mm256_sub_epi32(bits, low);
        const __m256i clamped = _mm256_min_epu32(offset, lastOffset);
        const __m256i inTable = _mm256_cmpeq_epi32(clamped, offset);
        const __m256i pastOne = _mm256_sub_epi32(bits, one);
        const __m256i saturated = _mm256_cmpeq_epi32(_mm256_min_epu32(pastOne, lastPastOne), pastOne);
        const __m256i zero = _mm256_cmpeq_epi32(bits, _mm256_setzero_si256());
        if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(inTable, saturated), zero)) != -1) {
            for (int i = 0; i < 8; ++i)
                out[x + i] = greyCodeOf<LittleEndian>(in + 4 * i, table);
            continue;
        }
        const __m256i entry = _mm256_i32gather_epi32(buckets, _mm256_srli_epi32(clamped, GreyTable::BucketShift), 4);
        const __m256i code = _mm256_srli_epi32(_mm256_add_epi32(entry, _mm256_and_si256(offset, inBucket)), 16);
        // Neither mask for a sample of 0, whose value is 0.
        const __m256i codes = _mm256_or_si256(_mm256_and_si256(code, inTable), _mm256_and_si256(white, saturated));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(codes, codes), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm256_castsi256_si128(packed));
    }
    return x;
}

template <bool LittleEndian> int greyPixels(const uchar *in, int width, quint16 *out, const GreyTable &table)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? greyPixelsAvx2<LittleEndian>(in, width, out, table) : 0;
}
#else
template <bool LittleEndian> int greyPixels(const uchar *, int, quint16 *, const GreyTable &)
{
    return 0;
}
#endif

template <bool LittleEndian> void convertGreyRow(const uchar *in, int width, quint16 *out, const GreyTable &table)
{
    const int done = greyPixels<LittleEndian>(in, width, out, table);
    in += qsizetype(done) * 4;
    for (int x = done; x < width; ++x, in += 4)
        out[x] = greyCodeOf<LittleEndian>(in, table);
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
