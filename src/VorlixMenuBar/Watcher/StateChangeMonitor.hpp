#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/FileSignature.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixMenuBar/Checker/CLIRunner.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vorlix {
class HostInfo;

// The watcher's once-a-second look at the checker's world, made so that a second in which nothing
// changed costs only what it must: a stat of each of the checker's files, the live load and swap
// sample, one test of the checker program found last time, and a look at the state lock.
//
// Each file is read and parsed again only when its signature (identity, size, times) differs
// from the one it had when it was last read, so the answers are those of a fresh reading: the
// checker replaces its files by rename and every write changes the signature. The status itself
// is built afresh at every reload, because it depends on the clock and on the agent's files.
class StateChangeMonitor {
public:
    using CommandLines = std::function<std::vector<ProcessInfo>()>;

    // What StatusReading::read answers for these sources at `now`.
    StatusReadingResult readStatus(const StatusSources& sources, RelativeTime::TimePoint now,
                                   const HostInfo* liveHost);

    // What ProtectionFiles::readWorkSavedOn and readThrottle answer for the data home.
    bool workSavedOn(const std::filesystem::path& dataHome);
    ProtectionFiles::Throttle throttle(const std::filesystem::path& dataHome);

    // Whether CLIRunner::locate finds a checker program. While the one found last is still an
    // executable file the answer stands without a new search; only when it is gone (or none was
    // found) is the whole search made again.
    bool cliAvailable(const std::filesystem::path& dataHome, const CLIContext& context);

    // Whether a check is at work: a checker holds the state lock (StateLockProbe) and is not one
    // of the other commands that take it. The checker's script form, which need not take that
    // lock, is recognised by its command line as before, so the command lines are read only
    // while the checker found by cliAvailable is a script.
    bool checkInFlight(const std::filesystem::path& dataHome, const CommandLines& commandLines);

    // The checker program found by the last cliAvailable; none when none was found.
    const std::optional<std::filesystem::path>& locatedChecker() const { return located_; }

private:
    // The last reading of the heat-state file; kept only when it was read.
    struct HeatStateReading {
        FileSignature signature;
        std::optional<HeatState> state;
    };
    template <typename Value> struct SideReading {
        FileSignature signature;
        Value value{};
        bool valid = false;
    };

    std::optional<HeatStateReading> heatState_;
    SideReading<bool> workSavedOn_;
    SideReading<ProtectionFiles::Throttle> throttle_;
    std::optional<std::filesystem::path> located_;
    bool locatedIsScript_ = false;
};

} // namespace vorlix
