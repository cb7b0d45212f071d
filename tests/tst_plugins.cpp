// SPDX-License-Identifier: MIT
// What every plug-in keeps to, one table row per deliverable, through Qt's plug-in loader and
// nothing else: the metadata Qt reads without loading the module, the capability answers by key
// and by content on null, closed, write-only, read-only, read-write and pipe devices, handler
// creation, the instance canRead() naming the canonical key, the no-device message, and the
// refusal of what is not the plug-in's format (including every other plug-in's sample).
#include "testcommon.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QTemporaryFile>

// The handler headers of the built plug-ins, for the truncation trait each states (a constant:
// nothing of the format's code is linked).
#include "frame/truncation.h"
#ifdef LUMO_BUILT_LUMO_XCF
#include "xcf/xcfhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_PSD
#include "psd/psdhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_EPS
#include "eps/epshandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_RGB
#include "rgb/rgbhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_PIC
#include "pic/pichandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_JXL
#include "jxl/jxlhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_ANI
#include "ani/anihandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_AVIF
#include "avif/avifhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_PCX
#include "pcx/pcxhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_RAS
#include "ras/rashandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_PFM
#include "pfm/pfmhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_QOI
#include "qoi/qoihandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_HDR
#include "hdr/hdrhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_TGA
#include "tga/tgahandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_PXR
#include "pxr/pxrhandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_VRN
#include "zipdoc/zipdochandler.h"
#endif
#ifdef LUMO_BUILT_LUMO_ORA
#include "zipdoc/zipdochandler.h"
#endif

#include <memory>
#include <optional>
#include <utility>

#include <unistd.h>

namespace {

constexpr int R = QImageIOPlugin::CanRead;
constexpr int RW = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;

// How a handler's static read test reports a missing device.
enum class NoDevice {
    Warning, // a warning in the default or the plug-in's category
    Debug, // a debug message in the plug-in's category, off unless the logging rules enable it
    Silent,
};

// What sets a plug-in apart from the common case.
enum Trait {
    NeedsChildProcess = 1, // reading runs Ghostscript: left out where no child process can start
    CodecGated = 2, // read and write answers depend on the codecs libavif was built with
    OneByteTest = 4, // the read test looks at the first byte alone, so any head of the sample passes
    RefusesPipes = 8, // the format needs a random-access device: the read test refuses a pipe
};

struct Contract
{
    QString deliverable;
    QString className;
    QStringList keys; // metadata "Keys"
    QStringList mimeTypes; // metadata "MimeTypes"
    // Every key capabilities() accepts, with its answer; any other key gives nothing.
    QList<std::pair<QByteArray, int>> accepted;
    QByteArray canonical; // what the instance canRead() sets
    QString sample; // a small valid file under tests/data
    QSize size; // what reading the sample gives
    QImage::Format imageFormat = QImage::Format_Invalid; // Format_Invalid: any
    NoDevice noDevice = NoDevice::Warning;
    QString noDeviceMessage;
    QByteArray debugCategory; // for NoDevice::Debug
    // Heads that come close to the format but are not it, beside the ones every row refuses.
    QByteArrayList nearMisses;
    int traits = 0; // Trait flags
    // Where the sample is cut inside its pixel data (0: not cut), and what the cut falls in, or
    // why the sample cannot show its handler's truncation trait.
    qint64 cutAt = 0;
    QString cutNote;
    QString documentedAs; // the format's name in the truncation table of frame/README.md
};

QString noDeviceWarning(const char *handler)
{
    return QString::fromLatin1(handler) + QStringLiteral("::canRead() called with no device");
}

// One row of the table, every value named.
class Row
{
public:
    explicit Row(const char *deliverable) { m_row.deliverable = QString::fromLatin1(deliverable); }

    Row &plugin(const char *className) { return set(&Contract::className, QString::fromLatin1(className)); }
    Row &keys(const QStringList &keys) { return set(&Contract::keys, keys); }
    Row &mimeTypes(const QStringList &types) { return set(&Contract::mimeTypes, types); }
    Row &accepts(const QList<std::pair<QByteArray, int>> &answers) { return set(&Contract::accepted, answers); }
    Row &canonical(const QByteArray &key) { return set(&Contract::canonical, key); }
    Row &sample(const char *path, QSize size, QImage::Format format = QImage::Format_Invalid)
    {
        m_row.sample = QString::fromLatin1(path);
        m_row.size = size;
        return set(&Contract::imageFormat, format);
    }
    // The handler's static read test without a device: a warning naming the handler, a debug
    // message in the plug-in's category, or nothing.
    Row &warnsWithoutDevice(const char *handler)
    {
        m_row.noDevice = NoDevice::Warning;
        return set(&Contract::noDeviceMessage, noDeviceWarning(handler));
    }
    Row &debugsWithoutDevice(const char *handler, const QByteArray &category)
    {
        m_row.noDevice = NoDevice::Debug;
        m_row.noDeviceMessage = noDeviceWarning(handler);
        return set(&Contract::debugCategory, category);
    }
    Row &silentWithoutDevice() { return set(&Contract::noDevice, NoDevice::Silent); }
    Row &nearMisses(const QByteArrayList &heads) { return set(&Contract::nearMisses, heads); }
    Row &traits(int flags) { return set(&Contract::traits, flags); }
    Row &cutAt(qint64 offset, const char *inside)
    {
        m_row.cutAt = offset;
        return set(&Contract::cutNote, QString::fromLatin1(inside));
    }
    Row &notCut(const char *why) { return set(&Contract::cutNote, QString::fromLatin1(why)); }
    Row &documentedAs(const char *name) { return set(&Contract::documentedAs, QString::fromLatin1(name)); }

