/*
 * Fits a picture into a canvas and maps canvas points back onto it; both steps must use the same
 * bounds, picture size and fit setting.
 */
#include "CanvasGeometry.h"

#include <algorithm>

namespace zr::viewer {

QRectF renderedImageRect(QSizeF bounds, QSize picture, bool fitToWindow)
{
    if (picture.width() < 1 || picture.height() < 1) {
        return {QPointF(0, 0), bounds};
    }
    double width = picture.width();
    double height = picture.height();
    if (fitToWindow) {
        // The smaller ratio keeps both sides inside: 1920x1080 in 960x600 takes 0.5, giving
        // 960x540 with y at 30.
        const double scale = std::min(bounds.width() / width, bounds.height() / height);
        width *= scale;
        height *= scale;
    }
    return {(bounds.width() - width) / 2, (bounds.height() - height) / 2, width, height};
}

std::optional<QPointF> normalizedPoint(QPointF point, QRectF drawn)
{
    // Negated so that NaN sizes are refused too.
    if (!(drawn.width() > 0) || !(drawn.height() > 0)) {
        return std::nullopt;
    }
    const double x = (point.x() - drawn.left()) / drawn.width();
    const double y = (point.y() - drawn.top()) / drawn.height();
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) {
        return std::nullopt;
    }
    return QPointF(x, y);
}

} // namespace zr::viewer
