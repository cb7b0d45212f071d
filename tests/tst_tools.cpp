// SPDX-License-Identifier: MIT
// lumo-convert and lumo-thumbnailer as programs: exit status, the one line of a failure, what
// survives a failed write, standard input and output, batch mode, thumbnail sizes and frames,
// the time bound; and the MIME data and thumbnailer entry installed beside them.
#include "testcommon.h"

#include <QColorSpace>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QPluginLoader>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What one child process left behind. The defaults describe a program that never started or was
// killed at its timeout: exitCode stays -1 and crashed stays false, so a check for status 0 fails,
// and so does a check for a status above 0. Such a run therefore passes neither as a success nor
// as an orderly failure.
struct Run
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
    // Empty parts are dropped, so the newline that ends the last line adds no entry: "a: x\n"
    // gives one line and "a: x\nb\n" gives two. Blank lines are not counted either. The result is
    // empty when nothing was printed, so a caller checks size() before it uses at(0).
    QStringList errLines() const { return QString::fromLocal8Bit(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

// LUMO_TOOLS_DIR has to expand to a string literal, because it is joined to "/" at compile time.
// The name is appended as it stands, so a platform's executable suffix would have to be part of
// it.
QString toolPath(const QString &name)
{
    return QStringLiteral(LUMO_TOOLS_DIR "/") + name;
}

// Runs a program to its end and collects everything it printed; it blocks the test until then. An
// empty workingDirectory leaves the child in the test's own folder. The order is start, write the
// input, close the input, wait, and then read both outputs, which QProcess has buffered while
// waiting.
Run runProgram(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
    const QString &workingDirectory = QString(), int timeoutMs = 60000,
    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    // Set before start(), which hands the environment to the child; a change made afterwards would
    // not reach it.
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    // A program that cannot be started gives back the untouched defaults, exitCode -1. Probes in
    // this file rely on that: comparing the status with 0 also covers a program that is not there.
    if (!process.waitForStarted())
        return run;
    if (!input.isEmpty())
        process.write(input);
    // Closing the channel lets the child see the end of its standard input once the bytes above
    // are delivered. It is done without input too: a tool reading "-" would otherwise wait for
    // more until the timeout kills it.
    process.closeWriteChannel();
    // On a timeout the child is killed and then waited for, so that no process outlives the call
    // and none is still running when the QProcess is destroyed. The output gathered so far is
    // dropped and the status stays -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // QProcess reports a death by signal as CrashExit, and the exit code means nothing then. The
    // two are stored apart so that a crash cannot be taken for a failure the tool reported itself.
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

Run runTool(const QString &tool, const QStringList &arguments, const QByteArray &input = QByteArray(),
    const QString &workingDirectory = QString(), int timeoutMs = 60000)
{
    return runProgram(toolPath(tool), arguments, input, workingDirectory, timeoutMs);
}

// One colour for the whole image, so a pixel of a reduced copy must have exactly this value
// whatever the scaling does. qRgb sets alpha to 255, which is also what QImage::pixel() returns
// for an opaque image, so the two compare directly.
const QRgb WideImageColour = qRgb(10, 200, 30);

// The tool with QT_IMAGEIO_MAXALLOC set to limit, or unset when limit is null.
Run runToolWithLimit(const QString &tool, const QStringList &arguments, const QString &limit)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removed first in either case: a value set in the shell that runs the tests would otherwise
    // reach the tool and decide the result.
    environment.remove(QStringLiteral("QT_IMAGEIO_MAXALLOC"));
    // isNull and not isEmpty: a null string means the variable is absent, while an empty one would
    // be passed on as a variable with an empty value.
    if (!limit.isNull())
        environment.insert(QStringLiteral("QT_IMAGEIO_MAXALLOC"), limit);
    return runProgram(toolPath(tool), arguments, QByteArray(), QString(), 120000, environment);
}

// A 2048x1024 BMP image of one colour in folder (6 to 8 MiB decoded); "" when it cannot be written.
// Qt's BMP reader serves no requested size (every reader of ours does), so a thumbnail of it
// needs the whole image.
QString wideImage(const QTemporaryDir &folder)
{
    const QString path = folder.filePath(QStringLiteral("wide.bmp"));
    // 2048 x 1024 is 2097152 pixels: 6 MiB at 3 bytes a pixel and 8 MiB at 4. Either way it lies
    // over the limit of 1 MiB and under the one of 64 MiB that the tests use, so the exact format
    // of the decoded image does not matter.
    QImage image(2048, 1024, QImage::Format_RGB32);
    image.fill(WideImageColour);
    return image.save(path, "bmp") ? path : QString();
}

// The line a tool fails with when an image needs more memory than the limit.
QString overLimitLine(const QString &tool, const QString &input, int limit)
{
    // The first arg() fills %1 and %2 in one pass, and the second fills the marker left, %3. The
    // tests compare the whole line with this text, so any change to the tool's wording, its unit
    // or the option it names has to be made here too.
    return QStringLiteral("%1: cannot read %2: the image needs more than the memory limit of %3 MiB (--max-memory)")
        .arg(tool, input)
        .arg(limit);
}

// Arguments as bytes that need not be UTF-8 (QProcess takes text): xargs reads them from a
// file, NUL-separated, and starts the tool with them. xargs gives 123 for a status of 1-125.
Run runToolWithBytes(const QString &tool, const QList<QByteArray> &arguments, const QString &folder)
{
    const QString list = QDir(folder).filePath(QStringLiteral("arguments.bin"));
    QFile file(list);
    if (!file.open(QIODevice::WriteOnly))
        return Run();
    // Each argument ends with a zero byte, the one byte a path cannot hold. Spaces, line breaks
    // and bytes that are no valid UTF-8 therefore reach the tool unchanged, and no shell takes
    // part.
    for (const QByteArray &argument : arguments)
        file.write(argument + '\0');
    file.close();
    // The "--" ends the options of xargs, so the tool's path is taken as the command and the
    // listed arguments follow it. The exit status in the result is that of xargs: 0 still means
    // the tool succeeded, but a failure does not keep the tool's own number.
    Run run = runProgram(QStringLiteral("xargs"),
        { QStringLiteral("-0"), QStringLiteral("-a"), list, QStringLiteral("--"), toolPath(tool) });
    // Removed once xargs has ended, so the folder holds just what the test and the tool put there.
    QFile::remove(list);
    return run;
}

// A character device (a full device, 1:7, or a null device, 1:3) or a FIFO in a folder of the
// test's own, so that a tool that wrongly replaced it could not damage the system's.
QString makeNode(const QString &folder, const QString &kind)
{
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(kind));
    // Making a FIFO needs no privilege, while a device node usually needs root. The FIFO is
    // therefore handled first, and the callers treat an empty result as a reason to skip a row.
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(path.constData(), 0666) == 0 ? QFile::decodeName(path) : QString();
    const dev_t device = kind == QLatin1String("full") ? makedev(1, 7) : makedev(1, 3);
    // An empty string stands for a refused mknod, as in a container or for an ordinary user. The
    // mode is reduced by the umask, here as for the FIFO.
    return ::mknod(path.constData(), S_IFCHR | 0666, device) == 0 ? QFile::decodeName(path) : QString();
}

// The type bits of the name itself: lstat does not follow a symbolic link, so a link gives S_IFLNK
// even where it leads to a regular file. That is how a test sees that a link was kept and not
// replaced by a file. 0, which is no type, means the name does not exist or cannot be examined.
mode_t fileType(const QString &path)
{
    // The word struct is needed because a function has the same name and would hide the type. The
    // empty braces set the fields to zero.
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & S_IFMT;
}

// In contrast to fileType, stat follows links, so these are the permissions of the file that a
// link leads to. The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine
// usual ones. 0 means the file could not be examined, but it is also the answer for a file with no
// permissions at all.
mode_t permissions(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The arguments with which each tool writes a PNG of input to output.
QStringList pngArguments(const QString &tool, const QString &input, const QString &output)
{
    // The thumbnailer writes PNG without being asked but needs a size. At 16 a 61x37 image becomes
    // 16x9, since 16 x 37 / 61 is 9.7 and the fraction is cut off.
    if (tool == QLatin1String("lumo-thumbnailer"))
        return { QStringLiteral("-s"), QStringLiteral("16"), input, output };
    // The format is named because the output may be a device or a FIFO, whose name has no suffix
    // to tell it. Both lists end with input and output, so a caller can put further options in
    // front.
    return { QStringLiteral("--format"), QStringLiteral("png"), input, output };
}

QString fixture(const QString &relative)
{
    return TestCommon::fixturePath(relative);
}

// Frame counts from 0. The reader goes forward one read() at a time and the frames before the
// wanted one are thrown away, so this needs no support for jumping in the reader. Past the last
// frame the result is a null image.
QImage frameOf(const QString &path, int frame)
{
    QImageReader reader(path);
    for (int i = 0; i < frame; ++i)
        reader.read();
    return reader.read();
}

// A key of the thumbnailer entry (a desktop-entry file, whose lists QSettings would take for
// comments).
QString entryValue(const QString &key)
{
    QFile file(QStringLiteral(LUMO_THUMBNAILER_ENTRY));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    // The equals sign belongs to the prefix, so a longer key that begins with the same letters
    // does not match. A line with a space before the sign does not match either. The first
    // matching line wins, whatever group it stands in, and a missing key gives the same empty
    // result as a missing file.
    const QString prefix = key + QLatin1Char('=');
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QString();
}

// The list in the entry may end with a semicolon, so "a;b;" has to give two names; skipping empty
// parts drops the one after the last separator.
QStringList entryMimeTypes()
{
    return entryValue(QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

// Hidden files are included because the tools' temporary files begin with a dot, and one left
// behind has to show up here. The order by name lets two listings be compared directly. Devices,
// FIFOs and subfolders are left out, and a folder that does not exist gives an empty list.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Everything in a folder: devices and FIFOs too.
QStringList entriesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// One failure: a non-zero status, exactly one line on standard error that names the tool,
// nothing on standard output.
#define CHECK_ONE_LINE_FAILURE(run, tool)                                                                              \
    do {                                                                                                               \
        QVERIFY2(!(run).crashed, (run).err.constData());                                                               \
        QVERIFY2((run).exitCode > 0, (run).err.constData());                                                           \
        QCOMPARE((run).errLines().size(), 1);                                                                          \
        QVERIFY2((run).errLines().at(0).startsWith(QString(tool) + QStringLiteral(": ")), (run).err.constData());      \
        QVERIFY((run).out.isEmpty());                                                                                  \
    } while (false)

} // namespace

// The private slots run in the order they are declared, each once for every row its _data function
// adds. They share one folder and a few inputs made by initTestCase or by the first test that
// needs them. Tests that list a folder to look for leftovers either compare listings from before
// and after the run or use a temporary folder of their own.
class ToolsTest : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests and removed with its contents when the test object is destroyed. Files
    // pile up in it as tests run, so a name a test expects to be absent must not be written there
    // by another one.
    QTemporaryDir m_dir;
    // Three states: null while nobody has asked, empty after a failed attempt, and otherwise the
    // path of the document.
    QString m_largeDocument;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The large OpenRaster document, made once when a test first needs it; "" when it cannot be.
    QString largeDocumentPath()
    {
        // The test is for null, and the next step stores an empty string that is not null. A
        // failed attempt is thereby remembered, and python3 is not started again for each row that
        // wants the document. The assignment must stay ahead of the attempt.
        if (m_largeDocument.isNull()) {
            m_largeDocument = QStringLiteral("");
            const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
            const QString made = path(QStringLiteral("large.ora"));
            // Without python3 the second half is not evaluated. The script gets the output path,
            // the width and the height; a script that fails, or is still running after the 60
            // seconds of runProgram, leaves the stored path empty and the callers skip.
            if (!python.isEmpty()
                && runProgram(python,
                       { fixture(QStringLiteral("tools/make-large-document.py")), made, QStringLiteral("8000"),
                           QStringLiteral("6000") })
                        .exitCode
                    == 0)
                m_largeDocument = made;
        }
        return m_largeDocument;
    }

private slots:
    // Runs before the other tests. A skip or a failure here keeps all of them from running, which
    // is what is wanted when no tool of this build can be started at all.
    void initTestCase()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        QVERIFY(m_dir.isValid());
        QVERIFY(QFileInfo::exists(toolPath(QStringLiteral("lumo-convert"))));
        // Cross-built tools run only where the kernel hands them to an emulator.
        QProcess probe;
        probe.start(toolPath(QStringLiteral("lumo-convert")), { QStringLiteral("--version") });
        if (!probe.waitForStarted())
            QSKIP("the tools of this build cannot be started here");
        QVERIFY(probe.waitForFinished());
        // Input for the rows that need a file that exists and can be read but is no image. The
        // file is flushed and closed when it goes out of scope, which is at the end of this
        // function.
        QFile text(path(QStringLiteral("notes.txt")));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not an image\n");
        // A valid image in the shared folder. The URI failure rows of the thumbnailer are built on
        // its name: a tool that cut or misread such a URI would find a readable file here and
        // succeed, and the test would notice.
        QVERIFY(QFile::copy(fixture(QStringLiteral("qoi/rgb.qoi")), path(QStringLiteral("plain.qoi"))));
    }

    void convertVersionAndFormats()
    {
        const Run version = runTool(QStringLiteral("lumo-convert"), { QStringLiteral("--version") });
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out.trimmed(), QByteArray("lumo-convert " LUMO_VERSION));

        const Run list = runTool(QStringLiteral("lumo-convert"), { QStringLiteral("--list-formats") });
        QCOMPARE(list.exitCode, 0);
        const QList<QByteArray> lines = list.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith("read: "));
        QVERIFY(lines.at(1).startsWith("write: "));
        // The numbers are the lengths of the prefixes: "read: " has 6 characters and "write: " has
        // 7. With a wrong number the first key would carry a piece of its prefix and never match.
        const QList<QByteArray> readable = lines.at(0).mid(6).split(' ');
        const QList<QByteArray> writable = lines.at(1).mid(7).split(' ');
        // Membership is checked and not the whole list, because Qt's own formats and optional
        // plug-ins change from build to build.
        for (const char *key : { "xcf", "pfm", "hdr", "pxr", "ras", "qoi", "tga", "pic", "rgb", "pcx" })
            QVERIFY2(readable.contains(key), key);
        for (const char *key : { "qoi", "tga", "pic", "rgb", "pcx" })
            QVERIFY2(writable.contains(key), key);
        // These can be read but not written. The "read-only output format" row of the failure test
        // depends on xcf being among them.
        for (const char *key : { "xcf", "hdr", "pfm", "pxr", "ras" })
            QVERIFY2(!writable.contains(key), key);
    }

    // The rows separate two kinds of failure: status 2 when the command line itself cannot be
    // used, and status 1 when the command was understood but the reading or writing failed. An
    // unknown format name is therefore 2, while a known format that does not fit the file is 1.
    void convertFailures_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("output"); // must not exist afterwards ("" for none)
        QTest::addColumn<QString>("message"); // part of the one line
        QTest::addColumn<int>("status"); // 1 a failed conversion, 2 a usage error

        const QString png = QStringLiteral("out.png");
        const QString ani = fixture(QStringLiteral("ani/plain.ani"));
        const QString qoi = fixture(QStringLiteral("qoi/rgb.qoi"));
        QTest::newRow("missing input") << QStringList { path(QStringLiteral("none.qoi")), path(png) } << png
                                       << "cannot read" << 1;
        QTest::newRow("directory input") << QStringList { m_dir.path(), path(png) } << png << "is a directory" << 1;
        // The output column is empty because the folder exists before and has to exist afterwards.
        // An empty message is contained in any line, so for this row the status and the form of
        // the failure are what is checked.
        QTest::newRow("directory output") << QStringList { qoi, m_dir.path() } << QString() << "" << 2;
        QTest::newRow("not an image") << QStringList { path(QStringLiteral("notes.txt")), path(png) } << png
                                      << "cannot read" << 1;
        QTest::newRow("truncated file") << QStringList { fixture(QStringLiteral("ani/truncated-header.ani")),
            path(png) } << png << "cannot read"
                                        << 1;
        // The animation has three frames, counted from 0 to 2, so 3 is the first number past the
        // end. The next row does the same for a still image, where 1 is already too high.
        QTest::newRow("frame past the last")
            << QStringList { QStringLiteral("--frame"), QStringLiteral("3"), ani, path(png) } << png << "no frame 3"
            << 1;
        QTest::newRow("frame of a still image") << QStringList { QStringLiteral("--frame"), QStringLiteral("1"), qoi,
            path(png) } << png << "no frame 1" << 1;
        QTest::newRow("unknown input format")
            << QStringList { QStringLiteral("--input-format"), QStringLiteral("nosuch"), qoi, path(png) } << png
            << "unknown input format nosuch" << 2;
        // The option is well formed and names an existing format, so this is a failed read: a
        // format given by the user is used as told and is not replaced by what the content shows.
        QTest::newRow("input format that does not fit")
            << QStringList { QStringLiteral("--input-format"), QStringLiteral("tga"), qoi, path(png) } << png
            << "cannot read" << 1;
        // The message has to mention --format, the option that helps when a suffix does not name a
        // format that can be written.
        QTest::newRow("unknown output suffix") << QStringList { qoi, path(QStringLiteral("out.nosuch")) }
                                               << QStringLiteral("out.nosuch") << "--format" << 2;
        QTest::newRow("read-only output format")
            << QStringList { qoi, path(QStringLiteral("out.xcf")) } << QStringLiteral("out.xcf") << "--format" << 2;
        QTest::newRow("missing output folder") << QStringList { qoi, path(QStringLiteral("no/such/out.png")) }
                                               << QStringLiteral("no/such/out.png") << "cannot write" << 1;
        QTest::newRow("standard output without a format")
            << QStringList { qoi, QStringLiteral("-") } << QString() << "--format" << 2;
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--nosuch"), qoi, path(png) } << png << "nosuch"
                                        << 2;
        // The option stands last, so nothing follows that could be taken for its value.
        QTest::newRow("option without its value")
            << QStringList { qoi, path(png), QStringLiteral("--frame") } << png << "frame" << 2;
        QTest::newRow("frame with all frames") << QStringList { QStringLiteral("--frame"), QStringLiteral("1"),
            QStringLiteral("--all-frames"), ani, path(png) }
                                               << png << "exclude" << 2;
        QTest::newRow("bad quality") << QStringList { QStringLiteral("--quality"), QStringLiteral("101"), qoi,
            path(png) } << png << "--quality"
                                     << 2;
        QTest::newRow("bad size") << QStringList { QStringLiteral("--size"), QStringLiteral("0"), qoi, path(png) }
                                  << png << "--size" << 2;
        QTest::newRow("one argument") << QStringList { qoi } << QString() << "OUTPUT" << 2;
    }

    void convertFailures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        QFETCH(QString, message);
        QFETCH(int, status);
        // Listed for each row, because tests that ran earlier left their files in the shared
        // folder. What counts is that a failing run adds and removes nothing.
        const QStringList before = filesIn(m_dir.path());
        const Run run = runTool(QStringLiteral("lumo-convert"), arguments);
        CHECK_ONE_LINE_FAILURE(run, "lumo-convert");
        QCOMPARE(run.exitCode, status);
        // The message is only a part of the line; the macro has already checked that there is
        // exactly one line and that it begins with the name of the tool.
        QVERIFY2(run.errLines().at(0).contains(message), run.err.constData());
        // No other test writes these names into the shared folder, so a file found here could come
        // only from a failure row.
        if (!output.isEmpty())
            QVERIFY(!QFileInfo::exists(path(output)));
        QCOMPARE(filesIn(m_dir.path()), before); // no temporary file left behind
    }

    void pluginMessagesOnlyWhenVerbose()
    {
        // The XCF reader warns about this document before it fails; the warning is for --verbose.
        const QString refused = fixture(QStringLiteral("xcf/handmade/side-300001.xcf"));
        const QString warning = QStringLiteral("The maximum image size is limited to 300000 x 300000 px");
        const Run quiet = runTool(QStringLiteral("lumo-convert"), { refused, path(QStringLiteral("v.png")) });
        // The macro demands a single line, which already leaves no room for a warning before the
        // failure. The check after it names the text, so that a failing test says which message
        // leaked.
        CHECK_ONE_LINE_FAILURE(quiet, "lumo-convert");
        QVERIFY(!quiet.err.contains(warning.toLatin1()));
        const Run verbose = runTool(
            QStringLiteral("lumo-convert"), { QStringLiteral("--verbose"), refused, path(QStringLiteral("v.png")) });
        // With --verbose further lines may come first, so the one-line macro does not apply. The
        // tool's own report still has to be the last line, and the status stays the same as in the
        // quiet run.
        QCOMPARE(verbose.exitCode, 1);
        QVERIFY2(verbose.err.contains(warning.toLatin1()), verbose.err.constData());
        QVERIFY(verbose.errLines().last().startsWith(QStringLiteral("lumo-convert: cannot read")));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("v.png"))));
    }

    void existingOutputSurvivesFailedWrite_data()
    {
        QTest::addColumn<QString>("suffix");
        // Each of these writers refuses a side of 65536 pixels, after the output was opened.
        QTest::newRow("sgi") << "sgi";
        QTest::newRow("pic") << "pic";
        QTest::newRow("tga") << "tga";
    }

    void existingOutputSurvivesFailedWrite()
    {
        QFETCH(QString, suffix);
        const QString wide = path(QStringLiteral("wide.png"));
        // The rows share this input, and the first one makes it. A side of 65536 is one more than
        // the largest value of an unsigned 16-bit field, 65535, while the height of 1 keeps the
        // image at 256 KiB in memory.
        if (!QFileInfo::exists(wide)) {
            QImage image(65536, 1, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            QVERIFY(image.save(wide));
        }
        const QString target = path(QStringLiteral("keep.") + suffix);
        // Any known bytes would do as the earlier contents; that they are a QOI image under
        // another suffix plays no part, since the tool has no reason to read its output file.
        const QByteArray previous = TestCommon::readFixture(QStringLiteral("qoi/rgb.qoi"));
        {
            // The inner block closes the file, and so flushes it, before the tool is started.
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(previous);
        }
        // Taken after the target was made, so that the list includes it. An equal list afterwards
        // means that the target is still there and that no temporary file was left beside it.
        const QStringList before = filesIn(m_dir.path());
        const Run run = runTool(QStringLiteral("lumo-convert"), { wide, target });
        CHECK_ONE_LINE_FAILURE(run, "lumo-convert");
        QVERIFY2(run.errLines().at(0).contains(QStringLiteral("cannot write")), run.err.constData());
        // Compared byte for byte. The writers give up after the output was opened, so this holds
        // only if the tool keeps the old file out of reach until the new one is complete.
        QCOMPARE(TestCommon::readFile(target), previous);
        QCOMPARE(filesIn(m_dir.path()), before);

        // A failed read does not touch it either.
        const Run unreadable = runTool(QStringLiteral("lumo-convert"), { path(QStringLiteral("notes.txt")), target });
        CHECK_ONE_LINE_FAILURE(unreadable, "lumo-convert");
        QCOMPARE(TestCommon::readFile(target), previous);
    }

    void successfulWriteReplacesOutput()
    {
        const QString target = path(QStringLiteral("replaced.tga"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The text is no TGA image, so the comparison below can succeed only when the whole
            // contents were replaced. An existing output is overwritten without a question or a
            // note, hence the empty standard error.
            file.write("old contents");
        }
        const QString qoi = fixture(QStringLiteral("qoi/rgba.qoi"));
        const Run run = runTool(QStringLiteral("lumo-convert"), { qoi, target });
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.err.isEmpty());
        LUMO_COMPARE_IMAGES(QImage(target, "tga"), QImage(qoi, "qoi"), 0);
    }

    void standardInputAndOutput()
    {
        const QString qoi = fixture(QStringLiteral("qoi/rgba.qoi"));
        // A dash names standard input in the first place and standard output in the second.
        // Neither has a suffix, so the output format has to be named, while the input format is
        // found from the bytes.
        const Run run = runTool(QStringLiteral("lumo-convert"),
            { QStringLiteral("--format"), QStringLiteral("png"), QStringLiteral("-"), QStringLiteral("-") },
            TestCommon::readFile(qoi));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.err.isEmpty());
        // The signature must be the very first bytes: a message printed to standard output ahead
        // of the image would spoil it. The P ends the hexadecimal escape because it is no
        // hexadecimal digit.
        QVERIFY(run.out.startsWith("\x89PNG"));
        LUMO_COMPARE_IMAGES(QImage::fromData(run.out, "png"), QImage(qoi, "qoi"), 0);

        // Standard input with a file output; the format of the input from its content.
        const QString out = path(QStringLiteral("from-stdin.pcx"));
        const Run toFile
            = runTool(QStringLiteral("lumo-convert"), { QStringLiteral("-"), out }, TestCommon::readFile(qoi));
        QCOMPARE(toFile.exitCode, 0);
        // The PCX output has no alpha. Converting the source to RGB32 drops its alpha and keeps
        // the colour values as they are, without blending them over a background, and the opaque
        // pixels of the other side carry 255 as alpha. So the colours have to arrive unblended.
        LUMO_COMPARE_IMAGES(QImage(out, "pcx").convertToFormat(QImage::Format_ARGB32),
            QImage(qoi, "qoi").convertToFormat(QImage::Format_RGB32), 0);

        // Nothing readable on standard input: one line, and nothing half-written on stdout.
        const Run empty = runTool(QStringLiteral("lumo-convert"),
            { QStringLiteral("--format"), QStringLiteral("png"), QStringLiteral("-"), QStringLiteral("-") },
            QByteArray("garbage"));
        CHECK_ONE_LINE_FAILURE(empty, "lumo-convert");
        // There is no path to name, so the line has to say "standard input" in its place. The
        // macro has also checked that standard output stayed empty, which keeps a consumer in a
        // pipe from seeing half an image.
        QVERIFY(empty.errLines().at(0).contains(QStringLiteral("standard input")));
    }

    void writeErrorOnStandardOutput()
    {
        QTemporaryDir dir;
        const QString full = makeNode(dir.path(), QStringLiteral("full"));
        if (full.isEmpty())
            QSKIP("device nodes cannot be made here (mknod refused)");
        QProcess process;
        // The device itself becomes the standard output of the child. runTool cannot be used here:
        // it collects the output through a pipe, where the write would succeed.
        process.setStandardOutputFile(full);
        process.start(toolPath(QStringLiteral("lumo-convert")),
            { QStringLiteral("--format"), QStringLiteral("png"), fixture(QStringLiteral("qoi/rgb.qoi")),
                QStringLiteral("-") });
        QVERIFY(process.waitForFinished());
        QVERIFY(process.exitCode() > 0);
        const QList<QByteArray> lines = process.readAllStandardError().trimmed().split('\n');
        // Splitting an empty text also gives one part, so this count alone would pass for a silent
        // tool; the check of the text in that line is what rules that out.
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.at(0).startsWith("lumo-convert: cannot write standard output"));
        QCOMPARE(fileType(full), mode_t(S_IFCHR));
    }

    // A device or FIFO as OUTPUT gets the bytes itself and stays what it is; a full device
    // makes the write fail with the system's reason.
    void outputToASpecialFile_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("kind");
        // Two tools and three kinds make six rows. Each row has a name of its own, so a skipped
        // device row does not hide the result for the FIFO.
        for (const char *tool : { "lumo-convert", "lumo-thumbnailer" }) {
            for (const char *kind : { "full", "null", "fifo" })
                QTest::newRow(QByteArray(tool).append(", ").append(kind).constData())
                    << QString::fromLatin1(tool) << QString::fromLatin1(kind);
        }
    }

    void outputToASpecialFile()
    {
        // Each row makes its node in a fresh folder and checks two things besides the status: that
        // the node still has the type it had, and that nothing else lies beside it. A tool that
        // wrote a temporary file and renamed it over the output would fail the first check.
        QFETCH(QString, tool);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString node = makeNode(dir.path(), kind);
        if (node.isEmpty())
            QSKIP("device nodes cannot be made here (mknod refused); the FIFO rows remain");
        const bool fifo = kind == QLatin1String("fifo");
        // The reading end, open before the tool writes; the image fits in the pipe's buffer.
        const int reader = fifo ? ::open(QFile::encodeName(node).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        // With O_NONBLOCK the open returns at once although nobody writes yet; without a reader
        // the tool's own open for writing would block until the timeout. For the devices the
        // descriptor stays -1 and is not used.
        QVERIFY(!fifo || reader >= 0);
        const mode_t type = fileType(node);
        const Run run = runTool(tool, pngArguments(tool, fixture(QStringLiteral("qoi/rgb.qoi")), node));
        if (kind == QLatin1String("full")) {
            CHECK_ONE_LINE_FAILURE(run, tool);
            QCOMPARE(run.exitCode, 1);
            // The reason is the system's text for a write to a full device, so the tool has to
            // pass on the error of the write and not a general phrase of its own.
            QVERIFY2(run.err.contains("No space left on device"), run.err.constData());
        } else {
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QVERIFY(run.err.isEmpty());
        }
        QCOMPARE(fileType(node), type);
        // entriesIn and not filesIn, because a listing of plain files leaves out devices and
        // FIFOs. The node has to be the only entry.
        QCOMPARE(entriesIn(dir.path()), QStringList { kind });
        if (fifo) {
            // 65536 bytes is the usual capacity of a Linux pipe. The tool has ended by now, so
            // everything it wrote is waiting and one read takes it.
            QByteArray bytes(1 << 16, '\0');
            const ssize_t n = ::read(reader, bytes.data(), size_t(bytes.size()));
            ::close(reader);
            QVERIFY(n > 0);
            // Cut down to what was read; the zero bytes behind it are no part of the PNG.
            bytes.resize(n);
            const QImage image = QImage::fromData(bytes, "png");
            // The sample is 61 pixels wide. The converter keeps that width, and the thumbnailer
            // was asked for 16 on the longer side.
            QCOMPARE(image.width(), tool == QLatin1String("lumo-thumbnailer") ? 16 : 61);
        }
    }

    // A replaced file keeps its permissions, a symbolic link leads to the file written, and a
    // new file gets the permissions the umask leaves; no temporary file stays in either folder.
    void outputPermissionsAndLinks_data()
    {
        // The modes 0640 and 0604 are chosen so that they differ from what a new file gets under
        // common umasks: 022, for example, gives 0644. A tool that made a new file and forgot to
        // carry the permissions over would be noticed.
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode"); // of the existing file, 0 for none
        for (const char *tool : { "lumo-convert", "lumo-thumbnailer" }) {
            QTest::newRow(QByteArray(tool).append(", replaced file").constData())
                << QString::fromLatin1(tool) << "file" << 0640;
            QTest::newRow(QByteArray(tool).append(", link to a file").constData())
                << QString::fromLatin1(tool) << "link" << 0604;
            QTest::newRow(QByteArray(tool).append(", link to no file yet").constData())
                << QString::fromLatin1(tool) << "link" << 0;
            QTest::newRow(QByteArray(tool).append(", new file").constData())
                << QString::fromLatin1(tool) << "file" << 0;
        }
    }

    void outputPermissionsAndLinks()
    {
        QFETCH(QString, tool);
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        // target is the file that has to hold the image in the end; output, below, is the name
        // given to the tool. They differ only for the link rows, where the output is a link in one
        // folder and its target lies in another.
        const QString target = kind == QLatin1String("link") ? dir.filePath(QStringLiteral("elsewhere/t.png"))
                                                             : dir.filePath(QStringLiteral("t.png"));
        // A mode of 0 means there is no file beforehand; for a link that leaves it pointing at a
        // name that does not exist yet.
        if (mode) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old contents");
            file.close();
            // Set with chmod after the file was made, since the mode given when a file is created
            // is reduced by the umask.
            QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(mode)) == 0);
        }
        QString output = target;
        if (kind == QLatin1String("link")) {
            output = dir.filePath(QStringLiteral("link.png"));
            // A relative link: it is read from the link's folder, not the working one.
            QVERIFY(::symlink("elsewhere/t.png", QFile::encodeName(output).constData()) == 0);
        }
        const Run run = runTool(tool, pngArguments(tool, fixture(QStringLiteral("qoi/rgb.qoi")), output));
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(!QImage(target, "png").isNull());
        // The umask can be read only by setting it, so it is set to 0 and put back at once. It
        // belongs to the whole process, and nothing may create files between the two calls.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // A new file gets 0666 without the bits of the umask: with 022 that is 0644. Permissions
        // are read through the link, so the same line serves the link rows.
        QCOMPARE(permissions(target), mode ? mode_t(mode) : mode_t(0666 & ~mask));
        if (kind == QLatin1String("link")) {
            // The link has to stay a link. Renaming a finished file over the output name would put
            // a regular file here and leave the target without the new image.
            QCOMPARE(fileType(output), mode_t(S_IFLNK));
            QCOMPARE(filesIn(dir.path()), QStringList { QStringLiteral("link.png") });
        } else {
            QCOMPARE(filesIn(dir.path()), QStringList { QStringLiteral("t.png") });
        }
        // The folder of the target is looked at too, as a temporary file would be made there when
        // the output is reached through a link. For the other rows that folder has to stay empty.
        QCOMPARE(filesIn(elsewhere),
            kind == QLatin1String("link") ? QStringList { QStringLiteral("t.png") } : QStringList());
    }

    // Stopped by a signal while the temporary file is being written, a tool removes it.
    void noTemporaryFileAfterASignal_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("signal");
        for (const char *tool : { "lumo-convert", "lumo-thumbnailer" }) {
            QTest::newRow(QByteArray(tool).append(", SIGTERM").constData())
                << QString::fromLatin1(tool) << int(SIGTERM);
            QTest::newRow(QByteArray(tool).append(", SIGINT").constData()) << QString::fromLatin1(tool) << int(SIGINT);
        }
    }

    void noTemporaryFileAfterASignal()
    {
        QFETCH(QString, tool);
        QFETCH(int, signal);
        // Noise, which PNG's strongest compression takes seconds to deflate: time enough to
        // see the temporary file and stop the tool while it is there.
        const QString noise = path(QStringLiteral("noise.ppm"));
        // Made once for all rows. The seed is fixed, so every run of the test compresses the same
        // noise.
        if (!QFileInfo::exists(noise)) {
            QImage image(3000, 3000, QImage::Format_RGB32);
            QRandomGenerator random(27);
            for (int y = 0; y < image.height(); ++y) {
                quint32 *line = reinterpret_cast<quint32 *>(image.scanLine(y));
                // RGB32 expects the top byte of a pixel to be 255, so it is set after the random
                // bits are drawn.
                for (int x = 0; x < image.width(); ++x)
                    line[x] = random.generate() | 0xff000000u;
            }
            QVERIFY(image.save(noise, "ppm"));
        }
        QTemporaryDir out;
        const QString output = out.filePath(QStringLiteral("noise.png"));
        // For the thumbnailer the time bound is raised to an hour, so that it does not end the
        // tool before the signal does, and the size equals the side of the image, so the noise is
        // not averaged away. The converter is slowed down by its quality setting.
        const QStringList arguments = tool == QLatin1String("lumo-thumbnailer")
            ? QStringList { QStringLiteral("--timeout"), QStringLiteral("3600"), QStringLiteral("-s"),
                  QStringLiteral("3000"), noise, output }
            : QStringList { QStringLiteral("--quality"), QStringLiteral("0"), noise, output };
        QProcess process;
        process.start(toolPath(tool), arguments);
        QVERIFY(process.waitForStarted());
        // Kept now because processId() returns 0 once the process has ended, and the number is
        // needed again below to look at the name of the temporary file.
        const qint64 pid = process.processId();
        QString temporary;
        mode_t temporaryMode = 0;
        // The output folder belongs to this test alone, so the first file that appears in it is
        // the tool's. Looking every 2 ms leaves many chances in a compression that takes seconds.
        while (process.state() == QProcess::Running) {
            const QStringList files = filesIn(out.path());
            if (!files.isEmpty()) {
                temporary = files.first();
                // Read before the signal is sent, because the file is expected to be gone right
                // afterwards.
                temporaryMode = permissions(out.filePath(temporary));
                ::kill(pid_t(pid), signal);
                break;
            }
            QThread::msleep(2);
        }
        QVERIFY(process.waitForFinished(600000));
        QVERIFY2(!temporary.isEmpty(), "the tool ended before its temporary file was seen");
        // Private, hidden, and not named after the process (which another user could foresee).
        QCOMPARE(temporaryMode, mode_t(0600));
        // The leading dot also proves that the temporary file was caught and not the finished
        // output, which is named noise.png.
        QVERIFY2(temporary.startsWith(QLatin1Char('.')), qPrintable(temporary));
        QVERIFY2(!temporary.endsWith(QStringLiteral(".%1.tmp").arg(pid)), qPrintable(temporary));
        // The tool has to clean up and still die of the signal, so that a shell or a parent
        // process can see what ended it. An ordinary exit with some status would show as
        // NormalExit here.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(filesIn(out.path()), QStringList());
    }

    void framesOfAnAnimation()
    {
        const QString ani = fixture(QStringLiteral("ani/plain.ani"));
        const QString one = path(QStringLiteral("frame2.png"));
        // Frames count from 0, so 2 is the third and last one. frameOf gets the expected picture
        // by reading forward through the animation, independently of how the tool selects a frame.
        const Run run
            = runTool(QStringLiteral("lumo-convert"), { QStringLiteral("--frame"), QStringLiteral("2"), ani, one });
        QCOMPARE(run.exitCode, 0);
        LUMO_COMPARE_IMAGES(QImage(one), frameOf(ani, 2), 0);

        QTemporaryDir frames;
        const Run all = runTool(QStringLiteral("lumo-convert"),
            { QStringLiteral("--all-frames"), ani, frames.filePath(QStringLiteral("f.png")) });
        QCOMPARE(all.exitCode, 0);
        // The number goes between base name and suffix, with four digits, so that a listing by
        // name is also in the order of the frames. Exactly three files also means that the plain
        // name f.png is not written.
        QCOMPARE(filesIn(frames.path()),
            QStringList({ QStringLiteral("f-0000.png"), QStringLiteral("f-0001.png"), QStringLiteral("f-0002.png") }));
        for (int i = 0; i < 3; ++i)
            LUMO_COMPARE_IMAGES(QImage(frames.filePath(QStringLiteral("f-000%1.png").arg(i))), frameOf(ani, i), 0);
    }

    // Unasked, an animation written to a one-image format gives its first frame and a note.
    void animationToOneImageGivesItsFirstFrame_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::newRow("one input") << false;
        QTest::newRow("batch") << true;
    }

    void animationToOneImageGivesItsFirstFrame()
    {
        QFETCH(bool, batch);
        const QString ani = fixture(QStringLiteral("ani/plain.ani"));
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("plain.png"));
        // The batch form names its output after the base name of the input, so plain.ani becomes
        // plain.png in the folder. That is the same path as in the single form, and the checks
        // below serve both.
        const QStringList arguments = batch ? QStringList { QStringLiteral("-o"), dir.path(),
            QStringLiteral("--format"), QStringLiteral("png"), ani, fixture(QStringLiteral("qoi/rgb.qoi")) }
                                            : QStringList { ani, out };
        const Run run = runTool(QStringLiteral("lumo-convert"), arguments);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // One note even in the batch form: the still image beside the animation must not cause
        // one. A note goes to standard error, while the status remains 0.
        QCOMPARE(run.errLines().size(), 1);
        QVERIFY2(run.errLines().at(0).startsWith(QStringLiteral("lumo-convert: note: ")), run.err.constData());
        QVERIFY2(run.errLines().at(0).contains(QStringLiteral("3 frames")), run.err.constData());
        const QImage first = frameOf(ani, 0);
        // Guards the comparison that follows: if the first two frames were alike, it could not
        // tell whether the right one was written.
        QVERIFY(first != frameOf(ani, 1));
        LUMO_COMPARE_IMAGES(
            QImage(out, "png").convertToFormat(QImage::Format_ARGB32), first.convertToFormat(QImage::Format_ARGB32), 0);
        if (batch)
            QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("rgb.png"))));

        // Asked for, the first frame comes without a note.
        const Run asked
            = runTool(QStringLiteral("lumo-convert"), { QStringLiteral("--frame"), QStringLiteral("0"), ani, out });
        // The same output is written again. Naming frame 0 chooses the same picture as before, but
        // now the choice is the user's, so standard error stays empty.
        QCOMPARE(asked.exitCode, 0);
        QVERIFY2(asked.err.isEmpty(), asked.err.constData());
    }

    void allFramesIntoAFolder()
    {
        const QString ani = fixture(QStringLiteral("ani/plain.ani"));
        QTemporaryDir dir;
        const Run run = runTool(QStringLiteral("lumo-convert"),
            { QStringLiteral("-o"), dir.path(), QStringLiteral("--format"), QStringLiteral("png"),
                QStringLiteral("--all-frames"), ani, fixture(QStringLiteral("qoi/rgb.qoi")) });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        // The still image is numbered as well and becomes rgb-0000.png: with --all-frames the form
        // of the names does not depend on how many frames an input has.
        QCOMPARE(filesIn(dir.path()),
            QStringList({ QStringLiteral("plain-0000.png"), QStringLiteral("plain-0001.png"),
                QStringLiteral("plain-0002.png"), QStringLiteral("rgb-0000.png") }));
        for (int i = 0; i < 3; ++i)
            LUMO_COMPARE_IMAGES(QImage(dir.filePath(QStringLiteral("plain-000%1.png").arg(i))), frameOf(ani, i), 0);
    }

    // Plug-in debug messages and what libraries print themselves only with --verbose.
    void libraryAndDebugLinesOnlyWhenVerbose_data()
    {
        // Each row brings a damaged file that makes a different kind of code print: the plug-in
        // through Qt's categories, a library straight to standard error, and a separate program.
        // Handling Qt messages alone would silence just the first.
        QTest::addColumn<QString>("key"); // the reader needed
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("shown"); // a line only --verbose shows; "" when the library decides
        QTest::addColumn<QString>("program"); // an outside program the reader needs, "" for none
        QTest::newRow("reader's debug category")
            << "hdr" << QByteArray("#?RADIANCE\nFORMAT=nosuch\n\n-Y 2 +X 2\nxxxx") << "Unknown HDR format"
            << "";
        // libjxl reports a truncated stream with a line of its own on standard error.
        QTest::newRow("library's own line")
            << "jxl" << TestCommon::readFixture(QStringLiteral("jxl/gamma8-lossless.jxl")).left(300) << ""
            << "";
        // Ghostscript stops at the unknown operator and prints its error report.
        QTest::newRow("outside program's lines")
            << "eps" << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nnosuchoperator\nshowpage\n")
            << ""
            << "gs";
    }

    void libraryAndDebugLinesOnlyWhenVerbose()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, contents);
        QFETCH(QString, shown);
        QFETCH(QString, program);
        // Readers for some of these formats are optional in a build; without one the tool would
        // fail for another reason and the row would prove nothing.
        if (!QImageReader::supportedImageFormats().contains(key.toLatin1()))
            QSKIP("this build has no reader for the format");
        if (!program.isEmpty() && QStandardPaths::findExecutable(program).isEmpty())
            QSKIP("the program the reader starts is not installed");
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("damaged.") + key);
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        // Closed before the tools start, so that the bytes are on disk and not in the buffer of
        // this process.
        file.close();
        const QString out = dir.filePath(QStringLiteral("out.png"));
        for (const char *tool : { "lumo-convert", "lumo-thumbnailer" }) {
            const QStringList arguments = pngArguments(QString::fromLatin1(tool), input, out);
            const Run quiet = runTool(QString::fromLatin1(tool), arguments);
            // The macro allows a single line, so any text that slips past the tool from the
            // reader, its library or its child process makes this fail.
            CHECK_ONE_LINE_FAILURE(quiet, tool);
            const Run verbose
                = runTool(QString::fromLatin1(tool), QStringList { QStringLiteral("--verbose") } + arguments);
            QCOMPARE(verbose.exitCode, 1);
            // The tool's report has to come last also when others have printed before it, which
            // lets a user find the result at the end of the output.
            QVERIFY2(verbose.errLines().last().startsWith(QString::fromLatin1(tool) + QStringLiteral(": cannot read")),
                verbose.err.constData());
            if (!shown.isEmpty())
                QVERIFY2(verbose.err.contains(shown.toLatin1()), verbose.err.constData());
            QVERIFY(!QFileInfo::exists(out));
        }
    }

    // The size and frame count for every format: from the header, or from the frames read
    // where a reader has no size before reading.
    void infoGivesSizeAndFrames_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("size");
        QTest::addColumn<int>("frames");
        QTest::newRow("Softimage PIC") << "pic/alpha-first.pic"
                                       << "pic"
                                       << "300x6" << 1;
        QTest::newRow("SGI") << "rgb/im-rgb-rle.sgi"
                             << "sgi"
                             << "140x20" << 1;
        QTest::newRow("PCX") << "pcx/pil-24.pcx"
                             << "pcx"
                             << "37x23" << 1;
        QTest::newRow("OpenRaster") << "zipdoc/document.ora"
                                    << "ora"
                                    << "64x48" << 1;
        QTest::newRow("vrn") << "zipdoc/document.vrn"
                             << "vrn"
                             << "64x48" << 1;
        // The empty size makes the test take it from the first frame it decodes. The other rows
        // state the size outright, so they do not depend on the reader under test.
        QTest::newRow("ANI") << "ani/plain.ani"
                             << "ani"
                             << "" << 3;
    }

    void infoGivesSizeAndFrames()
    {
        QFETCH(QString, input);
        QFETCH(QString, key);
        QFETCH(QString, size);
        QFETCH(int, frames);
        if (!QImageReader::supportedImageFormats().contains(key.toLatin1()))
            QSKIP("this build has no reader for the format");
        const Run run = runTool(QStringLiteral("lumo-convert"), { QStringLiteral("--info"), fixture(input) });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QString expectedSize = size.isEmpty()
            ? QStringLiteral("%1x%2").arg(frameOf(fixture(input), 0).width()).arg(frameOf(fixture(input), 0).height())
            : size;
        // The line break is part of the text searched for: "size: 300x6" would otherwise also be
        // found in "size: 300x60".
        QVERIFY2(run.out.contains("size: " + expectedSize.toLatin1() + '\n'), run.out.constData());
        QVERIFY2(run.out.contains("frames: " + QByteArray::number(frames) + '\n'), run.out.constData());
    }

    void sizeOption_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("size");
        QTest::newRow("down, landscape") << "qoi/rgb.qoi" << 20;
        // The sample is smaller than 40 pixels, so here --size has to enlarge it. The thumbnailer
        // behaves differently and keeps the size of small images.
        QTest::newRow("up, portrait") << "pfm/grey-le.pfm" << 40;
    }

    void sizeOption()
    {
        QFETCH(QString, input);
        QFETCH(int, size);
        const QImage original(fixture(input));
        QVERIFY(!original.isNull());
        const QString out = path(QStringLiteral("sized.png"));
        const Run run = runTool(
            QStringLiteral("lumo-convert"), { QStringLiteral("--size"), QString::number(size), fixture(input), out });
        QCOMPARE(run.exitCode, 0);
        const QImage image(out);
        QCOMPARE(qMax(image.width(), image.height()), size);
        // The expected size follows QSize::scaled, which cuts off fractions: 61x37 within 20x20
        // becomes 20x12, since 20 x 37 / 61 is 12.1. Rounding up or to the nearest whole number
        // would fail for some shapes.
        QCOMPARE(image.size(), original.size().scaled(size, size, Qt::KeepAspectRatio));
    }

    void batchConvertsAFolder()
    {
        QTemporaryDir in;
        const QStringList inputs { QStringLiteral("qoi/rgb.qoi"), QStringLiteral("tga/im-rgb24-rle.tga"),
            QStringLiteral("pcx/pil-24.pcx"), QStringLiteral("ras/im-24bit.ras"), QStringLiteral("rgb/im-rgb-rle.sgi"),
            QStringLiteral("pxr/rgb-offset-600.pxr"), QStringLiteral("xcf/grey.xcf") };
        QStringList files;
        for (const QString &input : inputs) {
            // The copies go into one flat folder under their file names, so the base names in the
            // list above have to differ from one another; two equal ones would clash in the output
            // folder.
            const QString copy = in.filePath(QFileInfo(input).fileName());
            QVERIFY(QFile::copy(fixture(input), copy));
            files << copy;
        }
        // This folder is not made by the test: the tool has to create it.
        const QString outDir = m_dir.filePath(QStringLiteral("batch"));
        const Run run = runTool(QStringLiteral("lumo-convert"),
            QStringList { QStringLiteral("-o"), outDir, QStringLiteral("--format"), QStringLiteral("png"),
                QStringLiteral("-j"), QStringLiteral("3") }
                + files);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.isEmpty(), run.err.constData()); // no progress line when not on a terminal
        QCOMPARE(filesIn(outDir).size(), inputs.size());
        for (const QString &file : files) {
            // The output name is the input's name without its last suffix, plus the one of the
            // format. The converted file is compared with a direct read of the input; both are
            // brought to ARGB32 first, because a format may be stored differently in a PNG.
            const QImage converted(QDir(outDir).filePath(QFileInfo(file).completeBaseName() + QStringLiteral(".png")));
            LUMO_COMPARE_IMAGES(converted.convertToFormat(QImage::Format_ARGB32),
                QImage(file).convertToFormat(QImage::Format_ARGB32), 0);
        }

        // One bad file among them: one line for it, the others converted, a failing status.
        QFile bad(in.filePath(QStringLiteral("bad.qoi")));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // The text begins with the four letters that mark a QOI file, so the file is taken for QOI
        // and fails on what follows, not for want of a reader.
        bad.write("qoif but nothing else");
        bad.close();
        const QString outDir2 = m_dir.filePath(QStringLiteral("batch2"));
        const Run mixed = runTool(QStringLiteral("lumo-convert"),
            QStringList { QStringLiteral("-o"), outDir2, QStringLiteral("--format"), QStringLiteral("qoi") } + files
                + QStringList { bad.fileName() });
        // The batch goes on after a failure and reports it in the status at the end: one line for
        // the bad file, and as many outputs as there are good inputs.
        QCOMPARE(mixed.exitCode, 1);
        QCOMPARE(mixed.errLines().size(), 1);
        QVERIFY(mixed.errLines().at(0).contains(QStringLiteral("bad.qoi")));
        QCOMPARE(filesIn(outDir2).size(), inputs.size());

        // Two inputs that would land on the same output are refused before anything is written.
        const QString outDir3 = m_dir.filePath(QStringLiteral("batch3"));
        // Both inputs are called rgb.qoi but lie in different folders, so both would become
        // rgb.png. Neither may be converted; the listing below is empty whether the folder was
        // made or not.
        const Run clash = runTool(QStringLiteral("lumo-convert"),
            { QStringLiteral("-o"), outDir3, QStringLiteral("--format"), QStringLiteral("png"), files.at(0),
                fixture(QStringLiteral("qoi/rgb.qoi")) });
        CHECK_ONE_LINE_FAILURE(clash, "lumo-convert");
        QVERIFY(filesIn(outDir3).isEmpty());
    }

    // On a terminal the batch shows "[done/total] name"; the count shown only goes up, however
    // the jobs finish. script(1) gives the tool a terminal and keeps what it showed.
    void batchProgressOnlyGoesUp()
    {
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("script(1) is not installed to give the tool a terminal");
        QTemporaryDir dir;
        QStringList command { toolPath(QStringLiteral("lumo-convert")), QStringLiteral("-o"),
            dir.filePath(QStringLiteral("out")), QStringLiteral("--format"), QStringLiteral("png"),
            QStringLiteral("-j"), QStringLiteral("8") };
        // Many small files and eight jobs at a time, so that jobs finish out of order and a count
        // taken carelessly would be shown out of order.
        const int total = 60;
        for (int i = 0; i < total; ++i) {
            const QString copy = dir.filePath(QStringLiteral("in%1.qoi").arg(i));
            QVERIFY(QFile::copy(fixture(QStringLiteral("qoi/rgb.qoi")), copy));
            command << copy;
        }
        const QString typescript = dir.filePath(QStringLiteral("typescript"));
        // A trial with a command that does nothing. The option -e passes on the status of the
        // command, so anything but 0 means that script could not set up its terminal, and the test
        // is skipped and not failed.
        const Run probe = runProgram(script,
            { QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"), QStringLiteral("true"), typescript });
        if (probe.exitCode != 0)
            QSKIP("script(1) cannot make a terminal here (no /dev/pts?)");
        // The command becomes one line for a shell, joined with spaces and without quoting. The
        // paths of the tool and of the temporary folder must therefore contain no spaces or
        // characters that mean something to a shell.
        const Run run = runProgram(script,
            { QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("-c"), command.join(QLatin1Char(' ')),
                typescript });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QByteArray shown = TestCommon::readFile(typescript);
        QList<int> counts;
        // The total is put into the pattern, so it matches "[1/60]" up to "[60/60]" and the number
        // before the slash is captured.
        const QRegularExpression counter(QStringLiteral("\\[(\\d+)/%1\\]").arg(total));
        auto it = counter.globalMatch(QString::fromLatin1(shown));
        while (it.hasNext())
            counts << it.next().captured(1).toInt();
        // As many counters as inputs, and the loop below wants 1, 2, 3 and so on. Together they
        // exclude a count that is shown twice, left out or out of order.
        QCOMPARE(counts.size(), total);
        for (int i = 0; i < total; ++i)
            QCOMPARE(counts.at(i), i + 1);
        QVERIFY(shown.contains(QByteArray::number(total) + " of " + QByteArray::number(total) + " converted"));
    }

    void infoNamesTheMimeType()
    {
        const Run run = runTool(
            QStringLiteral("lumo-convert"), { QStringLiteral("--info"), fixture(QStringLiteral("qoi/rgb.qoi")) });
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.contains("format: qoi\n"));
        QVERIFY(run.out.contains("size: 61x37\n"));
        // Only the label is looked for; the name of the type after it is left open here.
        QVERIFY(run.out.contains("mime type: "));
    }

    // Memory limit ------------------------------------------------------------------------

    // A 2048x1024 image takes 6 to 8 MiB decoded, over a limit of 1 MiB and under one of 64.
    // --max-memory takes precedence over QT_IMAGEIO_MAXALLOC, which Qt would otherwise let
    // override any limit a program sets.
    void memoryLimit_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("environment"); // QT_IMAGEIO_MAXALLOC; null: unset
        QTest::addColumn<int>("refusedAt"); // the limit named in the failure; -1: succeeds
        for (const char *tool : { "lumo-convert", "lumo-thumbnailer" }) {
            const QByteArray name(tool);
            // The number is in MiB. The failure has to name the limit that was in force, which is
            // why these rows carry 1 as the last value.
            QTest::newRow(name + ", limit too small")
                << tool << QStringList { QStringLiteral("--max-memory"), QStringLiteral("1") } << QString() << 1;
            QTest::newRow(name + ", limit too small, with =")
                << tool << QStringList { QStringLiteral("--max-memory=1") } << QString() << 1;
            // 0 means no limit at all, in the option as in the environment variable, and not a
            // limit that nothing fits under.
            QTest::newRow(name + ", no limit")
                << tool << QStringList { QStringLiteral("--max-memory"), QStringLiteral("0") } << QString() << -1;
            QTest::newRow(name + ", enough")
                << tool << QStringList { QStringLiteral("--max-memory"), QStringLiteral("64") } << QString() << -1;
            QTest::newRow(name + ", default") << tool << QStringList() << QString() << -1;
            QTest::newRow(name + ", environment too small") << tool << QStringList() << QStringLiteral("1") << 1;
            QTest::newRow(name + ", environment no limit") << tool << QStringList() << QStringLiteral("0") << -1;
            // The two rows with both settings pull in opposite directions: 64 over an environment
            // of 1 has to succeed, and 1 over an environment of 64 has to fail and name 1. A tool
            // that took the larger or the smaller of the two would fail one of them.
            QTest::newRow(name + ", option raises the environment's")
                << tool << QStringList { QStringLiteral("--max-memory"), QStringLiteral("64") } << QStringLiteral("1")
                << -1;
            QTest::newRow(name + ", option lowers the environment's")
                << tool << QStringList { QStringLiteral("--max-memory"), QStringLiteral("1") } << QStringLiteral("64")
                << 1;
            // Qt ignores a value that is not a number; so do the tools, keeping their default.
            QTest::newRow(name + ", environment not a number") << tool << QStringList() << QStringLiteral("lots") << -1;
        }
    }

    void memoryLimit()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, options);
        QFETCH(QString, environment);
        QFETCH(int, refusedAt);
        QTemporaryDir dir;
        const QString input = wideImage(dir);
        QVERIFY(!input.isEmpty());
        const QString out = dir.filePath(QStringLiteral("out.png"));
        // The options go ahead of the arguments that pngArguments ends with input and output. The
        // environment is passed as it is, so a null string leaves the variable unset.
        const Run run = runToolWithLimit(tool, options + pngArguments(tool, input, out), environment);
        if (refusedAt < 0) {
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QVERIFY2(run.err.isEmpty(), run.err.constData());
            const QImage written(out, "png");
            // 2048x1024 within 16x16 is 16x8; the converter keeps the full size. The pixel looked
            // at next, (3, 3), lies inside both.
            QCOMPARE(written.size(), tool == QLatin1String("lumo-thumbnailer") ? QSize(16, 8) : QSize(2048, 1024));
            QCOMPARE(written.pixel(3, 3), WideImageColour);
            return;
        }
        CHECK_ONE_LINE_FAILURE(run, tool);
        QCOMPARE(run.exitCode, 1);
        // The whole line is compared, so the limit in it has to be the one the tool applied,
        // whichever of the two settings it came from.
        QCOMPARE(run.errLines().at(0), overLimitLine(tool, input, refusedAt));
        QVERIFY(!QFileInfo::exists(out));
    }

    void memoryLimitUsageErrors_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("options");
        for (const char *tool : { "lumo-convert", "lumo-thumbnailer" }) {
            const QByteArray name(tool);
            // Negative, not a number, not whole, empty, and too large: 1048577 is one more than
            // the greatest value the message names, 1048576, and the last one does not even fit in
            // 32 bits.
            for (const char *value : { "-1", "lots", "1.5", "", "1048577", "99999999999" })
                QTest::newRow(name + ", \"" + value + '"')
                    << tool << QStringList { QStringLiteral("--max-memory"), QString::fromLatin1(value) };
            // The form with an equals sign takes another way through the parsing of options, so
            // its empty value has a row of its own.
            QTest::newRow(name + ", empty after =") << tool << QStringList { QStringLiteral("--max-memory=") };
        }
    }

    void memoryLimitUsageErrors()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("out.png"));
        const Run run = runTool(tool, options + pngArguments(tool, fixture(QStringLiteral("qoi/rgb.qoi")), out));
        CHECK_ONE_LINE_FAILURE(run, tool);
        // Status 2 and not 1: the value is refused while the arguments are read. The input is a
        // valid image, so a tool that ignored the bad option would succeed and be noticed.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.errLines().at(0).contains(QStringLiteral("1048576")), run.err.constData());
        QVERIFY2(run.errLines().at(0).endsWith(QStringLiteral("(see --help)")), run.err.constData());
        // The folder was empty before the run and only the output could appear in it.
        QVERIFY(filesIn(dir.path()).isEmpty());
    }

    void memoryLimitInHelp_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::newRow("lumo-convert") << "lumo-convert";
        QTest::newRow("lumo-thumbnailer") << "lumo-thumbnailer";
    }

    void memoryLimitInHelp()
    {
        QFETCH(QString, tool);
        const Run run = runTool(tool, { QStringLiteral("--help") });
        QCOMPARE(run.exitCode, 0);
        // simplified() turns each run of spaces and line breaks into one space. The sentence below
        // is found that way however the help text is wrapped and indented.
        const QString help = QString::fromLocal8Bit(run.out).simplified();
        QVERIFY2(help.contains(QStringLiteral("--max-memory")), run.out.constData());
        QVERIFY2(help.contains(QStringLiteral("QT_IMAGEIO_MAXALLOC when set, otherwise 1024")), run.out.constData());
    }

    // An 8000x6000 OpenRaster document (48 MP, 183 MiB decoded in 32 bits) whose merged image
    // is red and whose stored 256x192 thumbnail is blue: a thumbnail, or --size, takes the
    // stored thumbnail where it is large enough, under limits a full decode is over (Qt's own
    // default, 128 MiB, among them); without --size the tools' default limit takes the whole.
    void largeDocument_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QSize>("size"); // of the output; invalid: the read fails
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<int>("refusedAt");
        // The colour tells where the pixels came from: red for the full merged image, blue for the
        // small stored one. The size alone would not show whether the tool took the short way.
        const QRgb red = qRgb(255, 0, 0);
        const QRgb blue = qRgb(0, 0, 255);
        // The shape is 4:3, which makes the expected sizes exact: 256x192, 128x96, 100x75 and
        // 300x225.
        QTest::newRow("thumbnail, default limit")
            << "lumo-thumbnailer" << QStringList { QStringLiteral("-s"), QStringLiteral("256") } << QSize(256, 192)
            << blue << -1;
        QTest::newRow("thumbnail, Qt's default limit")
            << "lumo-thumbnailer"
            << QStringList { QStringLiteral("--max-memory"), QStringLiteral("128"), QStringLiteral("-s"),
                   QStringLiteral("128") }
            << QSize(128, 96) << blue << -1;
        QTest::newRow("convert --size, 16 MiB") << "lumo-convert"
                                                << QStringList { QStringLiteral("--max-memory"), QStringLiteral("16"),
                                                       QStringLiteral("--size"), QStringLiteral("100") }
                                                << QSize(100, 75) << blue << -1;
        // Larger than the stored thumbnail: the merged image, reduced.
        QTest::newRow("convert --size beyond the thumbnail")
            << "lumo-convert" << QStringList { QStringLiteral("--size"), QStringLiteral("300") } << QSize(300, 225)
            << red << -1;
        // The document takes 8000 x 6000 x 4 bytes, or 183 MiB, which is over 128. The invalid
        // size marks the expected failure; the colour in this row is not used.
        QTest::newRow("convert, Qt's default limit")
            << "lumo-convert" << QStringList { QStringLiteral("--max-memory"), QStringLiteral("128") } << QSize() << red
            << 128;
        // The same 183 MiB fit under the default of 1024 MiB, and the output has the full size.
        QTest::newRow("convert, default limit") << "lumo-convert" << QStringList() << QSize(8000, 6000) << red << -1;
    }

    void largeDocument()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, options);
        QFETCH(QSize, size);
        QFETCH(QRgb, colour);
        QFETCH(int, refusedAt);
        const QString input = largeDocumentPath();
        if (input.isEmpty())
            QSKIP("python3 could not make the document");
        QTemporaryDir dir;
        // QOI: a solid image encodes to a few bytes, fast to write and to read back.
        const QString out = dir.filePath(
            tool == QLatin1String("lumo-thumbnailer") ? QStringLiteral("out.png") : QStringLiteral("out.qoi"));
        // The null environment keeps a limit set by the person who runs the tests away from the
        // tool; what applies is the option of the row or the default.
        const Run run = runToolWithLimit(tool, options + QStringList { input, out }, QString());
        if (!size.isValid()) {
            CHECK_ONE_LINE_FAILURE(run, tool);
            QCOMPARE(run.exitCode, 1);
            QCOMPARE(run.errLines().at(0), overLimitLine(tool, input, refusedAt));
            QVERIFY(!QFileInfo::exists(out));
            return;
        }
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        QImageReader reader(out);
        // The size comes from the header of the output, before anything is decoded, so a wrong
        // size shows without the cost of a full read.
        QCOMPARE(reader.size(), size);
        // Read back whole, whatever this process's own limit.
        const int limit = QImageReader::allocationLimit();
        // The limit is one setting for the whole process. 0 lifts it for this one read, because
        // the full image could exceed it here, and the old value is put back at once so that later
        // tests run under the limit they expect.
        QImageReader::setAllocationLimit(0);
        const QImage written = reader.read();
        QImageReader::setAllocationLimit(limit);
        QCOMPARE(written.size(), size);
        // The middle pixel stands for the image, which is of one colour. Alpha is set to 255
        // before comparing, so it makes no difference whether the output format stored an alpha
        // channel.
        QCOMPARE(written.pixel(size.width() / 2, size.height() / 2) | 0xff000000u, colour);
    }

    // A 3000x2000 SGI or PCX image (23 MiB decoded) makes a thumbnail, and --size a reduced
    // copy, under a limit of 8 MiB: the tools learn its size from the header and ask the reader
    // for the reduced size, which it decodes into without the whole image.
    void reducedReadUnderTheLimit_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("tool");
        for (const char *key : { "rgb", "pcx" }) {
            for (const char *tool : { "lumo-thumbnailer", "lumo-convert" })
                QTest::addRow("%s, %s", key, tool) << QString::fromLatin1(key) << QString::fromLatin1(tool);
        }
    }

    void reducedReadUnderTheLimit()
    {
        QFETCH(QString, key);
        QFETCH(QString, tool);
        // The test makes its large input itself, so it needs a writer for the format and not just
        // the reader.
        if (!QImageWriter::supportedImageFormats().contains(key.toLatin1()))
            QSKIP("this build has no writer for the format");
        const QRgb colours[4] = { qRgb(200, 0, 0), qRgb(0, 200, 0), qRgb(0, 0, 200), qRgb(200, 200, 0) };
        // Four colours and not one, so that a reduced read which swaps halves, turns the image
        // over or stops early shows in the result.
        const QImage image = TestCommon::quadrants(QSize(3000, 2000), colours[0], colours[1], colours[2], colours[3]);
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("large.") + key);
        QVERIFY(image.save(input, key.toLatin1().constData()));
        const bool thumbnail = tool == QLatin1String("lumo-thumbnailer");
        const QString out = dir.filePath(thumbnail ? QStringLiteral("out.png") : QStringLiteral("out.qoi"));
        const QStringList size = thumbnail ? QStringList { QStringLiteral("-s"), QStringLiteral("60") }
                                           : QStringList { QStringLiteral("--size"), QStringLiteral("60") };
        const Run run = runToolWithLimit(tool,
            QStringList { QStringLiteral("--max-memory"), QStringLiteral("8") } + size + QStringList { input, out },
            QString());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const QImage written(out);
        // 3000x2000 reduced by 50 in both directions.
        QCOMPARE(written.size(), QSize(60, 40));
        // The four points are the centres of the quadrants, which are 30x20 pixels each in the
        // result. They lie well away from the borders, where scaling may mix the colours. The
        // order is top left, top right, bottom left, bottom right.
        QCOMPARE(written.pixel(15, 10) | 0xff000000u, colours[0]);
        QCOMPARE(written.pixel(45, 10) | 0xff000000u, colours[1]);
        QCOMPARE(written.pixel(15, 30) | 0xff000000u, colours[2]);
        QCOMPARE(written.pixel(45, 30) | 0xff000000u, colours[3]);
    }

    // Of an image over the limit from a reader that cannot decode at a smaller size, --info
    // shows what the header tells and says in a note why the rest is missing.
    void infoOverTheLimit_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("details");
        QTest::newRow("over the limit") << "1" << false;
        QTest::newRow("under the limit") << "64" << true;
    }

    void infoOverTheLimit()
    {
        QFETCH(QString, limit);
        QFETCH(bool, details);
        QTemporaryDir dir;
        const QString input = wideImage(dir);
        QVERIFY(!input.isEmpty());
        const Run run = runToolWithLimit(QStringLiteral("lumo-convert"),
            { QStringLiteral("--max-memory"), limit, QStringLiteral("--info"), input }, QString());
        // Both rows succeed: details that are missing because of the limit are a matter for a
        // note, not for the status. Size and frame count are given in both.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.out.contains("size: 2048x1024\n"), run.out.constData());
        QVERIFY2(run.out.contains("frames: 1\n"), run.out.constData());
        // The line about the image format needs a decoded image, so it has to be present exactly
        // when the limit allows one.
        QCOMPARE(run.out.contains("image format: "), details);
        if (details) {
            QVERIFY2(run.err.isEmpty(), run.err.constData());
            return;
        }
        QCOMPARE(run.errLines().size(), 1);
        QCOMPARE(run.errLines().at(0),
            QStringLiteral("lumo-convert: note: %1: only what its header tells is shown, the image needs more than the "
                           "memory limit of 1 MiB (--max-memory)")
                .arg(input));
    }

    // --info reads the header's size, and the image's details from a decode at a small size,
    // when a whole decode would be over the limit.
    void infoOfALargeDocument()
    {
        const QString input = largeDocumentPath();
        if (input.isEmpty())
            QSKIP("python3 could not make the document");
        const Run run = runToolWithLimit(QStringLiteral("lumo-convert"),
            { QStringLiteral("--max-memory"), QStringLiteral("16"), QStringLiteral("--info"), input }, QString());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        // The full size is reported although the details come from a smaller decode under the
        // limit of 16 MiB; the size of that decode must not appear in its place.
        QVERIFY2(run.out.contains("size: 8000x6000\n"), run.out.constData());
        QVERIFY2(run.out.contains("image format: Format_"), run.out.constData());
    }

    // Thumbnailer --------------------------------------------------------------------------

    void thumbnailSizes_data()
    {
        // The sizes cover both orientations, an image that already fits, and a target of a single
        // pixel, where cutting off the fraction could leave a side of 0.
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("size");
        QTest::newRow("landscape, reduced") << "qoi/rgb.qoi" << 16;
        QTest::newRow("portrait, reduced") << "pfm/grey-le.pfm" << 5;
        QTest::newRow("already small") << "qoi/rgb.qoi" << 256;
        QTest::newRow("layered document") << "xcf/grey.xcf" << 32;
        QTest::newRow("float image") << "hdr/im-photo.hdr" << 24;
        QTest::newRow("one pixel side") << "pfm/colour-le.pfm" << 1;
    }

    void thumbnailSizes()
    {
        QFETCH(QString, input);
        QFETCH(int, size);
        QImageReader reader(fixture(input));
        // Taken from the header and used below to work out the expected size, so these samples
        // have to come from readers that know the size before decoding.
        const QSize original = reader.size();
        QVERIFY(original.isValid());
        const QString out = path(QStringLiteral("thumb.png"));
        // Rows share the name of the output. Without this a run that wrote nothing could be judged
        // by the thumbnail of the row before.
        QFile::remove(out);
        const Run run = runTool(
            QStringLiteral("lumo-thumbnailer"), { QStringLiteral("-s"), QString::number(size), fixture(input), out });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(run.err.isEmpty());
        const QImage thumb(out, "png");
        QVERIFY(!thumb.isNull());
        // At most four channels of 8 bits, also for the float sample.
        QVERIFY(thumb.depth() <= 32);
        // An image that fits within the box keeps its size and is not enlarged: 61x37 stays 61x37
        // at 256. Otherwise the longer side gets the requested size, 16x9 at 16, and expandedTo
        // keeps a very narrow image from losing its short side.
        if (original.width() <= size && original.height() <= size)
            QCOMPARE(thumb.size(), original);
        else
            QCOMPARE(thumb.size(), original.scaled(size, size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }

    // An image with straight alpha from a reader that serves no requested size (Qt's BMP
    // reader) is scaled by the thumbnailer itself: exactly as Qt's smooth scaling of the whole
    // image makes it, by either of the roads Qt takes (to below half a side, or not).
    void thumbnailOfStraightAlphaIsQtsSmoothScaling_data()
    {
        QTest::addColumn<int>("size");
        // For the 120x72 source these give 30x18, 59x35, 60x36 and 90x54. 59 and 60 lie on either
        // side of half the width, where Qt changes its method.
        QTest::newRow("to a quarter") << 30;
        QTest::newRow("to just below half") << 59;
        QTest::newRow("to half") << 60;
        QTest::newRow("to three quarters") << 90;
    }

    void thumbnailOfStraightAlphaIsQtsSmoothScaling()
    {
        QFETCH(int, size);
        const int width = 120;
        const int height = 72;
        // A 32-bit BMP with an alpha mask (BITMAPV4HEADER), bottom line first.
        const quint32 pixelBytes = quint32(width * height * 4);
        QByteArray bmp;
        QDataStream stream(&bmp, QIODevice::WriteOnly);
        stream.setByteOrder(QDataStream::LittleEndian);
        // writeRawData puts out just the two letters; a byte array written with the stream
        // operator would have its length in front.
        stream.writeRawData("BM", 2);
        // The pixels begin after a file header of 14 bytes and an information header of 108, at
        // offset 122. They take 120 x 72 x 4 = 34560 bytes, so the file is 34682 bytes long. Four
        // bytes a pixel also means that the rows need no padding.
        stream << quint32(14 + 108 + pixelBytes) << quint32(0) << quint32(14 + 108);
        stream << quint32(108) << qint32(width) << qint32(height) << quint16(1) << quint16(32) << quint32(3)
               << pixelBytes << qint32(2835) << qint32(2835) << quint32(0) << quint32(0);
        // The masks for red, green, blue and alpha, in that order. They match the layout of a
        // QRgb, so the values written below can be stored without moving any channel.
        stream << quint32(0x00ff0000) << quint32(0x0000ff00) << quint32(0x000000ff) << quint32(0xff000000);
        stream << quint32(0); // calibrated RGB, with the end points and gammas that follow
        for (int i = 0; i < 12; ++i)
            stream << quint32(0);
        // A positive height means that the last row comes first. Each channel follows its own
        // formula and stays within 0 to 255, so a swapped channel or a turned image changes the
        // pixels.
        for (int y = height - 1; y >= 0; --y)
            for (int x = 0; x < width; ++x)
                stream << quint32(qRgba(x * 2, 255 - y * 3, (x * y) % 256, (x * 5 + y * 3) % 256));
        const QString input = path(QStringLiteral("straight-alpha.bmp"));
        const QString out = path(QStringLiteral("straight-alpha.png"));
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bmp), qint64(bmp.size()));
        file.close();
        const QImage source(input, "bmp");
        QCOMPARE(source.format(), QImage::Format_ARGB32);
        // Checks the file made above before it is used: at x = 1 and y = 2 the formulas give 2,
        // 255 - 6 = 249, 2 and 5 + 6 = 11. A wrong mask or row order would already show here,
        // apart from the thumbnailer.
        QCOMPARE(source.pixel(1, 2), qRgba(2, 249, 2, 11));
        const Run run
            = runTool(QStringLiteral("lumo-thumbnailer"), { QStringLiteral("-s"), QString::number(size), input, out });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QImage thumb(out, "png");
        // The inner call works out the size with the aspect ratio kept; the outer one then scales
        // to exactly that size, so the ratio must not be applied a second time.
        const QImage expected = source.scaled(
            source.size().scaled(size, size, Qt::KeepAspectRatio), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Compared premultiplied: a pixel without any opacity has no colour to compare.
        LUMO_COMPARE_IMAGES(thumb.convertToFormat(QImage::Format_ARGB32_Premultiplied),
            expected.convertToFormat(QImage::Format_ARGB32_Premultiplied), 0);
    }

    void thumbnailTakesFirstFrameAndUris()
    {
        const QString ani = fixture(QStringLiteral("ani/plain.ani"));
        // A name that needs escaping in a URI, as file managers pass it.
        const QString copy = path(QStringLiteral("a cursor #1.ani"));
        // QFile::copy does not overwrite, so the name has to be new in the shared folder.
        QVERIFY(QFile::copy(ani, copy));
        const QString out = path(QStringLiteral("first.png"));
        // Fully encoded, the space becomes %20 and the # becomes %23. A bare # would start the
        // fragment of the URI and cut the name there. The size of 512 leaves the frame unscaled,
        // which allows the direct comparison below.
        const Run run = runTool(QStringLiteral("lumo-thumbnailer"),
            { QStringLiteral("-s"), QStringLiteral("512"), QUrl::fromLocalFile(copy).toString(QUrl::FullyEncoded),
                out });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QImage first = frameOf(ani, 0);
        // If the first two frames were equal, a thumbnail of the wrong one would pass.
        QVERIFY(first != frameOf(ani, 1));
        LUMO_COMPARE_IMAGES(
            QImage(out, "png").convertToFormat(QImage::Format_ARGB32), first.convertToFormat(QImage::Format_ARGB32), 0);
    }

    // Names as file managers pass them: any bytes, file:// URIs with their escapes decoded to
    // bytes, with no host or "localhost".
    void thumbnailInputNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("form"); // path, uri, localhost
        // The byte e9 followed by a space is no valid UTF-8, so the name cannot pass through a
        // QString and back. The # and the % test the escapes: in a URI they have to appear as %23
        // and %25.
        const QByteArray latin1("caf\xe9 #1 100%.qoi"); // ISO 8859-1, not UTF-8
        QTest::newRow("non-UTF-8 path") << latin1 << "path";
        QTest::newRow("non-UTF-8 URI") << latin1 << "uri";
        QTest::newRow("localhost URI") << QByteArray("plain name.qoi") << "localhost";
        QTest::newRow("non-UTF-8 localhost URI") << latin1 << "localhost";
        // The tool gets the name with its folder in front, so the dash does not begin the
        // argument. The line break travels as %0A in the URI.
        QTest::newRow("newline and leading dash") << QByteArray("-s\nline.qoi") << "uri";
    }

    void thumbnailInputNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, form);
        QTemporaryDir dir;
        const QByteArray folder = QFile::encodeName(dir.path());
        // Joined as bytes, because a QString could not hold the name without changing it.
        const QByteArray file = folder + '/' + name;
        {
            const QByteArray image = TestCommon::readFixture(QStringLiteral("qoi/rgb.qoi"));
            // The system call takes the bytes as they are, where QFile would want text. O_EXCL
            // makes it fail if the name already exists.
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, image.constData(), size_t(image.size())), ssize_t(image.size()));
            ::close(fd);
        }
        // QTemporaryDir removes names by their text, which a name that is not UTF-8 has not.
        struct Remove
        {
            QByteArray name;
            // The destructor runs on each way out of the test, including the early return of a
            // failed check. It also runs before that of the temporary folder, which was declared
            // earlier, so the folder no longer holds the odd name when it is removed.
            ~Remove() { ::unlink(name.constData()); }
        } removeLater { file };
        QByteArray argument = file;
        // The slashes are left alone so that the path keeps its parts; other reserved characters
        // and the bytes beyond ASCII are escaped. The host "localhost" and an empty host both mean
        // this machine.
        if (form != QLatin1String("path"))
            argument = (form == QLatin1String("localhost") ? QByteArray("file://localhost") : QByteArray("file://"))
                + file.toPercentEncoding("/");
        const QString out = dir.filePath(QStringLiteral("thumb.png"));
        const Run run = runToolWithBytes(
            QStringLiteral("lumo-thumbnailer"), { "-s", "16", argument, QFile::encodeName(out) }, dir.path());
        // The status is passed on by xargs, which gives 0 only when the tool did.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        // 61x37 within 16x16 gives 16x9, which shows that the file meant by the name was the one
        // read.
        QCOMPARE(QImage(out, "png").size(), QSize(61, 37).scaled(16, 16, Qt::KeepAspectRatio));
    }

    // An unreadable file is reported with the system's reason. Root reads any file, so the
    // tools run as nobody there.
    void unreadableInputSaysPermissionDenied_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::newRow("lumo-convert") << "lumo-convert";
        QTest::newRow("lumo-thumbnailer") << "lumo-thumbnailer";
    }

    void unreadableInputSaysPermissionDenied()
    {
        QFETCH(QString, tool);
        QTemporaryDir dir;
        // A temporary folder is open to its owner alone. Another user could not even enter it, and
        // the refusal would then come from the folder and not from the file under test.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
        const QString input = dir.filePath(QStringLiteral("locked.qoi"));
        QVERIFY(QFile::copy(fixture(QStringLiteral("qoi/rgb.qoi")), input));
        QVERIFY(::chmod(QFile::encodeName(input).constData(), 0) == 0);
        const QString out = dir.filePath(QStringLiteral("out.png"));
        QString program = toolPath(tool);
        QStringList arguments = pngArguments(tool, input, out);
        // Permissions do not hold root back, so as root the tool is started through setpriv under
        // another user and group, and without the extra groups. Any other user runs the tool
        // directly.
        if (::geteuid() == 0) {
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                QSKIP("running as root without setpriv to run the tool as another user");
            const QStringList asNobody { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                QStringLiteral("--clear-groups"), toolPath(tool) };
            // The build folder may be closed to that user. The trial run tells this apart from the
            // failure the test is about.
            const Run probe = runProgram(setpriv, asNobody + QStringList { QStringLiteral("--version") });
            if (probe.exitCode != 0)
                QSKIP("the tools of this build cannot be run as nobody here");
            program = setpriv;
            arguments = asNobody + arguments;
        }
        // setpriv replaces itself with the tool, so the status and the messages checked below are
        // the tool's own in both cases.
        const Run run = runProgram(program, arguments);
        CHECK_ONE_LINE_FAILURE(run, tool);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Permission denied"), run.err.constData());
        QVERIFY(!QFileInfo::exists(out));
    }

    // The PNG holds 8 bits per channel (grey, RGB or RGBA by what the image has), the pixels of
    // the image, its texts, resolution and colour space. The inputs are PNGs Qt writes.
    void thumbnailPixelsAndMetadata_data()
    {
        // The colour types are those of the PNG header: 0 is grey, 2 is RGB and 6 is RGBA.
        // compareAs is the format both images are brought to before their pixels are compared.
        QTest::addColumn<QImage>("image");
        QTest::addColumn<int>("colourType");
        QTest::addColumn<QImage::Format>("compareAs");

        QImage rgb(40, 30, QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y)
            for (int x = 0; x < rgb.width(); ++x)
                rgb.setPixel(x, y, qRgb(x * 6, y * 8, (x * y) % 256));
        // The two resolutions differ, so a thumbnail with the axes exchanged would be noticed.
        rgb.setDotsPerMeterX(5000);
        rgb.setDotsPerMeterY(2000);
        rgb.setColorSpace(QColorSpace::SRgb);
        rgb.setText(QStringLiteral("Comment"), QStringLiteral("a short Latin-1 text: caf\u00e9"));
        // Long enough to be compressed, with line breaks.
        rgb.setText(QStringLiteral("Description"), QStringLiteral("line of a long text\n").repeated(100));
        // Beyond Latin-1: an international text chunk.
        rgb.setText(QStringLiteral("Title"), QStringLiteral("snow \u2603 and \u00c5ngstr\u00f6m"));
        QTest::newRow("RGB with texts") << rgb << 2 << QImage::Format_RGB32;

        QImage alpha(33, 17, QImage::Format_ARGB32);
        for (int y = 0; y < alpha.height(); ++y)
            for (int x = 0; x < alpha.width(); ++x)
                alpha.setPixel(x, y, qRgba(x * 7, 255 - y * 9, 90, (x * 8 + y) % 256));
        QTest::newRow("RGBA") << alpha << 6 << QImage::Format_ARGB32;

        QImage grey16(25, 9, QImage::Format_Grayscale16);
        for (int y = 0; y < grey16.height(); ++y) {
            // The largest value is 24 x 2600 + 8 x 97 = 63176, within 16 bits. The steps are no
            // multiples of 256, so the low bytes vary and the rounding down to 8 bits is tested
            // too.
            auto *line = reinterpret_cast<quint16 *>(grey16.scanLine(y));
            for (int x = 0; x < grey16.width(); ++x)
                line[x] = quint16(x * 2600 + y * 97);
        }
        QTest::newRow("16-bit grey as 8-bit grey") << grey16 << 0 << QImage::Format_Grayscale8;

        QImage indexed(12, 5, QImage::Format_Indexed8);
        // Three of the four colours are not grey, so the image has to be stored as RGB. The
        // palette itself is not kept in the thumbnail.
        indexed.setColorTable({ qRgb(255, 0, 0), qRgb(0, 200, 0), qRgb(10, 20, 250), qRgb(90, 90, 90) });
        for (int y = 0; y < indexed.height(); ++y)
            for (int x = 0; x < indexed.width(); ++x)
                indexed.setPixel(x, y, uint((x + y) % 4));
        QTest::newRow("palette as RGB") << indexed << 2 << QImage::Format_RGB32;

        QImage p3 = rgb.copy();
        // This changes the label of the colour space and leaves the pixel values alone. The values
        // now mean other colours, so a correct thumbnail in sRGB has to have different numbers.
        p3.setColorSpace(QColorSpace::DisplayP3);
        QTest::newRow("Display P3 in sRGB") << p3 << 2 << QImage::Format_RGB32;
    }

    void thumbnailPixelsAndMetadata()
    {
        QFETCH(QImage, image);
        QFETCH(int, colourType);
        QFETCH(QImage::Format, compareAs);
        const QString input = path(QStringLiteral("metadata-in.png"));
        const QString out = path(QStringLiteral("metadata-out.png"));
        QVERIFY(QImageWriter(input, "png").write(image));
        // The largest side of the inputs is 40, so a size of 64 causes no scaling and the pixels
        // can be compared one to one.
        const Run run
            = runTool(QStringLiteral("lumo-thumbnailer"), { QStringLiteral("-s"), QStringLiteral("64"), input, out });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // 8 bytes of signature, 4 of length, 4 of chunk name, then width and height with 4 each:
        // the bit depth is at offset 24 and the colour type at 25. They are read from the file
        // because a decoded QImage need not tell how it was stored.
        const QByteArray header = file.read(26);
        QCOMPARE(header.size(), 26);
        QCOMPARE(header.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(int(header.at(24)), 8);
        QCOMPARE(int(header.at(25)), colourType);

        // The input is read back and used as the reference in place of the image from the row, so
        // whatever writing a PNG changes affects both sides alike.
        const QImage source(input, "png");
        const QImage thumb(out, "png");
        QCOMPARE(thumb.size(), source.size());
        QImage expected = source;
        // For the other cases the pixels have to pass through unchanged. An input with no colour
        // space is left alone too, and its thumbnail is not required to have one.
        if (source.colorSpace().isValid() && source.colorSpace() != QColorSpace(QColorSpace::SRgb))
            expected.convertToColorSpace(QColorSpace::SRgb);
        LUMO_COMPARE_IMAGES(thumb.convertToFormat(compareAs), expected.convertToFormat(compareAs), 0);
        QCOMPARE(thumb.dotsPerMeterX(), source.dotsPerMeterX());
        QCOMPARE(thumb.dotsPerMeterY(), source.dotsPerMeterY());
        if (source.colorSpace().isValid())
            QCOMPARE(thumb.colorSpace(), QColorSpace(QColorSpace::SRgb));
        // The same keys in the same order, and then each text: one that was compressed or lies
        // beyond Latin-1 has to come back complete.
        QCOMPARE(thumb.textKeys(), source.textKeys());
        for (const QString &key : source.textKeys())
            QCOMPARE(thumb.text(key), source.text(key));
    }

    // A file whose suffix's plug-in does not claim it is still found by its content.
    void thumbnailOfMisnamedFile()
    {
        const QString input = path(QStringLiteral("really-a-png.tga"));
        // Small enough to stay unscaled at 64, so both the size and the colour show that the
        // content was decoded as PNG in spite of the suffix.
        QImage picture(5, 3, QImage::Format_RGB32);
        picture.fill(qRgb(10, 200, 30));
        QVERIFY(picture.save(input, "png"));
        const QString out = path(QStringLiteral("misnamed.png"));
        const Run run
            = runTool(QStringLiteral("lumo-thumbnailer"), { QStringLiteral("-s"), QStringLiteral("64"), input, out });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QImage thumb(out, "png");
        QCOMPARE(thumb.size(), QSize(5, 3));
        QCOMPARE(thumb.pixel(4, 2), qRgb(10, 200, 30));
    }

    // A thumbnail loads the plug-in of its file and no other: not the other plug-ins, not Qt's
    // own, not the libraries they would bring (the EPS reader hands Ghostscript's page to Qt's
    // PPM reader, and its writer needs no Qt PrintSupport).
    void thumbnailLoadsOnlyThePluginOfItsFile_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("plugin");
        QTest::newRow("1x1 TGA") << QString() << "liblumo_tga.so";
        QTest::newRow("EPS") << fixture(QStringLiteral("eps/atend.eps")) << "liblumo_eps.so";
    }

    void thumbnailLoadsOnlyThePluginOfItsFile()
    {
        QFETCH(QString, input);
        QFETCH(QString, plugin);
        // The empty input stands for a file made here; the row is built before any file exists.
        // The other row uses a sample and depends on both the plug-in and Ghostscript.
        if (input.isEmpty()) {
            input = path(QStringLiteral("one.tga"));
            QFile tga(input);
            QVERIFY(tga.open(QIODevice::WriteOnly));
            // Uncompressed true colour, 1x1, 24 bits, then one blue-green-red pixel.
            tga.write(QByteArray::fromHex("000002000000000000000000010001001800") + QByteArray::fromHex("0a141e"));
        } else {
            if (!QImageReader::supportedImageFormats().contains("eps"))
                QSKIP("the EPS plug-in is not built");
            if (QStandardPaths::findExecutable(QStringLiteral("gs")).isEmpty())
                QSKIP("Ghostscript is not installed");
        }
        const QString out = path(QStringLiteral("loaded.png"));
        QFile::remove(out);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // With this variable the glibc loader writes a line for each library it maps, in every
        // process that inherits the environment.
        environment.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        // The loader's lines go to files of their own (one a process, named after its pid): the
        // tools keep the standard error of libraries closed without --verbose.
        const QString logs = path(QStringLiteral("loader-") + QFileInfo(input).completeSuffix());
        // One folder for each row, named after the suffix of the input, so the logs of one row are
        // not counted in the other.
        QVERIFY(QDir().mkpath(logs));
        environment.insert(QStringLiteral("LD_DEBUG_OUTPUT"), logs + QStringLiteral("/ld"));
        process.setProcessEnvironment(environment);
        process.start(
            toolPath(QStringLiteral("lumo-thumbnailer")), { QStringLiteral("-s"), QStringLiteral("128"), input, out });
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        QString err;
        // The thumbnailer works with more than one process and each has a log; they are put
        // together so that a plug-in loaded by any of them is seen.
        for (const QFileInfo &log : QDir(logs).entryInfoList(QDir::Files))
            err += QString::fromLocal8Bit(TestCommon::readFile(log.filePath()));
        const QImage thumb(out, "png");
        QVERIFY(!thumb.isNull());
        // The three bytes of the pixel are stored as blue, green, red: 0a, 14, 1e. Read correctly
        // that is red 1e, green 14 and blue 0a.
        if (plugin == QLatin1String("liblumo_tga.so"))
            QCOMPARE(thumb.pixel(0, 0), qRgb(0x1e, 0x14, 0x0a));
        // The dynamic loader's own lines: "file=NAME [0];  generating link map".
        static const QRegularExpression loaded(QStringLiteral("file=(\\S+) \\[\\d+\\];\\s+generating link map"));
        QStringList libraries;
        for (auto it = loaded.globalMatch(err); it.hasNext();)
            libraries.append(it.next().captured(1));
        if (libraries.isEmpty())
            QSKIP("the dynamic loader tells nothing of what it loads here (LD_DEBUG)");
        // Shows that the logs cover the process which does the decoding. Without this the checks
        // below might pass on a log that misses the interesting part.
        QVERIFY2(libraries.filter(QStringLiteral("libQt6Gui")).size() > 0, qPrintable(libraries.join(' ')));
        QStringList plugins = libraries.filter(QStringLiteral("/imageformats/"));
        // Duplicates are removed, because more than one process may load the same plug-in; the
        // count is about different files.
        plugins.removeDuplicates();
        QVERIFY2(plugins.size() == 1, qPrintable(plugins.join(' ')));
        // The slash makes it the full file name, so a plug-in whose name merely ends the same way
        // does not count.
        QVERIFY2(plugins.at(0).endsWith(QLatin1Char('/') + plugin), qPrintable(plugins.at(0)));
        for (const QString &unwanted : { QStringLiteral("libQt6Widgets"), QStringLiteral("libQt6PrintSupport"),
                 QStringLiteral("libjxl"), QStringLiteral("libavif") })
            QVERIFY2(libraries.filter(unwanted).isEmpty(), qPrintable(libraries.filter(unwanted).join(' ')));
    }

    void thumbnailFailures_data()
    {
        // As with the converter, 2 stands for a command line that cannot be used and 1 for a
        // thumbnail that could not be made. A URI that cannot be followed is a failure of the
        // second kind.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        const QString out = path(QStringLiteral("fail.png"));
        QTest::newRow("missing file") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            path(QStringLiteral("none.qoi")), out }
                                      << 1;
        QTest::newRow("not an image") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            path(QStringLiteral("notes.txt")), out }
                                      << 1;
        QTest::newRow("directory") << QStringList { QStringLiteral("-s"), QStringLiteral("64"), m_dir.path(), out }
                                   << 1;
        QTest::newRow("remote URI") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            QStringLiteral("https://example.org/a.qoi"), out }
                                    << 1;
        // The name goes into the message, and its line break must not split the report: the test
        // allows exactly one line.
        QTest::newRow("missing file, line break in its name")
            << QStringList { QStringLiteral("-s"), QStringLiteral("64"), path(QStringLiteral("two\nlines.qoi")), out }
            << 1;
        // The name would end at the zero byte, and plain.qoi be read in place of the file named.
        QTest::newRow("zero byte in a URI") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            QUrl::fromLocalFile(path(QStringLiteral("plain.qoi"))).toString() + QStringLiteral("%00.png"), out }
                                            << 1;
        // The path after the host exists on this machine. A tool that ignored the host would read
        // that file and succeed.
        QTest::newRow("URI of another host") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            QStringLiteral("file://example.org") + path(QStringLiteral("plain.qoi")), out }
                                             << 1;
        // The letter g is no hexadecimal digit, so the escape cannot be decoded; it has to be
        // refused and not taken literally or skipped.
        QTest::newRow("broken escape") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            QUrl::fromLocalFile(path(QStringLiteral("plain.qoi"))).toString() + QStringLiteral("%g0"), out }
                                       << 1;
        QTest::newRow("truncated") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            fixture(QStringLiteral("ani/truncated-header.ani")), out }
                                   << 1;
        QTest::newRow("unwritable output") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            fixture(QStringLiteral("qoi/rgb.qoi")), path(QStringLiteral("no/such/fail.png")) }
                                           << 1;
        // A size is required: without -s there is no default to fall back on.
        QTest::newRow("no size") << QStringList { fixture(QStringLiteral("qoi/rgb.qoi")), out } << 2;
        QTest::newRow("zero size") << QStringList { QStringLiteral("-s"), QStringLiteral("0"),
            fixture(QStringLiteral("qoi/rgb.qoi")), out }
                                   << 2;
        QTest::newRow("unknown option") << QStringList { QStringLiteral("-x"), QStringLiteral("-s"),
            QStringLiteral("64"), fixture(QStringLiteral("qoi/rgb.qoi")), out }
                                        << 2;
        QTest::newRow("three files") << QStringList { QStringLiteral("-s"), QStringLiteral("64"),
            fixture(QStringLiteral("qoi/rgb.qoi")), out, out }
                                     << 2;
    }

    void thumbnailFailures()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        const QStringList before = filesIn(m_dir.path());
        const Run run = runTool(QStringLiteral("lumo-thumbnailer"), arguments);
        CHECK_ONE_LINE_FAILURE(run, "lumo-thumbnailer");
        QCOMPARE(run.exitCode, status);
        // An unchanged list means no output and no temporary file. It also covers the rows without
        // a size or with a wrong option, which should end before any file is opened.
        QCOMPARE(filesIn(m_dir.path()), before);
    }

    void thumbnailerStopsAtItsTimeBound()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        if (QStandardPaths::findExecutable(QStringLiteral("gs")).isEmpty())
            QSKIP("Ghostscript is not installed");
        // A PostScript program that never ends: Ghostscript would run until the EPS reader's
        // own minute is up; the thumbnailer's bound stops it and everything it started.
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("loop.png"));
        QElapsedTimer timer;
        timer.start();
        const Run run = runTool(QStringLiteral("lumo-thumbnailer"),
            { QStringLiteral("--timeout"), QStringLiteral("2"), QStringLiteral("-s"), QStringLiteral("64"),
                fixture(QStringLiteral("eps/loop.eps")), out });
        // The bound is 2 seconds, and the rest is room for starting and stopping processes. The
        // limit stays far below the minute after which the EPS reader would give up by itself, so
        // a run ended by the reader cannot pass.
        QVERIFY(timer.elapsed() < 10000);
        CHECK_ONE_LINE_FAILURE(run, "lumo-thumbnailer");
        // Running out of time has a status of its own, apart from 1 for a failed image and 2 for a
        // usage error.
        QCOMPARE(run.exitCode, 3);
        QVERIFY(filesIn(dir.path()).isEmpty());
    }

    // A worker stopped in the middle of an EPS rendering (by the time bound, or because the
    // thumbnailer itself was asked to end) cannot remove its private folder: the thumbnailer
    // does, and leaves the folders of other processes alone.
    void thumbnailerRemovesTheFolderOfAStoppedWorker_data()
    {
        // A signal of 0 means that none is sent and the test waits for the tool's own time bound.
        QTest::addColumn<int>("signal");
        QTest::newRow("time bound") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }

    void thumbnailerRemovesTheFolderOfAStoppedWorker()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(int, signal);
        if (QStandardPaths::findExecutable(QStringLiteral("gs")).isEmpty())
            QSKIP("Ghostscript is not installed");
        QTemporaryDir temp;
        QTemporaryDir out;
        // Of a process that runs (this one): no folder of the worker's.
        const QString other = QStringLiteral("lumo-eps-%1-kept00").arg(QCoreApplication::applicationPid());
        QVERIFY(QDir(temp.path()).mkpath(other + QStringLiteral("/inside")));
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Temporary folders of the thumbnailer and its worker go to a place that belongs to this
        // test, where no other program adds to the listing.
        environment.insert(QStringLiteral("TMPDIR"), temp.path());
        process.setProcessEnvironment(environment);
        process.start(toolPath(QStringLiteral("lumo-thumbnailer")),
            { QStringLiteral("--timeout"), QStringLiteral("2"), QStringLiteral("-s"), QStringLiteral("64"),
                fixture(QStringLiteral("eps/loop.eps")), out.filePath(QStringLiteral("loop.png")) });
        QVERIFY(process.waitForStarted());
        // The folders that match the pattern, without the one the test planted; what remains can
        // only come from the process started above.
        const auto workerFolders = [&] {
            QStringList names
                = QDir(temp.path())
                      .entryList({ QStringLiteral("lumo-eps-*") }, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
            names.removeAll(other);
            return names;
        };
        bool seen = false;
        // The folder has to be seen before anything is stopped. Otherwise an empty listing at the
        // end would prove nothing, as it may never have been made.
        while (process.state() == QProcess::Running && !seen) {
            seen = !workerFolders().isEmpty();
            if (!seen)
                QThread::msleep(2);
        }
        QVERIFY2(seen, "the thumbnailer ended before its worker's folder was seen");
        if (signal)
            ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(int(TestCommon::workBound(60000))));
        if (signal) {
            // After the signal the thumbnailer has to remove the worker's folder and still end by
            // that signal. At the time bound it ends normally with status 3.
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 3);
        }
        QCOMPARE(workerFolders(), QStringList());
        // The planted folder is checked down to its inner one, as a clean-up going by the name
        // pattern alone would have emptied or removed it.
        QVERIFY(QFileInfo(temp.filePath(other + QStringLiteral("/inside"))).isDir());
        QCOMPARE(filesIn(out.path()), QStringList());
    }

    // The thumbnailer without the library its worker loads (a copy of the program alone): one
    // line and the failure status, no output left behind. Help needs no worker.
    void thumbnailerWithoutItsWorkerLibrary()
    {
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("bin/lumo-thumbnailer"));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("bin")));
        // Only the program is copied, into a folder with nothing beside it, so the library it
        // looks for is missing there.
        QVERIFY(QFile::copy(toolPath(QStringLiteral("lumo-thumbnailer")), copy));
        const QString out = dir.filePath(QStringLiteral("out.png"));
        const Run run = runProgram(
            copy, { QStringLiteral("-s"), QStringLiteral("16"), fixture(QStringLiteral("tga/im-grey.tga")), out });
        CHECK_ONE_LINE_FAILURE(run, "lumo-thumbnailer");
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(
            run.errLines().at(0).startsWith(QStringLiteral("lumo-thumbnailer: cannot start: ")), run.err.constData());
        // The line has to name the library, which tells a user what part of the installation is
        // absent.
        QVERIFY2(run.err.contains("lumo-thumbnailer-worker"), run.err.constData());
        // The listing covers the top folder and not bin, so the copied program does not appear in
        // it and it has to be empty.
        QCOMPARE(filesIn(dir.path()), QStringList());
        // Asking for help has to work before the library is needed, even in an incomplete
        // installation.
        const Run help = runProgram(copy, { QStringLiteral("--help") });
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.startsWith("Usage: lumo-thumbnailer "));
    }

    void thumbnailerVersion()
    {
        const Run run = runTool(QStringLiteral("lumo-thumbnailer"), { QStringLiteral("--version") });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.trimmed(), QByteArray("lumo-thumbnailer " LUMO_VERSION));
    }

    // MIME data and thumbnailer entry ------------------------------------------------------

    void thumbnailerEntryNamesEveryDeclaredType()
    {
        const QStringList listed = entryMimeTypes();
        QVERIFY(!listed.isEmpty());
        const QString exec = entryValue(QStringLiteral("Exec"));
        // The end of the command is fixed: size, input URI and output file, in the order in which
        // the tool expects them. What comes before is the folder of the installation, which
        // differs between systems.
        QVERIFY2(exec.endsWith(QStringLiteral("/lumo-thumbnailer -s %s %u %o")), qPrintable(exec));

        const QDir plugins(QStringLiteral(LUMO_BUILD_DIR "/plugins/imageformats"));
        const QStringList modules = plugins.entryList({ QStringLiteral("liblumo_*.so") });
        QVERIFY(!modules.isEmpty());
        for (const QString &module : modules) {
            // The metadata is read from the file without running the plug-in, so optional
            // libraries it depends on need not be loaded.
            const QJsonObject meta
                = QPluginLoader(plugins.filePath(module)).metaData().value(QStringLiteral("MetaData")).toObject();
            const QJsonArray types = meta.value(QStringLiteral("MimeTypes")).toArray();
            QVERIFY2(!types.isEmpty(), qPrintable(module));
            // Checked in one direction: each type a plug-in declares must be listed in the entry,
            // while the entry may hold further names.
            for (const QJsonValue &type : types)
                QVERIFY2(listed.contains(type.toString()), qPrintable(module + QLatin1Char(' ') + type.toString()));
        }
    }

    // Every sample of every format, as the database with our package merged into it (what
    // update-mime-database makes of an installation) tells its type: a name that Qt's readers
    // declare or that our thumbnailer entry lists, so that file managers hand it to us.
    void mimeDatabaseKnowsEverySample()
    {
        const QString system = QStringLiteral("/usr/share/mime/packages/freedesktop.org.xml");
        const QString update = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
        if (!QFileInfo::exists(system) || update.isEmpty())
            QSKIP("shared-mime-info is not installed");
        QTemporaryDir data;
        // The layout update-mime-database expects: it is given the mime folder, reads the packages
        // below it and writes the merged database beside them. The system's own database is not
        // touched.
        QVERIFY(QDir().mkpath(data.filePath(QStringLiteral("mime/packages"))));
        QVERIFY(QFile::copy(system, data.filePath(QStringLiteral("mime/packages/freedesktop.org.xml"))));
        QVERIFY(QFile::copy(
            QStringLiteral(LUMO_MIME_PACKAGE), data.filePath(QStringLiteral("mime/packages/lumo-imageformats.xml"))));
        QProcess updating;
        updating.start(update, { data.filePath(QStringLiteral("mime")) });
        QVERIFY(updating.waitForFinished(60000));
        QCOMPARE(updating.exitCode(), 0);

        // A child reads the database, so that this process's Qt keeps the system's.
        QStringList samples;
        // The suffixes come from the metadata of the built plug-ins, so samples of a plug-in that
        // is not part of this build are left out of the list.
        const QStringList keys = [] {
            QStringList list;
            const QDir plugins(QStringLiteral(LUMO_BUILD_DIR "/plugins/imageformats"));
            for (const QString &module : plugins.entryList({ QStringLiteral("liblumo_*.so") })) {
                const QJsonObject meta
                    = QPluginLoader(plugins.filePath(module)).metaData().value(QStringLiteral("MetaData")).toObject();
                for (const QJsonValue &key : meta.value(QStringLiteral("Keys")).toArray())
                    list << key.toString();
            }
            return list;
        }();
        QDirIterator it(TestCommon::fixturePath(QString()), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            // The suffix is what follows the last dot, and the comparison distinguishes upper and
            // lower case. Files of other kinds in the fixture tree, such as scripts, are passed
            // over.
            if (keys.contains(QFileInfo(file).suffix()))
                samples << file;
        }
        // Guards against a test that passes because it found nothing, for example with a wrong
        // fixture path or plug-ins without keys.
        QVERIFY(samples.size() > 100);

        QStringList accepted = entryMimeTypes();
        for (const QByteArray &type : QImageReader::supportedMimeTypes())
            accepted << QString::fromLatin1(type);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables are set, so the child sees the merged database alone: the first replaces
        // the system's folders, and the second keeps types the user has installed out of the
        // result.
        env.insert(QStringLiteral("XDG_DATA_DIRS"), data.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.filePath(QStringLiteral("home")));
        child.setProcessEnvironment(env);
        // The test program starts itself; main() recognises the first argument and prints types in
        // place of running tests.
        child.start(QCoreApplication::applicationFilePath(), QStringList { QStringLiteral("--mime-types") } + samples);
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        const QStringList types
            = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Types and samples are matched by position, so the counts have to agree before the loop
        // below pairs them.
        QCOMPARE(types.size(), samples.size());
        // The mismatches are collected and reported together, which shows all the affected samples
        // in one run.
        QStringList wrong;
        for (int i = 0; i < samples.size(); ++i) {
            if (!accepted.contains(types.at(i)))
                wrong << QDir(TestCommon::fixturePath(QString())).relativeFilePath(samples.at(i)) + QStringLiteral(": ")
                        + types.at(i);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
    }
};

int main(int argc, char **argv)
{
    // The child of mimeDatabaseKnowsEverySample: one MIME type a line for the files named.
    if (argc > 1 && qstrcmp(argv[1], "--mime-types") == 0) {
        // Looking up MIME types needs no graphical application, so this branch comes before any
        // preparation for the tests and leaves through its own return. Its output has to hold
        // nothing but the types, as the parent counts the lines.
        QCoreApplication app(argc, argv);
        const QMimeDatabase db;
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", qPrintable(db.mimeTypeForFile(QString::fromLocal8Bit(argv[i])).name()));
        return 0;
    }
    // Called before the application object exists, so that what it sets up is in place when
    // QGuiApplication starts. The test object is declared after the application and is therefore
    // destroyed first, along with its temporary folder.
    TestCommon::prepareApplication();
    QGuiApplication app(argc, argv);
    ToolsTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_tools.moc"
