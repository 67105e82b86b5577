#pragma once

#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/CheckOptions.hpp"
#include "vorlix/check/Decision.hpp"
#include "vorlix/check/GpuUnload.hpp"
#include "vorlix/check/Measurements.hpp"

#include "VorlixCore/system/Gpu.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

// One check with its measurements and clock passed in: what Check::run does with the real ones.
// The actions on processes stay real (signals, priorities), which is why tests drive it only
// with process tables that hold nothing but their own children.
namespace vorlix::checker::CheckEngine {

struct Seams {
    // Called once the state lock is held, so the table is fresh when the check acts on it.
    std::function<std::optional<Measurements>()> measure;
    std::function<std::chrono::system_clock::time_point()> clock;
    // The checker program, which a timer of the user manager starts at a signal hold's cap;
    // empty schedules nothing.
    std::filesystem::path program{};
    // The pressure counters of the previous step, where the caller keeps them (the resident
    // agent); without, the check takes them from its history file.
    std::function<std::optional<PressureSample>()> previousPressure{};
    // The verdict of the previous step, where the caller keeps it: the resident agent does not
    // write every streak it counts to the heat state.
    std::function<std::optional<Decision::Previous>()> previousVerdict{};
    // Where the servers asked to unload their models to free GPU memory are reached; without,
    // this process's environment.
    std::optional<GpuUnload::Seams> unload{};
    // The history between steps, where the caller keeps it (the resident agent, which then need
    // not write it at each calm step); without, the file is read and written every step.
    KeptHistory* keptHistory = nullptr;
};

// What a step leaves for the resident agent to decide how closely to look next time.
struct StepSummary {
    bool hot = false;
    Decision::LoadLevel level = Decision::LoadLevel::calm;
    std::int64_t hotStreak = 0;
    std::int64_t coolStreak = 0;
    // Something is slowed or held.
    bool easing = false;
    bool heatWritten = false;
    // When the heat state on disk was last written (this step, or the "updatedAt" it kept).
    std::optional<std::chrono::system_clock::time_point> heatUpdatedAt{};
    PressureSample pressure{};
    // The listed servers' processes when the step read GPU figures (a server runs on a machine
    // with a GPU); empty otherwise. The agent looks at the GPU for them between full steps.
    std::vector<Gpu::ServerProcesses> gpuServers{};
    // A GPU looked crowded by a server, its other clients not known yet: look again soon.
    bool gpuSuspected = false;
};

// The real machine and the system clock.
Seams systemSeams();

// Measure, decide, ease (unless observe-only or protection is off), record. Takes the state lock
// for the whole check (waiting for it at most Thresholds::lockWait). Returns 0, or 1 after a
// sentence on `err` when nothing could be checked or recorded; notes about single processes that
// could not be given back go to `err` too.
int run(const std::filesystem::path& dataHome, const Check::Options& options, const Seams& seams,
        std::ostream& err);
int run(const std::filesystem::path& dataHome, const Check::Options& options, const Seams& seams,
        std::ostream& err, StepSummary& summary);

} // namespace vorlix::checker::CheckEngine
