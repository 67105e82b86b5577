#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace vorlix::PanelPlacement {

// Space between the tray icon and the panel, in device-independent pixels.
inline constexpr int iconGap = 4;

// Where the panel's top-left corner goes. Under the tray icon, centred on it, when its geometry
// is known; above it when there is no room below (a tray at the bottom of the screen). Without
// the icon's geometry, at the cursor like a context menu: below and to the right, flipped where
// it would leave the screen. Always clamped into `available` (the screen's work area); a panel
// larger than the area keeps its top-left corner inside it. An empty `available` clamps nothing.
QPoint topLeft(QRect iconGeometry, QPoint cursor, QSize panel, QRect available);

// The work area of the screen that holds `point`, or of the primary screen when no screen does;
// empty without any screen.
QRect availableAreaAt(QPoint point);

} // namespace vorlix::PanelPlacement
