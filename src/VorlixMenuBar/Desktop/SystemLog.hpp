#pragma once

#include <string>
#include <string_view>

namespace vorlix::SystemLog {

// The one line logged for a failure: "Vorlix <feature> failed: <description>".
std::string failureLine(std::string_view feature, std::string_view description);

// Sends the failure line to the system log.
void failure(std::string_view feature, std::string_view description);

// Sends a plain notice (something the user should know that is not a failure).
void notice(std::string_view line);

} // namespace vorlix::SystemLog
