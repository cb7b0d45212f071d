// SPDX-License-Identifier: MIT
// XCF document structure: precisions, header, strings, image, layer and mask properties,
// parasites, tile windows and the work budget. The bottom of the reader: it calls nothing of
// the tile images, the compositing or the read sequence.
#include "xcf/xcfformat.h"

#include "frame/logging.h"

#include <QDebug>
#include <QIODevice>

#include <cstring>

LUMO_LOGGING_CATEGORY(XCFPLUGIN, "xcf")

namespace {

using X = XCFImageFormat;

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

// The negation of a stored number; the one number without a negative (INT_MIN) stays itself.
qint32 negated(qint32 value)
{
    return qint32(0u - quint32(value));
}

// The layer properties that are one 32-bit integer into a field of the record.
constexpr struct
{
    X::PropType type;
    qint32 X::LayerRecord::*field;
} layerIntegers[] = {
    { X::PROP_VISIBLE, &X::LayerRecord::visible },
    { X::PROP_LINKED, &X::LayerRecord::linked },
    { X::PROP_LOCK_ALPHA, &X::LayerRecord::lockAlpha },
    { X::PROP_APPLY_MASK, &X::LayerRecord::applyMask },
    { X::PROP_EDIT_MASK, &X::LayerRecord::editMask },
    { X::PROP_SHOW_MASK, &X::LayerRecord::showMask },
    { X::PROP_TATTOO, &X::LayerRecord::tattoo },
};

// A property type as messages name it: GIMP 3's lock of visibility by its name, the others by
// their enumerator (every type of 40 or more reads as MAX_SUPPORTED_PROPTYPE).
struct PropertyLabel
{
    X::PropType type;
    quint32 raw;
};

QDebug operator<<(QDebug debug, PropertyLabel label)
{
    if (label.raw == X::PropLockVisibility)
        return debug << "PROP_LOCK_VISIBILITY";
    return debug << label.type;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Strings

// A length-prefixed string: a 32-bit count (the terminating zero included) and the bytes. Never
// allocates more than the device still holds; a short string leaves the stream past its end.
QByteArray XCFImageFormat::readString(QDataStream &stream)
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

// ---------------------------------------------------------------------------------------------
// Precisions

const XCFImageFormat::PrecisionTraits *XCFImageFormat::precisionTraits(GimpPrecision precision)
{
    using K = SampleKind;
    // Doubles are narrowed to floats for layers of colour only; the read test refuses them.
    static constexpr PrecisionTraits table[] = {
        { GIMP_PRECISION_U8_LINEAR, 1, true, K::Unsigned, true },
        { GIMP_PRECISION_U8_NON_LINEAR, 1, false, K::Unsigned, true },
        { GIMP_PRECISION_U8_PERCEPTUAL, 1, false, K::Unsigned, true },
        { GIMP_PRECISION_U16_LINEAR, 2, true, K::Unsigned, true },
        { GIMP_PRECISION_U16_NON_LINEAR, 2, false, K::Unsigned, true },
        { GIMP_PRECISION_U16_PERCEPTUAL, 2, false, K::Unsigned, true },
        { GIMP_PRECISION_U32_LINEAR, 4, true, K::Unsigned, true },
        { GIMP_PRECISION_U32_NON_LINEAR, 4, false, K::Unsigned, true },
        { GIMP_PRECISION_U32_PERCEPTUAL, 4, false, K::Unsigned, true },
        { GIMP_PRECISION_HALF_LINEAR, 2, true, K::Half, true },
        { GIMP_PRECISION_HALF_NON_LINEAR, 2, false, K::Half, true },
        { GIMP_PRECISION_HALF_PERCEPTUAL, 2, false, K::Half, true },
        { GIMP_PRECISION_FLOAT_LINEAR, 4, true, K::Float, true },
        { GIMP_PRECISION_FLOAT_NON_LINEAR, 4, false, K::Float, true },
        { GIMP_PRECISION_FLOAT_PERCEPTUAL, 4, false, K::Float, true },
        { GIMP_PRECISION_DOUBLE_LINEAR, 8, true, K::Double, false },
        { GIMP_PRECISION_DOUBLE_NON_LINEAR, 8, false, K::Double, false },
        { GIMP_PRECISION_DOUBLE_PERCEPTUAL, 8, false, K::Double, false },
    };
    for (const PrecisionTraits &traits : table) {
        if (traits.precision == precision)
            return &traits;
    }
    return nullptr;
}

int XCFImageFormat::channelByteWidth(GimpPrecision precision)
{
    if (const PrecisionTraits *traits = precisionTraits(precision))
        return traits->bytes;
    qCDebug(XCFPLUGIN) << "Layer has invalid precision" << precision;
    return 0;
}

bool XCFImageFormat::isLinearPrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return traits && traits->linear;
}

bool XCFImageFormat::isReadablePrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return traits && traits->readable;
}

bool XCFImageFormat::isFloatPrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return traits && traits->kind != SampleKind::Unsigned;
}

