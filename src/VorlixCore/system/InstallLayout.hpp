#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the checker's files and its background agent live on this OS. Both programs take the
// places from here, so the app, its uninstall and the checker always agree. One implementation
// per platform (InstallLayoutLinux.cpp, InstallLayoutMac.cpp).
//
// A place that would need the home when the home is empty (no HOME and no user-database entry)
// cannot be formed: it is the empty path, and the caller treats it as "none". It is never a path
// relative to the working directory.
namespace vorlix::InstallLayout {

// The default data home for the home directory and environment: on Linux "vorlix" in
// $XDG_DATA_HOME (unset, empty or relative: "~/.local/share"); on macOS
// "Library/Application Support/Vorlix" in the home.
std::filesystem::path defaultDataHome(const Subprocess::Environment& env,
                                      const std::filesystem::path& home);
// The same for the test install: "vorlix-test" / "Vorlix-test".
std::filesystem::path defaultTestDataHome(const Subprocess::Environment& env,
                                          const std::filesystem::path& home);

// Where the per-user service manager looks for the agent: on Linux the systemd user unit
// directory "$XDG_CONFIG_HOME/systemd/user" (unset, empty or relative: "~/.config"); on macOS
// "Library/LaunchAgents" in the home.
std::filesystem::path launchAgentsDirectory(const Subprocess::Environment& env,
                                            const std::filesystem::path& home);

// The agent's file name: AgentLabel + ".service" on Linux, + ".plist" on macOS. Installed =
// this file exists; observe-only = its text contains "--dry-run".
std::string agentFileName();

// Every file of the agent in the directory, the agent file first (on Linux the service and its
// timer, on macOS the property list). None for the empty directory.
std::vector<std::filesystem::path> agentFiles(const std::filesystem::path& launchAgentsDir);

// The commands, in order, that take the agent out of the service manager without the checker:
// on Linux "systemctl --user disable --now <label>.timer", then "systemctl --user stop
// <label>.service" (the program found on the search path); on macOS "/bin/launchctl bootout
// gui/<uid>/<label>". Each is argv, run without a shell.
std::vector<std::vector<std::string>> agentRemovalCommands(uid_t uid);

// The command-line patterns (extended regular expressions over a process's full command line)
// of a checker that is checking right now, tried in order: the script form "vorlix.ts check",
// the bundled program "MacOS/vorlix check", and on Linux the installed program "/vorlix check".
std::vector<std::string> checkInFlightPatterns();

} // namespace vorlix::InstallLayout
