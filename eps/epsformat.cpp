// SPDX-License-Identifier: MIT
#include "eps/epsformat.h"

#include "frame/limits.h"
#include "frame/logging.h"
#include "frame/peek.h"

#include <QDataStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

// Finds the PostScript section and bounding box of an EPS file, then turns the box into a size
// check, a coordinate shift and a command line for the interpreter. parseDocument tells plain
// files from MS-DOS ones by their first two bytes, lets readDosHeader seek to the section for the
// latter, and scans lines until parseBoundingBoxLine accepts one. Parsing moves the device
// forward, so a caller that wants to parse again must restore the position itself.
// canReadDosDocument is a separate, stricter test that looks at the start of the section and not
// at the box.
LUMO_LOGGING_CATEGORY(LOG_EPSPLUGIN, "eps")

namespace EPS {

// Longest line the bounding-box scan looks at at once; longer lines are read in pieces.
constexpr int BoundingBoxLineSize = 200;

// ---- Header and bounding box ------------------------------------------------------------

static bool readDosHeader(QIODevice *device, Document *document)
{
    char magic[2];
    if (device->read(magic, 2) != 2) {
        lumoDebug(LOG_EPSPLUGIN) << "potential MS-DOS EPS file has less than 4 bytes.";
        return false;
    }
    if (uchar(magic[0]) != DosMagic[2] || uchar(magic[1]) != DosMagic[3]) {
        lumoDebug(LOG_EPSPLUGIN) << "wrong magic for potential MS-DOS EPS file!";
        return false;
    }
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::LittleEndian);
    qint32 offset = 0;
    qint32 length = 0;
    stream >> offset;
    if (stream.status() != QDataStream::Ok) {
        lumoDebug(LOG_EPSPLUGIN) << "cannot read offset of MS-DOS EPS file";
        return false;
    }
    stream >> length;
    if (stream.status() != QDataStream::Ok) {
        lumoDebug(LOG_EPSPLUGIN) << "cannot read size of MS-DOS EPS file";
        return false;
    }
    lumoDebug(LOG_EPSPLUGIN) << "Offset: " << offset << " Size: " << length;
    if (!device->seek(offset)) {
        lumoDebug(LOG_EPSPLUGIN) << "cannot seek in MS-DOS EPS file";
        return false;
    }
    char start[2];
    if (device->read(start, 2) != 2) {
        lumoDebug(LOG_EPSPLUGIN) << "PostScript code has less than 2 bytes.";
        return false;
    }
    if (start[0] != '%' || start[1] != '!') {
        lumoDebug(LOG_EPSPLUGIN) << "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
        return false;
    }
    // The read test refuses a section that reaches past the end of the file (a cut download,
    // a damaged header); so does the read, rather than render what is left of it.
    if (!device->isSequential() && !isDosSectionInside(offset, length, device->size())) {
        lumoDebug(LOG_EPSPLUGIN) << "PostScript section of MS-DOS EPS file lies outside the file:" << offset << "+"
                                 << length << ">" << device->size();
        return false;
    }
    lumoDebug(LOG_EPSPLUGIN) << "MS-DOS EPS file";
    document->offset = offset;
    document->length = length;
    return true;
}

bool isDosSectionInside(qint64 offset, qint64 length, qint64 fileSize)
{
    // Comparing with the space left avoids a sum that could overflow. In a file of 100 bytes,
    // offset 30 admits lengths up to 70; offset 100 is refused even with length 0.
    return offset >= 0 && length >= 0 && offset < fileSize && length <= fileSize - offset;
}

static qint32 littleEndian32(const char *bytes)
{
    // The uchar casts keep bytes above 127 from being sign-extended into the higher ones. Bytes 20
    // 00 00 00 (hex) give 32; a top byte of 80 or more gives a negative number, which the callers'
    // range checks refuse.
    return qint32(quint32(uchar(bytes[0])) | quint32(uchar(bytes[1])) << 8 | quint32(uchar(bytes[2])) << 16
        | quint32(uchar(bytes[3])) << 24);
}

