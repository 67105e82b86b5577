/*
 * Paints the panel's small parts with QPainter and measures them for the layout. Setters and
 * constructors store colours, sizes and text; a change then asks Qt for a repaint or a refit, and
 * the paint handlers read what was stored. Sizes come from fixed dimensions or font metrics, so a
 * layout can place a widget before it has been drawn. ShrinkLabel has no painting of its own: it
 * picks a font size and a string and leaves the drawing to QLabel.
 */
#include "VorlixMenuBar/Panel/PanelWidgets.hpp"

#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixMenuBar/Icon/StressMarkView.hpp"
#include "VorlixMenuBar/Panel/PanelPaint.hpp"
#include "VorlixMenuBar/Panel/PanelStyle.hpp"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vorlix {
namespace {

// Room above and below a button's label, so the press target is a little taller than the glyphs;
// none at the sides, so a label lines up with the texts above and below it.
constexpr int buttonPadX = 0;
constexpr int buttonPadY = 2;
// A pressed button's label fades to this share of its opacity.
constexpr double pressedFade = 0.6;

} // namespace

// ---- TextButton

TextButton::TextButton(const ButtonModel& model, const QFont& font, QWidget* parent)
    : QAbstractButton(parent) {
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a mouse click does not give it focus, so clicking does not bring
    // up the dotted frame that paintEvent draws.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setModel(model);
}

void TextButton::setModel(const ButtonModel& model) {
    model_ = model;
    setText(QString::fromStdString(model.label));
    setEnabled(model.enabled);
    // The size policy is fixed, so the layout must be told that a new label may need another
    // width. The separate update() covers a change of colour or opacity alone.
    updateGeometry();
    update();
}

QSize TextButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // A label 50 wide in a font 17 high gives 50 by 21.
    return {metrics.horizontalAdvance(text()) + 2 * buttonPadX, metrics.height() + 2 * buttonPadY};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    double opacity = model_.opacity;
    if (isDown()) {
        // The fade multiplies the model's own opacity: 0.7 becomes 0.42 while pressed.
        opacity *= pressedFade;
    }
    painter.setPen(PanelPaint::rgb(model_.color, opacity));
    painter.setFont(font());
    painter.drawText(rect().adjusted(buttonPadX, 0, -buttonPadX, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    if (hasFocus()) {
        painter.setPen(QPen(PanelPaint::rgb(PanelStyle::gold, 0.6), 1, Qt::DotLine));
        // A one-pixel outline reaches one pixel past its rectangle's right and bottom, so the
        // rectangle is one smaller to keep those edges inside the widget.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

// ---- Divider

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), PanelPaint::rgb(PanelStyle::line));
}

// ---- WindStripe

WindStripe::WindStripe(QWidget* parent) : QWidget(parent) {
    setFixedHeight(3);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void WindStripe::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Built from the current width on each paint, so the stops stretch with the widget: at 380
    // wide, teal falls near 127 and gold near 253.
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0.0, PanelPaint::rgb(WindPalette::blue, 0.55));
    gradient.setColorAt(1.0 / 3.0, PanelPaint::rgb(WindPalette::teal, 0.45));
    gradient.setColorAt(2.0 / 3.0, PanelPaint::rgb(PanelStyle::gold, 0.5));
    gradient.setColorAt(1.0, PanelPaint::rgb(WindPalette::red, 0.45));
    painter.fillRect(rect(), gradient);
}

// ---- Dot

Dot::Dot(int diameter, std::uint32_t color, QWidget* parent)
    : QWidget(parent), diameter_(diameter), color_(color) {
    setFixedSize(diameter, diameter);
}

void Dot::setColor(std::uint32_t color) {
    color_ = color;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The circle fills the widget edge to edge; an outline would spill half its width outside and
    // be cut off.
    painter.setPen(Qt::NoPen);
    painter.setBrush(PanelPaint::rgb(color_));
    painter.drawEllipse(QRectF(0, 0, diameter_, diameter_));
}

// ---- BrandIcon

