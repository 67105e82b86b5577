#include "vorlix/IsoStamp.hpp"

#include "VorlixCore/RelativeTime.hpp"

#include <cstdio>
#include <ctime>

namespace vorlix::checker::IsoStamp {

std::string format(std::chrono::system_clock::time_point t) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return "1970-01-01T00:00:00Z";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) noexcept {
    std::optional<RelativeTime::Instant> instant = RelativeTime::dateFromISO(text);
    if (!instant) {
        return std::nullopt;
    }
    return RelativeTime::toTimePoint(*instant);
}

} // namespace vorlix::checker::IsoStamp
