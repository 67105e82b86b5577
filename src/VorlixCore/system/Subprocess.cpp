#include "VorlixCore/system/Subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

// posix_spawn closes the caller's other descriptors where it can be told to: glibc 2.34+ has a
// file action for it, macOS a flag that closes everything the file actions do not set up.
// Elsewhere the child is set up by hand after fork. Setting VORLIX_HAVE_SPAWN_CLOSEFROM=OFF in
// the cache builds that fork path on Linux too.
#if VORLIX_HAVE_SPAWN_CLOSEFROM || defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
#define VORLIX_SPAWN_BY_FORK 0
#else
#define VORLIX_SPAWN_BY_FORK 1
#endif

namespace vorlix::Subprocess {
namespace {

// As `capturedFd`: both standard output and error go to the pipe, in the order written.
constexpr int bothStreams = -2;

// argv / envp arrays whose strings live as long as the object.
class CStringArray {
public:
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (auto& s : strings_) {
            pointers_.push_back(s.data());
        }
        pointers_.push_back(nullptr);
    }
    char** data() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

#if !VORLIX_SPAWN_BY_FORK
class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};
#endif

std::vector<std::string> flatten(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

#if VORLIX_SPAWN_BY_FORK

// Closes every descriptor from `first` on except `keep`. Only async-signal-safe calls: it runs
// in the child between fork and exec.
void closeFrom(int first, int keep, int limit) {
#if defined(__linux__) && defined(SYS_close_range)
    if (keep >= first) {
        if ((keep == first || ::syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
            ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
            return;
        }
    } else if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
#endif
    for (int fd = first; fd < limit; ++fd) {
        if (fd != keep) {
            ::close(fd);
        }
    }
}

// The child's side of the fork: the standard three on the null device or the pipe, nothing
// else open, default signal handling, then the program. A failed exec reports its errno on
// `report` (closed on exec, so a successful one reports nothing).
[[noreturn]] void becomeChild(const char* program, char** argv, char** envp, int captureFd,
                              int capturedFd, bool ownProcessGroup, int report,
                              int descriptorLimit) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        ::sigaction(signalNumber, &byDefault, nullptr); // SIGKILL and SIGSTOP refuse; harmless
    }
    int error = 0;
    if (ownProcessGroup && ::setpgid(0, 0) != 0) {
        error = errno;
    }
    auto redirect = [&](int target, int flags) {
        const int fd = ::open("/dev/null", flags);
        if (fd < 0 || ::dup2(fd, target) < 0) {
            error = errno;
        }
    };
    if (error == 0) {
        redirect(STDIN_FILENO, O_RDONLY);
    }
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (error != 0) {
            break;
        }
        if (captureFd >= 0 && (stream == capturedFd || capturedFd == bothStreams)) {
            if (::dup2(captureFd, stream) < 0) {
                error = errno;
            }
        } else {
            redirect(stream, O_WRONLY);
        }
    }
    if (error == 0) {
        closeFrom(STDERR_FILENO + 1, report, descriptorLimit);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv, envp);
        error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

pid_t spawnByFork(const char* program, char** argv, char** envp, int captureFd, int capturedFd,
                  bool ownProcessGroup) {
    int report[2] = {-1, -1};
    if (!openPipe(report)) {
        return -1;
    }
    // The limit is read here: sysconf is not safe to call between fork and exec.
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int descriptorLimit = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    // No handler of this process may run in the child before its dispositions are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        becomeChild(program, argv, envp, captureFd, capturedFd, ownProcessGroup, report[1],
                    descriptorLimit);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return -1;
    }
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        // The child never ran the program: reap it and report a start failure, as posix_spawn
        // does.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

#else

pid_t spawnBySpawn(const char* program, char** argv, char** envp, int captureFd, int capturedFd,
                   bool ownProcessGroup) {
    FileActions actions;
    if (!actions.ok()) {
        return -1;
    }
    if (posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
        0) {
        return -1;
    }
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (captureFd >= 0 && (stream == capturedFd || capturedFd == bothStreams)) {
            if (posix_spawn_file_actions_adddup2(actions.get(), captureFd, stream) != 0) {
                return -1;
            }
        } else if (posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", O_WRONLY,
                                                    0) != 0) {
            return -1;
        }
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if VORLIX_HAVE_SPAWN_CLOSEFROM
    // After the dup2, so the pipe's end is closed above the standard three once it is there.
    if (posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
        return -1;
    }
