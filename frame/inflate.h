// zlib streams of a known inflated size, as layered formats store their tiles and channels.
// The inflated size comes from validated header fields, so the output buffer is allocated
// before inflating and never grows: a stream that would give more bytes than expected (a
// "zip bomb" or a corrupt length) stops at the first byte too many, and one that ends early
// or is cut is refused too.
#pragma once

#include <QtGlobal>

namespace Frame {

enum class InflateResult {
    Ok,      // exactly outSize bytes, and the stream ended there
    Corrupt, // zlib refused the data (bad header, checksum, distance...)
    Short,   // the stream ended, or its input ran out, before outSize bytes
    Long,    // the stream goes on past outSize bytes
};

// Inflates the zlib stream in in[0, inSize) into out[0, outSize). Bytes of the input after the
// stream's end are ignored (formats pad their blocks).
InflateResult inflateExactly(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize);

} // namespace Frame
