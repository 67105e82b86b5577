#include "VorlixMenuBar/Desktop.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix {
namespace {

// The real alert, answered by clicking one of its buttons once it has been brought to front.
class ClickingDesktop final : public Desktop {
public:
    // The button to click, by its title.
    std::string click;

    std::vector<std::string> shownButtons;
    std::string defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int fronted = 0;

    bool openUrl(const std::string&) override { return true; }

    void bringToFront(QWidget& window) override {
        ++fronted;
        Desktop::bringToFront(window);
        auto* box = qobject_cast<QMessageBox*>(&window);
        ASSERT_NE(box, nullptr);
        icon = box->icon();
        for (QAbstractButton* button : box->buttons()) {
            shownButtons.push_back(button->text().toStdString());
        }
        if (QPushButton* chosen = box->defaultButton()) {
            defaultButton = chosen->text().toStdString();
        }
        QTimer::singleShot(0, box, [this, box] {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text().toStdString() == click) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    return;
                }
            }
            ADD_FAILURE() << "no button " << click;
            box->done(-1);
        });
    }
};

TEST(DesktopAlert, ButtonsInOrderTheFirstTheDefaultAnsweredByIndex) {
    const Alert alert{.title = "Move Vorlix to the Trash?",
                      .text = "Removes the menu-bar app.",
                      .buttons = {"Move to Trash", "Keep app", "Later"}};
    struct Case {
        std::string click;
        int expected;
    };
    const Case cases[] = {{"Move to Trash", 0}, {"Keep app", 1}, {"Later", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.click);
        ClickingDesktop desktop;
        desktop.click = c.click;
        EXPECT_EQ(desktop.showAlert(alert), c.expected);
        EXPECT_EQ(desktop.fronted, 1);
        EXPECT_EQ(desktop.icon, QMessageBox::Information);
        EXPECT_EQ(desktop.defaultButton, "Move to Trash");
        // Qt lays buttons out by role; every button here has the same one, so they keep the
        // order given.
        EXPECT_EQ(desktop.shownButtons, alert.buttons);
    }
}

} // namespace
} // namespace vorlix
