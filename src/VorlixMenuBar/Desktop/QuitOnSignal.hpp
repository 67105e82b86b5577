#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace vorlix {

// Turns the given signals (SIGINT, SIGTERM) into a call on the event loop's thread, by default
// QCoreApplication::quit, so the loop ends and everything is destroyed in order. The handler only
// writes a byte to a pipe; the rest happens in the loop. One instance at a time; the previous
// handlers come back when it is destroyed.
class QuitOnSignal : public QObject {
    Q_OBJECT

public:
    using Action = std::function<void(int signal)>;

    explicit QuitOnSignal(std::initializer_list<int> signalNumbers = {SIGINT, SIGTERM},
                          Action action = {}, QObject* parent = nullptr);
    ~QuitOnSignal() override;

    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;

    // False when the pipe or a handler could not be set up; the signals then keep their old
    // handling.
    bool installed() const { return installed_; }

private:
    void drain();

    Action action_;
    int pipe_[2] = {-1, -1};
    bool installed_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<std::pair<int, struct sigaction>> previous_;
};

} // namespace vorlix
