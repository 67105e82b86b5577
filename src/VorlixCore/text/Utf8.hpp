#pragma once

#include <string_view>

namespace vorlix {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) noexcept;

// Trims white space and newlines at both ends.
std::string_view trimWhitespace(std::string_view text) noexcept;

// Trims only spaces and tabs at both ends.
std::string_view trimSpacesAndTabs(std::string_view text) noexcept;

} // namespace vorlix
