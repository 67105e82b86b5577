#pragma once

#include "VorlixCore/Expected.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

// `vorlix watch --textfile DIR`: the agent's figures for a machine that already runs
// node_exporter, as DIR/vorlix.prom for its textfile collector, the same families as /metrics.
// The file is always whole: written beside it under a name the collector skips (it reads only
// "*.prom"), then renamed over it.
namespace vorlix::checker::Textfile {

inline constexpr std::string_view fileName = "vorlix.prom";

// Replaces DIR/vorlix.prom with `text`; a sentence when it cannot.
Expected<void> write(const std::filesystem::path& directory, std::string_view text);

// Writes the file at once and then every `interval` on a thread of its own until destroyed. A
// failure is said on `err` once until the next success. The stop signals stay blocked on that
// thread, so they reach the agent's own wait.
class Writer {
public:
    Writer(std::filesystem::path directory, std::function<std::string()> render,
           std::chrono::milliseconds interval, std::ostream& err);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    void loop();

    std::filesystem::path directory_;
    std::function<std::string()> render_;
    std::chrono::milliseconds interval_;
    std::ostream& err_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace vorlix::checker::Textfile
