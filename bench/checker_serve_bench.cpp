// What the live dashboard costs under load: the real program serves a data home with a fixture
// heat state, client threads send GET /api/status at a fixed total rate (one request per
// connection, as the page's polls and the app's probe do), and the figures printed are the
// latency median and 99th percentile and the server's resident memory (VmRSS, VmHWM) before and
// after. A second run floods it with endless header lines meanwhile, to show that the head cap
// keeps the memory flat. Then crowds that starve a server of workers stay connected while the
// same requests are timed: 4 kept-alive clients asking every 1.5 s, 200 clients sending a byte a
// second, 200 clients that say nothing, and all of them at once; each client that is cut
// connects again, so the crowd never thins. Prints figures; asserts nothing.

#include "VorlixCore/text/RelativeTime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

// Starts one server process on a throwaway data home, learns its port from the first line it
// prints, and puts every measurement to that same process. `run` paces several client threads
// against it, with or without flooders, while `crowdRun` sends single requests beside a `Crowd`
// that holds other connections open. Both time requests through `statusRequest` and read the
// server's memory from /proc. Because the process is shared, the peak memory of one measurement
// carries into the next, so the order in `main` matters. The server is stopped and waited for
// before its directory is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns a connected loopback socket that the caller must close, or -1. The 5 s timeouts hold for
// each blocking send and receive on it, which keeps the client and flooder threads from hanging on
// a server that stops answering, so their joins come to an end.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{5, 0};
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

// One request on a fresh connection; true on a 200 whose body names the state file.
bool statusRequest(int port) {
    const int fd = connectTo(port);
    if (fd < 0) {
        return false;
    }
    const std::string request =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[8192];
    // The answer has no length check: it is complete when the server closes, which the request's
    // `Connection: close` asks for. A receive that times out also ends the loop, and what arrived
    // by then is judged.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200") &&
           answer.find("heat-state.json") != std::string::npos;
}

struct Memory {
    long rssKiB = 0;
    long hwmKiB = 0;
};

// Picks two lines out of the process's status file. If the file can't be opened, as when the
// process is gone, both figures stay 0.
Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            // Both keys are six characters long with their colon. `stol` skips the blanks after it
            // and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
            memory.rssKiB = std::stol(line.substr(6));
        } else if (line.starts_with("VmHWM:")) {
            memory.hwmKiB = std::stol(line.substr(6));
        }
    }
    return memory;
}

