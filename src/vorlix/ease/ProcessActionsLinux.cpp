#include "vorlix/ease/ProcessActions.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vorlix::checker::ProcessActions {
namespace {

// From linux/ioprio.h, which the C library does not wrap.
constexpr int ioprioWhoProcess = 1;
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassIdle = 3;

std::string describe(std::string_view what, pid_t pid, int error) {
    return std::string(what) + " " + std::to_string(pid) + ": " + std::strerror(error);
}

// Whether the process still is the recorded one and runs as this user.
Result verify(const Identity& who, std::optional<ProcessInfo>* found = nullptr) {
    std::optional<ProcessInfo> info = ProcessTable::find(who.pid);
    if (!info || info->startTime != who.startTime) {
        return notDone(Outcome::gone);
    }
    if (info->uid != getuid()) {
        return notDone(Outcome::notOurs);
    }
    if (found != nullptr) {
        *found = std::move(info);
    }
    return {};
}

// The thread ids of a process; its own pid alone when the task list cannot be read.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            char* end = nullptr;
            const long tid = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && tid > 0) {
                tids.push_back(static_cast<pid_t>(tid));
            }
        }
        closedir(d);
    }
    if (tids.empty()) {
        tids.push_back(pid);
    }
    return tids;
}

long ioprioGet(pid_t tid) {
    return syscall(SYS_ioprio_get, ioprioWhoProcess, tid);
}

long ioprioSet(pid_t tid, int value) {
    return syscall(SYS_ioprio_set, ioprioWhoProcess, tid, value);
}

// Applies `apply` to every thread. A thread that ended meanwhile is no failure; the first real
// error is reported.
template <typename Apply>
Result forEachThread(const Identity& who, std::string_view what, Apply apply) {
    Result result;
    for (pid_t tid : threadsOf(who.pid)) {
        errno = 0;
        if (!apply(tid) && errno != ESRCH && result) {
            result = notDone(Outcome::failed, describe(what, who.pid, errno));
        }
    }
    return result;
}

} // namespace

std::optional<ProcessInfo> current(const Identity& who) {
    std::optional<ProcessInfo> info;
    if (!verify(who, &info)) {
        return std::nullopt;
    }
    return info;
}

Result signal(const Identity& who, int signalNumber) {
    // A pidfd opened first keeps naming this process even if it ends and its pid is reused
    // while the identity is checked; the signal then fails instead of reaching a stranger.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, who.pid, 0));
    if (pidfd < 0 && errno == ESRCH) {
        return notDone(Outcome::gone);
    }
    if (Result identity = verify(who); !identity) {
        if (pidfd >= 0) {
            close(pidfd);
        }
        return identity;
    }
    long rc = 0;
    if (pidfd >= 0) {
        rc = syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0);
    } else {
        // Kernels before 5.3 have no pidfd; the window is then the few microseconds since the
        // identity was checked.
        rc = kill(who.pid, signalNumber);
    }
    const int error = errno;
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (rc != 0) {
        if (error == ESRCH) {
            return notDone(Outcome::gone);
        }
        return notDone(Outcome::failed, describe("cannot signal process", who.pid, error));
    }
    return {};
}

Result setNice(const Identity& who, int nice, std::optional<int> onlyFrom) {
    if (Result identity = verify(who); !identity) {
        return identity;
    }
    return forEachThread(who, "cannot change the CPU priority of process", [&](pid_t tid) {
        if (onlyFrom) {
            errno = 0;
            const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
            if (errno != 0) {
                return false;
            }
            if (now != *onlyFrom) {
                return true;
            }
        }
        return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
    });
}

std::optional<int> ioPriority(pid_t pid) {
    const long value = ioprioGet(pid);
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

Result setIoPriority(const Identity& who, int value, std::optional<int> onlyFrom) {
    if (Result identity = verify(who); !identity) {
        return identity;
    }
    // "No class" with a level is what some kernels report for a thread that never chose one,
    // yet they refuse to be given it back; "no class" at level 0 means the same: follow nice.
    if ((value >> ioprioClassShift) == 0) {
        value = 0;
    }
    return forEachThread(who, "cannot change the I/O priority of process", [&](pid_t tid) {
        if (onlyFrom) {
            const long now = ioprioGet(tid);
            if (now < 0) {
                return false;
            }
            if (now != *onlyFrom) {
                return true;
            }
        }
        return ioprioSet(tid, value) == 0;
    });
}

int idleIoPriority() noexcept {
    return ioprioClassIdle << ioprioClassShift;
}

} // namespace vorlix::checker::ProcessActions
