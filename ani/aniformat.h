// SPDX-License-Identifier: MIT
// Windows animated cursors: a RIFF form "ACON" holding an "anih" header, optional per-step
// rates ("rate"), an optional step order ("seq "), optional texts in a LIST "INFO" and a
// LIST "fram" whose "icon" chunks each hold a complete ICO or CUR file. The frames themselves
// are decoded by Qt's own ICO/CUR reader (or, for an icon file that is one PNG entry, by Qt's
// PNG reader as that reader would); this code walks the chunks, checks them against the
// header and maps animation steps to frames.
#pragma once

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

class QIODevice;

namespace ANI {

// The 36 data bytes of the "anih" chunk.
constexpr int AniHeaderSize = 36;

// What a scan of the file learns, and the step the next read delivers.
struct Animation
{
    bool scanDone = false;
    int currentStep = 0;
    int nFrames = 0;
    int nSteps = 0;
    // Frame index per step; empty when there is no "seq " chunk or it is 0, 1, 2, ...
    QList<int> stepOrder;
    // Device position of each "icon" chunk id in file order, then one end entry; only
    // recorded when the steps need random access to the frames.
    QList<qint64> framePositions;
    // Position of the first "icon" chunk id; 0 means none found yet.
    qint64 firstFramePosition = 0;
    // Display time of every step in 1/60 s when there is no "rate" chunk.
    int defaultRate = 0;
    QList<int> stepRates;
    QString title;
    QString author;
    QSize cursorSize = QSize(-1, -1);
};

// True when the device starts with "RIFF" and holds "ACON" at byte 8. Consumes nothing.
bool hasAnimationSignature(QIODevice *device);
// True when the device stands at an "icon" chunk with a non-zero size. Consumes nothing.
bool isAtFrame(QIODevice *device);

// Walks the whole file once and checks it; restores the device position. Later calls return
// at once after a success; a failed scan is tried again by the next call.
bool scanFile(QIODevice *device, Animation *animation);

// Decodes the frame of the current step into *image and moves to the next step.
bool readFrame(QIODevice *device, Animation *animation, QImage *image);
bool jumpToNextImage(QIODevice *device, Animation *animation);
bool jumpToImage(QIODevice *device, Animation *animation, int step);

// Milliseconds the frame read last stays on screen.
int nextImageDelay(const Animation &animation);
// "Title: ...\n\nAuthor: ...\n\n", each part only when its text is present.
QString description(const Animation &animation);

// One handler's reading state, in the shape Frame::SequenceHandler drives. The queries scan
// the file on first use.
class Reader
{
public:
    bool scan(QIODevice *device) { return scanFile(device, &m_animation); }
    const Animation &animation() const { return m_animation; }

    bool read(QIODevice *device, QImage *image) { return readFrame(device, &m_animation, image); }
    bool jumpToNextImage(QIODevice *device) { return ANI::jumpToNextImage(device, &m_animation); }
    bool jumpToImage(QIODevice *device, int step) { return ANI::jumpToImage(device, &m_animation, step); }
    int loopCount(QIODevice *device) { return scan(device) ? -1 : 0; }
    int imageCount(QIODevice *device) { return scan(device) ? m_animation.nSteps : 0; }
    int nextImageDelay(QIODevice *device) { return scan(device) ? ANI::nextImageDelay(m_animation) : 0; }
    int currentImageNumber(QIODevice *device) { return scan(device) ? m_animation.currentStep : 0; }

private:
    Animation m_animation;
};

} // namespace ANI
