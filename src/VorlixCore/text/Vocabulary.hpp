#pragma once

#include <optional>
#include <string_view>

namespace vorlix {

// Kind of menu-bar icon.
enum class PellIcon { cool, protect, watch, stale };

// Tone of a verdict.
enum class PellTone { cool, protect, watch };

// The checker's classification of the recent load pattern.
enum class SpectrumClass { loop, trend, flat, insufficient };

std::string_view toString(PellIcon value) noexcept;
std::string_view toString(PellTone value) noexcept;
std::string_view toString(SpectrumClass value) noexcept;

// Exact, case-sensitive match of the raw value; anything else gives none.
std::optional<PellIcon> parsePellIcon(std::string_view raw) noexcept;
std::optional<PellTone> parsePellTone(std::string_view raw) noexcept;
std::optional<SpectrumClass> parseSpectrumClass(std::string_view raw) noexcept;

} // namespace vorlix
