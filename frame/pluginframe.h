// SPDX-License-Identifier: MIT
// What every plug-in class and handler shares: the two capability rules, handler creation and
// the instance canRead() convention. A plug-in class is then a few lines, with its accepted keys
// generated from its metadata JSON (cmake/LumoKeys.cmake):
//
//     Capabilities capabilities(QIODevice *d, const QByteArray &f) const override
//     { return Frame::readWriteCapabilities(d, f, QoiKeys::accepted, &QOIHandler::canRead); }
//     QImageIOHandler *create(QIODevice *d, const QByteArray &f) const override
//     { return Frame::createHandler<QOIHandler>(d, f); }
#pragma once

#include <QByteArray>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QIODevice>

#include <initializer_list>

namespace Frame {

// The static read test every handler has: inspects the first bytes, never consumes them.
using ReadTest = bool (*)(QIODevice *device);
using KeyList = std::initializer_list<const char *>;

// Byte-for-byte, whole and case-sensitive comparison with the accepted keys.
bool isAcceptedKey(const QByteArray &format, KeyList keys);

// Rule R: read-only plug-ins. A key decides alone; with an empty key the device must be open,
// readable and pass the read test.
QImageIOPlugin::Capabilities readOnlyCapabilities(QIODevice *device, const QByteArray &format,
                                                  KeyList keys, ReadTest test);

// Rule RW: read-write plug-ins. A key gives both; with an empty key a closed device gives
// nothing, a readable one that passes the test gives CanRead, a writable one CanWrite.
QImageIOPlugin::Capabilities readWriteCapabilities(QIODevice *device, const QByteArray &format,
                                                   KeyList keys, ReadTest test);

// The empty-key part of rule RW on its own, with the read and write answers gated; the AVIF
// plug-in uses it with its codec probe, the EPS plug-in puts its application gate in front of
// readWriteCapabilities.
QImageIOPlugin::Capabilities deviceCapabilities(QIODevice *device, ReadTest test, bool mayRead,
                                                bool mayWrite);

// Construct, set the device, set the key the caller passed; the caller owns the handler.
template <typename Handler>
QImageIOHandler *createHandler(QIODevice *device, const QByteArray &format)
{
    auto *handler = new Handler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}

// The instance canRead(): run the static test on the handler's device and, when it passes,
// set the plug-in's canonical key as the handler's format.
bool canReadAs(const QImageIOHandler *handler, ReadTest test, const char *canonicalKey);

} // namespace Frame
