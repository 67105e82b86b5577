#pragma once

// The dashboard's tests: a data home with a fixture heat state, raw HTTP over real sockets, and
// the real program started as a server on a free port.

#include "CheckerTestSupport.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace vorlix::checker::testing {

// A machine with a fixed load and swap.
class ScriptedHost final : public HostInfo {
public:
    std::optional<double> load1 = 3.0;
    std::int64_t cpus = 4;
    SwapReading swapReading{2048.0, 25.0};

    std::optional<double> loadAverage1() const override { return load1; }
    std::int64_t activeProcessorCount() const override { return cpus; }
    SwapReading swap() const override { return swapReading; }
    std::string processorBrand() const override { return "Test CPU"; }
    std::string hardwareModel() const override { return "Test Machine"; }
};

inline std::string iso(std::chrono::system_clock::time_point t) {
    return RelativeTime::formatISO(t);
}

// A fresh check under overload holding ollama, with one visible and one acknowledged set-aside
// entry; the set-aside command and the hold reason carry markup that must stay text.
inline std::string fixtureHeatState(std::chrono::system_clock::time_point now) {
    using std::chrono::minutes;
    return R"({"lastCheck": ")" + iso(now - std::chrono::seconds(20)) +
           R"(", "hot": true, "hotStreak": 3,
  "paused": [{"label": "ollama", "pid": 4242, "pausedAt": ")" +
           iso(now - minutes(3)) + R"(", "reason": "load 180% <b>held</b>"}],
  "quarantined": [
    {"id": "q-visible", "kind": "process",
     "cmd": "/usr/local/bin/ollama serve <img src=x onerror=alert(1)>",
     "quarantinedAt": ")" +
           iso(now - minutes(20)) + R"(", "reason": "looped"},
    {"id": "q-acked", "kind": "process", "cmd": "/opt/lmstudio/lms server",
     "quarantinedAt": ")" +
           iso(now - minutes(10)) + R"(", "reason": "looped", "acknowledged": true}],
  "easeNotes": [{"label": "llama-server", "note": "Cannot be eased: <i>another</i> user."}],
  "lastMetrics": {"load1": 7.5, "cpuCount": 8, "swapPct": 52, "swapUsedMB": 1228}})";
}

inline constexpr std::string_view fixtureHeadline =
    "Holding until pressure drops. The machine is not fighting the AI for CPU.";

// One TCP connection to 127.0.0.1:port; -1 when it cannot be made.
inline int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval patience{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Everything until the server closes (or 15 s pass).
inline std::string readAll(int fd) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return answer;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

// Sends the bytes on a fresh connection and returns the whole answer.
inline std::string exchange(int port, std::string_view request) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return "";
    }
    sendAll(fd, request);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

inline std::string statusLine(std::string_view answer) {
    return std::string(answer.substr(0, answer.find("\r\n")));
}

inline std::string body(std::string_view answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? "" : std::string(answer.substr(end + 4));
}

// An answer as the tests read it.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;

    // The value of a header, by its exact name; empty when absent.
    std::string header(std::string_view name) const {
        const std::string key = "\r\n" + std::string(name) + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) {
            return "";
        }
        const std::size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// A whole HTTP/1.1 answer as status, head and body; status 0 when it is not one.
inline Reply parseReply(const std::string& answer) {
    Reply reply;
    const std::size_t end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return reply;
    }
    reply.status = std::atoi(answer.c_str() + 9);
    reply.head = answer.substr(0, end + 2);
    reply.body = answer.substr(end + 4);
    return reply;
}

// GET of `path` on a fresh connection, as a browser would send it; status 0 when nothing came.
inline Reply httpGet(int port, std::string_view path) {
    return parseReply(testing::exchange(
        port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n\r\n"));
}

// The real program serving on a free port: started with VORLIX_DASHBOARD_PORT=0, it names the
// port on its first line of output.
class ServerProgram {
public:
    ServerProgram(const Subprocess::Environment& base, const std::string& program) {
        Subprocess::Environment env = base;
        env["VORLIX_DASHBOARD_PORT"] = "0";
        vorlix::testing::SpawnStrings envp = vorlix::testing::SpawnStrings::environment(env);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        vorlix::testing::SpawnStrings argv({program, "serve"});
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.get(), envp.get()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (pid_ > 0) {
            readPort();
        }
    }
    ~ServerProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    int port() const { return port_; }
    const std::string& firstLine() const { return line_; }

    // Sends the signal and waits (at most 10 s) for the program to end; its exit status, or
    // none when it did not end by exiting.
    std::optional<int> signalAndWait(int signal) {
        ::kill(pid_, signal);
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    void readPort() {
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') {
            line_ += c;
        }
        const std::size_t colon = line_.rfind(':');
        if (colon != std::string::npos) {
            port_ = std::atoi(line_.c_str() + colon + 1);
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string line_;
};

} // namespace vorlix::checker::testing
