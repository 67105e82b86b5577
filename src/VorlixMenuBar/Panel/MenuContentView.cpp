/*
 * Shows the state of the watcher and the updater as a column of sections and turns button presses
 * back into calls on those two. Change signals and a repeating timer lead to scheduleUpdate, which
 * merges them into one updateNow; that builds a fresh PanelModel and hands it to apply. There each
 * section is compared with the model applied last, and just the changed ones are refreshed or
 * replaced, after which the height is fitted. The target rows come from a separate scan, kept
 * between updates and repeated when the panel is shown or the status changes while it is visible.
 */
#include "VorlixMenuBar/Panel/MenuContentView.hpp"

#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"
#include "VorlixMenuBar/Panel/MenuHelpIcon.hpp"
#include "VorlixMenuBar/Panel/MetricsMetersView.hpp"
#include "VorlixMenuBar/Panel/PanelPaint.hpp"
#include "VorlixMenuBar/Panel/PanelStyle.hpp"
#include "VorlixMenuBar/Panel/PanelWidgets.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace vorlix {

// The returned function captures nothing and reads the watcher when it is called, so each call
// scans with the status and throttle state of that moment.
TargetRowsProvider liveTargetRows() {
    return [](const StateWatcher& watcher) {
        const PellStatus& status = watcher.status();
        return TargetScanner::rows(status.pausedTargets, status.swapCritical,
                                   status.stillOverloaded, status.slowActive, watcher.workSavedOn(),
                                   watcher.throttledLabelSet(), watcher.throttleActive());
    };
}

namespace {

using PanelPaint::rgb;

// Padding of the header, the sections and the action rows from the panel's edges.
constexpr int sidePad = 16;
// A summary line part may shrink to this share of its size before it is cut.
constexpr double metricsLineMinimumScale = 0.85;
constexpr int controlGap = 4;

// fromStdString reads the bytes as UTF-8, so the model's strings must be in that encoding.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Works on a copy of the widget's palette and replaces one role, WindowText, which QLabel draws
// its text with. The other roles keep what they had.
void setTextColor(QWidget* widget, std::uint32_t color, double opacity = 1.0) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, rgb(color, opacity));
    widget->setPalette(palette);
}

QLabel* label(const std::string& text, const QFont& f, std::uint32_t color, const char* name,
              QWidget* parent) {
    auto* l = new QLabel(qs(text), parent);
    l->setObjectName(name);
    l->setFont(f);
    // Without this QLabel guesses the format, and a text that looks like markup, such as a name
    // with angle brackets, would be rendered as rich text.
    l->setTextFormat(Qt::PlainText);
    setTextColor(l, color);
    return l;
}

QLabel* wrappingLabel(const std::string& text, const QFont& f, std::uint32_t color,
                      const char* name, QWidget* parent) {
    QLabel* l = label(text, f, color, name, parent);
    // Wrapping makes the label's height depend on its width. fitHeight allows for that through the
    // layout's height-for-width, and labelledHelpRow takes its first-line branch on this flag.
    l->setWordWrap(true);
    return l;
}

MenuHelpIcon* helpIcon(const std::string& text, const char* name, QWidget* parent) {
    auto* icon = new MenuHelpIcon(qs(text), parent);
    icon->setObjectName(name);
    return icon;
}

// A row of the panel: no spacing of its own, content at the left, padded as given.
QHBoxLayout* rowLayout(QWidget* row, int left, int top, int right, int bottom) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    return layout;
}

// "a flexible spacer of at least 8 points"
void addFlexibleSpace(QHBoxLayout* layout, int atLeast = 8) {
    // The spacing is the part that cannot shrink and the stretch takes the rest: with 50 points to
    // spare and the default 8, the gap is 8 + 42.
    if (atLeast > 0) {
        layout->addSpacing(atLeast);
    }
    layout->addStretch(1);
}

// Keeps a help icon centred on the first line of a wrapping text beside it, whatever the text,
// its width and the fonts its script falls back to: the line's height comes from laying the
// text out as the label does, again whenever the label's size, font or text changes.
class FirstLineAlignment final : public QObject {
public:
    // The row becomes the QObject parent, so this helper is deleted with the row it aligns. The
    // label, icon and column are borrowed pointers to parts of that same row.
    FirstLineAlignment(QLabel* text, QWidget* icon, QVBoxLayout* iconColumn, QWidget* row)
        : QObject(row), text_(text), icon_(icon), iconColumn_(iconColumn) {
        // Both are watched: the label for its own size, font and text, the row for being shown or
        // laid out again. The direct update() sets first margins before any event arrives.
        text_->installEventFilter(this);
        row->installEventFilter(this);
        update();
    }

