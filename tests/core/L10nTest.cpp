/*
 * Checks how the interface language is chosen and how its texts are looked up, formatted and
 * worded. The tests follow the choice from the locale variables (preferredLanguages) over the pick
 * among them (languageFor) to language(), which a testing language overrides; t and tf answer in
 * that language, while textIn takes one as an argument. The environment and the testing language
 * outlive a single test, so they are changed through guards that end with their scope. The table
 * tests compare the languages with English key by key, and several pair columns with
 * allAppLanguages by position, so its order matters.
 */
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/L10nTable.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include "support/ScopedTestingLanguage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

namespace vorlix {
namespace {

using testing::ScopedTestingLanguage;

// Sets (or, for none, unsets) the locale variables for one test and puts the previous values
// back afterwards.
class ScopedLocaleEnvironment {
public:
    // None unsets the variable, while an empty string sets it to nothing. The tests need both, as
    // an empty LC_ALL has its own row.
    struct Values {
        std::optional<std::string> language;
        std::optional<std::string> lcAll;
        std::optional<std::string> lcMessages;
        std::optional<std::string> lang;
    };

    // Touches all four variables even when a value is none, so locale settings of the machine
    // running the tests cannot leak into the result.
    explicit ScopedLocaleEnvironment(const Values& values) {
        apply("LANGUAGE", values.language);
        apply("LC_ALL", values.lcAll);
        apply("LC_MESSAGES", values.lcMessages);
        apply("LANG", values.lang);
    }
    // Undoes the changes from last to first, so that a name saved twice would still end at its
    // oldest value. A variable that was unset before is unset again rather than left empty.
    ~ScopedLocaleEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            set(it->first.c_str(), it->second);
        }
    }
    // A copy would restore the same saved values a second time, possibly over the changes of a
    // later guard.
    ScopedLocaleEnvironment(const ScopedLocaleEnvironment&) = delete;
    ScopedLocaleEnvironment& operator=(const ScopedLocaleEnvironment&) = delete;

private:
    void apply(const char* name, const std::optional<std::string>& value) {
        // The pointer from getenv may stop being valid once setenv changes the variable, so the
        // text is copied into saved_ before set runs.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        set(name, value);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    // One entry per applied variable, in order of change; none as the value records that the
    // variable was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The "%" directives of a text in order, e.g. {"%d", "%%"}.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Takes two characters at a time, so %% counts as one directive: "%%d" gives {"%%"}, not
        // {"%%", "%d"}. A % at the very end gives just "%", because substr stops at the end of the
        // text.
        if (text[i] == '%') {
            found.emplace_back(text.substr(i, 2));
            ++i;
        }
    }
    return found;
}

TEST(AppLanguage, RawValuesAndLocaleIdentifiers) {
    // The raw value and the locale identifier are separate names: tl is fil as a locale, and
    // zhHans gains a hyphen. Only the raw value is read back by parseAppLanguage.
    struct Case {
        AppLanguage language;
        std::string_view raw;
        std::string_view locale;
    };
    const Case cases[] = {
        {AppLanguage::en, "en", "en"},
        {AppLanguage::ja, "ja", "ja"},
        {AppLanguage::tl, "tl", "fil"},
        {AppLanguage::zhHans, "zhHans", "zh-Hans"},
        {AppLanguage::zhHant, "zhHant", "zh-Hant"},
        {AppLanguage::ko, "ko", "ko"},
    };
    // Guards the index into allAppLanguages below, and makes a newly added language fail here
    // until it has a row. Later tests count on the order checked in the loop when they pair
    // columns with languages.
    ASSERT_EQ(std::size(cases), allAppLanguages.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(allAppLanguages[i], c.language) << "order of the languages at " << i;
        EXPECT_EQ(toString(c.language), c.raw);
        EXPECT_EQ(localeIdentifier(c.language), c.locale);
        EXPECT_EQ(parseAppLanguage(c.raw), c.language);
    }
}

