#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <QObject>
#include <QProcess>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorlix {

// The checker's dashboard server when the app started it: kept so that it can be stopped when
// the app quits or uninstalls, instead of running on after both.
class ServeProcess : public QObject {
    Q_OBJECT

public:
    // How long a server asked to stop may take to close its connections before it is killed.
    static constexpr std::chrono::milliseconds politeWait{2000};

    explicit ServeProcess(QObject* parent = nullptr);
    // Stops a server still running.
    ~ServeProcess() override;

    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // Starts `program` with `arguments` and exactly `environment`, all three streams on the null
    // device and no descriptor of the app's but those three. False when it could not be started,
    // or when one started earlier still runs (there is one server at a time).
    bool start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const Subprocess::Environment& environment);

    // Started here and not yet ended.
    bool running() const;
    // The server's process id while it runs; 0 otherwise.
    qint64 processId() const;

    // Asks a running server to end (SIGTERM, which it answers by closing down), waits up to
    // politeWait, and kills it if it is still there. Nothing when none runs.
    void stop();

signals:
    // The server ended, by itself or when stopped.
    void ended();

private:
    std::unique_ptr<QProcess> process_;
};

} // namespace vorlix