    // Observes events without consuming them: the base class returns false, so the label or row
    // still handles the event itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::FontChange:
        case QEvent::Show:
        case QEvent::LayoutRequest:
            update();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Moves the shorter of the two down by half the difference, so at most one margin is above
    // zero. An icon of 18 beside a line of 14 gives the text a top margin of 2; an icon of 14
    // beside a line of 18 gives the icon column 2. Top margins leave the text's width alone, so
    // the next pass finds the same line height and the exchange with the layout settles.
    void update() {
        const int line = firstLineHeight();
        const int icon = icon_->sizeHint().height();
        const QMargins textMargins(0, std::max(0, (icon - line) / 2), 0, 0);
        const QMargins iconMargins(0, std::max(0, (line - icon) / 2), 0, 0);
        // Only real changes: a new margin asks for a layout, which comes back here.
        if (text_->contentsMargins() != textMargins) {
            text_->setContentsMargins(textMargins);
        }
        if (iconColumn_->contentsMargins() != iconMargins) {
            iconColumn_->setContentsMargins(iconMargins);
        }
    }

    // Lays out just the first line, at the width the label has now. A line can be taller than the
    // label's font suggests when characters come from a fallback font, which is why the font's
    // metrics serve merely as the fallback.
    int firstLineHeight() const {
        // A newline ends the first line whatever the width, so nothing after it can affect the
        // height.
        const QString firstParagraph = text_->text().section(QLatin1Char('\n'), 0, 0);
        const int width = text_->contentsRect().width();
        // An empty text has no line to measure, and a label without a width yet cannot be wrapped;
        // both use the font's own height until a later event brings better numbers.
        if (firstParagraph.isEmpty() || width <= 0) {
            return QFontMetrics(text_->font()).height();
        }
        QTextLayout layout(firstParagraph, text_->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        first.setLineWidth(width);
        layout.endLayout();
        // Rounded up to whole points, as margins are integers: a height of 15.2 counts as 16.
        return static_cast<int>(std::ceil(first.height()));
    }

    QLabel* text_;
    QWidget* icon_;
    QVBoxLayout* iconColumn_;
};

// Label, flexible space and help icon: the shape of the header's help rows and headings.
QWidget* labelledHelpRow(QLabel* text, MenuHelpIcon* help, QWidget* parent, int topPad = 0) {
    // Takes over both widgets by giving them the row as parent, whatever parent they were created
    // with, so they go away together with the row.
    auto* row = new QWidget(parent);
    QHBoxLayout* layout = rowLayout(row, 0, topPad, 0, 0);
    text->setParent(row);
    help->setParent(row);
    if (text->wordWrap()) {
        // A wrapping text takes the row's width before it breaks a line. The row is aligned on
        // the text's first line, however many lines it takes: the icon is centred on that line,
        // not on the whole text, and whichever of the two is shorter is moved down to it.
        layout->addWidget(text, 1, Qt::AlignTop);
        // A fixed gap is enough here, since the text has the stretch factor and already pushes the
        // icon to the right edge.
        layout->addSpacing(8);
        // The holder gives the icon a column of its own whose top margin can be changed without
        // touching the row. The stretch under the icon keeps it at the top when the text runs to
        // several lines.
        auto* holder = new QWidget(row);
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        help->setParent(holder);
        column->addWidget(help);
        column->addStretch(1);
        layout->addWidget(holder, 0);
        // The pointer is not kept because the row owns the object.
        new FirstLineAlignment(text, help, column, row);
        return row;
    }
    layout->addWidget(text, 0, Qt::AlignVCenter);
    addFlexibleSpace(layout);
    layout->addWidget(help, 0, Qt::AlignVCenter);
    return row;
}

// Takes a replaced part out of the panel at once and deletes it later, not now: it may hold the
// button whose press led here.
void retire(QWidget* widget) {
    // Losing its parent also takes the widget out of the parent's layout, which rebuild() relies
    // on. The object itself lives until the event loop handles the deferred delete, so a click
    // handler still running inside it can finish.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

} // namespace

// ---- Header: brand icon, product name, lockup, measurements, help rows, last check.

class HeaderView : public QWidget {
public:
    // Creates every part of the header once, with empty texts where the model supplies them.
    // apply() later changes texts, colours and visibility on these same widgets, so nothing in the
    // header is rebuilt.
    explicit HeaderView(QWidget* parent) : QWidget(parent) {
        setObjectName("header");
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new WindStripe(this));

        auto* row = new QWidget(this);
        // The function is named with its namespace because the local variable declared here has
        // the same name and hides it.
        QHBoxLayout* rowLayout = vorlix::rowLayout(row, sidePad, 8, sidePad, 8);
        brand_ = new BrandIcon(row);
        brand_->setObjectName("brandIcon");
        auto* brandBox = new QVBoxLayout;
        brandBox->setContentsMargins(0, 2, 0, 0);
        brandBox->addWidget(brand_);
        // Takes up the height left below the icon, so the icon stays at the top beside the product
        // name when the text column grows.
        brandBox->addStretch(1);
        rowLayout->addLayout(brandBox);
        // 12 between the icon and the text; the icon widget already holds the dot's overhang.
        rowLayout->addSpacing(12 - BrandIcon::overhang);

        auto* text = new QWidget(row);
        auto* textColumn = new QVBoxLayout(text);
        textColumn->setContentsMargins(0, 0, 0, 0);
        textColumn->setSpacing(4);
        textColumn->addWidget(label("Vorlix", PanelPaint::font(PanelStyle::brandSize, QFont::Bold),
                                    PanelStyle::inkText, "brandName", text));

