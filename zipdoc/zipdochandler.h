// SPDX-License-Identifier: MIT
#pragma once

#include "zipdoc/zipdocformat.h"

#include <QImageIOHandler>

// The two handlers are one piece of code with the values of their kind of document.
class ZipDocHandler : public QImageIOHandler
{
public:
    ~ZipDocHandler() override;

    // A document holds one image: once it has been read, read() and canRead() say there is no
    // further one, so that hosts reading frame after frame (QMovie) stop.
    bool read(QImage *image) override;

protected:
    ZipDocHandler() = default;
    bool imageDelivered() const { return m_delivered; }

private:
    bool m_delivered = false;
};

class VrnHandler : public ZipDocHandler
{
public:
    bool canRead() const override;
    static bool canRead(QIODevice *device);
};

class OraHandler : public ZipDocHandler
{
public:
    bool canRead() const override;
    static bool canRead(QIODevice *device);
};
