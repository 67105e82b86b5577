#pragma once

#include <QList>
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

// One screen as far as placing the panel goes: all of it, and the work area the desktop's panels
// leave free.
struct ScreenArea {
    QRect geometry;
    QRect available;
};

// How far from a screen's edge a click can be and still be on a panel along that edge; thicker
// than any usual panel.
inline constexpr int panelReach = 64;
// Positions within this distance of (0, 0) on both axes are what a host sends when it reports
// the click relative to its own widget (waybar), not to the screen.
inline constexpr int widgetRelativeReach = 48;

// Whether a click position a tray host reported can be the tray icon's place: on one of
// `screens`, and on a panel there (outside the work area) or near one of the screen's edges, and
// not in the corner at (0, 0) where widget-relative positions land. Anything else is a position
// the host made up and says nothing about where its icon is.
bool plausibleClick(QPoint point, const QList<ScreenArea>& screens);

// How tall a top bar is assumed to be where the desktop does not say: GNOME's is 32 pixels,
// waybar's and XFCE's usually 26 to 30.
inline constexpr int assumedTopBarHeight = 32;

// Where a panel goes that no click placed (a menu entry, a second start, a host that gave no
// usable position): at the top right of the work area, under a top bar's indicator area. A work
// area that is the whole screen most often means the bar did not tell (sway tells its Xwayland
// clients nothing of waybar's layer-shell strip), not that there is no bar: the panel then keeps
// clear of a bar of the usual height, which costs a few empty pixels where there is none. Pass
// it as the cursor to topLeft().
QPoint unplacedAnchor(const ScreenArea& screen);

// The screens Qt knows now.
QList<ScreenArea> screenAreas();

// The work area of the screen that holds `point`, or of the primary screen when no screen does;
// empty without any screen.
QRect availableAreaAt(QPoint point);

} // namespace vorlix::PanelPlacement
