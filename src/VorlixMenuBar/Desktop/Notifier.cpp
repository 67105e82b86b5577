#include "VorlixMenuBar/Desktop/Notifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

#include <memory>

namespace vorlix::Notifier {
namespace {

QDBusMessage callTo(const char* method) {
    return QDBusMessage::createMethodCall(service, path, interface, method);
}

// Calls `then` with the reply once it is there; a context gone by then drops it.
void whenAnswered(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
                  std::function<void(const QDBusMessage&)> then) {
    QDBusConnection connection(bus);
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, callTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, then = std::move(then)] {
                         watcher->deleteLater();
                         then(watcher->reply());
                     });
}

} // namespace

QString bodyFor(const QString& body, const QStringList& capabilities) {
    return capabilities.contains(QStringLiteral("body-markup")) ? body.toHtmlEscaped() : body;
}

void send(const QDBusConnection& bus, const Notification& notification, QObject* context,
          std::function<void(bool delivered)> delivered) {
    if (!bus.isConnected()) {
        // From the event loop, as every other answer comes.
        QMetaObject::invokeMethod(
            context, [delivered = std::move(delivered)] { delivered(false); },
            Qt::QueuedConnection);
        return;
    }
    const QString summary = QString::fromStdString(notification.summary);
    const QString body = QString::fromStdString(notification.body);
    // The capabilities first: they say whether the body is read as markup. Asking also starts a
    // service that the bus activates on demand, and tells whether there is one at all.
    whenAnswered(bus, callTo("GetCapabilities"), context,
                 [bus, summary, body, context,
                  delivered = std::move(delivered)](const QDBusMessage& answer) mutable {
                     if (answer.type() != QDBusMessage::ReplyMessage) {
                         delivered(false);
                         return;
                     }
                     const QStringList capabilities = answer.arguments().value(0).toStringList();
                     QDBusMessage call = callTo("Notify");
                     // Urgency "normal": a failure the user should see, not one that must stay on
                     // the screen until dismissed.
                     QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
                     call << QString::fromLatin1(applicationName) << uint(0)
                          << QStringLiteral("dialog-warning") << summary
                          << bodyFor(body, capabilities) << QStringList() << hints << int(-1);
                     whenAnswered(bus, call, context,
                                  [delivered = std::move(delivered)](const QDBusMessage& reply) {
                                      delivered(reply.type() == QDBusMessage::ReplyMessage);
                                  });
                 });
}

} // namespace vorlix::Notifier
