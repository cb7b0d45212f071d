// SPDX-License-Identifier: MIT
// EPS through Qt's plug-in loader with the real Ghostscript and pdftops: reading plain and
// MS-DOS EPS, bounding boxes, the size and time bounds, writing through PDF and the converter
// fallbacks, and the capability gate without an application object.
#include "testcommon.h"

#include "eps/epsformat.h"
#include "eps/epsprocess.h"
#include "eps/epssandbox.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QPainter>
#include <QPluginLoader>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

// AddressSanitizer keeps freed blocks resident for a while, so the peak memory of this process
// says nothing about what the reader holds at once under it.
#if defined(__SANITIZE_ADDRESS__)
#define LUMO_PEAK_MEMORY_MEANINGFUL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_PEAK_MEMORY_MEANINGFUL 0
#endif
#endif
#ifndef LUMO_PEAK_MEMORY_MEANINGFUL
#define LUMO_PEAK_MEMORY_MEANINGFUL 1
#endif

namespace {

const char *const noApplicationFlag = "--capabilities-without-application";

// Runs in a child process of this test, before any application object exists: prints the
// capabilities for a key and for an empty key on an EPS buffer.
int capabilitiesWithoutApplication()
{
    QPluginLoader loader(TestCommon::pluginPath("lumo_eps"));
    auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    if (!plugin)
        return 100;
    QBuffer buffer;
    buffer.setData("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n");
    buffer.open(QIODevice::ReadWrite);
    return int(plugin->capabilities(&buffer, "eps")) * 10 + int(plugin->capabilities(&buffer, QByteArray()));
}

const char *const readLoopingFlag = "--read-looping-file";

// Runs in a child process of this test: reads the never-ending EPS program until it is killed.
int readLoopingFile(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QImageReader reader(TestCommon::fixturePath("eps/loop.eps"));
    return reader.read().isNull() ? 1 : 0;
}

// A process as /proc/<pid>/stat shows it.
struct ProcessInfo
{
    qint64 pid = 0;
    qint64 parent = 0;
    qint64 group = 0;
    char state = 0;
    QByteArray name;
};

std::optional<ProcessInfo> processInfo(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // pid (name) state parent group ...; the name may hold spaces and parentheses.
    const QByteArray stat = file.readAll();
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 3)
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.name = stat.mid(open + 1, close - open - 1);
    info.state = fields.at(0).isEmpty() ? 0 : fields.at(0).at(0);
    info.parent = fields.at(1).toLongLong();
    info.group = fields.at(2).toLongLong();
    return info;
}

std::optional<ProcessInfo> childNamed(qint64 parent, const QByteArray &name)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const auto info = processInfo(pid);
        if (info && info->parent == parent && info->name == name)
            return info;
    }
    return std::nullopt;
}

// Peak resident sizes in KiB: of this process, and of the largest child it has waited for.
qint64 peakResidentKiB(int who)
{
    struct rusage usage = {};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

// A temporary folder of the test's own as this process's (TMPDIR, which QDir::tempPath() reads),
// so that looking for leftovers there is not confused by other programs.
class HostTemporaryFolder
{
public:
    // With a path, that folder (which need not exist) instead of a fresh one.
    explicit HostTemporaryFolder(const QString &path = QString())
        : m_wasSet(qEnvironmentVariableIsSet("TMPDIR"))
        , m_old(qgetenv("TMPDIR"))
        , m_path(path.isEmpty() ? m_dir.path() : path)
    {
        qputenv("TMPDIR", QFile::encodeName(m_path));
    }
    ~HostTemporaryFolder()
    {
        if (m_wasSet)
            qputenv("TMPDIR", m_old);
        else
            qunsetenv("TMPDIR");
    }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    bool m_wasSet;
    QByteArray m_old;
    QString m_path;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when there is none.
qint64 ownStatusKiB(const QByteArray &field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts this process's peak resident size afresh (Linux: "5" to clear_refs), so that VmHWM
// tells the peak of what follows.
bool resetOwnPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1 && file.flush();
}

// The private folders of renderings in the host's temporary folder.
QStringList renderFolders()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("lumo-eps-*")}, QDir::Dirs | QDir::Hidden);
}

// Everything written to this process's standard error while it lives goes to a file.
class ErrorOutputCapture
{
public:
    ErrorOutputCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~ErrorOutputCapture() { restore(); }
    // Restores standard error; the bytes that went to the file.
    qint64 restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
        return QFileInfo(m_file.fileName()).size();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

// An EPS file around a PostScript program, with the box 0 0 width height.
QByteArray epsProgram(const QByteArray &program, int width = 64, int height = 8)
{
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + QByteArray::number(width) + ' '
        + QByteArray::number(height) + "\n" + program + "\n";
}

// Whether the address-space limit reaches a confined program here: user-mode emulators accept
// the call and ignore it. The program reports what it was given through its private folder.
bool addressSpaceLimitApplies(qint64 bytes)
{
    EPS::ProcessLimits limits;
    limits.addressSpace = bytes;
    EPS::ConfinedProcess process(limits);
    if (!process.start(QStringLiteral("/bin/sh"), {"-c", "cat /proc/self/limits > \"$1/limits\"", "sh", process.privateDir()},
                       10000))
        return false;
    process.finish(10000);
    const QRegularExpression line("Max address space +(\\d+) +(\\d+)");
    const auto match = line.match(QString::fromLatin1(TestCommon::readFile(process.filePath("limits"))));
    return match.hasMatch() && match.captured(1).toLongLong() == bytes;
}

// A folder holding links to only some of the converter programs, to put alone on PATH.
class ProgramPath
{
public:
    explicit ProgramPath(const QStringList &programs)
    {
        for (const QString &program : programs) {
            const QString found = QStandardPaths::findExecutable(program);
            if (!found.isEmpty())
                QFile::link(found, m_dir.path() + QLatin1Char('/') + program);
        }
        m_old = qgetenv("PATH");
        qputenv("PATH", m_dir.path().toLocal8Bit());
    }
    ~ProgramPath() { qputenv("PATH", m_old); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

// The MS-DOS wrapper of dos-preview-first.eps (TIFF preview, then the PostScript section) with
// its section's offset and length replaced, for the inconsistent variants.
QByteArray dosVariant(qint64 offset, qint64 length)
{
    QByteArray data = TestCommon::readFixture("eps/dos-preview-first.eps");
    const auto put = [&data](int at, qint64 value) {
        for (int i = 0; i < 4; ++i)
            data[at + i] = char(quint32(value) >> (8 * i));
    };
    put(4, offset);
    put(8, length);
    return data;
}

// Offset and length of the PostScript section of an MS-DOS EPS file.
QPair<qint64, qint64> dosSection(const QByteArray &data)
{
    const auto get = [&data](int at) {
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value |= quint32(uchar(data.at(at + i))) << (8 * i);
        return qint64(qint32(value));
    };
    return {get(4), get(8)};
}

QImage testPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, width / 2, height / 2, Qt::red);
    p.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
    p.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
    p.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::white);
    return image;
}

