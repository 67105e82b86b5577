#pragma once

#include "vorlix/check/Check.hpp"
#include "vorlix/check/Measurements.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

// One check with its measurements and clock passed in: what Check::run does with the real ones.
// The actions on processes stay real (signals, priorities), which is why tests drive it only
// with process tables that hold nothing but their own children.
namespace vorlix::checker::CheckEngine {

struct Seams {
    // Called once the state lock is held, so the table is fresh when the check acts on it.
    std::function<std::optional<Measurements>()> measure;
    std::function<std::chrono::system_clock::time_point()> clock;
    // The checker program, which a timer of the user manager starts at a signal hold's cap;
    // empty schedules nothing.
    std::filesystem::path program{};
};

// The real machine and the system clock.
Seams systemSeams();

// Measure, decide, ease (unless observe-only or protection is off), record. Takes the state lock
// for the whole check. Returns 0, or 1 after a sentence on `err` when nothing could be checked
// or recorded; notes about single processes that could not be given back go to `err` too.
int run(const std::filesystem::path& dataHome, const Check::Options& options, const Seams& seams,
        std::ostream& err);

} // namespace vorlix::checker::CheckEngine