        lockup_ = label("", PanelPaint::font(PanelStyle::lockupSize, QFont::Bold),
                        PanelStyle::inkText, "lockupText", text);
        // A long translation wraps rather than being cut.
        lockup_->setWordWrap(true);
        lockupHelp_ = helpIcon("", "lockupHelp", text);
        textColumn->addWidget(labelledHelpRow(lockup_, lockupHelp_, text));

        meters_ = new MetricsMetersView(text);
        meters_->setObjectName("meters");
        textColumn->addWidget(meters_);

        linesBox_ = new QWidget(text);
        linesBox_->setObjectName("metricsLines");
        auto* lines = new QVBoxLayout(linesBox_);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        // The loop variable is a reference to the array's pointer, so the assignment fills the
        // slot in lines_ that apply() uses later.
        for (auto*& line : lines_) {
            line = new ShrinkLabel("", PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold),
                                   metricsLineMinimumScale, linesBox_);
            line->setObjectName("metricsLine");
            lines->addWidget(line);
        }
        textColumn->addWidget(linesBox_);

        statusHelp_ = helpIcon("", "statusHelp", text);
        statusRow_ = labelledHelpRow(
            label("Status", PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold),
                  PanelStyle::inkMuted, "statusLabel", text),
            statusHelp_, text);
        statusRow_->setObjectName("statusRow");
        textColumn->addWidget(statusRow_);

        tipHelp_ = helpIcon("", "extraMemoryTipHelp", text);
        tipRow_ = labelledHelpRow(
            label("Extra memory tip", PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold),
                  PanelStyle::gold, "extraMemoryTipLabel", text),
            tipHelp_, text);
        tipRow_->setObjectName("extraMemoryTipRow");
        textColumn->addWidget(tipRow_);

        lastCheck_ = label("", PanelPaint::font(PanelStyle::secondarySize), PanelStyle::inkMuted,
                           "lastCheckLine", text);
        textColumn->addWidget(lastCheck_);

        rowLayout->addWidget(text, 1);
        column->addWidget(row);
    }

    // Writes every part from the model, the absent ones too: those are hidden and their text is
    // emptied, so nothing from an earlier model remains in a hidden widget.
    void apply(const HeaderModel& model) {
        brand_->setStatusColor(model.statusDotColor);
        lockup_->setText(qs(model.lockupText));
        setTextColor(lockup_, model.lockupColor);
        lockupHelp_->setHelpText(qs(model.lockupHelp));

        meters_->setVisible(model.meters.has_value());
        // The optional must be tested before it is read; without measurements the meters are
        // hidden and keep their last values.
        if (model.meters) {
            meters_->setMetrics(*model.meters);
        }
        // Meters take precedence: the text lines appear when there are no meters and at least one
        // line to show.
        const bool showLines = !model.meters && !model.metricsLines.empty();
        linesBox_->setVisible(showLines);
        // Runs over the two fixed labels, not over the model's lines. With one line in the model,
        // slot 0 shows it and slot 1 is hidden and emptied; the bounds test keeps the index inside
        // metricsLines.
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const bool present = showLines && i < model.metricsLines.size();
            lines_[i]->setVisible(present);
            lines_[i]->setFullText(present ? qs(model.metricsLines[i]) : QString());
        }

        statusRow_->setVisible(model.statusHelp.has_value());
        statusHelp_->setHelpText(qs(model.statusHelp.value_or("")));
        tipRow_->setVisible(model.extraMemoryTipHelp.has_value());
        tipHelp_->setHelpText(qs(model.extraMemoryTipHelp.value_or("")));
        lastCheck_->setVisible(model.lastCheckLine.has_value());
        lastCheck_->setText(qs(model.lastCheckLine.value_or("")));
    }

private:
    BrandIcon* brand_ = nullptr;
    QLabel* lockup_ = nullptr;
    MenuHelpIcon* lockupHelp_ = nullptr;
    MetricsMetersView* meters_ = nullptr;
    QWidget* linesBox_ = nullptr;
    std::array<ShrinkLabel*, 2> lines_{};
    QWidget* statusRow_ = nullptr;
    MenuHelpIcon* statusHelp_ = nullptr;
    QWidget* tipRow_ = nullptr;
    MenuHelpIcon* tipHelp_ = nullptr;
    QLabel* lastCheck_ = nullptr;
};

// ---- Set-aside section. Its age lines change every second, so they are updated in place;
// the rows are built anew only when anything else changes, which keeps an open help
// popover open while the ages tick.

class QuarantineSectionView : public QWidget {
public:
    using Acknowledge = std::function<void(const std::string& id)>;
    using ClearAll = std::function<void()>;

