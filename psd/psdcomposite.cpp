// SPDX-License-Identifier: MIT
#include "psd/psdcomposite.h"
#include "psd/psdeffects.h"
#include "psd/psdpixels.h"

#include "frame/imagehelpers.h"
#include "frame/limits.h"
#include "frame/scaledrows.h"

#include <QDebug>
#include <QImageIOHandler>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

namespace PSD {

// ---- Blend formulas ---------------------------------------------------------------------------
// The separable modes as Adobe publishes them (PDF blend modes, and Photoshop's own for the modes
// PDF lacks); b is the backdrop, s the layer.

namespace {

template <typename F> F colorBurn(F b, F s)
{
    if (b >= 1)
        return 1;
    if (s <= 0)
        return 0;
    return 1 - std::min<F>(1, (1 - b) / s);
}

template <typename F> F colorDodge(F b, F s)
{
    if (b <= 0)
        return 0;
    if (s >= 1)
        return 1;
    return std::min<F>(1, b / (1 - s));
}

template <typename F> F hardLight(F b, F s)
{
    if (s <= F(0.5))
        return b * (2 * s);
    const F t = 2 * s - 1;
    return b + t - b * t;
}

template <typename F> F softLight(F b, F s)
{
    if (s <= F(0.5))
        return b - (1 - 2 * s) * b * (1 - b);
    const F d = b <= F(0.25) ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
    return b + (2 * s - 1) * (d - b);
}

} // namespace

template <typename F> F blendChannel(BlendMode mode, F b, F s)
{
    switch (mode) {
    case BlendMode::Darken:
        return std::min(b, s);
    case BlendMode::Multiply:
        return b * s;
    case BlendMode::ColorBurn:
        return colorBurn(b, s);
    case BlendMode::LinearBurn:
        return std::max<F>(0, b + s - 1);
    case BlendMode::Lighten:
        return std::max(b, s);
    case BlendMode::Screen:
        return b + s - b * s;
    case BlendMode::ColorDodge:
        return colorDodge(b, s);
    case BlendMode::LinearDodge:
        return std::min<F>(1, b + s);
    case BlendMode::Overlay:
        return hardLight(s, b);
    case BlendMode::SoftLight:
        return softLight(b, s);
    case BlendMode::HardLight:
        return hardLight(b, s);
    case BlendMode::VividLight:
        return s <= F(0.5) ? colorBurn(b, 2 * s) : colorDodge(b, 2 * (s - F(0.5)));
    case BlendMode::LinearLight:
        return std::min<F>(1, std::max<F>(0, b + 2 * s - 1));
    case BlendMode::PinLight:
        return s <= F(0.5) ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    case BlendMode::HardMix:
        return b + s >= 1 ? 1 : 0;
    case BlendMode::Difference:
        return std::abs(b - s);
    case BlendMode::Exclusion:
        return b + s - 2 * b * s;
    case BlendMode::Subtract:
        return std::max<F>(0, b - s);
    case BlendMode::Divide:
        if (s <= 0)
            return b <= 0 ? 0 : 1;
        return std::min<F>(1, b / s);
    default:
        return s; // normal, dissolve (after its pattern), and the modes of whole colours
    }
}

template float blendChannel<float>(BlendMode, float, float);
template double blendChannel<double>(BlendMode, double, double);

bool isNonSeparable(BlendMode mode)
{
    switch (mode) {
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor:
    case BlendMode::Hue:
    case BlendMode::Saturation:
    case BlendMode::Color:
    case BlendMode::Luminosity:
        return true;
    default:
        return false;
    }
}

namespace {

template <typename F> F lum(const F c[3])
{
    return F(0.3) * c[0] + F(0.59) * c[1] + F(0.11) * c[2];
}

template <typename F> void clipColor(F c[3])
{
    const F l = lum(c);
    const F n = std::min({ c[0], c[1], c[2] });
    const F x = std::max({ c[0], c[1], c[2] });
    for (int i = 0; i < 3; ++i) {
        if (n < 0)
            c[i] = l + (c[i] - l) * l / (l - n);
        if (x > 1)
            c[i] = l + (c[i] - l) * (1 - l) / (x - l);
    }
}

template <typename F> void setLum(const F c[3], F l, F out[3])
{
    const F d = l - lum(c);
    for (int i = 0; i < 3; ++i)
        out[i] = c[i] + d;
    clipColor(out);
}

template <typename F> F sat(const F c[3])
{
    return std::max({ c[0], c[1], c[2] }) - std::min({ c[0], c[1], c[2] });
}

template <typename F> void setSat(const F c[3], F s, F out[3])
{
    int order[3] = { 0, 1, 2 }; // min, mid, max
    std::sort(order, order + 3, [c](int a, int b) { return c[a] < c[b]; });
    const F lo = c[order[0]];
    const F hi = c[order[2]];
    if (hi > lo) {
        out[order[1]] = (c[order[1]] - lo) * s / (hi - lo);
        out[order[2]] = s;
    } else {
        out[order[1]] = out[order[2]] = 0;
    }
    out[order[0]] = 0;
}

} // namespace

template <typename F> void blendColor(BlendMode mode, const F b[3], const F s[3], F out[3])
{
    F t[3];
    switch (mode) {
    case BlendMode::Hue:
        setSat(s, sat(b), t);
        setLum(t, lum(b), out);
        return;
    case BlendMode::Saturation:
        setSat(b, sat(s), t);
        setLum(t, lum(b), out);
        return;
    case BlendMode::Color:
        setLum(s, lum(b), out);
        return;
    case BlendMode::Luminosity:
        setLum(b, lum(s), out);
        return;
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor: {
        // Photoshop compares the totals of the channel values.
        const F sumB = b[0] + b[1] + b[2];
        const F sumS = s[0] + s[1] + s[2];
        const bool takeS = mode == BlendMode::DarkerColor ? sumS < sumB : sumS > sumB;
        std::copy(takeS ? s : b, (takeS ? s : b) + 3, out);
        return;
    }
    default:
        std::copy(s, s + 3, out);
    }
}

template void blendColor<float>(BlendMode, const float[3], const float[3], float[3]);
template void blendColor<double>(BlendMode, const double[3], const double[3], double[3]);

namespace {

constexpr int ModeCount = int(BlendMode::PassThrough) + 1;

// 8-bit separable blends by table: the double-precision formula for every pair of values.
const uchar *blendTable(BlendMode mode)
{
    static std::array<std::vector<uchar>, ModeCount> tables;
    static std::array<std::once_flag, ModeCount> built;
    const int m = int(mode);
    std::call_once(built[size_t(m)], [m] {
        std::vector<uchar> &t = tables[size_t(m)];
        t.resize(256 * 256);
        for (int b = 0; b < 256; ++b) {
            for (int s = 0; s < 256; ++s) {
                const double v = blendChannel<double>(BlendMode(m), b / 255.0, s / 255.0);
                t[size_t(b * 256 + s)] = uchar(std::lround(std::min(1.0, std::max(0.0, v)) * 255.0));
            }
        }
    });
    return tables[size_t(m)].data();
}

} // namespace

quint8 blendChannel8(BlendMode mode, quint8 b, quint8 s)
{
    return blendTable(mode)[b * 256 + s];
}

// ---- Sample types -----------------------------------------------------------------------------

namespace {

inline int mul255(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

template <typename T> struct Sample;
template <> struct Sample<quint8>
{
    static constexpr int Max = 255;
    static quint8 scale(quint8 a, quint8 b) { return quint8(mul255(a, b)); }
    static quint8 invert(quint8 a) { return quint8(255 - a); }
};
template <> struct Sample<float>
{
    static constexpr float Max = 1.0f;
    static float scale(float a, float b) { return a * b; }
    static float invert(float a) { return 1.0f - a; }
};

// The colours of a non-separable mode for any number of channels: grey has neither hue nor
// saturation (so those modes keep the backdrop and luminosity takes the layer); CMYK blends its
// first three channels as a colour and takes black from the backdrop, or from the layer for
// luminosity.
template <typename F> void blendWholeColor(BlendMode mode, int colours, const F *b, const F *s, F *out)
{
    if (colours == 1) {
        if (mode == BlendMode::DarkerColor)
            out[0] = std::min(b[0], s[0]);
        else if (mode == BlendMode::LighterColor)
            out[0] = std::max(b[0], s[0]);
        else
            out[0] = mode == BlendMode::Luminosity ? s[0] : b[0];
        return;
    }
    if (colours == 4 && (mode == BlendMode::DarkerColor || mode == BlendMode::LighterColor)) {
        const F sumB = b[0] + b[1] + b[2] + b[3];
        const F sumS = s[0] + s[1] + s[2] + s[3];
        const bool takeS = mode == BlendMode::DarkerColor ? sumS < sumB : sumS > sumB;
        std::copy(takeS ? s : b, (takeS ? s : b) + 4, out);
        return;
    }
    blendColor(mode, b, s, out);
    if (colours == 4)
        out[3] = mode == BlendMode::Luminosity ? s[3] : b[3];
}

// ---- Row blending -----------------------------------------------------------------------------
// A canvas pixel holds its colours and then its alpha, not premultiplied. The layer colour s
// and the blended colour B(b, s) meet the backdrop b as the PDF compositing formula says:
//   alpha = as + ab - as ab,  colour = (as (1 - ab) s + as ab B + (1 - as) ab b) / alpha.

// 8-bit: the blend result b[c] for each channel, then the weighting in integers.
inline void composite8(uchar *d, const int *s, const int *blended, int as, int colours)
{
    const int ab = d[colours];
    if (ab == 255) {
        for (int c = 0; c < colours; ++c)
            d[c] = uchar(as == 255 ? blended[c] : (as * blended[c] + (255 - as) * d[c] + 127) / 255);
        return;
    }
    if (ab == 0) {
        for (int c = 0; c < colours; ++c)
            d[c] = uchar(s[c]);
        d[colours] = uchar(as);
        return;
    }
    const int ao = as + ab - mul255(as, ab);
    const int wS = as * (255 - ab);
    const int wB = as * ab;
    const int wD = (255 - as) * ab;
    const int divisor = 255 * ao;
    for (int c = 0; c < colours; ++c)
        d[c] = uchar((wS * s[c] + wB * blended[c] + wD * d[c] + divisor / 2) / divisor);
    d[colours] = uchar(ao);
}

inline void compositeF(float *d, const float *s, const float *blended, float as, int colours)
{
    const float ab = d[colours];
    // Over an opaque pixel, or with an opaque layer pixel, the result is exactly opaque: float
    // rounding must not turn an opaque document into a transparent one.
    const float ao = ab >= 1.0f || as >= 1.0f ? 1.0f : as + ab - as * ab;
    if (ao <= 0)
        return;
    // A division by exactly 1 gives its dividend: the common opaque result needs none.
    const bool unit = ao == 1.0f;
    const float wS = unit ? as * (1 - ab) : as * (1 - ab) / ao;
    const float wB = unit ? as * ab : as * ab / ao;
    const float wD = unit ? (1 - as) * ab : (1 - as) * ab / ao;
    for (int c = 0; c < colours; ++c)
        d[c] = wS * s[c] + wB * blended[c] + wD * d[c];
    d[colours] = ao;
}

// How an 8-bit row gets its blended colour: the layer's own (normal, dissolve), a table of the
// separable mode, or the formula of a mode of whole colours.
enum class Blend8 { Plain, Table, Whole };

// The row loop for one number of colours and one kind of blend, so that neither is decided again
// for every pixel.
template <int Colours, Blend8 Kind>
void blendRow8(BlendMode mode, uchar *dst, const uchar *const *src, const uchar *alpha, qint64 n, const uchar *table)
{
    constexpr int stride = Colours + 1;
    for (qint64 x = 0; x < n; ++x, dst += stride) {
        const int as = alpha[x];
        if (as == 0)
            continue;
        int s[4];
        int blended[4];
        for (int c = 0; c < Colours; ++c)
            s[c] = src[c][x];
        if constexpr (Kind == Blend8::Table) {
            for (int c = 0; c < Colours; ++c)
                blended[c] = table[dst[c] * 256 + s[c]];
        } else if constexpr (Kind == Blend8::Whole) {
            double bd[4];
            double sd[4];
            double out[4];
            for (int c = 0; c < Colours; ++c) {
                bd[c] = dst[c] / 255.0;
                sd[c] = s[c] / 255.0;
            }
            blendWholeColor(mode, Colours, bd, sd, out);
            for (int c = 0; c < Colours; ++c)
                blended[c] = int(std::lround(std::min(1.0, std::max(0.0, out[c])) * 255.0));
        }
        // Normal takes the layer's colour as it is, without a copy.
        composite8(dst, s, Kind == Blend8::Plain ? s : blended, as, Colours);
    }
}

template <int Colours> void blendRow8(BlendMode mode, uchar *dst, const uchar *const *src, const uchar *alpha, qint64 n)
{
    if (mode == BlendMode::Normal || mode == BlendMode::Dissolve)
        blendRow8<Colours, Blend8::Plain>(mode, dst, src, alpha, n, nullptr);
    else if (isNonSeparable(mode))
        blendRow8<Colours, Blend8::Whole>(mode, dst, src, alpha, n, nullptr);
    else
        blendRow8<Colours, Blend8::Table>(mode, dst, src, alpha, n, blendTable(mode));
}

// One row of a layer onto one row of the canvas: src[c] the layer's colour rows, alpha its
// effective alpha (opacity, masks and clipping applied).
void blendRow(BlendMode mode, uchar *dst, int colours, const uchar *const *src, const uchar *alpha, qint64 n)
{
    if (colours == 1)
        blendRow8<1>(mode, dst, src, alpha, n);
    else if (colours == 3)
        blendRow8<3>(mode, dst, src, alpha, n);
    else
        blendRow8<4>(mode, dst, src, alpha, n);
}

// The float row loop for one number of colours, known to the compiler.
template <int Colours> void blendRowF(BlendMode mode, float *dst, const float *const *src, const float *alpha, qint64 n)
{
    constexpr int stride = Colours + 1;
    const bool whole = isNonSeparable(mode);
    for (qint64 x = 0; x < n; ++x, dst += stride) {
        const float as = alpha[x];
        if (as <= 0)
            continue;
        float s[4];
        float blended[4];
        for (int c = 0; c < Colours; ++c)
            s[c] = src[c][x];
        if (whole) {
            blendWholeColor(mode, Colours, dst, s, blended);
        } else {
            for (int c = 0; c < Colours; ++c)
                blended[c] = blendChannel(mode, dst[c], s[c]);
        }
        compositeF(dst, s, blended, as, Colours);
    }
}

void blendRow(BlendMode mode, float *dst, int colours, const float *const *src, const float *alpha, qint64 n)
{
    if (colours == 1)
        blendRowF<1>(mode, dst, src, alpha, n);
    else if (colours == 3)
        blendRowF<3>(mode, dst, src, alpha, n);
    else
        blendRowF<4>(mode, dst, src, alpha, n);
}

// Dissolve draws each pixel fully or not at all, with the alpha as its chance; the pattern is
// a hash of the position, so a document always looks the same.
template <typename T> void dissolveRow(T *alpha, qint64 n, qint64 x0, qint64 y)
{
    for (qint64 x = 0; x < n; ++x) {
        quint32 h = quint32(x0 + x) * 0x9E3779B1u ^ quint32(y) * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        const float chance = float(alpha[x]) / float(Sample<T>::Max);
        alpha[x] = (h & 0xFFFF) < quint32(chance * 65536.0f) ? T(Sample<T>::Max) : T(0);
    }
}

// ---- Canvas -----------------------------------------------------------------------------------

// The document's rows from top on, all of them or one band; rows are named by document row.
template <typename T> struct Canvas
{
    qint64 width = 0;
    qint64 height = 0;
    int stride = 0; // colours + alpha
    std::vector<T> px;
    qint64 top = 0;

    T *row(qint64 y) { return px.data() + size_t((y - top) * width * stride); }
    const T *row(qint64 y) const { return px.data() + size_t((y - top) * width * stride); }
    qint64 bottom() const { return top + height; }
    LayerRect rect() const { return LayerRect { qint32(top), 0, qint32(top + height), qint32(width) }; }
};

// What a clipped layer is clipped to: the shape of the base layer below it.
template <typename T> struct ClipBase
{
    bool present = false;
    bool hidden = false; // a hidden base hides its clipping group
    ChannelPlane<T> shape; // the base's effective alpha
};

// The layer's own alpha, its masks and clipping as one alpha row.
template <typename T> struct AlphaSources
{
    const ChannelPlane<T> *transparency = nullptr;
    const ChannelPlane<T> *mask = nullptr;
    const LayerMask *maskInfo = nullptr;
    const ChannelPlane<T> *clip = nullptr;
    T opacity = T(Sample<T>::Max);
};

template <typename T> T planeValue(const ChannelPlane<T> &plane, qint64 x, qint64 y, T outside)
{
    if (!plane.rect.contains(x, y))
        return outside;
    return plane.row(y)[x - plane.rect.left];
}

template <typename T> void buildAlphaRow(const AlphaSources<T> &sources, qint64 x0, qint64 n, qint64 y, T *alpha)
{
    if (sources.transparency)
        std::copy(sources.transparency->row(y) + (x0 - sources.transparency->rect.left),
            sources.transparency->row(y) + (x0 - sources.transparency->rect.left) + n, alpha);
    else
        std::fill(alpha, alpha + n, T(Sample<T>::Max));
    if (sources.opacity != T(Sample<T>::Max))
        for (qint64 x = 0; x < n; ++x)
            alpha[x] = Sample<T>::scale(alpha[x], sources.opacity);
    if (sources.mask) {
        const LayerMask &info = *sources.maskInfo;
        const T outside = sizeof(T) == 1 ? T(info.defaultColor) : T(info.defaultColor / 255.0f);
        for (qint64 x = 0; x < n; ++x) {
            T m = planeValue(*sources.mask, x0 + x, y, outside);
            if (info.inverted())
                m = Sample<T>::invert(m);
            alpha[x] = Sample<T>::scale(alpha[x], m);
        }
    }
    if (sources.clip)
        for (qint64 x = 0; x < n; ++x)
            alpha[x] = Sample<T>::scale(alpha[x], planeValue(*sources.clip, x0 + x, y, T(0)));
}

// ---- Compositor -------------------------------------------------------------------------------

// Where the compositor gets the samples of a channel inside a window: decoded whole from the
// input, or one band after another.
template <typename T> class ChannelSource
{
public:
    virtual ~ChannelSource() = default;
    virtual bool read(
        const LayerChannel &channel, const LayerRect &channelRect, const LayerRect &window, ChannelPlane<T> *plane)
        = 0;
};

template <typename T> class WholeChannels : public ChannelSource<T>
{
public:
    WholeChannels(LayerInput &in, const Header &header)
        : m_in(in)
        , m_header(header)
    { }
    bool read(const LayerChannel &channel, const LayerRect &channelRect, const LayerRect &window,
        ChannelPlane<T> *plane) override
    {
        return readChannelPlane(m_in, m_header, channel, channelRect, window, plane);
    }

private:
    LayerInput &m_in;
    const Header &m_header;
};

// A group is a "group end" marker, its layers above it, and the group's own record last: per
// record, the index of the record that closes the group it opens, or -1.
std::vector<qint64> groupClosers(const std::vector<LayerRecord> &layers)
{
    std::vector<qint64> closer(layers.size(), -1);
    std::vector<size_t> open;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].section == SectionType::GroupEnd) {
            open.push_back(i);
        } else if (layers[i].isGroup() && !open.empty()) {
            closer[open.back()] = qint64(i);
            open.pop_back();
        }
    }
    return closer;
}

