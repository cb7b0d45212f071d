// SPDX-License-Identifier: MIT
#include "xcf/xcfdocument.h"

#include <QColorSpace>
#include <QDebug>
#include <QIODevice>

#include <cstring>

namespace {

using X = Xcf;

// Skips count bytes of the stream's device; reaching the end early is not an error here.
void skipBytes(QDataStream &stream, qint64 count)
{
    // The device is skipped in steps of at most 1 << 30 bytes, so each step fits an int even when
    // count comes from a full 32-bit size. For 2,500,000,000 bytes the steps are 1073741824,
    // 1073741824 and 352516352.
    while (count > 0) {
        const int chunk = int(qMin<qint64>(count, 1 << 30));
        // A step that falls short, or the -1 of a failed skip, ends the loop; otherwise count
        // would never reach zero at the end of the data.
        if (stream.skipRawData(chunk) < chunk)
            return;
        count -= chunk;
    }
}

// The negation of a stored number; the one number without a negative (INT_MIN) stays itself.
qint32 negated(qint32 value)
{
    // The subtraction is done unsigned, where wrapping is defined, since negating INT_MIN as a
    // signed number would overflow. For -3 it computes 0 - 0xFFFFFFFD, which is 3.
    return qint32(0u - quint32(value));
}

// The layer properties that are one 32-bit integer into a field of the record.
constexpr struct
{
    // readLayerProperty searches this table before its switch, so a type listed here needs no case
    // there. The field must be a qint32, because the value is streamed straight into it and the
    // member's type sets how many bytes are read.
    X::PropType type;
    qint32 XcfLayerProperties::*field;
} layerIntegers[] = {
    { X::PROP_VISIBLE, &XcfLayerProperties::visible },
    { X::PROP_LINKED, &XcfLayerProperties::linked },
    { X::PROP_LOCK_ALPHA, &XcfLayerProperties::lockAlpha },
    { X::PROP_EDIT_MASK, &XcfLayerProperties::editMask },
    { X::PROP_SHOW_MASK, &XcfLayerProperties::showMask },
    { X::PROP_TATTOO, &XcfLayerProperties::tattoo },
};

// A property type as messages name it: GIMP 3's lock of visibility by its name, the others by
// their enumerator (every type of 40 or more reads as MAX_SUPPORTED_PROPTYPE).
struct PropertyLabel
{
    X::PropType type;
    // The number as stored in the file. It is kept beside the type because all newer properties
    // share one enumerator, and only this number still tells them apart.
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
QByteArray XcfRecordReader::readString(QDataStream &stream)
{
    quint32 count = 0;
    // A count that cannot be read comes back as a null array, just like a count of zero; the
    // stream's status tells the two apart.
    stream >> count;
    if (count == 0 || stream.status() != QDataStream::Ok)
        return QByteArray();
    QIODevice *device = stream.device();
    const qint64 available = device->bytesAvailable();
    // The count is compared as a 64-bit number with what is left, so a stored count of
    // 4,000,000,000 with 100 bytes remaining reads 100 bytes. These are still returned, but the
    // stream is marked as past its end.
    const qint64 wanted = qMin<qint64>(count, qMax<qint64>(available, 0));
    QByteArray bytes = device->read(wanted);
    if (bytes.size() < qint64(count))
        stream.setStatus(QDataStream::ReadPastEnd);
    // The text ends at its first zero byte: a count of 4 with the bytes "abc" and a zero gives
    // three characters. The stream has still moved past the whole counted length, so the next
    // field is read from the right place.
    const qsizetype end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Header

bool XcfRecordReader::readFileHeader(QDataStream &stream, Header *header)
{
    char tag[14];
    if (stream.readRawData(tag, sizeof(tag)) != int(sizeof(tag))) {
        lumoDebug(XCFPLUGIN) << "XCF: read failure on header tag";
        return false;
    }
    // The tag is 14 bytes: "gimp xcf", a space, four characters for the version and a closing
    // zero. Only the first eight bytes and the zero are compared here; the version characters are
    // judged below.
    if (std::memcmp(tag, "gimp xcf", 8) != 0 || tag[13] != 0) {
        lumoDebug(XCFPLUGIN) << "XCF: read called on non-XCF file";
        return false;
    }
    const QByteArray text(tag, 13);
    // The oldest form spells "file" where later ones have "v" and three digits. "gimp xcf file"
    // gives version 0, and "gimp xcf v011" gives 11 from its last three characters.
    if (text.endsWith("file")) {
        header->version = 0;
    } else {
        bool ok = false;
        header->version = text.right(3).toInt(&ok, 10);
        if (!ok) {
            lumoDebug(XCFPLUGIN) << "Failed to parse version" << QByteArray(tag, sizeof(tag));
            return false;
        }
    }
    lumoDebug(XCFPLUGIN) << "version" << header->version;
    if (header->version > NewestVersion) {
        lumoDebug(XCFPLUGIN) << "Unsupported version" << header->version;
        return false;
    }

    stream >> header->width >> header->height >> header->baseType;
    // The precision field exists only from version 4 on. For older files nothing is read here and
    // header->precision keeps the value the caller's header came with.
    if (header->version >= 4) {
        qint32 precision = 0;
        stream >> precision;
        lumoDebug(XCFPLUGIN) << "Precision" << GimpPrecision(precision);
        if (header->version < 7) {
            // Files before version 7 store a small legacy code instead of the precision.
            static const GimpPrecision legacy[] = { GIMP_PRECISION_U8_NON_LINEAR, GIMP_PRECISION_U16_NON_LINEAR,
                GIMP_PRECISION_U32_LINEAR, GIMP_PRECISION_HALF_LINEAR, GIMP_PRECISION_FLOAT_LINEAR };
            // Legacy codes 0 to 4 index the table, so code 1 in a version 5 file becomes
            // GIMP_PRECISION_U16_NON_LINEAR. Other numbers below 100, negative ones included, are
            // refused, while 100 and above are kept as if already in the newer numbering.
            if (precision >= 0 && precision <= 4) {
                precision = legacy[precision];
            } else if (precision < 100) {
                lumoWarning(XCFPLUGIN) << "Invalid precision read" << precision;
                return false;
            } else {
                lumoDebug(XCFPLUGIN) << "Unexpected precision" << precision << "in version" << header->version;
            }
        }
        header->precision = GimpPrecision(precision);
    }

    if (!Frame::sidesAtMost(header->width, header->height, MaxImageSide)) {
        lumoWarning(XCFPLUGIN) << "The maximum image size is limited to" << MaxImageSide << "x" << MaxImageSide << "px";
        return false;
    }
    return true;
}

qint64 XcfRecordReader::readFileOffset() const
{
    // The width of an offset depends on the file version: 64 bits from version 11 on, 32 bits
    // before. Reading the wrong width would shift every field after it.
    if (m_version >= 11) {
        qint64 offset = 0;
        m_stream >> offset;
        return offset;
    }
    // The old offsets are unsigned and widen to qint64 without a sign, so 0x80000000 is 2147483648
    // and not negative. The callers' checks for negative offsets can therefore only fail on the
    // 64-bit form.
    quint32 offset = 0;
    m_stream >> offset;
    return offset;
}

// ---------------------------------------------------------------------------------------------
// Properties

bool XcfRecordReader::skipUserUnit(QDataStream &stream, XcfLog &messages)
{
    // Its size field is not trusted: the content is walked field by field.
    quint32 size = 0;
    float factor = 0;
    quint32 digits = 0;
    stream >> size >> factor >> digits;
    // A unit carries five strings after its factor and digits. They are read only to move the
    // stream past them, and reaching the end of the device at any of them fails the property and
    // with it the list.
    for (int i = 0; i < 5; ++i) {
        readString(stream);
        if (stream.device()->atEnd()) {
            messages.debug() << "XCF: read failure on property " << PROP_USER_UNIT;
            return false;
        }
    }
    return true;
}

// Rebuilds the property as a payload of its own, a big-endian 32-bit count followed by the RGB
// triples, so that readImageProperties can parse it like any other. 256 colours give the bytes 0,
// 0, 1, 0 and then 768 colour bytes.
bool XcfRecordReader::readColormapPayload(QDataStream &stream, QByteArray *payload)
{
    // Its size field is not trusted either: the colour count decides.
    quint32 size = 0;
    quint32 count = 0;
    stream >> size >> count;
    const quint32 bytes = 3 * count; // 32-bit arithmetic on purpose, as stored files expect
    // With the four bytes of the count in front, this limit keeps the payload within 65535 bytes.
    // The largest ordinary palette that passes has 21843 colours, which take 65529 bytes.
    if (bytes > 65531)
        return false;
    // The buffer starts out zeroed, so colours that the file is too short to deliver come out
    // black.
    QByteArray colours(int(bytes), '\0');
    stream.readRawData(colours.data(), int(bytes));
    payload->reserve(4 + bytes);
    payload->append('\0').append('\0').append(char(count >> 8)).append(char(count));
    payload->append(colours);
    return true;
}

// Reads one property and leaves the stream at the start of the next. The payload stays empty for
// user units and for newer types, whose content is passed over. A false result means the start of
// the next property is not known, so the caller has to give up the list.
bool XcfRecordReader::readProperty(
    QDataStream &stream, PropType *type, QByteArray *payload, quint32 *rawType, XcfLog &messages)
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
        // The size is widened to 64 bits before it is compared, so a value above INT_MAX cannot
        // turn negative and slip through. The check has to come before skipBytes, which does not
        // report that it ran out of data.
        if (stream.status() != QDataStream::Ok || qint64(size) > device->size() - device->pos()) {
            messages.debug() << "XCF: property" << newerPropertyName(typeNumber) << "(" << typeNumber << ")"
                             << "of size" << size << "runs past the end of the file";
            return false;
        }
        skipBytes(stream, size);
        return true;
    }
    *type = PropType(typeNumber);

