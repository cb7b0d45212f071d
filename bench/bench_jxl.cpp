// SPDX-License-Identifier: MIT
// JPEG XL decode and encode through QImageReader/QImageWriter on an in-memory buffer, beside
// libjxl driven directly on the same file and pixels, at 12 and 48 megapixels. Both sides of a
// row run with the same number of libjxl workers, which each row's name states: the plug-in's
// own choice, half the ideal threads for decoding (none below 4) and all of them for encoding
// (none below 2). The peer encodes from packed RGB. A further decode row gives the peer as many
// workers as there are ideal threads (what a program that calls libjxl itself would choose on
// this machine), beside the plug-in's choice, which stays as it is: with fewer than 4 ideal
// threads (3 pinned cores, say) the plug-in decodes on the calling thread alone.
//
// The decode input is an opaque 8-bit photo, which the plug-in hands out as Format_RGB32 (one
// 0xffRRGGBB word a pixel) after asking libjxl for 8-bit RGBA; the peer asks libjxl for the same
// 8-bit RGBA straight into a buffer and stops there. Both sides produce four bytes a pixel, in
// the order their row's name states; only the byte order differs. A third row takes the peer's
// RGBA on to Format_RGB32 with QImage::convertTo, which is what the same pixels cost a program
// that calls libjxl itself and wants Qt's format.
#include "benchcommon.h"

#include <QImageReader>
#include <QThread>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

size_t decodeThreads()
{
    const int ideal = QThread::idealThreadCount();
    return ideal >= 4 ? size_t(std::clamp(ideal / 2, 2, 64)) : 0;
}

size_t encodeThreads()
{
    const int ideal = std::min(QThread::idealThreadCount(), 64);
    return ideal >= 2 ? size_t(ideal) : 0;
}

struct Input
{
    QImage photo; // BenchCommon::largePhoto: Format_RGB32, sRGB, with grain
    QImage packed; // the same pixels as Format_RGB888 (rows are packed: the widths are multiples of 4)
    QByteArray lossy; // written by the plug-in at quality 90
};

// Made on first use, so that a filtered run makes only what its rows need.
const Input &input(int megapixels)
{
    static std::map<int, Input> inputs;
    Input &in = inputs[megapixels];
    if (in.photo.isNull()) {
        in.photo = BenchCommon::largePhoto(megapixels);
        in.packed = in.photo.convertToFormat(QImage::Format_RGB888);
        in.lossy = BenchCommon::encode(in.photo, "jxl", 90);
    }
    return in;
}

qint64 pixels(int megapixels)
{
    return qint64(input(megapixels).photo.width()) * input(megapixels).photo.height();
}

void decodeOurs(benchmark::State &state, int megapixels)
{
    const QByteArray &file = input(megapixels).lossy;
    // 48 megapixels are beyond Qt's default allocation limit.
    QImageReader::setAllocationLimit(1024);
    // Load the plug-in before timing.
    BenchCommon::decode(file, "jxl");
    BenchCommon::decodeLoop(state, file, "jxl", pixels(megapixels));
}

size_t idealWorkers()
{
    return size_t(std::clamp(QThread::idealThreadCount(), 1, 64));
}

void decodeLibjxl(benchmark::State &state, int megapixels, bool toRgb32, size_t workers)
{
    const QByteArray &file = input(megapixels).lossy;
    for (auto _ : state) {
        JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
        JxlThreadParallelRunnerPtr runner;
        if (const size_t threads = workers) {
            runner = JxlThreadParallelRunnerMake(nullptr, threads);
            JxlDecoderSetParallelRunner(decoder.get(), JxlThreadParallelRunner, runner.get());
        }
        JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
        JxlDecoderSetInput(decoder.get(), reinterpret_cast<const uint8_t *>(file.constData()), size_t(file.size()));
        JxlDecoderCloseInput(decoder.get());
        const JxlPixelFormat format { 4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
        JxlBasicInfo info;
        // Left uninitialised, like the image the plug-in allocates.
        std::unique_ptr<uint8_t[]> rgba;
        QImage image; // the buffer of the row that goes on to Format_RGB32
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
            if (status == JXL_DEC_BASIC_INFO) {
                JxlDecoderGetBasicInfo(decoder.get(), &info);
            } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                const size_t size = size_t(info.xsize) * info.ysize * 4;
                uint8_t *buffer = nullptr;
                if (toRgb32) {
                    image = QImage(int(info.xsize), int(info.ysize), QImage::Format_RGBA8888);
                    buffer = image.bits();
                } else {
                    rgba.reset(new uint8_t[size]);
                    buffer = rgba.get();
                }
                JxlDecoderSetImageOutBuffer(decoder.get(), &format, buffer, size);
            } else if (status == JXL_DEC_FULL_IMAGE) {
                break;
            } else {
                state.SkipWithError("libjxl decode failed");
                break;
            }
        }
        if (toRgb32) {
            image.convertTo(QImage::Format_RGB32);
            benchmark::DoNotOptimize(image.constBits());
        } else {
            benchmark::DoNotOptimize(rgba.get());
        }
    }
    BenchCommon::setPixelRate(state, pixels(megapixels));
}

