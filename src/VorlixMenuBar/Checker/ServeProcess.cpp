#include "VorlixMenuBar/Checker/ServeProcess.hpp"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

namespace vorlix {
namespace {

// Runs in the child between fork and exec, so only async-signal-safe calls. Descriptors the app
// inherited without close-on-exec (a launcher's pipe, say) must not live on in a server that
// runs for hours; marking them close-on-exec, not closing them, leaves the pipe through which
// Qt learns whether the exec worked as it is.
void markDescriptorsCloseOnExec(int highest) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = 3; fd <= highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

} // namespace

ServeProcess::ServeProcess(QObject* parent) : QObject(parent) {}

ServeProcess::~ServeProcess() {
    stop();
}

bool ServeProcess::start(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const Subprocess::Environment& environment) {
    if (running()) {
        return false;
    }
    auto process = std::make_unique<QProcess>();
    process->setProgram(QString::fromStdString(program.string()));
    QStringList list;
    for (const std::string& argument : arguments) {
        list.append(QString::fromStdString(argument));
    }
    process->setArguments(list);
    QProcessEnvironment env;
    for (const auto& [name, value] : environment) {
        env.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    process->setProcessEnvironment(env);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int highest = static_cast<int>(openMax > 0 && openMax < 65536 ? openMax : 65536);
    process->setChildProcessModifier([highest] { markDescriptorsCloseOnExec(highest); });
    connect(process.get(), &QProcess::finished, this, &ServeProcess::ended);
    process->start();
    // Only as long as it takes to learn whether the exec worked: a few milliseconds.
    if (!process->waitForStarted()) {
        return false;
    }
    process_ = std::move(process);
    return true;
}

bool ServeProcess::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 ServeProcess::processId() const {
    return running() ? process_->processId() : 0;
}

void ServeProcess::stop() {
    if (!running()) {
        process_.reset();
        return;
    }
    process_->terminate();
    if (!process_->waitForFinished(static_cast<int>(politeWait.count()))) {
        process_->kill();
        process_->waitForFinished(static_cast<int>(politeWait.count()));
    }
    process_.reset();
}

} // namespace vorlix
