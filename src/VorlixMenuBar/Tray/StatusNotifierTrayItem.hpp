#pragma once

#include "VorlixMenuBar/Tray/DBusMenuExporter.hpp"
#include "VorlixMenuBar/Tray/DBusTrayTypes.hpp"
#include "VorlixMenuBar/Tray/TrayIconFiles.hpp"
#include "VorlixMenuBar/Tray/TrayItem.hpp"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QMenu>
#include <QPoint>
#include <QString>
#include <QTimer>

#include <optional>

namespace vorlix {

namespace StatusNotifier {

inline constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
inline constexpr const char* watcherPath = "/StatusNotifierWatcher";
inline constexpr const char* watcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* itemPath = "/StatusNotifierItem";
inline constexpr const char* menuPath = "/MenuBar";
// The icon's sizes in pixels: a panel at 1x and one at 2x.
inline constexpr int iconSizes[] = {22, 44};

// A watcher that drops the item while it is still on the bus, or refuses its registration, gets
// it again after this long, this many times at most until the watcher restarts: GNOME's
// AppIndicator extension drops an item now and then while it sets up its proxy (a race of its own
// between its name watch and its first property read, worse under load), and takes it fine on the
// next registration. A watcher that keeps dropping it is not flooded.
inline constexpr int reregisterDelayMs = 300;
inline constexpr int reregisterLimit = 5;

// The name the item gives the watcher: its own well-known name, except to GNOME Shell's watcher,
// which gets the connection's unique name. For a well-known name the Shell's extension starts a
// name watch that resets the item's Id and Menu just read, and when the item answers faster
// than the bus daemon it then drops the item; for a unique name it watches nothing extra.
// `watcherProgram` is the name of the watcher's process.
QString registrationName(const QString& watcherProgram, const QString& serviceName,
                         const QString& uniqueName);

// How long a question to the bus may hold the event loop: the bus daemon answers in well under
// a millisecond, so only a hung bus takes this long, and then the answer is "no watcher".
inline constexpr int busQueryTimeoutMs = 500;

// Whether a StatusNotifierWatcher owns its name on `connection` now, asked with a bound of
// `timeoutMs`; false when the bus does not answer in time.
bool watcherPresent(const QDBusConnection& connection, int timeoutMs = busQueryTimeoutMs);

// What the label needs: its own text with every figure's digits as "0". A panel that sizes the
// label by the guide (XFCE's indicator plugin centres the label in the guide's width) keeps its
// width while figures tick, as digits are as wide as each other in panel fonts, and reserves no
// room for words the label does not show: a guide for the longest label of any state left a
// short label far from its icon.
QString labelGuide(const MenuBarLabelWords& words);

} // namespace StatusNotifier

// Whether a StatusNotifierWatcher is on the bus, kept current from the bus's name-owner signals
// so that asking never waits on the bus: only the first answer, when this is made, is asked
// for (with the bound above).
class WatcherPresence final : public QObject {
    Q_OBJECT

public:
    explicit WatcherPresence(QDBusConnection connection, QObject* parent = nullptr);

    bool present() const { return present_; }

private:
    QDBusServiceWatcher watch_;
    bool present_ = false;
};

// The tray item as our own StatusNotifierItem on the session bus: unlike Qt's, it carries the
// label's words as XAyatanaLabel, which GNOME's AppIndicator extension and XFCE's indicator
// plugin show beside the icon. It registers with the StatusNotifierWatcher and again whenever a
// new watcher takes the name, so a restarted panel gets the item back.
class StatusNotifierTrayItem final : public TrayItem {
    Q_OBJECT

public:
    // The icon's files go to `iconDirectory`.
    explicit StatusNotifierTrayItem(QDBusConnection connection = QDBusConnection::sessionBus(),
                                    QObject* parent = nullptr,
                                    QString iconDirectory = TrayIconFiles::defaultDirectory());
    ~StatusNotifierTrayItem() override;

    void setIcon(const QImage& image) override;
    void setLabel(const MenuBarLabelWords& words) override;
    // A StatusNotifierItem never learns where its icon is drawn.
    QRect iconGeometry() const override { return {}; }
    // The last click position the host gave that can be the icon's place.
    std::optional<QPoint> clickPosition() const override { return clickPosition_; }
    bool pointerAtItem() const override { return false; }
    void show() override;
    void hide() override;

    // "org.kde.StatusNotifierItem-<pid>-<n>", unique in the process.
    const QString& serviceName() const { return serviceName_; }
    bool exported() const { return exported_; }
    // The watcher answered the last registration without an error.
    bool registeredWithWatcher() const { return registered_; }

