#include "VorlixMenuBar/Panel/MenuHelpIcon.hpp"

#include "VorlixMenuBar/Panel/PanelPaint.hpp"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QScreen>

#include <algorithm>

namespace vorlix {

namespace {

constexpr int contentMaxWidth = HelpPopover::maxWidth - 2 * HelpPopover::padding;
// The arrow needs straight edge beside it, clear of the rounded corners.
constexpr int minBubbleWidth = 2 * (HelpPopover::cornerRadius + HelpPopover::arrowHalfWidth);

QRect globalRect(const QWidget& widget) {
    return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

} // namespace

HelpPopover::HelpPopover(const QString& text, QWidget* anchor)
    : QWidget(anchor, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      anchor_(anchor) {
    setObjectName("helpPopover");
    // The arrow's corners show what lies behind; the bubble paints everything else itself.
    setAttribute(Qt::WA_TranslucentBackground);

    label_ = new QLabel(this);
    label_->setObjectName("helpPopoverText");
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setFont(PanelPaint::font(textSize));
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, PanelPaint::rgb(ink));
    label_->setPalette(palette);
    label_->setText(text);
}

void HelpPopover::setText(const QString& text) {
    label_->setText(text);
}

QString HelpPopover::text() const {
    return label_->text();
}

QSize HelpPopover::contentSize() const {
    const QString text = label_->text();
    if (text.isEmpty()) {
        return QSize(0, 0);
    }
    // The widest wrapped line, so that a short help text gets a narrow bubble.
    const QFontMetrics metrics(label_->font());
    const QRect wrapped = metrics.boundingRect(QRect(0, 0, contentMaxWidth, 1 << 20),
                                               Qt::TextWordWrap | Qt::AlignLeft, text);
    const int width = std::clamp(wrapped.width(), 1, contentMaxWidth);
    return QSize(width, label_->heightForWidth(width));
}

HelpPopoverPlacement HelpPopover::placement(QRect anchorGlobal, QSize size, QRect available) {
    const int width = size.width();
    const int height = size.height();
    const int roomAbove = anchorGlobal.top() - available.top();
    const int roomBelow = available.bottom() - anchorGlobal.bottom();

    HelpPopoverPlacement result;
    result.above = roomAbove >= height || (roomBelow < height && roomAbove >= roomBelow);

    int y = result.above ? anchorGlobal.top() - height : anchorGlobal.bottom() + 1;
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - height));

    const int anchorMiddle = anchorGlobal.left() + anchorGlobal.width() / 2;
    int x = anchorMiddle - width / 2;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - width));

    const int arrowMin = cornerRadius + arrowHalfWidth;
    const int arrowMax = width - cornerRadius - arrowHalfWidth;
    result.arrowX =
        arrowMin <= arrowMax ? std::clamp(anchorMiddle - x, arrowMin, arrowMax) : width / 2;
    result.geometry = QRect(x, y, width, height);
    return result;
}

void HelpPopover::place() {
    const QSize content = contentSize();
    const int bubbleWidth = std::max(content.width() + 2 * padding, minBubbleWidth);
    const int bubbleHeight = content.height() + 2 * padding;
    const QSize size(bubbleWidth, bubbleHeight + arrowHeight);

    QRect anchorGlobal = anchor_ ? globalRect(*anchor_) : QRect(pos(), QSize(0, 0));
    QScreen* screen = anchor_ ? anchor_->screen() : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);

    placement_ = placement(anchorGlobal, size, available);
    setGeometry(placement_.geometry);
    const int bubbleTop = placement_.above ? 0 : arrowHeight;
    label_->setGeometry(padding, bubbleTop + padding, content.width(), content.height());
    // Without a compositing manager (plain X11) a translucent window shows black where nothing
    // is painted; the window itself takes the bubble's outline, so beside the arrow and in the
    // rounded corners the panel shows through either way.
    QPainterPathStroker rimStroke;
    rimStroke.setWidth(1.0);
    const QPainterPath outline = shape().united(rimStroke.createStroke(shape()));
    setMask(QRegion(outline.toFillPolygon().toPolygon(), Qt::WindingFill));
    update();
}

