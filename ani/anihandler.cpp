// SPDX-License-Identifier: MIT
#include "ani/anihandler.h"

#include <QDebug>
#include <QIODevice>
#include <QVariant>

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

bool ANIHandler::read(QImage *image)
{
    return ANI::readFrame(device(), &m_animation, image);
}

bool ANIHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Description || option == Name || option == Animation;
}

QVariant ANIHandler::option(ImageOption option) const
{
    if (!supportsOption(option) || !scan())
        return QVariant();
    switch (option) {
    case Size:
        return m_animation.cursorSize;
    case Description:
        return ANI::description(m_animation);
    case Name:
        return m_animation.title;
    case Animation:
        return true;
    default:
        return QVariant();
    }
}

bool ANIHandler::jumpToNextImage()
{
    return ANI::jumpToNextImage(device(), &m_animation);
}

bool ANIHandler::jumpToImage(int imageNumber)
{
    return ANI::jumpToImage(device(), &m_animation, imageNumber);
}

int ANIHandler::loopCount() const
{
    return scan() ? -1 : 0;
}

int ANIHandler::imageCount() const
{
    return scan() ? m_animation.nSteps : 0;
}

int ANIHandler::nextImageDelay() const
{
    return scan() ? ANI::nextImageDelay(m_animation) : 0;
}

int ANIHandler::currentImageNumber() const
{
    return scan() ? m_animation.currentStep : 0;
}
