#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Readers of the checker's small side files and the agent file. Every reader opens its
// file afresh and turns anything missing, unreadable or malformed into the documented default.
namespace vorlix::ProtectionFiles {

struct Throttle {
    bool active = false;
    std::set<std::string> labels;

    bool operator==(const Throttle&) const = default;
};

// The watcher reads these files on the main thread once a second, so a stray large file must not
// stall the reload (or be held in memory). The heat-state file carries the checker's history and
// may grow to megabytes; the side files and the agent file are a few hundred bytes.
inline constexpr std::size_t maxStateFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t maxSideFileBytes = 64 * 1024;

// "<dataHome>/state/<name>". The readers below read nothing for an empty data home (none could
// be formed), rather than a "state" directory relative to the working directory.
std::filesystem::path stateFile(const std::filesystem::path& dataHome, std::string_view name);

// Reads a whole regular file; none when it is missing, cannot be read or holds more than
// `maxBytes`.
std::optional<std::string> readFile(const std::filesystem::path& file,
                                    std::size_t maxBytes = maxStateFileBytes) noexcept;

// Reads and decodes a file whose top-level value must be a JSON object; none otherwise.
std::optional<nlohmann::json> readJsonObject(const std::filesystem::path& file,
                                             std::size_t maxBytes = maxSideFileBytes) noexcept;

// "state/throttle.json".
Throttle throttleFromObject(const nlohmann::json& object) noexcept;
Throttle readThrottle(const std::filesystem::path& dataHome) noexcept;

// "state/protect-mode.json": true exactly when "mode" is the string "pause".
bool readWorkSavedOn(const std::filesystem::path& dataHome) noexcept;

// "state/managed.json": true exactly when "disabledAt" is a non-empty string.
bool readManagementDisabled(const std::filesystem::path& dataHome) noexcept;

// Writers of the same files, for the checker: each gives the object that the reader above turns
// into the intended value. The checker writes them atomically (src/vorlix/StateStore).

// What the checker records of its throttle. `targets` keeps the checker's order; the reader
// sees them as a set.
struct ThrottleSetting {
    double level = 0.0;
    bool dryRun = false;
    std::vector<std::string> targets;

    bool operator==(const ThrottleSetting&) const = default;
};
nlohmann::json throttleJson(const ThrottleSetting& setting);

// {"mode": mode}; "pause" is the mode that keeps the held AI's memory (work saved).
inline constexpr std::string_view pauseMode = "pause";
nlohmann::json protectModeJson(std::string_view mode);

// {"disabledAt": ISO time} when protection is off; an empty object when it is on.
nlohmann::json managedJson(const std::optional<std::string>& disabledAt);

// Where the agent lives for this environment and home (the systemd user unit directory on
// Linux); none when it cannot be formed because there is no home. No home means no agent.
std::optional<std::filesystem::path> agentDirectory(const Subprocess::Environment& env,
                                                    const std::filesystem::path& home);

// The launch-agents directory: the one given, else the one for the process's environment and
// the user's home. The empty path stands for none (no home).
std::filesystem::path
launchAgentsDirectory(const std::optional<std::filesystem::path>& launchAgentsDir);

// The agent file (InstallLayout::agentFileName()) in the launch-agents directory; none when
// there is no directory, so nothing is ever looked up relative to the working directory.
std::optional<std::filesystem::path>
agentFilePath(const std::optional<std::filesystem::path>& launchAgentsDir);

// A file exists at the path; its content is not examined.
bool agentInstalled(const std::filesystem::path& agentFile) noexcept;

// The file reads as valid UTF-8 text and contains "--dry-run" anywhere.
bool agentObserveOnly(const std::filesystem::path& agentFile) noexcept;

} // namespace vorlix::ProtectionFiles