#else
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
    }

    // The child starts with no blocked signals and default dispositions, whatever this process
    // blocks or ignores (an ignored SIGPIPE would otherwise change how shell pipelines end).
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return -1;
    }
    sigset_t emptyMask;
    sigset_t allSignals;
    sigemptyset(&emptyMask);
    sigfillset(&allSignals);
    // Process group 0: the child leads a new group whose id is its pid.
    bool configured = posix_spawnattr_setsigmask(&attributes, &emptyMask) == 0 &&
                      posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
                      posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
                      posix_spawnattr_setflags(&attributes, flags) == 0;
    pid_t pid = -1;
    if (!configured || posix_spawn(&pid, program, actions.get(), &attributes, argv, envp) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
}

#endif

// Spawns the child; returns its pid or -1. `captureFd` becomes the child's `capturedFd`
// (standard output or error); -1 sends both streams to the null device.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::optional<Environment>& environment, int captureFd, int capturedFd,
            bool ownProcessGroup) {
    // A C argument ends at its first NUL, so such an argument (an id or label from a state
    // file, say) would reach the child cut short and mean something else: refuse to start.
    if (hasNul(program) || std::any_of(arguments.begin(), arguments.end(), hasNul)) {
        return -1;
    }
    if (environment && std::any_of(environment->begin(), environment->end(), [&](const auto& kv) {
            return hasNul(kv.first) || hasNul(kv.second);
        })) {
        return -1;
    }

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CStringArray argvArray(std::move(argv));

    std::optional<CStringArray> envArray;
    char** envp = environ;
    if (environment) {
        envArray.emplace(flatten(*environment));
        envp = envArray->data();
    }
#if VORLIX_SPAWN_BY_FORK
    return spawnByFork(program.c_str(), argvArray.data(), envp, captureFd, capturedFd,
                       ownProcessGroup);
#else
    return spawnBySpawn(program.c_str(), argvArray.data(), envp, captureFd, capturedFd,
                        ownProcessGroup);
#endif
}

// Moves a descriptor above the standard three. A process started with them closed gets its pipe
// ends there, and the child's own redirections would then overwrite the pipe.
bool liftAboveStandardFds(int& fd) {
    if (fd > STDERR_FILENO) {
        return true;
    }
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = lifted;
    return lifted >= 0;
}

std::optional<int> waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(): -1 (forever) without one, 0 once past it.
int pollMillisecondsUntil(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) {
        return -1;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Whether the child has ended, without reaping it: while it is not reaped its pid cannot be
// reused, so its process group can still be killed safely.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    return info.si_pid == pid;
}

// Ends what is left at the bound: the child's whole group when it leads one, so nothing it
// started outlives the bound; else the child alone (its group is the caller's).
void killAtBound(pid_t pid, bool ownProcessGroup) {
    ::kill(ownProcessGroup ? -pid : pid, SIGKILL);
}

