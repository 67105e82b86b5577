#pragma once

#include "vorlix/Context.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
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

// Where to serve instead of the loopback: `listen` ("ADDR:PORT") together with the file of the
// bearer token every request must carry. Such a server is meant to stay (a user unit of a
// headless machine, scraped by Prometheus), so it does not end when nobody asks.
struct Options {
    std::optional<std::string> listen{};
    std::optional<std::filesystem::path> tokenFile{};
};

// Serves until a stop signal; 0 after a clean stop, 1 after a sentence on `err` (port in use,
// cannot listen, a token file that is not private), 2 for a listen address without a token.
int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);
int run(const Context& context, const std::filesystem::path& dataHome, const Options& options,
        std::ostream& out, std::ostream& err);

} // namespace vorlix::checker::Serve