TEST(AppLanguage, ParseAcceptsOnlyTheExactRawValues) {
    // The whole text must match, upper and lower case included. fil and zh-Hans are locale
    // identifiers, not raw values, so they are refused too.
    for (std::string_view raw :
         {"", "EN", "Ja", "fil", "zh-Hans", "zh-hant", "zhhans", " ko", "de"}) {
        EXPECT_EQ(parseAppLanguage(raw), std::nullopt) << raw;
    }
}

TEST(L10nLanguageChoice, FirstSupportedIdentifierWins) {
    struct Case {
        std::vector<std::string> preferred;
        AppLanguage expected;
    };
    // Chinese is Traditional for Hant, TW, HK and MO, and Simplified for the other forms listed, a
    // plain zh included. Unsupported identifiers are passed over, so {"de-DE", "ja-JP"} gives
    // Japanese, and English is the answer when nothing is left. {"en-GB", "ja"} is English for
    // another reason: en-GB is itself a match and comes first.
    const Case cases[] = {
        {{"zh-TW"}, AppLanguage::zhHant},
        {{"zh_Hant_HK"}, AppLanguage::zhHant},
        {{"zh-HK"}, AppLanguage::zhHant},
        {{"zh-MO"}, AppLanguage::zhHant},
        {{"zh-Hant"}, AppLanguage::zhHant},
        {{"zh-Hans-CN"}, AppLanguage::zhHans},
        {{"zh"}, AppLanguage::zhHans},
        {{"zh_CN"}, AppLanguage::zhHans},
        {{"zh-SG"}, AppLanguage::zhHans},
        {{"fil-PH"}, AppLanguage::tl},
        {{"tl"}, AppLanguage::tl},
        {{"FIL"}, AppLanguage::tl},
        {{"EN-us"}, AppLanguage::en},
        {{"ja_JP"}, AppLanguage::ja},
        {{"ko-KR"}, AppLanguage::ko},
        {{"de-DE", "ja-JP"}, AppLanguage::ja},
        {{"de-DE", "fr-FR"}, AppLanguage::en},
        {{"en-GB", "ja"}, AppLanguage::en},
        {{"", "C", "ko"}, AppLanguage::ko},
        {{}, AppLanguage::en},
    };
    for (const Case& c : cases) {
        // Brackets round each identifier keep an empty one visible in a failure message, as in
        // [][C][ko].
        std::string shown;
        for (const std::string& id : c.preferred) {
            shown += "[" + id + "]";
        }
        EXPECT_EQ(L10n::languageFor(c.preferred), c.expected) << shown;
    }
}

TEST(L10nLanguageChoice, PreferredLanguagesReadTheLocaleEnvironment) {
    using Values = ScopedLocaleEnvironment::Values;
    struct Case {
        const char* what;
        Values env;
        std::vector<std::string> expected;
    };
    // Items of LANGUAGE come first, then one value from LC_ALL, LC_MESSAGES or LANG, the first
    // that is not empty. That value is settled before C is dropped: C.UTF-8 in LC_ALL loses its
    // charset and is skipped as C, but ja_JP.UTF-8 in LANG does not step in, which leaves an empty
    // list.
    const Case cases[] = {
        {"nothing set", {}, {}},
        {"LANGUAGE list then LANG",
         {"ja_JP:en", std::nullopt, std::nullopt, "de_DE.UTF-8"},
         {"ja_JP", "en", "de_DE"}},
        {"empty LANGUAGE items are skipped",
         {"::fr:", std::nullopt, std::nullopt, std::nullopt},
         {"fr"}},
        {"C and POSIX are skipped", {"C:POSIX:ko", std::nullopt, std::nullopt, "POSIX"}, {"ko"}},
        {"LC_ALL comes before LC_MESSAGES and LANG",
         {std::nullopt, "ko_KR.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8"},
         {"ko_KR"}},
        {"empty LC_ALL falls through to LC_MESSAGES",
         {"", "", "zh_TW.Big5", "de_DE.UTF-8"},
         {"zh_TW"}},
        {"a C locale in LC_ALL decides, even over LANG",
         {std::nullopt, "C.UTF-8", std::nullopt, "ja_JP.UTF-8"},
         {}},
        {"charset and modifier are dropped",
         {"sr_RS@latin", std::nullopt, std::nullopt, "de_DE.ISO-8859-15@euro"},
         {"sr_RS", "de_DE"}},
    };
    for (const Case& c : cases) {
        // Built inside the loop so that the old values are back before the next row is applied.
        ScopedLocaleEnvironment env(c.env);
        EXPECT_EQ(L10n::preferredLanguages(), c.expected) << c.what;
    }
}

