#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <ostream>

// A short summary of the state files for a person at a terminal. It only reads: a bad file is
// reported, not moved aside.
namespace vorlix::checker::Status {

int print(const Context& context, const std::filesystem::path& dataHome, std::ostream& out);

} // namespace vorlix::checker::Status
