// SPDX-License-Identifier: MIT
// Adobe Photoshop documents, PSD (version 1) and the large-document form PSB (version 2). Only
// the merged image is read: header, colour-mode data, image resources, the layer-and-mask section
// (scanned for the signs of a transparent merged image, then skipped) and the image data section,
// which stores the merged image as one plane per channel, raw or PackBits-compressed row by row,
// or as one zlib stream of all the planes.
// All fields are big-endian.
#pragma once
#include "psd/psdrecords.h"

#include "frame/scaledsize.h"

#include <QDataStream>
#include <QHash>
#include <QImage>

namespace PSD {

// One entry of the additional layer information.
struct ExtraInfoEntry
{
    quint32 signature = 0; // "8BIM" or "8B64"
    quint32 key = 0;
    qint64 length = 0;
};

// What the scan of the layer-and-mask section notes.
struct LayerMaskSummary
{
    qint64 sectionLength = -1;
    qint64 layerInfoLength = -1;
    qint16 layerCount = 0;
    qint64 globalMaskLength = -1;
    QHash<quint32, ExtraInfoEntry> extraInfo;
};

// A 64-bit signed length when wide, else an unsigned 32-bit one; -1 when the stream failed.
qint64 readSectionLength(QDataStream &stream, bool wide);
// Whether the entries read so far cover the whole section.
bool summaryComplete(const LayerMaskSummary &summary, bool psb);

// The load sequence after the header: everything up to and including the pixels and the
// metadata. On failure the image is left in an unspecified state and must be discarded.
// With a requested size, a thumbnail resource that serves it gives the image at that size
// instead, and nothing after the resources is read; otherwise a merged image of at least twice
// the requested size on both sides is reduced to it as its rows are decoded, where the device
// and the format allow. Any other image is loaded whole (the caller scales it).
bool LoadPSD(QDataStream &stream, const Header &header, QImage &image, const Frame::ScaledSize &scaledSize = {});

// The image of a thumbnail resource (1036, or 1033 with red and blue swapped) scaled to the
// request, when the resource is whole, a reduction of the document in its proportions and at
// least the requested size; a null image otherwise.
QImage scaledThumbnail(const ResourceTable &resources, const Header &header, const Frame::ScaledSize &scaledSize);

} // namespace PSD
