// SPDX-License-Identifier: MIT
// The layers of the layer-and-mask section, read for documents without a merged image: the layer
// records (bounds, channels, blend mode, opacity, clipping, flags, masks, names and the
// additional information that matters for compositing) and the channel image data of each
// layer, decoded one layer at a time as the compositor asks for it.
#pragma once

#include "psd/psdrecords.h"
#include "psd/psdrows.h"

#include <QByteArray>
#include <QIODevice>

#include <memory>
#include <vector>

namespace PSD {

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
bool readChannelPlane(LayerInput &in, const Header &header, const LayerChannel &channel, const LayerRect &channelRect,
    const LayerRect &window, ChannelPlane<Sample> *plane);

// What the band readers of one composite share: the input they take their rows from, and the
// working room of one band of one channel, reused from channel to channel so that it does not
// grow with the number of layers.
struct ChannelScratch
{
    explicit ChannelScratch(QIODevice *device);
    RowInput input;
    RowScratch rows;
    QByteArray counts;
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

    bool open(ChannelScratch &scratch);
    // The samples of the part of the channel's rectangle inside window, whose rows must lie below
    // the rows of every earlier window.
    template <typename Sample> bool read(const LayerRect &window, ChannelPlane<Sample> *plane, ChannelScratch &scratch);
    bool finish(ChannelScratch &scratch);
    // Whether reading the channel whole would have moved the device, and where it would have left it.
    bool movesDevice() const { return !m_rect.isEmpty(); }
    qint64 endPosition() const { return m_end; }
    const LayerRect &rect() const { return m_rect; }
    // Whether the channel's rows come from a zlib stream, which must still end where they do.
    bool holdsStream() const { return m_decoder && m_decoder->hasStream(); }
    // The memory the reader keeps from band to band.
    qint64 heldBytes() const;

private:
    static bool readAt(ChannelScratch &scratch, qint64 position, qint64 n, QByteArray *out);
    quint32 count(const ChannelScratch &scratch, qint64 index) const;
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
    qint64 m_pos = 0; // raw: where the data of row 0 starts; PackBits: of row m_next
    qint64 m_countsPos = 0; // PackBits: the byte counts of the rows
    qint64 m_countsFirst = 0; // the first row of the counts in the scratch
    qint64 m_end = 0;
    std::unique_ptr<ChannelRowDecoder> m_decoder;
};

} // namespace PSD