TEST(L10nLanguageChoice, TestingLanguageOverridesTheSystemUntilReset) {
    ScopedLocaleEnvironment env({"ja_JP", std::nullopt, std::nullopt, "ja_JP.UTF-8"});
    {
        // This guard ends with the inner block, so the Korean override is over before the system
        // language is looked at.
        ScopedTestingLanguage korean(AppLanguage::ko);
        EXPECT_EQ(L10n::language(), AppLanguage::ko);
        EXPECT_EQ(L10n::t("quit"), "Vorlix 종료");
    }
    // With no testing language the choice falls to the environment, here ja_JP in both LANGUAGE
    // and LANG.
    ScopedTestingLanguage none(std::nullopt);
    EXPECT_EQ(L10n::language(), AppLanguage::ja);
    EXPECT_EQ(L10n::t("quit"), "Vorlixを終了");
}

TEST(L10nLanguageChoice, SystemWithoutSupportedLanguageGivesEnglish) {
    // Nothing here leads to a supported language: de and fr are not among them, and C is skipped.
    ScopedLocaleEnvironment env({"de:fr", std::nullopt, std::nullopt, "C"});
    ScopedTestingLanguage none(std::nullopt);
    EXPECT_EQ(L10n::language(), AppLanguage::en);
    EXPECT_EQ(L10n::t("quit"), "Quit Vorlix");
}

TEST(L10nLookup, TextOfTheCurrentLanguage) {
    for (AppLanguage language : allAppLanguages) {
        ScopedTestingLanguage guard(language);
        for (const std::string& key : L10n::keys()) {
            // t returns a plain string and falls back to the key, whereas textIn returns none for
            // a missing text. Wrapping the result of t makes such a fallback show up as a
            // mismatch.
            EXPECT_EQ(std::optional(L10n::t(key)), L10n::textIn(language, key))
                << toString(language) << " " << key;
        }
    }
}

TEST(L10nLookup, UnknownKeyYieldsItselfInEveryLanguage) {
    for (AppLanguage language : allAppLanguages) {
        ScopedTestingLanguage guard(language);
        // t and tf hand the key back as the text, so a caller cannot tell a missing key from a
        // real text through them; textIn can, by returning none.
        EXPECT_EQ(L10n::t("no_such_key"), "no_such_key");
        EXPECT_EQ(L10n::tf("no_such_key"), "no_such_key");
        EXPECT_EQ(L10n::t(""), "");
        EXPECT_EQ(L10n::textIn(language, "no_such_key"), std::nullopt);
    }
}

TEST(L10nFormat, TableTextsWithArguments) {
    struct Case {
        AppLanguage language;
        std::string_view key;
        std::initializer_list<std::int64_t> args;
        std::string_view expected;
    };
    // args does not own its numbers. The braces build them in place, so they live as long as this
    // local array; a std::vector of Case would keep copies whose numbers are gone once the vector
    // is built.
    const Case cases[] = {
        {AppLanguage::en, "set_aside_heading", {3}, "SET ASIDE (3)"},
        {AppLanguage::en, "clear_all_n", {2}, "Clear all (2)"},
        {AppLanguage::en, "clear_all_n", {-7}, "Clear all (-7)"},
        {AppLanguage::en, "set_aside_heading", {12345678}, "SET ASIDE (12345678)"},
        {AppLanguage::en, "protection_on", {}, "Protection On"},
        {AppLanguage::ja, "set_aside_heading", {5}, "除外 (5)"},
        {AppLanguage::tl, "set_aside_heading", {1}, "ITABI (1)"},
        {AppLanguage::ko, "set_aside_heading", {0}, "제외 (0)"},
        {AppLanguage::ja, "protection_on", {}, "Protection オン"},
    };
    for (const Case& c : cases) {
        ScopedTestingLanguage guard(c.language);
        EXPECT_EQ(L10n::tf(c.key, c.args), c.expected) << toString(c.language) << " " << c.key;
    }
    ScopedTestingLanguage english(AppLanguage::en);
    // The lowest value has no positive counterpart in 64 bits, so code that negates a number
    // before printing its digits would overflow here.
    EXPECT_EQ(L10n::tf("set_aside_heading", {std::numeric_limits<std::int64_t>::min()}),
              "SET ASIDE (-9223372036854775808)");
}

