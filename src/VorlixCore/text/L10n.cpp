/*
 * Turns a text key into the wording for the language in force. The literal lists of L10nTable are
 * copied once into one map per language and only read after that. A lookup works out the language
 * afresh, from testingLanguage or from locale names in the environment matched to the supported
 * languages, then tries that language's map, the English map and finally the key itself. tf fills
 * numbers into what t returns, so a translation carries its own placeholders.
 */
#include "VorlixCore/text/L10n.hpp"

#include "VorlixCore/text/L10nTable.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>

namespace vorlix {

std::string_view toString(AppLanguage language) noexcept {
    switch (language) {
    case AppLanguage::en:
        return "en";
    case AppLanguage::ja:
        return "ja";
    case AppLanguage::tl:
        return "tl";
    case AppLanguage::zhHans:
        return "zhHans";
    case AppLanguage::zhHant:
        return "zhHant";
    case AppLanguage::ko:
        return "ko";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default, so
    // compilers can warn when a new language is not handled.
    return {};
}

// Inverts toString by trying each language. The match is exact and case-sensitive: "zhHans" is
// found, "zh-Hans" is not.
std::optional<AppLanguage> parseAppLanguage(std::string_view raw) noexcept {
    for (AppLanguage language : allAppLanguages) {
        if (toString(language) == raw) {
            return language;
        }
    }
    return std::nullopt;
}

// Differs from toString for tl and both Chinese scripts, so these results cannot all be read back
// by parseAppLanguage.
std::string_view localeIdentifier(AppLanguage language) noexcept {
    switch (language) {
    case AppLanguage::en:
        return "en";
    case AppLanguage::ja:
        return "ja";
    case AppLanguage::tl:
        return "fil";
    case AppLanguage::zhHans:
        return "zh-Hans";
    case AppLanguage::zhHant:
        return "zh-Hant";
    case AppLanguage::ko:
        return "ko";
    }
    return {};
}

namespace L10n {
namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

// texts is indexed by indexOf. englishKeys is kept beside the maps because they sort their keys
// and would lose the table order.
struct Table {
    std::array<TextMap, allAppLanguages.size()> texts;
    std::vector<std::string> englishKeys;
};

// Relies on the enumerators counting up from 0 without gaps. A new language must also join
// allAppLanguages, whose size sets the length of Table::texts, or the index runs past the array.
std::size_t indexOf(AppLanguage language) noexcept {
    return static_cast<std::size_t>(language);
}

Table buildTable() {
    Table table;
    for (AppLanguage language : allAppLanguages) {
        TextMap& texts = table.texts[indexOf(language)];
        for (const L10nTable::Entry& entry : L10nTable::entries(language)) {
            // emplace keeps the first text of a repeated key. The flag is read only by the assert,
            // which vanishes when NDEBUG is defined, hence maybe_unused.
            [[maybe_unused]] const bool inserted =
                texts.emplace(std::string(entry.key), std::string(entry.text)).second;
            assert(inserted && "a key is listed twice in one language");
        }
    }
    for (const L10nTable::Entry& entry : L10nTable::entries(AppLanguage::en)) {
        table.englishKeys.emplace_back(entry.key);
    }
    return table;
}

// A function-local static: built once even when the first lookups race, read-only afterwards.
const Table& table() {
    static const Table built = buildTable();
    return built;
}

// The pointer stays valid because the table is not changed once built. The transparent comparator
// of TextMap lets the view be looked up without making a string.
const std::string* find(AppLanguage language, std::string_view key) {
    const TextMap& texts = table().texts[indexOf(language)];
    const auto it = texts.find(key);
    return it == texts.end() ? nullptr : &it->second;
}

// Changes ASCII letters only, so the result does not depend on the process locale: "zh_Hant_TW"
// becomes "zh-hant-tw".
std::string normalisedIdentifier(std::string_view identifier) {
    std::string out(identifier);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '_') {
            c = '-';
        }
    }
    return out;
}

// Matches by prefix, so a region is mostly ignored: "ja-JP" gives ja and "fil_PH" gives tl. For
// Chinese, the region can select the traditional script: "zh_TW" gives zhHant, "zh_CN" zhHans.
std::optional<AppLanguage> supportedLanguage(std::string_view identifier) {
    const std::string id = normalisedIdentifier(identifier);
    const auto startsWithAny = [&id](std::initializer_list<std::string_view> prefixes) {
        for (std::string_view prefix : prefixes) {
            if (id.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    };
    // The order matters: the traditional-script prefixes must be tried before plain "zh".
    if (startsWithAny({"ja"})) {
        return AppLanguage::ja;
    }
    if (startsWithAny({"ko"})) {
        return AppLanguage::ko;
    }
    if (startsWithAny({"zh-hant", "zh-tw", "zh-hk", "zh-mo"})) {
        return AppLanguage::zhHant;
    }
    if (startsWithAny({"zh"})) {
        return AppLanguage::zhHans;
    }
    if (startsWithAny({"tl", "fil"})) {
        return AppLanguage::tl;
    }
    if (startsWithAny({"en"})) {
        return AppLanguage::en;
    }
    return std::nullopt;
}

// "ja_JP.UTF-8@euro" -> "ja_JP"; none for the C / POSIX locales and empty names.
std::optional<std::string> languageOfLocaleName(std::string_view name) {
    name = name.substr(0, name.find('@'));
    // The charset has to go before the comparison below, so that "C.UTF-8" is recognised as "C".
    // When find gives npos, substr keeps the whole name.
    name = name.substr(0, name.find('.'));
    if (name.empty() || name == "C" || name == "POSIX") {
        return std::nullopt;
    }
    return std::string(name);
}

// Unset and empty variables look the same to callers. The view points into the environment's own
// storage, so it must be used before that variable is changed.
std::string_view environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

} // namespace

AppLanguage languageFor(const std::vector<std::string>& preferredLanguages) {
    for (const std::string& identifier : preferredLanguages) {
        if (const auto language = supportedLanguage(identifier)) {
            return *language;
        }
    }
    return AppLanguage::en;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> languages;
    std::string_view list = environmentValue("LANGUAGE");
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        // "ja_JP::en" yields "ja_JP" and "en": the empty piece between the colons gives no
        // language and is passed over.
        if (auto language = languageOfLocaleName(list.substr(0, colon))) {
            languages.push_back(std::move(*language));
        }
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    // The usual locale precedence: the first of these that is set decides, even when it is "C".
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string_view value = environmentValue(name);
        if (!value.empty()) {
            if (auto language = languageOfLocaleName(value)) {
                languages.push_back(std::move(*language));
            }
            // Stands outside the inner test on purpose: with LC_ALL=C and LANG=ja_JP.UTF-8,
            // nothing is added and LANG is not consulted.
            break;
        }
    }
    return languages;
}

AppLanguage language() {
    if (testingLanguage) {
        return *testingLanguage;
    }
    return languageFor(preferredLanguages());
}

std::string t(std::string_view key) {
    if (const std::string* text = find(language(), key)) {
        return *text;
    }
    if (const std::string* text = find(AppLanguage::en, key)) {
        return *text;
    }
    return std::string(key);
}

// Without arguments the text skips the scan, so "%%" stays doubled; with arguments it becomes a
// single "%".
std::string tf(std::string_view key, std::initializer_list<std::int64_t> args) {
    std::string text = t(key);
    if (args.size() == 0) {
        return text;
    }
    std::string out;
    // The 8 characters per argument are only an estimate; longer numbers just make the string
    // grow.
    out.reserve(text.size() + 8 * args.size());
    auto next = args.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            const char directive = text[i + 1];
            if (directive == '%') {
                out += '%';
                ++i;
                continue;
            }
            // With the single argument 3, "%d of %d" becomes "3 of %d": the second placeholder
            // fails this test and is copied by the line after the block. Arguments left over at
            // the end are ignored.
            if (directive == 'd' && next != args.end()) {
                out += NumberFormat::formatInteger(*next++);
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const std::vector<std::string>& keys() {
    return table().englishKeys;
}

// Does not fall back to English as t does, so a missing translation shows up as none.
std::optional<std::string> textIn(AppLanguage language, std::string_view key) {
    if (const std::string* text = find(language, key)) {
        return *text;
    }
    return std::nullopt;
}

} // namespace L10n
} // namespace vorlix
