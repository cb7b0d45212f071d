// SPDX-License-Identifier: MIT
// lumo-convert: converts between the image formats Qt can read and write with our plug-ins,
// and describes image files. Every failure is one line on standard error and a non-zero exit
// status; an output file is replaced only by a completely written one.
#include "toolsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QMutex>
#include <QSet>
#include <QTextStream>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs a command line that converts one image, converts several on parallel threads, or describes
// one. main() sets up process-wide state and the memory limit before any image is read, then fills
// a Settings that the conversions share. convert() opens the input, picks and scales the frame and
// passes it to writeImage(), which chooses between standard output, a direct device and a
// temporary file. A failed conversion travels up as false with a message in *error, and the
// outermost caller prints it and turns it into an exit status.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
// The box a frame is decoded into for --info when the whole image is over the memory limit.
constexpr int InfoDecodeBox = 256;

// Held while progressShown changes and while a line is written, so that lines from parallel
// conversions do not mix. convertBatch() also counts finished inputs under it.
QMutex stderrLock;
// True while a progress line, which has no newline, stands on the terminal.
bool progressShown = false;

// One line on standard error, in place of a progress line that is showing.
void printLine(const char *kind, const QString &message)
{
    QMutexLocker locker(&stderrLock);
    // The cursor still stands on the progress line: the carriage return and the erase sequence
    // clear it before the message is written. Dropping the flag keeps the next message from
    // erasing anything.
    if (progressShown) {
        std::fputs("\r\033[K", Tools::errorStream());
        progressShown = false;
    }
    // The message goes in as an argument and not as the format, so a percent sign in a file name
    // prints as it is.
    std::fprintf(Tools::errorStream(), "lumo-convert: %s%s\n", kind, qPrintable(Tools::oneLine(message)));
}

void printError(const QString &message)
{
    printLine("", message);
}

// A line that is no failure: a conversion did something the user may not expect.
void printNote(const QString &message)
{
    printLine("note: ", message);
}

// Prints the message and hands back the usage status, so that a caller can report and leave in one
// return statement.
int usage(const QString &message)
{
    printError(message + QStringLiteral(" (see --help)"));
    return ExitUsage;
}

QString displayName(const QString &path)
{
    return path == QLatin1String("-") ? QStringLiteral("standard input") : path;
}

// The input, opened: a file, or standard input read whole into memory (readers may seek).
class Input
{
public:
    // On success device() is open for reading. On failure *error holds the reason and the device()
    // of a fresh Input stays null.
    bool open(const QString &path, QString *error)
    {
        if (path == QLatin1String("-")) {
            QFile in;
            if (!in.open(stdin, QIODevice::ReadOnly)) {
                *error = QStringLiteral("cannot read standard input: %1").arg(in.errorString());
                return false;
            }
            // The data must be set before the buffer is opened, as QBuffer ignores setData() while
            // it is open.
            m_buffer.setData(in.readAll());
            m_buffer.open(QIODevice::ReadOnly);
            m_device = &m_buffer;
            return true;
        }
        const QFileInfo info(path);
        // Tested before the open so that the message names the cause.
        if (info.isDir()) {
            *error = QStringLiteral("cannot read %1: it is a directory").arg(path);
            return false;
        }
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, m_file.errorString());
            return false;
        }
        m_device = &m_file;
        return true;
    }
    QIODevice *device() const { return m_device; }

private:
    QFile m_file;
    QBuffer m_buffer;
    // Points at one of the two members above, so an Input must outlive any reader made on its
    // device.
    QIODevice *m_device = nullptr;
};

// What the command line asks of each conversion. It is complete before the first conversion starts
// and only read from then on, which lets the batch threads share one object without a lock.
struct Settings
{
    QByteArray inputFormat; // empty: from the content
    QByteArray outputFormat; // empty: from each output's suffix
    // -1: not given, the writer keeps its own default.
    int quality = -1;
    int frame = -1; // -1: none chosen
    int size = 0; // 0: keep the size
    bool allFrames = false;
};

// Takes the last suffix only, in lower case: scan.v2.PNG gives png. A name without a dot gives an
// empty key, which runSingle() refuses.
QByteArray formatFromSuffix(const QString &path)
{
    return QFileInfo(path).suffix().toLower().toLatin1();
}

// The match is exact, case included; the callers lower-case the key first.
bool isWritableFormat(const QByteArray &key)
{
    return QImageWriter::supportedImageFormats().contains(key);
}

bool isReadableFormat(const QByteArray &key)
{
    return QImageReader::supportedImageFormats().contains(key);
}

QString outputName(const QString &path)
{
    return path == QLatin1String("-") ? QStringLiteral("standard output") : path;
}

// A negative quality means the option was not given. 0 is a real quality and is passed on.
void setWriterQuality(QImageWriter &writer, int quality)
{
    if (quality >= 0)
        writer.setQuality(quality);
}

