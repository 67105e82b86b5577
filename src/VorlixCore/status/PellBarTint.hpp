/*
 * Defines the closed set of icon tints, a list to iterate over and the conversions to and from
 * text.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vorlix {

// Tint of the menu-bar icon; the colours are in WindPalette::tintColor.
enum class PellBarTint {
    cool,
    protect,
    hotWatch,
    falseHeat,
    watch,
    unprotected,
    stale,
    waiting,
    spectrumLoop,
    spectrumTrend,
    spectrumFlat,
    spectrumInsufficient,
};

// Must be kept in step with the enum by hand: parsePellBarTint searches this list, so a tint left
// out of it would have a name that cannot be parsed back.
inline constexpr std::array<PellBarTint, 12> allPellBarTints = {
    PellBarTint::cool,          PellBarTint::protect,      PellBarTint::hotWatch,
    PellBarTint::falseHeat,     PellBarTint::watch,        PellBarTint::unprotected,
    PellBarTint::stale,         PellBarTint::waiting,      PellBarTint::spectrumLoop,
    PellBarTint::spectrumTrend, PellBarTint::spectrumFlat, PellBarTint::spectrumInsufficient,
};

std::string_view toString(PellBarTint value) noexcept;
std::optional<PellBarTint> parsePellBarTint(std::string_view raw) noexcept;

} // namespace vorlix