// An unknown key is its own text, which lets the formatter be driven with any text.
TEST(L10nFormat, FormatterRules) {
    struct Case {
        std::string_view text;
        std::initializer_list<std::int64_t> args;
        std::string_view expected;
    };
    // Arguments fill %d from left to right: with {1}, "%d of %d" gives "1 of %d", and surplus
    // arguments are dropped. %s stays as it is and uses up no argument, so "%s and %d" gives "%s
    // and 1". With no arguments the text comes back untouched, which is why 100%% keeps both signs
    // in that row but becomes 100% once an argument is given.
    const Case cases[] = {
        {"%d of %d", {1, 2}, "1 of 2"},
        {"%d of %d", {1}, "1 of %d"},
        {"%d%d", {4, 2}, "42"},
        {"only %d", {1, 2, 3}, "only 1"},
        {"100%% at %d", {5}, "100% at 5"},
        {"%d%%", {9}, "9%"},
        {"%%d", {9}, "%d"},
        {"no directive", {1}, "no directive"},
        {"%s and %d", {1}, "%s and 1"},
        {"ends with %", {1}, "ends with %"},
        {"100%% stays doubled", {}, "100%% stays doubled"},
        {"%d untouched", {}, "%d untouched"},
    };
    ScopedTestingLanguage english(AppLanguage::en);
    for (const Case& c : cases) {
        // Works only while none of these texts is a key of the table, since a real key would be
        // swapped for its own text.
        EXPECT_EQ(L10n::tf(c.text, c.args), c.expected) << c.text;
    }
}

class StringTable : public ::testing::Test {
protected:
    // Gives none for an unknown key, so the tests dereference the result only for keys taken from
    // L10n::keys().
    static std::optional<std::string> english(std::string_view key) {
        return L10n::textIn(AppLanguage::en, key);
    }
};

TEST_F(StringTable, EnglishListsEveryKeyTheMenuUses) {
    // Names and order are both pinned, so adding, removing or moving a key means editing this list
    // too.
    const std::vector<std::string> expected = {
        "protection_applies_to",
        "protection_targets",
        "only_listed_ai",
        "live_data",
        "check_for_updates",
        "report_problem",
        "uninstall",
        "quit",
        "updates_not_configured",
        "start_background_checks",
        "unload_listed_ai",
        "load",
        "swap",
        "extra_memory_on_disk",
        "gpu_meter",
        "gpu_asleep",
        "help_gpu_meter",
        "extra_on",
        "protection_on",
        "protection_off",
        "checks_not_set_up",
        "retaining_memory_on",
        "retaining_memory",
        "checking_in_a_moment",
        "checking_now",
        "cadence_quiet",
        "set_aside_heading",
        "acknowledge",
        "acknowledging",
        "clear_all_n",
        "open_at_login_on",
        "open_at_login_off",
        "auto_updates_on",
        "auto_updates_off",
        "help_protection_on",
        "help_protection_off",
        "help_checks_not_set_up",
        "help_start_background_checks",
        "help_retaining_memory",
        "help_unload_listed_ai",
        "help_extra_memory_status",
        "help_extra_memory_tip",
        "help_load_meter",
        "help_swap_meter",
        "help_protection_applies_to",
        "help_set_aside",
        "help_acknowledge",
        "help_clear_all_aside",
        "help_live_data",
        "help_check_for_updates",
        "help_auto_updates",
        "help_open_at_login",
        "help_report_problem",
        "help_uninstall",
        "help_quit",
        "uninstall_package_note",
    };
    EXPECT_EQ(L10n::keys(), expected);
}

