// SPDX-License-Identifier: MIT
#include "ani/anihandler.h"

#include <QDebug>
#include <QIODevice>
#include <QVariant>

// Answers Qt's questions about an animated cursor before and between reads. Recognition looks only
// at the bytes where the device stands, while option() needs a complete scan, whose result stays
// in the reader and serves later queries.
bool ANIHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("ANIHandler::canRead() called with no device");
        return false;
    }
    if (device->isSequential())
        return false;
    return ANI::hasAnimationSignature(device);
}

bool ANIHandler::canRead() const
{
    // A device standing at the next frame of an animation being read is accepted too.
    if (canRead(device()) || (device() && ANI::isAtFrame(device()))) {
        setFormat("ani");
        return true;
    }
    return false;
}

bool ANIHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Description || option == Name || option == Animation;
}

QVariant ANIHandler::option(ImageOption option) const
{
    // Until a scan succeeds the reader's fields are defaults or half filled, so a failed one, as
    // on a sequential device, yields an invalid QVariant.
    if (!supportsOption(option) || !reader().scan(device()))
        return QVariant();
    const ANI::Animation &animation = reader().animation();
    switch (option) {
    case Size:
        return animation.cursorSize;
    case Description:
        return ANI::description(animation);
    case Name:
        return animation.title;
    case Animation:
        return true;
    default:
        return QVariant();
    }
}
