#pragma once

#include <filesystem>
#include <vector>

// The two facts of CLIContext::current() that each platform finds its own way; the rest of the
// context is the same everywhere.
namespace vorlix::CLIContextPlatform {

// The directory of the running executable; empty when it cannot be found.
std::filesystem::path executableDirectory();

// The system's usual Node installs, in the order they are tried.
std::vector<std::filesystem::path> systemNodeCandidates();

} // namespace vorlix::CLIContextPlatform
