// SPDX-License-Identifier: MIT
#include "psd/psdrecords.h"

#include "frame/deviceread.h"

#include <QDebug>

#include <cstring>

namespace PSD {

// ---- Header ---------------------------------------------------------------------------------

Header readHeader(QDataStream &stream)
{
    Header header;
    stream >> header.signature >> header.version;
    // The six reserved bytes are read but not checked; reading them brings the stream to the
    // channel count at byte 12.
    for (quint8 &byte : header.reserved)
        stream >> byte;
    // Fields past the end of a short stream read as 0. A header cut just before color_mode would
    // therefore pass as Bitmap, so the stream's status has to be checked as well.
    stream >> header.channel_count >> header.height >> header.width >> header.depth >> header.color_mode;
    return header;
}

bool validateHeader(const Header &header)
{
    // The one refusal here that logs nothing.
    if (header.signature != Signature)
        return false;
    if (header.version != 1 && header.version != 2) {
        qDebug() << "PSD header: invalid version" << header.version;
        return false;
    }
    if (header.depth != 1 && header.depth != 8 && header.depth != 16 && header.depth != 32) {
        qDebug() << "PSD header: invalid depth" << header.depth;
        return false;
    }
    // Only the mode itself is checked, so 5 and 6 are refused; whether it goes with the depth is
    // left to chooseImageFormat.
    switch (header.color_mode) {
    case Bitmap:
    case Grayscale:
    case Indexed:
    case RGB:
    case CMYK:
    case Multichannel:
    case Duotone:
    case Lab:
        break;
    default:
        qDebug() << "PSD header: invalid color mode" << header.color_mode;
        return false;
    }
    if (header.channel_count == 0 || header.channel_count > MaxChannels) {
        qDebug() << "PSD header: invalid number of channels" << header.channel_count;
        return false;
    }
    if (!Frame::sidesAtMost(header.width, header.height, MaxSide)) {
        qDebug() << "PSD header: invalid image size" << header.width << "x" << header.height;
        return false;
    }
    return true;
}

bool isReadableHeader(const Header &header)
{
    if (!validateHeader(header))
        return false;
    // One or two Multichannel channels pass validateHeader and are turned down here, without a log
    // line.
    return header.color_mode != Multichannel || header.channel_count >= 3;
}

// ---- PackBits -------------------------------------------------------------------------------

// Copies or fills count bytes in moves of PackBitsSlack bytes, writing up to PackBitsSlack - 1
// bytes past them.
static inline void copyInSlackMoves(uchar *out, const uchar *in, qsizetype count)
{
    // A count of 20 takes two moves, 32 bytes, so 12 bytes too many are both read and written: the
    // input needs the slack as much as the output does.
    for (qsizetype k = 0; k < count; k += PackBitsSlack)
        std::memcpy(out + k, in + k, PackBitsSlack);
}
static inline void fillInSlackMoves(uchar *out, uchar value, qsizetype count)
{
    uchar pattern[PackBitsSlack];
    std::memset(pattern, value, PackBitsSlack);
    for (qsizetype k = 0; k < count; k += PackBitsSlack)
        std::memcpy(out + k, pattern, PackBitsSlack);
}

bool unpackBitsRow(const uchar *input, qsizetype n, uchar *out, qsizetype rowSize, qsizetype *produced)
{
    // Photographs give many runs of a few bytes; moves of a fixed size are much cheaper for them
    // than library calls of the exact size. The bytes a move writes past its run are rewritten by
    // the runs after it, and never reach the row past the last byte produced.
    qsizetype i = 0;
    qsizetype p = 0;
    while (i < n && p < rowSize) {
        // The header byte is signed: 0x02 announces 3 literal bytes, 0xFE (-2) one byte repeated 3
        // times, and 0x80 (-128) does nothing.
        const int h = qint8(input[i++]);
        if (h >= 0) {
            const qsizetype count = h + 1;
            // Tested before the input's end, so a literal run that is both too long for the row
            // and cut short ends the row instead of failing it. This check also keeps p within
            // rowSize, which bounds what the moves write past the row to the slack.
            if (count > rowSize - p)
                break;
            // *produced is not set on this path.
            if (count > n - i)
                return false;
            // The fixed moves may read up to 15 bytes past the run, so they need 16 more input
            // bytes behind it: a run of 3 needs 19 left. Near the input's end the copy is exact.
            if (n - i >= count + PackBitsSlack)
                copyInSlackMoves(out + p, input + i, count);
            else
                std::memcpy(out + p, input + i, size_t(count));
            i += count;
            p += count;
        } else if (h != -128) {
            const qsizetype count = 1 - h;
            // A repeat header with no value byte after it ends the row without an error, unlike a
            // cut literal run.
            if (i >= n || count > rowSize - p)
                break;
            fillInSlackMoves(out + p, input[i++], count);
            p += count;
        }
    }
    *produced = p;
    // True does not mean a full row: input that runs out between runs also ends here, so callers
    // compare *produced with rowSize.
    return true;
}

// ---- Blend mode keys --------------------------------------------------------------------------

bool blendModeFromKey(quint32 key, BlendMode *mode)
{
    // The trailing spaces are part of the keys, and similar keys differ in meaning: "idiv" is
    // ColorBurn, "div " ColorDodge and "fdiv" Divide.
    static const struct
    {
        quint32 key;
        BlendMode mode;
    } keys[] = {
        { fourCC("norm"), BlendMode::Normal },
        { fourCC("diss"), BlendMode::Dissolve },
        { fourCC("dark"), BlendMode::Darken },
        { fourCC("mul "), BlendMode::Multiply },
        { fourCC("idiv"), BlendMode::ColorBurn },
        { fourCC("lbrn"), BlendMode::LinearBurn },
        { fourCC("dkCl"), BlendMode::DarkerColor },
        { fourCC("lite"), BlendMode::Lighten },
        { fourCC("scrn"), BlendMode::Screen },
        { fourCC("div "), BlendMode::ColorDodge },
        { fourCC("lddg"), BlendMode::LinearDodge },
        { fourCC("lgCl"), BlendMode::LighterColor },
        { fourCC("over"), BlendMode::Overlay },
        { fourCC("sLit"), BlendMode::SoftLight },
        { fourCC("hLit"), BlendMode::HardLight },
        { fourCC("vLit"), BlendMode::VividLight },
        { fourCC("lLit"), BlendMode::LinearLight },
        { fourCC("pLit"), BlendMode::PinLight },
        { fourCC("hMix"), BlendMode::HardMix },
        { fourCC("diff"), BlendMode::Difference },
        { fourCC("smud"), BlendMode::Exclusion },
        { fourCC("fsub"), BlendMode::Subtract },
        { fourCC("fdiv"), BlendMode::Divide },
        { fourCC("hue "), BlendMode::Hue },
        { fourCC("sat "), BlendMode::Saturation },
        { fourCC("colr"), BlendMode::Color },
        { fourCC("lum "), BlendMode::Luminosity },
        { fourCC("pass"), BlendMode::PassThrough },
    };
    for (const auto &entry : keys) {
        if (entry.key == key) {
            *mode = entry.mode;
            return true;
        }
    }
    // *mode is left as it was, so a default set by the caller survives an unknown key.
    return false;
}

LayerRect LayerRect::intersected(const LayerRect &other) const
{
    LayerRect r;
    // Bottom and right are exclusive: 0..10 and 5..20 share 5..10, while 0..10 and 10..20 only
    // touch and count as empty.
    r.top = std::max(top, other.top);
    r.left = std::max(left, other.left);
    r.bottom = std::min(bottom, other.bottom);
    r.right = std::min(right, other.right);
    // No overlap: one empty rectangle, so that nothing indexes with the far-away corner.
    if (r.bottom <= r.top || r.right <= r.left)
        return LayerRect();
    return r;
}

const LayerChannel *LayerRecord::channel(qint16 id) const
{
    // The first channel wins when an id occurs twice. The pointer leads into channels and is
    // invalid once that vector reallocates.
    for (const LayerChannel &c : channels)
        if (c.id == id)
            return &c;
    return nullptr;
}

// ---- Device input -----------------------------------------------------------------------------

LayerInput::LayerInput(QIODevice *device)
    : m_device(device)
    , m_pos(device->isSequential() ? 0 : device->pos())
{ }

bool LayerInput::read(void *out, qint64 n)
{
    // Once m_ok is false the device is not touched again. That matters because a short read may
    // have moved the device while m_pos stayed behind.
    if (!m_ok || n < 0 || m_device->read(static_cast<char *>(out), n) != n)
        return m_ok = false;
    m_pos += n;
    return true;
}

qint64 LayerInput::length(bool wide)
{
    if (wide) {
        // A failed read gives 0 here, which looks like a valid length; only ok() tells the two
        // apart.
        const qint64 value = be<qint64>();
        return value < 0 ? (m_ok = false, -1) : value;
    }
    return be<quint32>();
}

bool LayerInput::moveTo(qint64 position)
{
    if (!m_ok)
        return false;
    // No seek happens here, so m_pos must match where the device really stands; setPos restores
    // that after another reader has moved it.
    if (position == m_pos)
        return true;
    if (!m_device->isSequential()) {
        // The end itself is a valid position. The size is checked because a file device can accept
        // a seek beyond its end.
        if (position < 0 || position > m_device->size() || !m_device->seek(position))
            return m_ok = false;
    } else if (position < m_pos || !Frame::skipExactly(m_device, position - m_pos)) {
        return m_ok = false;
    }
    m_pos = position;
    return true;
}

} // namespace PSD
