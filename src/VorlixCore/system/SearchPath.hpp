#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

// Finding programs on the search path in-process, so that no lookup starts a child of its own.
namespace vorlix::SearchPath {

// A regular file (after following links) that the real user may execute.
bool isExecutableFile(const std::filesystem::path& file) noexcept;

// A helper this process starts itself (systemctl, tar): a name with a slash is taken as it
// stands when it is an absolute path to an executable; a bare name is the first executable of
// that name in the absolute entries of the environment's PATH. Empty and relative entries are
// skipped: a helper is never taken from wherever the working directory happens to be.
std::optional<std::filesystem::path> findProgram(std::string_view name,
                                                 const Subprocess::Environment& env);

// The answer /usr/bin/which gives for a bare name: the first "<entry>/<name>" that is an
// executable file, trying the entries of PATH in order (an empty entry is the current
// directory; PATH unset searches the shell's default path). A relative answer is resolved
// against the working directory; none when it is relative and no working directory is known.
std::optional<std::filesystem::path> findLikeWhich(std::string_view name,
                                                   const Subprocess::Environment& env,
                                                   const std::filesystem::path& workingDirectory);

} // namespace vorlix::SearchPath
