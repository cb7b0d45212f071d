// SPDX-License-Identifier: MIT
// Size arithmetic and allocation budgets shared by the readers.
//
// Every bound here is inclusive: a constant named Max... is the largest value accepted, and
// a test reads "at most". A format whose rule is "below 65536" says so as "at most
// MaxSide16Bit"; one that takes a side of 65536 says "at most MaxSide16Bit + 1".
#pragma once

#include <QtGlobal>

#include <optional>

class QImage;

namespace Frame {

// The largest block a reader takes in one piece (0x7FFFFFDF): what a QByteArray can hold on
// every platform Qt 6 supports, with room for its header.
constexpr qint64 MaxBlockBytes = 2147483615;

// The largest value of a 16-bit side field: sides below 65536.
constexpr qint64 MaxSide16Bit = 65535;

// The largest side the layered formats take.
constexpr qint64 MaxSide300000 = 300000;

// 256 megapixels, the codecs' cap on width × height.
constexpr qint64 MaxPixels256M = 268435456;

// True when both sides are at most maxSide.
constexpr bool sidesAtMost(qint64 width, qint64 height, qint64 maxSide)
{
    return width <= maxSide && height <= maxSide;
}

// a × b × c when none is negative and the product fits in a qint64; nothing otherwise.
// For "width × height × bytes per pixel" (or per sample) before an allocation or a read.
inline std::optional<qint64> checkedProduct(qint64 a, qint64 b, qint64 c = 1)
{
    qint64 ab = 0;
    qint64 abc = 0;
    if (a < 0 || b < 0 || c < 0 || qMulOverflow(a, b, &ab) || qMulOverflow(ab, c, &abc))
        return std::nullopt;
    return abc;
}

// a × b × c when it is at most limit (and none is negative); nothing otherwise.
inline std::optional<qint64> checkedProductAtMost(qint64 limit, qint64 a, qint64 b, qint64 c = 1)
{
    const std::optional<qint64> product = checkedProduct(a, b, c);
    if (!product || *product > limit)
        return std::nullopt;
    return product;
}

// A host allocation limit in megabytes (QImageReader::allocationLimit()) as a byte budget;
// 0 means no limit (the host's 0 and, defensively, a negative value).
constexpr qint64 allocationBudgetOf(int megabytes)
{
    return megabytes > 0 ? qint64(megabytes) << 20 : 0;
}

// The host's current allocation limit as a byte budget; 0 means no limit.
qint64 allocationBudget();

// True when bytes fit the budget (a budget of 0 is no limit).
constexpr bool withinBudget(qint64 bytes, qint64 budget)
{
    return budget == 0 || bytes <= budget;
}

// The texts a codec writer warns with when it refuses an image for its size; each format keeps
// its own wording. tooManyPixels takes the width as %1 and the height as %2.
struct SizeRefusals
{
    const char *noImage;
    const char *tooManyPixels;
};

// The codec writers' size checks: an image at all, sides from 1 to maxSide, at most maxPixels
// pixels; each refusal is warned about with its text.
bool writableSize(const QImage &image, qint64 maxSide, qint64 maxPixels, const SizeRefusals &refusals);

} // namespace Frame
