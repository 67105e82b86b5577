#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <filesystem>
#include <optional>

// The data home that the environment names. Both programs take it from here, so a data home
// moved with the variable is the same for the app and the checker.
namespace vorlix::DataHome {

// $VORLIX_HOME, else $VORLIK_HOME (the name an earlier release used); an empty value counts as
// unset.
std::optional<std::filesystem::path> fromEnvironment(const Subprocess::Environment& env);

// The checker's data home: the environment's, else InstallLayout::defaultDataHome. The empty
// path when neither can be formed (no home directory and no usable $XDG_DATA_HOME).
std::filesystem::path forChecker(const Subprocess::Environment& env,
                                 const std::filesystem::path& home);

} // namespace vorlix::DataHome
