// SPDX-License-Identifier: MIT
#include "psd/psdformat.h"
#include "psd/psdcomposite.h"
#include "psd/psdlayers.h"
#include "psd/psdpixels.h"
#include "psd/psdzip.h"

#include "frame/bytereader.h"
#include "frame/deviceread.h"
#include "frame/imagehelpers.h"
#include "frame/limits.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDebug>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <limits>

namespace PSD {

// ---- Sections -------------------------------------------------------------------------------

qint64 readSectionLength(QDataStream &stream, bool wide)
{
    qint64 length = 0;
    if (wide) {
        stream >> length;
    } else {
        quint32 narrow = 0;
        stream >> narrow;
        length = narrow;
    }
    return stream.status() == QDataStream::Ok ? length : -1;
}

// Lengths from the file may be as large as 2^63 - 1: sums of them saturate instead of overflowing.
static qint64 saturatingAdd(qint64 a, qint64 b)
{
    return b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

bool summaryComplete(const LayerMaskSummary &summary, bool psb)
{
    if (summary.sectionLength <= 0)
        return true;
    qint64 consumed = 0;
    if (summary.layerInfoLength >= 0)
        consumed = saturatingAdd(consumed, saturatingAdd(summary.layerInfoLength, psb ? 8 : 4));
    if (summary.globalMaskLength >= 0)
        consumed = saturatingAdd(consumed, saturatingAdd(summary.globalMaskLength, 4));
    for (const ExtraInfoEntry &entry : summary.extraInfo)
        consumed = saturatingAdd(consumed, saturatingAdd(entry.length, entry.signature == fourCC("8B64") ? 16 : 12));
    return summary.sectionLength <= consumed;
}

namespace {

// Colour-mode data: a palette when exactly 768 bytes long, otherwise raw bytes (duotone options).
struct ColorModeData
{
    QList<QRgb> palette;
    QByteArray bytes;
};

bool readColorModeData(QDataStream &stream, ColorModeData *result)
{
    qint32 length = 0;
    stream >> length;
    QByteArray bytes;
    if (!Frame::readExactly(stream.device(), length, &bytes) || stream.status() != QDataStream::Ok) {
        qDebug() << "Error while skipping Color Mode Data section";
        return false;
    }
    if (length == 768) {
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        result->palette.resize(256);
        for (int i = 0; i < 256; ++i)
            result->palette[i] = 0xFF000000u | uint(p[i]) << 16 | uint(p[256 + i]) << 8 | uint(p[512 + i]);
    } else {
        result->bytes = bytes;
    }
    return true;
}

bool isUsedResource(quint16 id)
{
    return id == ResolutionInfo || id == GlobalAngle || id == IccProfile || id == TransparencyIndex || id == VersionInfo
        || id == XmpMetadata;
}

// A thumbnail resource is a small JPEG; one of more bytes than this is passed over like any
// resource the reader does not use, so that a requested size never holds more of the file.
constexpr quint32 MaxThumbnailResourceBytes = 16 * 1024 * 1024;

bool isKeptResource(quint16 id, quint32 dataSize, bool keepThumbnails)
{
    if (id == ThumbnailRgb || id == ThumbnailBgr)
        return keepThumbnails && dataSize <= MaxThumbnailResourceBytes;
    return isUsedResource(id);
}

// One resource block; its data is kept only for the ids the reader uses. Returns false with the
// block's own message.
bool readResourceBlock(QDataStream &stream, qint64 *remaining, ResourceTable *table, bool keepThumbnails)
{
    quint32 signature = 0;
    stream >> signature;
    if (signature != fourCC("8BIM") && signature != fourCC("MeSa")) {
        qDebug() << "Invalid Image Resource Block Signature!";
        return false;
    }
    ResourceBlock block;
    stream >> block.id;

    quint8 nameLength = 0;
    stream >> nameLength;
    qint64 nameFieldSize = 1;
    if (nameLength > 0) {
        char name[255];
        const int got = stream.readRawData(name, nameLength);
        if (got > 0) {
            block.name = QString::fromLatin1(name, got);
            nameFieldSize += got;
        }
    }
    if (nameFieldSize % 2)
        nameFieldSize += std::max<qint64>(stream.skipRawData(1), 0);

    quint32 dataSize = 0;
    stream >> dataSize;
    QIODevice *device = stream.device();
    qint64 received = 0;
    const bool kept = isKeptResource(block.id, dataSize, keepThumbnails);
    if (kept) {
        if (Frame::readExactly(device, dataSize, &block.data))
            received = dataSize;
        else
            received = block.data.size();
    } else if (Frame::skipExactly(device, dataSize)) {
        received = dataSize;
    }
    *remaining -= nameFieldSize + std::max<qint64>(received, 0) + 10;
    if (received != qint64(dataSize)) {
        qDebug() << "Image Resource Block Read Error!";
        return false;
    }
    if (dataSize % 2)
        *remaining -= std::max<qint64>(stream.skipRawData(1), 0);
    if (kept)
        table->insert(block.id, block);
    return true;
}

bool readImageResources(QDataStream &stream, ResourceTable *table, bool keepThumbnails)
{
    quint32 length = 0;
    stream >> length;
    qint64 remaining = length;
    while (remaining >= 1) {
        if (!readResourceBlock(stream, &remaining, table, keepThumbnails)) {
            qDebug() << "Error while reading Image Resources Section";
            return false;
        }
    }
    return true;
}

// Reads inside the layer-and-mask section only. A read that would pass the section's end is not
// made and stops the scan; a skip past it stops at the end. So the scan never needs to go back
// and a sequential device is never made to keep the section in memory.
class SectionScanner
{
public:
    SectionScanner(QDataStream &stream, qint64 length)
        : m_stream(stream)
        , m_left(std::max<qint64>(length, 0))
    { }

    bool ok() const { return m_withinSection && m_stream.status() == QDataStream::Ok; }
    qint64 left() const { return m_left; }

    qint64 readLength(bool wide)
    {
        if (!take(wide ? 8 : 4))
            return -1;
        return readSectionLength(m_stream, wide);
    }
    template <typename T> T read()
    {
        T value = 0;
        if (take(sizeof(T)))
            m_stream >> value;
        return value;
    }
    bool skip(qint64 n)
    {
        if (n < 0)
            return false;
        const qint64 inside = std::min(n, m_left);
        m_left -= inside;
        return Frame::skipExactly(m_stream, inside);
    }

private:
    bool take(qint64 n)
    {
        if (!ok() || n > m_left) {
            m_withinSection = false;
            return false;
        }
        m_left -= n;
        return true;
    }

    QDataStream &m_stream;
    qint64 m_left;
    bool m_withinSection = true;
};

void scanLayerSections(SectionScanner &scan, LayerMaskSummary *summary, bool psb)
{
    if (scan.ok() && !summaryComplete(*summary, psb)) {
        summary->layerInfoLength = scan.readLength(psb);
        if (summary->layerInfoLength >= 1) {
            summary->layerCount = scan.read<qint16>();
            scan.skip(summary->layerInfoLength - 2);
        }
    }
    if (scan.ok() && !summaryComplete(*summary, psb)) {
        summary->globalMaskLength = scan.readLength(false);
        if (summary->globalMaskLength >= 1)
            scan.skip(summary->globalMaskLength);
    }
    while (scan.ok() && !summaryComplete(*summary, psb)) {
        ExtraInfoEntry entry;
        entry.signature = scan.read<quint32>();
        if (!scan.ok() || (entry.signature != fourCC("8BIM") && entry.signature != fourCC("8B64")))
            break;
        entry.key = scan.read<quint32>();
        if (!scan.ok())
            break;
        entry.length = scan.readLength(entry.signature == fourCC("8B64"));
        if (entry.length < 0 || !scan.skip(entry.length))
            break;
        summary->extraInfo.insert(entry.key, entry);
    }
}

// Notes what the layer-and-mask section says about the merged image's transparency and leaves
// the device after the section.
bool readLayerAndMaskSection(QDataStream &stream, bool psb, LayerMaskSummary *summary)
{
    summary->sectionLength = readSectionLength(stream, psb);
    if (summary->sectionLength < 0) {
        qDebug() << "Error while skipping Layer and Mask section";
        return false;
    }
    SectionScanner scan(stream, summary->sectionLength);
    scanLayerSections(scan, summary, psb);
    if (stream.status() != QDataStream::Ok || !Frame::skipExactly(stream, scan.left())) {
        qDebug() << "Error while skipping Layer and Mask section";
        return false;
    }
    return true;
}

bool hasMergedTransparency(const LayerMaskSummary &summary, const Header &header)
{
    if (summary.sectionLength < 1)
        return header.color_mode == RGB;
    if (summary.layerCount < 0)
        return true;
    return summary.extraInfo.contains(fourCC("Mt16")) || summary.extraInfo.contains(fourCC("Mt32"))
        || summary.extraInfo.contains(fourCC("Mtrn"));
}

// Whether the row decoding overwrites every component of every pixel, so that filling the image
// beforehand would be wasted work: not for Bitmap (whose rows may be shorter than a scan line),
// nor where fewer channels than components exist, nor for CMYK, Multichannel and Lab with too few
// channels to convert.
bool decodingWritesEveryComponent(const Header &header)
{
    switch (header.color_mode) {
    case Grayscale:
    case Duotone:
    case Indexed:
        return true;
    case RGB: // a fourth component comes from a fourth channel, or is set opaque with the first
    case CMYK:
    case Multichannel:
    case Lab:
        return header.channel_count >= 3;
    default:
        return false;
    }
}

// Allocation, fill and palette of the result image.
bool prepareImage(const Header &header, bool transparent, const ColorModeData &colorData,
    const ResourceTable &resources, QImage &image)
{
    const QImage::Format format = chooseImageFormat(header, transparent);
    if (format == QImage::Format_Invalid) {
        qWarning() << "Unsupported image format. color_mode:" << header.color_mode << "depth:" << header.depth
                   << "channel_count:" << header.channel_count;
        return false;
    }
    image = Frame::allocateImageOrWarn(QSize(int(header.width), int(header.height)), format);
    if (image.isNull())
        return false;
    // The allocation cleared the line padding, which fill() leaves alone.
    if (!decodingWritesEveryComponent(header))
        image.fill(0xFF000000u); // opaque black, index 0 in the indexed formats
    if (colorData.palette.size() == 256) {
        QList<QRgb> palette = colorData.palette;
        image.setColorTable(palette);
        const auto index = resources.constFind(TransparencyIndex);
        if (index != resources.cend()) {
            Frame::ByteReader reader(index->data);
            const quint16 transparentIndex = reader.be<quint16>();
            if (transparentIndex < palette.size()) {
                palette[transparentIndex] &= 0x00FFFFFFu;
                image.setColorTable(palette);
            }
        }
    }
    return true;
}

// The row byte counts in file order: 4 bytes each in PSB, 2 in PSD. Read in pieces so that the
// table grows only with the data that arrives.
bool readByteCounts(QIODevice *device, const Header &header, std::vector<quint32> *counts)
{
    const quint64 total = quint64(header.channel_count) * header.height;
    const int width = header.isPsb() ? 4 : 2;
    counts->clear();
    QByteArray piece;
    while (counts->size() < total) {
        const quint64 entries = std::min<quint64>(total - counts->size(), 65536);
        if (!Frame::readExactly(device, qint64(entries) * width, &piece))
            return false;
        const auto *p = reinterpret_cast<const uchar *>(piece.constData());
        for (quint64 i = 0; i < entries; ++i, p += width)
            counts->push_back(width == 4 ? qFromBigEndian<quint32>(p) : qFromBigEndian<quint16>(p));
    }
    return true;
}

void applyResolution(const ResourceTable &resources, QImage &image)
{
    const auto it = resources.constFind(ResolutionInfo);
    if (it == resources.cend())
        return;
    Frame::ByteReader reader(it->data);
    const qint32 h = reader.be<qint32>();
    if (h < 1)
        return;
    reader.skip(4); // the unit fields; the value is always taken as pixels per inch
    const qint32 v = reader.be<qint32>();
    if (v < 1)
        return;
    auto dotsPerMeter = [](qint32 fixed) {
        const double ppi = (fixed & 0xFFFF) * (1.0 / 65536.0) + (fixed >> 16);
        return int(ppi * 1000 / 25.4);
    };
    image.setDotsPerMeterX(dotsPerMeter(h));
    image.setDotsPerMeterY(dotsPerMeter(v));
}

// A thumbnail keeps the colour space its JPEG gives: the document's profile describes the
// document's samples, not the thumbnail's.
void applyMetadata(const Header &header, const ResourceTable &resources, const ColorModeData &colorData, QImage &image,
    bool documentColors = true)
{
    applyResolution(resources, image);
    if (documentColors && header.color_mode == Lab) {
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    } else if (documentColors) {
        const auto icc = resources.constFind(IccProfile);
        if (icc != resources.cend() && !image.isNull()) {
            const QColorSpace space = QColorSpace::fromIccProfile(icc->data);
            if (space.isValid())
                image.setColorSpace(space);
        }
    }
    const auto xmp = resources.constFind(XmpMetadata);
    if (xmp != resources.cend()) {
        const QString text = QString::fromUtf8(xmp->data);
        if (!text.isEmpty())
            image.setText(QStringLiteral("XML:com.adobe.xmp"), text);
    }
    if (!colorData.bytes.isEmpty())
        image.setText(QStringLiteral("PSDDuotoneOptions"), QString::fromLatin1(colorData.bytes.toHex()));
}

// Without a merged image the layers are the document: they are composited, when there are any.
bool compositeDocument(QIODevice *device, const Header &header, const ResourceTable &resources, QImage &image,
    const Frame::ScaledSize &scaledSize)
{
    LayerInput in(device);
    LayerInfo info;
    const auto angle = resources.constFind(GlobalAngle);
    if (angle != resources.cend() && angle->data.size() >= 4)
        info.globalAngle = qFromBigEndian<qint32>(angle->data.constData());
    if (!readLayerInfo(in, header, &info)) {
        qDebug() << "Error while reading the layer records";
        return false;
    }
    if (info.layers.empty()) {
        qDebug() << "No merged data found";
        return false;
    }
    const QSize documentSize(int(header.width), int(header.height));
    const bool reduce = scaledSize.isSet() && Frame::ScaledRows::likeSmoothScaling(documentSize, scaledSize.size());
    return compositeLayers(in, header, info, image, reduce ? scaledSize.size() : QSize());
}

} // namespace

// ---- Thumbnail resources -------------------------------------------------------------------

namespace {

// The fixed part of a thumbnail resource, before its JPEG stream.
constexpr qsizetype ThumbnailHeaderSize = 28;
constexpr quint32 ThumbnailJpegFormat = 1;

// The JPEG of a thumbnail resource and the sides its header gives; an empty stream when the
// header is not that of a whole 24-bit JPEG thumbnail.
QByteArray thumbnailJpeg(const QByteArray &data, QSize *sides)
{
    Frame::ByteReader reader(data);
    const quint32 format = reader.be<quint32>();
    const quint32 width = reader.be<quint32>();
    const quint32 height = reader.be<quint32>();
    reader.skip(8); // bytes per row and total bytes of the decoded thumbnail
    const quint32 compressed = reader.be<quint32>();
    const quint16 bitsPerPixel = reader.be<quint16>();
    const quint16 planes = reader.be<quint16>();
    if (!reader.ok() || format != ThumbnailJpegFormat || bitsPerPixel != 24 || planes != 1
        || !Frame::sidesAtMost(width, height, MaxSide) || width == 0 || height == 0 || compressed < 4
        || compressed > quint64(data.size() - ThumbnailHeaderSize))
        return QByteArray();
    const QByteArray jpeg = data.mid(ThumbnailHeaderSize, qsizetype(compressed));
    // A stream without its end marker was cut: the JPEG reader would pad it with grey.
    if (!jpeg.startsWith("\xFF\xD8") || !jpeg.endsWith("\xFF\xD9"))
        return QByteArray();
    *sides = QSize(int(width), int(height));
    return jpeg;
}

QImage decodeThumbnail(const ResourceBlock &block, const QSize &document, const Frame::ScaledSize &scaledSize)
{
    QSize sides;
    QByteArray jpeg = thumbnailJpeg(block.data, &sides);
    if (jpeg.isEmpty() || !scaledSize.servedByReductionOf(sides, document))
        return QImage();
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::ReadOnly);
    // Qt's own JPEG reader: the format is named, so the search for a plug-in never comes back here.
    QImageReader reader(&buffer, "jpeg");
    if (reader.size() != sides)
        return QImage();
    QImage image = reader.read();
    if (image.isNull() || image.size() != sides)
        return QImage();
    if (block.id == ThumbnailBgr)
        image.rgbSwap();
    return image;
}

} // namespace

QImage scaledThumbnail(const ResourceTable &resources, const Header &header, const Frame::ScaledSize &scaledSize)
{
    const QSize document(int(header.width), int(header.height));
    for (const quint16 id : { ThumbnailRgb, ThumbnailBgr }) {
        const auto block = resources.constFind(id);
        if (block == resources.cend())
            continue;
        const QImage thumbnail = decodeThumbnail(*block, document, scaledSize);
        if (!thumbnail.isNull())
            return Frame::scaledExactly(thumbnail, scaledSize.size());
    }
    return QImage();
}

// ---- Load sequence --------------------------------------------------------------------------

namespace {

// The image data section after the layer-and-mask section: its compression field, the row byte
// counts and the rows, into an image of the document's size or, for a request of at most half
// of it, into its reduction.
bool readMergedImage(QDataStream &stream, const Header &header, bool transparent, const ColorModeData &colorData,
    const ResourceTable &resources, const Frame::ScaledSize &scaledSize, QImage &image)
{
    QIODevice *device = stream.device();
    ImageData data;
    stream >> data.compression;
    // Prediction is not defined for one-bit samples.
    const bool knownZip
        = data.compression == Zip || (data.compression == ZipPrediction && predictionDefined(header.depth));
    if (data.compression != Raw && data.compression != PackBits && !knownZip) {
        qDebug() << "Unknown compression type";
        return false;
    }

    // A request of at most half the document on both sides is decoded a scan line at a time
    // into the reduction, where the format and the device allow; any other is the full image,
    // scaled by the caller (nearer the document's size Qt's smooth scaling interpolates, which
    // an average of areas does not look like).
    const QImage::Format format = chooseImageFormat(header, transparent);
    const QSize documentSize(int(header.width), int(header.height));
    Frame::ScaledRows reduction;
    const bool reduce = scaledSize.isSet() && format != QImage::Format_Invalid
        && Frame::ScaledRows::likeSmoothScaling(documentSize, scaledSize.size())
        && canDecodeIntoReduction(device, header, format);
    if (reduce) {
        if (!reduction.start(documentSize, scaledSize.size(), format)) {
            qWarning() << "Failed to allocate image, invalid dimensions?" << scaledSize.size();
            return false;
        }
    } else if (!prepareImage(header, transparent, colorData, resources, image)) {
        return false;
    }

    if (header.height > (quint32(Frame::MaxBlockBytes) / header.channel_count) / 4) {
        qWarning() << "LoadPSD() header height/channel_count too big" << header.height << header.channel_count;
        return false;
    }

    data.rowBytes = header.rowBytes();
    data.width = header.width;
    data.depth = header.depth;
    if (data.compression == PackBits && !readByteCounts(device, header, &data.byteCounts)) {
        qDebug() << "Error while reading the stream of channel" << 0 << "line" << 0;
        return false;
    }
    if (stream.status() != QDataStream::Ok) {
        qDebug() << "Error while reading the stream of channel" << 0 << "line" << 0;
        return false;
    }
    data.firstRowOffset = device->pos();

    if (reduce) {
        if (!decodeChannelRowsReduced(device, header, data, format, reduction))
            return false;
        image = reduction.result();
    } else if (!decodeChannelRows(device, header, data, image)) {
        return false;
    }

    return true;
}

} // namespace

bool LoadPSD(QDataStream &stream, const Header &header, QImage &image, const Frame::ScaledSize &scaledSize)
{
    QIODevice *device = stream.device();

    ColorModeData colorData;
    if (!readColorModeData(stream, &colorData))
        return false;

    ResourceTable resources;
    if (!readImageResources(stream, &resources, scaledSize.isSet()))
        return false;

    if (scaledSize.isSet()) {
        QImage thumbnail = scaledThumbnail(resources, header, scaledSize);
        if (!thumbnail.isNull()) {
            applyMetadata(header, resources, colorData, thumbnail, false);
            image = std::move(thumbnail);
            return true;
        }
    }

    const auto version = resources.constFind(VersionInfo);
    if (version != resources.cend() && (version->data.size() < 5 || version->data.at(4) == 0)) {
        if (!compositeDocument(device, header, resources, image, scaledSize))
            return false;
        applyMetadata(header, resources, colorData, image);
        return true;
    }

    LayerMaskSummary summary;
    if (!readLayerAndMaskSection(stream, header.isPsb(), &summary))
        return false;
    if (!readMergedImage(
            stream, header, hasMergedTransparency(summary, header), colorData, resources, scaledSize, image))
        return false;
    applyMetadata(header, resources, colorData, image);
    return true;
}

} // namespace PSD