// The whole image encoded in memory, for an output that must see none of it unless all of it.
bool encodeInMemory(
    const QImage &image, const QString &path, const QByteArray &format, int quality, QByteArray *bytes, QString *error)
{
    // The buffer writes straight into the caller's *bytes. After a failed write they may hold part
    // of an image, so callers must drop them when this returns false.
    QBuffer buffer(bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    setWriterQuality(writer, quality);
    if (writer.write(image))
        return true;
    *error = QStringLiteral("cannot write %1: %2").arg(outputName(path), writer.errorString());
    return false;
}

bool writeToStandardOutput(const QImage &image, const QByteArray &format, int quality, QString *error)
{
    QByteArray bytes;
    if (!encodeInMemory(image, QStringLiteral("-"), format, quality, &bytes, error))
        return false;
    // fwrite() may only fill stdio's own buffer, so the flush belongs to the test: a full disk or
    // a closed pipe may not show until then. main() ignores SIGPIPE, so a closed pipe arrives here
    // as an error with its errno.
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size())
        || std::fflush(stdout) != 0) {
        *error = QStringLiteral("cannot write standard output: %1").arg(qt_error_string(errno));
        return false;
    }
    return true;
}

// Returns false so that a caller can set the message and fail in one statement. The reason is
// taken to be in the local 8-bit encoding.
bool outputFails(const QString &path, const std::string &why, QString *error)
{
    *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(why.c_str()));
    return false;
}

// A device or FIFO: the bytes go to it only once the image is complete in memory.
bool writeDirect(Tools::OutputFile &output, const QImage &image, const QString &path, const QByteArray &format,
    int quality, QString *error)
{
    QByteArray bytes;
    if (!encodeInMemory(image, path, format, quality, &bytes, error))
        return false;
    std::string why;
    // The test stops at the first step that fails, so why holds the reason of that step. A commit
    // that fails counts as a failed write too.
    if (!output.writeAll(bytes.constData(), size_t(bytes.size()), &why) || !output.commit(&why))
        return outputFails(path, why, error);
    return true;
}

