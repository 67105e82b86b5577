#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <ostream>

// `vorlix serve`: the read-only live dashboard on 127.0.0.1:8280 until SIGINT or SIGTERM.
namespace vorlix::checker::Serve {

// Serves until a stop signal; 0 after a clean stop, 1 after a sentence on `err` (port in use,
// cannot listen).
int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);

} // namespace vorlix::checker::Serve
