#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

// Readers of the checker's small side files and the agent property list. Every reader opens its
// file afresh and turns anything missing, unreadable or malformed into the documented default.
namespace vorlix::ProtectionFiles {

struct Throttle {
    bool active = false;
    std::set<std::string> labels;

    bool operator==(const Throttle&) const = default;
};

// "<dataHome>/state/<name>".
std::filesystem::path stateFile(const std::filesystem::path& dataHome, std::string_view name);

// Reads a whole regular file; none when it is missing or cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& file) noexcept;

// Reads and decodes a file whose top-level value must be a JSON object; none otherwise.
std::optional<nlohmann::json> readJsonObject(const std::filesystem::path& file) noexcept;

// "state/throttle.json".
Throttle throttleFromObject(const nlohmann::json& object) noexcept;
Throttle readThrottle(const std::filesystem::path& dataHome) noexcept;

// "state/protect-mode.json": true exactly when "mode" is the string "pause".
bool readWorkSavedOn(const std::filesystem::path& dataHome) noexcept;

// "state/managed.json": true exactly when "disabledAt" is a non-empty string.
bool readManagementDisabled(const std::filesystem::path& dataHome) noexcept;

// The launch-agents directory: the one given, else "Library/LaunchAgents" in the user's home.
std::filesystem::path
launchAgentsDirectory(const std::optional<std::filesystem::path>& launchAgentsDir);

// AgentLabel + ".plist" in the launch-agents directory.
std::filesystem::path agentPlistPath(const std::optional<std::filesystem::path>& launchAgentsDir);

// A file exists at the path; its content is not examined.
bool agentInstalled(const std::filesystem::path& plist) noexcept;

// The file reads as valid UTF-8 text and contains "--dry-run" anywhere.
bool agentObserveOnly(const std::filesystem::path& plist) noexcept;

} // namespace vorlix::ProtectionFiles
