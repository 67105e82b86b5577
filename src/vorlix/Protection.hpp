#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <ostream>

// Protection on and off: "state/managed.json" holds "disabledAt" while it is off. Turning it off
// first lets every held process continue, so nothing stays stopped while nobody watches it.
namespace vorlix::checker::Protection {

int enable(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
           std::ostream& err);
int disable(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
            std::ostream& err);
// Lets every held process go and gives every priority back, leaving the switch as it is: what the
// agent's stop runs (logout, the user manager going down) and what the package's removal needs.
// 0 when nothing is held any more.
int release(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
            std::ostream& err);

} // namespace vorlix::checker::Protection
