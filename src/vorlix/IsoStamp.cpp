/*
 * Lets RelativeTime read the text, gives none at once if that fails, and otherwise converts the
 * instant to a system clock time point.
 */
#include "vorlix/IsoStamp.hpp"

#include "VorlixCore/text/RelativeTime.hpp"

namespace vorlix::checker::IsoStamp {

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) noexcept {
    std::optional<RelativeTime::Instant> instant = RelativeTime::dateFromISO(text);
    if (!instant) {
        return std::nullopt;
    }
    return RelativeTime::toTimePoint(*instant);
}

} // namespace vorlix::checker::IsoStamp
