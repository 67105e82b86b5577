#include "VorlixMenuBar/Desktop/Desktop.hpp"

#include <QAbstractButton>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace vorlix {

std::string_view toString(ActivationPolicy policy) noexcept {
    switch (policy) {
    case ActivationPolicy::regular:
        return "regular";
    case ActivationPolicy::accessory:
        return "accessory";
    }
    return "regular";
}

void Desktop::setActivationPolicy(ActivationPolicy policy) {
    activationPolicy_ = policy;
}

void Desktop::bringToFront(QWidget& window) {
    window.raise();
    window.activateWindow();
}

void Desktop::quit() {
    QCoreApplication::quit();
}

int Desktop::showAlert(const Alert& alert) {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(alert.title),
                    QString::fromStdString(alert.text));
    box.setTextFormat(Qt::PlainText);
    std::vector<QAbstractButton*> buttons;
    for (const std::string& title : alert.buttons) {
        // Every button answers the alert; which one is told by its place in the list.
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    }
    if (!buttons.empty()) {
        box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    }
    // Bringing the app to the front means the alert here: there is no other window to raise.
    // Once the loop runs the box is shown, so the window manager has something to activate.
    QTimer::singleShot(0, &box, [this, &box] { bringToFront(box); });
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void Desktop::notify(const Notification& notification, QObject* context,
                     std::function<void(bool delivered)> delivered) {
    Notifier::send(QDBusConnection::sessionBus(), notification, context, std::move(delivered));
}

Alert Desktop::alertFor(const Notification& notification) {
    // The summary in the text as well: not every window manager shows a dialog's title.
    return {.title = notification.summary,
            .text = notification.summary + ".\n\n" + notification.body,
            .buttons = {"OK"}};
}

void Desktop::tell(const Notification& notification, QObject* context) {
    notify(notification, context, [this, notification](bool delivered) {
        if (delivered) {
            return;
        }
        setActivationPolicy(ActivationPolicy::regular);
        showAlert(alertFor(notification));
        setActivationPolicy(ActivationPolicy::accessory);
    });
}

void Desktop::setClipboardText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(QString::fromStdString(text));
    }
}

std::optional<std::string> Desktop::moveToTrash(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (file.moveToTrash()) {
        return std::nullopt;
    }
    const QString reason = file.errorString();
    return path.string() + ": " +
           (reason.isEmpty() ? std::string("could not be moved to the trash")
                             : reason.toStdString());
}

} // namespace vorlix