    // Holds the two callbacks and an empty layout. The rows come with the first apply() that has a
    // model.
    QuarantineSectionView(Acknowledge acknowledge, ClearAll clearAll, QWidget* parent)
        : QWidget(parent), acknowledge_(std::move(acknowledge)), clearAll_(std::move(clearAll)) {
        setObjectName("quarantineSection");
        // Passing the widget to the constructor installs the layout on it, which is why it can be
        // reached through layout() afterwards without a member.
        new QVBoxLayout(this);
        layout()->setContentsMargins(0, 0, 0, 0);
    }

    // Takes one of three ways: no model hides the section and drops its content, a model that
    // differs from the shown one in age texts alone updates those labels, and anything else
    // rebuilds.
    void apply(const std::optional<QuarantineSectionModel>& model) {
        setVisible(model.has_value());
        if (!model) {
            rebuild(std::nullopt);
            return;
        }
        if (shown_ && withoutAges(*shown_) == withoutAges(*model)) {
            // Same rows, and the same rows have an age line: only the texts change.
            for (std::size_t i = 0; i < ages_.size(); ++i) {
                // ages_ runs parallel to the rows, with null for a row that has no age line. The
                // comparison above has established that the new model has equally many rows, so
                // the index fits both.
                if (ages_[i] != nullptr) {
                    ages_[i]->setFullText(qs(model->rows[i].age.value_or("")));
                }
            }
            // Keeps the newest model, ages included, as the base for the next comparison.
            shown_ = model;
            return;
        }
        rebuild(model);
    }

private:
    // Works on its own copy and blanks the age texts but keeps whether there is one. An age going
    // from "3 s" to "4 s" therefore compares equal, while an age that appears or disappears counts
    // as a change, since it needs a label added or removed.
    static QuarantineSectionModel withoutAges(QuarantineSectionModel model) {
        for (QuarantineRowModel& row : model.rows) {
            row.age = row.age ? std::optional<std::string>("") : std::nullopt;
        }
        return model;
    }

    // Drops the old content and builds a new one from the model, or leaves the section empty when
    // there is none. content_, ages_ and shown_ are reset together so that they describe the same
    // set of rows.
    void rebuild(const std::optional<QuarantineSectionModel>& model) {
        if (content_ != nullptr) {
            retire(content_);
            content_ = nullptr;
        }
        // These pointers refer to labels inside the content just retired and would dangle once it
        // is deleted.
        ages_.clear();
        shown_ = model;
        if (!model) {
            return;
        }
        content_ = new QWidget(this);
        auto* column = new QVBoxLayout(content_);
        column->setContentsMargins(sidePad, 0, sidePad, 8);
        column->setSpacing(4);

        column->addWidget(labelledHelpRow(
            label(model->heading, PanelPaint::font(PanelStyle::sectionSize, QFont::Bold),
                  PanelStyle::gold, "quarantineHeading", content_),
            helpIcon(model->headingHelp, "quarantineHelp", content_), content_, 8));

        for (const QuarantineRowModel& rowModel : model->rows) {
            auto* row = new QWidget(content_);
            row->setObjectName("quarantineRow");
            QHBoxLayout* layout = rowLayout(row, 0, 2, 0, 2);
            layout->setSpacing(8);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = new ShrinkLabel(qs(rowModel.label),
                                         PanelPaint::font(PanelStyle::secondarySize, QFont::Medium),
                                         1.0, row);
            name->setObjectName("quarantineLabel");
            texts->addWidget(name);
            ShrinkLabel* age = nullptr;
            if (rowModel.age) {
                age = new ShrinkLabel(qs(*rowModel.age), PanelPaint::font(PanelStyle::footerSize),
                                      1.0, row);
                age->setObjectName("quarantineAge");
                setTextColor(age, PanelStyle::inkMuted);
                texts->addWidget(age);
            }
            // Pushed for every row, null included, so that position i in ages_ stays the row's
            // position in the model.
            ages_.push_back(age);
            layout->addLayout(texts, 1);
            auto* button =
                new TextButton(rowModel.acknowledge,
                               PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold), row);
            button->setObjectName("acknowledgeButton");
            // The id is copied into the handler, because rowModel is a reference into a model that
            // need not exist any more when the button is pressed. The callback may lead to a
            // rebuild that retires this very button.
            connect(button, &TextButton::clicked, this,
                    [this, id = rowModel.id] { acknowledge_(id); });
            layout->addWidget(button, 0, Qt::AlignVCenter);
            auto* helpBox = new QHBoxLayout;
            helpBox->setContentsMargins(4, 0, 0, 0);
            helpBox->addWidget(helpIcon(model->acknowledgeHelp, "acknowledgeHelp", row), 0,
                               Qt::AlignVCenter);
            layout->addLayout(helpBox);
            column->addWidget(row);
        }

