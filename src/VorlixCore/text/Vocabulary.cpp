/*
 * Converts three enumerations to and from their text names. Each enumeration has one table that
 * serves both directions, so a name that toString gives is read back by the matching parse
 * function to the same value. The tables are short and are searched from front to back.
 */
#include "VorlixCore/text/Vocabulary.hpp"

#include <array>
#include <utility>

namespace vorlix {
namespace {

template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& names,
                        std::string_view raw) noexcept {
    for (const auto& [value, name] : names) {
        if (name == raw) {
            return value;
        }
    }
    return std::nullopt;
}

// A value without a row gives an empty view, not an error, so a new enumerator needs its row in
// the table as well.
template <typename E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& names,
                        E value) noexcept {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) {
            return name;
        }
    }
    return {};
}

// The array size must match the number of rows. A spare slot would be value-initialised to the
// first enumerator with an empty name, and empty input would then parse as that enumerator.
constexpr std::array<std::pair<PellIcon, std::string_view>, 4> iconNames{{
    {PellIcon::cool, "cool"},
    {PellIcon::protect, "protect"},
    {PellIcon::watch, "watch"},
    {PellIcon::stale, "stale"},
}};

constexpr std::array<std::pair<PellTone, std::string_view>, 3> toneNames{{
    {PellTone::cool, "cool"},
    {PellTone::protect, "protect"},
    {PellTone::watch, "watch"},
}};

constexpr std::array<std::pair<SpectrumClass, std::string_view>, 4> spectrumNames{{
    {SpectrumClass::loop, "loop"},
    {SpectrumClass::trend, "trend"},
    {SpectrumClass::flat, "flat"},
    {SpectrumClass::insufficient, "insufficient"},
}};

} // namespace

std::string_view toString(PellIcon value) noexcept {
    return nameOf(iconNames, value);
}
std::string_view toString(PellTone value) noexcept {
    return nameOf(toneNames, value);
}
std::string_view toString(SpectrumClass value) noexcept {
    return nameOf(spectrumNames, value);
}

std::optional<PellIcon> parsePellIcon(std::string_view raw) noexcept {
    return lookup(iconNames, raw);
}
std::optional<PellTone> parsePellTone(std::string_view raw) noexcept {
    return lookup(toneNames, raw);
}
std::optional<SpectrumClass> parseSpectrumClass(std::string_view raw) noexcept {
    return lookup(spectrumNames, raw);
}

} // namespace vorlix
