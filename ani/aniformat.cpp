// SPDX-License-Identifier: MIT
#include "ani/aniformat.h"

#include "frame/bytereader.h"
#include "frame/deviceread.h"
#include "frame/peek.h"

#include <QDebug>
#include <QIODevice>
#include <QImageReader>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace ANI {

namespace {

// Chunk ids are four ASCII bytes compared byte for byte.
bool isId(const char *id, const char *expected)
{
    return std::memcmp(id, expected, 4) == 0;
}

bool readId(QIODevice *device, char id[4])
{
    return device->read(id, 4) == 4;
}

bool readU32(QIODevice *device, quint32 *value)
{
    uchar bytes[4];
    if (device->read(reinterpret_cast<char *>(bytes), 4) != 4)
        return false;
    *value = qFromLittleEndian<quint32>(bytes);
    return true;
}

// A read-only window [start, start + length) of a random-access device. Qt's readers take a
// frame (or its PNG entry) through it straight from the file, so the frame's bytes (a large PNG
// entry can be most of the file) are not first copied into a buffer of ours. Positions are
// relative to the window; the device is sought before a read only when it is not already
// there, which keeps a file's read buffer while the frame is read in order.
class FrameWindow : public QIODevice
{
public:
    FrameWindow(QIODevice *device, qint64 start, qint64 length)
        : m_device(device)
        , m_start(start)
        , m_length(length)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_length; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, m_length - pos());
        if (count <= 0)
            return 0;
        const qint64 target = m_start + pos();
        if (m_device->pos() != target && !m_device->seek(target))
            return -1;
        return m_device->read(data, count);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *const m_device;
    const qint64 m_start;
    const qint64 m_length;
};

// The frame's bytes as far as the file holds them: a size field cannot make the window reach
// past the end of the file.
qint64 frameLength(QIODevice *device, quint32 frameSize)
{
    const qint64 available = qMax<qint64>(0, device->size() - device->pos());
    return qMin<qint64>(frameSize, available);
}

// Qt's cursor reader decodes an icon's PNG entry with Qt's PNG reader, but only after reading
// the whole entry into memory: for a large frame a second copy of most of the file beside the
// decoded image. A single-entry icon file whose data is such a PNG is therefore decoded here
// the same way, straight from the file. The conditions are those under which the cursor
// reader's result, compared over many icon files, is this one: a directory it accepts, an
// entry lying wholly inside the frame (the cursor reader refuses any other), and the image
// tagged with the entry's bit count as that reader tags it. Everything else, including files
// with several entries, stays with the cursor reader.
struct PngEntry
{
    qint64 offset = 0; // from the start of the frame
    qint64 length = 0;
    quint16 bitCount = 0;
};

// The icon directory (ICONDIR and its first ICONDIRENTRY) and the start of a PNG: the
// signature and the IHDR chunk, whose bit depth and colour type sit at bytes 24 and 25.
constexpr int IconDirectorySize = 22;
constexpr int PngHeadSize = 33;

// Reads the frame's directory at frameStart, the device's position, without a device of its
// own: most frames are bitmaps, and this look must cost them next to nothing.
bool findPngEntry(QIODevice *device, qint64 frameStart, qint64 frameLength, PngEntry *entry)
{
    uchar dir[IconDirectorySize];
    if (frameLength < IconDirectorySize
        || device->read(reinterpret_cast<char *>(dir), IconDirectorySize) != IconDirectorySize)
        return false;
    const quint16 reserved = qFromLittleEndian<quint16>(dir);
    const quint16 type = qFromLittleEndian<quint16>(dir + 2);
    const quint16 count = qFromLittleEndian<quint16>(dir + 4);
    if (reserved != 0 || (type != 1 && type != 2) || count != 1)
        return false;
    const qint64 length = qFromLittleEndian<quint32>(dir + 14);
    const qint64 offset = qFromLittleEndian<quint32>(dir + 18);
    if (offset < IconDirectorySize || length < PngHeadSize || offset + length > frameLength)
        return false;

    uchar head[PngHeadSize];
    if (!device->seek(frameStart + offset) || device->read(reinterpret_cast<char *>(head), PngHeadSize) != PngHeadSize)
        return false;
    static const uchar signature[16] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
    if (std::memcmp(head, signature, sizeof signature) != 0)
        return false;
    // Qt's PNG reader leaves part of every line of a 16-bit RGB image with a tRNS chunk
    // unwritten, so such a frame's pixels depend on the memory it lands in; 16-bit RGB stays
    // with the cursor reader, which gives what it always gave.
    const uchar bitDepth = head[24];
    const uchar colourType = head[25];
    if (colourType == 2 && bitDepth == 16)
        return false;

    entry->offset = offset;
    entry->length = length;
    entry->bitCount = qFromLittleEndian<quint16>(dir + 12);
    return true;
}

