// SPDX-License-Identifier: MIT
#include "frame/pluginframe.h"

namespace Frame {

// Answers what a plug-in can do with a format key or a device, and whether a handler can read its
// device. A non-empty key is settled by comparison with the key list alone; only an empty key
// leads to the device checks and the read test. The read-write rule hands that second case to
// deviceCapabilities with both answers enabled.
bool isAcceptedKey(const QByteArray &format, KeyList keys)
{
    for (const char *key : keys) {
        if (format == QByteArray(key))
            return true;
    }
    return false;
}

QImageIOPlugin::Capabilities readOnlyCapabilities(QIODevice *device, const QByteArray &format,
                                                  KeyList keys, ReadTest test)
{
    // The device is not looked at here, so it may be null when a key is given.
    if (!format.isEmpty())
        return isAcceptedKey(format, keys) ? QImageIOPlugin::CanRead : QImageIOPlugin::Capabilities();
    if (!device || !device->isOpen() || !device->isReadable())
        return {};
    return test(device) ? QImageIOPlugin::CanRead : QImageIOPlugin::Capabilities();
}

QImageIOPlugin::Capabilities deviceCapabilities(QIODevice *device, ReadTest test, bool mayRead,
                                                bool mayWrite)
{
    QImageIOPlugin::Capabilities caps;
    if (!device || !device->isOpen())
        return caps;
    // The order matters: the test runs only on a readable device and only when mayRead is set.
    if (mayRead && device->isReadable() && test(device))
        caps |= QImageIOPlugin::CanRead;
    // Independent of the read test, so a writable device whose content fails it still gets
    // CanWrite.
    if (mayWrite && device->isWritable())
        caps |= QImageIOPlugin::CanWrite;
    return caps;
}

QImageIOPlugin::Capabilities readWriteCapabilities(QIODevice *device, const QByteArray &format,
                                                   KeyList keys, ReadTest test)
{
    if (!format.isEmpty()) {
        return isAcceptedKey(format, keys) ? QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite
                                           : QImageIOPlugin::Capabilities();
    }
    return deviceCapabilities(device, test, true, true);
}

bool canReadAs(const QImageIOHandler *handler, ReadTest test, const char *canonicalKey)
{
    if (!test(handler->device()))
        return false;
    // Reached only after the test passes, so a failed test leaves the handler's format as it was.
    handler->setFormat(canonicalKey);
    return true;
}

} // namespace Frame
