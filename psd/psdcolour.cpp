// SPDX-License-Identifier: MIT
#include "psd/psdcolour.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

// The colour conversions are fixed to the last rounding step in double precision; the build
// turns off floating-point contraction for these files so that no fused multiply-add changes them.

namespace PSD {

namespace {

template <typename Sample> struct SampleTraits;
template <> struct SampleTraits<quint8>
{
    using Wide = qint32;
    static constexpr int N = 255;
};
template <> struct SampleTraits<quint16>
{
    using Wide = qint64;
    static constexpr int N = 65535;
};

// Reverses compositing on white: s = ((s + a) * N + floor(a / 2) - N * N) / a, truncating. A
// sample darker than its alpha allows stops at 0 instead of wrapping round to a light one.
template <typename Sample> inline Sample unmatteInk(Sample s, typename SampleTraits<Sample>::Wide a)
{
    using Wide = typename SampleTraits<Sample>::Wide;
    constexpr Wide N = SampleTraits<Sample>::N;
    return Sample(std::clamp<Wide>((Wide(s) + a) * N + a / 2 - N * N, 0, N * a) / a);
}

// The a* and b* samples of Lab were composited on neutral grey; the result stays a sample.
template <typename Sample> inline Sample unmatteChroma(Sample s, typename SampleTraits<Sample>::Wide a)
{
    using Wide = typename SampleTraits<Sample>::Wide;
    constexpr Wide N = SampleTraits<Sample>::N;
    const Wide h = (a - (N - 1)) / 2;
    return Sample(std::clamp<Wide>((Wide(s) + h) * N + a / 2, 0, N * a) / a);
}

} // namespace

template <typename Sample> void unmatteCmykRow(ChannelRow<Sample> &row)
{
    const Sample *alpha = row.channel(4);
    for (int x = 0; x < row.width; ++x) {
        const auto a = typename SampleTraits<Sample>::Wide(alpha[x]);
        if (a == 0)
            continue;
        for (int c = 0; c < 4; ++c)
            row.channel(c)[x] = unmatteInk<Sample>(row.channel(c)[x], a);
    }
}

template <typename Sample> void unmatteLabRow(ChannelRow<Sample> &row)
{
    const Sample *alpha = row.channel(3);
    for (int x = 0; x < row.width; ++x) {
        const auto a = typename SampleTraits<Sample>::Wide(alpha[x]);
        if (a == 0)
            continue;
        row.channel(0)[x] = unmatteInk<Sample>(row.channel(0)[x], a);
        row.channel(1)[x] = unmatteChroma<Sample>(row.channel(1)[x], a);
        row.channel(2)[x] = unmatteChroma<Sample>(row.channel(2)[x], a);
    }
}

// RGB merged images are stored composited on white; taking the matte off leaves premultiplied
// values: s = s + a - N. A sample darker than its alpha allows (anti-aliased edges, and the black
// Photoshop leaves under fully transparent pixels) gives 0, not a value wrapped round to a bright
// one that premultiplied painting would mishandle; so no colour exceeds its alpha.
void unmatteRgbScanLine(uchar *line, int width, int depth)
{
    if (depth == 8) {
        for (int x = 0; x < width; ++x) {
            uchar *p = line + 4 * x;
            for (int c = 0; c < 3; ++c)
                p[c] = uchar(std::max(p[c] + p[3] - 255, 0));
        }
    } else if (depth == 16) {
        auto *p16 = reinterpret_cast<quint16 *>(line);
        for (int x = 0; x < width; ++x) {
            quint16 *p = p16 + 4 * x;
            for (int c = 0; c < 3; ++c)
                p[c] = quint16(std::max(p[c] + p[3] - 65535, 0));
        }
    } else {
        // Floats may lie outside 0 to 1, or not be numbers at all: the colour stays between 0 and
        // the alpha (or 0 for an alpha that is not above 0), and NaN gives 0.
        auto *pf = reinterpret_cast<float *>(line);
        for (int x = 0; x < width; ++x) {
            float *p = pf + 4 * x;
            const float a = p[3];
            const float top = a > 0.0f ? a : 0.0f;
            for (int c = 0; c < 3; ++c) {
                const float v = p[c] + a - 1.0f;
                p[c] = v > 0.0f ? (v < top ? v : top) : 0.0f;
            }
        }
    }
}

namespace {

// One component of cmykToRgb: the stored samples are inverted (N is no ink).
inline int cmykComponent(double S, double k, double invN, double N)
{
    const double v = 1.0 - S * invN;
    const double t = v * (1.0 - k) + k;
    const double out = N - t * N;
    return int(std::min(out + 0.5, N));
}

template <typename Sample> void storeComponents(uchar *line, int x, int m, const int rgb[3], int fourth)
{
    Sample *p = reinterpret_cast<Sample *>(line) + size_t(x) * size_t(m);
    p[0] = Sample(rgb[0]);
    p[1] = Sample(rgb[1]);
    p[2] = Sample(rgb[2]);
    if (m == 4)
        p[3] = Sample(fourth);
}

// 8-bit CMYK repeats the same (sample, black) pairs: a table of the exact per-pixel results.
// Row 256 is for images without a black channel (k = 0).
class CmykTable
{
public:
    CmykTable()
        : m_table(257 * 256)
    {
        const double N = 255.0;
        const double invN = 1.0 / 255.0;
        for (int K = 0; K <= 256; ++K) {
            const double k = K == 256 ? 0.0 : 1.0 - K * invN;
            for (int S = 0; S < 256; ++S)
                m_table[size_t(K) * 256 + size_t(S)] = uchar(cmykComponent(S, k, invN, N));
        }
    }
    const uchar *row(int K) const { return m_table.data() + size_t(K) * 256; }

private:
    std::vector<uchar> m_table;
};

} // namespace

template <typename Sample>
void cmykToRgb(const ChannelRow<Sample> &row, int channelCount, bool alphaFormat, int m, uchar *line)
{
    constexpr int N = SampleTraits<Sample>::N;
    if (channelCount < 3) {
        qDebug() << "cmykToRgb: image is not a valid CMY/CMYK!";
        return;
    }
    const bool hasBlack = channelCount >= 4;
    const Sample *C = row.channel(0);
    const Sample *M = row.channel(1);
    const Sample *Y = row.channel(2);
    const Sample *K = hasBlack ? row.channel(3) : nullptr;
    const Sample *A = alphaFormat ? row.channel(4) : nullptr;
    if constexpr (sizeof(Sample) == 1) {
        static const CmykTable table;
        for (int x = 0; x < row.width; ++x) {
            const uchar *t = table.row(hasBlack ? K[x] : 256);
            const int rgb[3] = { t[C[x]], t[M[x]], t[Y[x]] };
            storeComponents<Sample>(line, x, m, rgb, A ? A[x] : N);
        }
    } else {
        const double invN = 1.0 / N;
        for (int x = 0; x < row.width; ++x) {
            const double k = hasBlack ? 1.0 - K[x] * invN : 0.0;
            const int rgb[3]
                = { cmykComponent(C[x], k, invN, N), cmykComponent(M[x], k, invN, N), cmykComponent(Y[x], k, invN, N) };
            storeComponents<Sample>(line, x, m, rgb, A ? A[x] : N);
        }
    }
}

namespace {

inline double labCurve(double t)
{
    return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) / 7.787;
}

inline int srgbComponent(double c, double N)
{
    const double v = c > 0.0031308 ? 1.055 * approxPow(c) - 0.055 : 12.92 * c;
    return int(std::max(std::min(v * N + 0.5, N), 0.0));
}

} // namespace

