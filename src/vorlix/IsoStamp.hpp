#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Time stamps the checker reads back from its own files (it writes them with
// RelativeTime::formatISO) as moments it can compare with "now".
namespace vorlix::checker::IsoStamp {

// A stamp read back (any form the app's reader accepts); none when unreadable or out of the
// clock's range.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) noexcept;

} // namespace vorlix::checker::IsoStamp
