// SPDX-License-Identifier: MIT
// libjxl 0.9 dropped the unused pixel-format argument of the colour-profile queries. These
// wrappers take the newer form and pass a null format to older libraries, so the reader reads
// the same on both.
#pragma once

#include <jxl/decode.h>
#include <jxl/version.h>

#include <cstddef>
#include <cstdint>

#if !defined(JPEGXL_COMPUTE_NUMERIC_VERSION)
#define JPEGXL_COMPUTE_NUMERIC_VERSION(major, minor, patch) (((major) << 24) | ((minor) << 16) | ((patch) << 8))
#endif
#if !defined(JPEGXL_NUMERIC_VERSION)
#define JPEGXL_NUMERIC_VERSION                                                                                         \
    JPEGXL_COMPUTE_NUMERIC_VERSION(JPEGXL_MAJOR_VERSION, JPEGXL_MINOR_VERSION, JPEGXL_PATCH_VERSION)
#endif

#define LUMO_JXL_PROFILE_QUERIES_WITHOUT_FORMAT (JPEGXL_NUMERIC_VERSION >= JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0))

// Progressive stages a decode can stop at (JxlDecoderSetProgressiveDetail, the stage's
// downsampling ratio and the flush into the output buffer) came with libjxl 0.7; older
// libraries decode whole and scale.
#define LUMO_JXL_PROGRESSIVE_STAGES (JPEGXL_NUMERIC_VERSION >= JPEGXL_COMPUTE_NUMERIC_VERSION(0, 7, 0))

namespace JpegXL {

inline JxlDecoderStatus colorAsEncodedProfile(
    const JxlDecoder *decoder, JxlColorProfileTarget target, JxlColorEncoding *encoding)
{
#if LUMO_JXL_PROFILE_QUERIES_WITHOUT_FORMAT
    return JxlDecoderGetColorAsEncodedProfile(decoder, target, encoding);
#else
    return JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, target, encoding);
#endif
}

inline JxlDecoderStatus iccProfileSize(const JxlDecoder *decoder, JxlColorProfileTarget target, size_t *size)
{
#if LUMO_JXL_PROFILE_QUERIES_WITHOUT_FORMAT
    return JxlDecoderGetICCProfileSize(decoder, target, size);
#else
    return JxlDecoderGetICCProfileSize(decoder, nullptr, target, size);
#endif
}

inline JxlDecoderStatus colorAsIccProfile(
    const JxlDecoder *decoder, JxlColorProfileTarget target, uint8_t *data, size_t size)
{
#if LUMO_JXL_PROFILE_QUERIES_WITHOUT_FORMAT
    return JxlDecoderGetColorAsICCProfile(decoder, target, data, size);
#else
    return JxlDecoderGetColorAsICCProfile(decoder, nullptr, target, data, size);
#endif
}

} // namespace JpegXL
