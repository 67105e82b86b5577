#include "VorlixCore/state/StateFileResolver.hpp"

#include "VorlixCore/state/DataHome.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/UserHome.hpp"

#include <string>
#include <vector>

namespace vorlix::StateFileResolver {
namespace {

namespace fs = std::filesystem;

// "Holds a heat-state file" is an existence test, the same one the watcher's reload makes, so a
// location the resolver picks is one the reload sees as present.
bool holdsStateFile(const fs::path& stateDir) {
    std::error_code error;
    return fs::exists(stateDir / stateFileName, error);
}

} // namespace

StateFileLocation resolve(const Subprocess::Environment& env, const fs::path& home,
                          const fs::path& cwd) {
    const std::optional<fs::path> fromEnv = DataHome::fromEnvironment(env);
    const fs::path defaultHome = InstallLayout::defaultDataHome(env, home);
    const fs::path testHome = InstallLayout::defaultTestDataHome(env, home);

    std::vector<fs::path> candidates;
    if (fromEnv) {
        candidates.push_back(*fromEnv / "state");
    }
    for (const fs::path& dataHome : {defaultHome, testHome}) {
        if (!dataHome.empty()) {
            candidates.push_back(dataHome / "state");
        }
    }
    if (!cwd.empty()) {
        if (std::optional<fs::path> devRepo = devRepoStateDir(cwd)) {
            candidates.push_back(*devRepo);
        }
    }

    const bool missing = defaultHome.empty();
    for (const fs::path& stateDir : candidates) {
        if (holdsStateFile(stateDir)) {
            return {stateDir.parent_path(), stateDir / stateFileName, missing};
        }
    }
    if (!missing) {
        return {defaultHome, defaultHome / "state" / stateFileName, false};
    }
    // Without a default the environment's choice is the only place the checker can be meant to
    // write; with neither there is no data home, and nothing is read relative to the working
    // directory.
    if (fromEnv) {
        return {*fromEnv, *fromEnv / "state" / stateFileName, true};
    }
    return {fs::path(), fs::path(), true};
}

StateFileLocation resolve(const Subprocess::Environment& env) {
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    return resolve(env, userHomeDirectory(), error ? fs::path() : cwd);
}

std::optional<fs::path> devRepoStateDir(const fs::path& cwd) {
    fs::path dir = cwd;
    // "/a/b/" names the same directory as "/a/b"; without this its parent would be "/a/b" itself
    // and the walk would spend one of its seven steps on it.
    if (!dir.has_filename() && dir != dir.root_path()) {
        dir = dir.parent_path();
    }
    // A relative path runs out of components before reaching a root; that ends the walk too.
    for (int step = 0; step < devRepoMaxDirectories && !dir.empty(); ++step) {
        if (holdsStateFile(dir / "state")) {
            return dir / "state";
        }
        if (dir == "/") {
            return std::nullopt;
        }
        dir = dir.parent_path();
    }
    return std::nullopt;
}

} // namespace vorlix::StateFileResolver
