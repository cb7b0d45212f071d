// SPDX-License-Identifier: MIT
// The scan lines of PCX files as the reader takes them.
#pragma once

#include "frame/inputwindow.h"

#include <QtGlobal>

namespace PCX {

// Room past the end of every line buffer that readLine() may write into: a run is at most 63.
constexpr qsizetype LineSlack = 64;

// One line of n bytes, into a buffer of n + LineSlack bytes. A run byte (0xC1 to 0xFF) repeats
// the next byte by its low six bits; a run that would pass the end of the line is cut there
// and its remainder dropped. 0xC0, a run of nothing, is an ordinary value. Fails when the data
// ends first.
bool readLine(Frame::InputWindow &in, bool rle, uchar *out, qsizetype n);

// Whether run-length lines are decoded with the widest vector instructions of the processor
// where it has ones beyond the baseline (the default), or with the baseline's alone: the
// results are the same, and switching them off lets both be compared on one machine.
void useWideInstructions(bool use);

} // namespace PCX
