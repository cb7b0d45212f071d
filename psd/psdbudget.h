// SPDX-License-Identifier: MIT
// What a composite of the layers may cost before any layer is decoded: the samples its layers'
// channels decode against a budget for the canvas and the host's limit, and the memory it holds
// at once, read whole or in bands.
#pragma once

#include "psd/psdrecords.h"

#include <QIODevice>

namespace PSD {

// Whether the work of the composite stays inside its budget; a warning when it does not.
bool withinWorkBudget(QIODevice *device, const Header &header, const LayerInfo &info, int colours);

// The rows of a band of the canvas.
qint64 bandRowsOf(const Header &header, int colours, int sampleBytes);

// The memory a composite holds at once besides the result image, which the host checks on its
// own: a canvas and one per level of open groups, and one layer's planes (its channels and the
// clipping shape). Read whole, these are the document's size; in bands, a band's.
struct CompositeMemory
{
    qint64 whole = 0;
    qint64 band = 0;
};

CompositeMemory compositeMemory(const Header &header, const LayerInfo &info, int colours, int sampleBytes);

// Whether bytes stay inside the host's allocation limit; a warning when they do not.
bool withinMemory(qint64 bytes);

} // namespace PSD
