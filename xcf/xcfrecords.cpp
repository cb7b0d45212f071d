// SPDX-License-Identifier: MIT
#include "xcf/xcfrecords.h"

#include "frame/logging.h"

#include <QDebug>

LUMO_LOGGING_CATEGORY(XCFPLUGIN, "xcf")

// ---------------------------------------------------------------------------------------------
// Messages

QDebug XcfLog::held(QtMsgType type)
{
    // A dropped message is made like a held one and forgotten with the next.
    if (m_mode == Mode::Dropped)
        m_held.clear();
    m_held.emplace_back(type, QString());
    return QDebug(&m_held.back().second);
}

QDebug XcfLog::debug()
{
    if (m_mode != Mode::Immediate)
        return held(QtDebugMsg);
    return QMessageLogger(nullptr, 0, nullptr).debug(XCFPLUGIN());
}

QDebug XcfLog::warning()
{
    if (m_mode != Mode::Immediate)
        return held(QtWarningMsg);
    return QMessageLogger(nullptr, 0, nullptr).warning(XCFPLUGIN());
}

void XcfLog::release()
{
    if (m_mode == Mode::Dropped)
        m_held.clear();
    for (auto &[type, text] : m_held) {
        // A message made for the log ends with the space after its last item, which the log drops.
        if (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        if (type == QtWarningMsg)
            lumoWarning(XCFPLUGIN).noquote() << text;
        else
            lumoDebug(XCFPLUGIN).noquote() << text;
    }
    m_held.clear();
}

// ---------------------------------------------------------------------------------------------
// Precisions

const Xcf::PrecisionTraits *Xcf::precisionTraits(GimpPrecision precision)
{
    using K = SampleKind;
    // Doubles are narrowed to floats for layers of colour only; the read test refuses them.
    static constexpr PrecisionTraits table[] = {
        { GIMP_PRECISION_U8_LINEAR, 1, true, K::Unsigned, true },
        { GIMP_PRECISION_U8_NON_LINEAR, 1, false, K::Unsigned, true },
        { GIMP_PRECISION_U8_PERCEPTUAL, 1, false, K::Unsigned, true },
        { GIMP_PRECISION_U16_LINEAR, 2, true, K::Unsigned, true },
        { GIMP_PRECISION_U16_NON_LINEAR, 2, false, K::Unsigned, true },
        { GIMP_PRECISION_U16_PERCEPTUAL, 2, false, K::Unsigned, true },
        { GIMP_PRECISION_U32_LINEAR, 4, true, K::Unsigned, true },
        { GIMP_PRECISION_U32_NON_LINEAR, 4, false, K::Unsigned, true },
        { GIMP_PRECISION_U32_PERCEPTUAL, 4, false, K::Unsigned, true },
        { GIMP_PRECISION_HALF_LINEAR, 2, true, K::Half, true },
        { GIMP_PRECISION_HALF_NON_LINEAR, 2, false, K::Half, true },
        { GIMP_PRECISION_HALF_PERCEPTUAL, 2, false, K::Half, true },
        { GIMP_PRECISION_FLOAT_LINEAR, 4, true, K::Float, true },
        { GIMP_PRECISION_FLOAT_NON_LINEAR, 4, false, K::Float, true },
        { GIMP_PRECISION_FLOAT_PERCEPTUAL, 4, false, K::Float, true },
        { GIMP_PRECISION_DOUBLE_LINEAR, 8, true, K::Double, false },
        { GIMP_PRECISION_DOUBLE_NON_LINEAR, 8, false, K::Double, false },
        { GIMP_PRECISION_DOUBLE_PERCEPTUAL, 8, false, K::Double, false },
    };
    for (const PrecisionTraits &traits : table) {
        if (traits.precision == precision)
            return &traits;
    }
    return nullptr;
}

int Xcf::channelByteWidth(GimpPrecision precision)
{
    if (const PrecisionTraits *traits = precisionTraits(precision))
        return traits->bytes;
    lumoDebug(XCFPLUGIN) << "Layer has invalid precision" << precision;
    return 0;
}

bool Xcf::isLinearPrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return traits && traits->linear;
}

