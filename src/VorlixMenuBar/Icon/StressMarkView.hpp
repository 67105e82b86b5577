#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

namespace vorlix {

// The stress mark: a rounded square in the tint with the wind glyph cut out of it, or, hollow,
// a tinted ring with a solid glyph inside.
struct StressMarkView {
    // Geometry in points.
    static constexpr double squareInset = 1.2;
    static constexpr double cornerRadius = 5.5;
    static constexpr double glyphInset = 2.6;
    static constexpr double ringWidth = 2.6;
    static constexpr double edgeWidth = 0.8;
    static constexpr double edgeOpacity = 0.35;

    bool hollow = false;
    QColor fill;

    bool operator==(const StressMarkView&) const = default;

    // Draws into a canvas of the given size whose top-left corner is the painter's origin.
    void paint(QPainter& painter, const QSizeF& canvas) const;

    // A rounded rectangle with continuous corners: each corner is a superellipse-like curve of
    // cubic Béziers that leaves the straight edge without a jump in curvature, and looks as
    // round as a circular corner of `radius`.
    static QPainterPath continuousRoundedRect(const QRectF& rect, double radius);
};

} // namespace vorlix