// The defaults stand for a server that did not start; `main` goes on only when both the pid and
// the port are above 0.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Spawns the program with its standard output on a pipe and blocks until it has printed one line,
// from which the port is taken. A failed spawn gives pid -1, and a line without a colon gives port
// 0.
Server startServer(const fs::path& dataHome, const fs::path& home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    // The child gets just these four variables, not the caller's environment. `envp` points into
    // these strings, so the vector must not change between filling `envp` and the spawn.
    std::vector<std::string> entries = {"VORLIX_HOME=" + dataHome.string(), "HOME=" + home.string(),
                                        "VORLIX_DASHBOARD_PORT=0", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is close-on-exec, but the copy that dup2 makes on descriptor 1 is not, so the child
    // keeps its standard output and neither of the original pipe ends.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string program = VORLIX_CHECKER_PROGRAM;
    std::string command = "serve";
    char* argv[] = {program.data(), command.data(), nullptr};
    Server server;
    if (posix_spawn(&server.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        server.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    // Reads byte by byte up to the newline. The parent's write end is closed by now, so a child
    // that exits without printing ends the loop with end of file instead of blocking it.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fds[0]);
    // The last colon is taken, as the address may hold others before it: a line ending in ":41873"
    // gives port 41873.
    const std::size_t colon = line.rfind(':');
    server.port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    return server;
}

// Works on its own sorted copy, so the caller's values keep their order. An empty set gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // The index is p times the count, rounded down and held to the last element. With 24 values,
    // 0.5 takes index 12, 0.99 takes 23, and 1.0 would be 24 but is held to 23, so p99 and the
    // maximum are then the same value.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Times requests at a fixed total rate. Every thread captures this function's locals by reference,
// so all of them are joined before it returns.
void run(const char* title, const Server& server, int rate, int clients, int seconds, bool flood) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    std::atomic<long> floodBytes{0};
    if (flood) {
        for (int i = 0; i < 2; ++i) {
            flooders.emplace_back([&] {
                const std::string filler(64 * 1024, 'a');
                while (!stop) {
                    const int fd = connectTo(server.port);
                    if (fd < 0) {
                        continue;
                    }
                    // The last header is left open, and the filler that follows holds no line end,
                    // so the head goes on growing until the server cuts the connection.
                    std::string head =
                        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                        "\r\nX-Endless: ";
                    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                    while (!stop) {
                        const ssize_t sent = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
                        // Either the server closed the connection or the send timed out. Both lead
                        // back to a new connection unless the run is stopping.
                        if (sent <= 0) {
                            break;
                        }
                        // Counts what the local kernel took into its socket buffers, which can be
                        // more than the server read.
                        floodBytes += sent;
                    }
                    ::close(fd);
                }
            });
        }
    }
    // The flooder threads are already started here, so in a flood run this figure may include some
    // of their load.
    const Memory before = memoryOf(server.pid);
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    // Each client's own spacing. At 1000 requests/s from 8 clients it is 8000 µs, and client t
    // starts t ms late, so together they send one request each millisecond. Over 5 s that makes
    // 625 requests a client, 5000 in all.
    const auto interval = std::chrono::microseconds(1'000'000LL * clients / rate);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            std::vector<double> mine;
            // Staggered, evenly spaced sends: an open-loop rate, not as fast as answers come.
            auto next = start + interval * t / clients;
            // The planned time decides the end, not the clock, so slow answers make the run longer
            // instead of dropping requests. A client that is behind finds its time already past
            // and sends at once.
            while (next < end) {
                std::this_thread::sleep_until(next);
                const auto sent = Clock::now();
                if (!statusRequest(server.port)) {
                    ++failures;
                }
                // Failed requests are counted in the latencies too, so a timeout shows up in the
                // upper percentiles.
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                next += interval;
            }
            // Each client merges its own list once, after its last request, so no timed request
            // waits for this lock.
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before `stop` is set, while the flooders are still sending.
    const Memory after = memoryOf(server.pid);
    stop = true;
    for (std::thread& thread : flooders) {
        thread.join();
    }
    std::printf("%s\n", title);
    std::printf("  requests        %zu in %.1f s (%.0f/s) from %d clients, %d failed\n",
                latencies.size(), elapsed, latencies.size() / elapsed, clients, failures.load());
    std::printf("  latency         median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    std::printf("  server memory   VmRSS %ld -> %ld KiB, VmHWM %ld -> %ld KiB\n", before.rssKiB,
                after.rssKiB, before.hwmKiB, after.hwmKiB);
    if (flood) {
        std::printf("  endless heads   %.0f MiB accepted by the kernel from 2 clients (each "
                    "connection is cut "
                    "after 16 KiB of head)\n",
                    floodBytes.load() / 1048576.0);
    }
}

// Clients that hold connections without asking anything of use, each in a loop of its own kind,
// connecting again whenever the server closes on them. One thread drives all of them.
class Crowd {
public:
    // Opens all connections one after another before the thread starts. From then on `clients_`
    // belongs to that thread alone, until the destructor has joined it.
    Crowd(int port, int keptAlive, int slow, int idle) : port_(port) {
        for (int i = 0; i < keptAlive; ++i) {
            clients_.push_back({Kind::keptAlive});
        }
        for (int i = 0; i < slow; ++i) {
            clients_.push_back({Kind::slow});
        }
        for (int i = 0; i < idle; ++i) {
            clients_.push_back({Kind::idle});
        }
        // Without a `Connection` header, HTTP/1.1 leaves the connection open after the answer,
        // which the kept-alive clients need to ask again.
        request_ =
            "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        for (Client& client : clients_) {
            client.fd = connectTo(port_);
        }
        thread_ = std::thread([this] { drive(); });
    }
    // The join must come before the closes, as the thread would otherwise go on using the
    // descriptors or open new ones.
    ~Crowd() {
        stop_ = true;
        thread_.join();
        for (Client& client : clients_) {
            if (client.fd >= 0) {
                ::close(client.fd);
            }
        }
    }

    // The four counters are atomic because the driving thread raises them while `crowdRun` reads
    // them.
    int answered() const { return answered_; }
    int timedOut() const { return timedOut_; }
    int closed() const { return closed_; }
    int turnedAway() const { return turnedAway_; }

private:
    enum class Kind { keptAlive, slow, idle };
    // `fd` is -1 while the client has no connection. `sent` advances for slow clients only, and
    // `next` is the earliest time of the next send, which idle clients ignore. Its default lies in
    // the past, so the first send is due at once.
    struct Client {
        Kind kind;
        int fd = -1;
        std::size_t sent = 0;
        Clock::time_point next{};
    };

    // Each pass reconnects the clients that were cut, sends what is due, then waits up to 20 ms
    // for answers or closes. That wait also bounds how late a due send goes out when no connection
    // is being opened.
    void drive() {
        while (!stop_) {
            const auto now = Clock::now();
            std::vector<pollfd> entries;
            for (Client& client : clients_) {
                if (client.fd < 0) {
                    client.fd = connectTo(port_);
                    // A new connection starts again from the first byte of the request, and is due
                    // to send in this same pass.
                    client.sent = 0;
                    client.next = now;
                }
                if (client.kind != Kind::idle && now >= client.next && client.fd >= 0) {
                    if (client.kind == Kind::slow) {
                        ::send(client.fd, &request_[client.sent % request_.size()], 1,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
                        ++client.sent;
                        client.next = now + std::chrono::seconds(1);
                    } else {
                        ::send(client.fd, request_.data(), request_.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
                        client.next = now + std::chrono::milliseconds(1500);
                    }
                }
                // Added even when connecting failed, so that entry i stays client i in the loop
                // below. `poll` skips negative descriptors.
                entries.push_back({client.fd, POLLIN, 0});
            }
            ::poll(entries.data(), entries.size(), 20);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents == 0 || entries[i].fd < 0) {
                    continue;
                }
                char buffer[8192];
                const ssize_t got = ::recv(entries[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    const std::string_view text(buffer, static_cast<std::size_t>(got));
                    // Only a piece that begins with a status line counts, so the rest of an answer
                    // that arrives in several pieces is not counted again.
                    answered_ += text.starts_with("HTTP/1.1 200") ? 1 : 0;
                    timedOut_ += text.starts_with("HTTP/1.1 408") ? 1 : 0;
                    turnedAway_ += text.starts_with("HTTP/1.1 503") ? 1 : 0;
                    continue;
                }
                // End of stream and receive errors both land here. A client that is told 408 and
                // then cut adds to both `timedOut_` and `closed_`.
                ++closed_;
                ::close(clients_[i].fd);
                clients_[i].fd = -1;
            }
        }
    }

    int port_;
    std::string request_;
    std::vector<Client> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> timedOut_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> turnedAway_{0};
    std::thread thread_;
};

// Gives -1 if the descriptor directory can't be opened, since no socket is counted and one is
// still taken off.
int openConnectionsOf(pid_t pid, int port) {
    // The server's established sockets: its descriptors that are sockets, less the listener.
    std::error_code error;
    int sockets = 0;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor may be closed between the listing and this read. The link then reads as
        // empty and is not counted.
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) {
            ++sockets;
        }
    }
    (void)port;
    return sockets - 1;
}

