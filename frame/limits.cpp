// SPDX-License-Identifier: MIT
#include "frame/limits.h"

#include <QImageReader>

namespace Frame {

qint64 allocationBudget()
{
    return allocationBudgetOf(QImageReader::allocationLimit());
}

} // namespace Frame