    // User units and colormaps branch off before the size is read, because their readers take the
    // size field from the stream themselves.
    if (*type == PROP_USER_UNIT)
        return skipUserUnit(stream, messages);
    if (*type == PROP_COLORMAP)
        return readColormapPayload(stream, payload);

    quint32 size = 0;
    stream >> size;
    // The limit is tested before the buffer is sized, so a stored length cannot ask for more
    // memory than MaxPropertySize. Returning false ends the whole list, not just this property.
    if (size > MaxPropertySize) {
        messages.debug() << "XCF: loadProperty skips" << *type << "due to size being too large";
        return false;
    }
    payload->resize(int(size));
    if (size) {
        const int got = stream.readRawData(payload->data(), int(size));
        if (got < int(size)) {
            messages.debug() << "XCF: loadProperty read less data than expected" << size << got;
            // resize leaves new bytes uninitialised, so the part that was not read is cleared:
            // with a size of 10 and 6 bytes read, the last 4 become zero. A failed read returns
            // -1, which qMax turns into clearing the whole buffer. The property still counts as
            // read.
            std::memset(payload->data() + qMax(got, 0), 0, size_t(int(size) - qMax(got, 0)));
        }
    }
    return true;
}

const char *XcfRecordReader::newerPropertyName(quint32 rawType)
{
    return rawType == PropLockVisibility ? "PROP_LOCK_VISIBILITY" : "MAX_SUPPORTED_PROPTYPE";
}

// Shared loop for image, layer and mask properties. It ends with true at PROP_END, which is not
// passed to the handler, and with false when a property cannot be read or the handler refuses one.
// The failure text is logged only in the first of those two cases, so a handler that refuses must
// log its own reason.
template <typename Handler>
bool XcfRecordReader::readPropertyList(QDataStream &stream, const char *failure, XcfLog &messages, Handler &&handle)
{
    for (;;) {
        PropType type;
        QByteArray bytes;
        quint32 rawType;
        if (!readProperty(stream, &type, &bytes, &rawType, messages)) {
            messages.debug() << failure;
            return false;
        }
        if (type == PROP_END)
            return true;
        // Each payload is parsed on its own: fields beyond its end read as 0.
        QDataStream property(bytes);
        // A new QDataStream reads floats in double precision by default, which would take 8 bytes
        // for each. The file's floats are 4 bytes wide, so single precision has to be set before a
        // handler reads the payload.
        property.setByteOrder(QDataStream::BigEndian);
        property.setFloatingPointPrecision(QDataStream::SinglePrecision);
        if (!handle(type, rawType, bytes, property))
            return false;
    }
}

bool XcfRecordReader::readImageProperties(XcfDocument &doc)
{
    XcfLog messages;
    return readPropertyList(m_stream, "XCF: error loading global image properties", messages,
        [&](PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property) {
            switch (type) {
            case PROP_COLORMAP: {
                quint32 count = 0;
                property >> count;
                // Bounds the count before memory is reserved for it. A payload from
                // readColormapPayload passes, as its two upper count bytes are written as zero.
                if (count >> 16)
                    return false;
                // The palette is emptied first, so a second colormap in the same list replaces the
                // earlier one and does not extend it.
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
                // One payload holds any number of parasites back to back, each a name, flags, a
                // size and the data. Every round consumes bytes, even on a damaged entry, so the
                // loop reaches the end.
                while (!property.atEnd()) {
                    const QByteArray parasiteName = readString(property);
                    quint32 flags = 0;
                    quint32 size = 0;
                    property >> flags >> size;
                    // The data size is cut to what the payload still holds, so an oversized entry
                    // gets the remaining bytes and ends the loop.
                    const qint64 available = qMax<qint64>(property.device()->bytesAvailable(), 0);
                    const QByteArray data = property.device()->read(qMin<qint64>(size, available));
                    // A null name comes from a zero or unreadable count. Such an entry is dropped,
                    // but only after its data was read, so that the following entry starts at the
                    // right place.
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
                lumoDebug(XCFPLUGIN) << "XCF: unimplemented image property" << PropertyLabel { type, rawType } << "("
                                     << rawType << ")"
                                     << ", size " << bytes.size();
                break;
            }
            return true;
        });
}

// ---------------------------------------------------------------------------------------------
// Layer and mask properties

bool XcfRecordReader::readLayerList(XcfDocument &doc)
{
    for (;;) {
        const qint64 offset = readFileOffset();
        if (offset < 0) {
            lumoDebug(XCFPLUGIN) << "XCF: negative layer offset";
            return false;
        }
        // Zero terminates the list. A stream that has run out also yields 0, so a truncated list
        // ends here with the offsets read so far.
        if (offset == 0)
            break;
        doc.layerOffsets.append(offset);
    }
    if (doc.layerOffsets.isEmpty()) {
        lumoDebug(XCFPLUGIN) << "XCF: no layers!";
        return false;
    }
    lumoDebug(XCFPLUGIN) << doc.layerOffsets.size() << "layers";
    return true;
}

// Expects m_stream at the start of a layer's record. The size, type and name come in this fixed
// order before the properties, and the stream is left just behind PROP_END, where readItemOffsets
// goes on.
bool XcfRecordReader::readLayerRecord(XcfLayerProperties &layer, XcfLog &messages)
{
    m_stream >> layer.width >> layer.height >> layer.type;
    layer.name = QString::fromUtf8(readString(m_stream));
    return readPropertyList(m_stream, "XCF: error loading layer properties", messages,
        [&](PropType type, quint32 rawType, const QByteArray &bytes, QDataStream &property) {
            return readLayerProperty(layer, type, rawType, bytes, property, messages);
        });
}

// Tries three places in turn: the table of plain integers, the switch below, and readLayerValue
// for what affects the look. A type that none of them knows is logged and passed over, so only a
// malformed item path makes this return false.
bool XcfRecordReader::readLayerProperty(XcfLayerProperties &layer, PropType type, quint32 rawType,
    const QByteArray &bytes, QDataStream &property, XcfLog &messages)
{
    for (const auto &integer : layerIntegers) {
        if (integer.type == type) {
            property >> layer.*integer.field;
            return true;
        }
    }
    switch (type) {
    case PROP_APPLY_MASK: {
        qint32 apply = 0;
        property >> apply;
        layer.applyMask = apply;
        break;
    }
    case PROP_GROUP_ITEM:
        // The presence of the property is the whole message; its payload is not looked at.
        layer.group = true;
        break;
    case PROP_ITEM_PATH:
        // One 32-bit index for each level of the layer tree down to the item.
        if (bytes.size() % 4 != 0) {
            messages.debug() << "XCF: invalid item path of size" << bytes.size();
            return false;
        }
        // Only the length of the path is used, not its indices: 12 bytes mean three levels, so a
        // depth of 3.
        layer.depth = quint32(bytes.size() / 4);
        break;
    case PROP_ACTIVE_LAYER:
        layer.active = true;
        break;
    case PROP_GROUP_ITEM_FLAGS: // whether the group is expanded in the layers dialog
    case PROP_LOCK_CONTENT:
    case PROP_LOCK_POSITION:
    case PROP_COLOR_TAG:
        break;
    default:
        if (readLayerValue(layer, type, bytes, property, messages))
            break;
        messages.debug() << "XCF: unimplemented layer property " << PropertyLabel { type, rawType } << "(" << rawType
                         << ")"
                         << ", size " << bytes.size();
        break;
    }
    return true;
}

// The layer properties that hold values of the layer's look; false for any other type.
bool XcfRecordReader::readLayerValue(
    XcfLayerProperties &layer, PropType type, const QByteArray &bytes, QDataStream &property, XcfLog &messages)
{
    switch (type) {
    case PROP_OPACITY:
        property >> layer.opacity;
        // The value is unsigned, so a stored negative number reads as a huge one and is clamped to
        // 255 as well.
        layer.opacity = qMin(layer.opacity, 255u);
        return true;
    case PROP_MODE:
        property >> layer.mode;
        if (layer.mode > GIMP_LAYER_MODE_PASS_THROUGH) {
            messages.debug() << "Found layer with unsupported mode" << LayerModeType(layer.mode)
                             << "Defaulting to mode 0";
            layer.mode = GIMP_LAYER_MODE_NORMAL_LEGACY;
        }
        return true;
    case PROP_OFFSETS:
        property >> layer.xOffset >> layer.yOffset;
        return true;
    case PROP_FLOAT_OPACITY:
        // A payload of another size leaves floatOpacity at the value it had. The result is still
        // true, because the type is known and should not also be logged as unimplemented.
        if (bytes.size() == 4)
            property >> layer.floatOpacity;
        else
            messages.debug() << "XCF: Invalid data size for float:" << bytes.size();
        return true;
    case PROP_COMPOSITE_MODE:
        property >> layer.compositeMode;
        // The sign is dropped and the magnitude kept, so a stored -2 becomes 2. INT_MIN is the one
        // input that stays negative afterwards.
        if (layer.compositeMode < 0)
            layer.compositeMode = negated(layer.compositeMode);
        return true;
    case PROP_COMPOSITE_SPACE:
        property >> layer.compositeSpace;
        if (layer.compositeSpace < 0)
            layer.compositeSpace = negated(layer.compositeSpace);
        return true;
    case PROP_BLEND_SPACE:
        property >> layer.blendSpace;
        if (layer.blendSpace)
            layer.blendSpace = negated(layer.blendSpace);
        return true;
    default:
        return false;
    }
}

// Must run directly after readLayerRecord, since it reads from wherever the stream stands. Both
// offsets are read before either is checked, as they lie next to each other in the record.
bool XcfRecordReader::readItemOffsets(XcfLayerProperties &layer)
{
    layer.hierarchyOffset = readFileOffset();
    layer.maskOffset = readFileOffset();
    if (layer.hierarchyOffset < 0) {
        lumoDebug(XCFPLUGIN) << "XCF: negative layer hierarchy_offset";
        return false;
    }
    if (layer.maskOffset < 0) {
        lumoDebug(XCFPLUGIN) << "XCF: negative layer mask_offset";
        return false;
    }
    // The filter offset is present only from version 22 on; reading it in an older file would
    // consume bytes of something else. Zero means the layer has no filters.
    if (m_version >= 22) {
        // GIMP 3's non-destructive filters are not rendered: the layer's own pixels are composited.
        layer.filterOffset = readFileOffset();
        if (layer.filterOffset != 0)
            lumoDebug(XCFPLUGIN)
                << "XCF: layer" << layer.name
                << "has non-destructive filters, which are not rendered: its own pixels are composited";
    }
    return true;
}

// Its handler accepts every property, logging the unknown ones, so this fails only when a property
// itself cannot be read.
bool XcfRecordReader::readMaskProperties(XcfMaskProperties &mask, XcfLog &messages)
{
    return readPropertyList(m_stream, "XCF: error loading channel properties", messages,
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
                    messages.debug() << "XCF: Invalid data size for float:" << bytes.size();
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
                messages.debug() << "XCF: unimplemented channel property " << PropertyLabel { type, rawType } << "("
                                 << rawType << ")"
                                 << ", size " << bytes.size();
                break;
            }
            return true;
        });
}

// Carries the parasites with a meaning for the image over to it: metadata and comment become text
// entries, and the ICC profile becomes the colour space. Parasites with other names or without
// data are ignored.
void applyXcfParasites(const XcfDocument &doc, QImage &image)
{
    for (auto it = doc.parasites.cbegin(); it != doc.parasites.cend(); ++it) {
        if (it.value().isEmpty())
            continue;
        if (it.key() == QLatin1String("gimp-image-metadata")) {
            QByteArray data = it.value();
            // Zero bytes, such as a C string's terminator stored with the data, are removed
            // wherever they occur, as they would otherwise become characters of the text.
            data.replace('\0', QByteArray());
            image.setText(QStringLiteral("XML:org.gimp.xml"), QString::fromUtf8(data));
        } else if (it.key() == QLatin1String("gimp-comment")) {
            QByteArray data = it.value();
            data.replace('\0', QByteArray());
            image.setText(QStringLiteral("Comment"), QString::fromUtf8(data));
        } else if (it.key() == QLatin1String("icc-profile")) {
            const QColorSpace space = QColorSpace::fromIccProfile(it.value());
            // A profile that Qt cannot use is passed over, which leaves the choice to the fallback
            // after the loop.
            if (space.isValid())
                image.setColorSpace(space);
        }
    }
    // This has to follow the loop, when it is known whether a profile was applied. An image
    // without a valid colour space gets linear sRGB if its precision is a linear one and ordinary
    // sRGB otherwise; one that is already set is kept.
    if (!image.colorSpace().isValid()) {
        image.setColorSpace(Xcf::isLinearPrecision(doc.header.precision) ? QColorSpace(QColorSpace::SRgbLinear)
                                                                         : QColorSpace(QColorSpace::SRgb));
    }
}