    // What the properties read.
    const DBusImageList& iconPixmap() const { return iconPixmap_; }
    // The same picture as a file: the folder and the file's name without ".png"; empty when it
    // could not be written, and hosts use the pixmap.
    QString iconThemePath() const {
        return iconName_.isEmpty() ? QString() : iconFiles_.directory();
    }
    const QString& iconName() const { return iconName_; }
    const DBusToolTip& toolTip() const { return toolTip_; }
    const QString& label() const { return label_; }
    const QString& labelGuide() const { return labelGuide_; }
    QString status() const { return QStringLiteral("Active"); }
    DBusMenuExporter& menu() { return menu_; }

    // What the host asks for through the protocol's methods.
    // A click the host placed (`at`), or one it gave no position for.
    void activate(std::optional<QPoint> at);
    void activate(int x, int y) { activate(QPoint(x, y)); }
    void contextMenu(int x, int y);

    static constexpr int statusEntry = 1;
    static constexpr int openEntry = 3;
    static constexpr int quitEntry = 5;

    // How often the item registered again since the watcher started, after the watcher dropped
    // it or refused it.
    int reregistrations() const { return reregistrations_; }

signals:
    // For the adaptor, which turns them into the protocol's signals.
    void iconChanged();
    void toolTipChanged();
    void labelChanged(const QString& label, const QString& guide);
    // The watcher took (or refused) the latest registration.
    void watcherRegistrationFinished(bool registered);

private slots:
    // The watcher's StatusNotifierItemUnregistered; delivered only from the watcher's owner.
    void watcherDroppedItem(const QString& name);

private:
    void registerWithWatcher();
    void updateMenu();

    QDBusConnection connection_;
    QString serviceName_;
    QDBusServiceWatcher watcherWatch_;
    DBusMenuExporter menu_;
    QMenu contextMenu_;
    DBusImageList iconPixmap_;
    TrayIconFiles iconFiles_;
    QString iconName_;
    DBusToolTip toolTip_;
    QString label_;
    QString labelGuide_;
    std::optional<QPoint> clickPosition_;
    QList<DBusMenuExporter::Entry> contextMenuEntries_;
    QTimer reregister_;
    int reregistrations_ = 0;
    bool exported_ = false;
    bool registered_ = false;
};

// The D-Bus face of StatusNotifierTrayItem: org.kde.StatusNotifierItem.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(vorlix::DBusImageList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ noName)
    Q_PROPERTY(vorlix::DBusImageList OverlayIconPixmap READ noImages)
    Q_PROPERTY(QString AttentionIconName READ noName)
    Q_PROPERTY(vorlix::DBusImageList AttentionIconPixmap READ noImages)
    Q_PROPERTY(QString AttentionMovieName READ noName)
    Q_PROPERTY(vorlix::DBusToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(QString XAyatanaLabel READ label)
    Q_PROPERTY(QString XAyatanaLabelGuide READ labelGuide)

public:
    explicit StatusNotifierItemAdaptor(StatusNotifierTrayItem* item);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("vorlix"); }
    QString title() const { return QStringLiteral("Vorlix"); }
    QString status() const { return item_->status(); }
    int windowId() const { return 0; }
    QString noName() const { return {}; }
    DBusImageList noImages() const { return {}; }
    DBusImageList iconPixmap() const { return item_->iconPixmap(); }
    QString iconThemePath() const { return item_->iconThemePath(); }
    QString iconName() const { return item_->iconName(); }
    DBusToolTip toolTip() const { return item_->toolTip(); }
    // A click opens the panel; the menu is for the other button.
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(StatusNotifier::menuPath); }
    QString label() const { return item_->label(); }
    QString labelGuide() const { return item_->labelGuide(); }

public slots:
    void Activate(int x, int y) { item_->activate(x, y); }
    // The middle button: hosts that open the menu on the first button (XFCE's indicator plugin)
    // leave this as the only click that reaches the panel.
    void SecondaryActivate(int x, int y) { item_->activate(x, y); }
    void XAyatanaSecondaryActivate(uint) { item_->activate(std::nullopt); }
    void ContextMenu(int x, int y) { item_->contextMenu(x, y); }
    void Scroll(int, const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
    void XAyatanaNewLabel(const QString& label, const QString& guide);

private:
    StatusNotifierTrayItem* item_;
};

} // namespace vorlix