template <typename T> class Compositor
{
public:
    Compositor(ChannelSource<T> &source, const Header &header, const LayerInfo &info)
        : m_source(source)
        , m_header(header)
        , m_layers(info.layers)
        , m_globalAngle(info.globalAngle)
        , m_colours(header.color_mode == RGB  ? 3
                  : header.color_mode == CMYK ? 4
                                              : 1)
    { }

    // Composites the rows of result, the whole document or a band of it. False when a channel
    // cannot be read; failedLayer() names its record.
    bool run(Canvas<T> &result);
    size_t failedLayer() const { return m_failed; }
    int pixelless() const { return m_pixelless; }
    int unknownModes() const { return m_unknownModes; }

private:
    struct Group
    {
        Canvas<T> canvas;
        size_t header = 0; // the record that closes it
        bool hidden = false;
        bool passThrough = false;
        ClipBase<T> base;
        // A pass-through group that is a clipping base: the union of the shapes drawn inside it,
        // one value a pixel of the canvas, since its layers leave no shape of their own.
        ChannelPlane<T> coverage;
        bool tracksCoverage = false;
    };

    Canvas<T> &current() { return m_groups.empty() ? *m_root : m_groups.back().canvas; }
    ClipBase<T> &currentBase() { return m_groups.empty() ? m_rootBase : m_groups.back().base; }
    bool insideHidden() const { return !m_groups.empty() && m_groups.back().hidden; }

    void matchGroups();
    void openGroup(size_t header);
    bool closeGroup();
    bool drawLayer(size_t index);
    bool readMask(const LayerRecord &layer, const LayerRect &window, ChannelPlane<T> *plane, const LayerMask **info);
    void blendPixels(const LayerRecord &layer, const std::vector<ChannelPlane<T>> &colour, const AlphaSources<T> &alpha,
        const LayerRect &window, ChannelPlane<T> *shape);
    void blendGroup(const Group &group, const LayerRecord &header, const ChannelPlane<T> *mask, const LayerMask *info,
        ChannelPlane<T> *shape);
    void mixPassThrough(const Group &group, const ChannelPlane<T> *mask, const LayerMask *info, T opacity);
    void cover(const T *alpha, qint64 x0, qint64 n, qint64 y);
    bool isClippingBase(size_t record) const { return record + 1 < m_layers.size() && m_layers[record + 1].clipped; }
    T opacityOf(const LayerRecord &layer) const;
    enum class EffectStage { Below, Overlay, Above };
    void drawEffects(const LayerRecord &layer, EffectStage stage, const EffectPlane &shape, const ChannelPlane<T> *clip,
        std::vector<ChannelPlane<T>> &colour);
    void blendEffect(
        const LayerEffect &effect, const EffectPlane &coverage, const ChannelPlane<T> *clip, float opacity);

    ChannelSource<T> &m_source;
    const Header &m_header;
    const std::vector<LayerRecord> &m_layers;
    const double m_globalAngle;
    const int m_colours;
    std::vector<qint64> m_closer; // per record: the index of the record that closes its group, or -1
    std::vector<Group> m_groups;
    Canvas<T> *m_root = nullptr;
    ClipBase<T> m_rootBase;
    int m_pixelless = 0;
    int m_unknownModes = 0;
    size_t m_failed = 0;
};

