// SPDX-License-Identifier: MIT
#include "thumbnailpng.h"

#include <QColorSpace>

#include <csetjmp>
#include <png.h>
#include <vector>

namespace Tools {

namespace {

// Rows in the PNG's pixel layout, converted a band of about a megabyte at a time so that a
// large image is never held twice.
class RowSource
{
public:
    RowSource(const QImage &image, QImage::Format format)
        : m_image(image)
        , m_format(format)
    { }

    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }

    // Null when the memory for a band is not there.
    const png_byte *row(int y)
    {
        if (m_image.format() == m_format)
            return m_image.constScanLine(y);
        if (m_band.isNull() || y < m_bandTop || y >= m_bandTop + m_band.height()) {
            const qsizetype lineBytes = qMax<qsizetype>(1, m_image.bytesPerLine());
            const int rows
                = int(qBound(qsizetype(1), (qsizetype(1) << 20) / lineBytes, qsizetype(m_image.height() - y)));
            m_band = m_image.copy(0, y, m_image.width(), rows).convertToFormat(m_format);
            m_bandTop = y;
            if (m_band.isNull())
                return nullptr;
        }
        return m_band.constScanLine(y - m_bandTop);
    }

private:
    QImage m_image;
    QImage::Format m_format;
    QImage m_band;
    int m_bandTop = 0;
};

// The chunks every PNG of ours carries before its pixels, prepared outside the frame that
// libpng may leave with longjmp.
struct Header
{
    int colourType = PNG_COLOR_TYPE_RGB;
    std::vector<png_text> texts;
    // The keys and values stay alive here while libpng holds pointers into them.
    std::vector<QByteArray> textKeys;
    std::vector<QByteArray> textValues;
    png_uint_32 dotsPerMeterX = 0;
    png_uint_32 dotsPerMeterY = 0;
    bool srgb = false;
    QByteArray iccName;
    QByteArray iccProfile;
};

[[noreturn]] void failed(png_structp png, png_const_charp message)
{
    *static_cast<QString *>(png_get_error_ptr(png)) = QString::fromLatin1(message);
    png_longjmp(png, 1);
}

void warned(png_structp, png_const_charp) { }

void appended(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<QByteArray *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), qsizetype(length));
}

void flushed(png_structp) { }

// Every libpng call that may fail, in a frame that holds no object with a destructor: libpng
// reports a failure by a longjmp back here.
bool writeAll(png_structp png, png_infop info, const Header &header, RowSource &source)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, png_uint_32(source.width()), png_uint_32(source.height()), 8, header.colourType,
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (header.srgb)
        png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    else if (!header.iccProfile.isEmpty())
        png_set_iCCP(png, info, header.iccName.constData(), PNG_COMPRESSION_TYPE_BASE,
            reinterpret_cast<png_const_bytep>(header.iccProfile.constData()), png_uint_32(header.iccProfile.size()));
    if (header.dotsPerMeterX > 0 && header.dotsPerMeterY > 0)
        png_set_pHYs(png, info, header.dotsPerMeterX, header.dotsPerMeterY, PNG_RESOLUTION_METER);
    if (!header.texts.empty())
        png_set_text(png, info, header.texts.data(), int(header.texts.size()));
    png_write_info(png, info);
    for (int y = 0; y < source.height(); ++y) {
        const png_byte *row = source.row(y);
        if (!row)
            png_error(png, "out of memory");
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

// A PNG keyword: 1 to 79 printable Latin-1 characters, no space at either end or twice in a
// row. Keys that are not are left out rather than altered.
bool isKeyword(const QString &key)
{
    if (key.isEmpty() || key.size() > 79 || key.startsWith(QLatin1Char(' ')) || key.endsWith(QLatin1Char(' '))
        || key.contains(QLatin1String("  ")))
        return false;
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u > 0x7e && u < 0xa1) || u > 0xff)
            return false;
    }
    return true;
}

