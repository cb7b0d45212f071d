// SPDX-License-Identifier: MIT
#include "psd/psdlayers.h"
#include "psd/psdeffectblocks.h"
#include "psd/psdrows.h"
#include "psd/psdzip.h"

#include "frame/bytereader.h"
#include "frame/deviceread.h"

#include <QDebug>

#include <cmath>
#include <cstring>
#include <memory>

namespace PSD {

namespace {

// Photoshop stores at most 56 channels per layer, besides transparency and the two masks.
constexpr quint16 MaxLayerChannels = 56 + 3;

} // namespace

// ---- Layer records ----------------------------------------------------------------------------

namespace {

// Keys whose length is 8 bytes in a PSB file.
bool hasWideLength(quint32 key)
{
    // Reading one of these lengths as 32 bits would take its high half, which is zero below 4 GiB,
    // and put the blocks after it out of step.
    static const quint32 keys[] = { fourCC("LMsk"), fourCC("Lr16"), fourCC("Lr32"), fourCC("Layr"), fourCC("Mt16"),
        fourCC("Mt32"), fourCC("Mtrn"), fourCC("Alph"), fourCC("FMsk"), fourCC("lnk2"), fourCC("FEid"), fourCC("FXid"),
        fourCC("PxSD") };
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Adjustment and fill layers: their look is computed, no pixels are stored for it.
bool isPixellessKey(quint32 key)
{
    static const quint32 keys[] = { fourCC("SoCo"), fourCC("GdFl"), fourCC("PtFl"), fourCC("brit"), fourCC("levl"),
        fourCC("curv"), fourCC("expA"), fourCC("vibA"), fourCC("hue "), fourCC("hue2"), fourCC("blnc"), fourCC("blwh"),
        fourCC("phfl"), fourCC("mixr"), fourCC("clrL"), fourCC("nvrt"), fourCC("post"), fourCC("thrs"), fourCC("grdm"),
        fourCC("selc") };
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Sides as large as the document may be, so that a record cannot ask for more.
bool isSaneRect(const LayerRect &r)
{
    return Frame::sidesAtMost(r.width(), r.height(), MaxSide);
}

// The file stores the sides as top, left, bottom, right, 16 bytes in all.
LayerRect readRect(Frame::ByteReader &reader)
{
    LayerRect r;
    r.top = reader.be<qint32>();
    r.left = reader.be<qint32>();
    r.bottom = reader.be<qint32>();
    r.right = reader.be<qint32>();
    return r;
}

// The layer mask record: the mask, then either padding or the real user mask, with optional
// mask parameters between.
void readMaskRecord(Frame::ByteReader &reader, LayerRecord *layer)
{
    const quint32 length = reader.be<quint32>();
    const uchar *bytes = reader.take(length); // null when the record is shorter: the read fails
    // 18 bytes are the rectangle (16), the default colour and the flags. A shorter record, such as
    // the empty one, leaves the mask marked as not present, and the outer reader already stands
    // behind it.
    if (!bytes || length < 18)
        return;
    Frame::ByteReader mask(bytes, length);
    layer->mask.rect = readRect(mask);
    layer->mask.defaultColor = mask.be<quint8>();
    layer->mask.flags = mask.be<quint8>();
    layer->mask.present = true;
    // 20 bytes are those 18 and two of padding, so no real user mask can follow.
    if (length == 20)
        return;
    // The low four bits of the parameter byte say which values follow: bits 1 and 4 stand for one
    // byte, bits 2 and 8 for eight. A value of 5 skips 2 bytes and 15 skips 18. They must be
    // passed exactly, or the real mask would be read from the wrong place.
    if (layer->mask.flags & 0x10) {
        const quint8 parameters = mask.be<quint8>();
        mask.skip(
            (parameters & 1 ? 1 : 0) + (parameters & 2 ? 8 : 0) + (parameters & 4 ? 1 : 0) + (parameters & 8 ? 8 : 0));
    }
    if (mask.remaining() < 18)
        return;
    // Here the flags and colour come before the rectangle and in the opposite order to the first
    // mask.
    layer->realMask.flags = mask.be<quint8>();
    layer->realMask.defaultColor = mask.be<quint8>();
    layer->realMask.rect = readRect(mask);
    layer->realMask.present = true;
}

void readSectionDivider(Frame::ByteReader &data, LayerRecord *layer)
{
    // A type above 3 leaves the section type as it was, so the cast cannot produce a value outside
    // the range the code accepts.
    const quint32 type = data.be<quint32>();
    if (type <= 3)
        layer->section = SectionType(type);
    // A mode given here replaces the one from the layer record, which has been read before the
    // blocks. An unknown key leaves the record's mode in place.
    if (data.remaining() >= 8 && data.be<quint32>() == fourCC("8BIM")) {
        BlendMode mode;
        if (blendModeFromKey(data.be<quint32>(), &mode))
            layer->mode = mode;
    }
}

// Looks at the next four bytes without consuming them. Comparing just "8B" covers both signatures.
// With fewer than four bytes left it answers true, which ends the search for padding.
bool atBlockStart(Frame::ByteReader &reader)
{
    if (reader.remaining() < 4)
        return true;
    const uchar *next = reader.take(4);
    reader.seek(reader.pos() - 4);
    return std::memcmp(next, "8B", 2) == 0;
}

// The additional-information blocks at the end of a layer record. Their data is padded to an
// even length by Photoshop and to four bytes by some other writers; both are accepted.
void readLayerBlocks(Frame::ByteReader &reader, bool psb, LayerRecord *layer)
{
    // Twelve bytes are the smallest block head: signature, key and a 32-bit length. A wide length
    // needs four more, which is why reader.ok() is tested after it.
    while (reader.remaining() >= 12) {
        const quint32 signature = reader.be<quint32>();
        if (signature != fourCC("8BIM") && signature != fourCC("8B64"))
            return;
        const quint32 key = reader.be<quint32>();
        const bool wide = signature == fourCC("8B64") || (psb && hasWideLength(key));
        const quint64 length = wide ? reader.be<quint64>() : reader.be<quint32>();
        // The comparison is made on the unsigned 64-bit value, before the casts below narrow it,
        // so an enormous length cannot turn into a small or negative one.
        if (!reader.ok() || length > quint64(reader.remaining()))
            return;
        const uchar *bytes = reader.take(qsizetype(length));
        // A reader of its own confines the parsing to this block; whatever it leaves unread, the
        // outer reader already stands at the block's end.
        Frame::ByteReader data(bytes, qsizetype(length));
        if (key == fourCC("lsct") || key == fourCC("lsdk"))
            readSectionDivider(data, layer);
        else if (key == fourCC("iOpa"))
            layer->fillOpacity = data.be<quint8>();
        else if (isPixellessKey(key))
            layer->pixelless = true;
        else if (key == fourCC("lfx2") || key == fourCC("lrFX"))
            readEffectsBlock(key, bytes, qsizetype(length), &layer->effects);
        // A 5-byte block is followed by one padding byte when padded to even length and by three
        // when padded to four. Skipping byte by byte until a signature shows up handles both, and
        // skips nothing where there is no padding.
        for (int pad = 0; pad < 3 && !atBlockStart(reader); ++pad)
            reader.skip(1);
    }
}

// Reads one record in two parts: the fixed fields and channel list straight from the input, then
// the extra data as one block in memory, which holds the mask, blending ranges, name and
// additional blocks. Channel offsets are not known yet; readLayerBlock fills them in once all
// records are read.
bool readLayerRecord(LayerInput &in, qint64 blockEnd, bool psb, LayerRecord *layer)
{
    // The rectangle takes 16 bytes and the channel count 2.
    uchar fixed[18];
    if (!in.read(fixed, sizeof fixed))
        return false;
    Frame::ByteReader head(fixed, sizeof fixed);
    layer->rect = readRect(head);
    const quint16 channelCount = head.be<quint16>();
    if (channelCount > MaxLayerChannels || !isSaneRect(layer->rect))
        return false;
    for (quint16 i = 0; i < channelCount; ++i) {
        LayerChannel channel;
        channel.id = in.be<qint16>();
        channel.length = in.length(psb);
        layer->channels.push_back(channel);
    }
    if (in.be<quint32>() != fourCC("8BIM"))
        return false;
    layer->knownMode = blendModeFromKey(in.be<quint32>(), &layer->mode);
    // Opacity, clipping and flags; the fourth byte is read just to pass it.
    uchar flags[4];
    if (!in.read(flags, 4))
        return false;
    layer->opacity = flags[0];
    layer->clipped = flags[1] != 0;
    layer->flags = flags[2];
    const qint64 extraLength = in.be<quint32>();
    // The length comes from the file, so it is held against the block before a buffer is filled
    // from it.
    if (!in.ok() || extraLength > blockEnd - in.pos())
        return false;
    QByteArray extra;
    if (!Frame::readExactly(in.device(), extraLength, &extra) || !in.ok())
        return false;
    // The bytes were taken from the device directly, so the input's own position has to be moved
    // along by hand.
    in.setPos(in.pos() + extraLength);

    Frame::ByteReader reader(extra);
    readMaskRecord(reader, layer);
    reader.skip(reader.be<quint32>()); // blending ranges
    const quint8 nameLength = reader.be<quint8>();
    const uchar *name = reader.take(nameLength);
    if (name)
        layer->name = QByteArray(reinterpret_cast<const char *>(name), nameLength);
    // The length byte counts towards the padding: a name of 5 gets 2 bytes (1 + 5 + 2 = 8), a name
    // of 3 gets none, and an empty one gets 3.
    reader.skip(3 - (nameLength + 4) % 4); // the name field is padded to four bytes
    if (!reader.ok() || !isSaneRect(layer->mask.rect) || !isSaneRect(layer->realMask.rect))
        return false;
    // A malformed block ends this scan but does not fail the record; what was noted before it
    // stays.
    readLayerBlocks(reader, psb, layer);
    return true;
}

// A layer information block after its length: the layer count, the records and the channel
// data, which the records' channel lengths place.
bool readLayerBlock(LayerInput &in, qint64 blockEnd, bool psb, LayerInfo *info)
{
    // A negative count carries a flag besides the number: -3 means three layers and merged
    // transparency in the first channel. Widening to int before std::abs keeps -32768
    // representable as 32768.
    const qint16 count = in.be<qint16>();
    info->mergedAlphaInFirstChannel = count < 0;
    const int layerCount = std::abs(int(count));
    info->layers.resize(size_t(layerCount));
    for (LayerRecord &layer : info->layers) {
        if (!readLayerRecord(in, blockEnd, psb, &layer) || in.pos() > blockEnd)
            return false;
    }
    // The pixel data of all layers follows the last record, in record order, so a running sum
    // places it without reading any. From 1000, channels of 50 and 30 bytes get the offsets 1000
    // and 1050, and the next one starts at 1080.
    qint64 offset = in.pos();
    for (LayerRecord &layer : info->layers) {
        for (LayerChannel &channel : layer.channels) {
            // Comparing with the space left, rather than adding first, keeps a huge length from
            // overflowing the sum.
            if (channel.length > blockEnd - offset)
                return false;
            channel.offset = offset;
            offset += channel.length;
        }
    }
    return in.ok();
}

// 16- and 32-bit documents keep their layers in an additional-information block after the
// global mask; the layer information block itself is then empty.
bool findDeepLayerBlock(LayerInput &in, qint64 sectionEnd, bool psb, qint64 *blockEnd)
{
    // The global mask length has 32 bits in both forms of the file, unlike the section lengths
    // around it.
    const qint64 globalMask = in.be<quint32>();
    if (!in.ok() || globalMask > sectionEnd - in.pos() || !in.moveTo(in.pos() + globalMask))
        return false;
    while (in.ok() && sectionEnd - in.pos() >= 12) {
        const quint32 signature = in.be<quint32>();
        if (signature != fourCC("8BIM") && signature != fourCC("8B64"))
            return false;
        const quint32 key = in.be<quint32>();
        const qint64 length = in.length(signature == fourCC("8B64") || (psb && hasWideLength(key)));
        if (!in.ok() || length > sectionEnd - in.pos())
            return false;
        // The input is left at the first byte of the block's data, where readLayerBlock expects
        // the layer count.
        if (key == fourCC("Lr16") || key == fourCC("Lr32") || key == fourCC("Layr")) {
            *blockEnd = in.pos() + length;
            return true;
        }
        if (!in.moveTo(in.pos() + length))
            return false;
    }
    return false;
}

} // namespace

// Looks for layers in the ordinary layer information block first and, when that holds none, in a
// block after the global mask. True with an empty list means a document without layers; false
// means that a length or record is damaged. Pixel data is merely located here and is decoded later
// by readChannelPlane or a ChannelBandReader.
bool readLayerInfo(LayerInput &in, const Header &header, LayerInfo *info)
{
    const bool psb = header.isPsb();
    const qint64 sectionLength = in.length(psb);
    if (!in.ok())
        return false;
    if (sectionLength == 0)
        return true;
    // The clamp keeps the addition from overflowing when a 64-bit length is absurdly large.
    const qint64 sectionEnd = in.pos() + std::min(sectionLength, std::numeric_limits<qint64>::max() / 2);
    const qint64 infoLength = in.length(psb);
    if (!in.ok() || infoLength > sectionEnd - in.pos())
        return false;
    const qint64 infoEnd = in.pos() + infoLength;
    // Fewer than two bytes cannot hold the layer count, so such a block is treated as empty.
    if (infoLength >= 2) {
        if (!readLayerBlock(in, infoEnd, psb, info))
            return false;
        if (!info->layers.empty())
            return true;
    }
    // Without a deep layer block the document has no layers at all.
    qint64 blockEnd = 0;
    // Moving to infoEnd passes whatever is left in the first block, so that the global mask length
    // is read from its proper place.
    if (!in.moveTo(infoEnd) || !findDeepLayerBlock(in, sectionEnd, psb, &blockEnd))
        return true;
    return readLayerBlock(in, blockEnd, psb, info);
}

// ---- Channel data -----------------------------------------------------------------------------

namespace {

inline float sample16(const uchar *in)
{
    // Joins two big-endian bytes and maps 0 to 65535 onto 0 to 1; 0x8000 becomes just over 0.5.
    return float(quint32(in[0]) << 8 | in[1]) * (1.0f / 65535.0f);
}

// The row's bytes and the samples never overlap; 16-bit samples go in steps of eight, which the
// compiler turns into vector code.
template <typename Sample>
void convertRow(const uchar *__restrict row, quint16 depth, qint64 first, qint64 count, Sample *__restrict out)
{
    // The sample type has to suit the depth. One-byte samples are copied without looking at the
    // depth, and for float any depth other than 16 is read as 32-bit floating point.
    if constexpr (sizeof(Sample) == 1) {
        std::memcpy(out, row + first, size_t(count));
    } else if (depth == 16) {
        // first counts samples, not bytes: column 10 starts at byte 20 here and at byte 40 in the
        // 32-bit branch.
        const uchar *in = row + 2 * first;
        qint64 x = 0;
        for (; x + 8 <= count; x += 8)
            for (int k = 0; k < 8; ++k)
                out[x + k] = sample16(in + 2 * (x + k));
        for (; x < count; ++x)
            out[x] = sample16(in + 2 * x);
    } else {
        for (qint64 x = 0; x < count; ++x) {
            const quint32 bits = qFromBigEndian<quint32>(row + 4 * (first + x));
            float f;
            // Copying the bits is the defined way to reinterpret them; a pointer cast would break
            // the aliasing rules.
            std::memcpy(&f, &bits, sizeof f);
            out[x] = std::isfinite(f) ? f : 0.0f; // infinities and NaN would spread through the blends
        }
    }
}

// The rows of one channel read whole through the layer input, whatever their compression:
// next(needed) gives the next row's bytes, passing it without decoding where the compression
// allows when it is not needed.
class ChannelRows
{
public:
    ChannelRows(LayerInput &in, const Header &header, const LayerChannel &channel, qint64 width, qint64 rows)
        : m_in(in)
        , m_header(header)
        , m_dataEnd(channel.offset + channel.length)
        , m_rows(rows)
        , m_layout { Raw, qsizetype((width * header.depth + 7) / 8), 0, header.depth }
    {
        // The number of samples that fill the row's bytes, which can exceed the channel's width
        // below 8 bits: 10 pixels of depth 1 take 2 bytes and give 16. From 8 bits on it equals
        // the width.
        m_layout.width = quint32(m_layout.rowBytes * 8 / header.depth);
    }

    // Expects the input at the channel's first byte, where the two-byte compression field stands.
    // Raw and PackBits data have an end that can be computed before decoding; a zlib stream is
    // bounded by the channel's end instead.
    bool start()
    {
        m_layout.compression = m_in.be<quint16>();
        if (!m_in.ok())
            return false;
        const quint16 compression = m_layout.compression;
        if (compression == Raw) {
            if (qint64(m_layout.rowBytes) * m_rows > m_dataEnd - m_in.pos())
                return false;
            return open(m_in.pos() + qint64(m_layout.rowBytes) * m_rows);
        }
        if (compression == PackBits) {
            qint64 total = 0;
            // The left side must run first: it moves the input past the table of byte counts and
            // sets total, and both go into the end passed to open.
            return readByteCounts(&total) && open(m_in.pos() + total);
        }
        if (isZip(compression)) {
            if (compression == ZipPrediction && !predictionDefined(m_header.depth))
                return false;
            open(m_dataEnd);
            m_decoder->startStream(m_in.pos(), m_dataEnd - m_in.pos());
            return true;
        }
        return false;
    }

    const uchar *next(bool needed)
    {
        // The index moves on for skipped rows too, so next has to be called once per row from the
        // top, and not more often than there are rows.
        const quint32 count = m_layout.compression == PackBits ? m_counts[size_t(m_index++)] : 0;
        // A passed row has no bytes to hand out. The non-null pointer reports success and must not
        // be read as a row.
        if (!needed)
            return m_decoder->pass(count) ? reinterpret_cast<const uchar *>("") : nullptr;
        return m_decoder->next(count);
    }

    // A zlib stream must end with the channel's last row; the input goes on after the rows.
    bool finish()
    {
        if (isZip(m_layout.compression)) {
            // The stream read the device itself: its position is where the input stands now.
            const bool ok = m_decoder->streamEndsHere();
            m_in.setPos(m_decoder->streamPosition());
            return ok;
        }
        if (!m_input->settle(m_decoder->position()))
            return false;
        // The rows went through a RowInput of their own, so the layer input has to be told where
        // they ended.
        m_in.setPos(m_decoder->position());
        return true;
    }

private:
    bool open(qint64 end)
    {
        m_input = std::make_unique<RowInput>(m_in.device(), m_in.pos());
        m_decoder = std::make_unique<ChannelRowDecoder>(*m_input, m_layout);
        m_decoder->start(m_in.pos(), end);
        return true;
    }

    // Reads the table of packed row sizes, 2 bytes per row in PSD and 4 in PSB, so 100 rows take
    // 200 or 400 bytes. Both the table and the sum of its entries must fit into what is left of
    // the channel.
    bool readByteCounts(qint64 *total)
    {
        const int width = m_header.isPsb() ? 4 : 2;
        QByteArray bytes;
        if (qint64(width) * m_rows > m_dataEnd - m_in.pos()
            || !Frame::readExactly(m_in.device(), width * m_rows, &bytes))
            return false;
        m_in.setPos(m_in.pos() + width * m_rows);
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        m_counts.resize(size_t(m_rows));
        for (qint64 y = 0; y < m_rows; ++y, p += width) {
            m_counts[size_t(y)] = width == 4 ? qFromBigEndian<quint32>(p) : qFromBigEndian<quint16>(p);
            *total += m_counts[size_t(y)];
        }
        return *total <= m_dataEnd - m_in.pos();
    }

    LayerInput &m_in;
    const Header &m_header;
    qint64 m_dataEnd;
    qint64 m_rows;
    RowLayout m_layout;
    std::vector<quint32> m_counts;
    qint64 m_index = 0;
    // Declared before the decoder built on it, so that it is destroyed after it.
    std::unique_ptr<RowInput> m_input;
    std::unique_ptr<ChannelRowDecoder> m_decoder;
};

} // namespace

// Decodes the part of a channel that lies inside the window, as one pass over all its rows. Rows
// above and below the window are passed rather than left out, so the result also depends on their
// being readable and on the data ending properly. An empty channel succeeds without touching the
// input.
template <typename Sample>
bool readChannelPlane(LayerInput &in, const Header &header, const LayerChannel &channel, const LayerRect &channelRect,
    const LayerRect &window, ChannelPlane<Sample> *plane)
{
    plane->rect = channelRect.intersected(window);
    // The part may be empty when the window misses the channel; the rows are still gone through
    // below.
    plane->samples.assign(size_t(plane->rect.width() * plane->rect.height()), Sample(0));
    if (channelRect.isEmpty())
        return true;
    if (channel.length < 2 || !in.moveTo(channel.offset))
        return false;
    ChannelRows rows(in, header, channel, channelRect.width(), channelRect.height());
    if (!rows.start())
        return false;
    // Columns to drop at the left: a channel starting at -10 in a window starting at 0 gives 10.
    const qint64 first = plane->rect.left - channelRect.left;
    Sample *out = plane->samples.data();
    for (qint64 y = channelRect.top; y < channelRect.bottom; ++y) {
        const bool needed = y >= plane->rect.top && y < plane->rect.bottom;
        const uchar *row = rows.next(needed);
        if (!row)
            return false;
        if (needed && plane->rect.width() > 0) {
            convertRow(row, header.depth, first, plane->rect.width(), out);
            out += plane->rect.width();
        }
    }
    return rows.finish();
}

// ---- Channel data in bands ---------------------------------------------------------------------

namespace {

// Byte counts are summed from the device in pieces of this many rows.
constexpr qint64 CountPiece = 16384;

} // namespace

ChannelScratch::ChannelScratch(QIODevice *device)
    : input(device, device->pos())
{ }

// Notes the channel and its row size without reading anything. The calls then go in order: open
// once, read for windows that move down, and finish at the end. Buffers come from the scratch
// object handed to each call, so several readers can share one.
ChannelBandReader::ChannelBandReader(
    QIODevice *device, const Header &header, const LayerChannel &channel, const LayerRect &channelRect)
    : m_device(device)
    , m_header(header)
    , m_channel(channel)
    , m_rect(channelRect)
    , m_rowBytes(qsizetype((channelRect.width() * header.depth + 7) / 8))
    , m_rows(channelRect.height())
{ }

ChannelBandReader::~ChannelBandReader() = default;

qint64 ChannelBandReader::heldBytes() const
{
    // The shared scratch buffers are not added in here.
    return qint64(sizeof(*this)) + (m_decoder ? qint64(sizeof(ChannelRowDecoder)) + m_decoder->heldBytes() : 0);
}

// Copies the bytes out of the shared input, because the decoder goes on to read rows through that
// same input while the copy is in use.
bool ChannelBandReader::readAt(ChannelScratch &scratch, qint64 position, qint64 n, QByteArray *out)
{
    const uchar *bytes = scratch.input.take(position, n, position + n);
    if (!bytes)
        return false;
    out->resize(qsizetype(n));
    std::memcpy(out->data(), bytes, size_t(n));
    return true;
}

bool ChannelBandReader::open(ChannelScratch &scratch)
{
    // No decoder is made for an empty channel; finish tests for that.
    if (m_rect.isEmpty())
        return true;
    const qint64 size = m_device->size();
    if (m_channel.length < 2 || m_channel.offset < 0 || m_channel.offset > size)
        return false;
    const uchar *field = scratch.input.take(m_channel.offset, 2, m_channel.offset + 2);
    if (!field)
        return false;
    m_compression = qFromBigEndian<quint16>(field);
    const RowLayout layout { m_compression, m_rowBytes, quint32(m_rowBytes * 8 / m_header.depth), m_header.depth };
    const qint64 start = m_channel.offset + 2;
    const qint64 dataEnd = m_channel.offset + m_channel.length;
    if (m_compression == Raw) {
        // Whole-channel reading passes every row, so all of them must lie inside the device.
        m_pos = start;
        m_end = start + qint64(m_rowBytes) * m_rows;
        m_decoder = std::make_unique<ChannelRowDecoder>(scratch.input, layout, &scratch.rows);
        return qint64(m_rowBytes) * m_rows <= dataEnd - start && m_end <= size;
    }
    if (m_compression == PackBits) {
        const int width = m_header.isPsb() ? 4 : 2;
        if (qint64(width) * m_rows > dataEnd - start)
            return false;
        m_countsPos = start;
        m_pos = start + width * m_rows;
        qint64 total = 0;
        // The counts are added up piece by piece and not kept, so a tall channel needs no large
        // table in memory: 40000 rows go as 16384, 16384 and 7232. readPackBitsRows fetches the
        // counts of its band again from m_countsPos.
        for (qint64 first = 0; first < m_rows; first += CountPiece) {
            const qint64 rows = std::min(CountPiece, m_rows - first);
            const uchar *p = scratch.input.take(start + first * width, rows * width, start + (first + rows) * width);
            if (!p)
                return false;
            for (qint64 i = 0; i < rows; ++i, p += width)
                total += width == 4 ? qFromBigEndian<quint32>(p) : qFromBigEndian<quint16>(p);
        }
        m_end = m_pos + total;
        m_decoder = std::make_unique<ChannelRowDecoder>(scratch.input, layout, &scratch.rows);
        // Checking the sum here means that a truncated channel fails at open and not in the middle
        // of the bands.
        return total <= dataEnd - m_pos && m_end <= size;
    }
    if (isZip(m_compression)) {
        if (m_compression == ZipPrediction && !predictionDefined(m_header.depth))
            return false;
        m_decoder = std::make_unique<ChannelRowDecoder>(scratch.input, layout, &scratch.rows);
        m_decoder->startStream(start, dataEnd - start);
        return true;
    }
    return false;
}

// index is a row of the channel, while the buffer starts at row m_countsFirst. The buffer is
// shared, so its contents hold good only within the readPackBitsRows call that loaded them.
quint32 ChannelBandReader::count(const ChannelScratch &scratch, qint64 index) const
{
    const auto *p = reinterpret_cast<const uchar *>(scratch.counts.constData());
    if (m_header.isPsb())
        return qFromBigEndian<quint32>(p + 4 * (index - m_countsFirst));
    return qFromBigEndian<quint16>(p + 2 * (index - m_countsFirst));
}

template <typename Sample>
bool ChannelBandReader::readRawRows(qint64 first, qint64 end, qint64 column, qint64 n, Sample *out, ChannelScratch &)
{
    // Rows of a fixed size: the band's rows are read ahead together.
    m_decoder->start(m_pos + first * m_rowBytes, m_pos + end * m_rowBytes);
    for (qint64 r = first; r < end; ++r, out += n) {
        const uchar *row = m_decoder->next(0);
        if (!row)
            return false;
        convertRow(row, m_header.depth, column, n, out);
    }
    m_next = end;
    return true;
}

// Here m_pos is where the data of row m_next begins. With m_next at 10 and a band of rows 15 to
// 19, the counts of rows 10 to 19 are loaded, the first five move m_pos forward without decoding,
// and the other five give the band's end. A failure can leave m_pos ahead of m_next, so the reader
// must not be used after one.
template <typename Sample>
bool ChannelBandReader::readPackBitsRows(
    qint64 first, qint64 end, qint64 column, qint64 n, Sample *out, ChannelScratch &scratch)
{
    const int width = m_header.isPsb() ? 4 : 2;
    if (!readAt(scratch, m_countsPos + m_next * width, (end - m_next) * width, &scratch.counts))
        return false;
    m_countsFirst = m_next;
    for (qint64 r = m_next; r < first; ++r)
        m_pos += count(scratch, r);
    qint64 bandEnd = m_pos;
    for (qint64 r = first; r < end; ++r)
        bandEnd += count(scratch, r);
    m_decoder->start(m_pos, bandEnd);
    for (qint64 r = first; r < end; ++r, out += n) {
        const uchar *row = m_decoder->next(count(scratch, r));
        if (!row)
            return false;
        convertRow(row, m_header.depth, column, n, out);
    }
    m_pos = bandEnd;
    m_next = end;
    return true;
}

template <typename Sample>
bool ChannelBandReader::readZipRows(qint64 first, qint64 end, qint64 column, qint64 n, Sample *out, ChannelScratch &)
{
    // A row of a zlib stream can be reached only through those before it, so skipped rows still go
    // through the decoder. m_next moves with each row to stay in step with the stream, which
    // remains open between bands.
    for (; m_next < first; ++m_next)
        if (!m_decoder->pass(0))
            return false;
    for (; m_next < end; ++m_next, out += n) {
        const uchar *row = m_decoder->next(0);
        if (!row)
            return false;
        convertRow(row, m_header.depth, column, n, out);
    }
    return true;
}

template <typename Sample>
bool ChannelBandReader::read(const LayerRect &window, ChannelPlane<Sample> *plane, ChannelScratch &scratch)
{
    plane->rect = m_rect.intersected(window);
    plane->samples.assign(size_t(plane->rect.width() * plane->rect.height()), Sample(0));
    if (plane->rect.isEmpty())
        return true;
    const qint64 first = plane->rect.top - m_rect.top;
    const qint64 end = plane->rect.bottom - m_rect.top;
    // Bands may leave rows out but not go back or overlap: once rows 0 to 63 are read, the next
    // band has to start at row 64 or below it in the image. A window that misses the channel has
    // returned above and leaves the position alone.
    if (first < m_next)
        return false;
    const qint64 column = plane->rect.left - m_rect.left;
    const qint64 n = plane->rect.width();
    Sample *out = plane->samples.data();
    if (m_compression == Raw)
        return readRawRows(first, end, column, n, out, scratch);
    if (m_compression == PackBits)
        return readPackBitsRows(first, end, column, n, out, scratch);
    return readZipRows(first, end, column, n, out, scratch);
}

bool ChannelBandReader::finish(ChannelScratch &)
{
    if (!m_decoder || !m_decoder->hasStream())
        return true; // raw and PackBits rows were checked against the device when opened
    // The rows below the last band are run through as well, since the stream's end can be checked
    // only after the channel's last row. m_end is known for such channels from here on.
    for (; m_next < m_rows; ++m_next)
        if (!m_decoder->pass(0))
            return false;
    const bool ok = m_decoder->streamEndsHere();
    m_end = m_decoder->streamPosition();
    return ok;
}

// The template bodies live in this file, so other files can link just to the sample types named
// here; a further type needs its own lines.
template bool ChannelBandReader::read<quint8>(const LayerRect &, ChannelPlane<quint8> *, ChannelScratch &);
template bool ChannelBandReader::read<float>(const LayerRect &, ChannelPlane<float> *, ChannelScratch &);

template bool readChannelPlane<quint8>(
    LayerInput &, const Header &, const LayerChannel &, const LayerRect &, const LayerRect &, ChannelPlane<quint8> *);
template bool readChannelPlane<float>(
    LayerInput &, const Header &, const LayerChannel &, const LayerRect &, const LayerRect &, ChannelPlane<float> *);

} // namespace PSD