template <typename Sample>
void labToRgb(const ChannelRow<Sample> &row, int channelCount, bool alphaFormat, int m, uchar *line)
{
    constexpr int N = SampleTraits<Sample>::N;
    if (channelCount < 3) {
        qDebug() << "labToRgb: image is not a valid LAB!";
        return;
    }
    const double q = 1.0 / N;
    const Sample *L = row.channel(0);
    const Sample *A = row.channel(1);
    const Sample *B = row.channel(2);
    const Sample *alpha = alphaFormat ? row.channel(3) : nullptr;
    for (int x = 0; x < row.width; ++x) {
        const double fy = ((L[x] * q) * 100.0 + 16.0) * 0.008620689655172414;
        const double fx = ((A[x] * q) * 255.0 - 128.0) * 0.002 + fy;
        const double fz = ((B[x] * q) * 255.0 - 128.0) * (-0.005) + fy;
        const double X = labCurve(fx) * 0.9504;
        const double Yv = labCurve(fy);
        const double Z = labCurve(fz) * 1.0888;
        const double r = 3.24071 * X - 1.53726 * Yv - 0.498571 * Z;
        const double g = -0.969258 * X + 1.87599 * Yv + 0.0415557 * Z;
        const double b = 0.0556352 * X - 0.203996 * Yv + 1.05707 * Z;
        const int rgb[3] = { srgbComponent(r, N), srgbComponent(g, N), srgbComponent(b, N) };
        storeComponents<Sample>(line, x, m, rgb, alpha ? alpha[x] : N);
    }
}

int cmykToRgbComponent(int sample, int black, int N)
{
    const double invN = 1.0 / N;
    return cmykComponent(sample, 1.0 - black * invN, invN, N);
}

double approxPow(double c)
{
    quint64 bits;
    std::memcpy(&bits, &c, sizeof bits);
    const qint32 h = qint32(quint32(bits >> 32));
    const qint32 d = qint32(quint32(h) - 1072632447u);
    const qint32 hPrime = qint32(d * 0.4166666666666667 + 1072632447);
    const quint64 resultBits = quint64(quint32(hPrime)) << 32;
    double result;
    std::memcpy(&result, &resultBits, sizeof result);
    return result;
}

template void unmatteCmykRow<quint8>(ChannelRow<quint8> &);
template void unmatteCmykRow<quint16>(ChannelRow<quint16> &);
template void unmatteLabRow<quint8>(ChannelRow<quint8> &);
template void unmatteLabRow<quint16>(ChannelRow<quint16> &);
template void cmykToRgb<quint8>(const ChannelRow<quint8> &, int, bool, int, uchar *);
template void cmykToRgb<quint16>(const ChannelRow<quint16> &, int, bool, int, uchar *);
template void labToRgb<quint8>(const ChannelRow<quint8> &, int, bool, int, uchar *);
template void labToRgb<quint16>(const ChannelRow<quint16> &, int, bool, int, uchar *);

} // namespace PSD