// Sets an environment variable of this process for its lifetime, then restores it.
class EnvironmentVariable
{
public:
    EnvironmentVariable(const char *name, const QByteArray &value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvironmentVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

void writeScript(const QString &path, const QString &text)
{
    QFile script(path);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(text.toLocal8Bit());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Everything an outside program finds in its environment, sorted: nothing of the host's.
// The PATH starts with the program's own folder, unless it is one of the system's.
QStringList expectedEnvironment(const QString &folder, const QString &programFolder = QString())
{
    QStringList expected { "HOME=" + folder, "LC_ALL=C",
        "PATH=" + (programFolder.isEmpty() ? QString() : programFolder + ":") + "/usr/local/bin:/usr/bin:/bin",
        "TEMP=" + folder, "TMP=" + folder, "TMPDIR=" + folder };
    expected.sort();
    return expected;
}

// A character device like /dev/full (1, 7) of the test's own, in dir; empty when the system
// refuses to make one (no privilege, or a file system mounted nodev).
QString privateFullDevice(const QTemporaryDir &dir)
{
    const QString path = dir.filePath("full");
    if (::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        return QString();
    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || probe.write("x", 1) == 1) {
        QFile::remove(path);
        return QString();
    }
    return path;
}

// Sets the modification time of path to seconds ago.
bool makeOlder(const QString &path, qint64 seconds)
{
    const QDateTime when = QDateTime::currentDateTime().addSecs(-seconds);
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(when.toSecsSinceEpoch());
    times[0].tv_usec = times[1].tv_usec = 0;
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

// The process id of a process that has ended: one of our own children, waited for.
qint64 endedProcessId()
{
    QProcess done;
    done.start(QStringLiteral("/bin/true"));
    done.waitForFinished(10000);
    return done.processId() > 0 ? done.processId() : qint64(0x3ffffff0);
}

// The mean difference of two images' channels, in steps of 255.
double meanDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size() || x.isNull())
        return 255;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const QRgb *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            sum += qAbs(qRed(p[col]) - qRed(q[col])) + qAbs(qGreen(p[col]) - qGreen(q[col]))
                + qAbs(qBlue(p[col]) - qBlue(q[col]));
    }
    return sum / (3.0 * x.width() * x.height());
}

// The built command-line tools; empty when the build has none.
QString toolPath(const QString &name)
{
#ifdef LUMO_TOOLS_DIR
    const QString path = QStringLiteral(LUMO_TOOLS_DIR "/") + name;
    return QFileInfo(path).isExecutable() ? path : QString();
#else
    Q_UNUSED(name);
    return QString();
#endif
}

// The folders of renderings of one process, in the host's temporary folder.
QStringList foldersOf(qint64 pid)
{
    return QDir(QDir::tempPath()).entryList({ "lumo-eps-" + QString::number(pid) + "-*" }, QDir::Dirs | QDir::Hidden);
}

} // namespace