// One frame of frameLength bytes at frameStart, decoded as Qt's cursor reader decodes it. The
// device stands at frameStart; the windows seek it as they read.
QImage decodeFrame(QIODevice *device, qint64 frameStart, qint64 frameLength)
{
    PngEntry png;
    if (findPngEntry(device, frameStart, frameLength, &png)) {
        FrameWindow window(device, frameStart + png.offset, png.length);
        QImageReader reader(&window, "png");
        reader.setAutoDetectImageFormat(false);
        QImage image = reader.read();
        if (!image.isNull())
            image.setText(QStringLiteral("_q_icoOrigDepth"), QString::number(png.bitCount));
        return image;
    }
    FrameWindow window(device, frameStart, frameLength);
    // Only Qt's cursor reader may decode a frame: no guessing by content, which could hand a
    // frame that holds another animation back to this reader.
    QImageReader reader(&window, "cur");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

// Moves to an absolute position; a target past the end of the file lands on the end, where
// the next read fails just as it would after seeking a file beyond its end.
bool seekClamped(QIODevice *device, qint64 target)
{
    return device->seek(qMin(target, device->size()));
}

QList<int> u32List(const QByteArray &data)
{
    Frame::ByteReader in(data);
    QList<int> values;
    values.reserve(data.size() / 4);
    while (in.remaining() >= 4)
        values.append(int(in.le<quint32>()));
    return values;
}

bool isIdentityOrder(const QList<int> &order)
{
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (order.at(i) != i)
            return false;
    }
    return true;
}

// ANIHEADER: cbSize, nFrames, nSteps, iWidth, iHeight, iBitCount, nPlanes, iDispRate,
// bfAttributes; the size, depth, plane count and attributes are not needed.
bool parseAniHeader(const QByteArray &data, Animation *a)
{
    if (data.size() != AniHeaderSize)
        return false;
    Frame::ByteReader in(data);
    in.skip(4);
    const int frames = int(in.le<quint32>());
    const int steps = int(in.le<quint32>());
    const int width = int(in.le<quint32>());
    const int height = int(in.le<quint32>());
    in.skip(8);
    const int rate = int(in.le<quint32>());
    if (!in.ok())
        return false;
    a->nFrames = frames;
    a->nSteps = steps;
    a->cursorSize = QSize(width, height);
    a->defaultRate = rate;
    return true;
}

// "rate" and "seq ": one u32 per step.
bool readStepList(QIODevice *device, quint32 size, QList<int> *values)
{
    if (size % 4 != 0)
        return false;
    QByteArray data;
    if (!Frame::readExactly(device, size, &data))
        return false;
    *values = u32List(data);
    return true;
}

// "INAM" and "IART": text up to its first NUL, padded to an even size.
bool readText(QIODevice *device, quint32 size, QString *text)
{
    QByteArray data;
    if (!Frame::readExactly(device, size, &data))
        return false;
    if (size % 2 != 0) {
        char pad;
        device->getChar(&pad);
    }
    const qsizetype nul = data.indexOf('\0');
    if (nul >= 0)
        data.truncate(nul);
    *text = QString::fromLocal8Bit(data);
    return true;
}

// The icon directory of the first frame gives the cursor size when the header has none. The
// device stands just after the frame's "icon" id and is put back there.
void takeSizeFromFirstFrame(QIODevice *device, Animation *a)
{
    const qint64 pos = device->pos();
    char sizeField[4];
    char directory[6];
    uchar entry[16];
    if (device->read(sizeField, 4) == 4 && device->read(directory, 6) == 6
        && device->read(reinterpret_cast<char *>(entry), 16) == 16) {
        a->cursorSize = QSize(entry[0], entry[1]);
    }
    device->seek(pos);
}

