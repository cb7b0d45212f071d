#pragma once

#include "zipdoc/zipdocformat.h"

#include <QImageIOHandler>

// The two handlers are one piece of code with the values of their kind of document.
class ZipDocHandler : public QImageIOHandler
{
public:
    ~ZipDocHandler() override;

    bool read(QImage *image) override;

protected:
    ZipDocHandler() = default;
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
