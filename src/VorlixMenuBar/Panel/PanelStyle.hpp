#pragma once

#include "VorlixCore/status/WindPalette.hpp"

#include <cstdint>

// Sizes (device-independent pixels) and opaque sRGB colours (0xRRGGBB) of the menu panel.
namespace vorlix::PanelStyle {

inline constexpr int brandSize = 18;
inline constexpr int lockupSize = 16;
inline constexpr int bodySize = 15;
inline constexpr int secondarySize = 14;
inline constexpr int sectionSize = 13;
inline constexpr int footerSize = 12;
inline constexpr int headerIcon = 40;
inline constexpr int headerStatusDot = 10;
inline constexpr int targetDot = 14;
inline constexpr int panelWidth = 380;
inline constexpr int rowPadV = 4;

inline constexpr std::uint32_t parchmentDark = 0x1C1813;
inline constexpr std::uint32_t line = 0x6A5C42;
inline constexpr std::uint32_t inkText = 0xF7F1E4;
inline constexpr std::uint32_t inkMuted = 0xE4D9C4;
inline constexpr std::uint32_t gold = WindPalette::amber;
inline constexpr std::uint32_t clay = WindPalette::clay;

// A disabled button's label is inkText at this opacity.
inline constexpr double dimmedOpacity = 0.7;

} // namespace vorlix::PanelStyle
