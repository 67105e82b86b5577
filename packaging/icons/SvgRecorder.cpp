/*
 * Turns QPainter calls into an SVG document. SvgRecorder is the paint device and owns an engine
 * that QPainter drives: updateState stores the pen, brush, transform and opacity as they change,
 * and drawPath combines them with the geometry into one element appended to a shared body.
 * Polygons are first turned into paths and take the same route. Anything that cannot be expressed
 * clears a completeness flag that is not set again, so a caller should ask complete() before using
 * document(), which does not check it.
 */
#include "SvgRecorder.hpp"

#include <QPainterPath>
#include <QPen>
#include <QTransform>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace vorlix {
namespace {

// Numbers as short as they can be without moving a point by more than a thousandth of a
// pixel at 256 pixels: the icon's canvas is 22 points.
std::string number(double value) {
    // Trailing zeros go first, then a bare point: 22 is printed as "22.0000" and becomes "22", 0.5
    // becomes "0.5". The zeros of a whole number such as 100 survive because the first loop stops
    // at the point.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    // A tiny negative such as -0.00001 rounds to "-0.0000" and is trimmed to "-0".
    return text == "-0" ? "0" : text;
}

std::string point(const QPointF& p) {
    return number(p.x()) + "," + number(p.y());
}

std::string hexColor(const QColor& color) {
    // Room for "#", six hex digits and the terminating zero. Alpha is left out here; drawPath
    // writes it as a separate opacity attribute.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", color.red(), color.green(), color.blue());
    return buffer;
}

// SVG path data of a Qt path. A subpath whose last point is its first was closed (Qt's
// closeSubpath adds that line), so it gets a "Z" and the stroke joins there instead of
// ending in two caps.
std::string pathData(const QPainterPath& path) {
    std::string data;
    QPointF subpathStart;
    QPointF current;
    bool open = false;
    // Runs when a subpath ends, which is at the next move or after the last element. A triangle
    // from 0,0 over 2,0 and 2,2 back to 0,0 gives "M0,0L2,0L2,2L0,0Z".
    const auto closeIfReturned = [&] {
        if (open && current == subpathStart) {
            data += "Z";
        }
        open = false;
    };
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        const QPointF at(element.x, element.y);
        switch (element.type) {
        case QPainterPath::MoveToElement:
            closeIfReturned();
            data += "M" + point(at);
            subpathStart = at;
            open = true;
            break;
        case QPainterPath::LineToElement:
            data += "L" + point(at);
            break;
        case QPainterPath::CurveToElement: {
            // Qt stores a cubic curve as three consecutive elements: the first control point here,
            // then the second control point and the end point as data elements.
            const QPainterPath::Element second = path.elementAt(i + 1);
            const QPainterPath::Element end = path.elementAt(i + 2);
            data +=
                "C" + point(at) + " " + point({second.x, second.y}) + " " + point({end.x, end.y});
            current = QPointF(end.x, end.y);
            i += 2;
            // Skips the assignment after the switch, which would make the first control point the
            // current position and spoil the closing test.
            continue;
        }
        case QPainterPath::CurveToDataElement:
            break;
        }
        current = at;
    }
    closeIfReturned();
    return data;
}

std::string capName(Qt::PenCapStyle cap) {
    switch (cap) {
    case Qt::RoundCap:
        return "round";
    case Qt::SquareCap:
        return "square";
    default:
        return "butt";
    }
}

std::string joinName(Qt::PenJoinStyle join) {
    switch (join) {
    case Qt::RoundJoin:
        return "round";
    case Qt::BevelJoin:
        return "bevel";
    default:
        return "miter";
    }
}

} // namespace