bool canReadDosDocument(QIODevice *device)
{
    const QByteArray header = Frame::peekHead(device, DosHeaderFieldsSize);
    if (header.size() < DosHeaderFieldsSize || std::memcmp(header.constData(), DosMagic, sizeof(DosMagic)) != 0)
        return false;
    const qint64 offset = littleEndian32(header.constData() + 4);
    const qint64 length = littleEndian32(header.constData() + 8);
    const qint64 tagSize = qint64(sizeof(AdobeTag)) - 1;
    QByteArray start;
    if (device->isSequential()) {
        if (offset < 0 || offset + tagSize > SequentialPeekLimit)
            return false;
        // A pipe hands its data out in pieces, and the section lies further in than one reaches.
        start = Frame::peekHead(device, offset + tagSize).mid(offset);
    } else {
        if (!isDosSectionInside(offset, length, device->size()))
            return false;
        const qint64 position = device->pos();
        if (device->seek(offset))
            start = device->read(tagSize);
        device->seek(position);
    }
    return start == AdobeTag;
}

bool parseBoundingBoxLine(const char *line, BoundingBox *box)
{
    static const char tag[] = "%%BoundingBox:";
    if (std::strncmp(line, tag, sizeof(tag) - 1) != 0)
        return false;
    float llx, lly, urx, ury;
    if (std::sscanf(line, "%*s %f %f %f %f", &llx, &lly, &urx, &ury) != 4)
        return false;
    // Truncation toward zero, for numbers that have an integer value at all.
    const float limit = 2147483647.0f;
    for (float v : { llx, lly, urx, ury }) {
        if (!(std::fabs(v) < limit))
            return false;
    }
    box->x1 = qint64(llx);
    box->y1 = qint64(lly);
    box->x2 = qint64(urx);
    box->y2 = qint64(ury);
    return true;
}

bool parseDocument(QIODevice *device, Document *document)
{
    char magic[2];
    if (device->read(magic, 2) != 2) {
        lumoDebug(LOG_EPSPLUGIN) << "EPS file has less than 2 bytes.";
        return false;
    }
    *document = Document();
    if (magic[0] == '%' && magic[1] == '!') {
        lumoDebug(LOG_EPSPLUGIN) << "normal EPS file";
    } else if (uchar(magic[0]) == DosMagic[0] && uchar(magic[1]) == DosMagic[1]) {
        if (!readDosHeader(device, document))
            return false;
    } else {
        lumoDebug(LOG_EPSPLUGIN) << "not an EPS file!";
        return false;
    }
    lumoDebug(LOG_EPSPLUGIN) << "Offset:" << document->offset << "; size:" << document->length;

    char line[BoundingBoxLineSize];
    while (true) {
        const qint64 got = device->readLine(line, BoundingBoxLineSize);
        if (got <= 0) {
            lumoDebug(LOG_EPSPLUGIN) << "no bounding box found!";
            return false;
        }
        if (parseBoundingBoxLine(line, &document->box))
            break;
    }
    const BoundingBox &b = document->box;
    lumoDebug(LOG_EPSPLUGIN) << "BBOX: " << b.x1 << "," << b.y1 << "," << b.x2 << "," << b.y2;
    return true;
}

// ---- Rendering limits and the interpreter's input ---------------------------------------

bool isRenderableSize(const BoundingBox &box, const QSize &size)
{
    const qint64 boxWidth = box.width();
    const qint64 boxHeight = box.height();
    if (boxWidth <= 0 || boxHeight <= 0) {
        lumoWarning(LOG_EPSPLUGIN) << "EPS bounding box has no area:" << boxWidth << "x" << boxHeight;
        return false;
    }
    const bool scaled = size.isValid() && !size.isEmpty();
    const qint64 width = scaled ? size.width() : boxWidth;
    const qint64 height = scaled ? size.height() : boxHeight;
    // The interpreter renders into a file of this size and Qt's PPM reader then makes a
    // 32-bit image of it: refuse what the host's allocation limit would refuse, before either
    // happens. Without a limit, stay within what one QImage can hold.
    const bool tooManyPixels = width > (qint64(1) << 31) / height;
    const qint64 budget = Frame::allocationBudget();
    const qint64 limit = budget > 0 ? budget : qint64(std::numeric_limits<int>::max());
    if (tooManyPixels || !Frame::checkedProductAtMost(limit, width, height, 4)
        || width > std::numeric_limits<int>::max() / 4) {
        lumoWarning(LOG_EPSPLUGIN) << "EPS bounding box is too large to render:" << width << "x" << height;
        return false;
    }
    return true;
}

