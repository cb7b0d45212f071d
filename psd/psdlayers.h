// SPDX-License-Identifier: MIT
// The layers of the layer-and-mask section, read for documents without a merged image: the layer
// records (bounds, channels, blend mode, opacity, clipping, flags, masks, names and the
// additional information that matters for compositing) and the channel image data of each
// layer, decoded one layer at a time as the compositor asks for it.
#pragma once

#include "psd/psdformat.h"

#include <QByteArray>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <memory>
#include <vector>

namespace Frame {
class InflateStream;
}

namespace PSD {

struct LayerEffects;

// Photoshop's blend modes, by their keys in the file.
enum class BlendMode {
    Normal, // "norm"
    Dissolve, // "diss"
    Darken, // "dark"
    Multiply, // "mul "
    ColorBurn, // "idiv"
    LinearBurn, // "lbrn"
    DarkerColor, // "dkCl"
    Lighten, // "lite"
    Screen, // "scrn"
    ColorDodge, // "div "
    LinearDodge, // "lddg"
    LighterColor, // "lgCl"
    Overlay, // "over"
    SoftLight, // "sLit"
    HardLight, // "hLit"
    VividLight, // "vLit"
    LinearLight, // "lLit"
    PinLight, // "pLit"
    HardMix, // "hMix"
    Difference, // "diff"
    Exclusion, // "smud"
    Subtract, // "fsub"
    Divide, // "fdiv"
    Hue, // "hue "
    Saturation, // "sat "
    Color, // "colr"
    Luminosity, // "lum "
    PassThrough, // "pass", groups only
};

// The mode for a four-character key; false for keys Photoshop does not define.
bool blendModeFromKey(quint32 key, BlendMode *mode);

// A rectangle in document coordinates, as the file stores it: top, left, bottom, right.
struct LayerRect
{
    qint32 top = 0;
    qint32 left = 0;
    qint32 bottom = 0;
    qint32 right = 0;

