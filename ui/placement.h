// Where a window first appears.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace ui {

// Top-left corner that centres a window of the given outer size on a screen:
// each quotient truncated toward zero, and never negative.
QPoint ScreenCenter(const QRect &screen, const QSize &outer);

} // namespace ui