template <typename T> void Compositor<T>::matchGroups()
{
    m_closer = groupClosers(m_layers);
}

template <typename T> T Compositor<T>::opacityOf(const LayerRecord &layer) const
{
    if constexpr (sizeof(T) == 1)
        return T(mul255(layer.opacity, layer.fillOpacity));
    else
        return T(layer.opacity / 255.0f * (layer.fillOpacity / 255.0f));
}

template <typename T> void Compositor<T>::openGroup(size_t header)
{
    const LayerRecord &record = m_layers[header];
    Group group;
    group.header = header;
    group.hidden = insideHidden() || record.hidden();
    group.passThrough = record.mode == BlendMode::PassThrough;
    if (!group.hidden) {
        if (group.passThrough) {
            group.canvas = current();
            if (isClippingBase(header)) {
                group.tracksCoverage = true;
                group.coverage.rect = current().rect();
                group.coverage.samples.assign(size_t(current().width * current().height), T(0));
            }
        } else {
            group.canvas = Canvas<T> { current().width, current().height, current().stride, {}, current().top };
            group.canvas.px.assign(current().px.size(), T(0));
        }
    }
    m_groups.push_back(std::move(group));
}

// The mask a layer's pixels go through: the real user mask where a vector mask is present too,
// otherwise the user mask, and none when it is missing or disabled.
inline qint16 maskChannel(const LayerRecord &layer)
{
    return layer.realMask.present && layer.channel(RealUserMaskChannel) ? RealUserMaskChannel : UserMaskChannel;
}

inline const LayerMask *usedMask(const LayerRecord &layer)
{
    const LayerMask &mask = maskChannel(layer) == RealUserMaskChannel ? layer.realMask : layer.mask;
    if (!layer.channel(maskChannel(layer)) || !mask.present || mask.disabled())
        return nullptr;
    return &mask;
}

template <typename T>
bool Compositor<T>::readMask(
    const LayerRecord &layer, const LayerRect &window, ChannelPlane<T> *plane, const LayerMask **info)
{
    *info = usedMask(layer);
    return !*info || m_source.read(*layer.channel(maskChannel(layer)), (*info)->rect, window, plane);
}

