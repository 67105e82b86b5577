// What a Prometheus scrape of /metrics costs the server: the real program serves a data home,
// a client scrapes it one fresh connection at a time (as Prometheus does after an idle gap), and
// the figures printed are the server's CPU per scrape (all its threads' run time from
// /proc/PID/task/*/schedstat, in nanoseconds), the exposition's size and the latency median.
// Three states: the usual one (one server held, one not eased), one whose files name 5000
// servers with long odd labels (the exposition is bounded), and the token listener on
// 127.0.0.2 asked for OpenMetrics, as Prometheus asks. Then the exposition alone, in process.
// Prints figures; asserts nothing.

#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "vorlix/dashboard/Metrics.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int scrapes = 1000;

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// One GET /metrics on a fresh connection; the body (empty on failure).
std::string scrape(const char* address, int port, const std::string& extraHead) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return "";
    }
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: " + std::string(address) + ":" +
                                std::to_string(port) + "\r\n" + extraHead +
                                "Connection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) {
        return "";
    }
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Nanoseconds the process has run on a CPU, all threads together (the scheduler's own count).
std::uint64_t cpuNanoseconds(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t running = 0;
        if (in >> running) {
            total += running;
        }
    }
    return total;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server startServer(const std::vector<std::string>& arguments, const fs::path& dataHome,
                   const fs::path& home) {
    std::vector<std::string> entries = {"VORLIX_HOME=" + dataHome.string(), "HOME=" + home.string(),
                                        "VORLIX_DASHBOARD_PORT=0", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = {VORLIX_CHECKER_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    Server server;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return server;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        server.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (server.pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fds[0]);
    const std::size_t scheme = line.find("http://");
    if (scheme != std::string::npos) {
        const std::size_t colon = line.find(':', scheme + 7);
        server.port = std::atoi(line.c_str() + colon + 1);
    }
    return server;
}

void stopServer(const Server& server) {
    if (server.pid > 0) {
        ::kill(server.pid, SIGTERM);
        ::waitpid(server.pid, nullptr, 0);
    }
}

void measure(const char* what, const char* address, const Server& server,
             const std::string& extraHead) {
    if (server.port == 0) {
        std::printf("%-44s the server did not start\n", what);
        return;
    }
    for (int i = 0; i < 50; ++i) {
        (void)scrape(address, server.port, extraHead);
    }
    std::vector<double> latencies;
    std::size_t bytes = 0;
    int failed = 0;
    const std::uint64_t before = cpuNanoseconds(server.pid);
    for (int i = 0; i < scrapes; ++i) {
        const auto start = Clock::now();
        const std::string body = scrape(address, server.port, extraHead);
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        failed += body.empty() ? 1 : 0;
        bytes = std::max(bytes, body.size());
    }
    const std::uint64_t after = cpuNanoseconds(server.pid);
    std::sort(latencies.begin(), latencies.end());
    std::printf("%-44s server CPU %7.1f us/scrape  size %6zu B (%.1f KiB)  latency p50 %6.0f us"
                "  failed %d\n",
                what, static_cast<double>(after - before) / scrapes / 1000.0, bytes,
                static_cast<double>(bytes) / 1024.0, latencies[latencies.size() / 2], failed);
}

class FixedHost final : public vorlix::HostInfo {
public:
    std::optional<double> loadAverage1() const override { return 3.0; }
    std::int64_t activeProcessorCount() const override { return 8; }
    vorlix::SwapReading swap() const override { return {1024.0, 12.0}; }
    std::string processorBrand() const override { return "bench"; }
    std::string hardwareModel() const override { return "bench"; }
};

} // namespace

int main() {
    char pattern[] = "/tmp/vorlix-metrics-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    const std::string now = vorlix::RelativeTime::formatISO(std::chrono::system_clock::now());
    const json usual = {
        {"lastCheck", now},
        {"hot", true},
        {"paused", json::array({{{"label", "ollama"}, {"pid", 4242}, {"pausedAt", now}}})},
        {"easeNotes", json::array({{{"label", "llama-server"}, {"note", "another user"}}})},
        {"lastMetrics", {{"load1", 7.5}, {"cpuCount", 8}, {"swapPct", 52}, {"swapUsedMB", 1228}}}};
    json crowded = usual;
    for (int i = 0; i < 5000; ++i) {
        crowded["easeNotes"].push_back(
            {{"label", "server \"" + std::to_string(i) + "\"\\\n" + std::string(200, 'x')},
             {"note", "cannot be eased"}});
    }
    // Counts of a machine that has been eased for a while, in both states.
    const json counters = {
        {"eases", {{"ollama", 120}, {"llama-server", 14}}},
        {"holds", {{"ollama", 40}}},
        {"releases", {{"ollama", 118}, {"llama-server", 14}}},
        {"heldSeconds", 5210.5},
        {"relief", {{"buckets", {80, 30, 10, 8, 4, 1, 1, 0}}, {"sum", 1432.25}}}};
    writeFile(dir / "usual" / "state" / "heat-state.json", usual.dump());
    writeFile(dir / "crowded" / "state" / "heat-state.json", crowded.dump());
    writeFile(dir / "usual" / "state" / "counters.json", counters.dump());
    writeFile(dir / "crowded" / "state" / "counters.json", counters.dump());
    writeFile(dir / "token", "bench-token-0123456789abcdef\n");
    ::chmod((dir / "token").c_str(), 0600);
    fs::create_directories(dir / "home");

    std::printf("== /metrics of the real program, %d scrapes each, one connection each\n", scrapes);
    {
        const Server server = startServer({"serve"}, dir / "usual", dir / "home");
        measure("usual state, text format", "127.0.0.1", server, "");
        stopServer(server);
    }
    {
        const Server server = startServer({"serve"}, dir / "crowded", dir / "home");
        measure("5000 servers with odd labels, text format", "127.0.0.1", server, "");
        stopServer(server);
    }
    {
        const Server server = startServer(
            {"serve", "--listen", "127.0.0.2:0", "--token-file", (dir / "token").string()},
            dir / "usual", dir / "home");
        measure("token listener, OpenMetrics (as Prometheus)", "127.0.0.2", server,
                "Authorization: Bearer bench-token-0123456789abcdef\r\n"
                "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;"
                "q=0.5\r\n");
        stopServer(server);
    }

    std::printf("== the exposition alone, in process (gather: files and /proc; render: text)\n");
    FixedHost host;
    for (const char* state : {"usual", "crowded"}) {
        constexpr int rounds = 2000;
        std::size_t size = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            size = vorlix::checker::Metrics::render(
                       vorlix::checker::Metrics::gather(dir / state, dir / "home",
                                                        std::chrono::system_clock::now(), host),
                       vorlix::checker::Metrics::Format::text)
                       .size();
        }
        std::printf(
            "%-44s %7.1f us each  size %6zu B\n", state,
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds, size);
    }
    // How much of that is reading the heat state itself, which /api/status pays alike.
    for (const char* state : {"usual", "crowded"}) {
        constexpr int rounds = 200;
        std::ifstream in(dir / state / "state" / "heat-state.json", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const auto start = Clock::now();
        std::size_t notes = 0;
        for (int i = 0; i < rounds; ++i) {
            notes += vorlix::HeatState::parse(text)->easeNotes.size();
        }
        std::printf("%-44s %7.1f us each  (%zu KiB of heat state)\n",
                    (std::string(state) + ": the heat state's parse alone").c_str(),
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                        rounds,
                    text.size() / 1024);
        (void)notes;
    }
    std::error_code error;
    fs::remove_all(dir, error);
    return 0;
}
