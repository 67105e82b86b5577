#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixMenuBar/Panel/PanelStyle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// What one meter row shows, before any widget exists.
struct MeterRowModel {
    std::string label{};
    std::optional<std::string> help{};
    std::string valueText{};
    std::optional<std::string> subtitle{};
    std::uint32_t accent = 0;
    // Where the bar's fill settles, 0 to 100.
    double fillTarget = 0.0;

    bool operator==(const MeterRowModel&) const = default;
};

// The load and swap meters of the panel, and a GPU meter where the checker read a GPU.
struct MetersModel {
    MeterRowModel load{};
    MeterRowModel swap{};
    std::optional<MeterRowModel> gpu{};

    bool operator==(const MetersModel&) const = default;
};

namespace MetersPalette {

// Opaque sRGB colours (0xRRGGBB) of the meters.
inline constexpr std::uint32_t track = 0x3A3124;
inline constexpr std::uint32_t inkMuted = PanelStyle::inkMuted;
inline constexpr std::uint32_t windBlue = WindPalette::blue;
inline constexpr std::uint32_t windTeal = WindPalette::teal;
inline constexpr std::uint32_t windAmber = WindPalette::amber;
inline constexpr std::uint32_t windRed = WindPalette::red;
inline constexpr std::uint32_t windClay = WindPalette::clay;

} // namespace MetersPalette

namespace MetersModelLogic {

// Both rows from one measurement, with every word in the current language.
MetersModel build(const LastMetrics& metrics);

// Blue below 45, teal to 69, amber to 89, red from 90.
std::uint32_t loadAccent(std::int64_t cpuLoadPct) noexcept;

// Clay when swap is critical; teal when the share is unknown; else the load thresholds applied
// to the unrounded share, so 89.6 is still amber although it reads "90%".
std::uint32_t swapAccent(const LastMetrics& metrics) noexcept;

// "52%" (rounded half away from zero), "n/a" when the share is unknown.
std::string swapValueText(const LastMetrics& metrics);

// The used-swap amount ("1.2 GB"), none when unknown.
std::optional<std::string> swapSubtitle(const LastMetrics& metrics);

// load1 per processor in percent from the unrounded figures, clamped to 0..100; NaN gives 0.
double loadFillTarget(const LastMetrics& metrics) noexcept;

// The swap share clamped to 0..100; unknown or NaN gives 0.
double swapFillTarget(const LastMetrics& metrics) noexcept;

// The GPU row for the measurement's primary GPU (GpuFigures::primary); none without GPU figures.
// Busy share as the value, bar and accent (the load thresholds; teal when unknown), the VRAM in
// use of the total as the subtitle; a sleeping GPU reads "asleep" with an empty blue bar.
std::optional<MeterRowModel> gpuRow(const LastMetrics& metrics);

// The help text for a row label, in English or in the current language; none for other labels.
std::optional<std::string> meterHelp(std::string_view label);

} // namespace MetersModelLogic
} // namespace vorlix