// Waits for the child to end, but not past the deadline: then it is killed and reaped. waitpid
// without WUNTRACED does not return for a stopped child, and SIGKILL ends one, so a child that
// stopped cannot hold the caller either.
std::optional<int> waitForExitUntil(pid_t pid, const std::optional<Clock::time_point>& deadline,
                                    bool ownProcessGroup, bool& timedOut) {
    if (!deadline) {
        return waitForExit(pid);
    }
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        }
        if (ended < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (Clock::now() >= *deadline) {
            killAtBound(pid, ownProcessGroup);
            timedOut = true;
            waitForExit(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - Clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace

Result run(const std::string& program, const std::vector<std::string>& arguments,
           const Options& options) noexcept {
    Result result;
    int pipeFds[2] = {-1, -1};
    if (options.captureOutput) {
        if (!openPipe(pipeFds)) {
            return result;
        }
        bool readLifted = liftAboveStandardFds(pipeFds[0]);
        bool writeLifted = liftAboveStandardFds(pipeFds[1]);
        if (!readLifted || !writeLifted) {
            for (int fd : pipeFds) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            return result;
        }
    }
    pid_t pid = -1;
    try {
        pid =
            spawn(program, arguments, options.environment, options.captureOutput ? pipeFds[1] : -1,
                  options.capturedStream == Options::Stream::error  ? STDERR_FILENO
                  : options.capturedStream == Options::Stream::both ? bothStreams
                                                                    : STDOUT_FILENO,
                  options.ownProcessGroup);
    } catch (const std::bad_alloc&) {
        pid = -1;
    }
    if (options.captureOutput) {
        close(pipeFds[1]);
    }
    if (pid < 0) {
        if (options.captureOutput) {
            close(pipeFds[0]);
        }
        return result;
    }
    result.started = true;
    std::optional<Clock::time_point> deadline;
    if (options.timeout) {
        deadline = Clock::now() + *options.timeout;
    }
    // The bound passed while the output was still open (the child or something it started).
    bool readCut = false;
    if (options.captureOutput) {
        bool keep = true;
        char buffer[8192];
        for (;;) {
            // A grandchild that keeps the pipe open must not hold the read past the bound either.
            if (deadline) {
                pollfd readable{pipeFds[0], POLLIN, 0};
                int ready = poll(&readable, 1, pollMillisecondsUntil(deadline));
                if (ready < 0 && errno == EINTR) {
                    continue;
                }
                if (ready == 0) {
                    readCut = true;
                }
                if (ready <= 0) {
                    break;
                }
            }
            ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            if (!keep) {
                continue;
            }
            std::size_t room = options.maxOutputBytes > result.output.size()
                                   ? options.maxOutputBytes - result.output.size()
                                   : 0;
            try {
                result.output.append(buffer, std::min<std::size_t>(room, std::size_t(n)));
            } catch (const std::bad_alloc&) {
                // Keep draining so the child can finish; what was read so far is dropped.
                result.output.clear();
                keep = false;
            }
        }
        close(pipeFds[0]);
    }
    if (readCut) {
        // The child has not finished if it is still running; whatever of its group still holds
        // the pipe goes either way, before the child is reaped and its group id freed.
        if (!hasEnded(pid)) {
            result.timedOut = true;
            killAtBound(pid, options.ownProcessGroup);
        } else if (options.ownProcessGroup) {
            killAtBound(pid, true);
        }
    }
    result.exitStatus = waitForExitUntil(pid, deadline, options.ownProcessGroup, result.timedOut);
    return result;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::optional<Environment>& environment) noexcept {
    pid_t pid = -1;
    try {
        pid = spawn(program, arguments, environment, -1, STDOUT_FILENO, false);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (pid < 0) {
        return false;
    }
    try {
        // Reap the child whenever it ends so it never lingers as a zombie.
        std::thread([pid] { waitForExit(pid); }).detach();
    } catch (const std::system_error&) {
        // No thread for the reaper: the child still runs; it is reaped by init when we exit.
    }
    return true;
}

bool openPipeWithFcntl(int fds[2], bool nonBlocking) noexcept {
    int made[2] = {-1, -1};
    if (pipe(made) != 0) {
        return false;
    }
    for (int fd : made) {
        const int statusFlags = fcntl(fd, F_GETFL);
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || statusFlags < 0 ||
            (nonBlocking && fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != 0)) {
            const int saved = errno;
            close(made[0]);
            close(made[1]);
            errno = saved;
            return false;
        }
    }
    fds[0] = made[0];
    fds[1] = made[1];
    return true;
}

bool openPipe(int fds[2], bool nonBlocking) noexcept {
#if VORLIX_HAVE_PIPE2
    return pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0;
#else
    return openPipeWithFcntl(fds, nonBlocking);
#endif
}

Environment currentEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

} // namespace vorlix::Subprocess