    qint64 width() const { return std::max<qint64>(qint64(right) - left, 0); }
    qint64 height() const { return std::max<qint64>(qint64(bottom) - top, 0); }
    bool isEmpty() const { return width() == 0 || height() == 0; }
    LayerRect intersected(const LayerRect &other) const;
    bool contains(qint64 x, qint64 y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Channel ids besides the colour channels 0, 1, ...
enum ChannelId : qint16 {
    TransparencyChannel = -1,
    UserMaskChannel = -2,
    RealUserMaskChannel = -3,
};

struct LayerChannel
{
    qint16 id = 0;
    qint64 length = 0; // compression field included
    qint64 offset = 0; // device position of the compression field
};

// A layer mask: outside its rectangle every value is the default colour.
struct LayerMask
{
    LayerRect rect;
    quint8 defaultColor = 0;
    quint8 flags = 0;
    bool present = false;

    bool disabled() const { return flags & 0x02; }
    bool inverted() const { return flags & 0x04; }
};

// What a section divider ("lsct", "lsdk") makes of a layer record.
enum class SectionType {
    Layer = 0, // not a divider
    OpenGroup = 1, // the group itself, above its layers in the stack (later in the file)
    ClosedGroup = 2,
    GroupEnd = 3, // the hidden marker below the group's layers (earlier in the file)
};

struct LayerRecord
{
    LayerRect rect;
    std::vector<LayerChannel> channels;
    BlendMode mode = BlendMode::Normal;
    bool knownMode = true;
    quint8 opacity = 255;
    quint8 fillOpacity = 255; // "iOpa"
    bool clipped = false;
    quint8 flags = 0;
    LayerMask mask; // channel -2
    LayerMask realMask; // channel -3, the user mask when a vector mask is present too
    SectionType section = SectionType::Layer;
    bool pixelless = false; // an adjustment or fill layer: Photoshop stores no pixels for it
    QByteArray name;
    std::shared_ptr<const LayerEffects> effects; // from "lfx2" or "lrFX"; null without them

    bool hidden() const { return flags & 0x02; }
    bool isGroup() const { return section == SectionType::OpenGroup || section == SectionType::ClosedGroup; }
    const LayerChannel *channel(qint16 id) const;
};

// The layer records of a document, bottom layer first, and where the channel data lies.
struct LayerInfo
{
    std::vector<LayerRecord> layers;
    bool mergedAlphaInFirstChannel = false; // the layer count was negative
    double globalAngle = 120; // the document's light angle in degrees, for effects that use it
};

// Reads the device front to back where it can only go forward, and keeps a position of its own
// that serves as the file offset on every kind of device (a pipe has no position of its own).
class LayerInput
{
public:
    explicit LayerInput(QIODevice *device);

    QIODevice *device() const { return m_device; }
    qint64 pos() const { return m_pos; }
    bool ok() const { return m_ok; }
    void fail() { m_ok = false; }

    // Reads exactly n bytes; false (for good) when they are not there.
    bool read(void *out, qint64 n);
    template <typename T> T be()
    {
        uchar bytes[sizeof(T)] = {};
        if (!read(bytes, sizeof(T)))
            return T(0);
        return qFromBigEndian<T>(bytes);
    }
    // A length field: 8 bytes when wide, else 4.
    qint64 length(bool wide);
    // Goes to a position: forward on any device, backward only on a random-access one.
    bool moveTo(qint64 position);
    // After another reader took the device up to position (a sequential device's inflater).
    void setPos(qint64 position) { m_pos = position; }

private:
    QIODevice *m_device;
    qint64 m_pos;
    bool m_ok = true;
};

// Reads the layer-and-mask section at the device's position: the layer information block, or
// for 16- and 32-bit documents the "Lr16"/"Lr32" block of the additional information. Leaves the
// device at the first byte of channel data of the first layer. False, with a debug message, when
// the records cannot be read within the section and the file.
bool readLayerInfo(LayerInput &in, const Header &header, LayerInfo *info);

// The samples of one channel of a layer, for the part of the channel's rectangle inside a
// window, in native order: 8-bit samples as bytes, 16- and 32-bit ones as floats from 0 to 1.
template <typename Sample> struct ChannelPlane
{
    LayerRect rect; // what the samples cover, inside the window
    std::vector<Sample> samples; // rect.width() x rect.height(), row by row

    const Sample *row(qint64 y) const { return samples.data() + size_t((y - rect.top) * rect.width()); }
};

// Decodes a channel whose rows cover channelRect, keeping only the part inside window. The
// channel's compression is raw, PackBits, ZIP or ZIP with prediction. False when its data is
// cut, damaged, or does not fit its length.
template <typename Sample>
bool readChannelPlane(LayerInput &in, const Header &header, const LayerChannel &channel,
    const LayerRect &channelRect, const LayerRect &window, ChannelPlane<Sample> *plane);

// Working room shared by the band readers of one composite: what one band of one channel needs,
// reused from channel to channel so that it does not grow with the number of layers.
struct ChannelScratch
{
    QByteArray row;
    QByteArray work;
    QByteArray packed;
    QByteArray counts;
    QByteArray predict;
};

// One channel decoded a band of rows at a time on a random-access device, so that a composite
// holds one band of each layer instead of whole layers. It accepts and refuses what
// readChannelPlane does for the same channel and rectangle, over any windows whose rows, band
// after band, go down the same rows: open() checks what readChannelPlane checks before the first
// row, read() decodes the rows of one band, and finish() goes through the rows after the last
// band (a zlib stream must still end with the channel's last row). The device's position is the
// reader's own business: every read seeks first.
class ChannelBandReader
{
public:
    ChannelBandReader(
        QIODevice *device, const Header &header, const LayerChannel &channel, const LayerRect &channelRect);
    ~ChannelBandReader();
    ChannelBandReader(const ChannelBandReader &) = delete;
    ChannelBandReader &operator=(const ChannelBandReader &) = delete;

    bool open();
    // The samples of the part of the channel's rectangle inside window, whose rows must lie below
    // the rows of every earlier window.
    template <typename Sample> bool read(const LayerRect &window, ChannelPlane<Sample> *plane, ChannelScratch &scratch);
    bool finish(ChannelScratch &scratch);
    // Whether reading the channel whole would have moved the device, and where it would have left it.
    bool movesDevice() const { return !m_rect.isEmpty(); }
    qint64 endPosition() const { return m_end; }
    const LayerRect &rect() const { return m_rect; }
    // The memory the reader keeps from band to band.
    qint64 heldBytes() const;

private:
    bool readAt(qint64 position, void *out, qint64 n);
    bool loadCounts(qint64 first, qint64 end, ChannelScratch &scratch);
    quint32 count(const ChannelScratch &scratch, qint64 index) const;
    const uchar *inflateRow(ChannelScratch &scratch);
    // The rows [first, end) of one band, n samples each from column on, into out.
    template <typename Sample>
    bool readRawRows(qint64 first, qint64 end, qint64 column, qint64 n, Sample *out, ChannelScratch &scratch);
    template <typename Sample>
    bool readPackBitsRows(qint64 first, qint64 end, qint64 column, qint64 n, Sample *out, ChannelScratch &scratch);
    template <typename Sample>
    bool readZipRows(qint64 first, qint64 end, qint64 column, qint64 n, Sample *out, ChannelScratch &scratch);

    QIODevice *m_device;
    const Header &m_header;
    LayerChannel m_channel;
    LayerRect m_rect;
    qsizetype m_rowBytes;
    qint64 m_rows;
    quint16 m_compression = 0;
    qint64 m_next = 0; // the first row not yet passed
    qint64 m_pos = 0; // raw and PackBits: where the data of row m_next starts
    qint64 m_countsPos = 0; // PackBits: the byte counts of the rows
    qint64 m_countsFirst = 0; // the first row of the counts in the scratch
    qint64 m_end = 0;
    QByteArray m_row; // PackBits: a short row keeps the rest of the row decoded before it
    std::unique_ptr<Frame::InflateStream> m_inflate;
};

} // namespace PSD
