/*
 * Shows up to three labelled meters and animates their bars. A new record enters through
 * setMetrics, which builds the row models, writes texts and colours into the widgets at once and
 * hands the fill percentages to the springs. The springs report back through valuesChanged, and
 * updateBars copies their current values into the bars, which then repaint. The last record and
 * its model are kept, so a show event can put the bars on their targets without a new record.
 */
#include "VorlixMenuBar/Panel/MetricsMetersView.hpp"

#include "VorlixMenuBar/Panel/MenuHelpIcon.hpp"
#include "VorlixMenuBar/Panel/PanelPaint.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vorlix {

namespace {

constexpr int labelSize = 12;
constexpr int subtitleSize = 12;
constexpr int valueSize = 13;
constexpr int trailingSpacing = 6;
constexpr int helpMinLead = 8;
constexpr double fillStartOpacity = 0.85;

// Positions of the springs in springs_. The inline loadFill, swapFill and gpuFill read the same
// positions as plain 0, 1 and 2, so both places must change together.
enum SpringIndex : std::size_t { loadSpring = 0, swapSpring = 1, gpuSpring = 2 };

void setTextColour(QLabel& label, std::uint32_t colour) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, PanelPaint::rgb(colour));
    label.setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, const QString& name, const QFont& font) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    return label;
}

// A capsule: a rectangle whose short sides are half circles.
QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    // Half the shorter side, so a fill narrower than the bar's height still gets a valid shape: at
    // 2 by 6 pixels the radius is 1, at 200 by 6 it is 3.
    const qreal radius = std::min(rect.width(), rect.height()) / 2.0;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

MeterBar::MeterBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MeterBar::setFill(double fillPct) {
    // An equal value causes no repaint, which spares the settled bars when updateBars sets all
    // three. NaN never equals itself, so it is stored and repainted each time.
    if (fillPct == fill_) {
        return;
    }
    fill_ = fillPct;
    update();
}

void MeterBar::setAccent(std::uint32_t accent) {
    if (accent == accent_) {
        return;
    }
    accent_ = accent;
    update();
}

// Scales the percentage to the widget's width and clamps it. At 200 pixels, 37.5 gives 75, 140
// gives 200 and -5 gives 0. NaN is handled first, because comparisons with it are false and the
// clamp's result would hang on argument order.
double MeterBar::paintedWidth() const {
    const double full = width();
    if (std::isnan(fill_)) {
        return 0.0;
    }
    return std::max(0.0, std::min(full * fill_ / 100.0, full));
}

int MeterBar::fillWidth() const {
    return static_cast<int>(std::lround(paintedWidth()));
}

QSize MeterBar::sizeHint() const {
    return QSize(100, barHeight);
}

void MeterBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    const QRectF track(0, 0, width(), height());
    painter.fillPath(capsule(track), PanelPaint::rgb(MetersPalette::track));

    const double filled = paintedWidth();
    if (filled <= 0.0) {
        return;
    }
    const QRectF fill(0, 0, filled, height());
    // The gradient spans the fill, not the track, so the right end of the fill has the full accent
    // at any length.
    QLinearGradient gradient(fill.topLeft(), fill.topRight());
    gradient.setColorAt(0.0, PanelPaint::rgb(accent_, fillStartOpacity));
    gradient.setColorAt(1.0, PanelPaint::rgb(accent_));
    painter.fillPath(capsule(fill), gradient);
}

MetricsMetersView::MetricsMetersView(QWidget* parent)
    : QWidget(parent), springs_(3, SpringParameters{0.55, 0.84}) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, topPadding, 0, 0);
    column->setSpacing(rowSpacing);

    load_ = makeRow("load");
    swap_ = makeRow("swap");
    gpu_ = makeRow("gpu");
    column->addWidget(load_.row);
    column->addWidget(swap_.row);
    column->addWidget(gpu_.row);
    // Only a machine whose GPU the checker read has the row.
    gpu_.row->hide();

    connect(&springs_, &SpringAnimator::valuesChanged, this, &MetricsMetersView::updateBars);
}

