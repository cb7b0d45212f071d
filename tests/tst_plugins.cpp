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

#include <memory>
#include <utility>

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
    QImage::Format imageFormat; // Format_Invalid: any
    NoDevice noDevice;
    QString noDeviceMessage = {};
    QByteArray debugCategory = {}; // for NoDevice::Debug
    // Heads that come close to the format but are not it, beside the ones every row refuses.
    QByteArrayList nearMisses = {};
    int traits = 0; // Trait flags
};

QString noDeviceWarning(const char *handler)
{
    return QString::fromLatin1(handler) + QStringLiteral("::canRead() called with no device");
}

// The identity and behaviour of the seventeen plug-ins.
const QList<Contract> &contracts()
{
    static const QList<Contract> table = {
        { "lumo_xcf", "XCFPlugin", { "xcf" }, { "image/x-xcf" }, { { "xcf", R } }, "xcf", "xcf/rgb-opaque.xcf",
            QSize(100, 70), QImage::Format_Invalid, NoDevice::Debug, noDeviceWarning("XCFHandler"),
            "ox.imageformats.plugins.xcf", {}, RefusesPipes },
        { "lumo_psd", "PSDPlugin", { "psd", "psb", "pdd", "psdt" },
            { "image/vnd.adobe.photoshop", "image/vnd.adobe.photoshop", "image/vnd.adobe.photoshop",
                "image/vnd.adobe.photoshop" },
            { { "psd", R }, { "psb", R }, { "pdd", R }, { "psdt", R } }, "psd", "psd/gimp-gray.psd", QSize(24, 16),
            QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("PSDHandler") },
        { "lumo_eps", "EPSPlugin", { "eps", "epsi", "epsf" }, { "image/x-eps", "image/x-eps", "image/x-eps" },
            { { "eps", RW }, { "epsi", RW }, { "epsf", RW } }, "eps", "eps/offset.eps", QSize(100, 50),
            QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("EPSHandler"), {}, {}, NeedsChildProcess },
        { "lumo_rgb", "RGBPlugin", { "rgb", "rgba", "bw", "sgi" },
            { "image/x-rgb", "image/x-rgb", "image/x-rgb", "image/x-rgb" },
            { { "rgb", RW }, { "rgba", RW }, { "bw", RW }, { "sgi", RW } }, "rgb", "rgb/im-rgb-rle.sgi", QSize(140, 20),
            QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("RGBHandler"), {},
            { QByteArray("\x01\xDA\x02\x01 and more", 13) } },
        { "lumo_pic", "SoftimagePICPlugin", { "pic" }, { "image/x-pic" }, { { "pic", RW } }, "pic", "pic/rgb-mixed.pic",
            QSize(300, 6), QImage::Format_Invalid, NoDevice::Silent, {}, {}, { TestCommon::hex("5380F6") } },
        { "lumo_jxl", "QJpegXLPlugin", { "jxl" }, { "image/jxl" }, { { "jxl", RW } }, "jxl", "jxl/rgb8-lossless.jxl",
            QSize(37, 23), QImage::Format_Invalid, NoDevice::Silent, {} },
        { "lumo_ani", "ANIPlugin", { "ani" }, { "application/x-navi-animation" }, { { "ani", R } }, "ani",
            "ani/plain.ani", QSize(32, 32), QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("ANIHandler"),
            {}, {}, RefusesPipes },
        { "lumo_avif", "QAVIFPlugin", { "avif", "avifs" }, { "image/avif", "image/avif" },
            { { "avif", RW }, { "avifs", R } }, "avif", "avif/rgb8-420.avif", QSize(64, 48), QImage::Format_Invalid,
            NoDevice::Silent, {}, {}, {}, CodecGated },
        { "lumo_pcx", "PCXPlugin", { "pcx" }, { "image/x-pcx" }, { { "pcx", RW } }, "pcx", "pcx/pil-24.pcx",
            QSize(37, 23), QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("PCXHandler"), {},
            { "\x0b not pcx" }, OneByteTest },
        { "lumo_ras", "RASPlugin", { "im1", "im8", "im24", "im32", "ras", "sun" },
            { "image/x-sun-raster", "image/x-sun-raster", "image/x-sun-raster", "image/x-sun-raster",
                "image/x-sun-raster", "image/x-sun-raster" },
            { { "im1", R }, { "im8", R }, { "im24", R }, { "im32", R }, { "ras", R }, { "sun", R } }, "ras",
            "ras/im-24bit.ras", QSize(37, 23), QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("RASHandler"),
            {}, {}, RefusesPipes },
        { "lumo_pfm", "PFMPlugin", { "pfm" }, { "image/x-pfm" }, { { "pfm", R } }, "pfm", "pfm/colour-le.pfm",
            QSize(13, 7), QImage::Format_RGBX32FPx4, NoDevice::Warning, noDeviceWarning("PFMHandler") },
        { "lumo_qoi", "QOIPlugin", { "qoi" }, { "image/qoi" }, { { "qoi", RW }, { "QOI", RW } }, "qoi", "qoi/rgb.qoi",
            QSize(61, 37), QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("QOIHandler"), {},
            { "P6 1 1 255 abc", "GIF89a......." } },
        { "lumo_hdr", "HDRPlugin", { "hdr" }, { "image/x-hdr", "image/vnd.radiance" }, { { "hdr", R } }, "hdr",
            "hdr/im-flat.hdr", QSize(90, 24), QImage::Format_RGBX32FPx4, NoDevice::Warning,
            noDeviceWarning("HDRHandler") },
        { "lumo_tga", "TGAPlugin", { "tga" }, { "image/x-tga" }, { { "tga", RW } }, "tga", "tga/pil-rgb.tga",
            QSize(37, 23), QImage::Format_Invalid, NoDevice::Warning, noDeviceWarning("TGAHandler"), {},
            { "not a tga file at all, no" } },
        { "lumo_pxr", "PXRPlugin", { "pxr" }, { "image/x-pxr" }, { { "pxr", R } }, "pxr", "pxr/rgb.pxr", QSize(37, 23),
            QImage::Format_RGB888, NoDevice::Warning, noDeviceWarning("PXRHandler") },
        { "lumo_vrn", "VrnPlugin", { "vrn" }, { "application/x-vorna" }, { { "vrn", R }, { "VRN", R } }, "vrn",
            "zipdoc/document.vrn", QSize(64, 48), QImage::Format_Invalid, NoDevice::Warning,
            noDeviceWarning("VrnHandler"), {}, {}, RefusesPipes },
        { "lumo_ora", "OraPlugin", { "ora" }, { "image/openraster" }, { { "ora", R }, { "ORA", R } }, "ora",
            "zipdoc/document.ora", QSize(64, 48), QImage::Format_Invalid, NoDevice::Warning,
            noDeviceWarning("OraHandler"), {}, {}, RefusesPipes },
    };
    return table;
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