QPainterPath HelpPopover::shape() const {
    const qreal bubbleTop = placement_.above ? 0 : arrowHeight;
    const qreal bubbleBottom = placement_.above ? height() - arrowHeight : height();
    // Half a pixel in, so the one-pixel rim lands on whole pixels.
    const QRectF bubble(0.5, bubbleTop + 0.5, width() - 1.0, bubbleBottom - bubbleTop - 1.0);

    QPainterPath shape;
    shape.addRoundedRect(bubble, cornerRadius, cornerRadius);
    QPainterPath arrow;
    const qreal tipX = placement_.arrowX;
    // The arrow's base overlaps the bubble a little so the union has no seam under the rim.
    if (placement_.above) {
        arrow.moveTo(tipX - arrowHalfWidth, bubble.bottom() - 1.0);
        arrow.lineTo(tipX, height() - 0.5);
        arrow.lineTo(tipX + arrowHalfWidth, bubble.bottom() - 1.0);
    } else {
        arrow.moveTo(tipX - arrowHalfWidth, bubble.top() + 1.0);
        arrow.lineTo(tipX, 0.5);
        arrow.lineTo(tipX + arrowHalfWidth, bubble.top() + 1.0);
    }
    arrow.closeSubpath();
    return shape.united(arrow);
}

void HelpPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(PanelPaint::rgb(rim), 1.0));
    painter.setBrush(PanelPaint::rgb(parchment));
    painter.drawPath(shape());
}

void HelpPopover::mousePressEvent(QMouseEvent* event) {
    // A press on our own icon closes the popover here; replaying it to the icon would open the
    // popover again at once.
    if (!rect().contains(event->position().toPoint()) && anchor_ && anchor_->isVisible() &&
        globalRect(*anchor_).contains(event->globalPosition().toPoint())) {
        setAttribute(Qt::WA_NoMouseReplay);
    }
    QWidget::mousePressEvent(event); // a popup closes itself on a press outside
}

void HelpPopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit dismissed();
}

MenuHelpIcon::MenuHelpIcon(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setObjectName("menuHelpIcon");
    setFixedSize(side, side);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName("Help");
    setHelpText(text);
    connect(this, &QAbstractButton::clicked, this, &MenuHelpIcon::togglePopover);
}

MenuHelpIcon::~MenuHelpIcon() {
    // Closing it from the base destructor would call back into this half-destroyed icon.
    if (popover_) {
        disconnect(popover_, nullptr, this, nullptr);
        delete popover_.data();
    }
}

void MenuHelpIcon::setHelpText(const QString& text) {
    text_ = text;
    setToolTip(text);
    setAccessibleDescription(text);
    if (popoverOpen()) {
        popover_->setText(text);
        popover_->place();
    }
}

bool MenuHelpIcon::popoverOpen() const {
    return popover_ && popover_->isVisible();
}

QWidget* MenuHelpIcon::popover() const {
    return popoverOpen() ? popover_.data() : nullptr;
}

QSize MenuHelpIcon::sizeHint() const {
    return QSize(side, side);
}

void MenuHelpIcon::togglePopover() {
    if (popoverOpen()) {
        popover_->close();
        return;
    }
    auto* bubble = new HelpPopover(text_, this);
    popover_ = bubble;
    connect(bubble, &HelpPopover::dismissed, this, [this, bubble] {
        if (popover_ == bubble) {
            popover_ = nullptr;
        }
        bubble->deleteLater();
    });
    bubble->place();
    bubble->show();
}

void MenuHelpIcon::hideEvent(QHideEvent* event) {
    // The row left the screen (the panel closed): its popover goes with it.
    if (popover_) {
        popover_->close();
    }
    QAbstractButton::hideEvent(event);
}

void MenuHelpIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QColor color = PanelPaint::rgb(muted);

    const QRectF frame = rect();
    const qreal diameter = 13.0;
    const QRectF circle(frame.center().x() - diameter / 2, frame.center().y() - diameter / 2,
                        diameter, diameter);
    painter.setPen(QPen(color, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);

    painter.setFont(PanelPaint::font(glyphSize, QFont::Medium));
    painter.setPen(color);
    painter.drawText(circle, Qt::AlignCenter, QStringLiteral("?"));
}

} // namespace vorlix