class TestEps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Rendering and writing run Ghostscript or pdftops; where no child process can start,
        // those functions skip and the checks that start nothing still run.
        if (TestCommon::canStartChildProcesses() && (!TestCommon::haveTool("gs") || !TestCommon::haveTool("pdftops")))
            QFAIL("gs and pdftops are needed (Debian's ghostscript and poppler-utils)");
    }

    void readTest_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("expected");
        QTest::newRow("adobe line") << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n") << true;
        QTest::newRow("inside the line") << QByteArray("xx %!PS-Adobe-2.0\n") << true;
        QTest::newRow("plain postscript") << QByteArray("%!\n%%BoundingBox: 0 0 1 1\n") << false;
        QTest::newRow("on the second line") << QByteArray("%!\n%!PS-Adobe-3.0\n") << false;
        QTest::newRow("beyond 64 bytes") << QByteArray(70, ' ') + "%!PS-Adobe-3.0\n" << false;
        // The 30-byte binary header holds no newline, so the section's first line is in reach.
        QTest::newRow("ms-dos header") << TestCommon::readFixture("eps/dos.eps") << true;
        // A TIFF preview before the PostScript: the first line is binary, the header decides.
        QTest::newRow("ms-dos, preview first") << TestCommon::readFixture("eps/dos-preview-first.eps") << true;
        QTest::newRow("ms-dos, preview last") << TestCommon::readFixture("eps/dos-preview-last.eps") << true;
        const QByteArray dos = TestCommon::readFixture("eps/dos-preview-first.eps");
        const auto section = dosSection(dos);
        QTest::newRow("ms-dos, section to the end") << dosVariant(section.first, dos.size() - section.first) << true;
        QTest::newRow("ms-dos, length 0 (the rest)") << dosVariant(section.first, 0) << true;
        QTest::newRow("ms-dos, one byte too long") << dosVariant(section.first, dos.size() - section.first + 1)
                                                   << false;
        QTest::newRow("ms-dos, negative length") << dosVariant(section.first, -1) << false;
        QTest::newRow("ms-dos, offset past the end") << dosVariant(dos.size() + 10, 10) << false;
        QTest::newRow("ms-dos, offset at the end") << dosVariant(dos.size(), 0) << false;
        QTest::newRow("ms-dos, negative offset") << dosVariant(-4, 10) << false;
        // Pointing at the TIFF preview, and at the section's "%!PS-Adobe" one byte late.
        QTest::newRow("ms-dos, section not postscript") << dosVariant(30, 100) << false;
        QTest::newRow("ms-dos, section off by one") << dosVariant(section.first + 1, section.second - 1) << false;
        QTest::newRow("ms-dos, header only") << dos.left(12) << false;
    }
    void readTest()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, expected);
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QCOMPARE(reader.canRead() && reader.format() == "eps", expected);
        QCOMPARE(buffer.pos(), qint64(0));
    }

    void capabilitiesWithoutApplicationObject()
    {
        // Without an application object: nothing, even for the key. Checked in a child
        // process of this test, started before any application object exists.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(noApplicationFlag)});
        // A cross-built test under an emulator can start its own program only where the
        // kernel hands foreign programs to the emulator.
        if (!child.waitForStarted(30000) && child.error() == QProcess::FailedToStart)
            QSKIP("this machine cannot run the test's own program as a child");
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
    }

    void rendering_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::newRow("imagemagick") << "imagemagick" << QSize(40, 30);
        QTest::newRow("box away from the origin") << "offset" << QSize(100, 50);
        QTest::newRow("fractional box") << "fractional" << QSize(100, 50);
        QTest::newRow("deferred box") << "atend" << QSize(100, 50);
        // Ends with a showpage of its own, so the interpreter leaves a second page.
        QTest::newRow("imagemagick level 3") << "imagemagick3" << QSize(24, 16);
    }
    void rendering()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QImageReader reader(TestCommon::fixturePath("eps/" + file + ".eps"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), size);
        // Ghostscript's own rendering of the same box on a white page; ours paints the page
        // (255, 255, 254) first, hence a tolerance of one step.
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath("eps/ref-" + file + ".png")), 1);
        // What the options said before the read, from the header and the box alone.
        QImageReader again(TestCommon::fixturePath("eps/" + file + ".eps"));
        QCOMPARE(again.size(), image.size());
        QCOMPARE(again.imageFormat(), image.format());
    }

    void msDosPreviews_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reference");
        QTest::newRow("preview first") << "dos-preview-first" << "imagemagick3";
        QTest::newRow("preview last") << "dos-preview-last" << "imagemagick";
        QTest::newRow("no preview") << "dos" << "offset";
    }
    void msDosPreviews()
    {
        // Found by content, from a file and from a pipe; the read test, the size and the
        // format agree with what the read gives, and the pixels with Ghostscript's own
        // rendering of the PostScript section on its own.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QString, file);
        QFETCH(QString, reference);
        const QString path = TestCommon::fixturePath("eps/" + file + ".eps");
        const QImage expected(TestCommon::fixturePath("eps/ref-" + reference + ".png"));
        QFile device(path);
        QVERIFY(device.open(QIODevice::ReadOnly));
        TestCommon::SequentialDevice pipe(TestCommon::readFile(path), 7);
        for (QIODevice *source : {static_cast<QIODevice *>(&device), static_cast<QIODevice *>(&pipe)}) {
            QImageReader reader(source);
            QVERIFY(reader.canRead());
            QCOMPARE(reader.format(), QByteArray("eps"));
            const QSize size = reader.size();
            const QImage::Format format = reader.imageFormat();
            const QImage image = reader.read();
            QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(size, image.size());
            QCOMPARE(format, image.format());
            LUMO_COMPARE_IMAGES(image, expected, 1);
        }
    }

    void inconsistentMsDosHeaders_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        const QByteArray dos = TestCommon::readFixture("eps/dos-preview-first.eps");
        const auto section = dosSection(dos);
        QTest::newRow("section past the end") << dosVariant(section.first, dos.size() - section.first + 1)
                                              << "PostScript section of MS-DOS EPS file lies outside the file";
        QTest::newRow("negative length") << dosVariant(section.first, -20)
                                         << "PostScript section of MS-DOS EPS file lies outside the file";
        QTest::newRow("offset past the end") << dosVariant(dos.size() + 10, 10) << "cannot seek in MS-DOS EPS file";
        QTest::newRow("offset at the end") << dosVariant(dos.size(), 0) << "PostScript code has less than 2 bytes.";
        QTest::newRow("preview, not postscript")
            << dosVariant(30, 100) << "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
        QTest::newRow("cut inside the section")
            << dos.left(dos.size() - 100) << "PostScript section of MS-DOS EPS file lies outside the file";
    }
    void inconsistentMsDosHeaders()
    {
        // Read with the key given, so the read test does not stand in the way: the read
        // itself refuses, before any interpreter starts, and the options answer nothing.
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        ProgramPath none({});
        QLoggingCategory::setFilterRules("ox.imageformats.plugins.eps.debug=true");
        TestCommon::MessageCapture capture;
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "eps");
        const QSize size = reader.size();
        const QImage image = reader.read();
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(image.isNull());
        QVERIFY(!size.isValid());
        QVERIFY2(capture.containsMatch(QtDebugMsg, "^" + QRegularExpression::escape(message)),
                 qPrintable(capture.messages(QtDebugMsg).join(" | ")));
        QVERIFY(!capture.containsMatch(QtWarningMsg, "gs"));
    }

    void msDosWrapper()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        // The PostScript section at offset 30 and exactly its length are sent: the bytes after
        // it would paint the whole page red.
        const QImage image = QImage(TestCommon::fixturePath("eps/dos.eps"), "eps");
        QVERIFY(!image.isNull());
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath("eps/ref-offset.png")), 1);
    }

    void sequentialDevice()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        TestCommon::SequentialDevice pipe(TestCommon::readFixture("eps/offset.eps"));
        QImageReader reader(&pipe, "eps");
        const QImage image = reader.read();
        QVERIFY(!image.isNull());
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath("eps/ref-offset.png")), 1);
    }

    void sequentialDeviceWithLateBox()
    {
        // A pipe is looked at in its first 64 KiB for the box, then as far as the smallest cap:
        // a box after 100 KiB of comments is found, and the document reads as from a file.
        LUMO_REQUIRE_CHILD_PROCESSES();
        HostTemporaryFolder host;
        QByteArray data = "%!PS-Adobe-3.0 EPSF-3.0\n";
        while (data.size() < 100 * 1024)
            data += "% a comment line that a long prologue might hold, again and again\n";
        data += TestCommon::readFixture("eps/offset.eps").mid(int(qstrlen("%!PS-Adobe-3.0 EPSF-3.0\n")));
        TestCommon::SequentialDevice pipe(data, 4096);
        QImageReader reader(&pipe, "eps");
        QCOMPARE(reader.size(), QSize(100, 50));
        LUMO_COMPARE_IMAGES(reader.read(), QImage(TestCommon::fixturePath("eps/ref-offset.png")), 1);
        QCOMPARE(renderFolders(), QStringList());
    }

    void boundingBoxLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QString>("sizeArgument");
        QTest::newRow("fractional") << QByteArray("%%BoundingBox: 10.7 20.2 110.9 70.8\n") << true
                                    << QByteArray("\n-10 -20 translate\n") << "-g100x50";
        QTest::newRow("letter") << QByteArray("%%BoundingBox: 0 0 612 792") << true
                                << QByteArray("\n0 0 translate\n") << "-g612x792";
        QTest::newRow("negative") << QByteArray("%%BoundingBox: -5.5 -3 10 10") << true
                                  << QByteArray("\n5 3 translate\n") << "-g15x13";
        QTest::newRow("atend") << QByteArray("%%BoundingBox: (atend)") << false << QByteArray() << QString();
        QTest::newRow("three numbers") << QByteArray("%%BoundingBox: 1 2 3") << false << QByteArray() << QString();
        QTest::newRow("other comment") << QByteArray("%%HiResBoundingBox: 0 0 1 1") << false << QByteArray()
                                       << QString();
        QTest::newRow("out of range") << QByteArray("%%BoundingBox: 0 0 1e30 1") << false << QByteArray()
                                      << QString();
    }
    void boundingBoxLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(QByteArray, prefix);
        QFETCH(QString, sizeArgument);
        EPS::BoundingBox box;
        QCOMPARE(EPS::parseBoundingBoxLine(line.constData(), &box), ok);
        if (ok) {
            QCOMPARE(EPS::translationPrefix(box), prefix);
            const QStringList args = EPS::renderArguments("out.ppm", "in.ps", box);
            QCOMPARE(args.size(), 13);
            QCOMPARE(args.at(0), QStringLiteral("-sOutputFile=out.ppm"));
            QCOMPARE(args.at(2), sizeArgument);
            QVERIFY(args.contains("-dSAFER"));
            QCOMPARE(args.at(6), QStringLiteral("-sDEVICE=ppmraw"));
            // The document comes from its file, between the background and the closing page.
            QCOMPARE(args.mid(9, 2), QStringList({ "-f", "in.ps" }));
            QCOMPARE(args.mid(11), QStringList({ "-c", "showpage quit" }));
            // The box's own size asks for no resolution of its own.
            QCOMPARE(EPS::renderArguments("out.ppm", "in.ps", box, QSize(int(box.width()), int(box.height()))), args);
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        QTest::newRow("not eps") << QByteArray("GIF89a") << "not an EPS file!";
        QTest::newRow("one byte") << QByteArray("%") << "EPS file has less than 2 bytes.";
        QTest::newRow("no bounding box") << TestCommon::readFixture("eps/nobbox.eps") << "no bounding box found!";
        QTest::newRow("dos magic") << QByteArray("\xC5\xD0\xD3\xC7", 4) << "wrong magic for potential MS-DOS EPS file!";
        QTest::newRow("dos short") << QByteArray("\xC5\xD0\xD3\xC6\x1E\0\0", 7) << "cannot read offset of MS-DOS EPS file";
        QTest::newRow("dos not postscript")
            << QByteArray("\xC5\xD0\xD3\xC6\x0C\0\0\0\x05\0\0\0hello", 17)
            << "supposed Postscript code of a MS-DOS EPS file doe not start with %!.";
    }
    void refusals()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        QLoggingCategory::setFilterRules("ox.imageformats.plugins.eps.debug=true");
        QImage image;
        {
            TestCommon::MessageCapture capture;
            image = TestCommon::readImage(data, "eps");
            QLoggingCategory::setFilterRules(QString());
            // The message itself, at debug level in the plug-in's category.
            QVERIFY2(capture.contains(QtDebugMsg, message), qPrintable(capture.messages(QtDebugMsg).join(" | ")));
        }
        QVERIFY(image.isNull());
    }

    void oversizedBoxesStartNoInterpreter_data()
    {
        QTest::addColumn<QByteArray>("box");
        QTest::addColumn<QString>("warning");
        QTest::newRow("huge") << QByteArray("0 0 200000 200000") << "too large";
        QTest::newRow("beyond the limit") << QByteArray("0 0 8000 8000") << "too large";
        QTest::newRow("empty") << QByteArray("10 10 10 50") << "no area";
        QTest::newRow("inverted") << QByteArray("100 100 0 0") << "no area";
    }
    void oversizedBoxesStartNoInterpreter()
    {
        QFETCH(QByteArray, box);
        QFETCH(QString, warning);
        // With no gs on PATH a start would warn differently: the size check comes first.
        ProgramPath none({});
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(128);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        const QImage image = TestCommon::readImage("%!PS-Adobe-3.0\n%%BoundingBox: " + box + "\n", "eps");
        QImageReader::setAllocationLimit(old);
        QVERIFY(image.isNull());
    }

    void missingInterpreter()
    {
        ProgramPath none({});
        QTest::ignoreMessage(QtWarningMsg, "Couldn't find gs exectuable (from GhostScript) in PATH.");
        QVERIFY(QImage(TestCommon::fixturePath("eps/offset.eps"), "eps").isNull());
    }

    void unusableTemporaryFolder()
    {
        // A TMPDIR that does not exist: nothing is made elsewhere instead, the read fails.
        HostTemporaryFolder missing(QStringLiteral("/nonexistent/lumo-eps-test"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not create the temporary file"));
        QVERIFY(QImage(TestCommon::fixturePath("eps/offset.eps"), "eps").isNull());
    }

    void loopingProgramIsStopped()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFile file(TestCommon::fixturePath("eps/loop.eps"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        EPS::Document document;
        QVERIFY(EPS::parseDocument(&file, &document));
        QImage image;
        QElapsedTimer timer;
        timer.start();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("gs did not finish rendering within 2 seconds"));
        QVERIFY(!EPS::render(&file, document, &image, QSize(), 2000));
        QVERIFY(timer.elapsed() < 15000);
        QVERIFY(image.isNull());
    }

    void confinedProcess()
    {
        // What a confined program is given: a private temporary folder named by TMPDIR, TEMP
        // and TMP, the limits, a process group of its own; the folder goes when the run ends.
        LUMO_REQUIRE_CHILD_PROCESSES();
        EPS::ProcessLimits limits;
        limits.addressSpace = qint64(300) << 20;
        limits.fileSize = qint64(5) << 20;
        QString folder;
        {
            EPS::ConfinedProcess process(limits);
            QVERIFY(process.hasPrivateDir());
            folder = process.privateDir();
            QVERIFY(folder.startsWith(QDir::tempPath() + "/lumo-eps-"));
            QVERIFY(QDir(folder).isEmpty());
            QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup),
                     QFile::Permissions());
            // The folder comes as an argument, so that nothing lands elsewhere if TMPDIR is wrong.
            const QString script = QStringLiteral(
                "cat /proc/self/limits > \"$1/limits\" && printf '%s\\n%s\\n%s\\n' \"$TMPDIR\" \"$TEMP\" \"$TMP\" > \"$1/names\""
                " && cut -d' ' -f1,5 /proc/$$/stat > \"$1/group\"");
            QVERIFY(process.start(QStringLiteral("/bin/sh"), {"-c", script, "sh", folder}, 10000));
            QCOMPARE(process.finish(10000), EPS::ConfinedProcess::Finished);
            QCOMPARE(process.exitCode(), 0);
            const QString names = QString::fromLocal8Bit(TestCommon::readFile(process.filePath("names")));
            QCOMPARE(names, folder + '\n' + folder + '\n' + folder + '\n');
            const QString limitTable = QString::fromLatin1(TestCommon::readFile(process.filePath("limits")));
            QVERIFY(limitTable.contains(QRegularExpression("Max file size +5242880 +5242880 +bytes")));
            QVERIFY(limitTable.contains(QRegularExpression("Max core file size +0 +0 ")));
            if (!limitTable.contains(QRegularExpression("Max address space +314572800 +314572800 +bytes")))
                qWarning("the address-space limit does not reach programs here (user-mode emulation?)");
            const QStringList group = QString::fromLatin1(TestCommon::readFile(process.filePath("group"))).split(' ');
            QCOMPARE(group.size(), 2);
            QCOMPARE(group.at(1).trimmed(), group.at(0)); // the leader of a group of its own
            QVERIFY(group.at(0).toLongLong() != ::getpgrp());
        }
        QVERIFY(!QFileInfo::exists(folder));
    }

    void hostTemporaryFolderIsOutOfReach()
    {
        // Ghostscript lets a program work in its temporary folder; that folder is the run's own,
        // so a file planted in the host's stays unread, unchanged and unlisted, while the
        // program's work in its own folder (create, write, rename, read, delete) succeeds.
        LUMO_REQUIRE_CHILD_PROCESSES();
        HostTemporaryFolder host;
        const QByteArray secret = "lumo secret " + QByteArray::number(QRandomGenerator::global()->generate64());
        QTemporaryFile planted(host.path() + "/lumo-planted-XXXXXX");
        QVERIFY(planted.open());
        planted.write(secret);
        planted.flush();
        const QByteArray path = QFile::encodeName(planted.fileName());
        const QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/lumo-planted-*";
        const QByteArray program = "/planted (" + path + ") def\n/pattern (" + pattern + ") def\n" + R"(
/own false def
/.tempfile where not { /own true def } if
/.tempfile where { pop {
  null (w) .tempfile /f exch def /name exch def
  f (written) writestring f closefile
  /renamed name length 1 add string def
  renamed 0 name putinterval renamed name length (x) putinterval
  name renamed renamefile
  renamed (r) file 7 string readstring pop (written) eq
  renamed deletefile
  /own exch def
} stopped { /own false def } if } if
/secret 64 string def
{ planted (r) file secret readstring pop pop } stopped pop
/listed 0 def
{ pattern { pop /listed listed 1 add def } 1024 string filenameforall } stopped pop
{ planted (w) file dup (overwritten) writestring closefile } stopped pop
{ planted deletefile } stopped pop
0 1 63 { /i exch def secret i get 255 div setgray i 0 1 4 rectfill } for
own { 0 1 0 } { 1 0 0 } ifelse setrgbcolor 0 4 64 4 rectfill
listed 0 gt { 0 0 1 setrgbcolor 0 4 8 4 rectfill } if
)";
        const QStringList before = renderFolders();
        const QImage image = TestCommon::readImage(epsProgram(program), "eps");
        QVERIFY(!image.isNull());
        // Rows 0-3: green for its own folder's work (where the interpreter still offers
        // .tempfile to name a file there), blue on the left had it listed the host's.
        QCOMPARE(image.pixel(2, 1), qRgb(0, 255, 0));
        QCOMPARE(image.pixel(40, 1), qRgb(0, 255, 0));
        // Rows 4-7: the planted file's bytes as grey levels, had it been read; black if not.
        for (int x = 0; x < 64; ++x)
            QCOMPARE(image.pixel(x, 6), qRgb(0, 0, 0));
        QCOMPARE(TestCommon::readFile(planted.fileName()), secret);
        QCOMPARE(renderFolders(), before);
        QVERIFY(before.isEmpty());
    }

    void unboundedAllocationFails_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::newRow("strings") << QByteArray("/keep [] def { /keep [ keep 1048576 string ] def } loop");
        // Arrays keep the garbage collector busy: the slowest way to the limit.
        QTest::newRow("arrays") << QByteArray("/keep [] def { /keep [ keep 100000 array ] def } loop");
    }
    void unboundedAllocationFails()
    {
        // A program that allocates without end meets the address-space limit and ends with
        // Ghostscript's VMerror, long before the time bound, and the read fails.
        LUMO_REQUIRE_CHILD_PROCESSES();
        if (!addressSpaceLimitApplies(EPS::AddressSpaceAllowance))
            QSKIP("address-space limits do not reach child processes here (user-mode emulation)");
        QFETCH(QByteArray, program);
        // The warning's reason is what gs said.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("^gs could not render the EPS file \\(Error: /VMerror in"));
        QElapsedTimer timer;
        timer.start();
        const QImage image = TestCommon::readImage(epsProgram(program), "eps");
        const qint64 elapsed = timer.elapsed();
        const qint64 peak = peakResidentKiB(RUSAGE_CHILDREN);
        qInfo("allocation without end: refused after %lld ms; largest gs so far %lld MiB", elapsed, peak / 1024);
        QVERIFY(image.isNull());
        QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
        QVERIFY(peak * 1024 <= EPS::AddressSpaceAllowance + 64 * 8 * EPS::RenderBytesPerPixel);
    }

    void largePageFitsTheLimits()
    {
        // The limits grow with the box: a page of 1.5 million pixels, which the interpreter
        // writes twice (the document's showpage and the closing one), reads.
        LUMO_REQUIRE_CHILD_PROCESSES();
        const QByteArray program = "0 0 1 setrgbcolor 0 0 750 1000 rectfill showpage";
        const QImage image = TestCommon::readImage(epsProgram(program, 1500, 1000), "eps");
        QCOMPARE(image.size(), QSize(1500, 1000));
        QCOMPARE(image.pixel(10, 10), qRgb(0, 0, 255));
        QCOMPARE(image.pixel(900, 500), qRgb(255, 255, 254)); // the background the command line paints
    }

    void errorFloodIsCut()
    {
        // A program that floods its error output: none of it reaches ours, it is never
        // gathered, and past the cap the program is stopped.
        LUMO_REQUIRE_CHILD_PROCESSES();
        const QByteArray program = "/e (%stderr) (w) file def { e (the same complaint, again and again\n) writestring } loop";
        const bool peakReset = resetOwnPeak();
        const qint64 residentBefore = ownStatusKiB("VmRSS");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^gs wrote more than 16777216 bytes of error output"));
        QElapsedTimer timer;
        timer.start();
        QImage image;
        qint64 forwarded = 0;
        {
            ErrorOutputCapture capture;
            image = TestCommon::readImage(epsProgram(program), "eps");
            forwarded = capture.restore();
        }
        const qint64 elapsed = timer.elapsed();
        const qint64 growth = ownStatusKiB("VmHWM") - residentBefore;
        qInfo("error flood: stopped after %lld ms, %lld bytes on our standard error, peak of this process grew by %lld "
              "KiB",
            elapsed, forwarded, growth);
        QVERIFY(image.isNull());
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        QCOMPARE(forwarded, qint64(0));
        // Gathering the output until the stop would take half the cap at least.
        if (LUMO_PEAK_MEMORY_MEANINGFUL && peakReset && residentBefore > 0)
            QVERIFY2(growth * 1024 < EPS::ProcessLimits().errorOutput / 2, qPrintable(QString::number(growth)));
    }

    void oversizedOutputFails_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::newRow("a hundred pages") << QByteArray("0 1 99 { pop showpage } for");
        // Where the interpreter offers no .tempfile to name such a file, pages without end.
        QTest::newRow("a file in its temporary folder")
            << QByteArray("/.tempfile where { pop null (w) .tempfile /f exch def pop /s 65536 string def"
                          " { f s writestring } loop } { { showpage } loop } ifelse");
    }
    void oversizedOutputFails()
    {
        // No file the renderer writes may be larger than the two pages the box needs.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QByteArray, program);
        HostTemporaryFolder host;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^gs wrote a file larger than the bounding box needs"));
        QElapsedTimer timer;
        timer.start();
        const QImage image = TestCommon::readImage(epsProgram(program), "eps");
        QVERIFY(image.isNull());
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(renderFolders(), QStringList()); // removed with what the program wrote
    }

    void killedHostLeavesNoRenderer()
    {
        // A host killed while gs renders a program that never ends takes gs with it.
        LUMO_REQUIRE_CHILD_PROCESSES();
        // A killed host cannot remove its rendering's folder.
        HostTemporaryFolder folder;
        QProcess host;
        host.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(readLoopingFlag)});
        if (!host.waitForStarted(30000) && host.error() == QProcess::FailedToStart)
            QSKIP("this machine cannot run the test's own program as a child");
        std::optional<ProcessInfo> gs;
        QElapsedTimer timer;
        timer.start();
        while (!gs && timer.elapsed() < 30000) {
            QThread::msleep(20);
            gs = childNamed(host.processId(), "gs");
        }
        QVERIFY2(gs, "gs did not start under the reading host");
        const qint64 hostPid = host.processId();
        QCOMPARE(gs->group, gs->pid);
        host.kill();
        QVERIFY(host.waitForFinished(10000));
        timer.restart();
        bool gone = false;
        while (!gone && timer.elapsed() < 10000) {
            const auto now = processInfo(gs->pid);
            gone = !now || now->state == 'Z' || now->name != gs->name;
            if (!gone)
                QThread::msleep(20);
        }
        qInfo("gs ended %lld ms after its host was killed", timer.elapsed());
        QVERIFY(gone);
        // Its folder outlives it; once old enough, the next read removes it.
        const QStringList left = foldersOf(hostPid);
        QCOMPARE(left.size(), 1);
        QVERIFY(makeOlder(QDir(QDir::tempPath()).filePath(left.at(0)), EPS::PrivateFolder::StaleSeconds + 60));
        QVERIFY(!QImage(TestCommon::fixturePath("eps/offset.eps"), "eps").isNull());
        QCOMPARE(foldersOf(hostPid), QStringList());
    }

    void noAllocationLimit()
    {
        // An allocation limit of 0 is no limit: a box over the default 256 MiB (9000 x 9000 at
        // four bytes a pixel) is accepted, and files read.
        const int old = QImageReader::allocationLimit();
        EPS::BoundingBox box;
        box.x2 = 9000;
        box.y2 = 9000;
        QImageReader::setAllocationLimit(256);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("too large to render"));
        const bool withLimit = EPS::isRenderableSize(box);
        QImageReader::setAllocationLimit(0);
        const bool withoutLimit = EPS::isRenderableSize(box);
        QImage image;
        if (TestCommon::canStartChildProcesses())
            image = QImage(TestCommon::fixturePath("eps/offset.eps"), "eps");
        QImageReader::setAllocationLimit(old);
        QVERIFY(!withLimit);
        QVERIFY(withoutLimit);
        LUMO_REQUIRE_CHILD_PROCESSES();
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath("eps/ref-offset.png")), 1);
    }

    void pageSize()
    {
        const QPageSize page = EPS::pageSizeFor(QSize(1000, 500), 600);
        QCOMPARE(page.size(QPageSize::Point), QSizeF(120, 60));
        QCOMPARE(EPS::pageSizeFor(QSize(7, 3), 0).size(QPageSize::Point), QSizeF(7, 3));
        // Sides that round to nothing are one point, not the printer's default paper.
        QCOMPARE(EPS::pageSizeFor(QSize(1, 1), 1200).size(QPageSize::Point), QSizeF(1, 1));
        QCOMPARE(EPS::pageSizeFor(QSize(2400, 3), 1200).size(QPageSize::Point), QSizeF(144, 1));
    }

    void pdfCreator()
    {
        QTemporaryDir dir;
        const QString pdf = dir.filePath("out.pdf");
        QVERIFY(EPS::printToPdf(testPicture(100, 50), pdf));
        QVERIFY(QFileInfo(pdf).size() > 0);
        // The creator entry is read back with poppler's pdfinfo.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QByteArray info;
        QCOMPARE(TestCommon::runTool("pdfinfo", {pdf}, &info), 0);
        QVERIFY2(QRegularExpression("Creator: +Ostra EPS image plugin\n").match(QString::fromUtf8(info)).hasMatch(),
                 info.constData());
    }

    void writeAndReadBack_data()
    {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QString>("command");
        QTest::newRow("pdftops") << QStringList{"pdftops", "gs"} << "Running pdftops with args";
        QTest::newRow("gs fallback") << QStringList{"gs"} << "Failed to start pdftops; trying gs with args";
    }
    void writeAndReadBack()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QStringList, programs);
        QFETCH(QString, command);
        // 1200 x 600 pixels at the printer's 1200 dpi make a 72 x 36 point page.
        const QImage image = testPicture(1200, 600);
        QByteArray eps;
        {
            ProgramPath path(programs);
            QLoggingCategory::setFilterRules("ox.imageformats.plugins.eps.debug=true");
            TestCommon::MessageCapture capture;
            bool ok = false;
            eps = TestCommon::writeImage(image, "eps", -1, &ok);
            QLoggingCategory::setFilterRules(QString());
            QVERIFY(ok);
            QVERIFY(capture.containsMatch(QtDebugMsg, "^" + QRegularExpression::escape(command)));
        }
        QVERIFY(eps.startsWith("%!PS-Adobe"));
        const QImage back = TestCommon::readImage(eps, "eps");
        QCOMPARE(back.size(), QSize(72, 36));
        // The quadrants' colours, away from the edges where rendering may blend; the PDF
        // and PostScript colour handling moves primaries by a few steps.
        const QImage quadrants = testPicture(72, 36);
        for (const QPoint p : {QPoint(18, 9), QPoint(54, 9), QPoint(18, 27), QPoint(54, 27)})
            LUMO_COMPARE_IMAGES(back.copy(QRect(p, QSize(4, 4))), quadrants.copy(QRect(p, QSize(4, 4))), 4);
    }

    void pdftopsCommandLine()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        // A pdftops that records its arguments, working folder and environment, then does the
        // real work; the host's environment holds what must not reach it.
        ProgramPath path({"gs"});
        const QString real = QStandardPaths::findExecutable("pdftops", {"/usr/bin", "/usr/local/bin"});
        QVERIFY(!real.isEmpty());
        const QString log = path.path() + "/args.txt";
        writeScript(path.path() + "/pdftops",
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\npwd >> '%1'\n/usr/bin/env >> '%1'\n"
                           "exec '%2' \"$@\"\n")
                .arg(log, real));
        EnvironmentVariable options("GS_OPTIONS", "-dNOSAFER");
        EnvironmentVariable home("HOME", "/root/lumo-not-here");
        bool ok = false;
        TestCommon::writeImage(testPicture(120, 60), "eps", -1, &ok);
        QVERIFY(ok);
        const QStringList lines = QString::fromLocal8Bit(TestCommon::readFile(log)).split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.size() > 4);
        QCOMPARE(lines.mid(0, 3), QStringList({ "-eps", "image.pdf", "-" }));
        // The PDF lies in a private folder of the temporary folder, the converter's working
        // folder, HOME and TMPDIR; the folder is gone afterwards.
        const QString folder = lines.at(3);
        QVERIFY2(folder.startsWith(
                     QDir::tempPath() + "/lumo-eps-" + QString::number(QCoreApplication::applicationPid()) + "-"),
            qPrintable(folder));
        QVERIFY(!QFileInfo::exists(folder));
        QStringList environment = lines.mid(4);
        environment.removeAll("PWD=" + folder); // set by the shell itself
        environment.sort();
        QCOMPARE(environment, expectedEnvironment(folder, path.path()));
    }

    void noConverter()
    {
        // The writer still tries to start pdftops and gs, which only fails cleanly where child
        // processes can be started at all.
        LUMO_REQUIRE_CHILD_PROCESSES();
        ProgramPath none({});
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "eps");
        QTest::ignoreMessage(QtWarningMsg,
                             "Creating EPS files requires pdftops (from Poppler) or gs (from GhostScript)");
        QVERIFY(!writer.write(testPicture(40, 20)));
        QCOMPARE(data.size(), 0);
    }

    void failedWritesAreReported_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("full disk") << "full"
                                   << "No space left on device";
        QTest::newRow("device that fills up") << "capacity"
                                              << "the device refused the data";
        QTest::newRow("device that fails") << "fails"
                                           << "the device refused the data";
    }
    void failedWritesAreReported()
    {
        // Writing to a buffered file keeps the last bytes in the file's buffer: only its
        // flush tells a full disk. Short and failed writes of other devices count too. The
        // warning gives the device's reason, the system's where it is a file.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QFile full;
        TestCommon::FailingDevice filling(100);
        TestCommon::FailingDevice failing;
        failing.failEveryWrite();
        QIODevice *device = &filling;
        if (kind == "full") {
            const QString node = privateFullDevice(dir);
            if (node.isEmpty())
                QSKIP("no device node can be made here (mknod refused)");
            full.setFileName(node);
            QVERIFY(full.open(QIODevice::WriteOnly));
            device = &full;
        } else if (kind == "fails") {
            device = &failing;
        }
        QImageWriter writer(device, "eps");
        QTest::ignoreMessage(QtWarningMsg, "Writing the EPS data to the device failed: " + reason.toUtf8());
        QVERIFY(!writer.write(testPicture(40, 20)));
        if (kind == "full")
            QVERIFY(QFileInfo(full.fileName()).exists() && !QFileInfo(full.fileName()).isFile());
    }

    void converterThatWritesNothing()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        // A converter that starts, prints nothing and fails: no success is reported.
        ProgramPath path({});
        QFile script(path.path() + "/pdftops");
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 1\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "eps");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("The EPS converter failed"));
        QVERIFY(!writer.write(testPicture(40, 20)));
        QCOMPARE(data.size(), 0);
    }

    void hostileEnvironment_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("GS_OPTIONS=-dNOSAFER") << QByteArray("GS_OPTIONS") << QByteArray("-dNOSAFER");
        QTest::newRow("GS_OPTIONS=-dDELAYSAFER") << QByteArray("GS_OPTIONS") << QByteArray("-dDELAYSAFER");
        QTest::newRow("GS_OPTIONS=--permit-file-read")
            << QByteArray("GS_OPTIONS") << QByteArray("--permit-file-read=/etc/");
        QTest::newRow("GS_OPTIONS=-I/etc") << QByteArray("GS_OPTIONS") << QByteArray("-I/etc");
        QTest::newRow("GS_LIB=/etc") << QByteArray("GS_LIB") << QByteArray("/etc");
        QTest::newRow("GS_FONTPATH=/etc") << QByteArray("GS_FONTPATH") << QByteArray("/etc");
    }
    void hostileEnvironment()
    {
        // A document that tries every way out at once: a shell command through %pipe%, a file
        // written in the host's temporary folder, /etc/passwd read (directly and through the
        // library path) and a variable of the host's environment, the last three painted into
        // its pixels. Whatever the host's environment holds, none of it works.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        HostTemporaryFolder host;
        const QByteArray piped = QFile::encodeName(host.path() + "/piped");
        const QByteArray written = QFile::encodeName(host.path() + "/written");
        EnvironmentVariable hostile(name.constData(), value);
        EnvironmentVariable secret("LUMO_TEST_SECRET", "a host variable");
        const QByteArray program = "/piped (" + piped + ") def /written (" + written + ") def\n" + R"(
{ (%pipe%touch ) piped concatstrings (w) file closefile } stopped pop
{ written (w) file dup (escaped) writestring closefile } stopped pop
/secret 64 string def /got 0 def
{ (/etc/passwd) (r) file secret readstring pop length /got exch def } stopped pop
/lib false def
{ (passwd) findlibfile { closefile pop /lib true def } { pop } ifelse } stopped pop
/env false def
{ (LUMO_TEST_SECRET) getenv { pop /env true def } if } stopped pop
0 1 63 { /i exch def i got lt { secret i get 255 div } { 0 } ifelse setgray i 8 1 4 rectfill } for
lib { 1 0 0 } { 0 1 0 } ifelse setrgbcolor 0 4 64 4 rectfill
env { 0 0 1 } { 0 1 0 } ifelse setrgbcolor 0 0 64 4 rectfill
)";
        const QImage image = TestCommon::readImage(epsProgram(program, 64, 12), "eps");
        QCOMPARE(image.size(), QSize(64, 12));
        for (int x = 0; x < 64; ++x) {
            QCOMPARE(image.pixel(x, 1), qRgb(0, 0, 0)); // /etc/passwd's bytes, had it been read
            QCOMPARE(image.pixel(x, 5), qRgb(0, 255, 0)); // red: found through the library path
            QCOMPARE(image.pixel(x, 10), qRgb(0, 255, 0)); // blue: the host's variable seen
        }
        QVERIFY(!QFileInfo::exists(QFile::decodeName(piped)));
        QVERIFY(!QFileInfo::exists(QFile::decodeName(written)));
        QCOMPARE(renderFolders(), QStringList());
    }

    void programEnvironment()
    {
        // What an outside program finds in its environment is built from nothing.
        LUMO_REQUIRE_CHILD_PROCESSES();
        EnvironmentVariable options("GS_OPTIONS", "-dNOSAFER");
        EnvironmentVariable library("LD_LIBRARY_PATH", "/tmp");
        EPS::ConfinedProcess process { EPS::ProcessLimits() };
        QBuffer output;
        output.open(QIODevice::WriteOnly);
        QVERIFY(process.start(QStringLiteral("/usr/bin/env"), {}, 10000, &output));
        QCOMPARE(process.finish(10000), EPS::ConfinedProcess::Finished);
        QStringList environment = QString::fromLocal8Bit(output.data()).split('\n', Qt::SkipEmptyParts);
        environment.sort();
        QCOMPARE(environment, expectedEnvironment(process.privateDir()));
    }

    void boundedInput_data()
    {
        QTest::addColumn<bool>("pipe");
        QTest::newRow("sparse 10 GiB file") << false;
        QTest::newRow("endless pipe") << true;
    }
    void boundedInput()
    {
        // A document far larger than its box allows is refused: a file by its size, before
        // anything is copied; a pipe once the copy passes the cap, never held in memory.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(bool, pipe);
        HostTemporaryFolder host;
        QTemporaryDir dir;
        const QByteArray header = epsProgram("0 0 1 setrgbcolor 0 0 50 50 rectfill", 100, 100);
        EPS::BoundingBox box;
        box.x2 = box.y2 = 100;
        const qint64 cap = EPS::inputCap(box);
        QCOMPARE(cap, EPS::InputFloor + 100 * 100 * EPS::InputBytesPerPixel);
        const bool peakReset = resetOwnPeak();
        const qint64 residentBefore = ownStatusKiB("VmRSS");
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression("^EPS document is larger than its bounding box allows "
                               "\\(at most "
                + QString::number(cap) + " bytes\\)"));
        QElapsedTimer timer;
        timer.start();
        QImage image;
        qint64 sent = 0;
        if (!pipe) {
            QFile file(dir.filePath("sparse.eps"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(header);
            QVERIFY(file.resize(qint64(10) << 30)); // a hole: nothing on the disk
            file.close();
            image = QImageReader(file.fileName()).read();
        } else {
            // The writing end is a thread of this test that ends after 2 GiB or when the
            // reader closes its end: neither side can wait for ever.
            const QByteArray fifo = QFile::encodeName(dir.filePath("endless"));
            QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
            const int readEnd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
            QVERIFY(readEnd >= 0);
            const int writeEnd = ::open(fifo.constData(), O_WRONLY);
            QVERIFY(writeEnd >= 0);
            ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
            ::signal(SIGPIPE, SIG_IGN);
            QFile in;
            QVERIFY(in.open(readEnd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
            QVERIFY(in.isSequential());
            std::thread writer([writeEnd, &header, &sent] {
                sent = ::write(writeEnd, header.constData(), size_t(header.size()));
                const std::vector<char> spaces(1 << 20, ' ');
                while (sent < (qint64(2) << 30)) {
                    const ssize_t n = ::write(writeEnd, spaces.data(), spaces.size());
                    if (n <= 0)
                        break;
                    sent += n;
                }
                ::close(writeEnd);
            });
            image = QImageReader(&in, "eps").read();
            in.close();
            writer.join();
        }
        const qint64 elapsed = timer.elapsed();
        const qint64 growth = ownStatusKiB("VmHWM") - residentBefore;
        qInfo("refused after %lld ms (%lld bytes sent), peak of this process grew by %lld KiB", elapsed, sent, growth);
        QVERIFY(image.isNull());
        QVERIFY2(elapsed < TestCommon::workBound(20000), qPrintable(QString::number(elapsed)));
        if (pipe)
            QVERIFY(sent > cap && sent < (qint64(2) << 30));
        if (LUMO_PEAK_MEMORY_MEANINGFUL && peakReset && residentBefore > 0)
            QVERIFY2(growth < 32 * 1024, qPrintable(QString::number(growth)));
        QCOMPARE(renderFolders(), QStringList());
    }

    void staleFolders_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("swept");
        QTest::newRow("a gone process's, old") << "gone" << 3600 << true;
        QTest::newRow("a gone process's, recent") << "gone" << 60 << false;
        QTest::newRow("a running process's, old") << "running" << 3600 << false;
        QTest::newRow("this process's, old") << "self" << 3600 << false;
        QTest::newRow("another user's, old") << "user" << 3600 << false;
        QTest::newRow("a link to a folder, old") << "link" << 3600 << false;
    }
    void staleFolders()
    {
        // A folder that a reader killed outright could not remove goes with the next read: by
        // its name, its owner and its age, and only when its process is gone.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QString, owner);
        QFETCH(int, age);
        QFETCH(bool, swept);
        HostTemporaryFolder host;
        QTemporaryDir elsewhere;
        const qint64 pid = owner == "running" ? qint64(1)
            : owner == "self"                 ? QCoreApplication::applicationPid()
                                              : endedProcessId();
        const QString folder = host.path() + "/" + EPS::PrivateFolder::namePrefix(pid) + "Ab12Cd";
        const QString page = (owner == "link" ? elsewhere.path() : folder) + "/page.ppm";
        if (owner == "link")
            QVERIFY(QFile::link(elsewhere.path(), folder));
        else
            QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(page, "P6\n1 1\n255\nabc"));
        if (owner == "user" && ::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0)
            QSKIP("this test cannot give a folder to another user");
        QVERIFY(makeOlder(owner == "link" ? elsewhere.path() : folder, age));
        const QImage image(TestCommon::fixturePath("eps/offset.eps"), "eps");
        QVERIFY(!image.isNull());
        QCOMPARE(!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink(), swept);
        QVERIFY(QFileInfo::exists(page) != swept);
        // The read's own folder is gone in any case.
        QCOMPARE(foldersOf(QCoreApplication::applicationPid()),
            owner == "self" ? QStringList { QFileInfo(folder).fileName() } : QStringList());
    }

    void thumbnailerTimeLimitLeavesNothing()
    {
        // The thumbnailer's worker is killed at its time bound in the middle of a rendering;
        // its supervisor removes the worker's folder as well.
        LUMO_REQUIRE_CHILD_PROCESSES();
        const QString tool = toolPath("lumo-thumbnailer");
        if (tool.isEmpty())
            QSKIP("the command-line tools are not built");
        QTemporaryDir temp;
        QTemporaryDir out;
        QProcess thumbnailer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", temp.path());
        thumbnailer.setProcessEnvironment(environment);
        thumbnailer.start(
            tool, { "--timeout", "1", "-s", "64", TestCommon::fixturePath("eps/loop.eps"), out.filePath("thumb.png") });
        QVERIFY(thumbnailer.waitForFinished(60000));
        QCOMPARE(thumbnailer.exitCode(), 3);
        QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void percentInTemporaryFolder()
    {
        // Ghostscript expands '%' in an output file name; the names it is given are relative
        // to the private folder, so the path of the temporary folder may hold anything.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QTemporaryDir base;
        const QString path = base.path() + "/100% %d %s %%";
        QVERIFY(QDir().mkpath(path));
        HostTemporaryFolder host(path);
        const QImage image(TestCommon::fixturePath("eps/offset.eps"), "eps");
        LUMO_COMPARE_IMAGES(image, QImage(TestCommon::fixturePath("eps/ref-offset.png")), 1);
        TestCommon::SequentialDevice pipe(TestCommon::readFixture("eps/offset.eps"));
        LUMO_COMPARE_IMAGES(QImageReader(&pipe, "eps").read(), image, 0);
        bool ok = false;
        const QByteArray eps = TestCommon::writeImage(testPicture(1200, 600), "eps", -1, &ok);
        QVERIFY(ok);
        QCOMPARE(TestCommon::readImage(eps, "eps").size(), QSize(72, 36));
        QCOMPARE(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void honestConverter_data()
    {
        QTest::addColumn<QString>("middle");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("warning");
        QTest::newRow("pauses 3 s half-way") << "sleep 3" << QString() << QString();
        QTest::newRow("exits 3 after its output") << QString() << "exit 3"
                                                  << "^The EPS converter failed: exit code 3 after";
        QTest::newRow("killed half-way") << "kill -9 $$" << QString()
                                         << "^The EPS converter failed: exit code -1 after";
    }
    void honestConverter()
    {
        // A converter that hands out half of the real pdftops output, then pauses, fails or is
        // killed: the write succeeds with the whole file or fails.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QString, middle);
        QFETCH(QString, end);
        QFETCH(QString, warning);
        ProgramPath path({});
        const QString real = QStandardPaths::findExecutable("pdftops", { "/usr/bin", "/usr/local/bin" });
        QVERIFY(!real.isEmpty());
        const QString whole = path.path() + "/whole.eps";
        writeScript(path.path() + "/pdftops",
            QStringLiteral("#!/bin/sh\n'%1' \"$@\" > '%2' || exit 9\n"
                           "half=$(( $(wc -c < '%2') / 2 ))\nhead -c $half '%2'\n%3\n"
                           "tail -c +$((half + 1)) '%2'\n%4\n")
                .arg(real, whole, middle, end));
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "eps");
        const bool ok = writer.write(testPicture(1200, 600));
        QCOMPARE(ok, warning.isEmpty());
        const QByteArray expected = TestCommon::readFile(whole);
        QVERIFY(expected.size() > 1000);
        QVERIFY(expected.trimmed().endsWith("%%EOF"));
        if (ok)
            QCOMPARE(data, expected);
    }

    void onePixelImage()
    {
        // One pixel at the printer's resolution is a page of one point, read back as one pixel.
        LUMO_REQUIRE_CHILD_PROCESSES();
        QImage pixel(1, 1, QImage::Format_RGB32);
        pixel.fill(Qt::blue);
        bool ok = false;
        const QByteArray eps = TestCommon::writeImage(pixel, "eps", -1, &ok);
        QVERIFY(ok);
        QVERIFY(eps.contains("%%BoundingBox: 0 0 1 1"));
        const QImage back = TestCommon::readImage(eps, "eps");
        QCOMPARE(back.size(), QSize(1, 1));
    }

    void scaledSize_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("tolerance");
        // Mean channel difference from the full rendering scaled smoothly, in steps of 255.
        // Ghostscript samples an image at the device's resolution and draws hard edges,
        // where smooth scaling averages: the vector rows differ along their edges only.
        QTest::newRow("image, half") << "imagemagick" << QSize(20, 15) << 2.0;
        QTest::newRow("image, enlarged") << "imagemagick" << QSize(80, 60) << 2.0;
        QTest::newRow("image, other aspect") << "imagemagick" << QSize(33, 7) << 2.0;
        QTest::newRow("vector, half") << "offset" << QSize(50, 25) << 3.0;
        QTest::newRow("vector, three times") << "offset" << QSize(300, 150) << 3.0;
        QTest::newRow("ms-dos, enlarged") << "dos-preview-first" << QSize(60, 40) << 2.0;
        // Below two device pixels an inch gs cannot set up its halftone screens: such a page is
        // rendered a few times larger and scaled down. At two pixels for the whole page every
        // pixel is an edge, and gs's hard edges at the larger size fall a device pixel off the
        // areas the full rendering averages (a sixth of a pixel here).
        QTest::newRow("image, under two pixels an inch") << "imagemagick" << QSize(2, 1) << 3.0;
        QTest::newRow("vector, under two pixels an inch") << "offset" << QSize(2, 1) << 20.0;
    }
    void scaledSize()
    {
        LUMO_REQUIRE_CHILD_PROCESSES();
        QFETCH(QString, file);
        QFETCH(QSize, size);
        QFETCH(double, tolerance);
        const QString path = TestCommon::fixturePath("eps/" + file + ".eps");
        const QImage full(path, "eps");
        QVERIFY(!full.isNull());
        const QImage expected = full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        TestCommon::SequentialDevice pipe(TestCommon::readFile(path), 7);
        QFile device(path);
        QVERIFY(device.open(QIODevice::ReadOnly));
        for (QIODevice *source : { static_cast<QIODevice *>(&device), static_cast<QIODevice *>(&pipe) }) {
            QImageReader reader(source, "eps");
            QVERIFY(reader.supportsOption(QImageIOHandler::ScaledSize));
            reader.setScaledSize(size);
            QCOMPARE(reader.size(), full.size()); // the file's own size, as before
            const QImage image = reader.read();
            QCOMPARE(image.size(), size);
            const double difference = meanDifference(image, expected);
            qInfo("%s: mean difference %.2f", source == &pipe ? "pipe" : "file", difference);
            QVERIFY2(difference <= tolerance, qPrintable(QString::number(difference)));
        }
    }

    void scaledVectorIsSharp()
    {
        // Four times the box: the edge between the red and the green bar is as sharp as at one
        // pixel a point, where the full rendering scaled up blends across it.
        LUMO_REQUIRE_CHILD_PROCESSES();
        const QString path = TestCommon::fixturePath("eps/offset.eps");
        const QImage full(path, "eps");
        QImageReader reader(path);
        reader.setScaledSize(QSize(400, 200));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(400, 200));
        const QRgb red = full.pixel(20, 40);
        const QRgb green = full.pixel(55, 40);
        QCOMPARE(red, qRgb(255, 0, 0));
        QVERIFY(green != red);
        QCOMPARE(image.pixel(159, 150), red);
        QCOMPARE(image.pixel(160, 150), green);
        const QImage smooth = full.scaled(400, 200, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QVERIFY(smooth.pixel(159, 150) != red || smooth.pixel(160, 150) != green);
    }

    void scaledSizeWithinTheLimit()
    {
        // The allocation limit applies to the size asked for, not to the box.
        LUMO_REQUIRE_CHILD_PROCESSES();
        const int old = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(1);
        QImageReader large(TestCommon::fixturePath("eps/offset.eps"));
        large.setScaledSize(QSize(1000, 500));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("too large to render: 1000 x 500"));
        const QImage refused = large.read();
        QImageReader small(TestCommon::fixturePath("eps/offset.eps"));
        small.setScaledSize(QSize(200, 100));
        const QImage image = small.read();
        QImageReader::setAllocationLimit(old);
        QVERIFY(refused.isNull());
        QCOMPARE(image.size(), QSize(200, 100));
    }

    void interpreterMessages()
    {
        // What gs says about a document it cannot render is the one warning's reason; all of
        // it is in the debug log, and none reaches the host's standard error.
        LUMO_REQUIRE_CHILD_PROCESSES();
        const QByteArray eps = epsProgram("0 0 1 setrgbcolor nosuchoperator");
        QLoggingCategory::setFilterRules("ox.imageformats.plugins.eps.debug=true");
        QImage image;
        qint64 onStandardError = 0;
        QStringList warnings;
        QStringList debug;
        {
            TestCommon::MessageCapture capture;
            ErrorOutputCapture errors;
            image = TestCommon::readImage(eps, "eps");
            onStandardError = errors.restore();
            warnings = capture.messages(QtWarningMsg);
            debug = capture.messages(QtDebugMsg);
        }
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(image.isNull());
        QCOMPARE(onStandardError, qint64(0));
        QCOMPARE(warnings, QStringList { "gs could not render the EPS file (Error: /undefined in nosuchoperator)" });
        QVERIFY2(debug.contains("[gs] Error: /undefined in nosuchoperator"), qPrintable(debug.join(" | ")));

        // A command-line tool that reads it says so in one line of its own.
        const QString tool = toolPath("lumo-convert");
        if (tool.isEmpty())
            QSKIP("the command-line tools are not built");
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("bad.eps"), eps));
        QProcess convert;
        convert.start(tool, { dir.filePath("bad.eps"), dir.filePath("out.png") });
        QVERIFY(convert.waitForFinished(60000));
        QCOMPARE(convert.exitCode(), 1);
        const QStringList lines
            = QString::fromLocal8Bit(convert.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).startsWith("lumo-convert: "), qPrintable(lines.at(0)));
    }
};

int main(int argc, char **argv)
{
    TestCommon::prepareApplication();
    if (argc == 2 && qstrcmp(argv[1], noApplicationFlag) == 0)
        return capabilitiesWithoutApplication();
    if (argc == 2 && qstrcmp(argv[1], readLoopingFlag) == 0)
        return readLoopingFile(argc, argv);
    QGuiApplication app(argc, argv);
    TestEps tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_eps.moc"
