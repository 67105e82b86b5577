#include "VorlixCore/Subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vorlix::Subprocess {
namespace {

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

std::vector<std::string> flatten(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Spawns the child; returns its pid or -1. `captureFd` becomes the child's `capturedFd`
// (standard output or error); -1 sends both streams to the null device.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::optional<Environment>& environment, int captureFd,
            int capturedFd = STDOUT_FILENO) {
    // A C argument ends at its first NUL, so such an argument (an id or label from a state
    // file, say) would reach the child cut short and mean something else: refuse to start.
    auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (hasNul(program) || std::any_of(arguments.begin(), arguments.end(), hasNul)) {
        return -1;
    }
    if (environment && std::any_of(environment->begin(), environment->end(), [&](const auto& kv) {
            return hasNul(kv.first) || hasNul(kv.second);
        })) {
        return -1;
    }
    FileActions actions;
    if (!actions.ok()) {
        return -1;
    }
    if (posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
        0) {
        return -1;
    }
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (captureFd >= 0 && stream == capturedFd) {
            if (posix_spawn_file_actions_adddup2(actions.get(), captureFd, stream) != 0) {
                return -1;
            }
        } else if (posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", O_WRONLY,
                                                    0) != 0) {
            return -1;
        }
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
    bool configured =
        posix_spawnattr_setsigmask(&attributes, &emptyMask) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    if (!configured || posix_spawn(&pid, program.c_str(), actions.get(), &attributes,
                                   argvArray.data(), envp) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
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

// Waits for the child to end, but not past the deadline: then it is killed and reaped. waitpid
// without WUNTRACED does not return for a stopped child, and SIGKILL ends one, so a child that
// stopped cannot hold the caller either.
std::optional<int> waitForExitUntil(pid_t pid, const std::optional<Clock::time_point>& deadline,
                                    bool& timedOut) {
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
            kill(pid, SIGKILL);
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
                  options.capturedStream == Options::Stream::error ? STDERR_FILENO : STDOUT_FILENO);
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
    result.exitStatus = waitForExitUntil(pid, deadline, result.timedOut);
    return result;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::optional<Environment>& environment) noexcept {
    pid_t pid = -1;
    try {
        pid = spawn(program, arguments, environment, -1);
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