template <typename T> bool Compositor<T>::closeGroup()
{
    Group group = std::move(m_groups.back());
    m_groups.pop_back();
    const LayerRecord &header = m_layers[group.header];
    // A group is the base of the layers clipped to it above: a hidden one hides them, an
    // isolated one clips them to its own shape, a pass-through one to the union of the shapes
    // drawn inside it; each through the group's mask and opacity.
    ClipBase<T> &base = currentBase();
    base = ClipBase<T>();
    const bool isBase = isClippingBase(group.header);
    if (group.hidden) {
        base.hidden = true;
        return true;
    }
    ChannelPlane<T> mask;
    const LayerMask *info = nullptr;
    if (!readMask(header, current().rect(), &mask, &info))
        return false;
    if (group.passThrough) {
        mixPassThrough(group, info ? &mask : nullptr, info, opacityOf(header));
        if (group.tracksCoverage) {
            AlphaSources<T> sources;
            sources.transparency = &group.coverage;
            sources.mask = info ? &mask : nullptr;
            sources.maskInfo = info;
            sources.opacity = opacityOf(header);
            const Canvas<T> &parent = current();
            base.shape.rect = parent.rect();
            base.shape.samples.resize(size_t(parent.width * parent.height));
            for (qint64 y = parent.top; y < parent.bottom(); ++y)
                buildAlphaRow(sources, 0, parent.width, y, base.shape.samples.data() + (y - parent.top) * parent.width);
            base.present = true;
        }
    } else {
        blendGroup(group, header, info ? &mask : nullptr, info, isBase ? &base.shape : nullptr);
        base.present = isBase;
    }
    return true;
}

// Adds an alpha row drawn onto the current canvas to the coverage of the pass-through clipping
// bases it reaches: the open groups out to the first isolated one, whose own drawing adds to
// them when it closes.
template <typename T> void Compositor<T>::cover(const T *alpha, qint64 x0, qint64 n, qint64 y)
{
    for (auto group = m_groups.rbegin(); group != m_groups.rend() && group->passThrough; ++group) {
        if (!group->tracksCoverage)
            continue;
        const ChannelPlane<T> &plane = group->coverage;
        T *c = group->coverage.samples.data() + size_t((y - plane.rect.top) * plane.rect.width() + x0);
        for (qint64 x = 0; x < n; ++x)
            c[x] = T(c[x] + alpha[x] - Sample<T>::scale(c[x], alpha[x]));
    }
}

// A pass-through group's layers were drawn onto a copy of the backdrop; its opacity and mask
// mix that copy back.
template <typename T>
void Compositor<T>::mixPassThrough(const Group &group, const ChannelPlane<T> *mask, const LayerMask *info, T opacity)
{
    Canvas<T> &parent = current();
    if (!mask && opacity == T(Sample<T>::Max)) {
        parent.px = group.canvas.px;
        return;
    }
    AlphaSources<T> sources;
    sources.mask = mask;
    sources.maskInfo = info;
    sources.opacity = opacity;
    std::vector<T> weight(size_t(parent.width));
    for (qint64 y = parent.top; y < parent.bottom(); ++y) {
        buildAlphaRow(sources, 0, parent.width, y, weight.data());
        T *d = parent.row(y);
        const T *s = group.canvas.row(y);
        for (qint64 x = 0; x < parent.width; ++x) {
            const float w = float(weight[size_t(x)]) / float(Sample<T>::Max);
            for (int c = 0; c < parent.stride; ++c) {
                const size_t i = size_t(x * parent.stride + c);
                d[i] = T(float(d[i]) + (float(s[i]) - float(d[i])) * w + (sizeof(T) == 1 ? 0.5f : 0.0f));
            }
        }
    }
}

// An isolated group's canvas is drawn onto its parent as one layer; shape, when given, gets the
// group's effective alpha as a clipping base.
template <typename T>
void Compositor<T>::blendGroup(const Group &group, const LayerRecord &header, const ChannelPlane<T> *mask,
    const LayerMask *info, ChannelPlane<T> *shape)
{
    Canvas<T> &parent = current();
    const Canvas<T> &source = group.canvas;
    std::vector<std::vector<T>> rows(size_t(m_colours), std::vector<T>(size_t(parent.width)));
    std::vector<const T *> src;
    for (const auto &r : rows)
        src.push_back(r.data());
    std::vector<T> alpha(size_t(parent.width));
    std::vector<T> own(size_t(parent.width));
    AlphaSources<T> sources;
    sources.mask = mask;
    sources.maskInfo = info;
    sources.opacity = opacityOf(header);
    if (shape) {
        shape->rect = parent.rect();
        shape->samples.resize(size_t(parent.width * parent.height));
    }
    for (qint64 y = parent.top; y < parent.bottom(); ++y) {
        const T *s = source.row(y);
        for (qint64 x = 0; x < parent.width; ++x) {
            for (int c = 0; c < m_colours; ++c)
                rows[size_t(c)][size_t(x)] = s[x * source.stride + c];
            own[size_t(x)] = s[x * source.stride + m_colours];
        }
        buildAlphaRow(sources, 0, parent.width, y, alpha.data());
        for (qint64 x = 0; x < parent.width; ++x)
            alpha[size_t(x)] = Sample<T>::scale(alpha[size_t(x)], own[size_t(x)]);
        if (shape)
            std::copy(alpha.begin(), alpha.end(), shape->samples.begin() + (y - parent.top) * parent.width);
        if (header.mode == BlendMode::Dissolve)
            dissolveRow(alpha.data(), parent.width, 0, y);
        cover(alpha.data(), 0, parent.width, y);
        blendRow(header.mode, parent.row(y), m_colours, src.data(), alpha.data(), parent.width);
    }
}

template <typename T>
void Compositor<T>::blendPixels(const LayerRecord &layer, const std::vector<ChannelPlane<T>> &colour,
    const AlphaSources<T> &alpha, const LayerRect &window, ChannelPlane<T> *shape)
{
    Canvas<T> &canvas = current();
    const qint64 n = window.width();
    std::vector<T> alphaRow(static_cast<size_t>(n));
    std::vector<const T *> src(static_cast<size_t>(m_colours));
    if (shape) {
        shape->rect = window;
        shape->samples.resize(size_t(n * window.height()));
    }
    for (qint64 y = window.top; y < window.bottom; ++y) {
        buildAlphaRow(alpha, window.left, n, y, alphaRow.data());
        if (shape)
            std::copy(alphaRow.begin(), alphaRow.end(), shape->samples.begin() + (y - window.top) * n);
        if (layer.mode == BlendMode::Dissolve)
            dissolveRow(alphaRow.data(), n, window.left, y);
        cover(alphaRow.data(), window.left, n, y);
        for (int c = 0; c < m_colours; ++c)
            src[size_t(c)] = colour[size_t(c)].row(y);
        blendRow(
            layer.mode, canvas.row(y) + qint64(window.left) * canvas.stride, m_colours, src.data(), alphaRow.data(), n);
    }
}

