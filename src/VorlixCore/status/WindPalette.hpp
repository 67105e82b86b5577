/*
 * Gives each bar tint one packed colour and splits such a colour into its 8-bit channels.
 * Everything is usable at compile time and keeps no state.
 */
#pragma once

#include "VorlixCore/status/PellBarTint.hpp"

#include <cstdint>

namespace vorlix::WindPalette {

// Opaque sRGB colours as 0xRRGGBB.
inline constexpr std::uint32_t blue = 0x4E93C6;
inline constexpr std::uint32_t teal = 0x6B8FB5;
inline constexpr std::uint32_t amber = 0xE19A3C;
inline constexpr std::uint32_t clay = 0xF09A74;
inline constexpr std::uint32_t red = 0xD4483C;
inline constexpr std::uint32_t muted = 0x8E8A84;

// The shift brings the wanted byte to the bottom and the mask drops the rest: amber 0xE19A3C gives
// 0xE1, or 225, here, then 154 for green and 60 for blue.
inline constexpr std::uint8_t redComponent(std::uint32_t rgb) {
    return (rgb >> 16) & 0xFF;
}
inline constexpr std::uint8_t greenComponent(std::uint32_t rgb) {
    return (rgb >> 8) & 0xFF;
}
inline constexpr std::uint8_t blueComponent(std::uint32_t rgb) {
    return rgb & 0xFF;
}

// The colour of each tint, shared by the menu-bar icon and the checker's dashboard.
constexpr std::uint32_t tintColor(PellBarTint tint) {
    // With no default label, compilers can warn when a new tint has no colour.
    switch (tint) {
    case PellBarTint::cool:
    case PellBarTint::spectrumFlat:
        return blue;
    case PellBarTint::protect:
    case PellBarTint::spectrumLoop:
        return amber;
    case PellBarTint::hotWatch:
    case PellBarTint::spectrumTrend:
        return teal;
    case PellBarTint::unprotected:
        return clay;
    case PellBarTint::falseHeat:
    case PellBarTint::watch:
    case PellBarTint::stale:
    case PellBarTint::waiting:
    case PellBarTint::spectrumInsufficient:
        return muted;
    }
    // Reached only by a value outside the cases above.
    return muted;
}

} // namespace vorlix::WindPalette
