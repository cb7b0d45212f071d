// SPDX-License-Identifier: MIT
// ZIP compression of channel data: a zlib stream of the channel's rows, optionally with each row
// stored as differences ("prediction"): 8-bit samples as byte deltas, 16-bit samples as deltas
// of big-endian words, and 32-bit samples as byte deltas across the row after its bytes were
// split into four planes, most significant bytes first.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace PSD {

// Whether a compression field is one of the two ZIP forms.
inline bool isZip(quint16 compression)
{
    return compression == 2 || compression == 3;
}

// Whether prediction is defined for a sample depth (it is not for one-bit samples).
inline bool predictionDefined(quint16 depth)
{
    return depth == 8 || depth == 16 || depth == 32;
}

// Turns one predicted row of width samples back into big-endian samples, in place. scratch is
// working room for 32-bit rows and is resized as needed.
void unpredictRow(uchar *row, quint32 width, quint16 depth, QByteArray &scratch);

} // namespace PSD