template <typename T> bool Compositor<T>::drawLayer(size_t index)
{
    const LayerRecord &layer = m_layers[index];
    ClipBase<T> &base = currentBase();
    if (!layer.clipped)
        base = ClipBase<T>();
    if (insideHidden())
        return true;
    if (layer.pixelless) {
        ++m_pixelless;
        return true;
    }
    if (layer.clipped && base.hidden)
        return true;
    if (layer.hidden()) {
        if (!layer.clipped)
            base.hidden = true;
        return true;
    }
    const LayerRect window = layer.rect.intersected(current().rect());
    const bool isBase = !layer.clipped && index + 1 < m_layers.size() && m_layers[index + 1].clipped;
    if (!layer.knownMode)
        ++m_unknownModes;
    if (window.isEmpty()) { // nothing of it inside the document, nor of what is clipped to it
        base.present = isBase;
        return true;
    }
    std::vector<ChannelPlane<T>> colour(static_cast<size_t>(m_colours));
    ChannelPlane<T> transparency;
    ChannelPlane<T> mask;
    AlphaSources<T> alpha;
    const LayerMask *maskInfo = usedMask(layer);
    // The channels in the order the file stores them, so that a pipe is read front to back.
    for (const LayerChannel &channel : layer.channels) {
        bool ok = true;
        if (channel.id >= 0 && channel.id < m_colours) {
            ok = m_source.read(channel, layer.rect, window, &colour[size_t(channel.id)]);
        } else if (channel.id == TransparencyChannel) {
            ok = m_source.read(channel, layer.rect, window, &transparency);
            alpha.transparency = &transparency;
        } else if (maskInfo && channel.id == maskChannel(layer)) {
            ok = m_source.read(channel, maskInfo->rect, window, &mask);
            alpha.mask = &mask;
            alpha.maskInfo = maskInfo;
        }
        if (!ok)
            return false;
    }
    for (ChannelPlane<T> &plane : colour) { // a missing colour channel is 0
        plane.rect = window;
        plane.samples.resize(size_t(window.width() * window.height()));
    }
    const ChannelPlane<T> *clip = layer.clipped && base.present ? &base.shape : nullptr;
    EffectPlane shape; // the layer's pixels as its effects see them: transparency and mask only
    const bool styled = layer.effects && !layer.effects->effects.empty();
    if (styled) {
        shape.rect = window;
        shape.values.resize(size_t(window.width() * window.height()));
        std::vector<T> row(static_cast<size_t>(window.width()));
        for (qint64 y = window.top; y < window.bottom; ++y) {
            buildAlphaRow(alpha, window.left, window.width(), y, row.data());
            for (qint64 x = 0; x < window.width(); ++x)
                shape.values[size_t((y - window.top) * window.width() + x)]
                    = float(row[size_t(x)]) / float(Sample<T>::Max);
        }
        drawEffects(layer, EffectStage::Below, shape, clip, colour);
        drawEffects(layer, EffectStage::Overlay, shape, clip, colour);
    }
    alpha.opacity = opacityOf(layer);
    alpha.clip = clip;
    blendPixels(layer, colour, alpha, window, isBase ? &base.shape : nullptr);
    if (styled)
        drawEffects(layer, EffectStage::Above, shape, clip, colour);
    if (isBase)
        base.present = true;
    return true;
}

// ---- Layer effects ----------------------------------------------------------------------------
// Shadows, glows and outside strokes go below the layer's pixels, the colour overlay into them,
// inside and centred strokes above them (the order and the approximation are psdeffects.h's).
// The effects' alpha is the layer's opacity, not its fill opacity.

template <typename T>
void Compositor<T>::drawEffects(const LayerRecord &layer, EffectStage stage, const EffectPlane &shape,
    const ChannelPlane<T> *clip, std::vector<ChannelPlane<T>> &colour)
{
    const LayerRect area = effectReach(*layer.effects, shape.rect, m_globalAngle).intersected(current().rect());
    for (const LayerEffect &effect : layer.effects->effects) {
        const bool below = effect.kind == EffectKind::DropShadow || effect.kind == EffectKind::OuterGlow
            || (effect.kind == EffectKind::Stroke && effect.position == StrokePosition::Outside);
        // The overlay is mixed into an opaque fill's colour; under a lower fill opacity, which does
        // not hide it, it is drawn above the layer's pixels instead.
        if (effect.kind == EffectKind::ColorOverlay && layer.fillOpacity == 255) {
            if (stage != EffectStage::Overlay)
                continue;
            float c[4];
            effectColor(effect.color, m_colours, c);
            const float weight = float(effect.opacity);
            const bool whole = isNonSeparable(effect.mode);
            for (size_t i = 0; i < shape.values.size(); ++i) {
                float b[4];
                float blended[4];
                for (int k = 0; k < m_colours; ++k)
                    b[k] = float(colour[size_t(k)].samples[i]) / float(Sample<T>::Max);
                if (whole)
                    blendWholeColor(effect.mode, m_colours, b, c, blended);
                else
                    for (int k = 0; k < m_colours; ++k)
                        blended[k] = blendChannel(effect.mode, b[k], c[k]);
                for (int k = 0; k < m_colours; ++k) {
                    const float v = std::clamp(b[k] + (blended[k] - b[k]) * weight, 0.0f, 1.0f);
                    colour[size_t(k)].samples[i] = sizeof(T) == 1 ? T(v * 255.0f + 0.5f) : T(v);
                }
            }
            continue;
        }
        if ((stage == EffectStage::Below) != below || stage == EffectStage::Overlay)
            continue;
        EffectPlane coverage;
        renderEffect(effect, shape, area, m_globalAngle, layer.fillOpacity / 255.0, &coverage);
        blendEffect(effect, coverage, clip, layer.opacity / 255.0f);
    }
}

template <typename T>
void Compositor<T>::blendEffect(
    const LayerEffect &effect, const EffectPlane &coverage, const ChannelPlane<T> *clip, float opacity)
{
    const LayerRect &r = coverage.rect;
    if (r.isEmpty())
        return;
    Canvas<T> &canvas = current();
    const qint64 n = r.width();
    float c[4];
    effectColor(effect.color, m_colours, c);
    const auto sample = [](float v) { return sizeof(T) == 1 ? T(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f) : T(v); };
    std::vector<std::vector<T>> rows(static_cast<size_t>(m_colours));
    std::vector<const T *> src;
    for (int k = 0; k < m_colours; ++k) {
        rows[size_t(k)].assign(size_t(n), sample(c[k]));
        src.push_back(rows[size_t(k)].data());
    }
    std::vector<T> alpha(static_cast<size_t>(n));
    const float weight = float(effect.opacity) * opacity;
    for (qint64 y = r.top; y < r.bottom; ++y) {
        const float *cover = coverage.values.data() + (y - r.top) * n;
        for (qint64 x = 0; x < n; ++x) {
            float a = cover[x] * weight;
            if (clip)
                a *= float(planeValue(*clip, r.left + x, y, T(0))) / float(Sample<T>::Max);
            alpha[size_t(x)] = sample(a);
        }
        if (effect.mode == BlendMode::Dissolve)
            dissolveRow(alpha.data(), n, r.left, y);
        blendRow(effect.mode, canvas.row(y) + qint64(r.left) * canvas.stride, m_colours, src.data(), alpha.data(), n);
    }
}

template <typename T> bool Compositor<T>::run(Canvas<T> &result)
{
    // Every band walks the whole stack afresh.
    m_root = &result;
    m_groups.clear();
    m_rootBase = ClipBase<T>();
    m_pixelless = 0;
    m_unknownModes = 0;
    matchGroups();
    for (size_t i = 0; i < m_layers.size(); ++i) {
        const LayerRecord &layer = m_layers[i];
        bool ok = true;
        if (layer.section == SectionType::GroupEnd && m_closer[i] >= 0)
            openGroup(size_t(m_closer[i]));
        else if (layer.isGroup() && !m_groups.empty() && m_groups.back().header == i)
            ok = closeGroup();
        else if (layer.section == SectionType::Layer)
            ok = drawLayer(i);
        if (!ok) {
            m_failed = i;
            return false;
        }
    }
    return true;
}

// The messages of a finished composite: layers that were skipped or drawn as normal.
void reportSkipped(int pixelless, int unknownModes)
{
    if (pixelless > 0)
        qDebug() << "Skipped layers without pixel data (adjustment or fill layers):" << pixelless;
    if (unknownModes > 0)
        qDebug() << "Composited layers of unknown blend modes as normal:" << unknownModes;
}

// ---- Bounds -----------------------------------------------------------------------------------

int groupDepth(const std::vector<LayerRecord> &layers)
{
    int depth = 0;
    int deepest = 0;
    for (const LayerRecord &layer : layers) {
        if (layer.section == SectionType::GroupEnd)
            deepest = std::max(deepest, ++depth);
        else if (layer.isGroup() && depth > 0)
            --depth;
    }
    return deepest;
}

// The work of a composite, counted in channel samples as XCF counts layer pixels: what the layers'
// channels decode, with every group's canvas once more for drawing it onto its parent, against a
// budget of WorkPerCanvasPixel layer pixels for each pixel of the canvas, at least
// MinimumWorkBudget, and with a host allocation limit at most WorkPerLimitByte per byte of it.
// A layer pixel is a sample of each colour channel and one of alpha. A real document of up to 256
// layers the size of its canvas stays inside, and under Qt's default limit of 128 MiB so does a
// 12-megapixel one of 150 (the cap is then 2^31 layer pixels); one whose layers are huge beside
// its canvas, or many thousands, is refused before any of them is decoded.
constexpr qint64 WorkPerCanvasPixel = 256;
constexpr qint64 MinimumWorkBudget = qint64(1) << 26;
constexpr qint64 WorkPerLimitByte = 16;
// What a layer costs beyond its samples: its record, and for one that is drawn its planes and
// row loops.
constexpr qint64 LayerRecordWork = 64;
constexpr qint64 DrawnLayerWork = 4096;

