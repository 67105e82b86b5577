#pragma once

#include "vorlix/check/CheckEngine.hpp"
#include "vorlix/check/CheckOptions.hpp"

#include "VorlixCore/state/GpuFigures.hpp"
#include "VorlixCore/system/Gpu.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

// One periodic check: measure, decide, ease (unless observe-only), record; and the resident
// agent that takes such a step every few seconds.
namespace vorlix::checker::Check {

// Runs one check against the data home with the real machine's measurements; takes the state
// lock itself. Returns the exit status (0, or 1 after a sentence on `err`).
int run(const std::filesystem::path& dataHome, const Options& options, std::ostream& err);

// How a wait between two steps ended.
enum class Wake { timeout, pressure, stop };

// What the resident agent needs of the world, so that tests drive it step by step.
struct WatchSeams {
    // The machine without the process table (MeasurementReader::measureMachine).
    std::function<std::optional<Measurements>()> measureMachine;
    // A full step: the machine with the table, and the wall clock.
    CheckEngine::Seams step;
    // Waits up to the given time before the next step. With `onPressure` the wait may end
    // early when the kernel reports pressure (only asked while `pressureTriggers`).
    std::function<Wake(std::chrono::milliseconds, bool onPressure)> wait;
    // The wait can wake on pressure: a calm agent then sleeps until pressure or the heat
    // state's refresh instead of sampling every step interval.
    bool pressureTriggers = false;
    // The GPU figures of servers an earlier full step found (GpuMeasure::read): what a quiet
    // step reads while a server runs on a GPU, which no pressure trigger sees. Without it such
    // steps are all full ones.
    std::function<std::optional<GpuFigures>(const std::vector<Gpu::ServerProcesses>&,
                                            double clockSeconds)>
        measureGpu{};
    // A clock that only goes forward, for the cadence.
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
};

// The resident agent, until asked to stop. While nothing is hot or eased and the figures stay
// below the hot mark, a step only reads the pressure and load figures, and the GPU's while a
// listed server runs on one (no lock, no process table, no file); it takes a full check, under the
// state lock, when they reach the hot mark or swap is critical, while anything is hot or eased (so
// the hold cap holds without anything else happening), and when the heat state is due for its
// refresh.
//
// The cadence: with pressure triggers a calm agent sleeps until the kernel reports pressure or
// the heat state is due, but no longer than Thresholds::stepInterval while the last full step
// saw a listed server on a GPU; after such a wake, and while an overload builds up to the hold, it
// steps every Thresholds::pressureStep. While something is hot or eased, or the machine is warm,
// and everywhere without triggers, it steps every Thresholds::stepInterval. A step that fails is
// said on `err` (once until it changes) and the agent goes on. On stop every hold is let go.
// Returns 0, or 1 when the holds could not all be let go at the end.
int watch(const std::filesystem::path& dataHome, const Options& options, const WatchSeams& seams,
          std::ostream& err);

// The same on the real machine, stopping at SIGTERM, SIGINT or SIGHUP: it arms the pressure
// triggers on the files in `pressureDirectory` and records which way it waits in the state
// directory (agentWaitFile), which `vorlix status` shows.
int watch(const std::filesystem::path& dataHome, const Options& options, std::ostream& err,
          const std::filesystem::path& pressureDirectory = "/proc/pressure");

// The file, in the state directory, where the running agent says how it waits between steps.
inline constexpr const char* agentWaitFile = "agent-wait.json";

// Lets every held or slowed process go (Release::all) under the state lock; protection
// stays as it is. Lines for what was let go on `out`, one sentence per failure on `err`. True
// when nothing was left held.
bool releaseAll(const std::filesystem::path& dataHome, std::chrono::system_clock::time_point now,
                std::ostream& out, std::ostream& err);

} // namespace vorlix::checker::Check