TEST_F(StringTable, EveryLanguageListsEachEnglishKeyExactlyOnce) {
    const std::vector<std::string>& englishKeys = L10n::keys();
    for (AppLanguage language : allAppLanguages) {
        std::vector<std::string> listed;
        // Reads the raw entries, as a lookup by key returns a single text and would hide a
        // repeated key.
        for (const auto& entry : L10nTable::entries(language)) {
            listed.emplace_back(entry.key);
        }
        // A set drops repeats, so a smaller size means that some key is listed twice. The
        // comparison after it also demands the same order as in English.
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size())
            << toString(language) << " repeats a key";
        EXPECT_EQ(listed, englishKeys) << toString(language);
    }
}

TEST_F(StringTable, TextsAreWellFormed) {
    // The meter words whose text is the key itself; anywhere else a text equal to its key is a
    // key copied in place of a text.
    const std::set<std::pair<AppLanguage, std::string>> textIsKey = {{AppLanguage::en, "load"},
                                                                     {AppLanguage::en, "swap"},
                                                                     {AppLanguage::tl, "load"},
                                                                     {AppLanguage::tl, "swap"}};
    for (AppLanguage language : allAppLanguages) {
        for (const std::string& key : L10n::keys()) {
            const std::optional<std::string> text = L10n::textIn(language, key);
            // Ends the test on a missing text, because the lines below dereference it.
            ASSERT_TRUE(text) << toString(language) << " " << key;
            const std::string where = std::string(toString(language)) + " " + key;
            EXPECT_FALSE(text->empty()) << where;
            if (!textIsKey.contains({language, key})) {
                EXPECT_NE(*text, key) << where;
            }
            EXPECT_TRUE(isValidUtf8(*text)) << where;
            // The same directives in the same order keep tf working in each language: a text
            // lacking %d would lose its number, and an extra one would be left on screen as %d.
            EXPECT_EQ(placeholders(*text), placeholders(*english(key))) << where;
            // These two words stay in Latin letters, so a text must contain them wherever its
            // English text does.
            for (std::string_view word : {"Protection", "Vorlix"}) {
                if (english(key)->find(word) != std::string::npos) {
                    EXPECT_NE(text->find(word), std::string::npos) << where << " lacks " << word;
                }
            }
        }
    }
}

TEST_F(StringTable, OtherLanguagesAreTranslated) {
    // Tagalog keeps the English On / Off and the English technical words load and swap.
    const std::set<std::string> tagalogSameAsEnglish = {"protection_on", "protection_off",
                                                        "extra_on", "load", "swap"};
    // GPU is the word for it in every one of these languages.
    const std::set<std::string> sameInEveryLanguage = {"gpu_meter"};
    for (AppLanguage language : allAppLanguages) {
        if (language == AppLanguage::en) {
            continue;
        }
        for (const std::string& key : L10n::keys()) {
            // Allows a match without demanding one, so translating an excepted text later does not
            // fail here.
            const bool mayMatch =
                (language == AppLanguage::tl && tagalogSameAsEnglish.contains(key)) ||
                sameInEveryLanguage.contains(key);
            if (!mayMatch) {
                EXPECT_NE(L10n::textIn(language, key), english(key))
                    << toString(language) << " " << key << " is untranslated";
            }
        }
    }
}

TEST_F(StringTable, ThreeDotsOnlyInEnglishAndTagalog) {
    for (AppLanguage language :
         {AppLanguage::ja, AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::ko}) {
        for (const std::string& key : L10n::keys()) {
            // Looks for three separate dots; the single character … has other bytes and passes.
            EXPECT_EQ(L10n::textIn(language, key)->find("..."), std::string::npos)
                << toString(language) << " " << key;
        }
    }
    // English uses both forms, three dots in one text and the single character in others, so these
    // are pinned exactly.
    EXPECT_EQ(english("check_for_updates"), "Check for Updates...");
    EXPECT_EQ(english("uninstall"), "Uninstall…");
    EXPECT_EQ(english("acknowledging"), "Acknowledging…");
}

