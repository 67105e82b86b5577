/*
 * Computes where the panel opens, in screen coordinates, and judges whether a reported click can
 * serve as its anchor. A click that passes plausibleClick, or else the point from unplacedAnchor,
 * can go to topLeft as the cursor, together with the work area from availableAreaAt. There a side
 * that fits is picked first and the result clamped afterwards. The arithmetic keeps no state; only
 * the last two functions ask Qt for its screens.
 */
#include "VorlixMenuBar/Desktop/PanelPlacement.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace vorlix::PanelPlacement {
namespace {

// Keeps [start, start + length) inside [low, high); the low edge wins when it cannot fit.
int clampedStart(int start, int length, int low, int high) {
    // With length 300 in [0, 1920), a start of 1800 becomes 1620; with length 2000 the limit is
    // -80 and low wins.
    return std::max(low, std::min(start, high - length));
}

// The first of the two starts whose span fits in [low, high), else the one that shows more of it.
int fittingStart(int preferred, int alternative, int length, int low, int high) {
    const auto shown = [&](int start) {
        // Negative when the span lies wholly outside, so the nearer start still wins the
        // comparison below.
        return std::min(start + length, high) - std::max(start, low);
    };
    if (shown(preferred) == length) {
        return preferred;
    }
    if (shown(alternative) == length) {
        return alternative;
    }
    return shown(preferred) >= shown(alternative) ? preferred : alternative;
}

} // namespace

QPoint topLeft(QRect iconGeometry, QPoint cursor, QSize panel, QRect available) {
    const int width = panel.width();
    const int height = panel.height();
    const bool clamp = !available.isEmpty();
    const int left = available.left();
    const int top = available.top();
    // Exclusive edges: QRect::right() and bottom() would be one pixel less.
    const int right = available.left() + available.width();
    const int bottom = available.top() + available.height();

    int x = 0;
    int y = 0;
    if (!iconGeometry.isEmpty()) {
        x = iconGeometry.left() + iconGeometry.width() / 2 - width / 2;
        const int below = iconGeometry.top() + iconGeometry.height() + iconGap;
        const int above = iconGeometry.top() - iconGap - height;
        y = clamp ? fittingStart(below, above, height, top, bottom) : below;
    } else {
        x = cursor.x();
        y = cursor.y();
        if (clamp) {
            x = fittingStart(cursor.x(), cursor.x() - width, width, left, right);
            y = fittingStart(cursor.y(), cursor.y() - height, height, top, bottom);
        }
    }
    if (clamp) {
        x = clampedStart(x, width, left, right);
        y = clampedStart(y, height, top, bottom);
    }
    return {x, y};
}

bool plausibleClick(QPoint point, const QList<ScreenArea>& screens) {
    if (point.x() >= 0 && point.x() < widgetRelativeReach && point.y() >= 0 &&
        point.y() < widgetRelativeReach) {
        return false;
    }
    return std::any_of(screens.begin(), screens.end(), [&](const ScreenArea& screen) {
        const QRect& g = screen.geometry;
        if (!g.contains(point)) {
            return false;
        }
        if (!screen.available.contains(point)) {
            return true;
        }
        // Reached where the work area covers the point, as when a bar goes unreported. On a
        // 1080-pixel-high screen at the origin, y = 1020 is 59 from the bottom, within reach.
        const int fromEdge = std::min({point.x() - g.left(), g.right() - point.x(),
                                       point.y() - g.top(), g.bottom() - point.y()});
        return fromEdge < panelReach;
    });
}

QPoint unplacedAnchor(const ScreenArea& screen) {
    const QRect& available = screen.available;
    const bool barUntold = !available.isEmpty() && available == screen.geometry;
    // On a 1920 by 1080 screen without a reported bar this gives (1920, 32); topLeft then flips a
    // 300-wide panel to x = 1620.
    return {available.left() + available.width(),
            available.top() + (barUntold ? assumedTopBarHeight : 0)};
}

QList<ScreenArea> screenAreas() {
    QList<ScreenArea> areas;
    for (const QScreen* screen : QGuiApplication::screens()) {
        areas.push_back({screen->geometry(), screen->availableGeometry()});
    }
    return areas;
}

QRect availableAreaAt(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

} // namespace vorlix::PanelPlacement
