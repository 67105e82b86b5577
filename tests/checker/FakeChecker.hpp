#pragma once

// Helpers for tests that run the checker test double (tests/checker): where it is, what it
// recorded about each run, and how to stop the dashboard server it started.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vorlix::testing::FakeChecker {

#ifdef VORLIX_FAKE_CHECKER_NATIVE
// The native double, a program named `vorlix`.
inline std::filesystem::path nativeProgram() {
    return VORLIX_FAKE_CHECKER_NATIVE;
}
#endif
#ifdef VORLIX_FAKE_CHECKER_SCRIPT
// The script form, fake-vorlix.mjs (starts with "#!", run through Node).
inline std::filesystem::path scriptProgram() {
    return VORLIX_FAKE_CHECKER_SCRIPT;
}
#endif

// What the double saw of one run.
struct Invocation {
    std::vector<std::string> args;
    std::optional<std::string> vorlixHome; // none when VORLIX_HOME was not set
    std::optional<std::string> path;       // none when PATH was not set
    long pid = 0;

    bool operator==(const Invocation&) const = default;
};

inline std::filesystem::path logFile(const std::filesystem::path& dataHome) {
    return dataHome / "fake-checker-log.jsonl";
}

// While the double's dashboard server listens, this file holds its process id.
inline std::filesystem::path serverPidFile(const std::filesystem::path& dataHome) {
    return dataHome / "fake-checker-serve.pid";
}

// Every recorded run, oldest first; empty when the double never ran with this data home.
inline std::vector<Invocation> invocations(const std::filesystem::path& dataHome) {
    std::vector<Invocation> runs;
    std::ifstream in(logFile(dataHome));
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object() || !entry.contains("args")) {
            throw std::runtime_error("malformed line in the fake checker's log: " + line);
        }
        Invocation run;
        run.args = entry["args"].get<std::vector<std::string>>();
        if (entry["VORLIX_HOME"].is_string()) {
            run.vorlixHome = entry["VORLIX_HOME"].get<std::string>();
        }
        if (entry["PATH"].is_string()) {
            run.path = entry["PATH"].get<std::string>();
        }
        run.pid = entry.value("pid", 0L);
        runs.push_back(std::move(run));
    }
    return runs;
}

// For runs that were started without waiting: true once `count` runs are recorded.
inline bool waitForInvocations(const std::filesystem::path& dataHome, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (invocations(dataHome).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::optional<pid_t> serverPid(const std::filesystem::path& dataHome) {
    std::ifstream in(serverPidFile(dataHome));
    long pid = 0;
    if (in >> pid && pid > 0) {
        return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

// Sends SIGTERM to the double's dashboard server and waits until the process is gone. True
// when a server was running and has ended.
inline bool stopServer(const std::filesystem::path& dataHome,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<pid_t> pid = serverPid(dataHome);
    if (!pid || ::kill(*pid, SIGTERM) != 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The process is gone once its parent has reaped it and the id no longer answers.
    while (::kill(*pid, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace vorlix::testing::FakeChecker
