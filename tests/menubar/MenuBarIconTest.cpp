/*
 * Checks the menu bar icon's colours and pixels, then the glyph and rounded square shapes it is
 * built from. IconGeometry rebuilds those shapes in points and picks out the pixels lying wholly
 * in one region, and expectPixels compares them with a single exact colour, so antialiased borders
 * never enter the comparison. A few fixed pixels are read as well, which do not depend on that
 * geometry. The later tests work on the paths alone, checking that strokes do not overlap, that
 * scaling is uniform and that the corner curve has the right form.
 */
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"

#include "VorlixMenuBar/Icon/StressMarkView.hpp"
#include "VorlixMenuBar/Icon/WindGlyph.hpp"

#include <QPainterPathStroker>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorlix {
namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString text(std::string_view view) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

// The table leaves out the alpha byte, so full opacity is OR-ed in before comparing: cool becomes
// 0xFF4E93C6. The size check catches a tint added without a table entry, and at() throws for a
// tint that is missing from the table.
TEST(MenuBarIconColor, FollowsTheTintTable) {
    const std::map<PellBarTint, QRgb> expected = {
        {PellBarTint::cool, 0x4E93C6},         {PellBarTint::protect, 0xE19A3C},
        {PellBarTint::hotWatch, 0x6B8FB5},     {PellBarTint::falseHeat, 0x8E8A84},
        {PellBarTint::watch, 0x8E8A84},        {PellBarTint::unprotected, 0xF09A74},
        {PellBarTint::stale, 0x8E8A84},        {PellBarTint::waiting, 0x8E8A84},
        {PellBarTint::spectrumLoop, 0xE19A3C}, {PellBarTint::spectrumTrend, 0x6B8FB5},
        {PellBarTint::spectrumFlat, 0x4E93C6}, {PellBarTint::spectrumInsufficient, 0x8E8A84},
    };
    ASSERT_EQ(expected.size(), allPellBarTints.size());
    for (PellBarTint tint : allPellBarTints) {
        const QColor color = MenuBarIcon::color(tint);
        // QColor equality compares the colour model too: the tint must be plain RGB.
        EXPECT_EQ(color, color.convertTo(QColor::Rgb)) << toString(tint);
        EXPECT_EQ(color.rgba(), 0xFF000000u | expected.at(tint)) << toString(tint);
    }
}

// Where the stress mark paints, in points, to find pixels that lie wholly in one region.
struct IconGeometry {
    QPainterPath square;
    QPainterPath glyph;
    QPainterPath edge;
    QPainterPath ring;

    // The outline sits 1.2 pt inside the 22 pt canvas, giving a 19.6 pt square, and the glyph's
    // box is another 2.6 pt in, 14.4 pt on a side. The square must be assigned before the two
    // stroke() calls, since they trace it.
    IconGeometry() {
        const QRectF outer = QRectF(0, 0, 22, 22).adjusted(1.2, 1.2, -1.2, -1.2);
        square = StressMarkView::continuousRoundedRect(outer, 5.5);
        glyph = WindGlyph::path(outer.adjusted(2.6, 2.6, -2.6, -2.6));
        edge = stroke(0.8);
        ring = stroke(2.6);
    }

    // Returns the area a pen of this width covers, half of it on each side of the square's
    // outline. On the straight left side at x = 1.2, the 0.8 pen covers 0.8 to 1.6 pt and the 2.6
    // pen covers -0.1 to 2.5 pt.
    QPainterPath stroke(double width) const {
        QPainterPathStroker stroker;
        stroker.setWidth(width);
        return stroker.createStroke(square);
    }

    // Pixels (of the 44 x 44 image) whose whole area, with a small margin, satisfies `inside`.
    std::vector<QPoint> pixelsWhere(const std::function<bool(const QRectF&)>& inside) const {
        std::vector<QPoint> pixels;
        for (int y = 0; y < 44; ++y) {
            for (int x = 0; x < 44; ++x) {
                // Two pixels make one point, so pixel 8 spans 4.0 to 4.5 pt and is tested as 3.95
                // to 4.55. The margin keeps out pixels that only just touch a border, where
                // antialiasing could blend colours.
                const QRectF area =
                    QRectF(x / 2.0, y / 2.0, 0.5, 0.5).adjusted(-0.05, -0.05, 0.05, 0.05);
                if (inside(area)) {
                    pixels.emplace_back(x, y);
                }
            }
        }
        return pixels;
    }

    // True only when no part of the area touches the path's filled region; this is stricter than
    // not being contained, which would still admit pixels straddling the border.
    bool clearOf(const QPainterPath& path, const QRectF& area) const {
        return !path.intersects(area);
    }
};

