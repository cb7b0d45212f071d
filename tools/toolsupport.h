// SPDX-License-Identifier: MIT
// What lumo-convert and lumo-thumbnailer share: where the plug-ins are found, the silencing of
// library and plug-in messages, fitting an image into a box, one-line error texts, and (in
// toolfiles.h) the limits of the options and the safe writing of an output file.
#pragma once

#include "toolfiles.h"

#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace Tools {

// The project's version, as CMake knows it.
const char *version();

// Puts the plug-ins that belong to this program first on the library path: those built beside
// it when it is the program of a build tree, otherwise those of its own installation (which
// may be a prefix Qt does not search). Must run before the application object exists.
void preferOwnPlugins();

// Drops every Qt message (library and plug-in debug output, warnings) unless verbose; a tool
// reports its own failures in one line of its own. Verbose also turns on the plug-ins' debug
// categories. Quiet, what libraries write on file descriptor 2 themselves (libjxl does, and
// programs the plug-ins start inherit it) goes nowhere: the tool's own lines go to
// errorStream(), a copy of the original standard error.
void installMessageFilter(bool verbose);
FILE *errorStream();
int errorDescriptor();

// The size that fits inside box x box with the aspect ratio of size kept, at least 1x1.
// Sizes that already fit are left alone unless enlarge is set.
QSize fitInto(const QSize &size, int box, bool enlarge);
// Hand the image over (std::move) where it is not needed after: it is then not copied.
QImage scaledToFit(QImage image, int box, bool enlarge);

// Asks a reader that can decode at a smaller size (Qt's ScaledSize) for the size that fits
// inside box x box, when that is a reduction: a thumbnail then costs a fraction of a full
// decode. The size asked for is that of the stored image, before a rotation the file asks for.
// Enlarging is left to scaledToFit, as is any size a reader does not keep to.
void requestFittingSize(QImageReader &reader, int box);

// Takes the limit QT_IMAGEIO_MAXALLOC sets (a whole number of MiB from 0, as Qt reads it; -1
// when it is unset or not such a number) and removes the variable: Qt lets it override any
// limit a program sets, so --max-memory could not take precedence while it is there. Call it
// before anything reads an image.
int takeMemoryLimitFromEnvironment();
// Sets Qt's allocation limit: the option's value when it was given (>= 0), else the
// environment's, else DefaultMaxMemoryMiB.
void applyMemoryLimit(int option, int environment);

// Whether the image the reader is about to give (at its scaled size when one is set) is larger
// than the allocation limit, as far as the reader's header tells its size and image format.
// A reader that names no image format is taken to give one of unknownDepth bits a pixel; 0
// takes it to fit.
bool exceedsMemoryLimit(QImageReader &reader, int unknownDepth = 0);
// Whether Qt refused to allocate an image for the limit on this thread since the last call.
bool takeMemoryLimitRefusal();
// The reason a read fails for the limit, naming it and the option that raises it.
QString memoryLimitReason();

// A message on one line: reader and writer error texts may hold line breaks.
QString oneLine(QString text);

// Parses a whole decimal number from min to max; false for anything else.
bool parseNumber(const QString &text, int min, int max, int *value);

} // namespace Tools
