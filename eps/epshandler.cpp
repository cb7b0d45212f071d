// SPDX-License-Identifier: MIT
#include "eps/epshandler.h"

#include "eps/epsformat.h"
#include "eps/epsprocess.h"
#include "frame/peek.h"

#include <QImage>
#include <QSize>
#include <QVariant>

#include <limits>

bool EpsHandlerTraits::readTest(QIODevice *device)
{
    // The first line, of at most 64 bytes, must name the PostScript document structure.
    const QByteArray head = Frame::readAndRestore(device, 64);
    // Behind an MS-DOS header (which Photoshop and Illustrator write with a TIFF or WMF preview
    // before the PostScript) the section the header points at must.
    if (head.startsWith(QByteArray::fromRawData(reinterpret_cast<const char *>(EPS::DosMagic), 4)))
        return EPS::canReadDosDocument(device);
    const qsizetype newline = head.indexOf('\n');
    const QByteArray firstLine = newline >= 0 ? head.left(newline + 1) : head.left(63);
    return firstLine.contains("%!PS-Adobe");
}

QIODevice *EPSHandler::randomAccessSource() const
{
    QIODevice *source = device();
    if (!source || !source->isSequential())
        return source;
    // The header is read for the options and again by read, and the PostScript code a second
    // time to send it to the interpreter: a sequential device is taken into memory once.
    if (!m_buffered.isOpen()) {
        m_buffered.setData(source->readAll());
        m_buffered.open(QIODevice::ReadOnly);
    }
    return &m_buffered;
}

bool EPSHandler::read(QImage *image)
{
    qCDebug(LOG_EPSPLUGIN) << "starting...";
    QIODevice *source = randomAccessSource();
    if (!source)
        return false;
    EPS::Document document;
    if (!EPS::parseDocument(source, &document))
        return false;
    return EPS::render(source, document, image);
}

bool EPSHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant EPSHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return {};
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
    // Ghostscript's ppm device writes 8-bit samples (the plain P3 form); Qt's reader makes this of them.
    return QImage::Format_RGB32;
}

bool EPSHandler::write(const QImage &image)
{
    return device() && EPS::writeEps(device(), image);
}
