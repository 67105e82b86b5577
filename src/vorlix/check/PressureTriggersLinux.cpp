#include "vorlix/check/PressureTriggers.hpp"

#include "vorlix/check/Thresholds.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/vfs.h>
#include <unistd.h>

// A trigger is a write to an open pressure file that the kernel keeps for as long as the file
// stays open; poll() then reports POLLPRI when the trigger fires (at most once a window). The
// kernel takes an unprivileged trigger only with a window of a multiple of 2 s and refuses the
// rest with EINVAL; kernels before 5.2 know no triggers, and without pressure figures there is
// no file at all. A plain file takes the write as well and never fires, which is why the file
// must belong to procfs or to a cgroup file system.
namespace vorlix::checker {
namespace {

namespace T = Thresholds;

std::string errorText(int error) {
    return std::strerror(error);
}

bool isKernelPressureFile(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        return false;
    }
    return info.f_type == PROC_SUPER_MAGIC || info.f_type == CGROUP2_SUPER_MAGIC;
}

std::string seconds(std::chrono::milliseconds duration) {
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

} // namespace

std::string PressureTrigger::text() const {
    return "some " + std::to_string(stall.count()) + " " + std::to_string(window.count());
}

std::vector<PressureTrigger> PressureTriggers::standard() {
    return {{"cpu", T::cpuTriggerStall, T::pressureTriggerWindow},
            {"memory", T::memoryTriggerStall, T::pressureTriggerWindow}};
}

PressureTriggers PressureTriggers::arm(const std::filesystem::path& directory,
                                       const std::vector<PressureTrigger>& triggers) {
    PressureTriggers armed;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    armed.stopFd_ = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);

    auto refuse = [&](std::string why) {
        for (int fd : armed.fds_) {
            ::close(fd);
        }
        armed.fds_.clear();
        armed.triggers_.clear();
        armed.why_ = std::move(why);
        return std::move(armed);
    };
    if (triggers.empty()) {
        return refuse("no pressure trigger is asked for");
    }
    for (const PressureTrigger& trigger : triggers) {
        const std::filesystem::path file = directory / trigger.resource;
        const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            return refuse(error == ENOENT
                              ? "the kernel reports no pressure figures (" + file.string() +
                                    " is missing)"
                              : "cannot open " + file.string() + ": " + errorText(error));
        }
        armed.fds_.push_back(fd);
        if (!isKernelPressureFile(fd)) {
            return refuse(file.string() + " is not a kernel pressure file");
        }
        // The kernel reads the trigger as a string and wants its terminating zero.
        const std::string text = trigger.text();
        if (::write(fd, text.c_str(), text.size() + 1) < 0) {
            const int error = errno;
            return refuse("the kernel refused the trigger \"" + text + "\" on " + file.string() +
                          ": " + errorText(error) +
                          (error == EINVAL ? " (a kernel before 6.4 takes none from a process "
                                             "without CAP_SYS_RESOURCE)"
                                           : ""));
        }
        armed.triggers_.push_back(trigger);
    }
    return armed;
}

PressureTriggers::PressureTriggers(PressureTriggers&& other) noexcept
    : fds_(std::move(other.fds_)), triggers_(std::move(other.triggers_)), stopFd_(other.stopFd_),
      why_(std::move(other.why_)) {
    other.fds_.clear();
    other.stopFd_ = -1;
}

PressureTriggers& PressureTriggers::operator=(PressureTriggers&& other) noexcept {
    if (this != &other) {
        close();
        fds_ = std::move(other.fds_);
        triggers_ = std::move(other.triggers_);
        stopFd_ = other.stopFd_;
        why_ = std::move(other.why_);
        other.fds_.clear();
        other.stopFd_ = -1;
    }
    return *this;
}

PressureTriggers::~PressureTriggers() {
    close();
}

void PressureTriggers::close() noexcept {
    for (int fd : fds_) {
        ::close(fd);
    }
    fds_.clear();
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
}

std::string PressureTriggers::describe() const {
    if (!armed()) {
        return "sampling every " + seconds(T::stepInterval) + " (" + why_ + ")";
    }
    std::string text = "pressure triggers (";
    for (std::size_t i = 0; i < triggers_.size(); ++i) {
        text += (i > 0 ? ", " : "") + triggers_[i].resource + " " + triggers_[i].text();
    }
    return text + ")";
}

PressureTriggers::Wake PressureTriggers::wait(std::chrono::milliseconds timeout, bool onPressure) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Without a signal descriptor the blocked stop signals are looked for between short
        // polls instead.
        if (stopFd_ < 0) {
            sigset_t pending;
            sigemptyset(&pending);
            if (::sigpending(&pending) == 0 &&
                (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
                 sigismember(&pending, SIGHUP) == 1)) {
                return Wake::stop;
            }
        }
        std::vector<pollfd> fds;
        if (stopFd_ >= 0) {
            fds.push_back({stopFd_, POLLIN, 0});
        }
        const std::size_t first = fds.size();
        if (onPressure) {
            for (int fd : fds_) {
                fds.push_back({fd, POLLPRI, 0});
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
            until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
        const auto slice = stopFd_ < 0 ? std::min(left, std::chrono::milliseconds(200)) : left;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(slice.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue; // another signal; wait out the rest
            }
            return Wake::timeout;
        }
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                return Wake::timeout;
            }
            continue;
        }
        if (stopFd_ >= 0 && (fds[0].revents & POLLIN) != 0) {
            // The signal is taken off the descriptor; which one it was does not matter, and a
            // read that fails leaves it readable, which only ends the next wait at once too.
            signalfd_siginfo info{};
            [[maybe_unused]] const ssize_t taken = ::read(stopFd_, &info, sizeof info);
            return Wake::stop;
        }
        bool fired = false;
        for (std::size_t i = first; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
                const std::string resource = triggers_[i - first].resource;
                for (int fd : fds_) {
                    ::close(fd);
                }
                fds_.clear();
                triggers_.clear();
                why_ = "the kernel ended the " + resource + " pressure trigger";
                return Wake::pressure;
            }
            fired = fired || (fds[i].revents & POLLPRI) != 0;
        }
        if (fired) {
            return Wake::pressure;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return Wake::timeout;
        }
    }
}

} // namespace vorlix::checker
