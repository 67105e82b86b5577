/*
 * Converts tints to their names and back. Parsing compares the text with toString of each listed
 * tint, so the spellings exist in one place only.
 */
#include "VorlixCore/status/PellBarTint.hpp"

namespace vorlix {

std::string_view toString(PellBarTint value) noexcept {
    switch (value) {
    case PellBarTint::cool:
        return "cool";
    case PellBarTint::protect:
        return "protect";
    case PellBarTint::hotWatch:
        return "hotWatch";
    case PellBarTint::falseHeat:
        return "falseHeat";
    case PellBarTint::watch:
        return "watch";
    case PellBarTint::unprotected:
        return "unprotected";
    case PellBarTint::stale:
        return "stale";
    case PellBarTint::waiting:
        return "waiting";
    case PellBarTint::spectrumLoop:
        return "spectrumLoop";
    case PellBarTint::spectrumTrend:
        return "spectrumTrend";
    case PellBarTint::spectrumFlat:
        return "spectrumFlat";
    case PellBarTint::spectrumInsufficient:
        return "spectrumInsufficient";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return {};
}

// The match is exact and case-sensitive: "hotWatch" is found, "hotwatch" and the empty text give
// none.
std::optional<PellBarTint> parsePellBarTint(std::string_view raw) noexcept {
    for (PellBarTint tint : allPellBarTints) {
        if (toString(tint) == raw) {
            return tint;
        }
    }
    return std::nullopt;
}

} // namespace vorlix
