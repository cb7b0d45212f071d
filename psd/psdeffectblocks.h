// SPDX-License-Identifier: MIT
// The effects blocks of a layer record: "lfx2", an action descriptor of the layer style, and the
// older "lrFX" of fixed records, which counts only where no "lfx2" block is present.
#pragma once

#include "psd/psdeffects.h"

#include <memory>

namespace PSD {

// Reads one effects block ("lfx2" or "lrFX", data without its padding) into *effects; an
// "lrFX" block does not replace what an "lfx2" block gave. A damaged block or one of an
// unknown version leaves *effects as it was, with a debug message; effects of other kinds are
// skipped with one debug message for the block.
void readEffectsBlock(quint32 key, const uchar *data, qsizetype length, std::shared_ptr<const LayerEffects> *effects);

} // namespace PSD
