// SPDX-License-Identifier: MIT
#include "zipdoc/zipdocformat.h"

#include "frame/limits.h"
#include "frame/peek.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QImageReader>

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ZipDoc {

namespace {

const char MergedImageEntry[] = "mergedimage.png";
const char ThumbnailEntry[] = "Thumbnails/thumbnail.png";

// A read-only, seekable zip_source over a span of a QIODevice. libzip reads, seeks and stats
// through it; the device stays the caller's.
class DeviceSource
{
public:
    DeviceSource(QIODevice *device, qint64 start)
        : m_device(device)
        , m_start(start)
        , m_size(qMax<qint64>(0, device->size() - start))
    {
        zip_error_init(&m_error);
    }
    ~DeviceSource() { zip_error_fini(&m_error); }

    DeviceSource(const DeviceSource &) = delete;
    DeviceSource &operator=(const DeviceSource &) = delete;

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return static_cast<DeviceSource *>(userdata)->handle(data, length, command);
    }

    zip_error_t *error() { return &m_error; }

private:
    zip_int64_t handle(void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            m_offset = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return read(static_cast<char *>(data), length);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t))
                return fail(ZIP_ER_INVAL);
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->size = zip_uint64_t(m_size);
            st->valid |= ZIP_STAT_SIZE;
            return zip_int64_t(sizeof(zip_stat_t));
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t offset
                = zip_source_seek_compute_offset(zip_uint64_t(m_offset), zip_uint64_t(m_size), data, length, &m_error);
            if (offset < 0)
                return -1;
            m_offset = offset;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return m_offset;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default:
            return fail(ZIP_ER_OPNOTSUPP);
        }
    }

    zip_int64_t read(char *data, zip_uint64_t length)
    {
        const qint64 remaining = m_size - m_offset;
        const qint64 count = length < zip_uint64_t(qMax<qint64>(remaining, 0)) ? qint64(length) : remaining;
        if (count <= 0)
            return 0;
        const qint64 at = m_start + m_offset;
        if (m_device->pos() != at && !m_device->seek(at))
            return fail(ZIP_ER_SEEK);
        const qint64 got = m_device->read(data, count);
        if (got < 0)
            return fail(ZIP_ER_READ);
        m_offset += got;
        return got;
    }

    zip_int64_t fail(int code)
    {
        zip_error_set(&m_error, code, 0);
        return -1;
    }

    QIODevice *m_device;
    qint64 m_start;
    qint64 m_size;
    qint64 m_offset = 0;
    zip_error_t m_error;
};

struct ArchiveCloser
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct FileCloser
{
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using ArchiveFile = std::unique_ptr<zip_file_t, FileCloser>;

Archive openArchive(DeviceSource *device)
{
    zip_source_t *source = zip_source_function_create(&DeviceSource::callback, device, nullptr);
    if (!source)
        return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!archive) {
        // Not taken over by a failed open.
        zip_source_free(source);
        return nullptr;
    }
    return Archive(archive);
}

// A member whose external attributes mark it as a directory, as Unix and MS-DOS hosts write them.
bool isDirectory(zip_t *archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    constexpr zip_uint32_t UnixTypeMask = 0170000;
    constexpr zip_uint32_t UnixDirectory = 0040000;
    constexpr zip_uint32_t DosDirectory = 0x10;
    if (system == ZIP_OPSYS_UNIX && ((attributes >> 16) & UnixTypeMask) == UnixDirectory)
        return true;
    return (attributes & DosDirectory) != 0;
}

// A member's uncompressed content as a read-only device, streamed out of the archive: only
// libzip's own buffers hold any of it. It has the size the archive claims, and the stream must
// give exactly that many bytes: fewer, more or a damaged stream (libzip checks the CRC at the
// end) make complete() false. Reading goes forward; a seek back starts the member again.
class EntryDevice : public QIODevice
{
public:
    EntryDevice(zip_t *archive, zip_uint64_t index, qint64 size)
        : m_archive(archive)
        , m_index(index)
        , m_size(size)
    { }

    bool start()
    {
        m_file.reset(zip_fopen_index(m_archive, m_index, 0));
        m_streamPos = 0;
        return m_file && open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    qint64 size() const override { return m_size; }

    // Whether the whole member came out of the stream intact and at its claimed size; reads
    // what the decoder left of it to find out.
    bool complete()
    {
        if (m_failed || !skipTo(m_size))
            return false;
        char extra;
        return zip_fread(m_file.get(), &extra, 1) == 0;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_failed || !skipTo(pos()))
            return -1;
        const qint64 count = std::min(maxSize, m_size - m_streamPos);
        qint64 done = 0;
        while (done < count) {
            const zip_int64_t got = zip_fread(m_file.get(), data + done, zip_uint64_t(count - done));
            if (got <= 0) {
                // Short of the claimed size, or damaged.
                m_failed = true;
                return done > 0 ? done : -1;
            }
            done += got;
        }
        m_streamPos += done;
        return done;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Brings the stream to target: forward by reading, backward by starting the member again.
    bool skipTo(qint64 target)
    {
        if (target < m_streamPos) {
            m_file.reset(zip_fopen_index(m_archive, m_index, 0));
            m_streamPos = 0;
            if (!m_file)
                return !(m_failed = true);
        }
        char scratch[16384];
        while (m_streamPos < target) {
            const zip_int64_t want = std::min<qint64>(sizeof scratch, target - m_streamPos);
            if (zip_fread(m_file.get(), scratch, zip_uint64_t(want)) != want)
                return !(m_failed = true);
            m_streamPos += want;
        }
        return true;
    }

    zip_t *m_archive;
    zip_uint64_t m_index;
    qint64 m_size;
    ArchiveFile m_file;
    qint64 m_streamPos = 0;
    bool m_failed = false;
};

// A member that is a file, by name; -1 when there is none.
zip_int64_t locateFile(zip_t *archive, const char *name)
{
    const zip_int64_t index = zip_name_locate(archive, name, 0);
    return index >= 0 && !isDirectory(archive, zip_uint64_t(index)) ? index : -1;
}

// The member's device, when its size as the archive claims it is within the limit.
std::unique_ptr<EntryDevice> openEntry(zip_t *archive, zip_uint64_t index)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return nullptr;
    if (st.size == 0 || st.size > zip_uint64_t(entrySizeLimit()))
        return nullptr;
    auto entry = std::make_unique<EntryDevice>(archive, index, qint64(st.size));
    return entry->start() ? std::move(entry) : nullptr;
}