qint64 workBudget(const Header &header, int colours)
{
    const qint64 canvas = qint64(header.width) * header.height;
    qint64 budget = std::max(WorkPerCanvasPixel * canvas, MinimumWorkBudget);
    const qint64 limitBytes = Frame::allocationBudget();
    if (limitBytes > 0)
        budget = std::min(budget, WorkPerLimitByte * limitBytes);
    return budget * (colours + 1);
}

// The compression field of a channel, where the device can go back to it; -1 where it cannot.
int peekCompression(QIODevice *device, const LayerChannel &channel)
{
    if (device->isSequential() || channel.length < 2 || channel.offset < 0 || channel.offset > device->size()
        || !device->seek(channel.offset))
        return -1;
    uchar field[2];
    if (device->read(reinterpret_cast<char *>(field), 2) != 2)
        return -1;
    return qFromBigEndian<quint16>(field);
}

// The samples a channel's readers decode for a layer drawn inside window: raw and PackBits rows
// are decoded only inside it (each whole), a zlib stream is inflated to its end. A compression
// not known beforehand counts as a zlib stream.
qint64 channelWork(int compression, const LayerRect &channelRect, const LayerRect &window)
{
    if (compression == Raw || compression == PackBits)
        return channelRect.intersected(window).height() * channelRect.width();
    return channelRect.width() * channelRect.height();
}

// The work of the composite, walking the stack as the compositor does, so that what it never
// decodes (hidden layers and groups, layers outside the document, unused channels) costs
// nothing. On a random-access device each counted channel's compression is looked at (the
// device is put back afterwards); on a pipe every channel counts whole. The walk stops once the
// budget is passed.
qint64 surveyWork(QIODevice *device, const Header &header, const LayerInfo &info, int colours, qint64 budget)
{
    const std::vector<LayerRecord> &layers = info.layers;
    const std::vector<qint64> closers = groupClosers(layers);
    const LayerRect document { 0, 0, qint32(header.height), qint32(header.width) };
    const qint64 canvasSamples = qint64(header.width) * header.height * (colours + 1);
    const qint64 start = device->pos();
    struct Open
    {
        qint64 closer;
        bool hidden;
    };
    std::vector<Open> groups;
    qint64 work = 0;
    auto maskWork = [&](const LayerRecord &layer, const LayerRect &window) {
        const LayerMask *mask = usedMask(layer);
        if (!mask)
            return qint64(0);
        const LayerChannel *channel = layer.channel(maskChannel(layer));
        return channelWork(peekCompression(device, *channel), mask->rect, window);
    };
    for (size_t i = 0; i < layers.size() && work <= budget; ++i) {
        const LayerRecord &layer = layers[i];
        const bool insideHidden = !groups.empty() && groups.back().hidden;
        work += LayerRecordWork;
        if (layer.section == SectionType::GroupEnd && closers[i] >= 0) {
            groups.push_back(Open { closers[i], insideHidden || layers[size_t(closers[i])].hidden() });
            continue;
        }
        if (layer.isGroup() && !groups.empty() && groups.back().closer == qint64(i)) {
            groups.pop_back();
            if (!insideHidden)
                work += canvasSamples + maskWork(layer, document);
            continue;
        }
        if (layer.section != SectionType::Layer || insideHidden || layer.pixelless || layer.hidden())
            continue;
        const LayerRect window = layer.rect.intersected(document);
        if (window.isEmpty())
            continue;
        work += DrawnLayerWork + maskWork(layer, window);
        for (const LayerChannel &channel : layer.channels)
            if (channel.id == TransparencyChannel || (channel.id >= 0 && channel.id < colours))
                work += channelWork(peekCompression(device, channel), layer.rect, window);
    }
    // Effects are drawn from the layer's shape over the area they reach.
    qint64 effectBytes = 0;
    qint64 effectWork = 0;
    effectCosts(info, document, &effectBytes, &effectWork);
    work += effectWork;
    if (!device->isSequential())
        device->seek(start);
    return work;
}

bool withinWorkBudget(QIODevice *device, const Header &header, const LayerInfo &info, int colours)
{
    const qint64 budget = workBudget(header, colours);
    const qint64 work = surveyWork(device, header, info, colours, budget);
    if (work > budget) {
        qWarning() << "Too many layer samples to composite:" << work << "for a budget of" << budget
                   << "samples for this canvas and allocation limit";
        return false;
    }
    return true;
}

// The canvas of a band holds about this much, and at least one row.
constexpr qint64 BandBytes = 1 << 20;

qint64 bandRowsOf(const Header &header, int colours, int sampleBytes)
{
    const qint64 rowBytes = std::max<qint64>(1, qint64(header.width) * (colours + 1) * sampleBytes);
    return std::clamp<qint64>(BandBytes / rowBytes, 1, std::max<qint64>(1, header.height));
}

// The memory a composite holds at once besides the result image, which the host checks on its
// own: a canvas and one per level of open groups, and one layer's planes (its channels and the
// clipping shape). Read whole, these are the document's size; in bands, a band's.
struct CompositeMemory
{
    qint64 whole = 0;
    qint64 band = 0;
};

CompositeMemory compositeMemory(const Header &header, const LayerInfo &info, int colours, int sampleBytes)
{
    const qint64 width = header.width;
    const qint64 bandRows = bandRowsOf(header, colours, sampleBytes);
    const qint64 pixelBytes = qint64(colours + 1) * sampleBytes;
    const LayerRect document { 0, 0, qint32(header.height), qint32(header.width) };
    qint64 largestLayer = 0;
    qint64 largestBand = 0;
    for (const LayerRecord &layer : info.layers) {
        const LayerRect window = layer.rect.intersected(document);
        const qint64 planes = qint64(layer.channels.size() + 1);
        largestLayer = std::max(largestLayer, window.width() * window.height() * planes);
        largestBand = std::max(largestBand, window.width() * std::min(window.height(), bandRows) * planes);
    }
    const qint64 levels = 1 + groupDepth(info.layers);
    // A group that is a clipping base keeps its shape, a plane of the canvas, and a pass-through
    // one gathers it while open, a plane at each level.
    qint64 groupShape = 0;
    for (size_t i = 0; i + 1 < info.layers.size(); ++i)
        if (info.layers[i].isGroup() && info.layers[i + 1].clipped)
            groupShape = sampleBytes * (1 + levels);
    qint64 effectBytes = 0;
    qint64 effectWork = 0;
    effectCosts(info, document, &effectBytes, &effectWork);
    CompositeMemory memory;
    memory.whole
        = width * header.height * (pixelBytes * levels + groupShape) + largestLayer * sampleBytes + effectBytes;
    memory.band = width * bandRows * (pixelBytes * levels + groupShape) + largestBand * sampleBytes;
    return memory;
}

bool withinMemory(qint64 bytes)
{
    if (!Frame::withinBudget(bytes, Frame::allocationBudget())) {
        qWarning() << "Compositing the layers needs more memory than the allocation limit allows:" << bytes;
        return false;
    }
    return true;
}

// ---- Result image -----------------------------------------------------------------------------

template <typename T> bool hasTransparency(const Canvas<T> &canvas)
{
    const int a = canvas.stride - 1;
    for (size_t i = size_t(a); i < canvas.px.size(); i += size_t(canvas.stride))
        if (canvas.px[i] < T(Sample<T>::Max))
            return true;
    return false;
}

QImage::Format resultFormat(const Header &header, bool transparent)
{
    // Grey with alpha has no format of its own: straight RGBA keeps the canvas's grey exact at
    // every alpha, which premultiplied values would not.
    if (header.color_mode == Grayscale && transparent)
        return header.depth == 8 ? QImage::Format_RGBA8888 : QImage::Format_RGBA64;
    Header merged = header;
    merged.channel_count = quint16((header.color_mode == CMYK ? 4 : 3) + (transparent ? 1 : 0));
    if (header.color_mode == Grayscale)
        merged.channel_count = 1;
    return chooseImageFormat(merged, transparent);
}