// LIST "fram" of listSize bytes (the list type is not counted).
bool walkFrameList(QIODevice *device, quint32 listSize, Animation *a)
{
    qint64 counter = 0;
    while (counter < qint64(listSize)) {
        char id[4];
        const bool haveId = readId(device, id);
        counter += 4;
        if (!haveId || !isId(id, "icon"))
            break;
        const qint64 idPos = device->pos() - 4;
        if (a->firstFramePosition == 0) {
            a->firstFramePosition = idPos;
            a->currentStep = 0;
            if (a->cursorSize.width() <= 0 || a->cursorSize.height() <= 0)
                takeSizeFromFirstFrame(device, a);
            // Without a step order frames are read one after the other: no positions needed.
            if (a->stepOrder.isEmpty())
                break;
        }
        a->framePositions.append(idPos);
        quint32 frameSize;
        if (!readU32(device, &frameSize))
            return false;
        if (!seekClamped(device, device->pos() + qint64(frameSize)))
            return false;
        counter += frameSize;
        if (a->framePositions.size() == a->nFrames) {
            // The end entry, four bytes short of the end of the last frame's data as these files
            // have always been walked; only read() seeks there, after the last step.
            a->framePositions.append(device->pos() - 4);
            break;
        }
    }
    return true;
}

bool checkCounts(const Animation &a)
{
    if (a.nSteps != a.nFrames && a.stepOrder.isEmpty()) {
        qWarning("ANIHandler: 'nSteps' is not equal to 'nFrames' but no 'seq' entries were provided");
        return false;
    }
    if (!a.stepOrder.isEmpty() && a.stepOrder.size() != a.nSteps) {
        qWarning("ANIHandler: count of entries in 'seq' does not match 'nSteps' in anih");
        return false;
    }
    if (!a.stepRates.isEmpty() && a.stepRates.size() != a.nSteps) {
        qWarning("ANIHandler: count of entries in 'rate' does not match 'nSteps' in anih");
        return false;
    }
    if (!a.framePositions.isEmpty() && a.framePositions.size() - 1 != a.nFrames) {
        qWarning("ANIHandler: number of actual frames does not match 'nFrames' in anih");
        return false;
    }
    return true;
}

// The chunk walk from the start of the file, then the checks between header and chunks.
bool walkChunks(QIODevice *device, Animation *a)
{
    char id[4];
    quint32 riffSize;
    if (!readId(device, id) || !isId(id, "RIFF") || !readU32(device, &riffSize) || riffSize == 0)
        return false;

    a->stepRates.clear();
    a->stepOrder.clear();
    // Positions are re-recorded by every scan, so a retried scan does not add to a failed one.
    a->framePositions.clear();
    a->firstFramePosition = 0;

    // The absolute position is compared with the size field, as the files are written.
    while (device->pos() < qint64(riffSize)) {
        if (!readId(device, id))
            return false;
        if (isId(id, "ACON"))
            continue; // the form type, without a size
        quint32 size;
        if (!readU32(device, &size))
            return false;
        if (isId(id, "anih")) {
            if (size != AniHeaderSize) {
                qWarning("anih chunk size does not match ANIHEADER size");
                return false;
            }
            if (!parseAniHeader(device->read(AniHeaderSize), a))
                return false;
        } else if (isId(id, "rate")) {
            if (!readStepList(device, size, &a->stepRates))
                return false;
        } else if (isId(id, "seq ")) {
            if (!readStepList(device, size, &a->stepOrder))
                return false;
            if (isIdentityOrder(a->stepOrder))
                a->stepOrder.clear();
        } else if (isId(id, "INAM")) {
            if (!readText(device, size, &a->title))
                return false;
        } else if (isId(id, "IART")) {
            if (!readText(device, size, &a->author))
                return false;
        } else if (isId(id, "LIST")) {
            char listType[4];
            if (!readId(device, listType))
                return false;
            // Any other list ("INFO") is walked as if its sub-chunks stood at the top level.
            if (isId(listType, "fram")) {
                if (!walkFrameList(device, size, a))
                    return false;
                break;
            }
        } else {
            if (!seekClamped(device, device->pos() + qint64(size) + (size & 1)))
                return false;
        }
    }
    return checkCounts(*a);
}

} // namespace

bool hasAnimationSignature(QIODevice *device)
{
    const QByteArray head = Frame::peekHead(device, 12);
    return head.size() == 12 && head.startsWith("RIFF") && head.mid(8, 4) == "ACON";
}

bool isAtFrame(QIODevice *device)
{
    const QByteArray head = Frame::peekHead(device, 8);
    return head.size() == 8 && head.startsWith("icon") && qFromLittleEndian<quint32>(head.constData() + 4) != 0;
}

