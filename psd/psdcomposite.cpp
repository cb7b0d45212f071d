// SPDX-License-Identifier: MIT
#include "psd/psdcomposite.h"
#include "psd/psdbudget.h"
#include "psd/psdcompositor.h"
#include "psd/psdpixels.h"

#include "frame/imagehelpers.h"
#include "frame/limits.h"
#include "frame/scaledrows.h"

#include <QDebug>
#include <QImageIOHandler>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

namespace PSD {

namespace {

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

// The messages of a finished composite: layers that were skipped or drawn as normal.
void reportSkipped(int pixelless, int unknownModes)
{
    if (pixelless > 0)
        qDebug() << "Skipped layers without pixel data (adjustment or fill layers):" << pixelless;
    if (unknownModes > 0)
        qDebug() << "Composited layers of unknown blend modes as normal:" << unknownModes;
}

// ---- Result image -----------------------------------------------------------------------------

template <typename T> bool hasTransparency(const Canvas<T> &canvas)
{
    const int a = canvas.stride - 1;
    for (size_t i = size_t(a); i < canvas.px.size(); i += size_t(canvas.stride))
        if (canvas.px[i] < T(SampleScale<T>::Max))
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
        , m_layers(info.layers)
        , m_heldLimit(heldLimit)
        , m_scratch(device)
    {
        // Each channel by its number in the order of the file, found from the layer's vector.
        size_t count = 0;
        for (size_t record = 0; record < info.layers.size(); ++record) {
            const LayerRecord &layer = info.layers[record];
            if (!layer.channels.empty())
                m_firsts.emplace_back(layer.channels.data(), count);
            count += layer.channels.size();
            m_recordOf.insert(m_recordOf.end(), layer.channels.size(), record);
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
            if (!reader->open(m_scratch))
                return false;
            m_held += reader->heldBytes();
            if (m_held > m_heldLimit) {
                m_overLimit = true;
                return false;
            }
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
        // In the order of the stack, so that a failure names the record a whole read meets first.
        std::vector<size_t> open;
        for (const auto &entry : m_open)
            open.push_back(entry.first);
        std::sort(open.begin(), open.end());
        for (const size_t index : open)
            if (!finishReader(index, *m_open.at(index)))
                return false;
        m_open.clear();
        return !m_moved || m_device->seek(m_lastEnd);
    }

    // After the last band failed at record: finishes the open readers of the records below it,
    // in the order of the stack, and gives the record of the first whose stream does not end as
    // it must.
    std::optional<size_t> finishBelow(size_t record)
    {
        std::vector<size_t> open;
        for (const auto &entry : m_open)
            if (m_recordOf[entry.first] < record)
                open.push_back(entry.first);
        std::sort(open.begin(), open.end());
        for (const size_t index : open) {
            if (!finishReader(index, *m_open.at(index)))
                return m_recordOf[index];
            m_open.erase(index);
        }
        return std::nullopt;
    }

    // Whether the readers' memory went past its limit: the bands gave up, the channels are sound.
    bool overLimit() const { return m_overLimit; }
    // The record of the reader whose finish failed, if one did.
    std::optional<size_t> failedRecord() const { return m_failedRecord; }

    // Whether a read of the layers whole, in the order of the stack, meets its first failure at
    // record, given that the bands down to row bottom read every record below it without one:
    // no record below it has rows left to read or a stream left to end. A layer not opened yet
    // that reaches further down may still be read there; a group's mask is read in every band or
    // in none.
    bool firstFailureAt(size_t record, qint64 bottom) const
    {
        for (size_t index = 0; index < m_state.size() && m_recordOf[index] < record; ++index) {
            const LayerRecord &layer = m_layers[m_recordOf[index]];
            if (m_state[index] == Open) {
                const ChannelBandReader &reader = *m_open.at(index);
                if (reader.holdsStream() || reader.rect().bottom > bottom)
                    return false;
            } else if (m_state[index] == Unopened && !layer.isGroup() && layer.rect.bottom > bottom) {
                return false;
            }
        }
        return true;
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
        if (!reader.finish(m_scratch)) {
            m_failedRecord = m_recordOf[index];
            return false;
        }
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
    const std::vector<LayerRecord> &m_layers;
    const qint64 m_heldLimit;
    std::vector<First> m_firsts;
    std::vector<size_t> m_recordOf; // per channel, its record
    bool m_overLimit = false;
    std::optional<size_t> m_failedRecord;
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
    // A failed pass that met the failure a whole read meets first: the record that names it.
    std::optional<size_t> failedLayer;
    bool transparent = false; // some alpha below opaque
    bool inexact = false; // some alpha other than exactly opaque (above it, or not a number)
    int pixelless = 0;
    int unknownModes = 0;
};

// Whether the host's limit lets an image of this size and format through.
bool imageFits(const QSize &size, QImage::Format format)
{
    const qint64 depth = QImage::toPixelFormat(format).bitsPerPixel();
    const qint64 lineBytes = ((qint64(size.width()) * depth + 31) >> 5) << 2;
    const std::optional<qint64> bytes = Frame::checkedProduct(lineBytes, size.height());
    return bytes && Frame::withinBudget(*bytes, Frame::allocationBudget());
}

// The host's allocation of the image, asked only when its limit lets the image through, so that
// a refusal (left to the whole-layer path, which reports it in its place) logs nothing here.
bool allocateQuietly(const QSize &size, QImage::Format format, QImage *image)
{
    return imageFits(size, format) && Frame::allocateImage(size, format, image);
}

// Where the opaque and the transparent result format have one depth, the bands fill the
// transparent one; otherwise the opaque one first (see compositeInBands).
QImage::Format firstBandFormat(const Header &header)
{
    const QImage::Format opaque = resultFormat(header, false);
    const QImage::Format transparent = resultFormat(header, true);
    const bool oneDepth
        = QImage::toPixelFormat(opaque).bitsPerPixel() == QImage::toPixelFormat(transparent).bitsPerPixel();
    return oneDepth ? transparent : opaque;
}

// Whether the bands can have the image they fill from their first row on: the result, or one
// band of it on its way into a reduction. Where the limit refuses it, the route is the
// whole-layer one from the start, which meets the refusal and reports it.
bool bandImageFits(const Header &header, qint64 bandRows, const QSize &reduceTo)
{
    const QSize size(int(header.width), int(reduceTo.isEmpty() ? header.height : bandRows));
    return imageFits(size, firstBandFormat(header));
}

// A pass that failed at record (none: for a reason of its own), in the bands above row bottom:
// it names the record when a read of the layers whole would fail there first, so that the
// failure is reported without reading the layers again.
template <typename T>
BandPass failedAt(BandChannels<T> &source, std::optional<size_t> record, qint64 bottom, qint64 height)
{
    BandPass pass;
    if (!record || source.overLimit())
        return pass;
    if (bottom >= height) {
        // No band follows: the records below it have nothing left but the ends of their streams.
        const std::optional<size_t> lower = source.finishBelow(*record);
        pass.failedLayer = lower ? lower : record;
    } else if (source.firstFailureAt(*record, bottom)) {
        pass.failedLayer = record;
    }
    return pass;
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
            return failedAt(source, compositor.failedLayer(), band.bottom(), height);
        for (size_t i = size_t(colours); i < band.px.size(); i += size_t(band.stride)) {
            pass.transparent |= band.px[i] < T(SampleScale<T>::Max);
            pass.inexact |= !(band.px[i] == T(SampleScale<T>::Max));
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
            return failedAt(source, source.failedRecord(), band.bottom(), height);
    }
    if (!source.finish())
        return failedAt(source, source.failedRecord(), height, height);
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
    QImage &image, const QSize &reduceTo, std::optional<size_t> *failedLayer)
{
    const QImage::Format opaque = resultFormat(header, false);
    const QImage::Format transparent = resultFormat(header, true);
    const bool oneDepth = firstBandFormat(header) == transparent;
    BandPass pass = compositeBands<T>(
        device, header, info, colours, heldLimit, firstBandFormat(header), !oneDepth, image, reduceTo);
    if (!pass.ok) {
        *failedLayer = pass.failedLayer;
        return false;
    }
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
    if (!pass.ok) {
        *failedLayer = pass.failedLayer;
        return false;
    }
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
    }
    const bool reducible = !reduceTo.isEmpty() && Frame::ScaledRows::supports(resultFormat(header, false))
        && Frame::ScaledRows::supports(resultFormat(header, true));
    const QSize bandReduction = reducible ? reduceTo : QSize();
    if (!in.device()->isSequential() && !hasLayerEffects(info)
        && bandImageFits(header, bandRowsOf(header, colours, int(sizeof(T))), bandReduction)) {
        // The channels' readers kept from band to band get what is left of the limit, and never
        // more than reading the layers whole would take.
        const qint64 limit = Frame::allocationBudget();
        const qint64 heldLimit = limit > 0 ? std::min(memory.whole, limit - memory.band) : memory.whole;
        const qint64 start = in.device()->pos();
        try {
            // The bands go straight into the reduction where both of the result's formats average
            // as stored. What a reduction cannot finish, the bands at full size could not either
            // (they need more memory and read the same rows): the whole-layer path takes it.
            std::optional<size_t> failedLayer;
            if (compositeInBands<T>(in.device(), header, info, colours, heldLimit, image, bandReduction, &failedLayer))
                return true;
            if (failedLayer) {
                // The bands met the failure a read of the layers whole meets first: it is reported
                // as that read reports it, without reading the layers again.
                image = QImage();
                if (!withinMemory(memory.whole))
                    return false;
                qDebug() << "Error while reading the channels of layer" << *failedLayer;
                return false;
            }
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
    // A sequential device, a document whose bands cannot have their image, or whatever the bands
    // did not finish: every layer whole, in the order of the file.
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
