/*
 * Checks that each menu help text is looked up in the translation table at every call, and that
 * the help texts and the table's "help_" keys correspond one to one. A single table pairs each
 * text function with its key, and two tests walk it. The remaining tests cover the memory relief
 * texts, which depend on a swap limit and on a listed AI running, and which share wording with the
 * help texts.
 */
#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "VorlixCore/text/L10n.hpp"

#include "support/ScopedTestingLanguage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace vorlix {
namespace {

using testing::ScopedTestingLanguage;

// Holds a function instead of its result, so the text is fetched anew under each language. The
// member name only serves the failure message.
struct HelpRole {
    const char* member;
    std::string (*text)();
    const char* key;
};

// A new help text needs a row here, or RolesCoverEveryHelpKeyOnce fails as soon as its key is in
// the translation table.
const HelpRole helpRoles[] = {
    {"protectionOn", MenuHelpCopy::protectionOn, "help_protection_on"},
    {"protectionOff", MenuHelpCopy::protectionOff, "help_protection_off"},
    {"checksNotSetUp", MenuHelpCopy::checksNotSetUp, "help_checks_not_set_up"},
    {"startBackgroundChecks", MenuHelpCopy::startBackgroundChecks, "help_start_background_checks"},
    {"retainingMemory", MenuHelpCopy::retainingMemory, "help_retaining_memory"},
    {"unloadListedAI", MenuHelpCopy::unloadListedAI, "help_unload_listed_ai"},
    {"extraMemoryStatus", MenuHelpCopy::extraMemoryStatus, "help_extra_memory_status"},
    {"extraMemoryTip", MenuHelpCopy::extraMemoryTip, "help_extra_memory_tip"},
    {"loadMeter", MenuHelpCopy::loadMeter, "help_load_meter"},
    {"swapMeter", MenuHelpCopy::swapMeter, "help_swap_meter"},
    {"gpuMeter", MenuHelpCopy::gpuMeter, "help_gpu_meter"},
    {"protectionAppliesTo", MenuHelpCopy::protectionAppliesTo, "help_protection_applies_to"},
    {"setAside", MenuHelpCopy::setAside, "help_set_aside"},
    {"acknowledge", MenuHelpCopy::acknowledge, "help_acknowledge"},
    {"clearAllAside", MenuHelpCopy::clearAllAside, "help_clear_all_aside"},
    {"liveData", MenuHelpCopy::liveData, "help_live_data"},
    {"checkForUpdates", MenuHelpCopy::checkForUpdates, "help_check_for_updates"},
    {"autoUpdates", MenuHelpCopy::autoUpdates, "help_auto_updates"},
    {"openAtLogin", MenuHelpCopy::openAtLogin, "help_open_at_login"},
    {"reportProblem", MenuHelpCopy::reportProblem, "help_report_problem"},
    {"uninstall", MenuHelpCopy::uninstall, "help_uninstall"},
    {"quit", MenuHelpCopy::quit, "help_quit"},
};

// Switching the language between calls shows that nothing is cached.
TEST(MenuHelpCopy, EachRoleIsItsKeyInTheCurrentLanguage) {
    for (AppLanguage language : allAppLanguages) {
        // The guard needs a name: an unnamed temporary would be destroyed at the end of this
        // statement, before any text is read.
        ScopedTestingLanguage guard(language);
        for (const HelpRole& role : helpRoles) {
            const std::optional<std::string> expected = L10n::textIn(language, role.key);
            // Stops the test when a translation is absent, because the next line reads the
            // optional's value.
            ASSERT_TRUE(expected) << role.key;
            EXPECT_EQ(role.text(), *expected) << toString(language) << " " << role.member;
        }
    }
}

TEST(MenuHelpCopy, RolesCoverEveryHelpKeyOnce) {
    std::set<std::string> roleKeys;
    for (const HelpRole& role : helpRoles) {
        // insert reports false for a key that is already there. The set comparison below would
        // hide such a repeated row.
        EXPECT_TRUE(roleKeys.insert(role.key).second) << role.key;
    }
    std::set<std::string> helpKeys;
    for (const std::string& key : L10n::keys()) {
        if (key.starts_with("help_")) {
            helpKeys.insert(key);
        }
    }
    // Equality works in both directions: it finds a key without a function and a function whose
    // key is not in the table.
    EXPECT_EQ(roleKeys, helpKeys);
}

TEST(MemoryReliefCopy, SwapIsCriticalOnlyAboveNinetyPercent) {
    struct Case {
        std::optional<double> pct;
        bool critical;
    };
    // The limit itself is not critical, only values above it. NaN is not above anything and so
    // counts as not critical, like an absent value, while infinity is critical.
    const Case cases[] = {
        {std::nullopt, false},
        {0.0, false},
        {89.99, false},
        {90.0, false},
        {90.01, true},
        {100.0, true},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MemoryReliefCopy::isSwapCritical(c.pct), c.critical)
            << (c.pct ? std::to_string(*c.pct) : std::string("absent"));
    }
}

TEST(MemoryReliefCopy, LiveTipNeedsCriticalSwapAndARunningListedAI) {
    for (AppLanguage language : allAppLanguages) {
        ScopedTestingLanguage guard(language);
        const std::string tip = *L10n::textIn(language, "help_extra_memory_tip");
        // Both conditions are needed. Otherwise the result is an absent value, not an empty text,
        // so a caller can tell that there is no tip to show.
        EXPECT_EQ(MemoryReliefCopy::liveTip(true, true), tip) << toString(language);
        EXPECT_EQ(MemoryReliefCopy::liveTip(true, false), std::nullopt);
        EXPECT_EQ(MemoryReliefCopy::liveTip(false, true), std::nullopt);
        EXPECT_EQ(MemoryReliefCopy::liveTip(false, false), std::nullopt);
    }
}

TEST(MemoryReliefCopy, SharesItsTextsWithTheHelpCopy) {
    for (AppLanguage language : allAppLanguages) {
        ScopedTestingLanguage guard(language);
        // The two classes must give the same words in every language, so a text changed in only
        // one of them fails here.
        EXPECT_EQ(MemoryReliefCopy::tip(), MenuHelpCopy::extraMemoryTip()) << toString(language);
        EXPECT_EQ(MemoryReliefCopy::checksNotSetUpDetail(), MenuHelpCopy::checksNotSetUp())
            << toString(language);
    }
}

} // namespace
} // namespace vorlix
