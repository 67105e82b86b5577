#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <string>

// Desktop notifications through the freedesktop notification service on the session bus.
namespace vorlix {

// One notification: a short summary (the title) and a plain-text body.
struct Notification {
    std::string summary;
    std::string body;

    bool operator==(const Notification&) const = default;
};

namespace Notifier {

inline constexpr const char* service = "org.freedesktop.Notifications";
inline constexpr const char* path = "/org/freedesktop/Notifications";
inline constexpr const char* interface = "org.freedesktop.Notifications";
inline constexpr const char* applicationName = "Vorlix";
// A daemon that has not answered by then is taken as absent, so the user still hears of it.
inline constexpr int callTimeoutMs = 5000;

// Shows the notification through the service on `bus` and never blocks: `delivered` gets true
// from the event loop once the service has taken it, false when no service answers (none owns
// the name and none can be started, an error, no answer in time). Dropped when `context` goes
// first. The body is plain text: where the service reads markup, the text is escaped.
void send(const QDBusConnection& bus, const Notification& notification, QObject* context,
          std::function<void(bool delivered)> delivered);

// The body as the service shows it: escaped where it reads markup ("body-markup" among its
// capabilities), as it is otherwise.
QString bodyFor(const QString& body, const QStringList& capabilities);

} // namespace Notifier

} // namespace vorlix
