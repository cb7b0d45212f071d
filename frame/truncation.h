// SPDX-License-Identifier: MIT
// What a reader gives for a file that ends inside its pixel data: each handler states it as
// `static constexpr Frame::Truncation truncation`, beside its other traits, so that the contract
// test can hold the reader and the frame's README to it. Where a format has finer rules (a cut in
// one kind of packet and not another), they are the README's, beside the word this gives.
#pragma once

namespace Frame {

enum class Truncation {
    // The read fails, and the caller's image is left as it was.
    Fails,
    // The read succeeds at the full size; the pixels that did not arrive are zero (black, or
    // transparent where the image has alpha).
    Pads,
    // An interpreter draws whatever part of the page it got: nothing a reader decides.
    Renders,
};

} // namespace Frame
