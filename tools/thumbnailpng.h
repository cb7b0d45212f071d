// SPDX-License-Identifier: MIT
// The PNG encoder of lumo-thumbnailer. QImageWriter would do, but before it takes Qt's own PNG
// writer it asks every image-format plug-in installed whether it writes PNG, and loading them
// all (with libjxl, libavif and its codecs, Qt Widgets) costs a thumbnail of a small file more
// than everything else it does. libpng is the library Qt's own writer uses.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace Tools {

// An 8-bit PNG of image: grey for a grey image, RGBA for one with an alpha channel, RGB
// otherwise; with the image's texts (tEXt, or iTXt for text beyond Latin-1, compressed when
// long), its resolution (pHYs) and its colour space (sRGB, or the ICC profile of another).
// False with the library's reason in *error when it fails.
bool encodePng(const QImage &image, QByteArray *png, QString *error);

} // namespace Tools
