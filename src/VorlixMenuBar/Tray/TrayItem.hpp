#pragma once

#include "VorlixMenuBar/MenuBarLabel.hpp"

#include <QImage>
#include <QObject>
#include <QRect>

namespace vorlix {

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
    virtual void show() = 0;
    virtual void hide() = 0;

    // Whether this desktop has a tray that an item can go into now.
    static bool available();

signals:
    // The icon was clicked or double-clicked: the panel opens or closes.
    void activated();
    // The menu's entry that opens the panel was chosen.
    void openPanelRequested();
    // The menu's Quit entry was chosen.
    void quitRequested();
};

} // namespace vorlix