// A file: the writer encodes into the private temporary file, renamed over path once it succeeded.
bool writeThroughTemporary(Tools::OutputFile &output, const QImage &image, const QString &path,
    const QByteArray &format, int quality, QString *error)
{
    QFile file;
    // The QFile only borrows the descriptor: with DontCloseHandle it stays open after close() and
    // remains with output, which has yet to commit.
    if (!file.open(output.descriptor(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    QImageWriter writer(&file, format);
    setWriterQuality(writer, quality);
    if (!writer.write(image)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, writer.errorString());
        return false;
    }
    // QFile buffers, so bytes the writer counted as written can still fail to reach the disk here.
    // Without this check a truncated image could be renamed over a good file.
    if (!file.flush() || file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // Closed before the commit, so that the QFile has nothing left to write once the file carries
    // its final name.
    file.close();
    std::string why;
    if (!output.commit(&why))
        return outputFails(path, why, error);
    return true;
}

// Writes the whole image to path as Tools::OutputFile does: a file through a private temporary
// file renamed over it only once the writer has succeeded, a device or FIFO directly, once
// the image is complete in memory (so that nothing half-encoded reaches it); "-" is standard
// output, written the same way.
bool writeImage(const QImage &image, const QString &path, const QByteArray &format, int quality, QString *error)
{
    if (path == QLatin1String("-"))
        return writeToStandardOutput(image, format, quality, error);
    if (QFileInfo(path).isDir()) {
        *error = QStringLiteral("cannot write %1: it is a directory").arg(path);
        return false;
    }
    Tools::OutputFile output;
    std::string why;
    if (!output.open(QFile::encodeName(path).toStdString(), false, &why))
        return outputFails(path, why, error);
    // Renaming a temporary file over a device or FIFO would replace it with a plain file instead
    // of sending it the bytes, so these are written in place.
    if (output.isDirect())
        return writeDirect(output, image, path, format, quality, error);
    return writeThroughTemporary(output, image, path, format, quality, error);
}

// Puts the frame number, padded to four digits, before the last suffix: out/a.b.png and frame 7
// give out/a.b-0007.png. Four is the least width, so frame 12345 keeps its five digits. A bare
// name gains a leading ./ because its path() is a single dot.
QString numberedPath(const QString &output, int frame)
{
    const QFileInfo info(output);
    const QString suffix = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    return info.path() + QLatin1Char('/') + info.completeBaseName()
        + QStringLiteral("-%1").arg(frame, 4, 10, QLatin1Char('0')) + suffix;
}

// Still needed after requestFittingSize(), since a reader that cannot scale gives the image at
// full size. With no size set the image is passed on as it is.
QImage prepared(const QImage &image, const Settings &settings)
{
    return settings.size > 0 ? Tools::scaledToFit(image, settings.size, true) : image;
}

// A refusal by the memory limit goes before the reader's own text, which need not mention memory.
// Call this straight after the failed step and in the same thread, so that the recorded refusal
// belongs to it.
bool readerFails(QImageReader &reader, const QString &input, QString *error)
{
    const QString reason = Tools::takeMemoryLimitRefusal() ? Tools::memoryLimitReason() : reader.errorString();
    *error = QStringLiteral("cannot read %1: %2").arg(displayName(input), reason);
    return false;
}

bool overLimit(const QString &input, QString *error)
{
    *error = QStringLiteral("cannot read %1: %2").arg(displayName(input), Tools::memoryLimitReason());
    return false;
}

// Steps the reader to frame `wanted`, by a jump where the reader has one.
bool seekFrame(QImageReader &reader, int wanted, const QString &input, QString *error)
{
    const int count = reader.imageCount();
    // With a count above 1 the frame number must lie below it: of 5 frames, 4 exists and 5 does
    // not. A count of 1 leaves only frame 0. A count of 0 from a reader that supports animation
    // means the number is not known, so any frame is let through and the stepping below finds out.
    const bool exists = count > 1 ? wanted < count : (wanted == 0 || (count == 0 && reader.supportsAnimation()));
    // The message gives the number of frames only where the reader knows it.
    auto noSuchFrame = [&] {
        *error = count > 0 ? QStringLiteral("%1 has no frame %2 (it has %3, numbered from 0)")
                                 .arg(displayName(input))
                                 .arg(wanted)
                                 .arg(count)
                           : QStringLiteral("%1 has no frame %2").arg(displayName(input)).arg(wanted);
        return false;
    };
    if (!exists)
        return noSuchFrame();
    // Frame 0 needs no step, as nothing has been read yet. After a successful jump the caller's
    // next read() gives the wanted frame.
    if (wanted == 0 || reader.jumpToImage(wanted))
        return true;
    // Without a jump the earlier frames are decoded and dropped: for frame 3, frames 0, 1 and 2
    // are read here and the caller's read() gives frame 3. A null image on the way means there is
    // no such frame, unless the memory limit refused it.
    for (int i = 0; i < wanted; ++i) {
        if (reader.read().isNull())
            return Tools::takeMemoryLimitRefusal() ? overLimit(input, error) : noSuchFrame();
    }
    return true;
}

// Converts one input into output; returns false with a one-line message in *error.
bool convert(const QString &input, const QString &output, const Settings &settings, QString *error)
{
    Input in;
    if (!in.open(input, error))
        return false;
    // The reader works on the device that in owns. Declared after it, the reader is destroyed
    // first.
    QImageReader reader(in.device(), settings.inputFormat);
    // With a key given by the user the content is not consulted, so a wrong key fails instead of
    // being quietly replaced by the detected format.
    if (!settings.inputFormat.isEmpty())
        reader.setAutoDetectImageFormat(false);
    // Applies the orientation stored in the metadata while reading, so that the pixels written
    // already stand the right way up.
    reader.setAutoTransform(true);
    Tools::takeMemoryLimitRefusal(); // one of an earlier conversion of this thread
    if (!reader.canRead())
        return readerFails(reader, input, error);
    // The key is known to be writable here: readSettings() has checked one given with --format,
    // runSingle() one taken from the suffix, and runBatch() insists on --format.
    const QByteArray format = settings.outputFormat.isEmpty() ? formatFromSuffix(output) : settings.outputFormat;
    // Asked before the limit is checked, so that a huge image whose reader can decode it small may
    // still pass.
    if (settings.size > 0)
        Tools::requestFittingSize(reader, settings.size);
    if (Tools::exceedsMemoryLimit(reader))
        return overLimit(input, error);

    if (settings.allFrames) {
        // Counts the frames written and numbers the next file, from 0. Each frame is written
        // before the next is decoded, so one that fails leaves the files of the earlier ones in
        // place.
        int n = 0;
        while (true) {
            const QImage image = reader.read();
            if (image.isNull()) {
                // A null image is a failure only when nothing has been read. After that it is
                // taken as the end of the animation.
                if (n == 0)
                    return readerFails(reader, input, error);
                break;
            }
            if (!writeImage(prepared(image, settings), numberedPath(output, n), format, settings.quality, error))
                return false;
            ++n;
            // A reader without animation support is finished after one image, whatever canRead()
            // says.
            if (!reader.supportsAnimation() || !reader.canRead())
                break;
        }
        return true;
    }

    // Both no choice (-1) and frame 0 are served by the plain read() below. They differ later: an
    // explicit --frame 0 gets no note about the other frames.
    if (settings.frame > 0 && !seekFrame(reader, settings.frame, input, error))
        return false;
    const QImage image = reader.read();
    if (image.isNull())
        return readerFails(reader, input, error);
    // Unasked, an animation gives its first frame, as a still image of it is what one-image
    // formats can hold; the note says so, since the other frames are not written.
    int frames = 0;
    // Asked after the first read(), so that canRead() tells whether another frame follows.
    if (settings.frame < 0 && reader.supportsAnimation()) {
        frames = reader.imageCount();
        // A count of 0 or 1 does not settle the matter, as the reader may be unable to count. If
        // more can be read, -1 makes the note say several; a count of 12 is given as 12. If
        // nothing follows, there is no note.
        if (frames <= 1 && reader.canRead())
            frames = -1; // more than one, how many is not known
    }
    if (!writeImage(prepared(image, settings), output, format, settings.quality, error))
        return false;
    // Comes after the write, so a failed conversion does not claim to have written the first
    // frame.
    if (frames > 1 || frames < 0)
        printNote(QStringLiteral("%1 has %2 frames: wrote the first (--frame N picks another, --all-frames writes "
                                 "each)")
                      .arg(displayName(input), frames > 1 ? QString::number(frames) : QStringLiteral("several")));
    return true;
}

QString describeColorSpace(const QColorSpace &space)
{
    if (!space.isValid())
        return QStringLiteral("none");
    const QString description = space.description();
    return description.isEmpty() ? QStringLiteral("custom (ICC profile)") : description;
}

// What the header tells, where the reader offers it.
struct HeaderFacts
{
    // Invalid where the reader does not offer it. That decides whether printInfoLines() falls back
    // to the first frame, and whether a report without decoding is possible.
    QSize size;
    int count = 0;
    int loops = 0;
    QByteArray format;
};

// Called before the first read(), while the reader still stands at the start. The size is asked
// for only where supported; otherwise it stays invalid.
HeaderFacts readHeaderFacts(QImageReader &reader)
{
    HeaderFacts facts;
    facts.size = reader.supportsOption(QImageIOHandler::Size) ? reader.size() : QSize();
    facts.count = reader.imageCount();
    facts.loops = reader.loopCount();
    facts.format = reader.format();
    return facts;
}

// What the frames read tell.
struct FrameFacts
{
    QString details; // lines on the first frame
    // The size as decoded, which is the reduced one when onlyHeaderFits() has asked for a small
    // decode. That is why the header's size is preferred for printing.
    QSize firstSize;
    int count = 0;
    // One entry for each frame read, in milliseconds.
    QStringList delays;
};

// The frames' details need a decode; where the whole image may be over the memory limit (a
// reader that names no image format is taken to give 32 bits a pixel) they come from one at a
// small size, or, from a reader that cannot scale, are left out: true when they are.
bool onlyHeaderFits(QImageReader &reader)
{
    // Drops a refusal left from before, so that readFrameFacts() sees only those of its own reads.
    Tools::takeMemoryLimitRefusal();
    if (!Tools::exceedsMemoryLimit(reader, 32))
        return false;
    // This changes the reader for good: the frames read afterwards come at the small size where
    // the reader can scale. The second check then decides whether decoding is worth a try.
    Tools::requestFittingSize(reader, InfoDecodeBox);
    return Tools::exceedsMemoryLimit(reader);
}

QString describeFirstFrame(const QImage &image)
{
    QString details;
    QTextStream out(&details);
    // The variant turns the enum into its name, such as Format_ARGB32, where the plain value would
    // print as a number.
    out << "image format: " << QVariant::fromValue(image.format()).toString() << '\n';
    out << "depth: " << image.depth() << '\n';
    out << "colour space: " << describeColorSpace(image.colorSpace()) << '\n';
    out << "resolution: " << image.dotsPerMeterX() << 'x' << image.dotsPerMeterY() << " dots per metre\n";
    const QStringList keys = image.textKeys();
    for (const QString &key : keys) {
        QString value = image.text(key);
        // Metadata can be very long. A text of 5000 characters shows its first 200 and the remark
        // that it has 5000; one of exactly 200 is shown whole.
        if (value.size() > 200)
            value = value.left(200) + QStringLiteral("… (%1 characters)").arg(image.text(key).size());
        // Newlines are escaped so that each key keeps to one line. This follows the cut, so the
        // limit counts the characters of the text itself and not of its escapes.
        out << "text " << key << ": " << value.replace('\n', QStringLiteral("\\n")) << '\n';
    }
    out.flush();
    return details;
}

// Reads the frames (at most 10000) for their details. Where the first one is refused by the
// memory limit and the header tells the size, *headerOnly is set; where it cannot be read
// otherwise, the failure is printed and false returned.
bool readFrameFacts(
    QImageReader &reader, const QString &path, const HeaderFacts &header, bool *headerOnly, FrameFacts *frames)
{
    while (true) {
        const QImage image = reader.read();
        if (image.isNull()) {
            const bool refused = Tools::takeMemoryLimitRefusal();
            // The limit refused the pixels, not the file, and the header can still answer.
            // Returning true with *headerOnly set gives a shorter report instead of a failure.
            if (frames->count == 0 && refused && header.size.isValid()) {
                *headerOnly = true;
                return true;
            }
            // Nothing was read and the header cannot stand in. The message is printed here, so the
            // caller only has to return the failure status.
            if (frames->count == 0) {
                printError(QStringLiteral("cannot read %1: %2")
                               .arg(displayName(path), refused ? Tools::memoryLimitReason() : reader.errorString()));
                return false;
            }
            // After at least one good frame, a null image ends the reading without an error.
            return true;
        }
        // Only the first frame is described. Of the later ones just the delay is kept, so their
        // pixels can be released at once.
        if (frames->count == 0) {
            frames->firstSize = image.size();
            frames->details = describeFirstFrame(image);
        }
        frames->delays << QString::number(reader.nextImageDelay());
        ++frames->count;
        // The cap keeps a very long animation from running on without end. The number of frames
        // printed can still be higher, as the header's count is preferred.
        if (!reader.supportsAnimation() || frames->count >= 10000 || !reader.canRead())
            return true;
    }
}

void printInfoLines(const QString &path, const HeaderFacts &header, const FrameFacts &frames)
{
    // The size and frame count of the header where the reader offers them; where it does not,
    // those of the frames read.
    const QSize size = header.size.isValid() ? header.size : frames.firstSize;
    const int count = header.count > 0 ? header.count : frames.count;
    QString text;
    QTextStream out(&text);
    out << "file: " << displayName(path) << '\n';
    out << "format: " << header.format << '\n';
    // Standard input has no path, and the lookup would search for a file named with a dash.
    if (path != QLatin1String("-"))
        out << "mime type: " << QMimeDatabase().mimeTypeForFile(path).name() << '\n';
    if (size.isValid())
        out << "size: " << size.width() << 'x' << size.height() << '\n';
    out << "frames: " << count << '\n';
    // Qt reports -1 for an animation that repeats for ever.
    out << "loop count: " << header.loops << (header.loops < 0 ? " (endless)" : "") << '\n';
    out << frames.details;
    // The delay of a single frame tells nothing, so the line appears from two frames on.
    if (frames.count > 1)
        out << "delays (ms): " << frames.delays.join(QLatin1Char(' ')) << '\n';
    out.flush();
    std::fputs(text.toLocal8Bit().constData(), stdout);
}

int printInfo(const QString &path, const QByteArray &inputFormat)
{
    Input in;
    QString error;
    if (!in.open(path, &error)) {
        printError(error);
        return ExitFailure;
    }
    QImageReader reader(in.device(), inputFormat);
    // As in convert(), a key given by the user switches detection off.
    if (!inputFormat.isEmpty())
        reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        printError(QStringLiteral("cannot read %1: %2").arg(displayName(path), reader.errorString()));
        return ExitFailure;
    }
    // The header's facts are collected before onlyHeaderFits() may ask the reader for a reduced
    // size and before a frame is read.
    const HeaderFacts header = readHeaderFacts(reader);
    bool headerOnly = onlyHeaderFits(reader);
    FrameFacts frames;
    if (!headerOnly && !readFrameFacts(reader, path, header, &headerOnly, &frames))
        return ExitFailure;
    // Either step above can set headerOnly, but readFrameFacts() does so only with a valid size.
    // What is left is an image too large to decode whose reader offers no size, so there is
    // nothing useful to print.
    if (headerOnly && !header.size.isValid()) {
        printError(QStringLiteral("cannot read %1: %2").arg(displayName(path), Tools::memoryLimitReason()));
        return ExitFailure;
    }
    printInfoLines(path, header, frames);
    // The note goes to standard error and the status stays 0, so the report on standard output
    // remains fit for scripts.
    if (headerOnly)
        printNote(QStringLiteral("%1: only what its header tells is shown, %2")
                      .arg(displayName(path), Tools::memoryLimitReason()));
    return 0;
}

void printFormats()
{
    auto keys = [](const QList<QByteArray> &formats) {
        QByteArrayList list(formats.begin(), formats.end());
        return list.join(' ');
    };
    // The joined list is a temporary that lives until printf() returns, so its data pointer holds
    // for the call.
    std::printf("read: %s\n", keys(QImageReader::supportedImageFormats()).constData());
    std::printf("write: %s\n", keys(QImageWriter::supportedImageFormats()).constData());
}

// Several inputs into one folder, `jobs` at a time; a progress line on a terminal.
int convertBatch(const QStringList &inputs, const QString &folder, const Settings &settings, int jobs)
{
    QStringList outputs;
    // The output paths handed out so far. With the key tga, a/x.png and b/x.jpg would both become
    // x.tga, and parallel threads would replace each other's result.
    QSet<QString> taken;
    // All names are checked before the folder is made or a thread started, so a usage error found
    // here has changed nothing on disk.
    for (const QString &input : inputs) {
        if (input == QLatin1String("-"))
            return usage(QStringLiteral("standard input cannot be one of several inputs"));
        // Only the last suffix is replaced: scan.v2.png with the key tga becomes scan.v2.tga in
        // the folder.
        const QString output = QDir(folder).filePath(
            QFileInfo(input).completeBaseName() + QLatin1Char('.') + QString::fromLatin1(settings.outputFormat));
        if (taken.contains(output))
            return usage(QStringLiteral("two inputs would both be written to %1").arg(output));
        taken.insert(output);
        outputs << output;
    }
    if (QFileInfo(folder).exists() && !QFileInfo(folder).isDir())
        return usage(QStringLiteral("-o %1 is not a directory").arg(folder));
    // mkpath() makes missing parents too and also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        printError(QStringLiteral("cannot create the directory %1").arg(folder));
        return ExitFailure;
    }

    // The progress line relies on erase sequences, which only suit a terminal. A file or pipe gets
    // just the messages.
    const bool terminal = isatty(Tools::errorDescriptor());
    const int total = int(inputs.size());
    // The index of the next input to hand out, shared by all the workers.
    std::atomic<int> next { 0 };
    // Needs no atomic, as the workers change it only under stderrLock.
    int done = 0;
    // Atomic because it is raised outside the lock.
    std::atomic<int> failed { 0 };
    auto work = [&] {
        // The atomic step gives each index to one worker only, and a worker that finishes early
        // simply takes the next. With 3 inputs the indexes 0, 1 and 2 are converted; a worker that
        // draws 3 or more stops.
        for (int i = next++; i < total; i = next++) {
            QString error;
            // A failed input is reported at once and the remaining ones still run. The failure
            // shows in the exit status at the end.
            if (!convert(inputs.at(i), outputs.at(i), settings, &error)) {
                ++failed;
                // Must come before the lock below is taken: printLine() locks stderrLock itself,
                // and a thread that locks a plain QMutex twice waits for itself for ever.
                printError(error);
            }
            // Counted under the lock that orders the lines, so the count shown only goes up.
            QMutexLocker locker(&stderrLock);
            const int finished = ++done;
            if (terminal) {
                std::fprintf(Tools::errorStream(), "\r\033[K[%d/%d] %s", finished, total, qPrintable(inputs.at(i)));
                // Tells printLine() that there is a line to erase before the next message.
                progressShown = true;
            }
        }
    };
    std::vector<std::thread> threads;
    // This thread works as well, so one fewer is started: 8 jobs and 3 inputs give two threads
    // beside this one, and 1 job gives none.
    for (int t = 1; t < qMin(jobs, total); ++t)
        threads.emplace_back(work);
    work();
    // The threads use the local variables of this function by reference, so all of them must end
    // before it returns and before the failures are totalled.
    for (std::thread &thread : threads)
        thread.join();
    if (terminal) {
        QMutexLocker locker(&stderrLock);
        std::fprintf(
            Tools::errorStream(), "\r\033[K%d of %d converted into %s\n", total - failed, total, qPrintable(folder));
        progressShown = false;
    }
    return failed > 0 ? ExitFailure : 0;
}

// Looks through the raw arguments, because the message filter is installed before the parser
// exists. It stops at the double dash, after which an argument is a file name even if it reads
// --verbose.
bool wantsVerbose(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--verbose") == 0)
            return true;
        if (qstrcmp(argv[i], "--") == 0)
            break;
    }
    return false;
}

