// The generic libFuzzer driver: one build per format, with the handler class and its header
// given by the build. Each input is fed through the handler the way a host drives it: the read
// test, the options, then read() frame after frame, the frame jumps and a second pass.
#include LUMO_FUZZ_HEADER

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cstdint>
#include <memory>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "minimal");
    qputenv("QT_LOGGING_RULES", "*.debug=true");
    // Qt's own plug-ins stay reachable for the readers that hand work to them (ICO/CUR frames).
    QCoreApplication::setLibraryPaths({QStringLiteral(LUMO_QT_PLUGIN_DIR)});
    static QGuiApplication app(*argc, *argv);
    qInstallMessageHandler(silence);
    // A host's usual cap: refusals of larger images are part of what is fuzzed.
    QImageReader::setAllocationLimit(256);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);

    auto handler = std::make_unique<LUMO_FUZZ_HANDLER>();
    handler->setDevice(&buffer);
    handler->canRead();
    for (auto option : {QImageIOHandler::Size, QImageIOHandler::ImageFormat, QImageIOHandler::Description}) {
        if (handler->supportsOption(option))
            handler->option(option);
    }
    const int count = handler->imageCount();
    handler->loopCount();

    QImage image;
    for (int frame = 0; frame < 8; ++frame) {
        if (!handler->read(&image))
            break;
        handler->nextImageDelay();
        handler->currentImageNumber();
    }
    if (count > 1 && handler->jumpToImage(count - 1))
        handler->read(&image);
    if (handler->jumpToImage(0))
        handler->read(&image);
    return 0;
}