        // The row for clearing everything exists just when the model carries a title for it.
        if (model->clearAll) {
            auto* row = new QWidget(content_);
            row->setObjectName("clearAllRow");
            QHBoxLayout* layout = rowLayout(row, 0, 4, 0, 0);
            auto* button =
                new TextButton(*model->clearAll,
                               PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold), row);
            button->setObjectName("clearAllButton");
            connect(button, &TextButton::clicked, this, [this] { clearAll_(); });
            layout->addWidget(button, 0, Qt::AlignVCenter);
            addFlexibleSpace(layout);
            layout->addWidget(helpIcon(model->clearAllHelp, "clearAllHelp", row), 0,
                              Qt::AlignVCenter);
            column->addWidget(row);
        }

        QLabel* footnote = label(model->footnote, PanelPaint::font(PanelStyle::footerSize),
                                 PanelStyle::inkMuted, "quarantineFootnote", content_);
        footnote->setContentsMargins(0, 2, 0, 0);
        column->addWidget(footnote);
        layout()->addWidget(content_);
        // Shown now, not at the next turn of the loop, so the panel's height is right at once.
        content_->show();
    }

    Acknowledge acknowledge_;
    ClearAll clearAll_;
    QWidget* content_ = nullptr;
    // Per listed row, its age line or null.
    std::vector<ShrinkLabel*> ages_;
    // The model the current widgets were built from or last updated with; empty when no content is
    // shown, which makes the next model rebuild.
    std::optional<QuarantineSectionModel> shown_;
};

// ---- The panel

MenuContentView::MenuContentView(StateWatcher& watcher, Updater& updater, QWidget* parent)
    : MenuContentView(
          watcher, updater, liveTargetRows(), [] { return std::chrono::system_clock::now(); },
          parent) {}

// Sets up the frame of the panel, connects the signals and fills the sections once. The watcher
// and updater are held by reference and must outlive the panel. Passing in the row provider and
// the clock lets a caller decide where rows and time come from.
MenuContentView::MenuContentView(StateWatcher& watcher, Updater& updater,
                                 TargetRowsProvider targetRows, Clock clock, QWidget* parent)
    : QWidget(parent), watcher_(watcher), updater_(updater),
      targetRowsProvider_(std::move(targetRows)), clock_(std::move(clock)) {
    setObjectName("menuContent");
    setFixedWidth(PanelStyle::panelWidth);
    // A child widget does not paint its Window colour by itself, so the parchment set below needs
    // this flag to show.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, rgb(PanelStyle::parchmentDark));
    palette.setColor(QPalette::WindowText, rgb(PanelStyle::inkText));
    palette.setColor(QPalette::Text, rgb(PanelStyle::inkText));
    palette.setColor(QPalette::ButtonText, rgb(PanelStyle::inkText));
    setPalette(palette);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    header_ = new HeaderView(this);
    layout_->addWidget(header_);
    layout_->addWidget(new Divider(this));
    // An empty widget that holds the section's place in the layout, as replaceSection needs an
    // existing slot to swap. actions_ starts the same way.
    targets_ = new QWidget(this);
    layout_->addWidget(targets_);
    // The section view knows nothing of the watcher; these two callbacks are its way back to it.
    quarantine_ = new QuarantineSectionView(
        [this](const std::string& id) { watcher_.acknowledgeQuarantine(id); },
        [this] { watcher_.acknowledgeAllVisibleQuarantine(); }, this);
    layout_->addWidget(quarantine_);
    layout_->addWidget(new Divider(this));
    actions_ = new QWidget(this);
    layout_->addWidget(actions_);

    // A single shot with no delay fires when control returns to the event loop, so several signals
    // raised in one go lead to one rebuild rather than one each.
    updateTimer_.setSingleShot(true);
    updateTimer_.setInterval(0);
    connect(&updateTimer_, &QTimer::timeout, this, &MenuContentView::updateNow);
    // Keeps texts that depend on the clock, such as ages, moving even when no signal arrives. It
    // is started in showEvent and stopped in hideEvent.
    clockTimer_.setInterval(StateWatcher::reloadIntervalMs);
    connect(&clockTimer_, &QTimer::timeout, this, &MenuContentView::scheduleUpdate);
    // Takes no arguments, so it can be connected to signals whatever values they carry; the update
    // reads the current state from the watcher and updater instead.
    auto schedule = [this] { scheduleUpdate(); };
    connect(&watcher_, &StateWatcher::statusChanged, this, schedule);
    connect(&watcher_, &StateWatcher::cliAvailableChanged, this, schedule);
    connect(&watcher_, &StateWatcher::protectBusyChanged, this, schedule);
    connect(&watcher_, &StateWatcher::ackBusyChanged, this, schedule);
    connect(&watcher_, &StateWatcher::checkInFlightChanged, this, schedule);
    connect(&watcher_, &StateWatcher::workSavedOnChanged, this, schedule);
    connect(&watcher_, &StateWatcher::throttleActiveChanged, this, schedule);
    connect(&watcher_, &StateWatcher::throttledLabelsChanged, this, schedule);
    connect(&watcher_, &StateWatcher::openAtLoginChanged, this, schedule);
    connect(&updater_, &Updater::automaticChecksEnabledChanged, this, schedule);

    // Gives the panel content and a height before it is first shown. It runs no scan, since the
    // widget is not visible yet.
    updateNow();
}

MenuContentView::~MenuContentView() = default;

