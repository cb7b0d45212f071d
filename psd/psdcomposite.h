// SPDX-License-Identifier: MIT
// Compositing the layers of a document that has no merged image: bottom to top in document
// space, groups into buffers of their own (pass-through groups straight onto their parent),
// opacity times fill opacity, masks, clipping groups and Photoshop's blend modes. 8-bit
// documents are blended on 8-bit values, 16- and 32-bit ones in single-precision floats.
#pragma once

#include "psd/psdblend.h"
#include "psd/psdlayers.h"

#include <QImage>

namespace PSD {

// Composites the visible layers into image, reading their channel data from in as it goes. The
// image gets the format the merged reader gives for the document's mode and depth, with alpha
// when some pixel is not opaque. False, with a message, for a mode or depth that has no such
// format, for layers beyond the allocation limit or the work budget, and for channel data that
// cannot be read.
// With reduceTo set (at most half the document on both sides), a document composited in bands is
// reduced to that size as its bands are made, where its result formats allow; image then has
// that size, and otherwise the document's.
bool compositeLayers(
    LayerInput &in, const Header &header, const LayerInfo &info, QImage &image, const QSize &reduceTo = QSize());

} // namespace PSD