void encodeOurs(benchmark::State &state, int megapixels, int quality)
{
    const QImage &photo = input(megapixels).photo;
    // Load the plug-in before timing.
    BenchCommon::encode(photo.copy(0, 0, 8, 8), "jxl", quality);
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(photo, "jxl", quality);
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels(megapixels));
}

const QByteArray &srgbProfile()
{
    static const QByteArray profile = QColorSpace(QColorSpace::SRgb).iccProfile();
    return profile;
}

// The same settings the plug-in makes for an 8-bit sRGB picture without alpha.
void encodeLibjxl(benchmark::State &state, int megapixels, int quality)
{
    const QImage &packed = input(megapixels).packed;
    for (auto _ : state) {
        JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
        JxlThreadParallelRunnerPtr runner;
        if (const size_t threads = encodeThreads()) {
            runner = JxlThreadParallelRunnerMake(nullptr, threads);
            JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get());
        }
        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = uint32_t(packed.width());
        info.ysize = uint32_t(packed.height());
        info.bits_per_sample = 8;
        info.num_color_channels = 3;
        info.uses_original_profile = quality == 100 ? JXL_TRUE : JXL_FALSE;
        JxlEncoderSetBasicInfo(encoder.get(), &info);
        if (quality == 100) {
            // Lossless files keep the image's own profile, as ICC data.
            const QByteArray &icc = srgbProfile();
            JxlEncoderSetICCProfile(
                encoder.get(), reinterpret_cast<const uint8_t *>(icc.constData()), size_t(icc.size()));
        } else {
            JxlColorEncoding encoding;
            JxlColorEncodingSetToSRGB(&encoding, JXL_FALSE);
            JxlEncoderSetColorEncoding(encoder.get(), &encoding);
        }
        JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
        JxlEncoderSetFrameDistance(settings, (100.0f - float(quality)) / 10.0f);
        JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);
        const JxlPixelFormat format { 3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
        JxlEncoderAddImageFrame(settings, &format, packed.constBits(), size_t(packed.sizeInBytes()));
        JxlEncoderCloseInput(encoder.get());
        std::vector<uint8_t> out(1 << 20);
        size_t produced = 0;
        for (;;) {
            uint8_t *next = out.data() + produced;
            size_t available = out.size() - produced;
            const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder.get(), &next, &available);
            produced = size_t(next - out.data());
            if (status != JXL_ENC_NEED_MORE_OUTPUT) {
                if (status != JXL_ENC_SUCCESS)
                    state.SkipWithError("libjxl encode failed");
                break;
            }
            out.resize(out.size() * 2);
        }
        benchmark::DoNotOptimize(out.data());
    }
    BenchCommon::setPixelRate(state, pixels(megapixels));
}

std::string rowName(const char *row, int megapixels, const char *settings, size_t workers)
{
    return std::string("jxl/") + row + "/" + std::to_string(megapixels) + "MP" + settings
        + "/workers:" + std::to_string(workers);
}

// Ours and the peer beside each other, per size; the names carry the worker count of both.
[[maybe_unused]] const bool registered = [] {
    for (int megapixels : { 12, 48 }) {
        benchmark::RegisterBenchmark(rowName("decode/lumo", megapixels, "/RGB32", decodeThreads()).c_str(),
            [megapixels](benchmark::State &state) { decodeOurs(state, megapixels); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(rowName("decode/libjxl", megapixels, "/RGBA8", decodeThreads()).c_str(),
            [megapixels](benchmark::State &state) { decodeLibjxl(state, megapixels, false, decodeThreads()); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(rowName("decode/libjxl-own-workers", megapixels, "/RGBA8", idealWorkers()).c_str(),
            [megapixels](benchmark::State &state) { decodeLibjxl(state, megapixels, false, idealWorkers()); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            rowName("decode/libjxl-then-convertTo", megapixels, "/RGB32", decodeThreads()).c_str(),
            [megapixels](benchmark::State &state) { decodeLibjxl(state, megapixels, true, decodeThreads()); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    // Lossless encoding of 48 megapixels takes minutes a row; it is measured at 12.
    const std::pair<int, int> encodes[] = { { 12, 90 }, { 12, 100 }, { 48, 90 } };
    for (const auto &[megapixels, quality] : encodes) {
        const std::string settings = "/q" + std::to_string(quality);
        benchmark::RegisterBenchmark(rowName("encode/lumo", megapixels, settings.c_str(), encodeThreads()).c_str(),
            [megapixels = megapixels, quality = quality](
                benchmark::State &state) { encodeOurs(state, megapixels, quality); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(rowName("encode/libjxl", megapixels, settings.c_str(), encodeThreads()).c_str(),
            [megapixels = megapixels, quality = quality](
                benchmark::State &state) { encodeLibjxl(state, megapixels, quality); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    return true;
}();

} // namespace

LUMO_BENCH_MAIN()