// Expects exact equality, so callers pass only pixels of one flat region, either opaque or fully
// transparent.
void expectPixels(const QImage& image, const std::vector<QPoint>& pixels, QRgb expected,
                  const char* what) {
    // An empty or tiny selection would let the loop pass without proving anything. The assertion
    // leaves only this helper, and the calling test carries on.
    ASSERT_GE(pixels.size(), 10u) << what;
    int wrong = 0;
    for (const QPoint& pixel : pixels) {
        // The counter rises for every mismatch, but only the first three are printed, so a wholly
        // wrong region does not flood the log. The final check reports the total.
        if (image.pixel(pixel) != expected && ++wrong <= 3) {
            ADD_FAILURE() << what << " at " << pixel.x() << "," << pixel.y() << ": " << std::hex
                          << image.pixel(pixel) << " instead of " << expected;
        }
    }
    EXPECT_EQ(wrong, 0) << what;
}

TEST(MenuBarIconImage, IsA44PixelImageAtScaleTwoThatNamesItsTint) {
    for (PellBarTint tint : allPellBarTints) {
        SCOPED_TRACE(std::string(toString(tint)));
        const QImage image = MenuBarIcon::image(tint);
        EXPECT_EQ(image.size(), QSize(44, 44));
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(image.devicePixelRatio(), 2.0);
        EXPECT_EQ(image.deviceIndependentSize(), QSizeF(22, 22));
        // The tint's name travels as text metadata in the image, separate from its pixels.
        EXPECT_EQ(image.text(MenuBarIcon::tintTextKey), text(toString(tint)));
        // Transparent outside the mark.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(43, 43)), 0);
    }
}

TEST(MenuBarIconImage, FilledTintsPaintTheSquareAndCutTheGlyphOut) {
    const IconGeometry geometry;
    // Inside the square, clear of its edge outline and of the glyph.
    const auto body = geometry.pixelsWhere([&](const QRectF& area) {
        return geometry.square.contains(area) && geometry.clearOf(geometry.edge, area) &&
               geometry.clearOf(geometry.glyph, area);
    });
    const auto glyph =
        geometry.pixelsWhere([&](const QRectF& area) { return geometry.glyph.contains(area); });
    for (PellBarTint tint : allPellBarTints) {
        // This tint is drawn as a hollow ring rather than a filled square, so the regions below do
        // not fit it; it has its own test.
        if (tint == PellBarTint::unprotected) {
            continue;
        }
        SCOPED_TRACE(std::string(toString(tint)));
        const QImage image = MenuBarIcon::image(tint);
        expectPixels(image, body, MenuBarIcon::color(tint).rgba(), "square");
        expectPixels(image, glyph, qRgba(0, 0, 0, 0), "glyph cut-out");
        // One fixed spot of each kind, independent of the geometry helpers: left of the glyph
        // inside the square, and the middle of the hook's top.
        EXPECT_EQ(image.pixel(8, 22), MenuBarIcon::color(tint).rgba());
        EXPECT_EQ(image.pixel(22, 15), qRgba(0, 0, 0, 0));
    }
}

TEST(MenuBarIconImage, UnprotectedIsAClayRingWithASolidGlyphAndAnEmptyCentre) {
    const IconGeometry geometry;
    const QImage image = MenuBarIcon::image(PellBarTint::unprotected);
    const QRgb clay = MenuBarIcon::color(PellBarTint::unprotected).rgba();

    EXPECT_EQ(qAlpha(image.pixel(22, 22)), 0) << "centre";
    // Pixel 4 spans 2.0 to 2.5 pt, past the edge outline's end at 1.6 and just within the ring's
    // inner limit of 2.5.
    EXPECT_EQ(image.pixel(4, 22), clay) << "ring, inside the edge outline";
    EXPECT_EQ(qAlpha(image.pixel(8, 22)), 0) << "inside the ring, left of the glyph";
    EXPECT_EQ(image.pixel(22, 15), clay) << "the hook's top";

    // Along the straight left side this picks column 0, outside the edge outline. Column 4 is left
    // out because its margin reaches 2.55 pt, beyond the ring's 2.5, so the single-pixel check
    // above covers that inner side.
    const auto ring = geometry.pixelsWhere([&](const QRectF& area) {
        return geometry.ring.contains(area) && geometry.clearOf(geometry.edge, area);
    });
    const auto glyph =
        geometry.pixelsWhere([&](const QRectF& area) { return geometry.glyph.contains(area); });
    const auto hole = geometry.pixelsWhere([&](const QRectF& area) {
        return geometry.square.contains(area) && geometry.clearOf(geometry.ring, area) &&
               geometry.clearOf(geometry.glyph, area);
    });
    expectPixels(image, ring, clay, "ring");
    expectPixels(image, glyph, clay, "glyph");
    expectPixels(image, hole, qRgba(0, 0, 0, 0), "inside the ring");
}

