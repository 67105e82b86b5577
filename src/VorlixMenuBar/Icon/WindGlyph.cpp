/*
 * Turns fixed polygon data into a painter path sized for a target rectangle. The tables hold
 * offsets from a common centre, strokes() hands them out as views, and path() scales them, moves
 * them to the rectangle's middle and closes each one.
 */
#include "VorlixMenuBar/Icon/WindGlyph.hpp"

#include <algorithm>

namespace vorlix {
namespace {

// Sampled from brush-stroke centrelines on concentric ellipses round a point just right of
// the centre, so the strokes run alongside one another like gust lines.
constexpr std::array<QPointF, 25> hook = {{
    {8.76, 1.66},   {8.71, -1.63},  {7.08, -5.19},  {3.96, -7.61},  {0.06, -8.02},
    {-3.31, -6.32}, {-5.27, -3.35}, {-6.00, 0.04},  {-5.87, 3.21},  {-6.11, 6.21},
    {-7.00, 9.06},  {-8.72, 11.63}, {-9.90, 13.30}, {-8.46, 11.85}, {-6.39, 9.43},
    {-5.09, 6.43},  {-4.53, 3.23},  {-4.37, 0.13},  {-3.59, -2.46}, {-1.85, -4.50},
    {0.48, -5.27},  {2.68, -4.73},  {4.34, -3.20},  {5.29, -1.12},  {5.36, 1.86},
}};

constexpr std::array<QPointF, 23> crescent = {{
    {1.70, -13.27},  {-0.38, -13.84}, {-2.69, -13.53}, {-4.73, -12.66}, {-6.62, -11.28},
    {-8.10, -9.53},  {-9.20, -7.58},  {-9.95, -5.45},  {-10.30, -3.27}, {-10.34, -1.13},
    {-10.09, 1.05},  {-9.42, 3.09},   {-8.40, 4.95},   {-8.08, 2.69},   {-7.84, 0.62},
    {-7.38, -1.38},  {-6.84, -3.35},  {-6.21, -5.16},  {-5.42, -6.91},  {-4.48, -8.56},
    {-3.38, -10.01}, {-1.95, -11.36}, {-0.37, -12.44},
}};

constexpr std::array<QPointF, 12> swoosh = {{
    {4.42, -12.48},
    {5.44, -10.57},
    {6.50, -9.17},
    {7.42, -7.72},
    {8.33, -6.22},
    {9.26, -4.62},
    {10.70, -2.99},
    {11.02, -5.14},
    {10.78, -7.26},
    {9.89, -9.23},
    {8.48, -10.94},
    {6.59, -12.11},
}};

} // namespace

// The spans point into constexpr arrays with static storage, so they stay valid after the call
// returns.
std::array<std::span<const QPointF>, 3> WindGlyph::strokes() {
    return {std::span<const QPointF>(hook), std::span<const QPointF>(crescent),
            std::span<const QPointF>(swoosh)};
}

QPainterPath WindGlyph::path(const QRectF& rect) {
    // The smaller ratio wins, so the design grid fits both ways: a 44.4 x 28.4 rectangle gives
    // min(2, 1) = 1 and leaves spare width at the sides.
    const double scale = std::min(rect.width() / gridWidth, rect.height() / gridHeight);
    const QPointF middle = rect.center();
    QPainterPath outline;
    for (std::span<const QPointF> stroke : strokes()) {
        // front() needs a non-empty stroke, which the fixed tables guarantee.
        outline.moveTo(middle + stroke.front() * scale);
        for (const QPointF& offset : stroke.subspan(1)) {
            outline.lineTo(middle + offset * scale);
        }
        // Joins the last point to the first, which the tables do not repeat.
        outline.closeSubpath();
    }
    return outline;
}

} // namespace vorlix
