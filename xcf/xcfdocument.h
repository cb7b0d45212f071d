// SPDX-License-Identifier: MIT
// The first stage of an XCF read: the document's records. The header, the image properties and
// the list of layer offsets make an XcfDocument; each layer's record (its size, type, name and
// properties, then the offsets of its hierarchy and mask) makes an XcfLayerProperties. Nothing
// here looks at a tile.
#pragma once

#include "xcf/xcfrecords.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QImage>
#include <QString>
#include <QVector>

#include <optional>

// What a document says of itself before its layers.
struct XcfDocument
{
    Xcf::Header header;
    qint8 compression = Xcf::COMPRESS_RLE;
    float xResolution = -1;
    float yResolution = -1;
    qint32 tattoo = 0;
    qint32 unit = 0;
    int colorCount = 0;
    QVector<QRgb> palette;
    QHash<QString, QByteArray> parasites;
    // Where each layer's record starts, the top layer first.
    QVector<qint64> layerOffsets;
};

struct XcfMaskProperties
{
    quint32 opacity = 255;
    float floatOpacity = 1.0f;
    qint32 visible = 1;
    qint32 showMasked = 0;
    uchar color[3] = { 255, 255, 255 };
    float floatColor[3] = { 1.0f, 1.0f, 1.0f };
    qint32 tattoo = 0;
};

// What one layer's record says. Every layer starts from these defaults: a property one layer
// sets says nothing of the next.
struct XcfLayerProperties
{
    quint32 width = 0;
    quint32 height = 0;
    qint32 type = 0;
    QString name;
    qint64 hierarchyOffset = 0;
    qint64 maskOffset = 0;
    // Where its list of non-destructive filters starts (version 22 on); 0: none.
    qint64 filterOffset = 0;
    qint8 compression = Xcf::COMPRESS_RLE;
    bool active = false;
    quint32 opacity = 255;
    float floatOpacity = 1.0f;
    qint32 visible = 1;
    qint32 linked = 0;
    qint32 lockAlpha = 0;
    qint32 editMask = 0;
    qint32 showMask = 0;
    qint32 tattoo = 0;
    // PROP_APPLY_MASK as stored; a layer without it applies the mask it has.
    std::optional<qint32> applyMask;
    qint32 xOffset = 0;
    qint32 yOffset = 0;
    quint32 mode = Xcf::GIMP_LAYER_MODE_NORMAL_LEGACY;
    // A layer group (PROP_GROUP_ITEM), and how deep in the layer tree an item sits: the
    // entries of its PROP_ITEM_PATH, none for an item at the top of the stack.
    bool group = false;
    quint32 depth = 0;
    qint32 blendSpace = Xcf::RgbLinearSpace;
    qint32 compositeSpace = Xcf::RgbLinearSpace;
    qint32 compositeMode = Xcf::CompositeUnion;

    // Whether its mask weighs its pixels: it has one, and does not say otherwise.
    bool appliesMask() const { return maskOffset != 0 && applyMask.value_or(1) == 1; }
};

// Reads the records of one document from a stream positioned by the caller.
class XcfRecordReader : private Xcf
{
public:
    XcfRecordReader(QDataStream &stream, int version)
        : m_stream(stream)
        , m_version(version)
    { }

    // The header step alone, shared with the handler's read test.
    static bool readFileHeader(QDataStream &stream, Header *header);
    // A length-prefixed string: a 32-bit count (the terminating zero included) and the bytes.
    static QByteArray readString(QDataStream &stream);

    QDataStream &stream() const { return m_stream; }
    // Bytes of a file offset: 64-bit from version 11 on.
    int offsetWidth() const { return m_version >= 11 ? 8 : 4; }
    int version() const { return m_version; }
    qint64 readFileOffset() const;

    bool readImageProperties(XcfDocument &doc);
    // The layer offsets up to their terminating 0; there must be at least one.
    bool readLayerList(XcfDocument &doc);
    // A layer record from its size up to its property list's end.
    bool readLayerRecord(XcfLayerProperties &layer, XcfLog &messages);
    // The offsets of the layer's hierarchy and mask (and filters) that follow its properties.
    bool readItemOffsets(XcfLayerProperties &layer);
    bool readMaskProperties(XcfMaskProperties &mask, XcfLog &messages);

private:
    static bool readProperty(
        QDataStream &stream, PropType *type, QByteArray *payload, quint32 *rawType, XcfLog &messages);
    // The two properties whose size field is not used: the user unit is walked and dropped, the
    // colour map is read by its colour count.
    static bool skipUserUnit(QDataStream &stream, XcfLog &messages);
    static bool readColormapPayload(QDataStream &stream, QByteArray *payload);
    // The name of a property type of 40 or more (those of newer GIMP versions) for messages.
    static const char *newerPropertyName(quint32 rawType);
    // Reads property records until PROP_END, handing each to handle(type, raw type, payload,
    // payload stream); a false from it ends the list with a failure.
    template <typename Handler>
    static bool readPropertyList(QDataStream &stream, const char *failure, XcfLog &messages, Handler &&handle);
    static bool readLayerProperty(XcfLayerProperties &layer, PropType type, quint32 rawType, const QByteArray &bytes,
        QDataStream &property, XcfLog &messages);
    static bool readLayerValue(
        XcfLayerProperties &layer, PropType type, const QByteArray &bytes, QDataStream &property, XcfLog &messages);

    QDataStream &m_stream;
    const int m_version;
};

// The document's parasites that a result shows (metadata, comment, colour profile), and the
// colour space of its precision where it has no profile.
void applyXcfParasites(const XcfDocument &doc, QImage &image);