MetricsMetersView::RowWidgets MetricsMetersView::makeRow(const char* name) {
    const QString prefix = QString::fromLatin1(name);
    RowWidgets w;
    // Hiding this widget hides the complete row, since everything built below sits in it. Qt's
    // parent ownership deletes the widgets; the pointers in RowWidgets own nothing.
    w.row = new QWidget(this);
    w.row->setObjectName(prefix + "Row");

    auto* rowLayout = new QVBoxLayout(w.row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(lineSpacing);

    w.header = new QHBoxLayout();
    w.header->setContentsMargins(0, 0, 0, 0);
    w.header->setSpacing(0);

    w.label = makeLabel(w.row, prefix + "Label", PanelPaint::font(labelSize, QFont::DemiBold));
    setTextColour(*w.label, MetersPalette::inkMuted);
    w.help = new MenuHelpIcon(QString(), w.row);
    w.help->setObjectName(prefix + "Help");
    w.help->hide();
    w.subtitle =
        makeLabel(w.row, prefix + "Subtitle", PanelPaint::font(subtitleSize, QFont::Medium));
    setTextColour(*w.subtitle, MetersPalette::inkMuted);
    w.subtitle->hide();
    // The rounded design of the value's face has no counterpart among Linux system fonts, so the
    // value uses the application font in bold.
    w.value = makeLabel(w.row, prefix + "Value", PanelPaint::font(valueSize, QFont::Bold));

    // Two flexible spaces share the room between the label and the figures: the help icon sits
    // at least 8 pixels after the label, the figures at the trailing edge.
    w.header->addWidget(w.label, 0, Qt::AlignVCenter);
    // applyRow finds two spacers by position: 0 label, 1 lead, 2 help, 3 flexible space, 4
    // subtitle, 5 gap, 6 value. Adding or moving an item here means adapting its itemAt calls, as
    // spacerItem returns null for an item that is not a spacer.
    w.header->addSpacerItem(
        new QSpacerItem(helpMinLead, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    w.header->addWidget(w.help, 0, Qt::AlignVCenter);
    w.header->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    w.header->addWidget(w.subtitle, 0, Qt::AlignVCenter);
    w.header->addSpacing(trailingSpacing);
    w.header->addWidget(w.value, 0, Qt::AlignVCenter);
    rowLayout->addLayout(w.header);

    w.bar = new MeterBar(w.row);
    w.bar->setObjectName(prefix + "Bar");
    rowLayout->addWidget(w.bar);
    return w;
}

void MetricsMetersView::applyRow(RowWidgets& w, const MeterRowModel& row) {
    w.label->setText(QString::fromStdString(row.label));

    const bool hasHelp = row.help.has_value();
    auto* lead = w.header->itemAt(1)->spacerItem();
    lead->changeSize(hasHelp ? helpMinLead : 0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    if (hasHelp) {
        const QString help = QString::fromStdString(*row.help);
        if (w.help->helpText() != help) {
            w.help->setHelpText(help);
        }
    }
    w.help->setVisible(hasHelp);

    w.subtitle->setText(QString::fromStdString(row.subtitle.value_or(std::string())));
    w.subtitle->setVisible(row.subtitle.has_value());
    // No gap before the value when there is no subtitle to keep apart from it.
    auto* gap = w.header->itemAt(5)->spacerItem();
    gap->changeSize(row.subtitle ? trailingSpacing : 0, 0, QSizePolicy::Fixed,
                    QSizePolicy::Minimum);
    // changeSize alone does not make a layout that already holds the spacer measure again, so it
    // is invalidated.
    w.header->invalidate();

    w.value->setText(QString::fromStdString(row.valueText));
    setTextColour(*w.value, row.accent);
    w.bar->setAccent(row.accent);
}

void MetricsMetersView::setMetrics(const LastMetrics& metrics) {
    if (metrics_ && *metrics_ == metrics) {
        return;
    }
    // Worked out before metrics_ is overwritten, or the first record would no longer be recognised
    // as the first.
    const bool jump = !metrics_ || offScreen_;
    metrics_ = metrics;
    model_ = MetersModelLogic::build(metrics);
    applyRow(load_, model_.load);
    applyRow(swap_, model_.swap);
    if (model_.gpu) {
        applyRow(gpu_, *model_.gpu);
    }
    gpu_.row->setVisible(model_.gpu.has_value());

    if (jump) {
        jumpToTargets();
        return;
    }
    springs_.setTarget(loadSpring, model_.load.fillTarget);
    springs_.setTarget(swapSpring, model_.swap.fillTarget);
    springs_.setTarget(gpuSpring, gpuTarget());
}

// Without a GPU row the spring is sent to 0 rather than left at an old figure, so a row that
// returns while the view is visible does not start from that figure.
double MetricsMetersView::gpuTarget() const {
    return model_.gpu ? model_.gpu->fillTarget : 0.0;
}

void MetricsMetersView::jumpToTargets() {
    springs_.jumpTo(loadSpring, model_.load.fillTarget);
    springs_.jumpTo(swapSpring, model_.swap.fillTarget);
    springs_.jumpTo(gpuSpring, gpuTarget());
}

void MetricsMetersView::updateBars() {
    load_.bar->setFill(loadFill());
    swap_.bar->setFill(swapFill());
    gpu_.bar->setFill(gpuFill());
}

void MetricsMetersView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Appearing shows the current figures as they are, not a glide from old ones.
    offScreen_ = false;
    // Before the first record there is nothing to show; setMetrics then jumps by itself.
    if (metrics_) {
        jumpToTargets();
    }
}

void MetricsMetersView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Nobody would see a glide while the view is off screen.
    offScreen_ = true;
}

} // namespace vorlix
