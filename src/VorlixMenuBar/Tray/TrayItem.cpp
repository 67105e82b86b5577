#include "VorlixMenuBar/Tray/TrayItem.hpp"

#include <QSystemTrayIcon>

namespace vorlix {

// Qt reports the XEmbed tray or a StatusNotifierItem watcher, whichever it would use.
bool TrayItem::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace vorlix
