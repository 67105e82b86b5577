#include "VorlixMenuBar/Tray/TrayItem.hpp"

#include "VorlixMenuBar/Tray/StatusNotifierTrayItem.hpp"

#include <QDBusConnection>
#include <QSystemTrayIcon>

namespace vorlix {

TrayProtocol TrayItem::currentProtocol() {
    if (StatusNotifier::watcherPresent(QDBusConnection::sessionBus())) {
        return TrayProtocol::statusNotifier;
    }
    // With no watcher on the bus this is the XEmbed tray's manager selection.
    return QSystemTrayIcon::isSystemTrayAvailable() ? TrayProtocol::xembed : TrayProtocol::none;
}

} // namespace vorlix
