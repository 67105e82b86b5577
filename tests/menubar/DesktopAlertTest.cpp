/*
 * Runs the real Qt alert and the fallback from notification to alert, with a test desktop in the
 * user's place. The desktop overrides bringToFront: it lets the real method run, records what the
 * message box shows and queues a click on the chosen button, so the modal alert gets its answer
 * from the event loop. Notifications are not sent but recorded, and their delivery is reported as
 * the test has set it.
 */
#include "VorlixMenuBar/Desktop/Desktop.hpp"

#include <QAbstractButton>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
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
    std::string title;
    std::string text;
    QImage shot;
    // Whether a notification service takes notifications.
    bool notificationService = true;
    std::vector<Notification> notifications;

    bool openUrl(const std::string&) override { return true; }

    void notify(const Notification& notification, QObject* context,
                std::function<void(bool)> delivered) override {
        notifications.push_back(notification);
        // The result is reported from the event loop, after notify has returned, as a real service
        // would answer. The timer is tied to the context, so a context destroyed earlier cancels
        // the report.
        QTimer::singleShot(0, context, [this, delivered = std::move(delivered)] {
            delivered(notificationService);
        });
    }

    void bringToFront(QWidget& window) override {
        ++fronted;
        Desktop::bringToFront(window);
        auto* box = qobject_cast<QMessageBox*>(&window);
        // If the window is not a message box the function returns here and no click is queued.
        ASSERT_NE(box, nullptr);
        icon = box->icon();
        title = box->windowTitle().toStdString();
        text = box->text().toStdString();
        shot = box->grab().toImage();
        for (QAbstractButton* button : box->buttons()) {
            shownButtons.push_back(button->text().toStdString());
        }
        if (QPushButton* chosen = box->defaultButton()) {
            defaultButton = chosen->text().toStdString();
        }
        // Queued and not clicked on the spot, so that this method returns and the alert can start
        // waiting before its answer comes. Tied to the box, so the timer goes with it.
        QTimer::singleShot(0, box, [this, box] {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text().toStdString() == click) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    return;
                }
            }
            ADD_FAILURE() << "no button " << click;
            // Closes the box with a value that is no button's index. Without it a missing button
            // would leave the alert waiting and the test hanging.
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
        // The result is the position in alert.buttons, so a click on "Later" must give 2.
        EXPECT_EQ(desktop.showAlert(alert), c.expected);
        EXPECT_EQ(desktop.fronted, 1);
        EXPECT_EQ(desktop.icon, QMessageBox::Information);
        EXPECT_EQ(desktop.defaultButton, "Move to Trash");
        // Qt lays buttons out by role; every button here has the same one, so they keep the
        // order given.
        EXPECT_EQ(desktop.shownButtons, alert.buttons);
    }
}

// A failure with no notification service is told in the real alert: the action as its title,
// the checker's sentence as its text, one "OK". With a service, no alert comes.
TEST(DesktopAlert, AFailureWithoutANotificationServiceIsAnAlertInFront) {
    const Notification failure{.summary = "The background checks were not started",
                               .body = "Cannot install the background checks: no user service "
                                       "manager answers (systemctl --user)."};
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "with a service" : "without one");
        ClickingDesktop desktop;
        desktop.click = "OK";
        desktop.notificationService = service;
        // Declared after the desktop and so destroyed before it, which cancels queued callbacks
        // that still refer to the desktop.
        QObject context;
        desktop.tell(failure, &context);
        ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.notifications.size() == 1; }));
        // Gives an unwanted alert time to come up; without this wait the check for no alert could
        // pass too early.
        QTest::qWait(50);
        if (service) {
            EXPECT_EQ(desktop.fronted, 0);
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.fronted == 1; }));
        EXPECT_EQ(desktop.title, failure.summary);
        // The text repeats the summary as a sentence with a full stop, then an empty line and the
        // body, so the message is complete even where the title is not shown.
        EXPECT_EQ(desktop.text, failure.summary + ".\n\n" + failure.body);
        EXPECT_EQ(desktop.shownButtons, std::vector<std::string>{"OK"});
        EXPECT_EQ(desktop.activationPolicy(), ActivationPolicy::accessory);
        ASSERT_FALSE(desktop.shot.isNull());
        // With this variable set to a directory, the picture taken while the alert was up is kept
        // for looking at. Unset, nothing is written.
        if (const char* shots = std::getenv("VORLIX_TEST_SHOTS")) {
            desktop.shot.save(QString::fromUtf8(shots) + "/failure-alert.png");
        }
    }
}

} // namespace
} // namespace vorlix
