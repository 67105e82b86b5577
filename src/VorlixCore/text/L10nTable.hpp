#pragma once

#include "VorlixCore/text/L10n.hpp"

#include <span>
#include <string_view>

// The literal (key, text) lists behind L10n, one per language, in table order. Internal to the
// core library; L10n builds its lookup maps from these once.
namespace vorlix::L10nTable {

struct Entry {
    std::string_view key;
    std::string_view text;
};

std::span<const Entry> entries(AppLanguage language) noexcept;

} // namespace vorlix::L10nTable