TEST(MenuBarIconImage, TheEdgeOutlineDarkensTheRim) {
    for (PellBarTint tint : {PellBarTint::cool, PellBarTint::unprotected}) {
        SCOPED_TRACE(std::string(toString(tint)));
        const QImage image = MenuBarIcon::image(tint);
        // The outline runs along x = 1.2 pt, that is pixels 2 and 3 at scale 2.
        const QColor rim = image.pixelColor(3, 22);
        const QColor fill = MenuBarIcon::color(tint);
        EXPECT_GT(rim.alpha(), 0);
        EXPECT_LT(rim.red(), fill.red());
        EXPECT_LT(rim.green(), fill.green());
        EXPECT_LT(rim.blue(), fill.blue());
    }
}

// Compares raw pixel bytes, which leaves out the tint name in the metadata; that differs even
// between images that look the same. The bytes are copied because the image ends with the lambda.
TEST(MenuBarIconImage, TintsOfTheSameColourDrawTheSameImage) {
    const auto pixels = [](PellBarTint tint) {
        const QImage image = MenuBarIcon::image(tint);
        return QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    };
    EXPECT_EQ(pixels(PellBarTint::spectrumFlat), pixels(PellBarTint::cool));
    EXPECT_EQ(pixels(PellBarTint::spectrumLoop), pixels(PellBarTint::protect));
    EXPECT_EQ(pixels(PellBarTint::spectrumTrend), pixels(PellBarTint::hotWatch));
    for (PellBarTint muted : {PellBarTint::watch, PellBarTint::stale, PellBarTint::waiting,
                              PellBarTint::spectrumInsufficient}) {
        EXPECT_EQ(pixels(muted), pixels(PellBarTint::falseHeat)) << toString(muted);
    }
    // Without one pair that must differ, the equalities above would also hold if every tint drew
    // the same picture.
    EXPECT_NE(pixels(PellBarTint::cool), pixels(PellBarTint::protect));
}

// --- Glyph and square geometry ------------------------------------------------------------

double cross(QPointF o, QPointF a, QPointF b) {
    return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

// Two segments cross when each one's ends lie on opposite sides of the other's line. A zero,
// meaning an endpoint on the other's line, counts as no crossing.
bool segmentsCross(QPointF a, QPointF b, QPointF c, QPointF d) {
    const double d1 = cross(a, b, c);
    const double d2 = cross(a, b, d);
    const double d3 = cross(c, d, a);
    const double d4 = cross(c, d, b);
    return ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0)) && d1 != 0 && d2 != 0 && d3 != 0 &&
           d4 != 0;
}

QPolygonF polygon(std::span<const QPointF> points) {
    return QPolygonF(QList<QPointF>(points.begin(), points.end()));
}

TEST(WindGlyph, HasThreeStrokesOf25And23And12VerticesWithinTheDesignGrid) {
    const auto strokes = WindGlyph::strokes();
    EXPECT_EQ(strokes[0].size(), 25u);
    EXPECT_EQ(strokes[1].size(), 23u);
    EXPECT_EQ(strokes[2].size(), 12u);
    for (const auto& stroke : strokes) {
        for (const QPointF& point : stroke) {
            EXPECT_LE(std::abs(point.x()), 11.1) << point.x() << "," << point.y();
            EXPECT_LE(std::abs(point.y()), 14.2) << point.x() << "," << point.y();
        }
    }
}

