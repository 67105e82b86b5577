// Clicks travel through the window system, so a press while the popover is open is routed to the
// popup first, exactly as a real click is.
#define QTEST_QPA_MOUSE_HANDLING

#include "VorlixMenuBar/Panel/MenuHelpIcon.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vorlix {
namespace {

const QString longText = QStringLiteral(
    "Extra memory written to disk (swap file used). High swap means the system is borrowing "
    "disk space to hold the contents of memory. A rising bar here often means the computer "
    "feels heavy.\n\nA second paragraph that must be shown in full as well.");

// A top-level window holding one icon, placed with room above it on the screen.
struct IconWindow {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    MenuHelpIcon* icon = nullptr;
    QPushButton* other = nullptr;

    explicit IconWindow(const QString& text, QPoint iconPos = QPoint(150, 250)) {
        window->setGeometry(100, 100, 360, 320);
        icon = new MenuHelpIcon(text, window.get());
        icon->move(iconPos);
        other = new QPushButton("other", window.get());
        other->setGeometry(10, 280, 80, 30);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    ~IconWindow() {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
    }

    void click() { clickLikeAUser(icon); }

    // A person's click: the event loop runs between press and release, so whatever the press
    // set off (a popup closing and handing the press on) has happened before the release.
    static void clickLikeAUser(QWidget* widget) {
        QTest::mousePress(widget, Qt::LeftButton);
        QCoreApplication::processEvents();
        QTest::mouseRelease(widget, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
};

QLabel* textLabel(QWidget* popover) {
    return popover ? popover->findChild<QLabel*>("helpPopoverText") : nullptr;
}

TEST(MenuHelpIcon, CarriesItsTextAsTooltipAndAccessibleHint) {
    MenuHelpIcon icon("Machine load in percent.");
    EXPECT_EQ(icon.size(), QSize(18, 18));
    EXPECT_EQ(icon.minimumSize(), icon.maximumSize());
    EXPECT_EQ(icon.helpText(), "Machine load in percent.");
    EXPECT_EQ(icon.toolTip(), "Machine load in percent.");
    EXPECT_EQ(icon.accessibleName(), "Help");
    EXPECT_EQ(icon.accessibleDescription(), "Machine load in percent.");
    EXPECT_FALSE(icon.popoverOpen());
    EXPECT_EQ(icon.popover(), nullptr);

    icon.setHelpText("Swap in use.");
    EXPECT_EQ(icon.helpText(), "Swap in use.");
    EXPECT_EQ(icon.toolTip(), "Swap in use.");
    EXPECT_EQ(icon.accessibleDescription(), "Swap in use.");
    EXPECT_EQ(icon.accessibleName(), "Help");
}

// How far a colour is from another, as the largest channel difference.
int distance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

TEST(MenuHelpIcon, PaintsAMutedMarkOnItsParentsBackground) {
    const QColor background(0x1C1813);
    for (const QString& text : {QString("Help"), QString()}) {
        QWidget parent;
        parent.setAutoFillBackground(true);
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, background);
        parent.setPalette(palette);
        parent.resize(18, 18);
        auto* icon = new MenuHelpIcon(text, &parent);
        icon->move(0, 0);

        QImage image(QSize(36, 36), QImage::Format_ARGB32);
        image.setDevicePixelRatio(2);
        parent.render(&image);
        int markPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                markPixels += distance(image.pixelColor(x, y), QColor(0x8E8A84)) < 16 ? 1 : 0;
            }
        }
        // The ring and the question mark, in the muted grey.
        EXPECT_GT(markPixels, 60) << text.toStdString();
        // No bezel: corners and the ring's inside show the parent.
        for (QPoint p :
             {QPoint(0, 0), QPoint(35, 0), QPoint(0, 35), QPoint(35, 35), QPoint(11, 18)}) {
            EXPECT_EQ(image.pixelColor(p).rgb(), background.rgb()) << p.x() << "," << p.y();
        }
    }
}

TEST(MenuHelpIcon, ClickOpensAndASecondClickClosesForGood) {
    IconWindow w(longText);
    w.click();
    ASSERT_TRUE(w.icon->popoverOpen());
    QWidget* popover = w.icon->popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->objectName(), "helpPopover");
    EXPECT_EQ(popover->windowType(), Qt::Popup);
    EXPECT_EQ(QApplication::activePopupWidget(), popover);
    ASSERT_NE(textLabel(popover), nullptr);
    EXPECT_EQ(textLabel(popover)->text(), longText);

    // The press lands on the open popup first; it must not also reach the icon and reopen it.
    w.click();
    QTest::qWait(20);
    EXPECT_FALSE(w.icon->popoverOpen());
    EXPECT_EQ(w.icon->popover(), nullptr);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    w.click();
    EXPECT_TRUE(w.icon->popoverOpen());
}