// May be called any number of times in a row: while an update is pending, further calls do
// nothing.
void MenuContentView::scheduleUpdate() {
    // A hidden panel does no work; it catches up when it is shown.
    if (isVisible() && !updateTimer_.isActive()) {
        updateTimer_.start();
    }
}

// Scans without asking whether the status changed and remembers which status the rows belong to,
// so the updateNow() that follows does not scan again for the same value. Called on a hidden
// panel, it also leaves a note for showEvent that the rows are fresh.
void MenuContentView::refreshTargets() {
    targetRows_ = targetRowsProvider_(watcher_);
    scannedFor_ = watcher_.status();
    scannedWhileHidden_ = !isVisible();
    updateNow();
}

void MenuContentView::updateNow() {
    // A direct call does the work of a pending one, so the timer is stopped to avoid building the
    // same model twice.
    updateTimer_.stop();
    // The process table is scanned again only when the status changed value while shown.
    if (isVisible() && scannedFor_ && *scannedFor_ != watcher_.status()) {
        targetRows_ = targetRowsProvider_(watcher_);
        scannedFor_ = watcher_.status();
    }
    // Everything the panel shows is derived here in one pass, from the watcher and updater, the
    // kept rows and a single reading of the clock.
    apply(PanelModelLogic::build(PanelInputs::from(watcher_, updater_, targetRows_, clock_())));
}

void MenuContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    clockTimer_.start();
    // A window that scanned just before showing the panel (to know its height) is not made to
    // wait for a second scan.
    if (scannedWhileHidden_) {
        // The note is good for one showing. updateNow() still scans again if the status changed
        // after the hidden scan, because the widget already counts as visible here.
        scannedWhileHidden_ = false;
        updateNow();
    } else {
        refreshTargets();
    }
}

// Stops the repeating timer and drops the note about an early scan, so that rows gathered before
// this hiding are not taken for fresh at the next showing.
void MenuContentView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    clockTimer_.stop();
    scannedWhileHidden_ = false;
}

// Compares section by section so that an unchanged section keeps its widgets, and with them any
// state such as an open popover. The header and quarantine views update themselves, while targets
// and actions are built anew and swapped in.
void MenuContentView::apply(const PanelModel& model) {
    // model_ starts out default-constructed, and a first model with a section equal to that
    // default would otherwise leave the section unbuilt.
    const bool first = !applied_;
    applied_ = true;
    if (first || model.header != model_.header) {
        header_->apply(model.header);
    }
    if (first || model.targets != model_.targets) {
        // Without a targets model an empty hidden widget takes the slot, so the section always has
        // a widget in the layout and its index can be found next time.
        QWidget* replacement = model.targets ? buildTargets(*model.targets) : new QWidget(this);
        replacement->setVisible(model.targets.has_value());
        replaceSection(targets_, replacement, layout_->indexOf(targets_));
    }
    if (first || model.quarantine != model_.quarantine) {
        quarantine_->apply(model.quarantine);
    }
    if (first || model.actions != model_.actions) {
        QWidget* replacement = buildActions(model.actions);
        replaceSection(actions_, replacement, layout_->indexOf(actions_));
        // A child added to a parent that is already visible stays hidden until it is shown.
        // Showing it before fitHeight() matters, because layouts leave hidden widgets out of the
        // height.
        replacement->show();
    }
    // Stored after the comparisons, which need the previous model.
    model_ = model;
    fitHeight();
}

// slot is a reference to the member pointer, so the member names the new widget afterwards. The
// targets sit at index 2: inserting there pushes the old widget to 3, and removing it brings the
// quarantine section back to 3, so the order of the panel holds.
void MenuContentView::replaceSection(QWidget*& slot, QWidget* replacement, int index) {
    layout_->insertWidget(index, replacement);
    layout_->removeWidget(slot);
    retire(slot);
    slot = replacement;
}