const char *const Description = R"(Converts images between the formats Qt reads and writes with the Lumo plug-ins.

  lumo-convert [options] INPUT OUTPUT      convert one image
  lumo-convert [options] -o DIR INPUT...   convert several, in parallel, into DIR
  lumo-convert --info INPUT                describe an image
  lumo-convert --list-formats              list the format keys Qt reads and writes

INPUT and OUTPUT may be "-" for standard input and standard output (--format is
then required for the output). The output format comes from OUTPUT's suffix unless
--format names it. The output is written to a temporary file beside OUTPUT and
renamed over it only when complete, so a failure never leaves a damaged or missing
file behind; the replaced file keeps its permissions, a symbolic link is followed,
and a device or FIFO is written directly. Of an animation the first frame is
written, with a note on standard error; --frame N picks another, --all-frames
writes each (OUTPUT-0000.ext, OUTPUT-0001.ext, ...; with -o, DIR/<name>-0000.KEY).
An image that needs more memory than --max-memory allows fails (--size asks a
reader that can decode at a smaller size to). Each failure prints one line on
standard error; the exit status is 0 on success,
1 when a conversion failed and 2 for a usage error.)";

// Every option of the command line, declared once for the parser and the checks.
struct Options
{
    const QCommandLineOption info { QStringLiteral("info"), QStringLiteral("Describe INPUT and exit.") };
    const QCommandLineOption listFormats { QStringLiteral("list-formats"),
        QStringLiteral("Print the readable and the writable format keys.") };
    const QCommandLineOption quality { QStringLiteral("quality"), QStringLiteral("Writer quality, 0 to 100."),
        QStringLiteral("N") };
    const QCommandLineOption frame { QStringLiteral("frame"),
        QStringLiteral("Convert frame N (from 0); fails when there is no such frame."), QStringLiteral("N") };
    const QCommandLineOption allFrames { QStringLiteral("all-frames"),
        QStringLiteral("Convert every frame, to OUTPUT-0000.ext, OUTPUT-0001.ext, ... (with -o: "
                       "DIR/<name>-0000.KEY, ...)") };
    const QCommandLineOption format { QStringLiteral("format"),
        QStringLiteral("Output format key (default: from OUTPUT's suffix; required for "
                       "\"-\" and with -o)."),
        QStringLiteral("KEY") };
    const QCommandLineOption inputFormat { QStringLiteral("input-format"),
        QStringLiteral("Input format key (default: detected from the content)."), QStringLiteral("KEY") };
    const QCommandLineOption size { QStringLiteral("size"),
        QStringLiteral("Scale to fit N x N pixels, aspect ratio kept (up or down); a reader that can decode "
                       "at a smaller size is asked to."),
        QStringLiteral("N") };
    const QCommandLineOption outputDir { QStringList { QStringLiteral("o"), QStringLiteral("output-dir") },
        QStringLiteral("Convert every INPUT into DIR, as <name>.<KEY> (needs --format)."), QStringLiteral("DIR") };
    const QCommandLineOption jobs { QStringList { QStringLiteral("j"), QStringLiteral("jobs") },
        QStringLiteral("With -o: convert N files at a time (default: the number of cores)."), QStringLiteral("N") };
    const QCommandLineOption maxMemory { QStringLiteral("max-memory"),
        QStringLiteral("The most memory an image may take, in MiB, 0 for no limit (default: "
                       "QT_IMAGEIO_MAXALLOC when set, otherwise %1).")
            .arg(Tools::DefaultMaxMemoryMiB),
        QStringLiteral("MIB") };
    const QCommandLineOption verbose { QStringLiteral("verbose"),
        QStringLiteral("Show the messages of Qt, its plug-ins and the libraries.") };

