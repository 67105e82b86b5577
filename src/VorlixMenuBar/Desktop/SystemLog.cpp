#include "VorlixMenuBar/Desktop/SystemLog.hpp"

#include <syslog.h>

namespace vorlix::SystemLog {

std::string failureLine(std::string_view feature, std::string_view description) {
    std::string line = "Vorlix ";
    line += feature;
    line += " failed: ";
    line += description;
    return line;
}

void failure(std::string_view feature, std::string_view description) {
    const std::string line = failureLine(feature, description);
    // The text goes in as an argument, never as the format.
    syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
}

void notice(std::string_view line) {
    const std::string text(line);
    syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

} // namespace vorlix::SystemLog
