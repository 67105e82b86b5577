#include "VorlixMenuBar/Desktop/QuitOnSignal.hpp"

#include "VorlixCore/system/Subprocess.hpp"

#include <QCoreApplication>

#include <cerrno>
#include <unistd.h>

namespace vorlix {
namespace {

// The write end of the current instance's pipe, read by the handler. Only a plain int, which a
// handler may read.
volatile sig_atomic_t signalPipeWriteEnd = -1;

extern "C" void writeSignalToPipe(int signal) {
    const int savedErrno = errno;
    const int fd = signalPipeWriteEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // A full pipe already holds a pending wake-up; losing this byte loses nothing.
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

QuitOnSignal::QuitOnSignal(std::initializer_list<int> signalNumbers, Action action, QObject* parent)
    : QObject(parent), action_(std::move(action)) {
    if (!action_) {
        action_ = [](int) { QCoreApplication::quit(); };
    }
    // Close-on-exec keeps the pipe out of the checker and the other children.
    if (!Subprocess::openPipe(pipe_, /*nonBlocking=*/true)) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    signalPipeWriteEnd = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitOnSignal::drain);

    installed_ = true;
    for (int signal : signalNumbers) {
        struct sigaction handler {};
        handler.sa_handler = writeSignalToPipe;
        sigemptyset(&handler.sa_mask);
        // Restarted system calls keep the reads and waits of a reload from failing with EINTR.
        handler.sa_flags = SA_RESTART;
        struct sigaction old {};
        if (::sigaction(signal, &handler, &old) == 0) {
            previous_.emplace_back(signal, old);
        } else {
            installed_ = false;
        }
    }
}

QuitOnSignal::~QuitOnSignal() {
    for (const auto& [signal, old] : previous_) {
        ::sigaction(signal, &old, nullptr);
    }
    signalPipeWriteEnd = -1;
    notifier_.reset();
    for (int& fd : pipe_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void QuitOnSignal::drain() {
    unsigned char bytes[64];
    ssize_t n = 0;
    std::vector<int> received;
    while ((n = ::read(pipe_[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            received.push_back(bytes[i]);
        }
    }
    for (int signal : received) {
        action_(signal);
    }
}

} // namespace vorlix
