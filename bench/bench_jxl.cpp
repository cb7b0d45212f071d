// JPEG XL decode and encode through QImageReader/QImageWriter on an in-memory buffer, beside
// libjxl driven directly on the same file and pixels with the same number of worker threads:
// decoding straight into an RGBA buffer, encoding from a packed RGB buffer.
#include "benchcommon.h"

#include <QThread>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The worker counts the plug-in uses: half the ideal threads for decoding (none below 4), all of
// them for encoding (none below 2).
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
    QImage photo; // 4800 x 3000 (14.4 megapixels), Format_RGB32, sRGB
    QImage packed; // the same pixels as Format_RGB888 (rows are packed: the width is a multiple of 4)
    QByteArray lossy; // written by the plug-in at quality 90
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        i.photo = BenchCommon::cameraSizedPhoto();
        i.packed = i.photo.convertToFormat(QImage::Format_RGB888);
        i.lossy = BenchCommon::encode(i.photo, "jxl", 90);
        return i;
    }();
    return in;
}

qint64 pixels()
{
    return qint64(input().photo.width()) * input().photo.height();
}

void decodeOurs(benchmark::State &state)
{
    // Make the input and load the plug-in before timing.
    BenchCommon::decode(input().lossy, "jxl");
    BenchCommon::decodeLoop(state, input().lossy, "jxl", pixels());
}

void decodeLibjxl(benchmark::State &state)
{
    const QByteArray file = input().lossy;
    for (auto _ : state) {
        JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
        JxlThreadParallelRunnerPtr runner;
        if (const size_t threads = decodeThreads()) {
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
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
            if (status == JXL_DEC_BASIC_INFO) {
                JxlDecoderGetBasicInfo(decoder.get(), &info);
            } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                const size_t size = size_t(info.xsize) * info.ysize * 4;
                rgba.reset(new uint8_t[size]);
                JxlDecoderSetImageOutBuffer(decoder.get(), &format, rgba.get(), size);
            } else if (status == JXL_DEC_FULL_IMAGE) {
                break;
            } else {
                state.SkipWithError("libjxl decode failed");
                break;
            }
        }
        benchmark::DoNotOptimize(rgba.get());
    }
    BenchCommon::setPixelRate(state, pixels());
}

void encodeOurs(benchmark::State &state)
{
    const int quality = int(state.range(0));
    const QImage photo = input().photo;
    for (auto _ : state) {
        QByteArray data = BenchCommon::encode(photo, "jxl", quality);
        benchmark::DoNotOptimize(data.constData());
    }
    BenchCommon::setPixelRate(state, pixels());
}

// The same settings the plug-in makes for an 8-bit sRGB picture without alpha.
void encodeLibjxl(benchmark::State &state)
{
    const int quality = int(state.range(0));
    const QImage packed = input().packed;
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
        JxlColorEncoding encoding;
        JxlColorEncodingSetToSRGB(&encoding, JXL_FALSE);
        JxlEncoderSetColorEncoding(encoder.get(), &encoding);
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
    BenchCommon::setPixelRate(state, pixels());
}

} // namespace

BENCHMARK(decodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeLibjxl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encodeOurs)->Arg(90)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(encodeLibjxl)->Arg(90)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

LUMO_BENCH_MAIN()
