#pragma once

#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <optional>

namespace vorlix {

// The ways a desktop can take a tray item, best first: our own StatusNotifierItem where a
// StatusNotifierWatcher runs (the label can show beside the icon), the XEmbed tray through
// QSystemTrayIcon, or none at all.
enum class TrayProtocol { statusNotifier, xembed, none };

// The application's item in the desktop's tray: shows the drawn icon and the label's words and
// reports the user's clicks. One implementation per tray protocol.
class TrayItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~TrayItem() override = default;

    // Replaces the icon; the image carries its own device pixel ratio.
    virtual void setIcon(const QImage& image) = 0;
    // Replaces the label's words wherever this tray can show text.
    virtual void setLabel(const MenuBarLabelWords& words) = 0;
    // The icon's place on the screen in device-independent pixels; empty when the tray does not
    // tell.
    virtual QRect iconGeometry() const = 0;
    // Where the tray said the last click was, for trays that tell that but not the icon's
    // place; none when it never said.
    virtual std::optional<QPoint> clickPosition() const { return std::nullopt; }
    // Whether the pointer this process sees is where the item was just used: true for a tray
    // drawn on this program's display; false for a StatusNotifierItem, whose host is another
    // program (on Wayland the pointer Qt sees is wherever it last crossed one of our windows).
    virtual bool pointerAtItem() const { return true; }
    virtual void show() = 0;
    virtual void hide() = 0;

    // The best protocol this desktop offers now.
    static TrayProtocol currentProtocol();

signals:
    // The icon was clicked or double-clicked: the panel opens or closes.
    void activated();
    // The menu's entry that opens the panel was chosen.
    void openPanelRequested();
    // The menu's Quit entry was chosen.
    void quitRequested();
};

} // namespace vorlix
