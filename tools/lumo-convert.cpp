// lumo-convert: converts between the image formats Qt can read and write with our plug-ins,
// and describes image files.
//
//   lumo-convert [options] INPUT OUTPUT
//   lumo-convert --info INPUT
//
// Run from the build tree it uses the plug-ins built beside it; elsewhere the installed ones.
#include <QColorSpace>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTextStream>

#include <cstdio>

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "lumo-convert: %s\n", qPrintable(message));
    return 1;
}

// The plug-ins of the build tree go first on the library path when this program is the one
// the build made; Qt's own folders stay behind them.
void preferBuildPlugins(const char *argv0)
{
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (exe.isEmpty())
        exe = QFileInfo(QString::fromLocal8Bit(argv0)).absoluteFilePath();
    const QString buildBin = QDir(QStringLiteral(LUMO_BUILD_BIN_DIR)).canonicalPath();
    const QString buildPlugins = QStringLiteral(LUMO_BUILD_PLUGIN_ROOT);
    if (buildBin.isEmpty() || QFileInfo(exe).canonicalPath() != buildBin
        || !QDir(buildPlugins + QStringLiteral("/imageformats")).exists()) {
        return;
    }
    QStringList paths = QCoreApplication::libraryPaths();
    paths.removeAll(buildPlugins);
    paths.prepend(buildPlugins);
    QCoreApplication::setLibraryPaths(paths);
}

QString describeColorSpace(const QColorSpace &space)
{
    if (!space.isValid())
        return QStringLiteral("none");
    const QString description = space.description();
    return description.isEmpty() ? QStringLiteral("custom (ICC profile)") : description;
}

int printInfo(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return fail(QStringLiteral("%1: %2").arg(path, reader.errorString()));
    QTextStream out(stdout);
    out << "file: " << path << '\n';
    out << "format: " << reader.format() << '\n';
    const QSize size = reader.size();
    if (size.isValid())
        out << "size: " << size.width() << 'x' << size.height() << '\n';
    const int count = reader.imageCount();
    const int loops = reader.loopCount();
    out << "frames: " << count << '\n';
    out << "loop count: " << loops << (loops < 0 ? " (endless)" : "") << '\n';
    int frame = 0;
    QStringList delays;
    while (true) {
        const QImage image = reader.read();
        if (image.isNull()) {
            if (frame == 0)
                return fail(QStringLiteral("%1: %2").arg(path, reader.errorString()));
            break;
        }
        if (frame == 0) {
            out << "image format: " << QVariant::fromValue(image.format()).toString() << '\n';
            out << "depth: " << image.depth() << '\n';
            out << "colour space: " << describeColorSpace(image.colorSpace()) << '\n';
            out << "resolution: " << image.dotsPerMeterX() << 'x' << image.dotsPerMeterY() << " dots per metre\n";
            const QStringList keys = image.textKeys();
            for (const QString &key : keys) {
                QString value = image.text(key);
                if (value.size() > 200)
                    value = value.left(200) + QStringLiteral("… (%1 characters)").arg(image.text(key).size());
                out << "text " << key << ": " << value.replace('\n', QStringLiteral("\\n")) << '\n';
            }
        }
        delays << QString::number(reader.nextImageDelay());
        ++frame;
        if (!reader.supportsAnimation() || frame >= 10000 || !reader.canRead())
            break;
    }
    if (frame > 1)
        out << "delays (ms): " << delays.join(QLatin1Char(' ')) << '\n';
    return 0;
}

QString numberedPath(const QString &output, int frame)
{
    const QFileInfo info(output);
    const QString suffix = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    return info.path() + QLatin1Char('/') + info.completeBaseName()
        + QStringLiteral("-%1").arg(frame, 4, 10, QLatin1Char('0')) + suffix;
}

bool writeImage(const QImage &image, const QString &path, const QByteArray &format, int quality, QString *error)
{
    QImageWriter writer(path, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, writer.errorString());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    preferBuildPlugins(argv[0]);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumo-convert"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Converts images between the formats Qt reads and writes."));
    parser.addHelpOption();
    const QCommandLineOption info(QStringLiteral("info"), QStringLiteral("Describe INPUT and exit."));
    const QCommandLineOption quality(QStringLiteral("quality"), QStringLiteral("Writer quality, 0 to 100."),
                                     QStringLiteral("N"));
    const QCommandLineOption frame(QStringLiteral("frame"), QStringLiteral("Convert frame N (from 0)."),
                                   QStringLiteral("N"));
    const QCommandLineOption allFrames(QStringLiteral("all-frames"),
                                       QStringLiteral("Convert every frame, to OUTPUT-0000.ext, OUTPUT-0001.ext, ..."));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("Output format key (default: from OUTPUT's suffix)."),
                                    QStringLiteral("KEY"));
    const QCommandLineOption inputFormat(QStringLiteral("input-format"),
                                         QStringLiteral("Input format key (default: detected)."),
                                         QStringLiteral("KEY"));
    parser.addOptions({info, quality, frame, allFrames, format, inputFormat});
    parser.addPositionalArgument(QStringLiteral("INPUT"), QStringLiteral("The image to read."));
    parser.addPositionalArgument(QStringLiteral("OUTPUT"), QStringLiteral("The image to write."));
    parser.process(app);
    const QStringList args = parser.positionalArguments();

    if (parser.isSet(info)) {
        if (args.size() != 1)
            return fail(QStringLiteral("--info takes one INPUT"));
        return printInfo(args.at(0));
    }
    if (args.size() != 2)
        return fail(QStringLiteral("usage: lumo-convert [options] INPUT OUTPUT (see --help)"));

    bool ok = true;
    int q = -1;
    if (parser.isSet(quality)) {
        q = parser.value(quality).toInt(&ok);
        if (!ok || q < 0 || q > 100)
            return fail(QStringLiteral("--quality takes a number from 0 to 100"));
    }
    int wanted = 0;
    if (parser.isSet(frame)) {
        wanted = parser.value(frame).toInt(&ok);
        if (!ok || wanted < 0)
            return fail(QStringLiteral("--frame takes a frame number from 0"));
    }
    const QByteArray outFormat = parser.value(format).toLatin1();
    const QString input = args.at(0);
    const QString output = args.at(1);

    QImageReader reader(input, parser.value(inputFormat).toLatin1());
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return fail(QStringLiteral("cannot read %1: %2").arg(input, reader.errorString()));

    QString error;
    if (parser.isSet(allFrames)) {
        int n = 0;
        for (;; ++n) {
            const QImage image = reader.read();
            if (image.isNull())
                break;
            if (!writeImage(image, numberedPath(output, n), outFormat, q, &error))
                return fail(error);
            if (!reader.supportsAnimation() || !reader.canRead())
            {
                ++n;
                break;
            }
        }
        if (n == 0)
            return fail(QStringLiteral("cannot read %1: %2").arg(input, reader.errorString()));
        std::printf("%s: %d frame(s) written as %s\n", qPrintable(input), n, qPrintable(numberedPath(output, 0)));
        return 0;
    }

    if (wanted > 0 && !reader.jumpToImage(wanted)) {
        // Not every reader jumps: step through the frames instead.
        for (int i = 0; i < wanted; ++i) {
            if (reader.read().isNull())
                return fail(QStringLiteral("%1 has no frame %2: %3").arg(input).arg(wanted).arg(reader.errorString()));
        }
    }
    const QImage image = reader.read();
    if (image.isNull())
        return fail(QStringLiteral("cannot read %1: %2").arg(input, reader.errorString()));
    if (!writeImage(image, output, outFormat, q, &error))
        return fail(error);
    return 0;
}
