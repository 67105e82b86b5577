#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace vorlix {

// One Vorlix per user session. The first start owns a well-known name on the session bus; a
// later start finds it taken, asks the owner to open its panel and ends, so starting Vorlix
// again (from the menu, a launcher, a second autostart) never adds a second tray item.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* serviceName = "app.vorlix.menubar";
    static constexpr const char* objectPath = "/app/vorlix/menubar";
    static constexpr const char* interfaceName = "app.vorlix.menubar";
    // Start waits at most this long for the bus and for the first instance's answer.
    static constexpr int busTimeoutMs = 3000;

    enum class Outcome {
        // This is the only instance: it holds the name and answers later starts.
        first,
        // Another instance holds the name and was asked to open its panel.
        handedOver,
        // Another instance holds the name but did not answer in time.
        otherDidNotAnswer,
        // No session bus, or it did not answer: this start runs on its own.
        noBus,
    };

    explicit SingleInstance(QDBusConnection connection = QDBusConnection::sessionBus(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the name or hands over to its owner; at start, before any window shows.
    Outcome claim();
    // Whether a start with this outcome goes on to run the application.
    static bool runs(Outcome outcome) {
        return outcome == Outcome::first || outcome == Outcome::noBus;
    }

    // Whether the panel is open, for the PanelOpen property; none reads false.
    std::function<bool()> panelOpen;

signals:
    // A later start asked for the panel.
    void activationRequested();

private:
    QDBusConnection connection_;
    bool owner_ = false;
};

// The D-Bus face of SingleInstance.
class SingleInstanceAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.vorlix.menubar")
    Q_PROPERTY(bool PanelOpen READ panelOpen)

public:
    explicit SingleInstanceAdaptor(SingleInstance* instance);

    bool panelOpen() const { return instance_->panelOpen && instance_->panelOpen(); }

public slots:
    void Activate() { emit instance_->activationRequested(); }

private:
    SingleInstance* instance_;
};

} // namespace vorlix
