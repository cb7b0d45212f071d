// EPS through Qt's plug-in loader with the real Ghostscript and pdftops: reading plain and
// MS-DOS EPS, bounding boxes, the size and time bounds, writing through PDF and the converter
// fallbacks, and the capability gate without an application object.
#include "testcommon.h"

#include "eps/epsformat.h"
#include "eps/epsprocess.h"

#include <QBuffer>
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
#include <QStandardPaths>
#include <QTemporaryDir>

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

    void capabilities()
    {
        QImageIOPlugin *plugin = TestCommon::loadPlugin("lumo_eps");
        QVERIFY(plugin);
        const auto rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
        for (const char *key : {"eps", "epsi", "epsf"})
            QCOMPARE(plugin->capabilities(nullptr, key), rw);
        QCOMPARE(plugin->capabilities(nullptr, "EPS"), QImageIOPlugin::Capabilities());
        QBuffer buffer;
        buffer.setData(TestCommon::readFixture("eps/offset.eps"));
        buffer.open(QIODevice::ReadOnly);
        QCOMPARE(plugin->capabilities(&buffer, QByteArray()), QImageIOPlugin::CanRead);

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
            const QStringList args = EPS::renderArguments("out.ppm", box);
            QCOMPARE(args.size(), 12);
            QCOMPARE(args.at(0), QStringLiteral("-sOutputFile=out.ppm"));
            QCOMPARE(args.at(2), sizeArgument);
            QVERIFY(args.contains("-dSAFER"));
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
        QVERIFY(!EPS::render(&file, document, &image, 2000));
        QVERIFY(timer.elapsed() < 15000);
        QVERIFY(image.isNull());
    }

    void pageSize()
    {
        const QPageSize page = EPS::pageSizeFor(QSize(1000, 500), 600);
        QCOMPARE(page.size(QPageSize::Point), QSizeF(120, 60));
        QCOMPARE(EPS::pageSizeFor(QSize(7, 3), 0).size(QPageSize::Point), QSizeF(7, 3));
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
        // A pdftops that records its arguments, then does the real work.
        ProgramPath path({"gs"});
        const QString real = QStandardPaths::findExecutable("pdftops", {"/usr/bin", "/usr/local/bin"});
        QVERIFY(!real.isEmpty());
        const QString log = path.path() + "/args.txt";
        QFile script(path.path() + "/pdftops");
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\nexec '%2' \"$@\"\n").arg(log, real).toLocal8Bit());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        bool ok = false;
        TestCommon::writeImage(testPicture(120, 60), "eps", -1, &ok);
        QVERIFY(ok);
        const QStringList args = QString::fromLocal8Bit(TestCommon::readFile(log)).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(args.size(), 3);
        QCOMPARE(args.at(0), QStringLiteral("-eps"));
        QVERIFY(args.at(1).startsWith(QDir::tempPath()));
        QVERIFY(args.at(1).endsWith(".pdf"));
        QCOMPARE(args.at(2), QStringLiteral("-"));
        QVERIFY(!QFile::exists(args.at(1))); // the temporary PDF is gone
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
};

int main(int argc, char **argv)
{
    TestCommon::prepareApplication();
    if (argc == 2 && qstrcmp(argv[1], noApplicationFlag) == 0)
        return capabilitiesWithoutApplication();
    QGuiApplication app(argc, argv);
    TestEps tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_eps.moc"
