/*
 * Judges one reading of load, pressure, memory and GPU, and counts how long that judgement has
 * lasted. decide takes the level of the reading alone from levelOf, then moves the streaks on from
 * the previous verdict; overloadReason puts the same marks into words. Nothing is remembered here,
 * so the caller must hand the streaks and the hot flag of one verdict to the next call.
 */
#include "vorlix/check/Decision.hpp"

#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <algorithm>
#include <cmath>

namespace vorlix::checker::Decision {
namespace {

namespace T = Thresholds;

// A load of 12 on 8 cores gives 1.5. A non-finite or negative load counts as 0, and a core count
// below 1 as 1, which avoids dividing by zero.
double perCore(const Reading& reading) noexcept {
    const double load = std::isfinite(reading.load1) ? std::max(reading.load1, 0.0) : 0.0;
    return load / static_cast<double>(std::max<std::int64_t>(reading.cpuCount, 1));
}

// A streak read back from a file may have been edited; it never goes below zero.
std::int64_t streak(std::int64_t value) noexcept {
    return std::max<std::int64_t>(value, 0);
}

} // namespace

std::string Verdict::thermalTruth() const {
    // Tested first because `hot` may still be carried over from an earlier step.
    if (falseHeat) {
        return "false-heat";
    }
    return hot ? "hot" : "cool";
}

bool Verdict::releaseDue() const noexcept {
    return coolStreak >= T::calmAfterChecks;
}

bool isSwapCritical(const Reading& reading) noexcept {
    if (!MemoryReliefCopy::isSwapCritical(reading.swapPct)) {
        return false;
    }
    // Without a memory pressure figure the swap share decides alone; with one, full swap counts
    // only while tasks also wait for memory.
    return !reading.memorySome || *reading.memorySome >= T::swapCriticalMemorySomePct;
}

bool loadAtHotMark(const Reading& reading) noexcept {
    return perCore(reading) >= T::hotLoadPerCore;
}

bool cpuPressureAtHotMark(const Reading& reading) noexcept {
    return reading.cpuSome && *reading.cpuSome >= T::hotCpuSomePct;
}

// High load that memory explains: the CPU pressure is below its mark or unknown, memory is
// strained, and the AI processes use only a small part of the load. Unknown AI usage gives false.
bool isFalseHeat(const Reading& reading) noexcept {
    if (!loadAtHotMark(reading) || cpuPressureAtHotMark(reading)) {
        return false;
    }
    const bool memoryStrained =
        isSwapCritical(reading) ||
        (reading.memoryFull && *reading.memoryFull >= T::falseHeatMemoryFullPct);
    if (!memoryStrained || !reading.aiCores) {
        return false;
    }
    const double load = std::max(reading.load1, 0.0);
    return *reading.aiCores < T::falseHeatAiShareOfLoad * load;
}

LoadLevel levelOf(const Reading& reading) noexcept {
    // A GPU finding decides before the processors are looked at, even when they are calm.
    if (reading.gpu) {
        return LoadLevel::overloaded;
    }
    if (reading.cpuSome) {
        // The pressure share does not lag; the load average would keep the machine "hot" for
        // minutes after the overload ended.
        if (cpuPressureAtHotMark(reading)) {
            return LoadLevel::overloaded;
        }
        return *reading.cpuSome < T::calmCpuSomePct ? LoadLevel::calm : LoadLevel::warm;
    }
    // Reached only without a CPU pressure figure. False heat is no overload and falls through to
    // the calm mark.
    if (loadAtHotMark(reading) && !isFalseHeat(reading)) {
        return LoadLevel::overloaded;
    }
    return perCore(reading) < T::calmLoadPerCore ? LoadLevel::calm : LoadLevel::warm;
}

Verdict decide(const Previous& previous, const Reading& reading) noexcept {
    Verdict v;
    v.level = levelOf(reading);
    v.swapCritical = isSwapCritical(reading);
    v.falseHeat = isFalseHeat(reading);
    switch (v.level) {
    case LoadLevel::overloaded:
        v.hotStreak = streak(previous.hotStreak) + 1;
        v.coolStreak = 0;
        // Once hot, a warm step clears the streak but not the flag, so the next overloaded step is
        // hot at once without counting up again.
        v.hot = previous.hot || v.hotStreak >= T::hotAfterChecks;
        break;
    case LoadLevel::warm:
        v.hotStreak = 0;
        v.coolStreak = 0;
        v.hot = previous.hot;
        break;
    case LoadLevel::calm:
        v.hotStreak = 0;
        v.coolStreak = streak(previous.coolStreak) + 1;
        // One calm step ends `hot`, while releaseDue waits for calmAfterChecks of them in a row; a
        // warm step between starts that count over.
        v.hot = false;
        break;
    }
    return v;
}

std::string overloadReason(const Reading& reading) {
    std::string processors;
    if (cpuPressureAtHotMark(reading)) {
        const double pct = NumberFormat::roundHalfAwayFromZero(*reading.cpuSome);
        processors =
            "CPU pressure " + NumberFormat::formatInteger(NumberFormat::saturatingInt(pct)) + "%";
    } else if (loadAtHotMark(reading) &&
               !(reading.gpu && (reading.cpuSome || isFalseHeat(reading)))) {
        // Beside a contended GPU the load is named only where it decides: a lagging load under
        // low pressure, or one that memory explains, is no reason of its own.
        const std::int64_t cores = std::max<std::int64_t>(reading.cpuCount, 1);
        // With load 12 on 8 cores this is 150, giving "load 150% of 8 cores".
        const double pct = NumberFormat::roundHalfAwayFromZero(perCore(reading) * 100.0);
        processors = "load " + NumberFormat::formatInteger(NumberFormat::saturatingInt(pct)) +
                     "% of " + NumberFormat::formatInteger(cores) +
                     (cores == 1 ? " core" : " cores");
    }
    if (reading.gpu) {
        const std::string gpu = GpuContention::describe(*reading.gpu);
        return processors.empty() ? gpu : processors + " and " + gpu;
    }
    return processors.empty() ? "overload" : processors;
}

} // namespace vorlix::checker::Decision