// Terms that read wrongly in a language and were replaced; none may come back in any text.
TEST_F(StringTable, MisleadingTermsAreGone) {
    struct Case {
        AppLanguage language;
        std::string_view term;
        const char* why;
    };
    const Case cases[] = {
        {AppLanguage::tl, "karga", "Filipino interfaces keep the English word load"},
        {AppLanguage::tl, "Karga", "Filipino interfaces keep the English word load"},
        {AppLanguage::tl, "pagaan", "reads as making things easy for the AI"},
        {AppLanguage::ko, "문제 신고", "reads as filing a complaint; the usual term is 문제 보고"},
        {AppLanguage::ko, "완화", "reads as giving the AI relief"},
        {AppLanguage::zhHans, "卸下", "unloading models from memory is 卸载"},
        {AppLanguage::zhHant, "置換", "reads as replace; swap is 交換記憶體"},
        {AppLanguage::ja, "保留", "reads as deferred, not held in place"},
        {AppLanguage::ja, "保護判断", "the feature word Protection stays untranslated"},
        {AppLanguage::zhHans, "保护决策", "the feature word Protection stays untranslated"},
        {AppLanguage::zhHant, "保護決策", "the feature word Protection stays untranslated"},
        {AppLanguage::ko, "보호 판단", "the feature word Protection stays untranslated"},
    };
    // find compares bytes and so minds upper and lower case, which is why karga has two rows. It
    // also matches inside longer words, so a term is caught with prefixes or endings attached.
    for (const Case& c : cases) {
        for (const std::string& key : L10n::keys()) {
            EXPECT_EQ(L10n::textIn(c.language, key)->find(c.term), std::string::npos)
                << toString(c.language) << " " << key << " uses " << c.term << ": " << c.why;
        }
    }
}

// A term the English uses in several texts is rendered one way in each language, so the help
// texts read as speaking about the same thing.
TEST_F(StringTable, RecurringTermsAreRenderedTheSameEverywhere) {
    struct Case {
        // Terms in one row share a rendering: a text with either "ease listed AI" or "pace listed
        // AI" must contain pabagal in Tagalog. The renderings are fragments, since the terms sit
        // inside longer sentences.
        std::initializer_list<std::string_view> englishTerms;
        std::array<std::string_view, 5> rendering; // ja, tl, zhHans, zhHant, ko
    };
    const Case cases[] = {
        // A check for runaway looping processes, not a plain loop or periodic check.
        {{"looper check"},
         {"暴走ループ", "looper check", "失控循环进程", "失控迴圈處理程序", "폭주 루프 프로세스"}},
        {{"Protect decisions"},
         {"Protection 判断", "desisyon ng Protection", "Protection 决策", "Protection 決策",
          "Protection 판단"}},
        {{"in place"}, {"その場で一時停止", "sa puwesto", "原地暂停", "原地暫停", "제자리에 멈춰"}},
        // Slowing the AI process down, not giving it relief.
        {{"ease listed AI", "pace listed AI"},
         {"対象AIのペースを抑え", "pabagal", "调节所列 AI", "調節所列 AI", "AI 속도를 조절"}},
        {{"Unload listed AI"},
         {"対象AIをアンロード", "I-unload ang nakalistang AI", "卸载所列 AI", "卸載所列 AI",
          "목록의 AI 언로드"}},
    };
    for (const Case& c : cases) {
        for (std::string_view term : c.englishTerms) {
            // Counts the English texts that use this term. Without the check after the loop,
            // rewording the English could leave nothing to compare, and the test would pass
            // without testing anything.
            std::size_t used = 0;
            for (const std::string& key : L10n::keys()) {
                if (english(key)->find(term) == std::string::npos) {
                    continue;
                }
                ++used;
                for (std::size_t i = 0; i < c.rendering.size(); ++i) {
                    // English stands first in allAppLanguages and has no column here, so column 0
                    // belongs to language 1, Japanese, and column 4 to language 5, Korean.
                    const AppLanguage language = allAppLanguages[i + 1];
                    EXPECT_NE(L10n::textIn(language, key)->find(c.rendering[i]), std::string::npos)
                        << toString(language) << " " << key << " lacks " << c.rendering[i]
                        << " for " << term;
                }
            }
            EXPECT_GE(used, 1u) << term << " no longer occurs in English";
        }
    }
}

