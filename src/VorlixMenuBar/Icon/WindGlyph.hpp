#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <array>
#include <span>

namespace vorlix {

// Three brush strokes that read as a gust of wind: a large hook that starts right of centre,
// sweeps left, down and round into a tail at the lower left; a tall crescent arcing from the
// top down the left side; a short swoosh at the upper right.
struct WindGlyph {
    // The design grid, centred on the origin, y growing downwards.
    static constexpr double gridWidth = 22.2;
    static constexpr double gridHeight = 28.4;

    // The three closed outlines (hook, crescent, swoosh) as offsets on the design grid. They
    // are simple polygons that do not touch one another, so an even-odd fill of a shape
    // together with them cuts each stroke out cleanly.
    static std::array<std::span<const QPointF>, 3> strokes();

    // The glyph fitted into the rectangle: uniformly scaled by
    // min(width / gridWidth, height / gridHeight) and centred.
    static QPainterPath path(const QRectF& rect);
};

} // namespace vorlix
