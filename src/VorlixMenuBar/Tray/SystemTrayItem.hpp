#pragma once

#include "VorlixMenuBar/Tray/TrayItem.hpp"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

namespace vorlix {

// The icon for a tray from the watcher's image, keeping its device pixel ratio so a tray that
// draws at 1x gets a sharp downscale and one at 2x the full image.
QIcon trayIcon(const QImage& image);

// The tray item over QSystemTrayIcon (the XEmbed tray or the StatusNotifierItem that Qt picks).
// Such trays show no text beside the icon, so the label's words go into the tooltip and into the
// title line of a small menu: the title, "Open Vorlix", a separator and Quit.
class SystemTrayItem final : public TrayItem {
    Q_OBJECT

public:
    explicit SystemTrayItem(QObject* parent = nullptr);
    ~SystemTrayItem() override;

    void setIcon(const QImage& image) override;
    void setLabel(const MenuBarLabelWords& words) override;
    QRect iconGeometry() const override;
    void show() override;
    void hide() override;

    // For tests: the Qt object and its menu as they stand.
    const QSystemTrayIcon& systemTrayIcon() const { return icon_; }
    QMenu& menu() { return menu_; }

    static constexpr const char* openActionName = "openPanelAction";
    static constexpr const char* quitActionName = "quitAction";
    static constexpr const char* titleActionName = "labelTitleAction";

private:
    QMenu menu_;
    QSystemTrayIcon icon_;
    QAction* title_ = nullptr;
    QAction* quit_ = nullptr;
    QString shownLabel_;
};

} // namespace vorlix