bool XCFImageFormat::isNarrowedPrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return !traits || traits->kind == SampleKind::Double
        || (traits->kind == SampleKind::Unsigned && traits->bytes == 4);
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
    if (header->version > NewestVersion) {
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

    if (!Frame::sidesAtMost(header->width, header->height, MaxImageSide)) {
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

bool XCFImageFormat::skipUserUnit(QDataStream &stream, Walk messages)
{
    // Its size field is not trusted: the content is walked field by field.
    quint32 size = 0;
    float factor = 0;
    quint32 digits = 0;
    stream >> size >> factor >> digits;
    for (int i = 0; i < 5; ++i) {
        readString(stream);
        if (stream.device()->atEnd()) {
            XCF_WALK_DEBUG(messages) << "XCF: read failure on property " << PROP_USER_UNIT;
            return false;
        }
    }
    return true;
}

bool XCFImageFormat::readColormapPayload(QDataStream &stream, QByteArray *payload)
{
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

bool XCFImageFormat::readProperty(
    QDataStream &stream, PropType *type, QByteArray *payload, quint32 *rawType, Walk messages)
{
    quint32 typeNumber = 0;
    stream >> typeNumber;
    *rawType = typeNumber;
    payload->clear();

    if (typeNumber >= MAX_SUPPORTED_PROPTYPE) {
        // Properties of newer GIMP versions: framed like any other, skipped unread; a length
        // past the end of the file is no record of one.
        *type = MAX_SUPPORTED_PROPTYPE;
        quint32 size = 0;
        stream >> size;
        const QIODevice *device = stream.device();
        if (stream.status() != QDataStream::Ok || qint64(size) > device->size() - device->pos()) {
            XCF_WALK_DEBUG(messages) << "XCF: property" << newerPropertyName(typeNumber) << "(" << typeNumber << ")"
                                     << "of size" << size << "runs past the end of the file";
            return false;
        }
        skipBytes(stream, size);
        return true;
    }
    *type = PropType(typeNumber);

    if (*type == PROP_USER_UNIT)
        return skipUserUnit(stream, messages);
    if (*type == PROP_COLORMAP)
        return readColormapPayload(stream, payload);

    quint32 size = 0;
    stream >> size;
    if (size > MaxPropertySize) {
        XCF_WALK_DEBUG(messages) << "XCF: loadProperty skips" << *type << "due to size being too large";
        return false;
    }
    payload->resize(int(size));
    if (size) {
        const int got = stream.readRawData(payload->data(), int(size));
        if (got < int(size)) {
            XCF_WALK_DEBUG(messages) << "XCF: loadProperty read less data than expected" << size << got;
            std::memset(payload->data() + qMax(got, 0), 0, size_t(int(size) - qMax(got, 0)));
        }
    }
    return true;
}

const char *XCFImageFormat::newerPropertyName(quint32 rawType)
{
    return rawType == PropLockVisibility ? "PROP_LOCK_VISIBILITY" : "MAX_SUPPORTED_PROPTYPE";
}

template <typename Handler>
bool XCFImageFormat::readPropertyList(QDataStream &stream, const char *failure, Walk messages, Handler &&handle)
{
    for (;;) {
        PropType type;
        QByteArray bytes;
        quint32 rawType;
        if (!readProperty(stream, &type, &bytes, &rawType, messages)) {
            XCF_WALK_DEBUG(messages) << failure;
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
    return readPropertyList(stream, "XCF: error loading global image properties", Walk::Logged,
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
                    const QByteArray parasiteName = readString(property);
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
                qCDebug(XCFPLUGIN) << "XCF: unimplemented image property" << PropertyLabel { type, rawType } << "("
                                   << rawType << ")"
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
// Tile windows

XCFImageFormat::TileWindow XCFImageFormat::tileWindow(
    quint32 layerWidth, quint32 layerHeight, qint32 xOffset, qint32 yOffset, quint32 canvasWidth, quint32 canvasHeight)
{
    // Along one axis: the tiles of a layer of `size` pixels at `offset` whose pixels fall
    // inside 0 .. canvas - 1. Tile i covers offset + 64i up to the next tile or the layer's end.
    auto span = [](quint32 size, qint32 offset, quint32 canvas, quint32 *first, quint32 *count) {
        const qint64 start = offset;
        const qint64 end = start + size;
        if (size == 0 || end <= 0 || start >= qint64(canvas)) {
            *first = *count = 0;
            return;
        }
        const qint64 tiles = (qint64(size) + TileSize - 1) / TileSize;
        const qint64 from = start >= 0 ? 0 : -start / TileSize;
        const qint64 to = qMin(tiles, (qint64(canvas) - start + TileSize - 1) / TileSize);
        *first = quint32(from);
        *count = quint32(to - from);
    };
    TileWindow window;
    span(layerWidth, xOffset, canvasWidth, &window.firstColumn, &window.columns);
    span(layerHeight, yOffset, canvasHeight, &window.firstRow, &window.rows);
    if (window.isEmpty())
        window = TileWindow();
    return window;
}

qint64 XCFImageFormat::TileWindow::pixels(quint32 layerWidth, quint32 layerHeight) const
{
    if (isEmpty())
        return 0;
    const qint64 width
        = qMin<qint64>(qint64(firstColumn + columns) * TileSize, layerWidth) - qint64(firstColumn) * TileSize;
    const qint64 height = qMin<qint64>(qint64(firstRow + rows) * TileSize, layerHeight) - qint64(firstRow) * TileSize;
    return width * height;
}

// ---------------------------------------------------------------------------------------------
// The work budget

qint64 XCFImageFormat::workBudget(quint32 canvasWidth, quint32 canvasHeight, int allocationLimit)
{
    // A layer pixel costs about the same to decode and composite whatever the precision; real
    // documents have dozens of layers, rarely hundreds. The canvas bounds what the layers may ask
    // for, and so does the host's limit, which bounds the largest image it accepts: a document
    // may cost as much as WorkPerLimitByte layer pixels for each byte the limit allows.
    const qint64 canvas = qint64(canvasWidth) * canvasHeight;
    qint64 budget = qMax(WorkPerCanvasPixel * canvas, MinimumWorkBudget);
    const qint64 limitBytes = Frame::allocationBudgetOf(allocationLimit);
    if (limitBytes > 0)
        budget = qMin(budget, WorkPerLimitByte * limitBytes);
    return budget;
}

bool XCFImageFormat::withinBudget(const XcfDocument &doc, qint64 work)
{
    if (doc.workBudget >= 0 && work > doc.workBudget) {
        qCWarning(XCFPLUGIN) << "Rejecting image as its layers exceed the work budget of" << doc.workBudget
                             << "pixels for this canvas and allocation limit";
        return false;
    }
    return true;
}

bool XCFImageFormat::chargeWork(XcfDocument &doc, qint64 units)
{
    doc.work += units;
    return withinBudget(doc, doc.work);
}

qint64 XCFImageFormat::visibleLayerWork(const LayerRecord &layer, const TileWindow &window, bool withMask)
{
    // The tiles that reach the canvas and the tile offsets read to find them, as much again for
    // a mask, and the layer's grids, hierarchy and compositing.
    qint64 pixels = window.pixels(layer.width, layer.height);
    if (!window.isEmpty()) {
        const qint64 columns = (qint64(layer.width) + TileSize - 1) / TileSize;
        pixels += qint64(window.firstRow + window.rows - 1) * columns + window.firstColumn + window.columns + 1;
    }
    return VisibleLayerWork + pixels * (withMask ? 2 : 1);
}

// ---------------------------------------------------------------------------------------------
// Layer and mask properties

bool XCFImageFormat::readLayerProperties(QDataStream &stream, LayerRecord &layer, Walk messages)
{
    return readPropertyList(stream, "XCF: error loading layer properties", messages,
        [&](PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property) {
            return readLayerProperty(layer, type, rawType, bytes, property, messages);
        });
}

bool XCFImageFormat::readLayerProperty(
    LayerRecord &layer, PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property, Walk messages)
{
    for (const auto &integer : layerIntegers) {
        if (integer.type == type) {
            property >> layer.*integer.field;
            return true;
        }
    }
    switch (type) {
    case PROP_GROUP_ITEM:
        layer.group = true;
        break;
    case PROP_ITEM_PATH:
        // One 32-bit index for each level of the layer tree down to the item.
        if (bytes.size() % 4 != 0) {
            XCF_WALK_DEBUG(messages) << "XCF: invalid item path of size" << bytes.size();
            return false;
        }
        layer.depth = quint32(bytes.size() / 4);
        break;
    case PROP_GROUP_ITEM_FLAGS: // whether the group is expanded in the layers dialog
        break;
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
            XCF_WALK_DEBUG(messages) << "Found layer with unsupported mode" << LayerModeType(layer.mode)
                                     << "Defaulting to mode 0";
            layer.mode = GIMP_LAYER_MODE_NORMAL_LEGACY;
        }
        break;
    case PROP_OFFSETS:
        property >> layer.xOffset >> layer.yOffset;
        break;
    case PROP_FLOAT_OPACITY:
        if (bytes.size() == 4)
            property >> layer.floatOpacity;
        else
            XCF_WALK_DEBUG(messages) << "XCF: Invalid data size for float:" << bytes.size();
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
        XCF_WALK_DEBUG(messages) << "XCF: unimplemented layer property " << PropertyLabel { type, rawType } << "("
                                 << rawType << ")"
                                 << ", size " << bytes.size();
        break;
    }
    return true;
}

bool XCFImageFormat::readMaskProperties(QDataStream &stream, MaskProperties &mask, Walk messages)
{
    return readPropertyList(stream, "XCF: error loading channel properties", messages,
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
                    XCF_WALK_DEBUG(messages) << "XCF: Invalid data size for float:" << bytes.size();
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
                XCF_WALK_DEBUG(messages) << "XCF: unimplemented channel property " << PropertyLabel { type, rawType }
                                         << "(" << rawType << ")"
                                         << ", size " << bytes.size();
                break;
            }
            return true;
        });
}