// Builds the complete section for one model and returns it without placing it; apply() puts it
// into the layout and shows it.
QWidget* MenuContentView::buildTargets(const TargetsSectionModel& model) {
    auto* section = new QWidget(this);
    section->setObjectName("targetsSection");
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(sidePad, 0, sidePad, 6);
    column->setSpacing(6);
    column->addWidget(
        labelledHelpRow(label(model.heading, PanelPaint::font(PanelStyle::sectionSize, QFont::Bold),
                              PanelStyle::gold, "targetsHeading", section),
                        helpIcon(model.headingHelp, "targetsHelp", section), section, 6));
    column->addWidget(wrappingLabel(model.targetsText, PanelPaint::font(PanelStyle::footerSize),
                                    PanelStyle::inkMuted, "targetsText", section));
    // The note gets a label just when the model has one, so its absence leaves no empty gap in the
    // column.
    if (model.honestyNote) {
        QLabel* note = wrappingLabel(*model.honestyNote,
                                     PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold),
                                     PanelStyle::inkText, "honestyNote", section);
        note->setContentsMargins(0, 2, 0, 0);
        column->addWidget(note);
    }
    for (const TargetRowModel& rowModel : model.rows) {
        auto* row = new QWidget(section);
        row->setObjectName("targetRow");
        QHBoxLayout* layout = rowLayout(row, 0, 2, 0, 2);
        // The gap between dot and name. The note's left margin below repeats this 10 next to the
        // dot's size, so both must change together for the note to stay under the name.
        layout->setSpacing(10);
        auto* dot = new Dot(PanelStyle::targetDot, rowModel.dotColor, row);
        dot->setObjectName("targetDot");
        layout->addWidget(dot, 0, Qt::AlignVCenter);
        layout->addWidget(label(rowModel.name,
                                PanelPaint::font(PanelStyle::bodySize, QFont::Medium),
                                PanelStyle::inkText, "targetName", row),
                          0, Qt::AlignVCenter);
        layout->addStretch(1);
        layout->addWidget(label(rowModel.detail,
                                PanelPaint::font(PanelStyle::secondarySize, QFont::DemiBold),
                                PanelStyle::inkText, "targetDetail", row),
                          0, Qt::AlignVCenter);
        column->addWidget(row);
        // An empty label would still take a line and the column's spacing, so a row without a note
        // gets none.
        if (!rowModel.note.empty()) {
            // Under the name, past the dot, so it reads as that row's.
            QLabel* note = wrappingLabel(rowModel.note, PanelPaint::font(PanelStyle::footerSize),
                                         PanelStyle::inkMuted, "targetNote", section);
            note->setContentsMargins(PanelStyle::targetDot + 10, 0, 0, 4);
            column->addWidget(note);
        }
    }
    return section;
}

