#include "eps/epshandler.h"

#include "eps/epsformat.h"
#include "eps/epsprocess.h"
#include "frame/peek.h"
#include "frame/pluginframe.h"

#include <QBuffer>

bool EPSHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCWarning(LOG_EPSPLUGIN) << "EPSHandler::canRead() called with no device";
        return false;
    }
    // The first line, of at most 64 bytes, must name the PostScript document structure.
    const QByteArray head = Frame::readAndRestore(device, 64);
    const qsizetype newline = head.indexOf('\n');
    const QByteArray firstLine = newline >= 0 ? head.left(newline + 1) : head.left(63);
    return firstLine.contains("%!PS-Adobe");
}

bool EPSHandler::canRead() const
{
    return Frame::canReadAs(this, &EPSHandler::canRead, "eps");
}

bool EPSHandler::read(QImage *image)
{
    qCDebug(LOG_EPSPLUGIN) << "starting...";
    QIODevice *source = device();
    if (!source)
        return false;
    // The PostScript code is read a second time to send it to the interpreter, so a
    // sequential device is taken into memory first.
    QBuffer buffered;
    if (source->isSequential()) {
        buffered.setData(source->readAll());
        buffered.open(QIODevice::ReadOnly);
        source = &buffered;
    }
    EPS::Document document;
    if (!EPS::parseDocument(source, &document))
        return false;
    return EPS::render(source, document, image);
}

bool EPSHandler::write(const QImage &image)
{
    return device() && EPS::writeEps(device(), image);
}
