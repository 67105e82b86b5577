/*
 * Checks where a Linux install keeps its data and its systemd user units, which files and commands
 * belong to the agent, and which command lines count as a running check. The location tests run
 * one table of variable values through the layout functions: the table gives the expected base
 * folder, one helper builds the environment and another joins the subfolder. Environment and home
 * are passed in as arguments, so these tests neither read nor change the real ones.
 */
#include "VorlixCore/system/InstallLayout.hpp"

#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The Linux layout (the build compiles InstallLayoutLinux.cpp on Linux only).
namespace vorlix {
namespace {

namespace fs = std::filesystem;

const fs::path kHome = "/home/ada";

struct XdgCase {
    const char* what;
    std::optional<std::string> value; // none: the variable is unset
    fs::path home;
    fs::path expectedBase; // empty: cannot be formed
};

// The same rule for both variables: an absolute value wins, anything else falls back to the
// home; with no home the fallback cannot be formed.
std::vector<XdgCase> xdgCases(const fs::path& fallbackInHome) {
    // A trailing slash makes a different fs::path, since /srv/xdg/ does not equal /srv/xdg, yet
    // joining vorlix to either gives /srv/xdg/vorlix.
    return {
        {"unset", std::nullopt, kHome, kHome / fallbackInHome},
        {"empty", "", kHome, kHome / fallbackInHome},
        {"relative", "share/here", kHome, kHome / fallbackInHome},
        {"dot-relative", "./xdg", kHome, kHome / fallbackInHome},
        {"absolute", "/srv/xdg", kHome, "/srv/xdg"},
        {"absolute, trailing slash", "/srv/xdg/", kHome, "/srv/xdg/"},
        {"absolute, no home", "/srv/xdg", fs::path(), "/srv/xdg"},
        {"unset, no home", std::nullopt, fs::path(), fs::path()},
        {"relative, no home", "share/here", fs::path(), fs::path()},
    };
}

// HOME holds a decoy that differs from the home passed as an argument, so a layout that read HOME
// instead would fail the fallback rows. An empty string in v still sets the variable; only none
// leaves it out.
Subprocess::Environment environmentWith(const char* variable, const std::optional<std::string>& v) {
    Subprocess::Environment env{{"HOME", "/ignored/the/home/is/passed/in"}};
    if (v) {
        env[variable] = *v;
    }
    return env;
}

// Keeps an empty base empty. Plain joining would turn it into the relative path vorlix, and the
// rows without a home would then expect a name under the working directory.
fs::path below(const fs::path& base, const fs::path& relative) {
    return base.empty() ? base : base / relative;
}

TEST(InstallLayout, DataHomesFollowXdgDataHome) {
    for (const XdgCase& c : xdgCases(".local/share")) {
        const Subprocess::Environment env = environmentWith("XDG_DATA_HOME", c.value);
        EXPECT_EQ(InstallLayout::defaultDataHome(env, c.home), below(c.expectedBase, "vorlix"))
            << c.what;
        EXPECT_EQ(InstallLayout::defaultTestDataHome(env, c.home),
                  below(c.expectedBase, "vorlix-test"))
            << c.what;
    }
}

TEST(InstallLayout, LaunchAgentsDirectoryIsTheSystemdUserUnitDirectory) {
    for (const XdgCase& c : xdgCases(".config")) {
        const Subprocess::Environment env = environmentWith("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(InstallLayout::launchAgentsDirectory(env, c.home),
                  below(c.expectedBase, "systemd/user"))
            << c.what;
    }
}

// With both variables set, a function reading the wrong one would return the other's folder; with
// one set, the other place must drop back to its default under the home.
TEST(InstallLayout, EachVariableMovesOnlyItsOwnPlace) {
    const Subprocess::Environment env{{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}};
    EXPECT_EQ(InstallLayout::defaultDataHome(env, kHome), fs::path("/d/vorlix"));
    EXPECT_EQ(InstallLayout::launchAgentsDirectory(env, kHome), fs::path("/c/systemd/user"));
    const Subprocess::Environment onlyConfig{{"XDG_CONFIG_HOME", "/c"}};
    EXPECT_EQ(InstallLayout::defaultDataHome(onlyConfig, kHome), kHome / ".local/share/vorlix");
    const Subprocess::Environment onlyData{{"XDG_DATA_HOME", "/d"}};
    EXPECT_EQ(InstallLayout::launchAgentsDirectory(onlyData, kHome),
              kHome / ".config/systemd/user");
}

TEST(InstallLayout, AgentFilesAreTheServiceThenItsTimer) {
    const std::string label(AgentLabel);
    EXPECT_EQ(InstallLayout::agentFileName(), label + ".service");
    const fs::path units = "/home/ada/.config/systemd/user";
    EXPECT_EQ(InstallLayout::agentFiles(units),
              (std::vector<fs::path>{units / (label + ".service"), units / (label + ".timer")}));
    EXPECT_EQ(InstallLayout::agentFiles(units).front(), units / InstallLayout::agentFileName())
        << "the agent file comes first";
    EXPECT_TRUE(InstallLayout::agentFiles(fs::path()).empty())
        << "no directory, no files (never names relative to the working directory)";
}

// An active timer could start the service again after a stop, so the timer goes first: disable
// --now both stops it and drops its enablement. Comparing the nested vectors fixes the order of
// the commands as well as their words.
TEST(InstallLayout, RemovalDisablesTheTimerThenStopsTheService) {
    const std::string label(AgentLabel);
    const std::vector<std::vector<std::string>> expected{
        {"systemctl", "--user", "disable", "--now", label + ".timer"},
        {"systemctl", "--user", "stop", label + ".service"},
    };
    EXPECT_EQ(InstallLayout::agentRemovalCommands(1000), expected);
    EXPECT_EQ(InstallLayout::agentRemovalCommands(0), expected) << "the user id plays no part";
}

TEST(InstallLayout, CheckInFlightPatternsFindEachFormOfARunningCheck) {
    const std::vector<std::string> patterns = InstallLayout::checkInFlightPatterns();
    // Stops the test if the list differs, as the table below is worked out for these three texts.
    ASSERT_EQ(patterns,
              (std::vector<std::string>{"vorlix.ts check", "MacOS/vorlix check", "/vorlix check"}));

    struct Case {
        const char* commandLine;
        bool inFlight;
    };
    // The slash in the last pattern marks the start of the program name: /usr/bin/notvorlix check
    // contains vorlix check but not /vorlix check, so it does not count. A bare vorlix check has
    // no slash and is not found either.
    for (const Case& c : {
             Case{"/usr/bin/node /opt/vorlix/vorlix.ts check", true},
             Case{"/Applications/Vorlix.app/Contents/MacOS/vorlix check --quiet", true},
             Case{"/usr/bin/vorlix check", true},
             Case{"/home/ada/.local/bin/vorlix check", true},
             Case{"/usr/bin/vorlix status", false},
             Case{"vorlix check", false},
             Case{"/usr/bin/notvorlix check", false},
             Case{"/usr/bin/vorlix-menubar", false},
         }) {
        ProcessInfo process;
        process.name = "vorlix";
        process.commandLine = c.commandLine;
        const bool any = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
            return ProcessMatcher({ProcessPattern::Kind::commandLine, p}).matches(process);
        });
        EXPECT_EQ(any, c.inFlight) << c.commandLine;
    }
}

} // namespace
} // namespace vorlix
