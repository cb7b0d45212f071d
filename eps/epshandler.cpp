// SPDX-License-Identifier: MIT
#include "eps/epshandler.h"

#include "eps/epsformat.h"
#include "eps/epsprocess.h"
#include "frame/peek.h"

#include <QDir>
#include <QImage>
#include <QSize>
#include <QVariant>

#include <limits>

bool EpsHandlerTraits::readTest(QIODevice *device)
{
    // The first line, of at most 64 bytes, must name the PostScript document structure.
    const QByteArray head = Frame::peekHead(device, 64);
    // Behind an MS-DOS header (which Photoshop and Illustrator write with a TIFF or WMF preview
    // before the PostScript) the section the header points at must.
    if (head.startsWith(QByteArray::fromRawData(reinterpret_cast<const char *>(EPS::DosMagic), 4)))
        return EPS::canReadDosDocument(device);
    const qsizetype newline = head.indexOf('\n');
    const QByteArray firstLine = newline >= 0 ? head.left(newline + 1) : head.left(63);
    return firstLine.contains("%!PS-Adobe");
}

// The first bytes of a pipe looked at for the header and the box before the cap is known.
constexpr qint64 SpoolHeadBytes = 64 * 1024;

bool EPSHandler::spool(QIODevice *source, qint64 limit) const
{
    // Copies until the spool holds limit bytes or the source ends; false when the copy failed.
    m_spool.seek(m_spool.size());
    char chunk[16384];
    while (m_spool.size() < limit) {
        const qint64 got = source->read(chunk, qMin<qint64>(sizeof(chunk), limit - m_spool.size()));
        // A device that hands out nothing for as long as a rendering may take is at its end.
        if (got < 0 || (got == 0 && !source->waitForReadyRead(EPS::RenderTimeoutMs)))
            break;
        if (got > 0 && m_spool.write(chunk, got) != got) {
            lumoWarning(LOG_EPSPLUGIN) << "Could not write the temporary file" << m_spool.fileName() << ":"
                                       << m_spool.errorString();
            return false;
        }
    }
    return m_spool.flush();
}

QIODevice *EPSHandler::randomAccessSource() const
{
    QIODevice *source = device();
    if (!source || !source->isSequential())
        return source;
    if (m_spoolFailed)
        return nullptr;
    if (m_spool.isOpen())
        return &m_spool;
    // The header is read for the options and again by read, and the PostScript code a second
    // time to copy it for the interpreter: a sequential device is copied once into a file, as
    // it is read. The document's box, found in its first bytes, says how much may follow:
    // never more than inputCap of it (previews included), however long the pipe goes on.
    m_spoolFailed = true;
    m_spoolFolder = std::make_unique<EPS::PrivateFolder>();
    if (!m_spoolFolder->isValid()) {
        lumoWarning(LOG_EPSPLUGIN) << "Could not create the temporary file" << QDir::tempPath();
        return nullptr;
    }
    m_spool.setFileName(m_spoolFolder->filePath(QStringLiteral("input.eps")));
    if (!m_spool.open(QIODevice::ReadWrite)) {
        lumoWarning(LOG_EPSPLUGIN) << "Could not create the temporary file" << m_spool.fileName();
        return nullptr;
    }
    qint64 limit = SpoolHeadBytes;
    while (true) {
        if (!spool(source, limit))
            return nullptr;
        const bool ended = m_spool.size() < limit;
        m_spool.seek(0);
        EPS::Document document;
        const bool parsed = EPS::parseDocument(&m_spool, &document);
        if (parsed) {
            const qint64 cap = EPS::inputCap(document.box);
            if (!ended && !spool(source, cap + 1))
                return nullptr;
            if (m_spool.size() > cap) {
                EPS::warnOverCap(cap);
                return nullptr;
            }
            break;
        }
        // No box (or MS-DOS section) within what has come so far: look once more, as far as
        // the smallest cap reaches, then leave it to the read to say why. Data that does not
        // start as EPS at all is not worth more.
        m_spool.seek(0);
        const QByteArray start = m_spool.read(2);
        const bool mayBeEps
            = start == "%!" || start == QByteArray::fromRawData(reinterpret_cast<const char *>(EPS::DosMagic), 2);
        if (ended || !mayBeEps || limit >= EPS::InputFloor)
            break;
        limit = EPS::InputFloor;
    }
    m_spool.seek(0);
    m_spoolFailed = false;
    return &m_spool;
}

bool EPSHandler::read(QImage *image)
{
    lumoDebug(LOG_EPSPLUGIN) << "starting...";
    QIODevice *source = randomAccessSource();
    if (!source)
        return false;
    EPS::Document document;
    if (!EPS::parseDocument(source, &document))
        return false;
    const bool rendered = EPS::render(source, document, image, scaledSize().size());
    // The copy of a pipe is of no use once read.
    if (m_spool.isOpen()) {
        m_spool.close();
        m_spoolFolder.reset();
        m_spoolFailed = true;
    }
    return rendered;
}

bool EPSHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || WithScaledSize::supportsOption(option);
}

QVariant EPSHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return WithScaledSize::option(option);
    QIODevice *source = randomAccessSource();
    if (!source)
        return {};
    const qint64 position = source->pos();
    EPS::Document document;
    const bool parsed = EPS::parseDocument(source, &document);
    source->seek(position);
    const qint64 width = document.box.width();
    const qint64 height = document.box.height();
    if (!parsed || width <= 0 || height <= 0 || width > std::numeric_limits<int>::max()
        || height > std::numeric_limits<int>::max())
        return {};
    if (option == Size)
        return QSize(int(width), int(height));
    // Ghostscript's ppmraw device writes 8-bit samples; Qt's reader makes this of them.
    return QImage::Format_RGB32;
}

bool EPSHandler::write(const QImage &image)
{
    return device() && EPS::writeEps(device(), image);
}