// Builds all action rows and the footer for one model. Handlers copy what they need from it,
// because the widgets remain in use after the model passed in is gone.
QWidget* MenuContentView::buildActions(const ActionsModel& model) {
    auto* column = new QWidget(this);
    column->setObjectName("actions");
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(0);

    // Returns the row together with its layout, so callers can unpack both. The row is not in the
    // column yet; each caller adds it once it is filled.
    auto newRow = [column](const char* name) {
        auto* row = new QWidget(column);
        row->setObjectName(name);
        return std::pair{
            row, rowLayout(row, sidePad, PanelStyle::rowPadV, sidePad, PanelStyle::rowPadV)};
    };
    auto divider = [column, layout] { layout->addWidget(new Divider(column)); };

    {
        const ProtectRowModel& protect = model.protect;
        // The same row serves two purposes: an on/off switch for protection, or a way to install
        // the agent. The kind decides the row's object name and what a press does.
        const bool onOff = protect.kind == ProtectRowModel::Kind::onOff;
        auto [row, rowLayout] = newRow(onOff ? "protectOnOffRow" : "startChecksRow");
        auto* title = new TextButton(protect.title,
                                     PanelPaint::font(PanelStyle::lockupSize, QFont::Bold), row);
        title->setObjectName("protectTitle");
        auto* control = new TextButton(
            protect.control, PanelPaint::font(PanelStyle::bodySize, QFont::DemiBold), row);
        control->setObjectName("protectSwitch");
        rowLayout->addWidget(title);
        addFlexibleSpace(rowLayout);
        rowLayout->addWidget(helpIcon(protect.help, "protectHelp", row));
        // A little air, so the help mark does not read as part of the switch's word.
        rowLayout->addSpacing(controlGap);
        rowLayout->addWidget(control);
        // The two lambdas have different types, and the conditional operator needs one common
        // type, hence the explicit std::function on both sides. turnOn is copied, so a press asks
        // for the state this row offered when it was built.
        auto press =
            onOff ? std::function<void()>([this, on = protect.turnOn] { watcher_.setProtect(on); })
                  : std::function<void()>([this] { watcher_.installAgent(); });
        // Title and control share one handler, so pressing the word on the left does the same as
        // pressing the switch.
        connect(title, &TextButton::clicked, this, press);
        connect(control, &TextButton::clicked, this, press);
        layout->addWidget(row);
    }

    // The divider belongs to this optional row and is added inside the test, so a missing row does
    // not leave two dividers together.
    if (model.unloadListed) {
        divider();
        auto [row, rowLayout] = newRow("unloadListedRow");
        auto* button = new TextButton(model.unloadListed->title,
                                      PanelPaint::font(PanelStyle::bodySize, QFont::DemiBold), row);
        button->setObjectName("unloadButton");
        connect(button, &TextButton::clicked, this, [this] { watcher_.unloadListed(); });
        rowLayout->addWidget(button);
        addFlexibleSpace(rowLayout);
        // The icon is placed even when the model has no help for it, then with an empty text;
        // plainAction below leaves the icon out in that case.
        rowLayout->addWidget(helpIcon(model.unloadListed->help.value_or(""), "unloadHelp", row));
        layout->addWidget(row);
    }

    // Captures by reference, which holds because it is called just within this function. The press
    // handler outlives the call, so it is moved into the connection.
    auto plainAction = [&](const ActionRowModel& action, const char* rowName,
                           const char* buttonName, const char* helpName,
                           std::function<void()> press) {
        auto [row, rowLayout] = newRow(rowName);
        auto* button = new TextButton(action.title, PanelPaint::font(PanelStyle::bodySize), row);
        button->setObjectName(buttonName);
        connect(button, &TextButton::clicked, this, std::move(press));
        rowLayout->addWidget(button);
        // Without help there is no icon to push to the right, and a plain stretch keeps the button
        // at the left.
        if (action.help) {
            addFlexibleSpace(rowLayout);
            rowLayout->addWidget(helpIcon(*action.help, helpName, row));
        } else {
            rowLayout->addStretch(1);
        }
        layout->addWidget(row);
    };

    // Like plainAction, but with a title and a control that act alike. The handler is connected
    // twice, so it is copied rather than moved.
    auto switchRow = [&](const SwitchRowModel& row, const char* rowName, const char* helpName,
                         std::function<void()> press) {
        auto [widget, rowLayout] = newRow(rowName);
        auto* title = new TextButton(
            row.title, PanelPaint::font(PanelStyle::bodySize, QFont::DemiBold), widget);
        title->setObjectName("switchTitle");
        auto* control = new TextButton(
            row.control, PanelPaint::font(PanelStyle::bodySize, QFont::DemiBold), widget);
        control->setObjectName("switchControl");
        rowLayout->addWidget(title);
        addFlexibleSpace(rowLayout);
        rowLayout->addWidget(helpIcon(row.help, helpName, widget));
        rowLayout->addSpacing(controlGap);
        rowLayout->addWidget(control);
        connect(title, &TextButton::clicked, this, press);
        connect(control, &TextButton::clicked, this, press);
        layout->addWidget(widget);
    };

    divider();
    switchRow(model.openAtLogin, "openAtLoginRow", "openAtLoginHelp",
              [this, on = model.openAtLogin.turnOn] {
                  // Sets the login item first and reads it back second. If turning it on is
                  // refused, isEnabled still gives false and the watcher receives that instead of
                  // the value asked for.
                  LoginAtLaunch::setEnabled(on, watcher_.loginItemService());
                  // What the service reports afterwards, whether the change went through or not.
                  watcher_.setOpenAtLogin(LoginAtLaunch::isEnabled(watcher_.loginItemService()));
              });
    // The row is left out when the model has no automatic updates setting to offer.
    if (model.autoUpdates) {
        switchRow(*model.autoUpdates, "autoUpdatesRow", "autoUpdatesHelp",
                  [this, on = model.autoUpdates->turnOn] { updater_.setAutomaticChecks(on); });
    }
    divider();
    plainAction(model.liveData, "liveDataRow", "liveDataButton", "liveDataHelp",
                [this] { watcher_.runLiveData(); });
    divider();
    plainAction(model.checkForUpdates, "checkForUpdatesRow", "checkForUpdatesButton",
                "checkForUpdatesHelp", [this] { updater_.checkForUpdates(); });
    divider();
    plainAction(model.reportProblem, "reportProblemRow", "reportProblemButton", "reportProblemHelp",
                [this] { watcher_.openReportProblem(); });
    divider();
    plainAction(model.uninstall, "uninstallRow", "uninstallButton", "uninstallHelp",
                [this] { watcher_.uninstallVorlix(); });
    divider();
    // The panel does not end the program itself; it emits a signal and leaves quitting to whoever
    // is connected.
    plainAction(model.quit, "quitRow", "quitButton", "quitHelp", [this] { emit quitRequested(); });

    auto* footer = new QWidget(column);
    footer->setObjectName("footer");
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(sidePad, 4, sidePad, 8);
    footerLayout->setSpacing(2);
    footerLayout->addWidget(new Divider(footer));
    footerLayout->addWidget(label(model.footer.versionLine,
                                  PanelPaint::font(PanelStyle::footerSize, QFont::Medium),
                                  PanelStyle::inkMuted, "versionLine", footer));
    // The note is added under the version line just when the model has one.
    if (model.footer.updatesNote) {
        footerLayout->addWidget(label(*model.footer.updatesNote,
                                      PanelPaint::font(PanelStyle::footerSize),
                                      PanelStyle::inkMuted, "updatesNote", footer));
    }
    layout->addWidget(footer);
    return column;
}

// Fixes the panel's height to what its content needs at the panel's width and reports a change.
// With wrapping labels the needed height depends on the width, so the plain size hint is used just
// when no item has that dependence.
void MenuContentView::fitHeight() {
    // Makes the layout take in widgets added, removed or hidden a moment ago, so the height asked
    // for next is not an outdated one.
    layout_->activate();
    const int height = layout_->hasHeightForWidth()
                           ? layout_->totalHeightForWidth(PanelStyle::panelWidth)
                           : layout_->totalSizeHint().height();
    // The second test covers a height that happens to match before it has been fixed: the minimum
    // still differs, so it is set and reported. Once both agree, repeated updates emit nothing.
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
        emit contentHeightChanged(height);
    }
}

// Reports the height last set by fitHeight(), so a window that sizes itself by this hint follows
// the content.
QSize MenuContentView::sizeHint() const {
    return {PanelStyle::panelWidth, height()};
}

} // namespace vorlix