bool scanFile(QIODevice *device, Animation *a)
{
    if (a->scanDone)
        return true;
    if (!device || device->isSequential())
        return false;
    const qint64 oldPos = device->pos();
    if (!device->seek(0))
        return false;
    const bool ok = walkChunks(device, a);
    device->seek(oldPos);
    a->scanDone = ok;
    return ok;
}

bool readFrame(QIODevice *device, Animation *a, QImage *image)
{
    if (!scanFile(device, a))
        return false;
    // The first read of an animation always takes the first frame of the file.
    if (device->pos() < a->firstFramePosition && !device->seek(a->firstFramePosition))
        return false;
    char id[4];
    quint32 frameSize;
    if (!readId(device, id) || !isId(id, "icon") || !readU32(device, &frameSize) || frameSize == 0)
        return false;

    const qint64 frameStart = device->pos();
    const qint64 length = frameLength(device, frameSize);
    const QImage frame = decodeFrame(device, frameStart, length);
    // The next frame follows this one's data, wherever the frame's reader left the device.
    device->seek(frameStart + length);
    bool result = !frame.isNull();
    if (result)
        *image = frame;

    ++a->currentStep;
    if (!a->stepOrder.isEmpty()) {
        if (a->currentStep < a->stepOrder.size()) {
            const int k = a->stepOrder.at(a->currentStep);
            if (k < 0 || k >= a->framePositions.size())
                result = false;
            else
                device->seek(a->framePositions.at(k));
        } else if (a->currentStep == a->stepOrder.size() && !a->framePositions.isEmpty()) {
            const qint64 end = a->framePositions.constLast();
            if (device->pos() != end)
                device->seek(end);
        }
    }
    return result;
}

bool jumpToNextImage(QIODevice *device, Animation *a)
{
    if (!scanFile(device, a))
        return false;
    if (!a->stepOrder.isEmpty())
        return jumpToImage(device, a, a->currentStep + 1);
    if (device->pos() < a->firstFramePosition && !device->seek(a->firstFramePosition))
        return false;
    const QByteArray head = Frame::peekHead(device, 8);
    if (head.size() != 8 || !head.startsWith("icon"))
        return false;
    const qint64 target = device->pos() + 8 + qint64(qFromLittleEndian<quint32>(head.constData() + 4));
    if (target > device->size() || !device->seek(target))
        return false;
    ++a->currentStep;
    return true;
}

bool jumpToImage(QIODevice *device, Animation *a, int step)
{
    if (!scanFile(device, a) || step < 0)
        return false;
    if (step == a->currentStep)
        return true;
    if (!a->stepOrder.isEmpty()) {
        if (step >= a->stepOrder.size())
            return false;
        const int k = a->stepOrder.at(step);
        if (k < 0 || k >= a->framePositions.size() || !device->seek(a->framePositions.at(k)))
            return false;
        a->currentStep = step;
        return true;
    }
    if (step >= a->nFrames)
        return false;
    const qint64 oldPos = device->pos();
    if (a->currentStep > step) {
        if (!device->seek(a->firstFramePosition))
            return false;
        a->currentStep = 0;
    }
    while (a->currentStep < step) {
        if (!jumpToNextImage(device, a)) {
            device->seek(oldPos);
            return false;
        }
    }
    a->currentStep = step;
    return true;
}

int nextImageDelay(const Animation &a)
{
    qint64 rate = a.defaultRate;
    if (!a.stepRates.isEmpty()) {
        const qsizetype index = a.currentStep < 1 ? a.stepRates.size() - 1 : qsizetype(a.currentStep) - 1;
        // The step count equals the rate count after a successful scan; a step past the end
        // (reads beyond the last step) keeps the last rate.
        rate = a.stepRates.at(qMin(index, a.stepRates.size() - 1));
    }
    // Computed wide so that a huge rate cannot overflow; the division truncates.
    const qint64 ms = rate * 1000 / 60;
    return int(qBound(qint64(std::numeric_limits<int>::min()), ms, qint64(std::numeric_limits<int>::max())));
}

QString description(const Animation &a)
{
    QString text;
    if (!a.title.isEmpty())
        text += QStringLiteral("Title: %1\n\n").arg(a.title);
    if (!a.author.isEmpty())
        text += QStringLiteral("Author: %1\n\n").arg(a.author);
    return text;
}

} // namespace ANI