// A value from 0 to 1 as an N-bit sample.
inline int toSample(float v, int N)
{
    return int(std::min(1.0f, std::max(0.0f, v)) * float(N) + 0.5f);
}

template <typename T> int sampleOf(T v, int N)
{
    if constexpr (sizeof(T) == 1)
        return N == 255 ? v : v * 257;
    else
        return toSample(v, N);
}

// The canvas pixel x of row p as (r, g, b, a) on the scale N.
template <typename T> void pixelAsRgb(const T *p, int colours, int N, int out[4])
{
    const int a = sampleOf(p[colours], N);
    if (colours == 1) {
        out[0] = out[1] = out[2] = sampleOf(p[0], N);
    } else if (colours == 3) {
        for (int c = 0; c < 3; ++c)
            out[c] = sampleOf(p[c], N);
    } else {
        const int k = sampleOf(p[3], N);
        for (int c = 0; c < 3; ++c)
            out[c] = cmykToRgbComponent(sampleOf(p[c], N), k, N);
    }
    out[3] = a;
}

template <typename T> void storeRow(const T *p, int colours, qint64 width, QImage::Format format, uchar *line)
{
    const int stride = colours + 1;
    for (qint64 x = 0; x < width; ++x, p += stride) {
        int v[4];
        switch (format) {
        case QImage::Format_Grayscale8:
            line[x] = uchar(sampleOf(p[0], 255));
            break;
        case QImage::Format_Grayscale16:
            reinterpret_cast<quint16 *>(line)[x] = quint16(sampleOf(p[0], 65535));
            break;
        case QImage::Format_RGB888:
            pixelAsRgb(p, colours, 255, v);
            std::copy(v, v + 3, line + 3 * x);
            break;
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA8888_Premultiplied: {
            pixelAsRgb(p, colours, 255, v);
            const bool premultiplied = format == QImage::Format_RGBA8888_Premultiplied;
            for (int c = 0; c < 3; ++c)
                line[4 * x + c] = uchar(premultiplied || v[3] == 0 ? mul255(v[c], v[3]) : v[c]);
            line[4 * x + 3] = uchar(v[3]);
            break;
        }
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied: {
            pixelAsRgb(p, colours, 65535, v);
            auto *out = reinterpret_cast<quint16 *>(line) + 4 * x;
            const bool premultiplied = format == QImage::Format_RGBA64_Premultiplied;
            for (int c = 0; c < 3; ++c)
                out[c] = quint16(premultiplied || v[3] == 0 ? (qint64(v[c]) * v[3] + 32767) / 65535 : v[c]);
            out[3] = format == QImage::Format_RGBX64 ? 65535 : quint16(v[3]);
            break;
        }
        default: { // the float formats
            auto *out = reinterpret_cast<float *>(line) + 4 * x;
            const float a = format == QImage::Format_RGBX32FPx4 ? 1.0f : float(p[colours]);
            for (int c = 0; c < 3; ++c)
                out[c] = float(p[colours == 1 ? 0 : c]) * a;
            out[3] = a;
        }
        }
    }
}

// The rows of a canvas into lines of the image, their padding cleared.
template <typename T> void storeRows(const Canvas<T> &canvas, int colours, QImage::Format format, QImage &image)
{
    const qsizetype used = (qsizetype(image.width()) * image.depth() + 7) / 8;
    for (qint64 y = canvas.top; y < canvas.bottom(); ++y) {
        uchar *line = image.scanLine(int(y));
        storeRow(canvas.row(y), colours, canvas.width, format, line);
        std::memset(line + used, 0, size_t(image.bytesPerLine() - used));
    }
}

// ---- Compositing in bands ---------------------------------------------------------------------
// On a random-access device the document is composited a band of rows at a time straight into
// the result image: each band walks the whole stack, every layer decoding only its rows in the
// band (each channel's reader goes on where the band before left it), so that beside the image
// only a band of the canvas, of each open group and of one layer is held. Whatever this path
// cannot do exactly as reading the layers whole does, it leaves to that: it logs nothing, and a
// failure of any kind sends the document through the whole-layer path, which then reads and
// reports exactly as before.

// Channels read band after band: each channel's reader is opened when a band first reaches its
// layer, and finished (and dropped) after the band holding its last row, so that only the layers
// that reach into the next bands keep a reader. The readers' memory stays below what reading the
// layers whole would take (a document of thousands of small layers across one band boundary
// would otherwise keep thousands of zlib streams): beyond it the bands give up.
template <typename T> class BandChannels : public ChannelSource<T>
{
public:
    BandChannels(QIODevice *device, const Header &header, const LayerInfo &info, qint64 heldLimit)
        : m_device(device)
        , m_header(header)
        , m_heldLimit(heldLimit)
    {
        // Each channel by its number in the order of the file, found from the layer's vector.
        size_t count = 0;
        for (const LayerRecord &layer : info.layers) {
            if (!layer.channels.empty())
                m_firsts.emplace_back(layer.channels.data(), count);
            count += layer.channels.size();
        }
        std::sort(m_firsts.begin(), m_firsts.end(), byAddress);
        m_state.assign(count, Unopened);
    }

    bool read(const LayerChannel &channel, const LayerRect &channelRect, const LayerRect &window,
        ChannelPlane<T> *plane) override
    {
        const size_t index = indexOf(channel);
        if (m_state[index] == Finished) { // no rows left for this window
            plane->rect = channelRect.intersected(window);
            plane->samples.clear();
            return plane->rect.isEmpty();
        }
        if (m_state[index] == Unopened) {
            auto reader = std::make_unique<ChannelBandReader>(m_device, m_header, channel, channelRect);
            if (!reader->open())
                return false;
            m_held += reader->heldBytes();
            if (m_held > m_heldLimit)
                return false;
            m_open.emplace(index, std::move(reader));
            m_state[index] = Open;
        }
        return m_open.at(index)->read(window, plane, m_scratch);
    }

    // Finishes the readers whose rows all lie above row bottom.
    bool finishAbove(qint64 bottom)
    {
        for (auto it = m_open.begin(); it != m_open.end();) {
            if (it->second->rect().bottom > bottom) {
                ++it;
                continue;
            }
            if (!finishReader(it->first, *it->second))
                return false;
            it = m_open.erase(it);
        }
        return true;
    }

    // Goes through the rows after the last band, and leaves the device where reading the
    // channels whole, in the order of the stack, leaves it.
    bool finish()
    {
        for (auto &entry : m_open)
            if (!finishReader(entry.first, *entry.second))
                return false;
        m_open.clear();
        return !m_moved || m_device->seek(m_lastEnd);
    }

private:
    enum State : quint8 { Unopened, Open, Finished };
    using First = std::pair<const LayerChannel *, size_t>;

    static bool byAddress(const First &a, const First &b)
    {
        return std::less<const LayerChannel *>()(a.first, b.first);
    }

    size_t indexOf(const LayerChannel &channel) const
    {
        // The last layer whose channels start at or before this one holds it.
        const auto it
            = std::upper_bound(m_firsts.begin(), m_firsts.end(), std::make_pair(&channel, size_t(0)), byAddress);
        return (it - 1)->second + size_t(&channel - (it - 1)->first);
    }

    bool finishReader(size_t index, ChannelBandReader &reader)
    {
        if (!reader.finish(m_scratch))
            return false;
        m_held -= reader.heldBytes();
        m_state[index] = Finished;
        if (reader.movesDevice() && (!m_moved || index > m_lastIndex)) {
            m_moved = true;
            m_lastIndex = index;
            m_lastEnd = reader.endPosition();
        }
        return true;
    }

    QIODevice *m_device;
    const Header &m_header;
    const qint64 m_heldLimit;
    std::vector<First> m_firsts;
    std::vector<State> m_state;
    std::unordered_map<size_t, std::unique_ptr<ChannelBandReader>> m_open;
    qint64 m_held = 0;
    ChannelScratch m_scratch;
    bool m_moved = false;
    size_t m_lastIndex = 0;
    qint64 m_lastEnd = 0;
};

struct BandPass
{
    bool ok = false;
    bool transparent = false; // some alpha below opaque
    bool inexact = false; // some alpha other than exactly opaque (above it, or not a number)
    int pixelless = 0;
    int unknownModes = 0;
};

