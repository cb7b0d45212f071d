// XCF document structure (header, properties, layer list, parasites) and the loading of layers,
// masks, hierarchies, levels and tiles.
#include "xcf/xcfformat.h"

#include "frame/logging.h"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>
#include <QtEndian>

#include <cstring>

LUMO_LOGGING_CATEGORY(XCFPLUGIN, "xcf")

namespace {

using X = XCFImageFormat;

// The largest tile payload a level may hold for bpp bytes per pixel: one and a half raw tiles,
// which leaves room for run-length data that grew instead of shrinking.
qsizetype maxTileLength(quint32 bpp)
{
    return qsizetype(double(bpp) * 4096 * 1.5);
}

bool isConversionPrecision(X::GimpPrecision precision)
{
    switch (precision) {
    case X::GIMP_PRECISION_U8_LINEAR:
    case X::GIMP_PRECISION_U8_NON_LINEAR:
    case X::GIMP_PRECISION_U8_PERCEPTUAL:
    case X::GIMP_PRECISION_U16_LINEAR:
    case X::GIMP_PRECISION_U16_NON_LINEAR:
    case X::GIMP_PRECISION_U16_PERCEPTUAL:
    case X::GIMP_PRECISION_HALF_LINEAR:
    case X::GIMP_PRECISION_HALF_NON_LINEAR:
    case X::GIMP_PRECISION_HALF_PERCEPTUAL:
    case X::GIMP_PRECISION_FLOAT_LINEAR:
    case X::GIMP_PRECISION_FLOAT_NON_LINEAR:
    case X::GIMP_PRECISION_FLOAT_PERCEPTUAL:
        return false;
    default:
        return true;
    }
}

// Skips count bytes of the stream's device; reaching the end early is not an error here.
void skipBytes(QDataStream &stream, qint64 count)
{
    while (count > 0) {
        const int chunk = int(qMin<qint64>(count, 1 << 30));
        if (stream.skipRawData(chunk) < chunk)
            return;
        count -= chunk;
    }
}

// A length-prefixed string: a 32-bit count (the terminating zero included) and the bytes. Never
// allocates more than the device still holds; a short string leaves the stream past its end.
QByteArray readXcfString(QDataStream &stream)
{
    quint32 count = 0;
    stream >> count;
    if (count == 0 || stream.status() != QDataStream::Ok)
        return QByteArray();
    QIODevice *device = stream.device();
    const qint64 available = device->bytesAvailable();
    const qint64 wanted = qMin<qint64>(count, qMax<qint64>(available, 0));
    QByteArray bytes = device->read(wanted);
    if (bytes.size() < qint64(count))
        stream.setStatus(QDataStream::ReadPastEnd);
    const qsizetype end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    return bytes;
}

// The negation of a stored number; the one number without a negative (INT_MIN) stays itself.
qint32 negated(qint32 value)
{
    return qint32(0u - quint32(value));
}

// Seeks to an absolute offset inside the device; offsets past its end fail quietly.
bool seekTo(QIODevice *device, qint64 offset)
{
    if (offset < 0 || offset > device->size())
        return false;
    return device->seek(offset);
}

} // namespace

int XCFImageFormat::channelByteWidth(GimpPrecision precision)
{
    switch (precision) {
    case GIMP_PRECISION_U8_LINEAR:
    case GIMP_PRECISION_U8_NON_LINEAR:
    case GIMP_PRECISION_U8_PERCEPTUAL:
        return 1;
    case GIMP_PRECISION_U16_LINEAR:
    case GIMP_PRECISION_U16_NON_LINEAR:
    case GIMP_PRECISION_U16_PERCEPTUAL:
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_HALF_NON_LINEAR:
    case GIMP_PRECISION_HALF_PERCEPTUAL:
        return 2;
    case GIMP_PRECISION_U32_LINEAR:
    case GIMP_PRECISION_U32_NON_LINEAR:
    case GIMP_PRECISION_U32_PERCEPTUAL:
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_FLOAT_NON_LINEAR:
    case GIMP_PRECISION_FLOAT_PERCEPTUAL:
        return 4;
    case GIMP_PRECISION_DOUBLE_LINEAR:
    case GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return 8;
    }
    qCDebug(XCFPLUGIN) << "Layer has invalid precision" << precision;
    return 0;
}

