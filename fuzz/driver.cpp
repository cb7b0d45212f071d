// SPDX-License-Identifier: MIT
// The generic libFuzzer driver: one build per format, with the handler class and its header
// given by the build. Each input is fed through the handler the way a host drives it: the read
// test, the options, then read() frame after frame, the frame jumps and a second pass. Formats
// built with LUMO_FUZZ_FILE_DEVICE are driven a second time from a file-like device.
#include LUMO_FUZZ_HEADER

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &)
{
}

#ifdef LUMO_FUZZ_FILE_DEVICE
// A random-access device over the input that is not a QBuffer, for readers that read a file
// piece by piece (and seek in it) instead of viewing an in-memory buffer in place.
class FileLikeDevice : public QIODevice
{
public:
    explicit FileLikeDevice(const QByteArray &data)
        : m_data(data)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return m_data.size(); }
    bool seek(qint64 pos) override
    {
        if (pos < 0 || pos > m_data.size() || !QIODevice::seek(pos))
            return false;
        m_pos = pos;
        return true;
    }

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(m_data.size()) - m_pos);
        if (n <= 0)
            return 0;
        memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};
#endif

void drive(QIODevice *device)
{
    auto handler = std::make_unique<LUMO_FUZZ_HANDLER>();
    handler->setDevice(device);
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
}

// A host that asks for a thumbnail: a third of the stored size (what the cheaper roads of a
// reader serve), from the start of the input.
void driveScaled(QIODevice *device)
{
    auto handler = std::make_unique<LUMO_FUZZ_HANDLER>();
    if (!handler->supportsOption(QImageIOHandler::ScaledSize) || !device->seek(0))
        return;
    handler->setDevice(device);
    const QSize size = handler->option(QImageIOHandler::Size).toSize();
    if (size.isEmpty() || !device->seek(0))
        return;
    handler->setOption(QImageIOHandler::ScaledSize, QSize(qMax(1, size.width() / 3), qMax(1, size.height() / 3)));
    QImage image;
    handler->read(&image);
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
    drive(&buffer);
    driveScaled(&buffer);
#ifdef LUMO_FUZZ_FILE_DEVICE
    FileLikeDevice file(bytes);
    drive(&file);
    driveScaled(&file);
#endif
    return 0;
}
