#pragma once

#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixMenuBar/Panel/PanelStyle.hpp"

#include <QAbstractButton>
#include <QPainterPath>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>

class QLabel;

namespace vorlix {

// Where a help popover goes, in global coordinates.
struct HelpPopoverPlacement {
    QRect geometry{};
    // True when the popover sits above its icon and its arrow points down at it.
    bool above = true;
    // The arrow tip's x, relative to the popover's left edge.
    int arrowX = 0;

    bool operator==(const HelpPopoverPlacement&) const = default;
};

// The bubble of one help icon: a frameless popup with an arrow toward the icon, holding the
// help paragraph in full.
class HelpPopover : public QWidget {
    Q_OBJECT

public:
    static constexpr int padding = 12;
    static constexpr int maxWidth = 260;
    static constexpr int arrowHeight = 7;
    static constexpr int arrowHalfWidth = 7;
    static constexpr int cornerRadius = 6;
    static constexpr int textSize = 13;
    // The panel's own background, text and line colours.
    static constexpr std::uint32_t parchment = PanelStyle::parchmentDark;
    static constexpr std::uint32_t ink = PanelStyle::inkText;
    static constexpr std::uint32_t rim = PanelStyle::line;

    HelpPopover(const QString& text, QWidget* anchor);

    void setText(const QString& text);
    QString text() const;

    // Lays the popover out for its text and moves it next to the anchor on the anchor's screen.
    void place();

    // Above the anchor when the popover fits there, else below (or on the roomier side when it
    // fits on neither), always kept inside the available area.
    static HelpPopoverPlacement placement(QRect anchorGlobal, QSize size, QRect available);

    const HelpPopoverPlacement& currentPlacement() const { return placement_; }

signals:
    // Closed for any reason: a click elsewhere, Escape, its icon or the panel going away.
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    // The bubble with its arrow, in the popover's own coordinates, for its current placement.
    QPainterPath shape() const;

private:
    QSize contentSize() const;

    QPointer<QWidget> anchor_;
    QLabel* label_ = nullptr;
    HelpPopoverPlacement placement_{};
};

// The small question mark at the end of a panel row; pressing it shows or hides its help.
class MenuHelpIcon : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int side = 18;
    static constexpr int glyphSize = 11;
    static constexpr std::uint32_t muted = WindPalette::muted;

    explicit MenuHelpIcon(const QString& text, QWidget* parent = nullptr);
    ~MenuHelpIcon() override;

    QString helpText() const { return text_; }
    void setHelpText(const QString& text);

    bool popoverOpen() const;
    // The open popover, or null while it is closed.
    QWidget* popover() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void togglePopover();

    QString text_;
    QPointer<HelpPopover> popover_;
};

} // namespace vorlix
