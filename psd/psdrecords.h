// SPDX-License-Identifier: MIT
// The records of a Photoshop document (PSD, and the large-document form PSB) as the later stages
// take them, and the primitives every stage shares: the fixed header, the image resources, the
// layer records with their rectangles, channels, masks and blend modes, the forward-only input the
// layer records are read through, and the PackBits row decoder. Nothing here reads a section on
// its own or knows about images. All fields are big-endian.
#pragma once

#include "frame/limits.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <memory>
#include <vector>

namespace PSD {

constexpr quint32 Signature = 0x38425053; // "8BPS"

// Four-character codes of the signatures and keys the reader looks for.
constexpr quint32 fourCC(const char (&s)[5])
{
    return quint32(uchar(s[0])) << 24 | quint32(uchar(s[1])) << 16 | quint32(uchar(s[2])) << 8 | quint32(uchar(s[3]));
}
constexpr int HeaderSize = 26;
constexpr qint64 MaxSide = Frame::MaxSide300000;
constexpr quint16 MaxChannels = 57;

enum ColorMode : quint16 {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    RGB = 3,
    CMYK = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9,
};

enum Compression : quint16 {
    Raw = 0,
    PackBits = 1,
    Zip = 2,
    ZipPrediction = 3,
};

// The fixed 26-byte header.
struct Header
{
    quint32 signature = 0;
    quint16 version = 0;
    quint8 reserved[6] = {};
    quint16 channel_count = 0;
    quint32 height = 0;
    quint32 width = 0;
    quint16 depth = 0;
    quint16 color_mode = 0;

    bool isPsb() const { return version == 2; }
    // Bytes of one channel row, in unsigned 32-bit arithmetic as the file format defines it.
    quint32 rowBytes() const { return (width * depth + 7) / 8; }
};

// One image resource: its id, name and data (without the pad byte).
struct ResourceBlock
{
    quint16 id = 0;
    QString name;
    QByteArray data;
};

// The resources the reader uses, by id; a later block with the same id replaces the earlier one.
using ResourceTable = QHash<quint16, ResourceBlock>;

enum ResourceId : quint16 {
    ResolutionInfo = 1005,
    ThumbnailBgr = 1033, // the older form: a JPEG whose red and blue are swapped
    ThumbnailRgb = 1036,
    GlobalAngle = 1037,
    IccProfile = 1039,
    TransparencyIndex = 1047,
    VersionInfo = 1057,
    XmpMetadata = 1060,
};

// The header fields in file order; the stream's status tells whether all 26 bytes arrived.
Header readHeader(QDataStream &stream);

// Signature, version, depth, colour mode, channel count and size; logs the reason of a refusal.
bool validateHeader(const Header &header);
// validateHeader, and Multichannel images need at least 3 channels.
bool isReadableHeader(const Header &header);

// How far past the bytes it produces the PackBits decoder may write into its buffer.
constexpr qsizetype PackBitsSlack = 16;

// Decodes n bytes of PackBits into out, which holds at least rowSize + PackBitsSlack bytes: short
// runs are decoded there with moves of a fixed size. Runs that do not fit in the rest of the row
// end it; the bytes past the last one produced, whose count goes to *produced, are left
// undefined. False when a literal run is cut short.
bool unpackBitsRow(const uchar *input, qsizetype n, uchar *out, qsizetype rowSize, qsizetype *produced);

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

} // namespace PSD
