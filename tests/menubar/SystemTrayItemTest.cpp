/*
 * Drives the tray item without a real click or a visible menu: labels and icons go in through its
 * setters, and the results are read back from the QSystemTrayIcon and QMenu it holds. Menu entries
 * are triggered and icon signals emitted by hand, while signal spies count the requests that come
 * out.
 */
#include "VorlixMenuBar/Tray/SystemTrayItem.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vorlix {
namespace {

TEST(SystemTrayItem, LabelWordsGoIntoTooltipAndMenuTitle) {
    // The quit entry is compared with its English text, so the language must be fixed before the
    // item is built.
    testing::ScopedTestingLanguage english{AppLanguage::en};
    SystemTrayItem item;
    item.setLabel({"On", "37% · 1.2G", "Checking now"});
    const QString text = QString::fromUtf8("On 37% · 1.2G Checking now");
    EXPECT_EQ(item.systemTrayIcon().toolTip(), text);

    const QList<QAction*> actions = item.menu().actions();
    ASSERT_GE(actions.size(), 3);
    EXPECT_EQ(actions.front()->objectName(), SystemTrayItem::titleActionName);
    EXPECT_EQ(actions.front()->text(), text);
    EXPECT_FALSE(actions.front()->isEnabled());
    // After the title, the first entry that does something opens the panel; the last quits.
    QAction* firstEntry = nullptr;
    // Skips the title and passes over separators, so the check does not depend on how many of them
    // there are.
    for (QAction* action : actions.mid(1)) {
        if (!action->isSeparator()) {
            firstEntry = action;
            break;
        }
    }
    ASSERT_NE(firstEntry, nullptr);
    EXPECT_EQ(firstEntry->objectName(), SystemTrayItem::openActionName);
    EXPECT_EQ(actions.back()->objectName(), SystemTrayItem::quitActionName);
    EXPECT_EQ(actions.back()->text(), "Quit Vorlix");
    EXPECT_EQ(item.systemTrayIcon().contextMenu(), &item.menu());

    QSignalSpy open(&item, &TrayItem::openPanelRequested);
    QSignalSpy quit(&item, &TrayItem::quitRequested);
    firstEntry->trigger();
    actions.back()->trigger();
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(quit.count(), 1);
}

TEST(SystemTrayItem, ClickAndDoubleClickActivateOtherButtonsDoNot) {
    SystemTrayItem item;
    QSignalSpy activated(&item, &TrayItem::activated);
    // The accessor gives a const reference, but emitting a signal needs a mutable object.
    auto& icon = const_cast<QSystemTrayIcon&>(item.systemTrayIcon());
    emit icon.activated(QSystemTrayIcon::Trigger);
    emit icon.activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(activated.count(), 2);
    emit icon.activated(QSystemTrayIcon::Context);
    emit icon.activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(activated.count(), 2);
}

TEST(SystemTrayItem, IconKeepsTheImagesPixelRatio) {
    const QImage image = MenuBarIcon::image(PellBarTint::protect);
    const QIcon icon = trayIcon(image);
    // Asking for 22 by 22 points at ratio 2 must give 44 by 44 real pixels.
    const QPixmap pixmap = icon.pixmap(QSize(22, 22), 2.0);
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(44, 44));
    // Both sides are converted to one format so that the raw pixel values can be compared.
    EXPECT_EQ(pixmap.toImage().convertToFormat(QImage::Format_ARGB32).pixel(5, 22),
              image.convertToFormat(QImage::Format_ARGB32).pixel(5, 22));

    SystemTrayItem item;
    item.setIcon(image);
    EXPECT_FALSE(item.systemTrayIcon().icon().isNull());
}

} // namespace
} // namespace vorlix
