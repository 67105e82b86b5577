#pragma once

#include "vorlix/StateStore.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>

// Steps that several commands share, each saying what went wrong on `err` as one sentence.
namespace vorlix::checker::CommandSupport {

// The state lock, or none after the reason on `err`.
std::optional<StateLock> lock(const std::filesystem::path& dataHome, std::ostream& err);

// Release::all, with a line on `out` when something was let go and one on `err` for each
// process that could not be (or whose priority could not be given back). False only when a
// process is still held. The caller holds the lock.
bool releaseAll(const std::filesystem::path& dataHome, std::chrono::system_clock::time_point now,
                std::ostream& out, std::ostream& err);

} // namespace vorlix::checker::CommandSupport