bool Xcf::isReadablePrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return traits && traits->readable;
}

bool Xcf::isFloatPrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return traits && traits->kind != SampleKind::Unsigned;
}

bool Xcf::isNarrowedPrecision(GimpPrecision precision)
{
    const PrecisionTraits *traits = precisionTraits(precision);
    return !traits || traits->kind == SampleKind::Double
        || (traits->kind == SampleKind::Unsigned && traits->bytes == 4);
}

// ---------------------------------------------------------------------------------------------
// Tile windows

Xcf::TileWindow Xcf::tileWindow(
    quint32 layerWidth, quint32 layerHeight, qint32 xOffset, qint32 yOffset, quint32 canvasWidth, quint32 canvasHeight)
{
    // Along one axis: the tiles of a layer of `size` pixels at `offset` whose pixels fall
    // inside 0 .. canvas - 1. Tile i covers offset + 64i up to the next tile or the layer's end.
    auto span = [](quint32 size, qint32 offset, quint32 canvas, quint32 *first, quint32 *count) {
        const qint64 start = offset;
        const qint64 end = start + size;
        if (size == 0 || end <= 0 || start >= qint64(canvas)) {
            *first = *count = 0;
            return;
        }
        const qint64 tiles = (qint64(size) + TileSize - 1) / TileSize;
        const qint64 from = start >= 0 ? 0 : -start / TileSize;
        const qint64 to = qMin(tiles, (qint64(canvas) - start + TileSize - 1) / TileSize);
        *first = quint32(from);
        *count = quint32(to - from);
    };
    TileWindow window;
    span(layerWidth, xOffset, canvasWidth, &window.firstColumn, &window.columns);
    span(layerHeight, yOffset, canvasHeight, &window.firstRow, &window.rows);
    if (window.isEmpty())
        window = TileWindow();
    return window;
}

qint64 Xcf::TileWindow::pixels(quint32 layerWidth, quint32 layerHeight) const
{
    if (isEmpty())
        return 0;
    const qint64 width
        = qMin<qint64>(qint64(firstColumn + columns) * TileSize, layerWidth) - qint64(firstColumn) * TileSize;
    const qint64 height = qMin<qint64>(qint64(firstRow + rows) * TileSize, layerHeight) - qint64(firstRow) * TileSize;
    return width * height;
}

// ---------------------------------------------------------------------------------------------
// The work budget

qint64 Xcf::workBudget(quint32 canvasWidth, quint32 canvasHeight, int allocationLimit)
{
    // A layer pixel costs about the same to decode and composite whatever the precision; real
    // documents have dozens of layers, rarely hundreds. The canvas bounds what the layers may ask
    // for, and so does the host's limit, which bounds the largest image it accepts: a document
    // may cost as much as WorkPerLimitByte layer pixels for each byte the limit allows.
    const qint64 canvas = qint64(canvasWidth) * canvasHeight;
    qint64 budget = qMax(WorkPerCanvasPixel * canvas, MinimumWorkBudget);
    const qint64 limitBytes = Frame::allocationBudgetOf(allocationLimit);
    if (limitBytes > 0)
        budget = qMin(budget, WorkPerLimitByte * limitBytes);
    return budget;
}

bool XcfWork::allows(qint64 work) const
{
    if (budget >= 0 && work > budget) {
        lumoWarning(XCFPLUGIN) << "Rejecting image as its layers exceed the work budget of" << budget
                               << "pixels for this canvas and allocation limit";
        return false;
    }
    return true;
}

bool XcfWork::charge(qint64 units)
{
    done += units;
    return allows(done);
}

bool xcfSeekTo(QIODevice *device, qint64 offset)
{
    if (offset < 0 || offset > device->size())
        return false;
    return device->seek(offset);
}