// Decodes a member as PNG straight out of the archive. Its size as the archive claims it is
// checked against the limit before anything is read, and the member must turn out to be
// exactly that size.
QImage decodeEntry(zip_t *archive, zip_uint64_t index)
{
    const std::unique_ptr<EntryDevice> entry = openEntry(archive, index);
    if (!entry)
        return QImage();
    // As QImage::fromData would on the whole member.
    QImageReader reader(entry.get(), "PNG");
    const QImage decoded = reader.read();
    return !decoded.isNull() && entry->complete() ? decoded : QImage();
}

// What a member's PNG header says: the image's size (empty when there is no header to read)
// and the format it decodes to. Only the first bytes of the member are inflated.
struct EntryHeader
{
    QSize size;
    QImage::Format format = QImage::Format_Invalid;
};

EntryHeader entryHeader(zip_t *archive, zip_uint64_t index)
{
    const std::unique_ptr<EntryDevice> entry = openEntry(archive, index);
    if (!entry)
        return {};
    QImageReader reader(entry.get(), "PNG");
    const QSize size = reader.size();
    return { size.isEmpty() ? QSize() : size, reader.imageFormat() };
}

// The stored thumbnail at the requested size, in the format the merged image decodes to, when
// it serves the request; a null image otherwise, for the merged image to be read instead.
QImage scaledThumbnail(zip_t *archive, zip_uint64_t mergedIndex, const Frame::ScaledSize &scaledSize)
{
    const zip_int64_t thumbnailIndex = locateFile(archive, ThumbnailEntry);
    if (thumbnailIndex < 0)
        return QImage();
    const EntryHeader merged = entryHeader(archive, mergedIndex);
    if (merged.size.isEmpty()
        || !scaledSize.servedByReductionOf(entryHeader(archive, zip_uint64_t(thumbnailIndex)).size, merged.size))
        return QImage();
    QImage thumbnail = decodeEntry(archive, zip_uint64_t(thumbnailIndex));
    if (thumbnail.isNull())
        return QImage();
    if (merged.format != QImage::Format_Invalid && thumbnail.format() != merged.format)
        thumbnail.convertTo(merged.format);
    return Frame::scaledExactly(thumbnail, scaledSize.size());
}

QImage decodeDocument(zip_t *archive, const Frame::ScaledSize &scaledSize)
{
    const zip_int64_t mergedIndex = locateFile(archive, MergedImageEntry);
    if (mergedIndex < 0)
        return QImage();
    if (scaledSize.isSet()) {
        const QImage thumbnail = scaledThumbnail(archive, zip_uint64_t(mergedIndex), scaledSize);
        if (!thumbnail.isNull())
            return thumbnail;
    }
    QImage merged = decodeEntry(archive, zip_uint64_t(mergedIndex));
    if (merged.isNull() || !scaledSize.apply(&merged))
        return QImage();
    return merged;
}

} // namespace

bool hasMimeType(QIODevice *device, const Kind &kind)
{
    if (device->isSequential())
        return false;
    const qsizetype mimeLength = qsizetype(std::strlen(kind.mimeType));
    const QByteArray head = Frame::peekHead(device, MimeTypeOffset + mimeLength);
    return head.size() == MimeTypeOffset + mimeLength
        && std::memcmp(head.constData() + MimeTypeOffset, kind.mimeType, size_t(mimeLength)) == 0;
}

qint64 entrySizeLimit()
{
    const qint64 budget = Frame::allocationBudget();
    return budget == 0 ? FixedEntryCap : budget;
}

bool readMergedImage(QIODevice *device, QImage *image, const Frame::ScaledSize &scaledSize)
{
    if (!device || !device->isOpen() || !device->isReadable() || device->isSequential())
        return false;
    const qint64 start = device->pos();
    QImage decoded; // aside, so that a failed decode leaves the caller's image as it was
    {
        DeviceSource source(device, start);
        Archive archive = openArchive(&source);
        if (archive)
            decoded = decodeDocument(archive.get(), scaledSize);
    }
    device->seek(start);
    if (decoded.isNull())
        return false;
    *image = decoded;
    return true;
}

QSize mergedImageSize(QIODevice *device)
{
    if (!device || !device->isOpen() || !device->isReadable() || device->isSequential())
        return QSize();
    const qint64 start = device->pos();
    QSize size;
    {
        DeviceSource source(device, start);
        Archive archive = openArchive(&source);
        const zip_int64_t index = archive ? locateFile(archive.get(), MergedImageEntry) : -1;
        if (index >= 0)
            size = entryHeader(archive.get(), zip_uint64_t(index)).size;
    }
    device->seek(start);
    return size;
}

} // namespace ZipDoc
