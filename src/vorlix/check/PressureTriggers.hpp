#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// What the resident agent waits on between its steps: the kernel's pressure triggers, which wake
// it as soon as a window of time was contended, and the stop signals. Where no trigger can be set
// (no pressure figures, a kernel that refuses the window, a file that is not the kernel's) the
// wait is a plain timed one and the agent samples on its own cadence.
namespace vorlix::checker {

// One trigger: wake when tasks waited for `resource` ("cpu", "memory") at least `stall` within
// any `window`.
struct PressureTrigger {
    std::string resource;
    std::chrono::microseconds stall{0};
    std::chrono::microseconds window{0};

    bool operator==(const PressureTrigger&) const = default;

    // What is written to the pressure file: "some <stall µs> <window µs>".
    std::string text() const;
};

class PressureTriggers {
public:
    enum class Wake { timeout, pressure, stop };

    // The triggers the agent uses (Thresholds: the CPU hot mark, the memory mark of critical
    // swap, over the shortest window an unprivileged process may ask for).
    static std::vector<PressureTrigger> standard();

    // Arms each trigger on `directory`/<resource> (the kernel's is /proc/pressure). All or none:
    // when one cannot be set, none stays armed and why() says why. The stop signals (SIGTERM,
    // SIGINT, SIGHUP) must be blocked by the caller; wait() takes them in turn.
    static PressureTriggers arm(const std::filesystem::path& directory,
                                const std::vector<PressureTrigger>& triggers);

    PressureTriggers(PressureTriggers&& other) noexcept;
    PressureTriggers& operator=(PressureTriggers&& other) noexcept;
    PressureTriggers(const PressureTriggers&) = delete;
    PressureTriggers& operator=(const PressureTriggers&) = delete;
    ~PressureTriggers();

    bool armed() const noexcept { return !fds_.empty(); }
    // Why the triggers are not armed, as the end of a sentence; empty while armed.
    const std::string& why() const noexcept { return why_; }
    // "pressure triggers (cpu some 1000000 2000000, memory some 200000 2000000)", or
    // "sampling every 5 s (<why>)".
    std::string describe() const;

    // Waits up to `timeout`: ends early at a stop signal and, with `onPressure` while armed,
    // when a trigger fires. A trigger the kernel ends (its file gone) disarms the rest, says why,
    // and counts as a wake on pressure so that the agent looks at once.
    Wake wait(std::chrono::milliseconds timeout, bool onPressure);

private:
    PressureTriggers() = default;
    void close() noexcept;

    std::vector<int> fds_;
    std::vector<PressureTrigger> triggers_;
    int stopFd_ = -1;
    std::string why_;
};

} // namespace vorlix::checker
