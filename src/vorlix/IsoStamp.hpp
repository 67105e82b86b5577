#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The time stamps the checker writes: UTC, whole seconds, "2026-03-01T12:00:05Z", which the
// app's reader takes as they stand.
namespace vorlix::checker::IsoStamp {

std::string format(std::chrono::system_clock::time_point t);

// A stamp read back (any form the app's reader accepts); none when unreadable or out of the
// clock's range.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) noexcept;

} // namespace vorlix::checker::IsoStamp
