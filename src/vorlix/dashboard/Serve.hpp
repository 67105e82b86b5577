#pragma once

#include "vorlix/Context.hpp"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string_view>

// `vorlix serve`: the read-only live dashboard on 127.0.0.1:8280 until SIGINT or SIGTERM, or
// until nobody has asked it anything for ten minutes: the app starts it when Live data is
// opened and starts it again when it is not answering, so a server nobody looks at ends itself
// instead of outliving the app.
namespace vorlix::checker::Serve {

inline constexpr int defaultPort = 8280;
inline constexpr std::chrono::minutes idleExit{10};
// Moves the dashboard to another port (0: any free one, printed at start), so that tests can
// run side by side; the app always looks on the default port.
inline constexpr std::string_view portVariable = "VORLIX_DASHBOARD_PORT";

// Serves until a stop signal; 0 after a clean stop, 1 after a sentence on `err` (port in use,
// cannot listen).
int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);

} // namespace vorlix::checker::Serve