    void declare(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(QString::fromUtf8(Description));
        parser.addHelpOption();
        parser.addVersionOption();
        // An option must be listed here as well as declared above, or parse() rejects it as
        // unknown.
        parser.addOptions({ info, listFormats, quality, frame, allFrames, format, inputFormat, size, outputDir, jobs,
            maxMemory, verbose });
        parser.addPositionalArgument(
            QStringLiteral("INPUT"), QStringLiteral("The image to read (\"-\": standard input)."));
        parser.addPositionalArgument(
            QStringLiteral("OUTPUT"), QStringLiteral("The image to write (\"-\": standard output)."));
    }
};

// The settings every conversion shares; a usage error is returned as the exit status,
// 0 means the settings are sound.
int readSettings(const QCommandLineParser &parser, const Options &options, Settings *settings)
{
    // Each number is parsed only when its option is given, so an absent one keeps the default from
    // Settings that means not chosen.
    if (parser.isSet(options.quality) && !Tools::parseNumber(parser.value(options.quality), 0, 100, &settings->quality))
        return usage(QStringLiteral("--quality takes a number from 0 to 100"));
    if (parser.isSet(options.frame) && !Tools::parseNumber(parser.value(options.frame), 0, INT_MAX, &settings->frame))
        return usage(QStringLiteral("--frame takes a frame number from 0"));
    if (parser.isSet(options.size)
        && !Tools::parseNumber(parser.value(options.size), 1, Tools::MaxBoxSide, &settings->size))
        return usage(QStringLiteral("--size takes a number of pixels from 1 to 65535"));
    settings->allFrames = parser.isSet(options.allFrames);
    // The frame stays at -1 unless --frame was given, so --frame 0 is caught here too.
    if (settings->allFrames && settings->frame >= 0)
        return usage(QStringLiteral("--frame and --all-frames exclude each other"));
    // Keys are compared in lower case, so PNG is accepted as png. An empty key is no error yet:
    // runSingle() then goes by the suffix, while runBatch() refuses it.
    settings->outputFormat = parser.value(options.format).toLower().toLatin1();
    if (!settings->outputFormat.isEmpty() && !isWritableFormat(settings->outputFormat))
        return usage(QStringLiteral("cannot write format %1, --list-formats shows the keys")
                         .arg(QString::fromLatin1(settings->outputFormat)));
    return 0;
}

