// The real vorlix-bar program against the panel fixtures: the data home and the agent found from
// the environment as the app finds them, the age of the last check judged at --now, and the
// fixture's recorded measurement in the strip (--no-live).

#include "VorlixCore/system/Subprocess.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(VORLIX_FIXTURES_DIR) / "panel";
constexpr const char* fixtureNow = "2026-03-14T09:41:30Z";

Subprocess::Result runBar(const std::vector<std::string>& arguments,
                          const Subprocess::Environment& env) {
    Subprocess::Options options;
    options.environment = env;
    options.timeout = std::chrono::seconds(20);
    return Subprocess::run(VORLIX_BAR_PROGRAM, arguments, options);
}

struct FixtureCase {
    std::string name;
    std::string fixture;
    std::string now = fixtureNow;
    // Extra variables; the fixture's data home is given by VORLIX_HOME unless `viaXdg`.
    Subprocess::Environment extraEnv{};
    bool viaXdg = false;
    std::string text{};
    std::string cssClass{};
    std::string alt{};
    std::optional<int> percentage{};
    std::string polybarColour{};
};

class BarProgramFixtures : public ::testing::Test {
protected:
    testing::TempDir temp;

    // The fixture's home when it has one, else an empty one: the caller's own never decides.
    Subprocess::Environment environmentFor(const FixtureCase& c) {
        const fs::path fixtureHome = fixtures / c.fixture / "home";
        const fs::path home = fs::exists(fixtureHome) ? fixtureHome : temp / "empty-home";
        fs::create_directories(home);
        Subprocess::Environment env = {{"HOME", home.string()}, {"LANGUAGE", "en"}};
        if (c.viaXdg) {
            // The default data home under $XDG_DATA_HOME, as the app's resolver forms it.
            const fs::path xdg = temp / (c.name + "-xdg");
            fs::create_directories(xdg);
            fs::create_directory_symlink(fixtures / c.fixture / "data", xdg / "vorlix");
            env["XDG_DATA_HOME"] = xdg.string();
        } else {
            env["VORLIX_HOME"] = (fixtures / c.fixture / "data").string();
        }
        for (const auto& [key, value] : c.extraEnv) {
            env[key] = value;
        }
        return env;
    }
};

TEST_F(BarProgramFixtures, OnceShowsEachFixturesWordsTintIconAndLoad) {
    const std::vector<FixtureCase> cases = {
        {"not-set-up",
         "checks-not-set-up",
         fixtureNow,
         {},
         false,
         "Checks not set up 18% · 512M Checking in a moment.",
         "waiting",
         "stale",
         18,
         "#8E8A84"},
        {"off",
         "off-set-aside",
         fixtureNow,
         {},
         false,
         "Protection Off 76% · 15G",
         "unprotected",
         "watch",
         76,
         "#F09A74"},
        {"holding",
         "protect-holding",
         fixtureNow,
         {},
         false,
         "On 100% · 3.1G",
         "protect",
         "protect",
         100,
         "#E19A3C"},
        // 91 s after the last check (09:41:07) the check is overdue; the icon is not stale yet.
        {"holding-overdue",
         "protect-holding",
         "2026-03-14T09:42:38Z",
         {},
         false,
         "On 100% · 3.1G Checking in a moment.",
         "protect",
         "protect",
         100,
         "#E19A3C"},
        // The same data home found as the default one under $XDG_DATA_HOME.
        {"holding-xdg",
         "protect-holding",
         fixtureNow,
         {},
         true,
         "On 100% · 3.1G",
         "protect",
         "protect",
         100,
         "#E19A3C"},
        // The agent is looked for where $XDG_CONFIG_HOME puts it: none there means no agent, so
        // the word asks for setup while the tint still says protection is off.
        {"off-no-agent",
         "off-set-aside",
         fixtureNow,
         {{"XDG_CONFIG_HOME", "/nonexistent"}},
         false,
         "Checks not set up 76% · 15G",
         "unprotected",
         "watch",
         76,
         "#F09A74"},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Subprocess::Environment env = environmentFor(c);
        const Subprocess::Result waybar = runBar({"--once", "--no-live", "--now", c.now}, env);
        ASSERT_TRUE(waybar.succeeded());
        ASSERT_FALSE(waybar.output.empty());
        EXPECT_EQ(waybar.output.back(), '\n');
        EXPECT_EQ(waybar.output.find('\n'), waybar.output.size() - 1) << "one line only";
        const nlohmann::json line = nlohmann::json::parse(waybar.output);
        EXPECT_EQ(line.at("text"), c.text);
        EXPECT_EQ(line.at("class"), c.cssClass);
        EXPECT_EQ(line.at("alt"), c.alt);
        if (c.percentage) {
            EXPECT_EQ(line.at("percentage"), *c.percentage);
        } else {
            EXPECT_FALSE(line.contains("percentage"));
        }
        EXPECT_FALSE(line.at("tooltip").get<std::string>().empty());

        const Subprocess::Result polybar =
            runBar({"--once", "--no-live", "--now", c.now, "--format", "polybar"}, env);
        ASSERT_TRUE(polybar.succeeded());
        EXPECT_EQ(polybar.output, "%{F" + c.polybarColour + "}" + c.text + "%{F-}\n");
    }
}