class SvgRecordingEngine final : public QPaintEngine {
public:
    // Claiming every feature makes QPainter pass pens, brushes and transforms on as they are
    // instead of emulating them, so the engine itself decides what it cannot record.
    SvgRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }

    void updateState(const QPaintEngineState& state) override {
        // Only values flagged as changed are read; the others keep what an earlier call stored.
        if (state.state() & QPaintEngine::DirtyPen) {
            pen_ = state.pen();
        }
        if (state.state() & QPaintEngine::DirtyBrush) {
            brush_ = state.brush();
        }
        if (state.state() & QPaintEngine::DirtyTransform) {
            transform_ = state.transform();
        }
        if (state.state() & QPaintEngine::DirtyOpacity) {
            opacity_ = state.opacity();
        }
        // A clip would need a clipPath element; nothing of the icon clips.
        if ((state.state() & QPaintEngine::DirtyClipPath) ||
            (state.state() & QPaintEngine::DirtyClipRegion)) {
            if (state.clipOperation() != Qt::NoClip) {
                complete_ = false;
            }
        }
    }

    void drawPath(const QPainterPath& path) override {
        // Qt orders transform types by complexity, so this refuses rotation, shear and projection.
        // The path is then left out of the body altogether, while an unsupported brush or pen
        // below still leaves an element behind.
        if (transform_.type() > QTransform::TxScale) {
            complete_ = false;
            return;
        }
        const QPainterPath mapped = transform_.map(path);
        std::string element = "  <path d=\"" + pathData(mapped) + "\"";
        if (brush_.style() == Qt::SolidPattern) {
            element += " fill=\"" + hexColor(brush_.color()) + "\"";
            // The colour's alpha and the painter's opacity multiply: 0.5 and 0.5 give fill-opacity
            // 0.25. Full opacity is the SVG default and is omitted.
            const double alpha = brush_.color().alphaF() * opacity_;
            if (alpha < 1.0) {
                element += " fill-opacity=\"" + number(alpha) + "\"";
            }
            // SVG fills by the nonzero rule unless told otherwise, which matches Qt's winding
            // fill, so only the odd-even rule is written.
            if (path.fillRule() == Qt::OddEvenFill) {
                element += " fill-rule=\"evenodd\"";
            }
        } else if (brush_.style() == Qt::NoBrush) {
            // Has to be spelled out because SVG fills a path black by default. A missing stroke
            // needs no attribute, since the default there is none.
            element += " fill=\"none\"";
        } else {
            complete_ = false;
        }
        if (pen_.style() == Qt::SolidLine && pen_.brush().style() == Qt::SolidPattern) {
            // The points are already mapped, so the pen width must be scaled to match. A scale of
            // 2 both ways has determinant 4 and factor 2, turning width 1.5 into 3; unequal scales
            // of 1 and 4 also give 2, their geometric mean.
            const double scale = std::sqrt(std::abs(transform_.determinant()));
            // A cosmetic pen keeps its width in device pixels whatever the transform; width 0
            // is one pixel.
            const double width =
                (pen_.widthF() > 0 ? pen_.widthF() : 1.0) * (pen_.isCosmetic() ? 1.0 : scale);
            element += " stroke=\"" + hexColor(pen_.color()) + "\"";
            const double alpha = pen_.color().alphaF() * opacity_;
            if (alpha < 1.0) {
                element += " stroke-opacity=\"" + number(alpha) + "\"";
            }
            element += " stroke-width=\"" + number(width) + "\" stroke-linecap=\"" +
                       capName(pen_.capStyle()) + "\" stroke-linejoin=\"" +
                       joinName(pen_.joinStyle()) + "\"";
        } else if (pen_.style() != Qt::NoPen) {
            complete_ = false;
        }
        element += "/>\n";
        body_ += element;
    }

    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        QPainterPath path;
        if (count == 0) {
            return;
        }
        path.moveTo(points[0]);
        for (int i = 1; i < count; ++i) {
            path.lineTo(points[i]);
        }
        if (mode != PolylineMode) {
            path.closeSubpath();
        }
        path.setFillRule(mode == OddEvenMode ? Qt::OddEvenFill : Qt::WindingFill);
        if (mode == PolylineMode) {
            // A polyline is only stroked, so the brush is taken away for this one call. It must be
            // put back because updateState reports changes only, and later shapes would otherwise
            // lose their fill.
            const QBrush brush = brush_;
            brush_ = Qt::NoBrush;
            drawPath(path);
            brush_ = brush;
        } else {
            drawPath(path);
        }
    }

    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { complete_ = false; }
    void drawTextItem(const QPointF&, const QTextItem&) override { complete_ = false; }

    Type type() const override { return QPaintEngine::User; }

    const std::string& body() const { return body_; }
    bool complete() const { return complete_; }

private:
    QPen pen_;
    QBrush brush_;
    QTransform transform_;
    double opacity_ = 1.0;
    std::string body_;
    bool complete_ = true;
};

SvgRecorder::SvgRecorder(QSizeF canvas)
    : canvas_(canvas), engine_(std::make_unique<SvgRecordingEngine>()) {}

// Defined here because destroying the unique_ptr needs the complete engine type, which the header
// only declares.
SvgRecorder::~SvgRecorder() = default;

QPaintEngine* SvgRecorder::paintEngine() const {
    // The recorder keeps ownership and hands out the same engine each time, so it must outlive a
    // painter working on it.
    return engine_.get();
}

std::string SvgRecorder::document() const {
    // Size and viewBox use the same numbers, so one SVG unit is one canvas unit.
    const std::string width = number(canvas_.width());
    const std::string height = number(canvas_.height());
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height + "\">\n" +
           engine_->body() + "</svg>\n";
}

bool SvgRecorder::complete() const {
    return engine_->complete();
}

int SvgRecorder::metric(PaintDeviceMetric metric) const {
    switch (metric) {
    case PdmWidth:
    case PdmWidthMM:
        // Metrics are whole numbers, so a fractional canvas is rounded up: 22.5 reports 23, while
        // the document keeps 22.5.
        return static_cast<int>(std::ceil(canvas_.width()));
    case PdmHeight:
    case PdmHeightMM:
        return static_cast<int>(std::ceil(canvas_.height()));
    case PdmNumColors:
        return 0x7fffffff;
    case PdmDepth:
        return 32;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY:
        // At 72 dots per inch one point equals one pixel, so sizes given in points are not
        // rescaled.
        return 72;
    case PdmDevicePixelRatio:
        return 1;
    case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
    default:
        return 0;
    }
}

} // namespace vorlix
