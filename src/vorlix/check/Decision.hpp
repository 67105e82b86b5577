#pragma once

#include "vorlix/check/GpuContention.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The verdict of one check from its measurements and the previous verdict: overload with
// hysteresis in both value (separate hot and calm marks) and time (streaks of checks).
namespace vorlix::checker::Decision {

// The figures the verdict depends on.
struct Reading {
    double load1 = 0.0;
    std::int64_t cpuCount = 1;
    // Pressure stall shares in percent, over the time since the previous step (or the last ten
    // seconds); absent without pressure figures.
    std::optional<double> cpuSome{};
    std::optional<double> memorySome{};
    std::optional<double> memoryFull{};
    std::optional<double> swapPct{};
    // Cores' worth of CPU the listed AI servers used since the last check; none when unknown
    // (a server was not seen at the last check).
    std::optional<double> aiCores{};
    // A listed server crowding another client out of a saturated GPU; none when no GPU is
    // contended or its figures are not known.
    std::optional<GpuContention::Finding> gpu{};

    bool operator==(const Reading&) const = default;
};

// What the last check decided, as the heat-state file keeps it.
struct Previous {
    bool hot = false;
    std::int64_t hotStreak = 0;
    std::int64_t coolStreak = 0;

    bool operator==(const Previous&) const = default;
};

// One check's sample on its own: past the hot mark, under the calm mark, or between them.
enum class LoadLevel { overloaded, warm, calm };

struct Verdict {
    LoadLevel level = LoadLevel::calm;
    bool hot = false;
    std::int64_t hotStreak = 0;
    std::int64_t coolStreak = 0;
    bool swapCritical = false;
    // The load is high because the machine swaps, not because the AI uses the processors.
    bool falseHeat = false;

    bool operator==(const Verdict&) const = default;

    // "false-heat", "hot" or "cool".
    std::string thermalTruth() const;
    // Five calm checks in a row: whatever is eased may go back to full speed.
    bool releaseDue() const noexcept;
};

// Swap above the critical share, with memory pressure where the kernel reports it.
bool isSwapCritical(const Reading& reading) noexcept;

// The load is at the hot mark by the load average alone, or by CPU pressure alone.
bool loadAtHotMark(const Reading& reading) noexcept;
bool cpuPressureAtHotMark(const Reading& reading) noexcept;

// Memory, not the AI, explains a high load: the load is at the hot mark while CPU pressure is
// not, memory is under strain, and the listed AI used less than a quarter of the load.
bool isFalseHeat(const Reading& reading) noexcept;

// A contended GPU is overloaded whatever the processors do. Otherwise, where there is a CPU
// pressure share it alone gives the level (past the hot mark, under the calm mark, or between);
// without one the load per core does, unless memory explains it.
LoadLevel levelOf(const Reading& reading) noexcept;

// The next verdict. Overloaded samples count up the hot streak and make the machine hot from
// the second in a row; warm samples keep whatever verdict stands but break both streaks; calm
// samples count up the calm streak and end the hot verdict.
Verdict decide(const Previous& previous, const Reading& reading) noexcept;

// Why the machine counts as overloaded, for the records: "CPU pressure 62%" where pressure
// decides, else "load 187% of 4 cores"; a contended GPU adds "GPU 98% busy, ollama 91% of it".
std::string overloadReason(const Reading& reading);

} // namespace vorlix::checker::Decision