// -o DIR: every INPUT converted into one folder.
int runBatch(const QCommandLineParser &parser, const Options &options, const Settings &settings)
{
    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return usage(QStringLiteral("-o DIR needs at least one INPUT"));
    if (settings.outputFormat.isEmpty())
        return usage(QStringLiteral("-o DIR needs --format KEY"));
    // The core count is only the default, held to at least 1; -j overwrites it. convertBatch()
    // lowers the number further when there are fewer inputs.
    int jobCount = qMax(1, QThread::idealThreadCount());
    if (parser.isSet(options.jobs) && !Tools::parseNumber(parser.value(options.jobs), 1, 1024, &jobCount))
        return usage(QStringLiteral("-j takes a number of jobs from 1 to 1024"));
    return convertBatch(args, parser.value(options.outputDir), settings, jobCount);
}

// INPUT OUTPUT: one conversion.
int runSingle(const QCommandLineParser &parser, const Options &options, const Settings &settings)
{
    const QStringList args = parser.positionalArguments();
    // Refused rather than ignored, so the user learns that one conversion does not run in
    // parallel.
    if (parser.isSet(options.jobs))
        return usage(QStringLiteral("-j goes with -o DIR"));
    if (args.size() != 2)
        return usage(QStringLiteral("give INPUT and OUTPUT, or -o DIR and the INPUTs"));
    const QString output = args.at(1);
    if (output == QLatin1String("-") && settings.outputFormat.isEmpty())
        return usage(QStringLiteral("writing to standard output needs --format KEY"));
    // The numbered names are built from a path, which standard output does not have.
    if (output == QLatin1String("-") && settings.allFrames)
        return usage(QStringLiteral("--all-frames cannot write to standard output"));
    // Checked before the input is opened, so that an unusable output name ends as a usage error
    // with status 2 and not as a failed conversion with status 1. convert() later derives the same
    // key again.
    if (settings.outputFormat.isEmpty()) {
        const QByteArray fromSuffix = formatFromSuffix(output);
        if (fromSuffix.isEmpty() || !isWritableFormat(fromSuffix))
            return usage(
                QStringLiteral("cannot tell a writable format from %1: name it with --format KEY").arg(output));
    }
    QString error;
    if (!convert(args.at(0), output, settings, &error)) {
        printError(error);
        return ExitFailure;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes first, so that messages from the steps below already pass through the filter.
    Tools::installMessageFilter(wantsVerbose(argc, argv));
    Tools::removeTemporariesOnSignals();
    // A reader that went away is reported as a failed write ("Broken pipe"), not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
    // Only taken here. It is weighed against --max-memory further down, once the command line has
    // been parsed.
    const int environmentLimit = Tools::takeMemoryLimitFromEnvironment();
    Tools::preferOwnPlugins();
    // A core application is enough for reading and writing images, so the tool needs no display.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumo-convert"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(Tools::version()));

    const Options options;
    QCommandLineParser parser;
    options.declare(parser);
    // process() would end with status 1 on a bad command line; it is a usage error.
    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    // parse() does not act on the built-in help and version options as process() would. showHelp()
    // and showVersion() end the program themselves.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    const QStringList args = parser.positionalArguments();
    // -1 stands for an option not given, since 0 is a real value that means no limit.
    int maxMemory = -1;
    if (parser.isSet(options.maxMemory)
        && !Tools::parseNumber(parser.value(options.maxMemory), 0, Tools::MaxMemoryMiB, &maxMemory))
        return usage(
            QStringLiteral("--max-memory takes a number of MiB from 0 (no limit) to %1").arg(Tools::MaxMemoryMiB));
    // Set before any image is read, so that it holds for --info as well as for the conversions.
    Tools::applyMemoryLimit(maxMemory, environmentLimit);

    if (parser.isSet(options.listFormats)) {
        printFormats();
        return 0;
    }
    Settings settings;
    // Read here and not in readSettings() because --info needs it too.
    settings.inputFormat = parser.value(options.inputFormat).toLatin1();
    if (!settings.inputFormat.isEmpty() && !isReadableFormat(settings.inputFormat))
        return usage(QStringLiteral("unknown input format %1, --list-formats shows the keys")
                         .arg(QString::fromLatin1(settings.inputFormat)));
    // Leaves before readSettings(), so options that concern only the output are not checked with
    // --info.
    if (parser.isSet(options.info)) {
        if (args.size() != 1)
            return usage(QStringLiteral("--info takes one INPUT"));
        return printInfo(args.at(0), settings.inputFormat);
    }
    if (const int status = readSettings(parser, options, &settings))
        return status;
    // The presence of -o alone chooses the batch: even a single INPUT is then written into the
    // folder.
    if (parser.isSet(options.outputDir))
        return runBatch(parser, options, settings);
    return runSingle(parser, options, settings);
}
