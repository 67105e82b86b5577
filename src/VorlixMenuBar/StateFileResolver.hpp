#pragma once

#include "VorlixCore/Subprocess.hpp"

#include <filesystem>
#include <optional>

namespace vorlix {

// Where the checker's files are: the data home holds the "state" directory, which holds the
// heat-state file.
struct StateFileLocation {
    std::filesystem::path dataHome;
    std::filesystem::path stateFile;

    bool operator==(const StateFileLocation&) const = default;
};

// Chooses the data home once, at start. The first candidate state directory that already holds
// a heat-state file wins, so a checker that has run somewhere is found there; with none, the
// default location is used even though it may not exist yet.
namespace StateFileResolver {

inline constexpr const char* stateFileName = "heat-state.json";
// The working directory and up to six of its ancestors.
inline constexpr int devRepoMaxDirectories = 7;

// The default data home: "Library/Application Support/Vorlix" in the home directory.
std::filesystem::path defaultDataHome(const std::filesystem::path& home);

// Candidates in order: $VORLIX_HOME/state (else $VORLIK_HOME/state; empty values count as
// absent), the default data home's "state", the "Vorlix-test" one, then a development
// checkout's "state" found from `cwd`. An empty `cwd` skips the last candidate.
StateFileLocation resolve(const Subprocess::Environment& env, const std::filesystem::path& home,
                          const std::filesystem::path& cwd);
// The same with the real home directory and working directory.
StateFileLocation resolve(const Subprocess::Environment& env);

// Climbs from `cwd` towards the root: the first directory (of at most seven) whose "state"
// subdirectory holds a heat-state file gives that "state" directory. Stops at "/".
std::optional<std::filesystem::path> devRepoStateDir(const std::filesystem::path& cwd);

} // namespace StateFileResolver

} // namespace vorlix
