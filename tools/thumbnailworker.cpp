// SPDX-License-Identifier: MIT
// The work of lumo-thumbnailer, in its worker process: loaded there after the fork, so that
// only the worker pays for Qt, libpng and the plug-in its file needs.
#include "thumbnailjob.h"
#include "thumbnailpng.h"
#include "toolsupport.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using Thumbnailer::ExitFailure;

void fail(const std::string &message)
{
    // Standard error itself goes nowhere once the message filter is in place.
    Thumbnailer::fail(Tools::errorStream(), message);
}

// An image ready to be stored as an 8-bit PNG in sRGB, as thumbnail readers expect.
QImage forThumbnail(QImage image)
{
    const QColorSpace srgb(QColorSpace::SRgb);
    if (image.colorSpace().isValid() && image.colorSpace() != srgb) {
        // Convert floating-point and 16-bit images before they lose their precision.
        if (image.depth() < 64)
            image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        image.convertToColorSpace(srgb);
    }
    if (image.depth() > 32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    return image;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(const std::string &text, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The local file INPUT names, as bytes: a path as it is (file names are bytes, not always
// UTF-8), or a file:// URI (with no host or "localhost") with its %-escapes decoded to bytes.
bool localPath(const std::string &input, std::string *path, std::string *error)
{
    const size_t colon = input.find(':');
    const size_t slash = input.find('/');
    const bool hasScheme = colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash)
        && std::isalpha((unsigned char)input[0]) && input.compare(colon, 3, "://") == 0;
    if (!startsWithNoCase(input, "file:")) {
        if (hasScheme) {
            *error = input + ": only local files (paths or file:// URIs) can be read";
            return false;
        }
        *path = input;
        return true;
    }
    std::string rest = input.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        const size_t end = rest.find('/', 2);
        const std::string host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        if ((!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) || end == std::string::npos) {
            *error = input + ": only local files (paths or file:// URIs) can be read";
            return false;
        }
        rest.erase(0, end);
    }
    if (rest.empty() || rest[0] != '/') {
        *error = input + ": not a file:// URI of an absolute path";
        return false;
    }
    rest = rest.substr(0, rest.find_first_of("?#")); // a query or fragment is no part of the name
    path->clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            *path += rest[i];
            continue;
        }
        const int high = i + 2 < rest.size() ? hexDigit(rest[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(rest[i + 2]) : -1;
        if (low < 0) {
            *error = input + ": a % in a URI must start an escape of two hexadecimal digits";
            return false;
        }
        if (high == 0 && low == 0) {
            // A file name ends at a zero byte: what follows would be silently dropped.
            *error = input + ": a file name cannot hold a zero byte (%00)";
            return false;
        }
        *path += char(high * 16 + low);
        i += 2;
    }
    return true;
}

// Opens the local file INPUT names into *file, with *path its name as bytes; false (the
// failure told) when it cannot be read.
bool openInput(const std::string &input, QFile *file, std::string *path)
{
    std::string error;
    if (!localPath(input, path, &error)) {
        fail(error);
        return false;
    }
    // Opened here, by its bytes, so that any name works and the system's own reason (such as
    // "Permission denied") is the one reported.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail("cannot read " + input + ": " + Tools::errorText(errno));
        return false;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        fail(input + ": is a directory");
        return false;
    }
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail("cannot read " + input + ": " + file->errorString().toStdString());
        return false;
    }
    return true;
}

int makeThumbnail(int argc, char **argv, const Thumbnailer::Job &job)
{
    Tools::installMessageFilter(job.verbose);
    Tools::applyMemoryLimit(job.maxMemory, Tools::takeMemoryLimitFromEnvironment());
    Tools::preferOwnPlugins();
    QCoreApplication app(argc, argv);
    std::string path;
    QFile file;
    if (!openInput(job.input, &file, &path))
        return ExitFailure;
    // The suffix is the hint a file name gives Qt when it opens the file itself.
    const size_t dot = path.rfind('.');
    QByteArray suffix;
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        suffix = QByteArray::fromStdString(path.substr(dot + 1)).toLower();
    // With a format named, Qt asks every plug-in in turn whether it reads that format, loading
    // them all (and so does the list of supported formats); the suffix's own plug-in alone is
    // asked first, and only a file it does not claim is left to Qt's search by content.
    QImageReader hinted(&file, suffix);
    QImageReader byContent;
    QImageReader *chosen = &hinted;
    if (!hinted.format().isEmpty()) {
        hinted.setAutoDetectImageFormat(false);
        if (!hinted.canRead() && file.seek(0)) {
            byContent.setDevice(&file);
            chosen = &byContent;
        }
    }
    QImageReader &reader = *chosen;
    reader.setAutoTransform(true);
    Tools::requestFittingSize(reader, job.size);
    if (Tools::exceedsMemoryLimit(reader)) {
        fail("cannot read " + job.input + ": " + Tools::memoryLimitReason().toStdString());
        return ExitFailure;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        const QString reason = Tools::takeMemoryLimitRefusal() ? Tools::memoryLimitReason() : reader.errorString();
        fail("cannot read " + job.input + ": " + Tools::oneLine(reason).toStdString());
        return ExitFailure;
    }
    image = forThumbnail(Tools::scaledToFit(std::move(image), job.size, false));

    QByteArray png;
    QString reason;
    std::string error;
    if (!Tools::encodePng(image, &png, &reason)) {
        fail("cannot encode the thumbnail of " + job.input + ": " + reason.toStdString());
        return ExitFailure;
    }
    if (!job.file->writeAll(png.constData(), size_t(png.size()), &error)) {
        fail("cannot write " + job.output + ": " + error);
        return ExitFailure;
    }
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int lumo_thumbnailer_work(
    int argc, char **argv, const Thumbnailer::Job *job)
{
    return makeThumbnail(argc, argv, *job);
}
