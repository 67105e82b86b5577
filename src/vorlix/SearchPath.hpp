#pragma once

#include "VorlixCore/Subprocess.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorlix::checker::SearchPath {

// The first executable regular file named `name` in the directories of the environment's PATH,
// as a shell would find it, without starting one. Empty and relative entries are skipped: a
// helper is never taken from wherever the working directory happens to be.
std::optional<std::filesystem::path> find(std::string_view name,
                                          const Subprocess::Environment& env);

} // namespace vorlix::checker::SearchPath
