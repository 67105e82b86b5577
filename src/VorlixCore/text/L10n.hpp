#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {

enum class AppLanguage { en, ja, tl, zhHans, zhHant, ko };

inline constexpr std::array<AppLanguage, 6> allAppLanguages = {
    AppLanguage::en,     AppLanguage::ja,     AppLanguage::tl,
    AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::ko,
};

std::string_view toString(AppLanguage language) noexcept;
std::optional<AppLanguage> parseAppLanguage(std::string_view raw) noexcept;
// "en", "ja", "fil", "zh-Hans", "zh-Hant", "ko".
std::string_view localeIdentifier(AppLanguage language) noexcept;

namespace L10n {

// When set, decides the language of every lookup. Set only by tests, before lookups start.
inline std::optional<AppLanguage> testingLanguage;

// The first supported language of the list ("ja-JP", "zh_Hant_TW", ...), else English.
AppLanguage languageFor(const std::vector<std::string>& preferredLanguages);

// The system's ordered preferred-language list. On Linux: LANGUAGE (colon-separated), then the
// first non-empty of LC_ALL, LC_MESSAGES, LANG; "C" and "POSIX" skipped, ".charset" and
// "@modifier" dropped.
std::vector<std::string> preferredLanguages();

// The language in force now: testingLanguage, else languageFor(preferredLanguages()).
AppLanguage language();

// The text for a key in the current language, else the English text, else the key itself.
std::string t(std::string_view key);

// The text with each "%d" replaced, in order, by the next argument in plain decimal. With no
// arguments the text is returned untouched. Placeholders beyond the arguments stay as they are,
// so a table text can never make this read past what it was given.
std::string tf(std::string_view key, std::initializer_list<std::int64_t> args = {});

// Every key of the table (the English list), in table order.
const std::vector<std::string>& keys();

// The text of a key in one language, if that language lists it. For tests and tools.
std::optional<std::string> textIn(AppLanguage language, std::string_view key);

} // namespace L10n
} // namespace vorlix