// The host's allocation of the image, asked only when its limit lets the image through, so that
// a refusal (left to the whole-layer path, which reports it in its place) logs nothing here.
bool allocateQuietly(const QSize &size, QImage::Format format, QImage *image)
{
    const qint64 depth = QImage::toPixelFormat(format).bitsPerPixel();
    const qint64 lineBytes = ((qint64(size.width()) * depth + 31) >> 5) << 2;
    const std::optional<qint64> bytes = Frame::checkedProduct(lineBytes, size.height());
    if (!bytes || !Frame::withinBudget(*bytes, Frame::allocationBudget()))
        return false;
    return Frame::allocateImage(size, format, image);
}

// One pass over the bands into a new image of format. With stopAtTransparency the pass ends,
// unstored, at the first band holding a pixel that is not opaque. With a size to reduce to, each
// band goes through an image of its own into the reduction, and image is the reduced result.
template <typename T>
BandPass compositeBands(QIODevice *device, const Header &header, const LayerInfo &info, int colours, qint64 heldLimit,
    QImage::Format format, bool stopAtTransparency, QImage &image, const QSize &reduceTo)
{
    BandPass pass;
    const qint64 width = header.width;
    const qint64 height = header.height;
    const qint64 bandRows = bandRowsOf(header, colours, int(sizeof(T)));
    Frame::ScaledRows reduction;
    QImage bandImage;
    if (reduceTo.isEmpty()) {
        if (!allocateQuietly(QSize(int(header.width), int(header.height)), format, &image))
            return pass;
    } else if (!reduction.start(QSize(int(width), int(height)), reduceTo, format)
        || !allocateQuietly(QSize(int(width), int(bandRows)), format, &bandImage)) {
        return pass;
    }
    BandChannels<T> source(device, header, info, heldLimit);
    Compositor<T> compositor(source, header, info);
    Canvas<T> band { width, 0, colours + 1, {}, 0 };
    for (qint64 top = 0; top < height; top += bandRows) {
        band.top = top;
        band.height = std::min(bandRows, height - top);
        band.px.assign(size_t(width * band.height * band.stride), T(0));
        if (!compositor.run(band))
            return pass;
        for (size_t i = size_t(colours); i < band.px.size(); i += size_t(band.stride)) {
            pass.transparent |= band.px[i] < T(Sample<T>::Max);
            pass.inexact |= !(band.px[i] == T(Sample<T>::Max));
        }
        if (stopAtTransparency && pass.transparent) {
            pass.ok = true;
            return pass;
        }
        if (reduceTo.isEmpty()) {
            storeRows(band, colours, format, image);
        } else {
            // The band's rows from the band image's first line on.
            Canvas<T> rows = band;
            rows.top = 0;
            storeRows(rows, colours, format, bandImage);
            for (qint64 y = 0; y < band.height; ++y)
                reduction.addRow(bandImage.constScanLine(int(y)));
        }
        if (!source.finishAbove(band.bottom()))
            return pass;
    }
    if (!source.finish())
        return pass;
    if (!reduceTo.isEmpty()) {
        image = reduction.result();
        if (image.isNull())
            return pass;
    }
    pass.ok = true;
    pass.pixelless = compositor.pixelless();
    pass.unknownModes = compositor.unknownModes();
    return pass;
}

// The result format depends on whether some pixel is not opaque, known only at the end. Where
// the opaque and the transparent format have one depth, the transparent one is filled, and an
// all-opaque result, whose lines are then the same in both, is taken as the opaque format.
// Otherwise the opaque format is filled, and the first band that is not opaque starts the
// composite again in the transparent format: this keeps the image at the size of the result.
template <typename T>
bool compositeInBands(QIODevice *device, const Header &header, const LayerInfo &info, int colours, qint64 heldLimit,
    QImage &image, const QSize &reduceTo)
{
    const QImage::Format opaque = resultFormat(header, false);
    const QImage::Format transparent = resultFormat(header, true);
    const bool oneDepth
        = QImage::toPixelFormat(opaque).bitsPerPixel() == QImage::toPixelFormat(transparent).bitsPerPixel();
    BandPass pass = compositeBands<T>(
        device, header, info, colours, heldLimit, oneDepth ? transparent : opaque, !oneDepth, image, reduceTo);
    if (!pass.ok)
        return false;
    if (oneDepth && !pass.transparent) {
        // An alpha above opaque (or not a number) is stored as it is in the transparent format
        // but as opaque in the other: then the lines differ, and the opaque format is filled.
        if (!pass.inexact) {
            pass.ok = image.reinterpretAsFormat(opaque);
        } else {
            image = QImage();
            pass = compositeBands<T>(device, header, info, colours, heldLimit, opaque, false, image, reduceTo);
        }
    } else if (!oneDepth && pass.transparent) {
        image = QImage();
        pass = compositeBands<T>(device, header, info, colours, heldLimit, transparent, false, image, reduceTo);
    }
    if (!pass.ok)
        return false;
    reportSkipped(pass.pixelless, pass.unknownModes);
    return true;
}

template <typename T>
bool compositeInto(
    LayerInput &in, const Header &header, const LayerInfo &info, int colours, QImage &image, const QSize &reduceTo)
{
    if (!withinWorkBudget(in.device(), header, info, colours))
        return false;
    const CompositeMemory memory = compositeMemory(header, info, colours, int(sizeof(T)));
    // Effects reach across the rows of bands: a document that has them is composited whole.
    if (!in.device()->isSequential() && !hasLayerEffects(info)) {
        if (!withinMemory(memory.band))
            return false;
        // The channels' readers kept from band to band get what is left of the limit, and never
        // more than reading the layers whole would take.
        const qint64 limit = Frame::allocationBudget();
        const qint64 heldLimit = limit > 0 ? std::min(memory.whole, limit - memory.band) : memory.whole;
        const qint64 start = in.device()->pos();
        try {
            // The bands go straight into the reduction where both of the result's formats average
            // as stored. What a reduction cannot finish, the bands at full size could not either
            // (they need more memory and read the same rows): the whole-layer path takes it.
            const bool reducible = !reduceTo.isEmpty() && Frame::ScaledRows::supports(resultFormat(header, false))
                && Frame::ScaledRows::supports(resultFormat(header, true));
            if (compositeInBands<T>(
                    in.device(), header, info, colours, heldLimit, image, reducible ? reduceTo : QSize()))
                return true;
        } catch (const std::bad_alloc &) {
            // whatever the bands could not allocate, the whole-layer path meets and reports
        }
        image = QImage();
        // The input keeps its own position: the device goes back to it.
        if (!in.device()->seek(start))
            in.fail();
    }
    if (!withinMemory(memory.whole))
        return false;
    // A sequential device, or whatever the bands did not finish: every layer whole, in the order
    // of the file.
    Canvas<T> canvas { qint64(header.width), qint64(header.height), colours + 1, {} };
    canvas.px.assign(size_t(canvas.width * canvas.height * canvas.stride), T(0));
    WholeChannels<T> source(in, header);
    Compositor<T> compositor(source, header, info);
    if (!compositor.run(canvas)) {
        qDebug() << "Error while reading the channels of layer" << compositor.failedLayer();
        return false;
    }
    reportSkipped(compositor.pixelless(), compositor.unknownModes());
    const QImage::Format format = resultFormat(header, hasTransparency(canvas));
    image = Frame::allocateImageOrWarn(QSize(int(header.width), int(header.height)), format);
    if (image.isNull())
        return false;
    storeRows(canvas, colours, format, image);
    return true;
}

} // namespace

bool compositeLayers(LayerInput &in, const Header &header, const LayerInfo &info, QImage &image, const QSize &reduceTo)
{
    const int mode = header.color_mode;
    const int depth = header.depth;
    const bool supported = (mode == RGB || mode == Grayscale) ? (depth == 8 || depth == 16 || depth == 32)
                                                              : mode == CMYK && (depth == 8 || depth == 16);
    if (!supported) {
        qWarning() << "Cannot composite the layers of this document. color_mode:" << mode << "depth:" << depth;
        return false;
    }
    const int colours = mode == RGB ? 3 : mode == CMYK ? 4 : 1;
    // Without a limit set by the host a huge document can still ask for more than the system
    // gives; that fails the read instead of ending the host.
    try {
        if (depth == 8)
            return compositeInto<quint8>(in, header, info, colours, image, reduceTo);
        return compositeInto<float>(in, header, info, colours, image, reduceTo);
    } catch (const std::bad_alloc &) {
        qWarning() << "Failed to allocate the buffers for compositing the layers";
        image = QImage();
        return false;
    }
}

} // namespace PSD
