#include "VorlixMenuBar/Desktop/SingleInstance.hpp"

#include <QDBusMessage>

namespace vorlix {
namespace {

// RequestName's flag and answers, as the bus daemon defines them.
constexpr uint doNotQueue = 4;
constexpr uint primaryOwner = 1;
constexpr uint alreadyOwner = 4;

} // namespace

SingleInstance::SingleInstance(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {
    new SingleInstanceAdaptor(this);
}

SingleInstance::~SingleInstance() {
    if (owner_) {
        connection_.unregisterService(serviceName);
        connection_.unregisterObject(objectPath);
    }
}

SingleInstance::Outcome SingleInstance::claim() {
    if (!connection_.isConnected()) {
        return Outcome::noBus;
    }
    // The object is there before the name, so a start that finds the name always reaches it.
    const bool exported =
        connection_.registerObject(objectPath, this, QDBusConnection::ExportAdaptors);
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    // Not queued: a later start must learn at once that the name is taken, and a queued
    // request would make it the owner when the first quits, with nobody meaning it to run.
    request << QString::fromLatin1(serviceName) << doNotQueue;
    const QDBusMessage reply = connection_.call(request, QDBus::Block, busTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (exported) {
            connection_.unregisterObject(objectPath);
        }
        return Outcome::noBus;
    }
    const uint answer = reply.arguments().value(0).toUInt();
    if (answer == primaryOwner || answer == alreadyOwner) {
        owner_ = true;
        return Outcome::first;
    }
    if (exported) {
        connection_.unregisterObject(objectPath);
    }
    QDBusMessage activate = QDBusMessage::createMethodCall(
        QString::fromLatin1(serviceName), objectPath, QString::fromLatin1(interfaceName),
        QStringLiteral("Activate"));
    activate.setAutoStartService(false);
    const QDBusMessage answered = connection_.call(activate, QDBus::Block, busTimeoutMs);
    return answered.type() == QDBusMessage::ReplyMessage ? Outcome::handedOver
                                                         : Outcome::otherDidNotAnswer;
}

SingleInstanceAdaptor::SingleInstanceAdaptor(SingleInstance* instance)
    : QDBusAbstractAdaptor(instance), instance_(instance) {}

} // namespace vorlix
