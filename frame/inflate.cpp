#include "frame/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace Frame {

InflateResult inflateExactly(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize)
{
    if (inSize < 0 || outSize < 0)
        return InflateResult::Corrupt;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return InflateResult::Corrupt;

    // zlib counts in uInt: both sides are handed over in pieces it can hold.
    constexpr qsizetype Step = std::numeric_limits<uInt>::max();
    qsizetype inLeft = inSize;
    qsizetype outLeft = outSize;
    stream.next_in = const_cast<Bytef *>(in);
    stream.next_out = out;
    // Once the output is full, one byte of room tells a stream that ends there from one that
    // would go on.
    uchar probe = 0;
    bool probing = false;
    InflateResult result;
    for (;;) {
        if (stream.avail_in == 0 && inLeft > 0) {
            stream.avail_in = uInt(std::min(inLeft, Step));
            inLeft -= stream.avail_in;
        }
        if (!probing && stream.avail_out == 0) {
            if (outLeft > 0) {
                stream.avail_out = uInt(std::min(outLeft, Step));
                outLeft -= stream.avail_out;
            } else {
                probing = true;
                stream.next_out = &probe;
                stream.avail_out = 1;
            }
        }
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (probing && stream.avail_out == 0) {
            result = InflateResult::Long;
            break;
        }
        if (status == Z_STREAM_END) {
            result = probing || (stream.avail_out == 0 && outLeft == 0) ? InflateResult::Ok : InflateResult::Short;
            break;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            result = InflateResult::Corrupt;
            break;
        }
        if (stream.avail_in == 0 && inLeft == 0 && stream.avail_out > 0) {
            // All input taken, room left and the stream has not ended: it is cut.
            result = InflateResult::Short;
            break;
        }
    }
    inflateEnd(&stream);
    return result;
}

} // namespace Frame