// On a desktop, Qt hands a press that closed a popup on to the widget under the pointer unless the
// popup asks it not to. The offscreen platform cannot grab the pointer, so Qt never hands presses
// on there; what can be checked is that the popover asks exactly for presses on its own icon.
TEST(MenuHelpIcon, OnlyAPressOnItsOwnIconIsKeptFromBeingHandedOn) {
    IconWindow w("Help");
    // Opens the popover and reports, when it closes, whether it asked Qt to keep the press.
    const auto openWatched = [&w](std::optional<bool>& keptPress) {
        w.click();
        auto* popover = qobject_cast<HelpPopover*>(w.icon->popover());
        EXPECT_NE(popover, nullptr);
        if (popover != nullptr) {
            QObject::connect(popover, &HelpPopover::dismissed, popover, [popover, &keptPress] {
                keptPress = popover->testAttribute(Qt::WA_NoMouseReplay);
            });
        }
    };

    std::optional<bool> onIcon;
    openWatched(onIcon);
    w.click();
    EXPECT_EQ(onIcon, true);
    EXPECT_FALSE(w.icon->popoverOpen());

    std::optional<bool> elsewhere;
    openWatched(elsewhere);
    IconWindow::clickLikeAUser(w.other);
    EXPECT_EQ(elsewhere, false);
    EXPECT_FALSE(w.icon->popoverOpen());

    // A press inside the bubble leaves it open.
    std::optional<bool> inside;
    openWatched(inside);
    QTest::mouseClick(w.icon->popover(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(w.icon->popoverOpen());
    EXPECT_EQ(inside, std::nullopt);
}

TEST(MenuHelpIcon, EscapeClosesAndTheNextClickOpensAgain) {
    IconWindow w("Help");
    w.click();
    QPointer<QWidget> first = w.icon->popover();
    ASSERT_FALSE(first.isNull());
    QTest::keyClick(first.data(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.icon->popoverOpen());
    EXPECT_EQ(w.icon->popover(), nullptr);

    w.click();
    EXPECT_TRUE(w.icon->popoverOpen());
}

TEST(MenuHelpIcon, GoesAwayWithItsIconOrWindow) {
    {
        IconWindow w("Help");
        w.click();
        QPointer<QWidget> popover = w.icon->popover();
        ASSERT_FALSE(popover.isNull());
        delete w.icon;
        EXPECT_TRUE(popover.isNull());
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
    {
        IconWindow w("Help");
        w.click();
        ASSERT_TRUE(w.icon->popoverOpen());
        w.window->hide();
        EXPECT_FALSE(w.icon->popoverOpen());
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        // A row that comes back starts closed.
        w.window->show();
        EXPECT_FALSE(w.icon->popoverOpen());
    }
}

TEST(MenuHelpIcon, LongTextWrapsAndIsShownInFull) {
    IconWindow w(longText);
    w.click();
    QWidget* popover = w.icon->popover();
    QLabel* label = textLabel(popover);
    ASSERT_NE(label, nullptr);

    EXPECT_LE(popover->width(), HelpPopover::maxWidth);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->font().pixelSize(), 13);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0xF7F1E4));
    EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

    // Tall enough for every wrapped line of the text at its width, and several lines high.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    const QFontMetrics metrics(label->font());
    EXPECT_GE(label->height(), 5 * metrics.lineSpacing());
    const QRect needed = metrics.boundingRect(QRect(0, 0, label->width(), 10000),
                                              Qt::TextWordWrap | Qt::AlignLeft, longText);
    EXPECT_GE(label->height(), needed.height());
    EXPECT_LE(needed.width(), label->width());

    // Padded 12 on every side of the bubble (the arrow lies below it).
    const int bubbleBottom = popover->height() - HelpPopover::arrowHeight;
    EXPECT_EQ(label->x(), 12);
    EXPECT_EQ(label->y(), 12);
    EXPECT_EQ(popover->width() - label->geometry().right() - 1, 12);
    EXPECT_EQ(bubbleBottom - label->geometry().bottom() - 1, 12);
}

TEST(MenuHelpIcon, ShortTextGetsANarrowBubbleAndEmptyTextAnEmptyBox) {
    IconWindow w("Swap.");
    w.click();
    QWidget* popover = w.icon->popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_LT(popover->width(), 120);
    EXPECT_EQ(textLabel(popover)->text(), "Swap.");
    popover->close();

    w.icon->setHelpText(QString());
    w.click();
    popover = w.icon->popover();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(textLabel(popover)->text(), QString());
    EXPECT_GE(popover->width(), 24);
    EXPECT_EQ(popover->height(), 24 + HelpPopover::arrowHeight);
}

TEST(MenuHelpIcon, NewTextReachesAnOpenPopover) {
    IconWindow w("Short.");
    w.click();
    QWidget* popover = w.icon->popover();
    const int shortHeight = popover->height();
    w.icon->setHelpText(longText);
    ASSERT_EQ(w.icon->popover(), popover);
    EXPECT_EQ(textLabel(popover)->text(), longText);
    EXPECT_GT(popover->height(), shortHeight);
    // Still sitting on the icon after growing.
    const QRect anchor(w.icon->mapToGlobal(QPoint(0, 0)), w.icon->size());
    EXPECT_EQ(popover->geometry().bottom() + 1, anchor.top());
}

TEST(MenuHelpIcon, OpensAboveTheIconAndPaintsParchment) {
    IconWindow w(longText);
    w.click();
    auto* popover = qobject_cast<HelpPopover*>(w.icon->popover());
    ASSERT_NE(popover, nullptr);
    const QRect anchor(w.icon->mapToGlobal(QPoint(0, 0)), w.icon->size());
    EXPECT_TRUE(popover->currentPlacement().above);
    EXPECT_EQ(popover->geometry().bottom() + 1, anchor.top());
    EXPECT_EQ(popover->geometry().left() + popover->currentPlacement().arrowX,
              anchor.left() + anchor.width() / 2);

    const QImage image = popover->grab().toImage();
    EXPECT_EQ(image.pixelColor(6, 40).rgb(), QColor(0x1C1813).rgb()); // inside, left of the text
    EXPECT_EQ(image.pixelColor(image.width() / 2, 0).rgb(), QColor(0x6A5C42).rgb()); // rim
}

TEST(MenuHelpIcon, OpensBelowWhenThereIsNoRoomAbove) {
    IconWindow w(longText, QPoint(150, 2));
    const QRect available = w.icon->screen()->availableGeometry();
    w.window->move(w.window->x(), available.top());
    QCoreApplication::processEvents();
    w.click();
    auto* popover = qobject_cast<HelpPopover*>(w.icon->popover());
    ASSERT_NE(popover, nullptr);
    const QRect anchor(w.icon->mapToGlobal(QPoint(0, 0)), w.icon->size());
    ASSERT_LT(anchor.top() - available.top(), popover->height());
    EXPECT_FALSE(popover->currentPlacement().above);
    EXPECT_EQ(popover->geometry().top(), anchor.bottom() + 1);
    EXPECT_EQ(textLabel(popover)->y(), HelpPopover::arrowHeight + 12);

    // The window takes the bubble's outline, so no unpainted (black, without a compositor)
    // area shows beside the arrow or in the corners.
    const QRegion mask = popover->mask();
    const int arrowX = popover->currentPlacement().arrowX;
    EXPECT_TRUE(mask.contains(QPoint(arrowX, 1)));                    // the arrow's tip
    EXPECT_FALSE(mask.contains(QPoint(arrowX + 20, 1)));              // beside the arrow
    EXPECT_FALSE(mask.contains(QPoint(0, HelpPopover::arrowHeight))); // a rounded corner
    EXPECT_TRUE(mask.contains(QPoint(popover->width() / 2, popover->height() / 2)));
    EXPECT_TRUE(mask.contains(QPoint(popover->width() - 1, popover->height() / 2))); // rim
}

TEST(HelpPopoverPlacement, PrefersAboveFallsBackBelowAndStaysOnScreen) {
    const QRect screen(0, 0, 800, 600);
    const QSize size(200, 100);
    struct Case {
        const char* name;
        QRect anchor;
        QRect geometry;
        bool above;
        int arrowX;
    };
    const Case cases[] = {
        {"room above", QRect(391, 300, 18, 18), QRect(300, 200, 200, 100), true, 100},
        {"exactly enough above", QRect(391, 100, 18, 18), QRect(300, 0, 200, 100), true, 100},
        {"one pixel short above", QRect(391, 99, 18, 18), QRect(300, 117, 200, 100), false, 100},
        {"left edge", QRect(2, 300, 18, 18), QRect(0, 200, 200, 100), true, 13},
        {"right edge", QRect(780, 300, 18, 18), QRect(600, 200, 200, 100), true, 187},
        {"past the right edge", QRect(795, 300, 18, 18), QRect(600, 200, 200, 100), true, 187},
    };
    for (const Case& c : cases) {
        const HelpPopoverPlacement p = HelpPopover::placement(c.anchor, size, screen);
        EXPECT_EQ(p.geometry, c.geometry) << c.name;
        EXPECT_EQ(p.above, c.above) << c.name;
        EXPECT_EQ(p.arrowX, c.arrowX) << c.name;
        EXPECT_TRUE(screen.contains(p.geometry)) << c.name;
    }
}

TEST(HelpPopoverPlacement, UsesTheRoomierSideWhenNeitherFits) {
    const QRect screen(0, 20, 800, 200); // a short screen below a top bar
    const QSize size(200, 150);
    const HelpPopoverPlacement nearTop =
        HelpPopover::placement(QRect(100, 60, 18, 18), size, screen);
    EXPECT_FALSE(nearTop.above);
    EXPECT_TRUE(screen.contains(nearTop.geometry));
    const HelpPopoverPlacement nearBottom =
        HelpPopover::placement(QRect(100, 180, 18, 18), size, screen);
    EXPECT_TRUE(nearBottom.above);
    EXPECT_TRUE(screen.contains(nearBottom.geometry));
    // Taller than the whole screen: pinned to its top.
    const HelpPopoverPlacement huge =
        HelpPopover::placement(QRect(100, 180, 18, 18), QSize(200, 500), screen);
    EXPECT_EQ(huge.geometry.top(), screen.top());
}

} // namespace
} // namespace vorlix