TEST_F(BarProgramFixtures, TooltipCarriesTheHeadlineThenTheDetail) {
    const Subprocess::Environment env = environmentFor({"holding", "protect-holding"});
    const Subprocess::Result got = runBar({"--once", "--no-live", "--now", fixtureNow}, env);
    ASSERT_TRUE(got.succeeded());
    const std::string tooltip = nlohmann::json::parse(got.output).at("tooltip");
    EXPECT_EQ(tooltip, "Holding until pressure drops. The machine is not fighting the AI for "
                       "CPU.\nload 100% · swap 3.1 GB (38%). Holding until pressure drops. The "
                       "machine is not fighting the AI for CPU.");
}

// The program looks at the state lock of the data home it found, as the app does: held by a
// checker at work (here this test, which is none of the commands that take it for anything
// else), the strip says a check is running; free, it does not.
TEST_F(BarProgramFixtures, StateLockHeldShowsARunningCheck) {
    const fs::path data = temp.path() / "data";
    fs::copy(fixtures / "protect-holding/data", data, fs::copy_options::recursive);
    fs::create_directories(temp.path() / "empty-path");
    const Subprocess::Environment env = {{"HOME", (temp.path() / "empty-home").string()},
                                         {"VORLIX_HOME", data.string()},
                                         {"PATH", (temp.path() / "empty-path").string()},
                                         {"LANGUAGE", "en"}};
    fs::create_directories(temp.path() / "empty-home");
    const fs::path lockFile = data / "state/.lock";
    testing::writeFile(lockFile, "");
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const Subprocess::Result held = runBar({"--once", "--now", fixtureNow}, env);
    ::close(fd);
    const Subprocess::Result free = runBar({"--once", "--now", fixtureNow}, env);

    ASSERT_TRUE(held.succeeded()) << held.output;
    ASSERT_TRUE(free.succeeded()) << free.output;
    const std::string heldText = nlohmann::json::parse(held.output).at("text");
    const std::string freeText = nlohmann::json::parse(free.output).at("text");
    EXPECT_NE(heldText.find("Checking now"), std::string::npos) << heldText;
    EXPECT_EQ(freeText.find("Checking now"), std::string::npos) << freeText;
}

TEST(BarProgramArguments, BadArgumentsExitTwoAndHelpExitsZero) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--format"},
        {"--format", "i3blocks"},
        {"--now"},
        {"--now", "yesterday"},
        {"--once", "extra"},
        {"--now", "2026-03-14 09:41:30"},
    };
    for (const auto& arguments : bad) {
        const Subprocess::Result got = runBar(arguments, {});
        EXPECT_EQ(got.exitStatus, 2) << arguments.front() << " " << arguments.size();
        EXPECT_EQ(got.output, "") << "nothing for the bar on stdout";
    }
    const Subprocess::Result help = runBar({"--help"}, {});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.output.find("usage: vorlix-bar"), std::string::npos);
}

TEST(BarProgramArguments, NoDataHomeStillPrintsAValidLine) {
    testing::TempDir temp;
    const Subprocess::Result got =
        runBar({"--once", "--no-live"}, {{"HOME", temp.path().string()}, {"LANGUAGE", "en"}});
    ASSERT_TRUE(got.succeeded());
    const nlohmann::json line = nlohmann::json::parse(got.output);
    EXPECT_EQ(line.at("text"), "Checks not set up Checking in a moment.");
    EXPECT_EQ(line.at("class"), "waiting");
    EXPECT_FALSE(line.contains("percentage"));
}

} // namespace
} // namespace vorlix