void crowdRun(const char* title, const Server& server, int keptAlive, int slow, int idle) {
    // Read before the crowd connects and again while it is still connected, so the difference
    // shows what holding it costs. The crowd goes when this function returns, before the next one
    // is built.
    const Memory before = memoryOf(server.pid);
    Crowd crowd(server.port, keptAlive, slow, idle);
    // Let the crowd connect and the first slow bytes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int held = openConnectionsOf(server.pid, server.port);
    std::vector<double> latencies;
    int failures = 0;
    // Two requests a second for 12 s, the page's poll and the app's probe: the slow and silent
    // clients are cut after 5 s and come back twice meanwhile.
    const auto start = Clock::now();
    // Makes 24 requests, at 0 to 11.5 s, one at a time. A slow one delays those after it but drops
    // none.
    for (auto next = start; next < start + std::chrono::seconds(12);
         next += std::chrono::milliseconds(500)) {
        std::this_thread::sleep_until(next);
        const auto sent = Clock::now();
        if (!statusRequest(server.port)) {
            ++failures;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    const Memory after = memoryOf(server.pid);
    std::printf("%s\n", title);
    std::printf("  crowd           %d kept-alive, %d one byte a second, %d silent; %d connections "
                "held by the server\n",
                keptAlive, slow, idle, held);
    std::printf("  requests        %zu, %d failed; latency median %.2f ms, p99 %.2f ms, max %.2f "
                "ms\n",
                latencies.size(), failures, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    std::printf("  the crowd got   %d answers, %d x 408, %d x 503, %d closes\n", crowd.answered(),
                crowd.timedOut(), crowd.turnedAway(), crowd.closed());
    std::printf("  server memory   VmRSS %ld -> %ld KiB, VmHWM %ld -> %ld KiB\n", before.rssKiB,
                after.rssKiB, before.hwmKiB, after.hwmKiB);
}

} // namespace

int main() {
    // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/vorlix-serve-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "data" / "state");
    fs::create_directories(dir / "home");
    const std::string now = vorlix::RelativeTime::formatISO(std::chrono::system_clock::now());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(dir / "data" / "state" / "heat-state.json")
        << R"({"lastCheck": ")" << now
        << R"(", "hot": true, "paused": [{"label": "ollama", "pid": 4242, "pausedAt": ")" << now
        << R"("}], "quarantined": [{"id": "q1", "cmd": "/usr/local/bin/ollama serve", )"
        << R"("quarantinedAt": ")" << now
        << R"("}], "lastMetrics": {"load1": 2.0, "cpuCount": 8, "swapPct": 10}})";

    const Server server = startServer(dir / "data", dir / "home");
    if (server.pid <= 0 || server.port <= 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    std::printf("vorlix serve on 127.0.0.1:%d (pid %d)\n", server.port, server.pid);
    // The plain run comes before the flood because VmHWM is a peak that does not fall back by
    // itself; the other way round, the flood's peak would hide this one's.
    run("GET /api/status at 1000 requests/s", server, 1000, 8, 5, false);
    run("the same while two clients send endless header lines", server, 1000, 8, 5, true);
    crowdRun("GET /api/status twice a second beside 4 kept-alive clients", server, 4, 0, 0);
    crowdRun("the same beside 200 clients sending one byte a second", server, 0, 200, 0);
    crowdRun("the same beside 200 silent clients", server, 0, 0, 200);
    crowdRun("the same beside all of them at once", server, 4, 200, 200);
    ::kill(server.pid, SIGTERM);
    // Waiting for the exit also makes sure the server no longer uses the directory removed below.
    // A server ended by a signal has no exit status and is printed as -1.
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::printf("stopped with exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