// Swap is memory on disk; a bare 交换 / 交換 reads as exchange. Every mention carries its noun
// (memory, or file for the swap file), the bare meter label included.
TEST_F(StringTable, ChineseSwapIsAlwaysSwapMemory) {
    struct Case {
        AppLanguage language;
        std::string_view stem;
        std::string_view label;
        std::array<std::string_view, 2> nouns;
    };
    const Case cases[] = {
        {AppLanguage::zhHans, "交换", "交换内存", {"内存", "文件"}},
        {AppLanguage::zhHant, "交換", "交換記憶體", {"記憶體", "檔案"}},
    };
    for (const Case& c : cases) {
        // The meter label must equal this text exactly; the loop below only asks that one of the
        // nouns follows the stem.
        EXPECT_EQ(L10n::textIn(c.language, "swap"), std::string(c.label));
        for (const std::string& key : L10n::keys()) {
            // Kept as a named string because rest is a view into it.
            const std::string text = *L10n::textIn(c.language, key);
            // Visits each place where the stem occurs, so one good mention cannot hide a bare one.
            // Going on from at + 1 lands inside a multi-byte character, but UTF-8 allows no match
            // to begin there, so no false hit arises.
            for (std::size_t at = text.find(c.stem); at != std::string::npos;
                 at = text.find(c.stem, at + 1)) {
                // Begins right after the stem: in 交换内存 the stem takes bytes 0 to 5, so rest is 内存
                // and passes, while a text ending in 交换 leaves rest empty and fails.
                const std::string_view rest = std::string_view(text).substr(at + c.stem.size());
                EXPECT_TRUE(rest.starts_with(c.nouns[0]) || rest.starts_with(c.nouns[1]))
                    << toString(c.language) << " " << key << " has a bare " << c.stem;
            }
        }
    }
}

TEST_F(StringTable, MendedShortLabels) {
    struct Case {
        AppLanguage language;
        std::string_view key;
        std::string_view text;
    };
    // TextsAreWellFormed merely permits the Tagalog load to equal its key; here it has to.
    const Case cases[] = {
        {AppLanguage::tl, "load", "load"},
        {AppLanguage::ko, "report_problem", "문제 보고"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(L10n::textIn(c.language, c.key), std::string(c.text))
            << toString(c.language) << " " << c.key;
    }
}

TEST_F(StringTable, SampleRowsAreExact) {
    using Row = std::array<std::string_view, 6>; // en, ja, tl, zhHans, zhHant, ko
    // Texts are compared as stored, so %d is still in them; textIn fills in no numbers.
    const std::pair<std::string_view, Row> rows[] = {
        {"set_aside_heading",
         {"SET ASIDE (%d)", "除外 (%d)", "ITABI (%d)", "暂存 (%d)", "暫存 (%d)", "제외 (%d)"}},
        {"protection_on",
         {"Protection On", "Protection オン", "Protection On", "Protection 开", "Protection 開",
          "Protection 켜짐"}},
        {"quit",
         {"Quit Vorlix", "Vorlixを終了", "Isara ang Vorlix", "退出 Vorlix", "結束 Vorlix",
          "Vorlix 종료"}},
        {"check_for_updates",
         {"Check for Updates...", "アップデートを確認…", "Tingnan ang Updates...", "检查更新…",
          "檢查更新…", "업데이트 확인…"}},
    };
    for (const auto& [key, row] : rows) {
        // One index serves both lists, so a Row holds one text per language in the order of
        // allAppLanguages. A further language needs a wider Row, or row[i] would run past its end.
        for (std::size_t i = 0; i < allAppLanguages.size(); ++i) {
            EXPECT_EQ(L10n::textIn(allAppLanguages[i], key), std::string(row[i]))
                << toString(allAppLanguages[i]) << " " << key;
        }
    }
}

} // namespace
} // namespace vorlix
