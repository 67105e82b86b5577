#pragma once

#include <filesystem>

namespace vorlix {

// The user's home directory: $HOME when set and non-empty, else the password database's entry,
// else the empty path.
std::filesystem::path userHomeDirectory();

} // namespace vorlix
