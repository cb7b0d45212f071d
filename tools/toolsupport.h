// SPDX-License-Identifier: MIT
// What lumo-convert and lumo-thumbnailer share: where the plug-ins are found, the silencing of
// library and plug-in messages, fitting an image into a box, and one-line error texts.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace Tools {

// The project's version, as CMake knows it.
const char *version();

// Puts the plug-ins that belong to this program first on the library path: those built beside
// it when it is the program of a build tree, otherwise those of its own installation (which
// may be a prefix Qt does not search). Must run before the application object exists.
void preferOwnPlugins();

// Drops every Qt message (library and plug-in debug output, warnings) unless verbose; a tool
// reports its own failures in one line of its own.
void installMessageFilter(bool verbose);

// The size that fits inside box x box with the aspect ratio of size kept, at least 1x1.
// The largest box --size takes, the side a 16-bit size field holds, as most formats store it.
constexpr int MaxBoxSide = 65535;

// Sizes that already fit are left alone unless enlarge is set.
QSize fitInto(const QSize &size, int box, bool enlarge);
QImage scaledToFit(const QImage &image, int box, bool enlarge);

// A message on one line: reader and writer error texts may hold line breaks.
QString oneLine(QString text);

// Parses a whole decimal number from min to max; false for anything else.
bool parseNumber(const QString &text, int min, int max, int *value);

} // namespace Tools