BrandIcon::BrandIcon(QWidget* parent) : QWidget(parent) {
    const int side = PanelStyle::headerIcon + overhang;
    setFixedSize(side, side);
    // The icon is read once, here, so the application must set its window icon before this widget
    // is built. Without one, appIcon_ stays null and paintEvent fills a tinted square instead.
    const QIcon icon = QGuiApplication::windowIcon();
    if (!icon.isNull()) {
        // Asking for a ratio of 2 allows up to 80 by 80 pixels for the 40-unit square, which stays
        // sharp on dense screens.
        appIcon_ =
            icon.pixmap(QSize(PanelStyle::headerIcon, PanelStyle::headerIcon), 2.0).toImage();
    }
}

void BrandIcon::setStatusColor(std::uint32_t color) {
    if (color != statusColor_) {
        statusColor_ = color;
        update();
    }
}

// With a 40 icon and a 10 dot the centre is at 38, so the circle ends at 43 and its 1.5-wide rim
// at 43.75, just inside the 44-wide widget.
QPointF BrandIcon::statusDotCentre() const {
    const double radius = PanelStyle::headerStatusDot / 2.0;
    // The dot sits on the icon's lower right corner, moved 3 right and 3 down.
    return {PanelStyle::headerIcon - radius + 3.0, PanelStyle::headerIcon - radius + 3.0};
}

void BrandIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QRectF square(0, 0, PanelStyle::headerIcon, PanelStyle::headerIcon);
    const QPainterPath rounded = StressMarkView::continuousRoundedRect(square, 8);
    if (!appIcon_.isNull()) {
        // The clip must end with the image: left in place, it would cut off the outer half of the
        // border and the part of the dot that overhangs the corner.
        painter.save();
        painter.setClipPath(rounded);
        painter.drawImage(square, appIcon_);
        painter.restore();
    } else {
        painter.fillPath(rounded, PanelPaint::rgb(PanelStyle::gold, 0.35));
    }
    painter.setPen(QPen(PanelPaint::rgb(PanelStyle::line, 0.65), 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(rounded);

    const double radius = PanelStyle::headerStatusDot / 2.0;
    painter.setPen(QPen(PanelPaint::rgb(PanelStyle::parchmentDark), 1.5));
    painter.setBrush(PanelPaint::rgb(statusColor_));
    painter.drawEllipse(statusDotCentre(), radius, radius);
}

// ---- ShrinkLabel

ShrinkLabel::ShrinkLabel(const QString& text, const QFont& font, double minimumScale,
                         QWidget* parent)
    : QLabel(parent), fullText_(text), baseFont_(font), minimumScale_(minimumScale) {
    setFont(font);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    fit();
}

void ShrinkLabel::setFullText(const QString& text) {
    // Compared with the full text, since text() may hold the elided form.
    if (text != fullText_) {
        fullText_ = text;
        fit();
    }
}

// Measured from the full text and the unshrunk font, not from what is shown now. Otherwise a
// shrunken label would ask for its shrunken width and not grow back when room returns.
QSize ShrinkLabel::sizeHint() const {
    const QFontMetrics metrics(baseFont_);
    return {metrics.horizontalAdvance(fullText_), metrics.height()};
}

// Zero width lets a layout squeeze the label as far as it likes, while the height stays that of
// the full font, so rows do not jump when the text shrinks.
QSize ShrinkLabel::minimumSizeHint() const {
    return {0, QFontMetrics(baseFont_).height()};
}

void ShrinkLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

// The largest pixel size from the full one down to the floor at which the text fits; at the
// floor, whatever still does not fit is elided.
void ShrinkLabel::fit() {
    const int available = std::max(0, contentsRect().width());
    // The base font must carry a pixel size, as PanelPaint::font gives it; Qt reports -1 for a
    // font sized in points.
    const int fullSize = baseFont_.pixelSize();
    // Rounded up so the font does not go below the requested share: 15 at 0.75 is 11.25, so the
    // sizes tried are 15, 14, 13 and 12.
    const int floorSize = static_cast<int>(std::ceil(fullSize * minimumScale_));
    QFont font = baseFont_;
    for (int size = fullSize; size >= floorSize; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(fullText_) <= available || size == floorSize) {
            break;
        }
    }
    setFont(font);
    setText(QFontMetrics(font).elidedText(fullText_, Qt::ElideRight, available));
    // The tooltip offers the whole text when the end was cut, and an empty string removes it once
    // everything fits again.
    setToolTip(text() == fullText_ ? QString() : fullText_);
}

} // namespace vorlix