// tEXt holds Latin-1 without control characters other than line feeds.
bool fitsLatin1Text(const QString &value)
{
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != '\n') || (u > 0x7e && u < 0xa0) || u > 0xff)
            return false;
    }
    return true;
}

// Texts shorter than this are not worth a deflate stream.
constexpr qsizetype CompressedTextFrom = 1024;

// The PNG's pixel layout: RGBA where the image has alpha, grey where it is grey, else RGB.
QImage::Format choosePixelLayout(const QImage &image, Header *header)
{
    if (image.hasAlphaChannel()) {
        header->colourType = PNG_COLOR_TYPE_RGB_ALPHA;
        return QImage::Format_RGBA8888;
    }
    if (image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16
        || (image.depth() <= 8 && image.isGrayscale())) {
        header->colourType = PNG_COLOR_TYPE_GRAY;
        return QImage::Format_Grayscale8;
    }
    return QImage::Format_RGB888;
}

void describeColourAndResolution(const QImage &image, Header *header)
{
    const QColorSpace colourSpace = image.colorSpace();
    if (colourSpace == QColorSpace(QColorSpace::SRgb)) {
        header->srgb = true;
    } else if (colourSpace.isValid()) {
        header->iccProfile = colourSpace.iccProfile();
        header->iccName = colourSpace.description().left(79).toLatin1();
        if (!isKeyword(QString::fromLatin1(header->iccName)))
            header->iccName = "ICC profile";
    }
    if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
        header->dotsPerMeterX = png_uint_32(image.dotsPerMeterX());
        header->dotsPerMeterY = png_uint_32(image.dotsPerMeterY());
    }
}

// The image's texts under valid keywords: tEXt or zTXt where Latin-1 holds them, iTXt otherwise.
void collectTexts(const QImage &image, Header *header)
{
    const QStringList keys = image.textKeys();
    header->textKeys.reserve(size_t(keys.size()));
    header->textValues.reserve(size_t(keys.size()));
    for (const QString &key : keys) {
        if (!isKeyword(key))
            continue;
        const QString value = image.text(key);
        png_text text {};
        const bool compressed = value.size() >= CompressedTextFrom;
        header->textKeys.push_back(key.toLatin1());
        if (fitsLatin1Text(value)) {
            header->textValues.push_back(value.toLatin1());
            text.compression = compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
        } else {
#ifdef PNG_iTXt_SUPPORTED
            header->textValues.push_back(value.toUtf8());
            text.compression = compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
#else
            header->textKeys.pop_back();
            continue;
#endif
        }
        text.key = header->textKeys.back().data();
        text.text = header->textValues.back().data();
        text.text_length = size_t(header->textValues.back().size());
        header->texts.push_back(text);
    }
}

// Runs libpng over the prepared header and the rows; on failure, the reason in *error.
bool writeWithLibpng(const Header &header, RowSource &source, QByteArray *png, QString *error)
{
    QString reason;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, &reason, failed, warned);
    png_infop info = writer ? png_create_info_struct(writer) : nullptr;
    if (!info) {
        png_destroy_write_struct(&writer, nullptr);
        *error = QStringLiteral("out of memory");
        return false;
    }
    // A profile libpng finds fault with is left out with a warning instead of failing the PNG.
    png_set_benign_errors(writer, 1);
    QByteArray bytes;
    png_set_write_fn(writer, &bytes, appended, flushed);
    const bool written = writeAll(writer, info, header, source);
    png_destroy_write_struct(&writer, &info);
    if (!written) {
        *error = reason.isEmpty() ? QStringLiteral("the PNG library failed") : reason;
        return false;
    }
    *png = bytes;
    return true;
}

} // namespace

bool encodePng(const QImage &image, QByteArray *png, QString *error)
{
    if (image.isNull()) {
        *error = QStringLiteral("no image");
        return false;
    }
    Header header;
    const QImage::Format format = choosePixelLayout(image, &header);
    describeColourAndResolution(image, &header);
    collectTexts(image, &header);
    RowSource source(image, format);
    return writeWithLibpng(header, source, png, error);
}

} // namespace Tools
