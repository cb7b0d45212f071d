#include "pfm/pfmformat.h"

#include "frame/logging.h"
#include "frame/peek.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageIOHandler>
#include <QList>
#include <QString>
#include <QtEndian>

#include <cmath>
#include <cstring>

LUMO_LOGGING_CATEGORY(LOG_PFMPLUGIN, "pfm")

namespace PFM {

// ---- Header -------------------------------------------------------------------------------

static QString readTextLine(QIODevice *device)
{
    return QString::fromLatin1(device->readLine(MaxLine));
}

bool parseHeader(QIODevice *device, Header *header)
{
    const QByteArray id = device->read(3);
    if (id == QByteArrayLiteral("PF\n"))
        header->grey = false;
    else if (id == QByteArrayLiteral("Pf\n"))
        header->grey = true;
    else
        return false;

    // Split at single blanks with empty parts kept: two blanks in a row or a blank before the
    // line feed give an extra part and make the header invalid. The line feed itself stays on
    // the last part, which the number parse ignores as white space.
    QList<QString> parts = readTextLine(device).split(QLatin1Char(' '));
    if (parts.size() == 1) {
        header->dimensionsOnTwoLines = true;
        parts.append(readTextLine(device));
    }
    if (parts.size() != 2)
        return false;
    bool scaleOk = false;
    const double scale = readTextLine(device).toDouble(&scaleOk);
    bool widthOk = false;
    bool heightOk = false;
    const int width = parts.at(0).toInt(&widthOk, 10);
    const int height = parts.at(1).toInt(&heightOk, 10);
    if (!scaleOk || !widthOk || !heightOk || scale == 0)
        return false;
    header->width = width;
    header->height = height;
    header->byteOrder = scale < 0 ? QDataStream::LittleEndian : QDataStream::BigEndian;
    return width > 0 && height > 0;
}

bool peekHeader(QIODevice *device, Header *header)
{
    // Parse a copy of the first bytes: no header parse reads further than MaxHeaderSize.
    QByteArray head = Frame::transactionPeek(device, MaxHeaderSize);
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    return parseHeader(&buffer, header);
}

// ---- Pixel loops --------------------------------------------------------------------------

namespace {

template <bool LittleEndian> inline float sampleAt(const uchar *p)
{
    const quint32 bits = LittleEndian ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Clamps to 0..1; a NaN becomes 0.
inline float unitClamp(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// The sRGB encoding, in double precision and then stored as float.
inline float srgbEncode(float v)
{
    const double d = v;
    return float(d < 0.0031308 ? d * 12.92 : 1.055 * std::pow(d, 1.0 / 2.4) - 0.055);
}

template <bool LittleEndian> void convertColorRow(const uchar *in, int width, float *out)
{
    for (int x = 0; x < width; ++x, in += 12, out += 4) {
        out[0] = unitClamp(sampleAt<LittleEndian>(in));
        out[1] = unitClamp(sampleAt<LittleEndian>(in + 4));
        out[2] = unitClamp(sampleAt<LittleEndian>(in + 8));
        out[3] = 1.0f;
    }
}

template <bool LittleEndian> void convertGreyRow(const uchar *in, int width, quint16 *out)
{
    for (int x = 0; x < width; ++x, in += 4) {
        const double c = unitClamp(srgbEncode(sampleAt<LittleEndian>(in)));
        out[x] = quint16(c * 65535.0 + 0.5);
    }
}

} // namespace

// ---- Reader -------------------------------------------------------------------------------

bool readImage(QIODevice *device, Header *header, QImage *result)
{
    if (!parseHeader(device, header)) {
        qCWarning(LOG_PFMPLUGIN) << "PFMHandler::read() invalid header";
        return false;
    }
    const Header &h = *header;
    QImage image;
    if (!QImageIOHandler::allocateImage(h.size(), h.imageFormat(), &image)) {
        qCWarning(LOG_PFMPLUGIN) << "PFMHandler::read() error while allocating the image";
        return false;
    }

    const int width = h.width;
    const qsizetype rowSize = qsizetype(width) * (h.grey ? 4 : 12);
    QByteArray rowBuffer(rowSize, Qt::Uninitialized);
    const auto *row = reinterpret_cast<const uchar *>(rowBuffer.constData());
    const bool little = h.byteOrder == QDataStream::LittleEndian;
    for (int i = 0; i < h.height; ++i) {
        if (device->read(rowBuffer.data(), rowSize) != rowSize) {
            qCWarning(LOG_PFMPLUGIN) << "PFMHandler::read() detected corrupted data";
            return false;
        }
        const int y = h.dimensionsOnTwoLines ? i : h.height - 1 - i;
        uchar *line = image.scanLine(y);
        if (h.grey) {
            auto *out = reinterpret_cast<quint16 *>(line);
            little ? convertGreyRow<true>(row, width, out) : convertGreyRow<false>(row, width, out);
        } else {
            auto *out = reinterpret_cast<float *>(line);
            little ? convertColorRow<true>(row, width, out) : convertColorRow<false>(row, width, out);
        }
    }
    if (!h.grey)
        image.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    *result = image;
    return true;
}

} // namespace PFM
