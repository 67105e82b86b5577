#include "VorlixMenuBar/Tray/TrayItem.hpp"

#include "VorlixMenuBar/Tray/StatusNotifierTrayItem.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QSystemTrayIcon>

namespace vorlix {

TrayProtocol TrayItem::currentProtocol() {
    // Asked at start and again on every poll and tray change: after the first answer it comes
    // from the bus's signals, so a hung session bus cannot freeze the window.
    static QPointer<WatcherPresence> presence;
    if (!presence) {
        presence = new WatcherPresence(QDBusConnection::sessionBus(), QCoreApplication::instance());
    }
    if (presence->present()) {
        return TrayProtocol::statusNotifier;
    }
    // With no watcher on the bus this is the XEmbed tray's manager selection.
    return QSystemTrayIcon::isSystemTrayAvailable() ? TrayProtocol::xembed : TrayProtocol::none;
}

} // namespace vorlix
