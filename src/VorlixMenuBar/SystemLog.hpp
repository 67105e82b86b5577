#pragma once

#include <string>
#include <string_view>

namespace vorlix::SystemLog {

// The one line logged for a failure: "Vorlix <feature> failed: <description>".
std::string failureLine(std::string_view feature, std::string_view description);

// Sends the failure line to the system log.
void failure(std::string_view feature, std::string_view description);

} // namespace vorlix::SystemLog
