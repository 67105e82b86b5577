#include "VorlixMenuBar/Icon/StressMarkView.hpp"

#include "VorlixMenuBar/Icon/WindGlyph.hpp"

#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace vorlix {
namespace {

// A continuous corner reaches this many radii along each edge, as far as a circular one would
// need to look equally round.
constexpr double cornerExtentPerRadius = 1.528;
// Exponent of the superellipse quadrant; chosen so the curve crosses the corner's diagonal
// where a circular arc of the nominal radius does (about 0.29 radii from the corner).
constexpr double superellipseExponent = 3.27;
constexpr int segmentsPerCorner = 4;

struct CornerPoint {
    QPointF point;   // in corner space: the corner at the origin, edges along +x and +y
    QPointF tangent; // unit direction of travel from the +y edge towards the +x edge
};

// The superellipse quadrant |1 - x/L|^n + |1 - y/L|^n = 1 that joins (0, L) on the +y edge
// (theta 0) to (L, 0) on the +x edge (theta pi/2). For n above 2 its curvature is zero where it
// meets the edges.
CornerPoint cornerPoint(double extent, double theta) {
    const double e = 2.0 / superellipseExponent;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    CornerPoint result;
    result.point = QPointF(extent * (1.0 - std::pow(c, e)), extent * (1.0 - std::pow(s, e)));
    if (theta <= 0.0) {
        result.tangent = QPointF(0.0, -1.0);
    } else if (theta >= std::numbers::pi / 2) {
        result.tangent = QPointF(1.0, 0.0);
    } else {
        // d/dtheta of the point divided by the positive factor L * e; at the ends it tends to
        // the edge directions above.
        const QPointF derivative(std::pow(c, e - 1.0) * s, -std::pow(s, e - 1.0) * c);
        result.tangent = derivative / std::hypot(derivative.x(), derivative.y());
    }
    return result;
}

// The corner as cubic Bézier segments (control, control, end) from (0, L) to (L, 0). Each
// segment joins two points of the quadrant along its tangents there, with handle lengths chosen
// so the segment's midpoint lies on the quadrant too; that keeps it from bulging past the
// straight edges, which a fixed handle length does near the ends.
std::array<std::array<QPointF, 3>, segmentsPerCorner> cornerSegments(double extent) {
    std::array<std::array<QPointF, 3>, segmentsPerCorner> segments;
    const double step = std::numbers::pi / 2 / segmentsPerCorner;
    for (int i = 0; i < segmentsPerCorner; ++i) {
        const CornerPoint from = cornerPoint(extent, step * i);
        const CornerPoint to = cornerPoint(extent, step * (i + 1));
        const QPointF middle = cornerPoint(extent, step * (i + 0.5)).point;
        // B(1/2) = (P0 + P3) / 2 + 3/8 (a T0 - b T3) = middle, solved for a and b.
        const QPointF target = (middle - (from.point + to.point) / 2) * (8.0 / 3.0);
        const double determinant =
            -from.tangent.x() * to.tangent.y() + to.tangent.x() * from.tangent.y();
        double a = 0.0;
        double b = 0.0;
        if (std::abs(determinant) > 1e-9) {
            a = (-target.x() * to.tangent.y() + to.tangent.x() * target.y()) / determinant;
            b = (from.tangent.x() * target.y() - from.tangent.y() * target.x()) / determinant;
        }
        if (!(a > 0.0) || !(b > 0.0)) {
            const QPointF chord = to.point - from.point;
            a = b = std::hypot(chord.x(), chord.y()) / 3.0;
        }
        segments[i] = {from.point + from.tangent * a, to.point - to.tangent * b, to.point};
    }
    return segments;
}

} // namespace

QPainterPath StressMarkView::continuousRoundedRect(const QRectF& rect, double radius) {
    const double extent =
        std::clamp(radius * cornerExtentPerRadius, 0.0, std::min(rect.width(), rect.height()) / 2);
    QPainterPath path;
    if (extent <= 0.0) {
        path.addRect(rect);
        return path;
    }
    const auto segments = cornerSegments(extent);
    // Each corner maps corner space onto the rectangle: `origin` is the corner, `alongX` the
    // direction of the edge that corner-space +x follows, `alongY` the other edge's.
    struct Corner {
        QPointF origin;
        QPointF alongX;
        QPointF alongY;
    };
    // Clockwise on screen from the top-left, so each corner runs from its incoming edge (+y in
    // corner space) to its outgoing edge (+x).
    const std::array<Corner, 4> corners = {{
        {rect.topLeft(), {1, 0}, {0, 1}},
        {rect.topRight(), {0, 1}, {-1, 0}},
        {rect.bottomRight(), {-1, 0}, {0, -1}},
        {rect.bottomLeft(), {0, -1}, {1, 0}},
    }};
    const auto place = [](const Corner& corner, const QPointF& local) {
        return corner.origin + corner.alongX * local.x() + corner.alongY * local.y();
    };
    path.moveTo(place(corners[0], QPointF(0, extent)));
    for (const Corner& corner : corners) {
        if (&corner != &corners.front()) {
            path.lineTo(place(corner, QPointF(0, extent)));
        }
        for (const auto& segment : segments) {
            path.cubicTo(place(corner, segment[0]), place(corner, segment[1]),
                         place(corner, segment[2]));
        }
    }
    path.closeSubpath();
    return path;
}

void StressMarkView::paint(QPainter& painter, const QSizeF& canvas) const {
    const QRectF outer = QRectF(QPointF(0, 0), canvas)
                             .adjusted(squareInset, squareInset, -squareInset, -squareInset);
    const QPainterPath square = continuousRoundedRect(outer, cornerRadius);
    QPainterPath glyph =
        WindGlyph::path(outer.adjusted(glyphInset, glyphInset, -glyphInset, -glyphInset));

    QColor edge(Qt::black);
    edge.setAlphaF(static_cast<float>(edgeOpacity));
    const QPen edgePen(edge, edgeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (hollow) {
        painter.strokePath(square,
                           QPen(fill, ringWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.strokePath(square, edgePen);
        glyph.setFillRule(Qt::WindingFill);
        painter.fillPath(glyph, fill);
    } else {
        QPainterPath cutOut = square;
        cutOut.addPath(glyph);
        cutOut.setFillRule(Qt::OddEvenFill);
        painter.fillPath(cutOut, fill);
        painter.strokePath(square, edgePen);
    }
    painter.restore();
}

} // namespace vorlix
