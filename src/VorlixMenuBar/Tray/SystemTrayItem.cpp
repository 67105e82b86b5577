#include "VorlixMenuBar/Tray/SystemTrayItem.hpp"

#include "VorlixCore/text/L10n.hpp"

#include <QPixmap>

namespace vorlix {

QIcon trayIcon(const QImage& image) {
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(image.devicePixelRatio());
    return QIcon(pixmap);
}

SystemTrayItem::SystemTrayItem(QObject* parent) : TrayItem(parent) {
    menu_.setObjectName("trayMenu");
    title_ = menu_.addAction(QString());
    title_->setObjectName(titleActionName);
    // The title only shows the words; choosing it does nothing.
    title_->setEnabled(false);
    menu_.addSeparator();
    // The string table has no entry for this menu line yet; the product name keeps it readable
    // in every language.
    QAction* open = menu_.addAction(QStringLiteral("Open Vorlix"));
    open->setObjectName(openActionName);
    connect(open, &QAction::triggered, this, &TrayItem::openPanelRequested);
    menu_.addSeparator();
    quit_ = menu_.addAction(QString::fromStdString(L10n::t("quit")));
    quit_->setObjectName(quitActionName);
    connect(quit_, &QAction::triggered, this, &TrayItem::quitRequested);
    icon_.setContextMenu(&menu_);

    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    emit activated();
                }
            });
}

SystemTrayItem::~SystemTrayItem() {
    icon_.setContextMenu(nullptr);
}

void SystemTrayItem::setIcon(const QImage& image) {
    icon_.setIcon(trayIcon(image));
}

void SystemTrayItem::setLabel(const MenuBarLabelWords& words) {
    // The label is handed over once a second; the tray is only told when the words changed.
    const QString text = QString::fromStdString(labelText(words));
    if (text != shownLabel_) {
        shownLabel_ = text;
        icon_.setToolTip(text);
        title_->setText(text);
    }
    // Looked up again, so a change of language shows without a restart.
    quit_->setText(QString::fromStdString(L10n::t("quit")));
}

QRect SystemTrayItem::iconGeometry() const {
    return icon_.geometry();
}

void SystemTrayItem::show() {
    icon_.show();
}

void SystemTrayItem::hide() {
    icon_.hide();
}

} // namespace vorlix