// Under an even-odd fill, a point inside the square and one stroke is enclosed twice and stays
// empty. Where two strokes overlapped, the count would be three and the spot would be filled
// again, so strokes must neither cross themselves nor share area.
TEST(WindGlyph, StrokesAreSimpleAndApartSoAnEvenOddFillCutsEachOut) {
    const auto strokes = WindGlyph::strokes();
    for (std::size_t s = 0; s < strokes.size(); ++s) {
        const auto& p = strokes[s];
        const std::size_t n = p.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Starts two edges on because consecutive edges share a vertex. With 12 vertices, edge
            // 0 is compared with edges 2 to 10, and edge 11 is skipped since it ends at vertex 0.
            for (std::size_t j = i + 2; j < n; ++j) {
                if (i == 0 && j == n - 1) {
                    continue; // neighbours through the closing edge
                }
                EXPECT_FALSE(segmentsCross(p[i], p[(i + 1) % n], p[j], p[(j + 1) % n]))
                    << "stroke " << s << " edges " << i << " and " << j;
            }
        }
    }
    for (std::size_t a = 0; a < strokes.size(); ++a) {
        for (std::size_t b = a + 1; b < strokes.size(); ++b) {
            EXPECT_FALSE(polygon(strokes[a]).intersects(polygon(strokes[b])))
                << "strokes " << a << " and " << b;
        }
    }
    // Neither the design centre nor the icon's centre pixel is covered, so the hollow form has
    // an empty middle.
    const QPainterPath glyph = WindGlyph::path(QRectF(-11.1, -14.2, 22.2, 28.4));
    EXPECT_FALSE(glyph.intersects(QRectF(-0.5, -0.5, 2.0, 2.0)));
}

TEST(WindGlyph, IsScaledUniformlyAndCentredInItsRectangle) {
    struct Case {
        QRectF rect;
        double scale;
    };
    // The scale is the smaller of width / 22.2 and height / 28.4. The second case allows 2 by
    // width but 1 by height, the third the reverse, and both must give 1. The last is the icon's
    // own 14.4 pt box, where height limits the scale to about 0.507.
    for (const Case& c :
         {Case{QRectF(0, 0, 22.2, 28.4), 1.0}, Case{QRectF(10, 20, 44.4, 28.4), 1.0},
          Case{QRectF(0, 0, 22.2, 56.8), 1.0}, Case{QRectF(5, 5, 14.4, 14.4), 14.4 / 28.4}}) {
        const QRectF bounds = WindGlyph::path(c.rect).boundingRect();
        const QPointF first = WindGlyph::strokes()[0][0];
        EXPECT_TRUE(c.rect.contains(bounds)) << c.rect.width() << "x" << c.rect.height();
        const QPainterPath path = WindGlyph::path(c.rect);
        EXPECT_NEAR(path.elementAt(0).x, c.rect.center().x() + first.x() * c.scale, 1e-9);
        EXPECT_NEAR(path.elementAt(0).y, c.rect.center().y() + first.y() * c.scale, 1e-9);
        // The three strokes: 60 vertices, each outline closed back to its first vertex.
        EXPECT_EQ(path.elementCount(), 60 + 3);
    }
}

TEST(StressMarkViewShape, RoundedSquareHasContinuousCornersOfTheGivenRadius) {
    const QRectF rect(1.2, 1.2, 19.6, 19.6);
    const double r = 5.5;
    const QPainterPath square = StressMarkView::continuousRoundedRect(rect, r);
    const QRectF bounds = square.boundingRect();
    EXPECT_NEAR(bounds.left(), rect.left(), 1e-9);
    EXPECT_NEAR(bounds.right(), rect.right(), 1e-9);
    EXPECT_NEAR(bounds.top(), rect.top(), 1e-9);
    EXPECT_NEAR(bounds.bottom(), rect.bottom(), 1e-9);
    for (const QPointF& corner :
         {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()}) {
        // Points from the corner towards the centre on both axes, so the same offsets serve all
        // four corners.
        const QPointF inward((corner.x() < rect.center().x()) ? 1 : -1,
                             (corner.y() < rect.center().y()) ? 1 : -1);
        // Along the diagonal the curve passes about where a circular corner would
        // (0.29 radii in from the corner on each axis).
        EXPECT_FALSE(square.contains(corner + inward * 0.22 * r));
        EXPECT_TRUE(square.contains(corner + inward * 0.36 * r));
        // Unlike a circular arc, the curve leaves the straight edge gradually: 0.8 radii from
        // the corner a circle is 0.11 pt in from the edge, the continuous corner 0.23 pt.
        EXPECT_FALSE(square.contains(corner + QPointF(inward.x() * 0.17, inward.y() * 0.8 * r)));
        EXPECT_FALSE(square.contains(corner + QPointF(inward.x() * 0.8 * r, inward.y() * 0.17)));
        // By 1.6 radii, 8.8 pt from the corner, the curve must have rejoined the straight side to
        // within 0.02 pt. That is still short of the side's midpoint at 9.8 pt.
        EXPECT_TRUE(square.contains(corner + QPointF(inward.x() * 0.02, inward.y() * 1.6 * r)));
    }
    EXPECT_TRUE(square.contains(rect.center()));
}

} // namespace
} // namespace vorlix
