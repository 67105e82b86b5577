#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <filesystem>
#include <optional>

namespace vorlix {

// Where the checker's files are: the data home holds the "state" directory, which holds the
// heat-state file.
struct StateFileLocation {
    std::filesystem::path dataHome;
    std::filesystem::path stateFile;
    // The default data home could not be formed (no home directory and no usable
    // $XDG_DATA_HOME); the caller says so once.
    bool defaultDataHomeMissing = false;

    bool operator==(const StateFileLocation&) const = default;
};

// Chooses the data home once, at start. The first candidate state directory that already holds
// a heat-state file wins, so a checker that has run somewhere is found there; with none, the
// default location is used even though it may not exist yet.
namespace StateFileResolver {

inline constexpr const char* stateFileName = "heat-state.json";
// The working directory and up to six of its ancestors.
inline constexpr int devRepoMaxDirectories = 7;

// Candidates in order: $VORLIX_HOME/state (else $VORLIK_HOME/state; empty values count as
// absent), the default data home's "state", the test install's one (both from InstallLayout),
// then a development checkout's "state" found from `cwd`. An empty `cwd` skips the last
// candidate. With no home the two default candidates cannot be formed and are skipped; the
// fallback is then the environment's data home if there is one, else no data home at all
// (empty paths, and `defaultDataHomeMissing`).
StateFileLocation resolve(const Subprocess::Environment& env, const std::filesystem::path& home,
                          const std::filesystem::path& cwd);
// The same with the real home directory and working directory.
StateFileLocation resolve(const Subprocess::Environment& env);

// Climbs from `cwd` towards the root: the first directory (of at most seven) whose "state"
// subdirectory holds a heat-state file gives that "state" directory. Stops at "/".
std::optional<std::filesystem::path> devRepoStateDir(const std::filesystem::path& cwd);

} // namespace StateFileResolver

} // namespace vorlix
