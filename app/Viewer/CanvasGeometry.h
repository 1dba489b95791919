#pragma once

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <optional>

namespace zr::viewer {

// Where the host's picture is drawn in a canvas of `bounds`: fitted (scaled up or down, aspect
// ratio kept) or one picture pixel per point, centred either way. A missing or empty picture
// takes the whole canvas.
QRectF renderedImageRect(QSizeF bounds, QSize picture, bool fitToWindow);

// The position of a canvas point on the host's picture drawn in `drawn`, each axis from 0 to 1
// with y growing downwards on both ends (as the host's injector reads it). Nothing for a
// point beside the picture or for an empty rectangle; the edges themselves map to 0 and 1.
std::optional<QPointF> normalizedPoint(QPointF point, QRectF drawn);

} // namespace zr::viewer