    operator Contract() const { return m_row; }

private:
    template <typename Value> Row &set(Value Contract::*field, const Value &value)
    {
        m_row.*field = value;
        return *this;
    }

    Contract m_row;
};

// The identity and behaviour of the seventeen plug-ins.
const QList<Contract> &contracts()
{
    static const QList<Contract> table = {
        Row("lumo_xcf")
            .plugin("XCFPlugin")
            .keys({ "xcf" })
            .mimeTypes({ "image/x-xcf" })
            .accepts({ { "xcf", R } })
            .canonical("xcf")
            .sample("xcf/rgb-opaque.xcf", QSize(100, 70))
            .debugsWithoutDevice("XCFHandler", "ox.imageformats.plugins.xcf")
            .traits(RefusesPipes)
            .cutAt(14358, "halfway, among the run-length tiles")
            .documentedAs("XCF"),
        Row("lumo_psd")
            .plugin("PSDPlugin")
            .keys({ "psd", "psb", "pdd", "psdt" })
            .mimeTypes({ "image/vnd.adobe.photoshop", "image/vnd.adobe.photoshop", "image/vnd.adobe.photoshop",
                "image/vnd.adobe.photoshop" })
            .accepts({ { "psd", R }, { "psb", R }, { "pdd", R }, { "psdt", R } })
            .canonical("psd")
            .sample("psd/gimp-gray.psd", QSize(24, 16))
            .warnsWithoutDevice("PSDHandler")
            .cutAt(929, "in the two layers' channel rows, which the image is composited from")
            .documentedAs("PSD/PSB"),
        Row("lumo_eps")
            .plugin("EPSPlugin")
            .keys({ "eps", "epsi", "epsf" })
            .mimeTypes({ "image/x-eps", "image/x-eps", "image/x-eps" })
            .accepts({ { "eps", RW }, { "epsi", RW }, { "epsf", RW } })
            .canonical("eps")
            .sample("eps/offset.eps", QSize(100, 50))
            .warnsWithoutDevice("EPSHandler")
            .traits(NeedsChildProcess)
            .notCut("a PostScript program has no pixel data: Ghostscript draws whatever part of the page it "
                    "gets, and what that is depends on the program")
            .documentedAs("EPS"),
        Row("lumo_rgb")
            .plugin("RGBPlugin")
            .keys({ "rgb", "rgba", "bw", "sgi" })
            .mimeTypes({ "image/x-rgb", "image/x-rgb", "image/x-rgb", "image/x-rgb" })
            .accepts({ { "rgb", RW }, { "rgba", RW }, { "bw", RW }, { "sgi", RW } })
            .canonical("rgb")
            .sample("rgb/im-rgb-rle.sgi", QSize(140, 20))
            .warnsWithoutDevice("RGBHandler")
            .nearMisses({ QByteArray("\x01\xDA\x02\x01 and more", 13) })
            .cutAt(3658, "halfway through the run-length rows")
            .documentedAs("SGI"),
        Row("lumo_pic")
            .plugin("SoftimagePICPlugin")
            .keys({ "pic" })
            .mimeTypes({ "image/x-pic" })
            .accepts({ { "pic", RW } })
            .canonical("pic")
            .sample("pic/rgb-mixed.pic", QSize(300, 6))
            .silentWithoutDevice()
            .nearMisses({ TestCommon::hex("5380F6") })
            .cutAt(485, "halfway through the channel packets")
            .documentedAs("Softimage PIC"),
        Row("lumo_jxl")
            .plugin("QJpegXLPlugin")
            .keys({ "jxl" })
            .mimeTypes({ "image/jxl" })
            .accepts({ { "jxl", RW } })
            .canonical("jxl")
            .sample("jxl/rgb8-lossless.jxl", QSize(37, 23))
            .silentWithoutDevice()
            .cutAt(976, "halfway through the codestream")
            .documentedAs("JPEG XL"),
        Row("lumo_ani")
            .plugin("ANIPlugin")
            .keys({ "ani" })
            .mimeTypes({ "application/x-navi-animation" })
            .accepts({ { "ani", R } })
            .canonical("ani")
            .sample("ani/plain.ani", QSize(32, 32))
            .warnsWithoutDevice("ANIHandler")
            .traits(RefusesPipes)
            .cutAt(3255, "inside the first frame's icon chunk")
            .documentedAs("ANI"),
        Row("lumo_avif")
            .plugin("QAVIFPlugin")
            .keys({ "avif", "avifs" })
            .mimeTypes({ "image/avif", "image/avif" })
            .accepts({ { "avif", RW }, { "avifs", R } })
            .canonical("avif")
            .sample("avif/rgb8-420.avif", QSize(64, 48))
            .silentWithoutDevice()
            .traits(CodecGated)
            .cutAt(570, "halfway through the coded image in its media data box")
            .documentedAs("AVIF"),
        Row("lumo_pcx")
            .plugin("PCXPlugin")
            .keys({ "pcx" })
            .mimeTypes({ "image/x-pcx" })
            .accepts({ { "pcx", RW } })
            .canonical("pcx")
            .sample("pcx/pil-24.pcx", QSize(37, 23))
            .warnsWithoutDevice("PCXHandler")
            .nearMisses({ "\x0b not pcx" })
            .traits(OneByteTest)
            .cutAt(1563, "halfway through the run-length rows")
            .documentedAs("PCX"),
        Row("lumo_ras")
            .plugin("RASPlugin")
            .keys({ "im1", "im8", "im24", "im32", "ras", "sun" })
            .mimeTypes({ "image/x-sun-raster", "image/x-sun-raster", "image/x-sun-raster", "image/x-sun-raster",
                "image/x-sun-raster", "image/x-sun-raster" })
            .accepts({ { "im1", R }, { "im8", R }, { "im24", R }, { "im32", R }, { "ras", R }, { "sun", R } })
            .canonical("ras")
            .sample("ras/im-24bit.ras", QSize(37, 23))
            .warnsWithoutDevice("RASHandler")
            .traits(RefusesPipes)
            .cutAt(1304, "halfway through the rows")
            .documentedAs("Sun raster"),
        Row("lumo_pfm")
            .plugin("PFMPlugin")
            .keys({ "pfm" })
            .mimeTypes({ "image/x-pfm" })
            .accepts({ { "pfm", R } })
            .canonical("pfm")
            .sample("pfm/colour-le.pfm", QSize(13, 7), QImage::Format_RGBX32FPx4)
            .warnsWithoutDevice("PFMHandler")
            .cutAt(552, "halfway through the samples")
            .documentedAs("PFM"),
        Row("lumo_qoi")
            .plugin("QOIPlugin")
            .keys({ "qoi" })
            .mimeTypes({ "image/qoi" })
            .accepts({ { "qoi", RW }, { "QOI", RW } })
            .canonical("qoi")
            .sample("qoi/rgb.qoi", QSize(61, 37))
            .warnsWithoutDevice("QOIHandler")
            .nearMisses({ "P6 1 1 255 abc", "GIF89a......." })
            .cutAt(3751, "halfway through the chunks")
            .documentedAs("QOI"),
        Row("lumo_hdr")
            .plugin("HDRPlugin")
            .keys({ "hdr" })
            .mimeTypes({ "image/x-hdr", "image/vnd.radiance" })
            .accepts({ { "hdr", R } })
            .canonical("hdr")
            .sample("hdr/im-flat.hdr", QSize(90, 24), QImage::Format_RGBX32FPx4)
            .warnsWithoutDevice("HDRHandler")
            .cutAt(480, "at the start of the 21st of 24 run-length scan lines")
            .documentedAs("Radiance HDR"),
        Row("lumo_tga")
            .plugin("TGAPlugin")
            .keys({ "tga" })
            .mimeTypes({ "image/x-tga" })
            .accepts({ { "tga", RW } })
            .canonical("tga")
            .sample("tga/pil-rgb.tga", QSize(37, 23))
            .warnsWithoutDevice("TGAHandler")
            .nearMisses({ "not a tga file at all, no" })
            .cutAt(18 + 11 * 37 * 3, "after 11 of its 23 uncompressed rows")
            .documentedAs("TGA"),
        Row("lumo_pxr")
            .plugin("PXRPlugin")
            .keys({ "pxr" })
            .mimeTypes({ "image/x-pxr" })
            .accepts({ { "pxr", R } })
            .canonical("pxr")
            .sample("pxr/rgb.pxr", QSize(37, 23), QImage::Format_RGB888)
            .warnsWithoutDevice("PXRHandler")
            .cutAt(1532, "halfway through the scan lines")
            .documentedAs("PXR"),
        Row("lumo_vrn")
            .plugin("VrnPlugin")
            .keys({ "vrn" })
            .mimeTypes({ "application/x-vorna" })
            .accepts({ { "vrn", R }, { "VRN", R } })
            .canonical("vrn")
            .sample("zipdoc/document.vrn", QSize(64, 48))
            .warnsWithoutDevice("VrnHandler")
            .traits(RefusesPipes)
            .cutAt(400, "inside the first layer's PNG entry, so the archive's directory at its end is lost too")
            .documentedAs("vrn"),
        Row("lumo_ora")
            .plugin("OraPlugin")
            .keys({ "ora" })
            .mimeTypes({ "image/openraster" })
            .accepts({ { "ora", R }, { "ORA", R } })
            .canonical("ora")
            .sample("zipdoc/document.ora", QSize(64, 48))
            .warnsWithoutDevice("OraHandler")
            .traits(RefusesPipes)
            .cutAt(400, "inside the first layer's PNG entry, so the archive's directory at its end is lost too")
            .documentedAs("OpenRaster"),
    };
    return table;
}

// The truncation trait of a built plug-in's handler, as its header states it.
std::optional<Frame::Truncation> handlerTruncation(const QString &deliverable)
{
    const QList<std::pair<const char *, Frame::Truncation>> traits = {
#ifdef LUMO_BUILT_LUMO_XCF
        { "lumo_xcf", XCFHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_PSD
        { "lumo_psd", PSDHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_EPS
        { "lumo_eps", EPSHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_RGB
        { "lumo_rgb", RGBHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_PIC
        { "lumo_pic", SoftimagePICHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_JXL
        { "lumo_jxl", QJpegXLHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_ANI
        { "lumo_ani", ANIHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_AVIF
        { "lumo_avif", QAVIFHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_PCX
        { "lumo_pcx", PCXHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_RAS
        { "lumo_ras", RASHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_PFM
        { "lumo_pfm", PFMHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_QOI
        { "lumo_qoi", QOIHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_HDR
        { "lumo_hdr", HDRHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_TGA
        { "lumo_tga", TGAHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_PXR
        { "lumo_pxr", PXRHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_VRN
        { "lumo_vrn", VrnHandler::truncation },
#endif
#ifdef LUMO_BUILT_LUMO_ORA
        { "lumo_ora", OraHandler::truncation },
#endif
    };
    for (const auto &[name, truncation] : traits) {
        if (deliverable == QLatin1String(name))
            return truncation;
    }
    return std::nullopt;
}

QStringList builtDeliverables()
{
    return QString::fromLatin1(LUMO_BUILT_DELIVERABLES).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

const Contract *contractOf(const QString &deliverable)
{
    for (const Contract &contract : contracts()) {
        if (contract.deliverable == deliverable)
            return &contract;
    }
    return nullptr;
}

// Heads every plug-in refuses: nothing, text, the start of a PNG file, three bytes of its own
// sample (where the test looks further), and the samples of all the other plug-ins.
QList<std::pair<QString, QByteArray>> refusedInputs(const Contract &contract)
{
    QList<std::pair<QString, QByteArray>> inputs = {
        { QStringLiteral("empty"), QByteArray() },
        { QStringLiteral("text"), QByteArray("not an image at all, just some words\n") },
        { QStringLiteral("png"), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29) },
    };
    if (!(contract.traits & OneByteTest))
        inputs.append(
            { QStringLiteral("three bytes of the sample"), TestCommon::readFixture(contract.sample).left(3) });
    for (const QByteArray &nearMiss : contract.nearMisses)
        inputs.append({ QStringLiteral("near miss ") + QString::fromLatin1(nearMiss.toHex()), nearMiss });
    for (const Contract &other : contracts()) {
        if (other.sample != contract.sample)
            inputs.append({ other.sample, TestCommon::readFixture(other.sample) });
    }
    return inputs;
}

// Keys that differ from an accepted one by case, a blank or a letter.
QByteArrayList nearKeys(const Contract &contract)
{
    QByteArrayList candidates = { "png", "jpg" };
    for (const auto &[key, answer] : contract.accepted) {
        Q_UNUSED(answer);
        const QByteArray capitalised = key.left(1).toUpper() + key.mid(1).toLower();
        candidates << key.toUpper() << key.toLower() << capitalised << key + ' ' << ' ' + key << key + 'x'
                   << key.chopped(1) << key + '\0';
    }
    QByteArrayList refused;
    for (const QByteArray &candidate : std::as_const(candidates)) {
        bool accepted = false;
        for (const auto &entry : contract.accepted)
            accepted = accepted || entry.first == candidate;
        if (!accepted && !refused.contains(candidate))
            refused << candidate;
    }
    return refused;
}

// How the README's truncation table says a trait: the first word of a format's row.
const char *truncationWord(Frame::Truncation truncation)
{
    switch (truncation) {
    case Frame::Truncation::Fails:
        return "fails";
    case Frame::Truncation::Pads:
        return "pads";
    case Frame::Truncation::Renders:
        return "renders";
    }
    return "";
}

// The rows of the truncation table in frame/README.md: the formats a row names (split at ", ")
// and what it says of them.
QList<std::pair<QStringList, QString>> readmeTruncationRows()
{
    const QString readme = QString::fromUtf8(TestCommon::readFile(QStringLiteral(LUMO_SOURCE_DIR "/frame/README.md")));
    const qsizetype section = readme.indexOf(QStringLiteral("\n## Truncation"));
    if (section < 0)
        return {};
    const qsizetype sectionEnd = readme.indexOf(QStringLiteral("\n## "), section + 1);
    const QStringList lines = readme.mid(section, sectionEnd < 0 ? -1 : sectionEnd - section).split(QLatin1Char('\n'));
    QList<std::pair<QStringList, QString>> rows;
    bool header = true;
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1Char('|')))
            continue;
        const QStringList cells = line.split(QLatin1Char('|'));
        // "| Format | A file that ends early |", then the separator, then a row per format.
        if (header || line.startsWith(QStringLiteral("|---"))) {
            header = false;
            continue;
        }
        if (cells.size() != 4)
            return {};
        rows.append({ cells.at(1).trimmed().split(QStringLiteral(", ")), cells.at(2).trimmed() });
    }
    return rows;
}

// A pipe of the system holding data, its writing end closed, read through a QFile as a host reads
// its standard input.
bool openPipeOver(const QByteArray &data, QFile *file)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return false;
    // The samples are far smaller than a pipe's buffer: the write never waits for a reader.
    const bool written = ::write(ends[1], data.constData(), size_t(data.size())) == data.size();
    ::close(ends[1]);
    if (!written || !file->open(ends[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(ends[0]);
        return false;
    }
    return true;
}

// A read of a cut file against the whole file's: every pixel is the whole read's or zero (black,
// or transparent where the image has alpha), some that are not zero survive and some are zero
// that were not.
void comparePadded(const QImage &padded, const QImage &whole)
{
    const QImage got = padded.convertToFormat(QImage::Format_RGBA64);
    const QImage want = whole.convertToFormat(QImage::Format_RGBA64);
    const quint16 zeroAlpha = padded.hasAlphaChannel() ? 0 : 0xffff;
    const auto isZero = [zeroAlpha](QRgba64 pixel) {
        return pixel.red() == 0 && pixel.green() == 0 && pixel.blue() == 0 && pixel.alpha() == zeroAlpha;
    };
    qint64 kept = 0;
    qint64 zeroed = 0;
    for (int y = 0; y < got.height(); ++y) {
        const auto *gotLine = reinterpret_cast<const QRgba64 *>(got.constScanLine(y));
        const auto *wantLine = reinterpret_cast<const QRgba64 *>(want.constScanLine(y));
        for (int x = 0; x < got.width(); ++x) {
            if (gotLine[x] == wantLine[x]) {
                kept += isZero(wantLine[x]) ? 0 : 1;
            } else if (isZero(gotLine[x])) {
                ++zeroed;
            } else {
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is neither the whole file's nor zero").arg(x).arg(y)));
            }
        }
    }
    QVERIFY2(kept > 0, "nothing of the image before the cut is left");
    QVERIFY2(zeroed > 0, "no pixel was padded: the cut is not in data the image needs");
}

} // namespace

class TestPlugins : public QObject
{
    Q_OBJECT

private slots:
    // The row's contract and its plug-in, loaded through Qt's loader (the rows are named
    // after the deliverables).
    void init()
    {
        m_contract = contractOf(QString::fromLatin1(QTest::currentDataTag()));
        m_plugin = m_contract ? TestCommon::loadPlugin(m_contract->deliverable) : nullptr;
    }

    void everyBuiltDeliverableHasARow()
    {
        const QStringList built = builtDeliverables();
        QVERIFY(!built.isEmpty());
        for (const QString &deliverable : built) {
            QVERIFY2(contractOf(deliverable), qPrintable(deliverable + QStringLiteral(" has no row in this table")));
            QVERIFY2(QFile::exists(TestCommon::pluginPath(deliverable)), qPrintable(deliverable));
        }
    }

    void metadata_data() { addRows(); }
    void metadata()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        QPluginLoader loader(TestCommon::pluginPath(contract.deliverable));
        const QJsonObject meta = loader.metaData();
        QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral(QImageIOHandlerFactoryInterface_iid));
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), contract.className);
        const QJsonObject data = meta.value(QStringLiteral("MetaData")).toObject();
        QCOMPARE(data.value(QStringLiteral("Keys")).toVariant().toStringList(), contract.keys);
        QCOMPARE(data.value(QStringLiteral("MimeTypes")).toVariant().toStringList(), contract.mimeTypes);
        // One plug-in object per process.
        QCOMPARE(loader.instance(), static_cast<QObject *>(m_plugin));
        QCOMPARE(QByteArray(m_plugin->metaObject()->className()), contract.className.toLatin1());

        // What a host sees: Qt lists the keys and types from the metadata, and the writable
        // keys from the plug-in's answer.
        const int mask = codecMask(contract, m_plugin);
        const QList<QByteArray> readable = QImageReader::supportedImageFormats();
        const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
        for (const QString &key : contract.keys) {
            QVERIFY2(readable.contains(key.toLatin1()), qPrintable(key));
            const bool writes = (answerFor(contract, key.toLatin1()) & mask & QImageIOPlugin::CanWrite) != 0;
            QVERIFY2(writable.contains(key.toLatin1()) == writes, qPrintable(key));
        }
        // Qt pairs the types with the keys, one each: a further type (HDR has two for its key)
        // is in the metadata only.
        const QList<QByteArray> types = QImageReader::supportedMimeTypes();
        for (const QString &type : contract.mimeTypes.mid(0, contract.keys.size()))
            QVERIFY2(types.contains(type.toLatin1()), qPrintable(type));
    }

    // With a key the answer comes from the key alone: the device is not looked at.
    void capabilitiesByKey_data() { addRows(); }
    void capabilitiesByKey()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        const int mask = codecMask(contract, m_plugin);

        const QByteArray sample = TestCommon::readFixture(contract.sample);
        QBuffer closed;
        closed.setData(sample);
        QBuffer junk;
        junk.setData("not an image at all");
        QVERIFY(junk.open(QIODevice::ReadOnly));
        QBuffer writeOnly;
        QVERIFY(writeOnly.open(QIODevice::WriteOnly));
        for (const auto &[key, answer] : contract.accepted) {
            const int expected = answer & mask;
            QCOMPARE(int(m_plugin->capabilities(nullptr, key)), expected);
            QCOMPARE(int(m_plugin->capabilities(&closed, key)), expected);
            QCOMPARE(int(m_plugin->capabilities(&junk, key)), expected);
            QCOMPARE(int(m_plugin->capabilities(&writeOnly, key)), expected);
            QCOMPARE(junk.pos(), qint64(0));
        }
        for (const QByteArray &key : nearKeys(contract)) {
            QVERIFY2(m_plugin->capabilities(nullptr, key) == QImageIOPlugin::Capabilities(), key.constData());
            QVERIFY2(m_plugin->capabilities(&junk, key) == QImageIOPlugin::Capabilities(), key.constData());
        }
    }

    // With an empty key: nothing for a null or closed device; a writable device gives CanWrite
    // to a writer whatever it holds; a readable one gives CanRead when the read test passes.
    void capabilitiesByContent_data() { addRows(); }
    void capabilitiesByContent()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        const int mask = codecMask(contract, m_plugin);
        const int writeAnswer = this->writeAnswer();
        const int readAnswer = R & mask;
        const QByteArray sample = TestCommon::readFixture(contract.sample);
        QVERIFY(!sample.isEmpty());

        QCOMPARE(int(m_plugin->capabilities(nullptr, QByteArray())), 0);
        QBuffer buffer;
        buffer.setData(sample);
        QCOMPARE(int(m_plugin->capabilities(&buffer, QByteArray())), 0); // closed

        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QCOMPARE(int(m_plugin->capabilities(&buffer, QByteArray())), readAnswer);
        QCOMPARE(buffer.pos(), qint64(0));
        buffer.close();
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        QCOMPARE(int(m_plugin->capabilities(&buffer, QByteArray())), readAnswer | writeAnswer);
        QCOMPARE(buffer.pos(), qint64(0));
        QCOMPARE(buffer.data(), sample);
        buffer.close();

        // Write-only, over a file that still holds the sample: the content is not examined.
        QTemporaryFile file;
        QVERIFY(file.open());
        QCOMPARE(file.write(sample), qint64(sample.size()));
        file.close();
        QFile writeOnly(file.fileName());
        QVERIFY(writeOnly.open(QIODevice::WriteOnly | QIODevice::Append));
        QCOMPARE(int(m_plugin->capabilities(&writeOnly, QByteArray())), writeAnswer);

        // A pipe: taken unless the format needs to seek, and not a byte is lost to the
        // following read either way.
        TestCommon::SequentialDevice pipe(sample);
        QCOMPARE(int(m_plugin->capabilities(&pipe, QByteArray())), (contract.traits & RefusesPipes) ? 0 : readAnswer);
        QCOMPARE(pipe.readAll(), sample);

        // And as a host finds it: Qt's reader picks this plug-in by content and reads the sample.
        buffer.setData(sample);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QImageReader reader(&buffer);
        QCOMPARE(reader.format(), contract.canonical);
        QCOMPARE(buffer.pos(), qint64(0));
        if ((contract.traits & NeedsChildProcess) && !TestCommon::canStartChildProcesses())
            return;
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), contract.size);
        if (contract.imageFormat != QImage::Format_Invalid)
            QCOMPARE(image.format(), contract.imageFormat);
    }

    // create() sets the device and the key it is given; canRead() names the canonical key on
    // success and leaves the key alone on failure; without a device it answers what
    // each format documents for that case.
    void handlers_data() { addRows(); }
    void handlers()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        const QByteArray sample = TestCommon::readFixture(contract.sample);
        const QByteArray lastKey = contract.accepted.constLast().first;

        for (const QByteArray &key : { QByteArray(), lastKey, QByteArray("something") }) {
            QBuffer buffer;
            buffer.setData(sample);
            QVERIFY(buffer.open(QIODevice::ReadOnly));
            std::unique_ptr<QImageIOHandler> handler(m_plugin->create(&buffer, key));
            QVERIFY(handler);
            QCOMPARE(handler->device(), static_cast<QIODevice *>(&buffer));
            QCOMPARE(handler->format(), key);
            QVERIFY2(handler->canRead(), key.constData());
            QCOMPARE(handler->format(), contract.canonical);
            QCOMPARE(buffer.pos(), qint64(0));
        }

        // The handler made by the plug-in reads the whole sample after its tests.
        if (!(contract.traits & NeedsChildProcess) || TestCommon::canStartChildProcesses()) {
            QBuffer buffer;
            buffer.setData(sample);
            QVERIFY(buffer.open(QIODevice::ReadOnly));
            QCOMPARE(int(m_plugin->capabilities(&buffer, QByteArray()) & QImageIOPlugin::CanRead), R);
            std::unique_ptr<QImageIOHandler> handler(m_plugin->create(&buffer, contract.canonical));
            QVERIFY(handler->canRead());
            QImage image;
            QVERIFY(handler->read(&image));
            QVERIFY(!image.isNull());
            QCOMPARE(image.size(), contract.size);
        }

        std::unique_ptr<QImageIOHandler> noDevice(m_plugin->create(nullptr, QByteArray()));
        QVERIFY(noDevice);
        QStringList logged;
        {
            if (contract.noDevice == NoDevice::Debug)
                QLoggingCategory::setFilterRules(QString::fromLatin1(contract.debugCategory + ".debug=true"));
            TestCommon::MessageCapture capture;
            QVERIFY(!noDevice->canRead());
            logged = capture.messages(contract.noDevice == NoDevice::Debug ? QtDebugMsg : QtWarningMsg);
            if (contract.noDevice == NoDevice::Silent)
                logged = capture.messages();
            QLoggingCategory::setFilterRules(QString());
        }
        QCOMPARE(
            logged, contract.noDevice == NoDevice::Silent ? QStringList() : QStringList { contract.noDeviceMessage });
        QCOMPARE(noDevice->format(), QByteArray());
        {
            // Asked for its size without a device, a handler answers nothing (and may say why).
            TestCommon::MessageCapture capture;
            QVERIFY(!noDevice->option(QImageIOHandler::Size).isValid());
        }
    }

    // An allocation limit of 0 means no limit to Qt, and so to every reader: the sample reads
    // as it does under Qt's default limit.
    void noAllocationLimit_data() { addRows(); }
    void noAllocationLimit()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        if ((contract.traits & NeedsChildProcess) && !TestCommon::canStartChildProcesses())
            QSKIP("reading this format starts a child process, which cannot start here");
        const QByteArray sample = TestCommon::readFixture(contract.sample);
        const QImage expected = TestCommon::readImage(sample, contract.canonical);
        QVERIFY(!expected.isNull());
        const int saved = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(0);
        const QImage unlimited = TestCommon::readImage(sample, contract.canonical);
        QImageReader::setAllocationLimit(saved);
        QVERIFY(!unlimited.isNull());
        QCOMPARE(unlimited.size(), contract.size);
        QCOMPARE(unlimited.format(), expected.format());
        QCOMPARE(unlimited, expected);
    }

    // Nothing that is not the format is taken, neither by content nor by a handler's canRead().
    void refusals_data() { addRows(); }
    void refusals()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        for (const auto &[name, data] : refusedInputs(contract)) {
            QBuffer buffer;
            buffer.setData(data);
            QVERIFY(buffer.open(QIODevice::ReadOnly));
            QVERIFY2(m_plugin->capabilities(&buffer, QByteArray()) == QImageIOPlugin::Capabilities(), qPrintable(name));
            QCOMPARE(buffer.pos(), qint64(0));
            std::unique_ptr<QImageIOHandler> handler(m_plugin->create(&buffer, "other"));
            QVERIFY2(!handler->canRead(), qPrintable(name));
            QCOMPARE(handler->format(), QByteArray("other"));
            QCOMPARE(buffer.pos(), qint64(0));
            QCOMPARE(buffer.data(), data);
            // Open for writing too, it is still no file to read; a writer may overwrite it.
            buffer.close();
            QVERIFY(buffer.open(QIODevice::ReadWrite));
            QVERIFY2(int(m_plugin->capabilities(&buffer, QByteArray())) == writeAnswer(), qPrintable(name));
        }
    }

    // A file that ends inside its pixel data gives what the handler's truncation trait says, read
    // as a host reads it, from memory and (where the format takes one) from a pipe: a failure that
    // leaves the caller's image as it was, or the full size with the pixels that did not arrive
    // zero.
    void truncation_data() { addRows(); }
    void truncation()
    {
        QVERIFY(m_plugin);
        const Contract &contract = *m_contract;
        const std::optional<Frame::Truncation> trait = handlerTruncation(contract.deliverable);
        QVERIFY2(trait, "the deliverable has no entry in handlerTruncation()");
        QVERIFY2(!contract.cutNote.isEmpty(), "the row says what its cut falls in, or why there is none");
        if (*trait == Frame::Truncation::Renders) {
            QCOMPARE(contract.cutAt, qint64(0));
            QSKIP(qPrintable(contract.cutNote));
        }
        const QByteArray sample = TestCommon::readFixture(contract.sample);
        QVERIFY2(contract.cutAt > 0 && contract.cutAt < sample.size(), "the row cuts its sample inside it");
        const QImage whole = TestCommon::readImage(sample, contract.canonical);
        QVERIFY(!whole.isNull());
        const QByteArray cut = sample.left(contract.cutAt);

        QBuffer buffer;
        buffer.setData(cut);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        // A pipe of the system, which reads 0 bytes at its end, and a device that reports its end
        // as -1, as Qt documents for a closed socket or a finished process.
        QFile pipe;
        TestCommon::SequentialDevice closedPipe(cut);
        QList<std::pair<const char *, QIODevice *>> devices = { { "buffer", &buffer } };
        if (!(contract.traits & RefusesPipes)) {
            QVERIFY(openPipeOver(cut, &pipe));
            devices.append({ "pipe", &pipe });
            devices.append({ "device ending in -1", &closedPipe });
        }
        for (const auto &[name, device] : devices) {
            QImageReader reader(device, contract.canonical);
            QImage image(3, 2, QImage::Format_ARGB32);
            image.fill(qRgba(10, 20, 30, 40));
            const QImage untouched = image;
            const bool read = reader.read(&image);
            if (*trait == Frame::Truncation::Fails) {
                QVERIFY2(!read, name);
                QCOMPARE(image, untouched);
                continue;
            }
            if (device == &closedPipe && contract.deliverable == QLatin1String("lumo_tga"))
                QEXPECT_FAIL("lumo_tga", "the TGA reader takes a read of -1 at the device's end for an error", Abort);
            QVERIFY2(read, qPrintable(QString::fromLatin1(name) + QStringLiteral(": ") + reader.errorString()));
            QCOMPARE(image.size(), whole.size());
            QCOMPARE(image.format(), whole.format());
            comparePadded(image, whole);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The truncation table of frame/README.md, which hosts and packagers read, says for each
    // format what its handler's trait says: a drifted row fails here.
    void truncationTable()
    {
        const QList<std::pair<QStringList, QString>> rows = readmeTruncationRows();
        QVERIFY2(!rows.isEmpty(), "frame/README.md has no truncation table");
        for (const auto &[names, text] : rows) {
            for (const QString &name : names) {
                bool known = false;
                for (const Contract &contract : contracts())
                    known = known || contract.documentedAs == name;
                QVERIFY2(known, qPrintable(name + QStringLiteral(": a README row for no plug-in of this table")));
            }
        }
        for (const QString &deliverable : builtDeliverables()) {
            const Contract *contract = contractOf(deliverable);
            QVERIFY(contract);
            const std::optional<Frame::Truncation> trait = handlerTruncation(deliverable);
            QVERIFY2(trait, qPrintable(deliverable + QStringLiteral(" has no entry in handlerTruncation()")));
            int found = 0;
            for (const auto &[names, text] : rows) {
                if (!names.contains(contract->documentedAs))
                    continue;
                ++found;
                const QString word = QString::fromLatin1(truncationWord(*trait));
                QVERIFY2(text.startsWith(word) && (text.size() == word.size() || !text.at(word.size()).isLetter()),
                    qPrintable(contract->documentedAs + QStringLiteral(": the README says \"") + text
                        + QStringLiteral("\", the handler \"") + word + QLatin1Char('"')));
            }
            QVERIFY2(found == 1, qPrintable(contract->documentedAs + QStringLiteral(" is not in exactly one row")));
        }
    }

private:
    const Contract *m_contract = nullptr;
    QImageIOPlugin *m_plugin = nullptr;

    static void addRows()
    {
        QTest::addColumn<QString>("deliverable");
        for (const QString &deliverable : builtDeliverables()) {
            if (contractOf(deliverable))
                QTest::newRow(qPrintable(deliverable)) << deliverable;
        }
    }

    // The answer the table gives for an accepted key, 0 for any other.
    static int answerFor(const Contract &contract, const QByteArray &key)
    {
        for (const auto &entry : contract.accepted) {
            if (entry.first == key)
                return entry.second;
        }
        return 0;
    }

    // What an empty key on a writable device gives: CanWrite from a writer, whatever it holds.
    int writeAnswer() const
    {
        return answerFor(*m_contract, m_contract->canonical) & codecMask(*m_contract, m_plugin)
            & QImageIOPlugin::CanWrite;
    }

    // The answers a codec-gated plug-in can give with the libavif at hand: reading needs a
    // decoder (this suite's samples are decoded everywhere), writing an encoder.
    static int codecMask(const Contract &contract, QImageIOPlugin *plugin)
    {
        if (!(contract.traits & CodecGated))
            return RW;
        return int(plugin->capabilities(nullptr, contract.canonical)) | R;
    }
};

LUMO_TEST_MAIN(TestPlugins)
#include "tst_plugins.moc"