QSize renderSize(const BoundingBox &box, const QSize &size)
{
    const qint64 most = std::numeric_limits<int>::max();
    const QSize whole(int(qBound<qint64>(0, box.width(), most)), int(qBound<qint64>(0, box.height(), most)));
    if (!size.isValid() || size.isEmpty() || box.width() <= 0 || box.height() <= 0)
        return whole;
    const double lowest
        = std::min(72.0 * size.width() / double(box.width()), 72.0 * size.height() / double(box.height()));
    if (lowest >= MinimumResolution)
        return size;
    const double times = std::ceil(MinimumResolution / lowest);
    if (times * size.width() >= double(box.width()) || times * size.height() >= double(box.height()))
        return whole;
    return QSize(int(times * size.width()), int(times * size.height()));
}

qint64 inputCap(const BoundingBox &box)
{
    // What a document needs grows with what it can show: an image that fills the box at one
    // sample a point, as ASCII hex CMYK, is 8 bytes a pixel, 16-bit RGB in ASCII85 about 7.5.
    // Twice that leaves room for an image finer than the box; the floor for fonts, prologues
    // and small boxes with detailed images. The host's allocation limit says how much the
    // host is prepared to spend on one image: a multiple of it bounds the disk one read takes.
    const qint64 budget = Frame::allocationBudget();
    const qint64 ceiling = budget > 0 ? qMax(InputFloor, InputLimitFactor * budget) : InputCeiling;
    const qint64 width = qMax<qint64>(box.width(), 0);
    const qint64 height = qMax<qint64>(box.height(), 0);
    qint64 bytes = 0;
    if (!Frame::checkedProductAtMost(ceiling, width, height, InputBytesPerPixel))
        return ceiling;
    bytes = width * height * InputBytesPerPixel;
    return qMin(ceiling, InputFloor + bytes);
}

QByteArray translationPrefix(const BoundingBox &box)
{
    // A box from 10 20 to 110 220 gives "-10 -20 translate", which moves its lower left corner to
    // 0 0.
    return "\n" + QByteArray::number(-box.x1) + ' ' + QByteArray::number(-box.y1) + " translate\n";
}

// A number for Ghostscript's command line: enough digits that the page in points comes out at
// the box's size, and never an exponent.
static QString decimal(double value)
{
    QString text = QString::number(value, 'f', 6);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QStringList renderArguments(
    const QString &outputFile, const QString &inputFile, const BoundingBox &box, const QSize &size)
{
    const bool scaled
        = size.isValid() && !size.isEmpty() && (size.width() != box.width() || size.height() != box.height());
    const qint64 width = scaled ? size.width() : box.width();
    const qint64 height = scaled ? size.height() : box.height();
    QStringList arguments { QStringLiteral("-sOutputFile=") + outputFile, QStringLiteral("-q"),
        QStringLiteral("-g%1x%2").arg(width).arg(height) };
    if (scaled) {
        // Device pixels a point, so that the box fills the device exactly; images filtered to
        // the device's resolution as a smooth scaling would, where gs otherwise picks samples.
        arguments << QStringLiteral("-r%1x%2").arg(
            decimal(72.0 * double(width) / double(box.width())), decimal(72.0 * double(height) / double(box.height())))
                  << QStringLiteral("-dDOINTERPOLATE");
    }
    arguments << QStringLiteral("-dSAFER") << QStringLiteral("-dPARANOIDSAFER") << QStringLiteral("-dNOPAUSE")
              << QStringLiteral("-sDEVICE=ppmraw") << QStringLiteral("-c")
              << QStringLiteral("0 0 moveto 1000 0 lineto 1000 1000 lineto 0 1000 lineto "
                                "1 1 254 255 div setrgbcolor fill 0 0 0 setrgbcolor")
              << QStringLiteral("-f") << inputFile << QStringLiteral("-c") << QStringLiteral("showpage quit");
    return arguments;
}

} // namespace EPS
