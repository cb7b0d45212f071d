// SPDX-License-Identifier: MIT
// A handler for fuzzing the EPS header and bounding-box parsing: its read() runs every check
// the real reader makes before it starts an interpreter, and stops there.
#pragma once

#include "eps/epsformat.h"
#include "eps/epshandler.h"

class EPSScanHandler : public EPSHandler
{
public:
    bool read(QImage *) override
    {
        EPS::Document document;
        return device() && EPS::parseDocument(device(), &document) && EPS::isRenderableSize(document.box)
            && !EPS::translationPrefix(document.box).isEmpty();
    }
};