bool XCFImageFormat::isLinearPrecision(GimpPrecision precision)
{
    switch (precision) {
    case GIMP_PRECISION_U8_LINEAR:
    case GIMP_PRECISION_U16_LINEAR:
    case GIMP_PRECISION_U32_LINEAR:
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_DOUBLE_LINEAR:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Header

bool XCFImageFormat::readFileHeader(QDataStream &stream, Header *header)
{
    char tag[14];
    if (stream.readRawData(tag, sizeof(tag)) != int(sizeof(tag))) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on header tag";
        return false;
    }
    if (std::memcmp(tag, "gimp xcf", 8) != 0 || tag[13] != 0) {
        qCDebug(XCFPLUGIN) << "XCF: read called on non-XCF file";
        return false;
    }
    const QByteArray text(tag, 13);
    if (text.endsWith("file")) {
        header->version = 0;
    } else {
        bool ok = false;
        header->version = text.right(3).toInt(&ok, 10);
        if (!ok) {
            qCDebug(XCFPLUGIN) << "Failed to parse version" << QByteArray(tag, sizeof(tag));
            return false;
        }
    }
    qCDebug(XCFPLUGIN) << "version" << header->version;
    if (header->version > 12) {
        qCDebug(XCFPLUGIN) << "Unsupported version" << header->version;
        return false;
    }

    stream >> header->width >> header->height >> header->baseType;
    if (header->version >= 4) {
        qint32 precision = 0;
        stream >> precision;
        qCDebug(XCFPLUGIN) << "Precision" << GimpPrecision(precision);
        if (header->version < 7) {
            // Files before version 7 store a small legacy code instead of the precision.
            static const GimpPrecision legacy[] = { GIMP_PRECISION_U8_NON_LINEAR, GIMP_PRECISION_U16_NON_LINEAR,
                GIMP_PRECISION_U32_LINEAR, GIMP_PRECISION_HALF_LINEAR, GIMP_PRECISION_FLOAT_LINEAR };
            if (precision >= 0 && precision <= 4) {
                precision = legacy[precision];
            } else if (precision < 100) {
                qCWarning(XCFPLUGIN) << "Invalid precision read" << precision;
                return false;
            } else {
                qCDebug(XCFPLUGIN) << "Unexpected precision" << precision << "in version" << header->version;
            }
        }
        header->precision = GimpPrecision(precision);
    }

    if (header->width > MaxImageSide || header->height > MaxImageSide) {
        qCWarning(XCFPLUGIN) << "The maximum image size is limited to" << MaxImageSide << "x" << MaxImageSide << "px";
        return false;
    }
    return true;
}

qint64 XCFImageFormat::readFileOffset(QDataStream &stream) const
{
    if (m_version >= 11) {
        qint64 offset = 0;
        stream >> offset;
        return offset;
    }
    quint32 offset = 0;
    stream >> offset;
    return offset;
}

// ---------------------------------------------------------------------------------------------
// Properties

bool XCFImageFormat::readProperty(QDataStream &stream, PropType *type, QByteArray *payload, quint32 *rawType)
{
    quint32 typeNumber = 0;
    stream >> typeNumber;
    *rawType = typeNumber;
    payload->clear();

    if (typeNumber >= MAX_SUPPORTED_PROPTYPE) {
        // Properties of newer GIMP versions: framed like any other, skipped unread.
        *type = MAX_SUPPORTED_PROPTYPE;
        quint32 size = 0;
        stream >> size;
        skipBytes(stream, size);
        return true;
    }
    *type = PropType(typeNumber);

    if (*type == PROP_USER_UNIT) {
        // Its size field is not trusted: the content is walked field by field.
        quint32 size = 0;
        float factor = 0;
        quint32 digits = 0;
        stream >> size >> factor >> digits;
        for (int i = 0; i < 5; ++i) {
            readXcfString(stream);
            if (stream.device()->atEnd()) {
                qCDebug(XCFPLUGIN) << "XCF: read failure on property " << *type;
                return false;
            }
        }
        return true;
    }

    if (*type == PROP_COLORMAP) {
        // Its size field is not trusted either: the colour count decides.
        quint32 size = 0;
        quint32 count = 0;
        stream >> size >> count;
        const quint32 bytes = 3 * count; // 32-bit arithmetic on purpose, as stored files expect
        if (bytes > 65531)
            return false;
        QByteArray colours(int(bytes), '\0');
        stream.readRawData(colours.data(), int(bytes));
        payload->reserve(4 + bytes);
        payload->append('\0').append('\0').append(char(count >> 8)).append(char(count));
        payload->append(colours);
        return true;
    }

    quint32 size = 0;
    stream >> size;
    if (size > MaxPropertySize) {
        qCDebug(XCFPLUGIN) << "XCF: loadProperty skips" << *type << "due to size being too large";
        return false;
    }
    payload->resize(int(size));
    if (size) {
        const int got = stream.readRawData(payload->data(), int(size));
        if (got < int(size)) {
            qCDebug(XCFPLUGIN) << "XCF: loadProperty read less data than expected" << size << got;
            std::memset(payload->data() + qMax(got, 0), 0, size_t(int(size) - qMax(got, 0)));
        }
    }
    return true;
}

template <typename Handler>
bool XCFImageFormat::readPropertyList(QDataStream &stream, const char *failure, Handler &&handle)
{
    for (;;) {
        PropType type;
        QByteArray bytes;
        quint32 rawType;
        if (!readProperty(stream, &type, &bytes, &rawType)) {
            qCDebug(XCFPLUGIN) << failure;
            return false;
        }
        if (type == PROP_END)
            return true;
        // Each payload is parsed on its own: fields beyond its end read as 0.
        QDataStream property(bytes);
        property.setByteOrder(QDataStream::BigEndian);
        property.setFloatingPointPrecision(QDataStream::SinglePrecision);
        if (!handle(type, rawType, bytes, property))
            return false;
    }
}

bool XCFImageFormat::readImageProperties(QDataStream &stream, XcfDocument &doc)
{
    return readPropertyList(stream, "XCF: error loading global image properties",
        [&](PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property) {
            switch (type) {
            case PROP_COLORMAP: {
                quint32 count = 0;
                property >> count;
                if (count >> 16)
                    return false;
                doc.palette.clear();
                doc.palette.reserve(int(count));
                for (quint32 i = 0; i < count; ++i) {
                    quint8 r = 0, g = 0, b = 0;
                    property >> r >> g >> b;
                    doc.palette.append(qRgb(r, g, b));
                }
                doc.colorCount = int(count);
                break;
            }
            case PROP_COMPRESSION:
                property >> doc.compression;
                break;
            case PROP_RESOLUTION:
                property >> doc.xResolution >> doc.yResolution;
                break;
            case PROP_TATTOO:
                property >> doc.tattoo;
                break;
            case PROP_PARASITES:
                while (!property.atEnd()) {
                    const QByteArray parasiteName = readXcfString(property);
                    quint32 flags = 0;
                    quint32 size = 0;
                    property >> flags >> size;
                    const qint64 available = qMax<qint64>(property.device()->bytesAvailable(), 0);
                    const QByteArray data = property.device()->read(qMin<qint64>(size, available));
                    if (!parasiteName.isNull())
                        doc.parasites.insert(QString::fromUtf8(parasiteName), data);
                }
                break;
            case PROP_UNIT:
                property >> doc.unit;
                break;
            case PROP_PATHS:
            case PROP_USER_UNIT:
                break;
            default:
                qCDebug(XCFPLUGIN) << "XCF: unimplemented image property" << type << "(" << rawType << ")"
                                   << ", size " << bytes.size();
                break;
            }
            return true;
        });
}

void XCFImageFormat::applyParasites(const XcfDocument &doc, QImage &image) const
{
    for (auto it = doc.parasites.cbegin(); it != doc.parasites.cend(); ++it) {
        if (it.value().isEmpty())
            continue;
        if (it.key() == QLatin1String("gimp-image-metadata")) {
            QByteArray data = it.value();
            data.replace('\0', QByteArray());
            image.setText(QStringLiteral("XML:org.gimp.xml"), QString::fromUtf8(data));
        } else if (it.key() == QLatin1String("gimp-comment")) {
            QByteArray data = it.value();
            data.replace('\0', QByteArray());
            image.setText(QStringLiteral("Comment"), QString::fromUtf8(data));
        } else if (it.key() == QLatin1String("icc-profile")) {
            const QColorSpace space = QColorSpace::fromIccProfile(it.value());
            if (space.isValid())
                image.setColorSpace(space);
        }
    }
    if (!image.colorSpace().isValid()) {
        image.setColorSpace(isLinearPrecision(doc.header.precision) ? QColorSpace(QColorSpace::SRgbLinear)
                                                                    : QColorSpace(QColorSpace::SRgb));
    }
}

// ---------------------------------------------------------------------------------------------
// The read sequence

bool XCFImageFormat::readXCF(QIODevice *device, QImage *outputImage)
{
    XcfDocument doc;
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);

    if (!readFileHeader(stream, &doc.header))
        return false;
    m_version = doc.header.version;
    if (!readImageProperties(stream, doc))
        return false;

    QVector<qint64> layerOffsets;
    for (;;) {
        const qint64 offset = readFileOffset(stream);
        if (offset < 0) {
            qCDebug(XCFPLUGIN) << "XCF: negative layer offset";
            return false;
        }
        if (offset == 0)
            break;
        layerOffsets.append(offset);
    }
    doc.layerCount = layerOffsets.size();
    if (layerOffsets.isEmpty()) {
        qCDebug(XCFPLUGIN) << "XCF: no layers!";
        return false;
    }
    qCDebug(XCFPLUGIN) << doc.layerCount << "layers";

    // The list runs from the top layer down; compositing starts at the bottom.
    for (qsizetype i = layerOffsets.size() - 1; i >= 0; --i) {
        if (!seekTo(device, layerOffsets.at(i)))
            return false;
        if (!readLayer(stream, doc))
            return false;
    }
    if (!doc.resultStarted) {
        qCDebug(XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    applyParasites(doc, doc.result);
    *outputImage = doc.result;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Layers

bool XCFImageFormat::readLayer(QDataStream &stream, XcfDocument &doc)
{
    LayerRecord &layer = doc.layer;
    stream >> layer.width >> layer.height >> layer.type;
    layer.name = QString::fromUtf8(readXcfString(stream));
    layer.compression = doc.compression;

    if (!readLayerProperties(stream, layer))
        return false;

    qCDebug(XCFPLUGIN).nospace() << "layer: \"" << layer.name << "\", size: " << layer.width << " x " << layer.height
                                 << ", type: " << GimpImageType(layer.type) << ", mode: " << LayerModeType(layer.mode)
                                 << ", opacity: " << layer.opacity << ", visible: " << layer.visible
                                 << ", offset: " << layer.xOffset << ", " << layer.yOffset << ", compression"
                                 << XcfCompressionType(layer.compression);

    if (layer.visible == 0)
        return true;

    layer.hierarchyOffset = readFileOffset(stream);
    layer.maskOffset = readFileOffset(stream);
    if (layer.hierarchyOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative layer hierarchy_offset";
        return false;
    }
    if (layer.maskOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative layer mask_offset";
        return false;
    }

    if (!allocateTileGrids(doc))
        return false;

    if (!seekTo(stream.device(), layer.hierarchyOffset))
        return false;
    layer.storeRoutine = StoreRoutine::TilePixels;
    if (!readHierarchy(stream, doc, doc.header.precision))
        return false;

    if (layer.maskOffset != 0) {
        if (layer.applyMask == 9)
            layer.applyMask = 1;
        if (!seekTo(stream.device(), layer.maskOffset))
            return false;
        if (!readLayerMask(stream, doc, doc.header.precision))
            return false;
    } else {
        layer.applyMask = 0;
    }

    if (!doc.resultStarted) {
        if (!createResultImage(doc))
            return false;
        placeFirstLayer(doc);
        doc.resultStarted = true;
    } else {
        const QColorSpace before = doc.result.colorSpace();
        blendLayerOntoResult(doc);
        if (doc.result.colorSpace() != before) {
            qCDebug(XCFPLUGIN) << "Converting color space back to" << before << "after layer composition";
            doc.result.convertToColorSpace(before);
        }
    }
    return true;
}

bool XCFImageFormat::readLayerProperties(QDataStream &stream, LayerRecord &layer)
{
    return readPropertyList(stream, "XCF: error loading layer properties",
        [&](PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property) {
            switch (type) {
            case PROP_ACTIVE_LAYER:
                layer.active = true;
                break;
            case PROP_OPACITY:
                property >> layer.opacity;
                layer.opacity = qMin(layer.opacity, 255u);
                break;
            case PROP_MODE:
                property >> layer.mode;
                if (layer.mode > GIMP_LAYER_MODE_PASS_THROUGH) {
                    qCDebug(XCFPLUGIN) << "Found layer with unsupported mode" << LayerModeType(layer.mode)
                                       << "Defaulting to mode 0";
                    layer.mode = GIMP_LAYER_MODE_NORMAL_LEGACY;
                }
                break;
            case PROP_VISIBLE:
                property >> layer.visible;
                break;
            case PROP_LINKED:
                property >> layer.linked;
                break;
            case PROP_LOCK_ALPHA:
                property >> layer.lockAlpha;
                break;
            case PROP_APPLY_MASK:
                property >> layer.applyMask;
                break;
            case PROP_EDIT_MASK:
                property >> layer.editMask;
                break;
            case PROP_SHOW_MASK:
                property >> layer.showMask;
                break;
            case PROP_TATTOO:
                property >> layer.tattoo;
                break;
            case PROP_OFFSETS:
                property >> layer.xOffset >> layer.yOffset;
                break;
            case PROP_FLOAT_OPACITY:
                if (bytes.size() == 4)
                    property >> layer.floatOpacity;
                else
                    qCDebug(XCFPLUGIN) << "XCF: Invalid data size for float:" << bytes.size();
                break;
            case PROP_COMPOSITE_MODE:
                property >> layer.compositeMode;
                if (layer.compositeMode < 0)
                    layer.compositeMode = negated(layer.compositeMode);
                break;
            case PROP_COMPOSITE_SPACE:
                property >> layer.compositeSpace;
                if (layer.compositeSpace < 0)
                    layer.compositeSpace = negated(layer.compositeSpace);
                break;
            case PROP_BLEND_SPACE:
                property >> layer.blendSpace;
                if (layer.blendSpace)
                    layer.blendSpace = negated(layer.blendSpace);
                break;
            case PROP_LOCK_CONTENT:
            case PROP_LOCK_POSITION:
            case PROP_COLOR_TAG:
                break;
            default:
                qCDebug(XCFPLUGIN) << "XCF: unimplemented layer property " << type << "(" << rawType << ")"
                                   << ", size " << bytes.size();
                break;
            }
            return true;
        });
}

bool XCFImageFormat::readMaskProperties(QDataStream &stream, MaskProperties &mask)
{
    return readPropertyList(stream, "XCF: error loading channel properties",
        [&](PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property) {
            switch (type) {
            case PROP_OPACITY:
                property >> mask.opacity;
                mask.opacity = qMin(mask.opacity, 255u);
                break;
            case PROP_VISIBLE:
                property >> mask.visible;
                break;
            case PROP_SHOW_MASKED:
                property >> mask.showMasked;
                break;
            case PROP_TATTOO:
                property >> mask.tattoo;
                break;
            case PROP_COLOR:
                property >> mask.color[0] >> mask.color[1] >> mask.color[2];
                break;
            case PROP_FLOAT_OPACITY:
                if (bytes.size() == 4)
                    property >> mask.floatOpacity;
                else
                    qCDebug(XCFPLUGIN) << "XCF: Invalid data size for float:" << bytes.size();
                break;
            case PROP_FLOAT_COLOR:
                property >> mask.floatColor[0] >> mask.floatColor[1] >> mask.floatColor[2];
                break;
            case PROP_LINKED:
            case PROP_LOCK_CONTENT:
            case PROP_LOCK_POSITION:
            case PROP_COLOR_TAG:
                break;
            default:
                qCDebug(XCFPLUGIN) << "XCF: unimplemented channel property " << type << "(" << rawType << ")"
                                   << ", size " << bytes.size();
                break;
            }
            return true;
        });
}

bool XCFImageFormat::readLayerMask(QDataStream &stream, XcfDocument &doc, GimpPrecision precision)
{
    quint32 width = 0, height = 0;
    stream >> width >> height;
    readXcfString(stream);
    if (!readMaskProperties(stream, doc.layer.maskProperties))
        return false;
    const qint64 hierarchy = readFileOffset(stream);
    if (hierarchy < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative mask hierarchy_offset";
        return false;
    }
    if (!seekTo(stream.device(), hierarchy))
        return false;
    doc.layer.storeRoutine = StoreRoutine::MaskPixels;
    return readHierarchy(stream, doc, precision);
}

// ---------------------------------------------------------------------------------------------
// Hierarchy, level and tiles

bool XCFImageFormat::readHierarchy(QDataStream &stream, XcfDocument &doc, GimpPrecision precision)
{
    LayerRecord &layer = doc.layer;
    const int bpc = channelByteWidth(precision);
    qint32 width = 0, height = 0;
    quint32 bpp = 0;
    stream >> width >> height >> bpp;
    const qint64 levelOffset = readFileOffset(stream);
    qCDebug(XCFPLUGIN) << "width" << width << "height" << height << "bpp" << bpp << "offset" << levelOffset;
    if (levelOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative hierarchy offset";
        return false;
    }

    const bool forMask = layer.storeRoutine == StoreRoutine::MaskPixels;
    const quint32 ubpc = quint32(bpc);
    switch (layer.type) {
    case RGB_GIMAGE:
        if (bpp != 3 * ubpc) {
            qCDebug(XCFPLUGIN) << "Found layer of type RGB but with bpp != 3" << bpp;
            if (!forMask)
                return false;
        }
        break;
    case RGBA_GIMAGE:
        if (bpp != 4 * ubpc) {
            qCDebug(XCFPLUGIN) << "Found layer of type RGBA but with bpp != 4, got" << bpp << "bpp";
            if (!forMask)
                return false;
        }
        break;
    case GRAY_GIMAGE:
        if (bpp != ubpc) {
            qCDebug(XCFPLUGIN) << "Found layer of type Gray but with bpp != 1" << bpp;
            return false;
        }
        break;
    case GRAYA_GIMAGE:
        if (bpp != 2 * ubpc) {
            qCDebug(XCFPLUGIN) << "Found layer of type Gray+Alpha but with bpp != 2" << bpp;
            if (!forMask)
                return false;
        }
        break;
    case INDEXED_GIMAGE:
        if (bpp != ubpc) {
            qCDebug(XCFPLUGIN) << "Found layer of type Indexed but with bpp != 1" << bpp;
            return false;
        }
        break;
    case INDEXEDA_GIMAGE:
        if (bpp != 2 * ubpc) {
            qCDebug(XCFPLUGIN) << "Found layer of type Indexed+Alpha but with bpp != 2" << bpp;
            if (!forMask)
                return false;
        }
        break;
    default:
        break;
    }
    if (bpp > 4 * ubpc) {
        qCDebug(XCFPLUGIN) << "bpp is" << bpp << "We don't support layers with bpp > 4";
        return false;
    }

    // Only the first level is used; the offsets of the smaller ones are skipped.
    quint32 word = 0;
    do {
        stream >> word;
        if (stream.device()->atEnd()) {
            qCDebug(XCFPLUGIN) << "XCF: read failure on layer " << layer.name << " level offsets";
            return false;
        }
    } while (word != 0);

    const qint64 saved = stream.device()->pos();
    if (!seekTo(stream.device(), levelOffset))
        return false;
    if (!readLevel(stream, doc, bpp, precision))
        return false;
    return seekTo(stream.device(), saved);
}

bool XCFImageFormat::readLevel(QDataStream &stream, XcfDocument &doc, quint32 bpp, GimpPrecision precision)
{
    LayerRecord &layer = doc.layer;
    QIODevice *device = stream.device();
    qint32 width = 0, height = 0;
    stream >> width >> height;
    qint64 offset = readFileOffset(stream);
    if (offset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative level offset";
        return false;
    }

    if (offset == 0) {
        // An empty level: the layer is fully transparent.
        for (auto &row : layer.imageTiles)
            for (QImage &tile : row)
                tile.fill(Qt::transparent);
        if (layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE) {
            for (auto &row : layer.alphaTiles)
                for (QImage &tile : row)
                    tile.fill(Qt::transparent);
        }
        return true;
    }

    const qsizetype maxLength = maxTileLength(bpp);
    const bool convert = isConversionPrecision(precision);
    std::vector<uchar> conversionBuffer;
    if (convert)
        conversionBuffer.assign(size_t(maxLength), 0);
    uchar *destination = convert ? conversionBuffer.data() : layer.tileBuffer.data();
    const qsizetype destinationSize = convert ? qsizetype(conversionBuffer.size()) : TileBufferSize;

    for (quint32 row = 0; row < layer.rows; ++row) {
        for (quint32 column = 0; column < layer.columns; ++column) {
            if (offset == 0) {
                qCDebug(XCFPLUGIN) << "XCF: incorrect number of tiles in layer " << layer.name;
                return false;
            }
            const qint64 saved = device->pos();
            const qint64 next = readFileOffset(stream);
            if (next < 0) {
                qCDebug(XCFPLUGIN) << "XCF: negative level offset";
                return false;
            }
            const qint64 dataEnd = next != 0 ? next : offset + maxLength;
            if (!seekTo(device, offset))
                return false;

            const QImage &tile = layer.imageTiles[int(row)][int(column)];
            const int pixels = tile.width() * tile.height();
            qsizetype filled = 0;
            if (layer.compression == COMPRESS_NONE) {
                if (bpp > 8 || m_version >= 12) {
                    qCDebug(XCFPLUGIN) << "Component reading not supported yet";
                    return false;
                }
                const qsizetype rawSize = qsizetype(bpp) * 4096;
                m_rleInput.resize(rawSize);
                const qint64 got = device->read(m_rleInput.data(), rawSize);
                if (got < rawSize) {
                    qCDebug(XCFPLUGIN) << "short read, expected" << rawSize << "got" << got;
                    return false;
                }
                const int slot = XcfTiles::slotWidth(int(bpp));
                const auto *raw = reinterpret_cast<const uchar *>(m_rleInput.constData());
                for (int p = 0; p < 4096; ++p) {
                    const qsizetype at = qsizetype(p) * slot;
                    if (at + qsizetype(bpp) > destinationSize)
                        break;
                    std::memcpy(destination + at, raw + qsizetype(p) * bpp, bpp);
                }
                filled = rawSize;
            } else if (layer.compression == COMPRESS_RLE) {
                const qint64 needed = qint64(pixels) * bpp;
                if (!convert) {
                    if (needed > TileBufferSize) {
                        qCDebug(XCFPLUGIN)
                            << "Tile data too big, we can only fit" << TileBufferSize << "but need" << needed;
                        return false;
                    }
                    if (maxLength > TileBufferSize) {
                        qCWarning(XCFPLUGIN)
                            << "Too small tiles" << TileBufferSize << "this image requires" << maxLength << 8 << bpp;
                        return false;
                    }
                } else if (needed >= maxLength) {
                    qCDebug(XCFPLUGIN) << "Tile data too big, we can only fit" << maxLength << "but need" << needed;
                    return false;
                }
                const qint64 length = dataEnd - offset;
                if (bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 6 && bpp != 8 && bpp != 12 && bpp != 16) {
                    qCDebug(XCFPLUGIN) << "XCF: unhandled bit depth" << bpp;
                    qCDebug(XCFPLUGIN) << "Failed to read RLE";
                    return false;
                }
                const int slot = XcfTiles::slotWidth(int(bpp));
                if (length < 0 || length > qint64(1.5 * 4096 * slot)) {
                    qCDebug(XCFPLUGIN) << "XCF: invalid tile data length" << length;
                    qCDebug(XCFPLUGIN) << "Failed to read RLE";
                    return false;
                }
                m_rleInput.resize(length);
                const qint64 got = device->read(m_rleInput.data(), length);
                if (got < 1) {
                    qCDebug(XCFPLUGIN) << "XCF: read failure on tile" << got;
                    qCDebug(XCFPLUGIN) << "Failed to read RLE";
                    return false;
                }
                if (got < length)
                    std::memset(m_rleInput.data() + got, 0, size_t(length - got));
                qsizetype consumed = 0;
                if (!XcfTiles::decodeRleTile(reinterpret_cast<const uchar *>(m_rleInput.constData()), length,
                        destination, destinationSize, pixels, int(bpp), &filled, &consumed)) {
                    qCDebug(XCFPLUGIN) << "Failed to read RLE";
                    return false;
                }
                // The length of a level's last tile is only an upper bound, so a short read is
                // normal there; but a tile that needed bytes beyond the end of the file is cut off.
                if (consumed > got) {
                    qCDebug(XCFPLUGIN) << "XCF: read failure on tile" << got;
                    return false;
                }
            } else {
                qCDebug(XCFPLUGIN) << "Unhandled compression" << XcfCompressionType(layer.compression);
                return false;
            }

            if (convert) {
                if (filled > maxLength) {
                    qCDebug(XCFPLUGIN) << "Invalid number of bytes parsed" << filled << maxLength;
                    return false;
                }
                uchar *out = layer.tileBuffer.data();
                const uchar *in = conversionBuffer.data();
                switch (precision) {
                case GIMP_PRECISION_U32_LINEAR:
                case GIMP_PRECISION_U32_NON_LINEAR:
                case GIMP_PRECISION_U32_PERCEPTUAL:
                    for (qsizetype i = 0; i + 4 <= maxLength; i += 4)
                        qToBigEndian<quint16>(quint16(qFromBigEndian<quint32>(in + i) / 65537), out + i / 2);
                    break;
                case GIMP_PRECISION_DOUBLE_LINEAR:
                case GIMP_PRECISION_DOUBLE_NON_LINEAR:
                case GIMP_PRECISION_DOUBLE_PERCEPTUAL:
                    for (qsizetype i = 0; i + 8 <= maxLength; i += 8) {
                        const quint64 bits = qFromBigEndian<quint64>(in + i);
                        double value;
                        std::memcpy(&value, &bits, sizeof(value));
                        const float narrow = float(value);
                        quint32 narrowBits;
                        std::memcpy(&narrowBits, &narrow, sizeof(narrowBits));
                        qToBigEndian<quint32>(narrowBits, out + i / 2);
                    }
                    break;
                default:
                    qCWarning(XCFPLUGIN) << "Unsupported precision" << precision;
                    return false;
                }
            }

            const bool stored = layer.storeRoutine == StoreRoutine::TilePixels
                ? storeTilePixels(doc, int(column), int(row), precision)
                : storeMaskPixels(doc, int(column), int(row), precision);
            if (!stored)
                return false;

            if (!seekTo(device, saved))
                return false;
            offset = readFileOffset(stream);
            if (offset < 0) {
                qCDebug(XCFPLUGIN) << "XCF: negative level offset";
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Run-length tiles

int XcfTiles::slotWidth(int bpp)
{
    return bpp <= 4 ? 4 : bpp <= 8 ? 8 : 16;
}

bool XcfTiles::decodeRleTile(const uchar *data, qsizetype length, uchar *destination, qsizetype destinationSize,
    int pixelCount, int bpp, qsizetype *spanned, qsizetype *consumed)
{
    const uchar *start = data;
    const qsizetype slot = slotWidth(bpp);
    const qsizetype room = qsizetype(1.5 * double(slot) * pixelCount);
    const uchar *end = data + length;
    qsizetype position = 0;
    auto fail = [] {
        qCDebug(XCFPLUGIN) << "The run length encoding could not be decoded properly";
        return false;
    };

    for (int k = 0; k < bpp; ++k) {
        position = k;
        qsizetype left = pixelCount;
        while (left > 0) {
            if (data >= end)
                return fail();
            const uchar opcode = *data++;
            if (opcode >= 128) {
                qsizetype n = 256 - opcode;
                if (opcode == 128) {
                    if (end - data < 2)
                        return fail();
                    n = qsizetype(data[0]) << 8 | data[1];
                    data += 2;
                }
                left -= n;
                if (left < 0 || end - data < n)
                    return fail();
                // Slots past the destination could only come from a level of a mismatched
                // depth; refuse them rather than write past the buffer.
                if (n > 0 && position + (n - 1) * slot >= destinationSize)
                    return fail();
                for (qsizetype i = 0; i < n; ++i, position += slot)
                    destination[position] = *data++;
            } else {
                qsizetype n = qsizetype(opcode) + 1;
                if (n == 128) {
                    if (end - data < 2)
                        return fail();
                    n = qsizetype(data[0]) << 8 | data[1];
                    data += 2;
                }
                left -= n;
                if (left < 0 || end - data < 1)
                    return fail();
                if (position + n * slot >= room) {
                    qCDebug(XCFPLUGIN) << "Ran out of space when trying to unpack image, over:"
                                       << position + n * slot - pixelCount << position << pixelCount << n;
                    return fail();
                }
                if (n > 0 && position + (n - 1) * slot >= destinationSize)
                    return fail();
                const uchar value = *data++;
                for (qsizetype i = 0; i < n; ++i, position += slot)
                    destination[position] = value;
            }
        }
    }
    *spanned = position;
    *consumed = data - start;
    return true;
}
