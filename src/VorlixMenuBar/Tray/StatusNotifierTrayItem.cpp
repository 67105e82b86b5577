#include "VorlixMenuBar/Tray/StatusNotifierTrayItem.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Desktop/PanelPlacement.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <initializer_list>

namespace vorlix {
namespace {

QString translated(const char* key) {
    return QString::fromStdString(L10n::t(key));
}

// The next number for this process's item name; Qt's own tray icon counts from 1 as well, so a
// taken name moves on to the next.
int nextInstance() {
    static std::atomic<int> instance{0};
    return ++instance;
}

} // namespace

QString StatusNotifier::registrationName(const QString& watcherProgram, const QString& serviceName,
                                         const QString& uniqueName) {
    if (serviceName.isEmpty() || watcherProgram == QLatin1String("gnome-shell")) {
        return uniqueName;
    }
    return serviceName;
}

namespace {

// The program that owns the watcher's name, from its process's name; empty when the bus does
// not say.
QString watcherProgram(const QDBusConnection& connection) {
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
    question << QString::fromLatin1(StatusNotifier::watcherService);
    const QDBusMessage reply =
        connection.call(question, QDBus::Block, StatusNotifier::busQueryTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    QFile comm(QStringLiteral("/proc/%1/comm").arg(reply.arguments().first().toUInt()));
    if (!comm.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

} // namespace

bool StatusNotifier::watcherPresent(const QDBusConnection& connection, int timeoutMs) {
    if (!connection.isConnected()) {
        return false;
    }
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    question << QString::fromLatin1(watcherService);
    const QDBusMessage reply = connection.call(question, QDBus::Block, timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

WatcherPresence::WatcherPresence(QDBusConnection connection, QObject* parent)
    : QObject(parent),
      watch_(StatusNotifier::watcherService, connection, QDBusServiceWatcher::WatchForOwnerChange) {
    // Watched before asking, so a watcher that comes in between is not missed.
    connect(&watch_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                present_ = !newOwner.isEmpty();
            });
    present_ = StatusNotifier::watcherPresent(connection);
}

QString StatusNotifier::labelGuide(const MenuBarLabelWords& words) {
    QString guide = QString::fromStdString(labelText(words));
    for (QChar& c : guide) {
        if (c.isDigit()) {
            c = QLatin1Char('0');
        }
    }
    return guide;
}

StatusNotifierTrayItem::StatusNotifierTrayItem(QDBusConnection connection, QObject* parent,
                                               QString iconDirectory)
    : TrayItem(parent), connection_(std::move(connection)),
      watcherWatch_(StatusNotifier::watcherService, connection_,
                    QDBusServiceWatcher::WatchForOwnerChange),
      iconFiles_(std::move(iconDirectory)) {
    registerDBusTrayTypes();
    new StatusNotifierItemAdaptor(this);
    new DBusMenuAdaptor(&menu_);

    connect(&menu_, &DBusMenuExporter::triggered, this, [this](int id) {
        if (id == openEntry) {
            emit openPanelRequested();
        } else if (id == quitEntry) {
            emit quitRequested();
        }
    });
    contextMenu_.setObjectName("trayMenu");
    updateMenu();

    // A new owner is a watcher that started (or restarted) and knows nothing of this item yet.
    connect(&watcherWatch_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                registered_ = false;
                reregistrations_ = 0;
                reregister_.stop();
                if (!newOwner.isEmpty() && exported_) {
                    registerWithWatcher();
                }
            });
    reregister_.setSingleShot(true);
    reregister_.setInterval(StatusNotifier::reregisterDelayMs);
    connect(&reregister_, &QTimer::timeout, this, [this] {
        if (exported_) {
            ++reregistrations_;
            registerWithWatcher();
        }
    });
    // Qt delivers the signal only when it comes from the name's current owner, so no other
    // program can make the item register again.
    connection_.connect(StatusNotifier::watcherService, StatusNotifier::watcherPath,
                        StatusNotifier::watcherInterface,
                        QStringLiteral("StatusNotifierItemUnregistered"), this,
                        SLOT(watcherDroppedItem(QString)));
}

void StatusNotifierTrayItem::watcherDroppedItem(const QString& name) {
    // Watchers name the item as it registered, some with the object path appended ("/path"
    // or "@/path").
    const auto names = [&](const QString& own) {
        return !own.isEmpty() && (name == own || name.startsWith(own + QLatin1Char('/')) ||
                                  name.startsWith(own + QLatin1Char('@')));
    };
    if (!exported_ || !(names(serviceName_) || names(connection_.baseService()))) {
        return;
    }
    registered_ = false;
    if (reregistrations_ < StatusNotifier::reregisterLimit) {
        reregister_.start();
    }
}

StatusNotifierTrayItem::~StatusNotifierTrayItem() {
    connection_.disconnect(StatusNotifier::watcherService, StatusNotifier::watcherPath,
                           StatusNotifier::watcherInterface,
                           QStringLiteral("StatusNotifierItemUnregistered"), this,
                           SLOT(watcherDroppedItem(QString)));
    hide();
}

void StatusNotifierTrayItem::show() {
    if (exported_) {
        return;
    }
    if (!connection_.registerObject(StatusNotifier::itemPath, this,
                                    QDBusConnection::ExportAdaptors) ||
        !connection_.registerObject(StatusNotifier::menuPath, &menu_,
                                    QDBusConnection::ExportAdaptors)) {
        connection_.unregisterObject(StatusNotifier::itemPath);
        return;
    }
    const QString prefix =
        QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
    for (int attempt = 0; attempt < 16 && serviceName_.isEmpty(); ++attempt) {
        const QString name = prefix + QString::number(nextInstance());
        if (connection_.registerService(name)) {
            serviceName_ = name;
        }
    }
    exported_ = true;
    registerWithWatcher();
}

void StatusNotifierTrayItem::hide() {
    if (!exported_) {
        return;
    }
    // The watcher drops the item when its name goes away; nothing needs saying.
    if (!serviceName_.isEmpty()) {
        connection_.unregisterService(serviceName_);
        serviceName_.clear();
    }
    connection_.unregisterObject(StatusNotifier::menuPath);
    connection_.unregisterObject(StatusNotifier::itemPath);
    reregister_.stop();
    exported_ = false;
    registered_ = false;
}

void StatusNotifierTrayItem::registerWithWatcher() {
    // The unique connection name is also the fallback should the well-known name be taken.
    const QString name = StatusNotifier::registrationName(watcherProgram(connection_), serviceName_,
                                                          connection_.baseService());
    QDBusMessage call = QDBusMessage::createMethodCall(
        StatusNotifier::watcherService, StatusNotifier::watcherPath,
        StatusNotifier::watcherInterface, QStringLiteral("RegisterStatusNotifierItem"));
    call << name;
    // Without a watcher the call fails at once; none is started for it.
    call.setAutoStartService(false);
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                registered_ = !finished->isError() && exported_;
                // A watcher that owns its name but refused (one that takes the name before its
                // object is on the bus answers UnknownObject) is asked again; with no watcher at
                // all, the next one to start is.
                if (finished->isError() && exported_ &&
                    finished->error().type() != QDBusError::ServiceUnknown &&
                    reregistrations_ < StatusNotifier::reregisterLimit) {
                    reregister_.start();
                }
                emit watcherRegistrationFinished(registered_);
            });
}

void StatusNotifierTrayItem::setIcon(const QImage& image) {
    DBusImageList pixmaps =
        dbusImages(image, {StatusNotifier::iconSizes[0], StatusNotifier::iconSizes[1]});
    QString name = iconFiles_.publish(image);
    if (pixmaps != iconPixmap_ || name != iconName_) {
        iconPixmap_ = std::move(pixmaps);
        iconName_ = std::move(name);
        emit iconChanged();
    }
}

void StatusNotifierTrayItem::setLabel(const MenuBarLabelWords& words) {
    const QString text = QString::fromStdString(labelText(words));
    const QString guide = StatusNotifier::labelGuide(words);
    if (text != label_ || guide != labelGuide_) {
        label_ = text;
        labelGuide_ = guide;
        emit labelChanged(label_, labelGuide_);
    }
    if (toolTip_.title != text) {
        toolTip_.title = text;
        emit toolTipChanged();
    }
    // Rebuilt each time, so a change of language shows without a restart.
    updateMenu();
}

void StatusNotifierTrayItem::updateMenu() {
    const QString open = QStringLiteral("Open Vorlix");
    const QString quit = translated("quit");
    menu_.setEntries({
        {statusEntry, label_, false, false},
        {2, {}, true, true},
        {openEntry, open, true, false},
        {4, {}, true, true},
        {quitEntry, quit, true, false},
    });
    if (menu_.entries() == contextMenuEntries_) {
        return;
    }
    contextMenuEntries_ = menu_.entries();
    contextMenu_.clear();
    contextMenu_.addAction(label_)->setEnabled(false);
    contextMenu_.addSeparator();
    connect(contextMenu_.addAction(open), &QAction::triggered, this, &TrayItem::openPanelRequested);
    contextMenu_.addSeparator();
    connect(contextMenu_.addAction(quit), &QAction::triggered, this, &TrayItem::quitRequested);
}

void StatusNotifierTrayItem::activate(std::optional<QPoint> at) {
    // A made-up position is dropped, so the panel goes where the last real one was.
    if (at && PanelPlacement::plausibleClick(*at, PanelPlacement::screenAreas())) {
        clickPosition_ = at;
    }
    emit activated();
}

void StatusNotifierTrayItem::contextMenu(int x, int y) {
    // Only for hosts that do not draw the exported menu themselves.
    contextMenu_.popup(QPoint(x, y));
}

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierTrayItem* item)
    : QDBusAbstractAdaptor(item), item_(item) {
    connect(item, &StatusNotifierTrayItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierTrayItem::toolTipChanged, this,
            &StatusNotifierItemAdaptor::NewToolTip);
    connect(item, &StatusNotifierTrayItem::labelChanged, this,
            &StatusNotifierItemAdaptor::XAyatanaNewLabel);
}

} // namespace vorlix
