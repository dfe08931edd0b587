/*
 * Computes the centred position of a window on a given screen.
 */
#include "placement.h"

#include <algorithm>

namespace ui {

QPoint ScreenCenter(const QRect &screen, const QSize &outer)
{
    // Clamped before the origin is added, so an oversized window starts at the screen's own edge.
    const int left = std::max(0, (screen.width() - outer.width()) / 2);
    const int top = std::max(0, (screen.height() - outer.height()) / 2);
    return screen.topLeft() + QPoint(left, top);
}

} // namespace ui
