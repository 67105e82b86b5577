#include "vorlix-bar/BarFeed.hpp"

#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "support/ScopedTestingLanguage.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

class FixedHost final : public HostInfo {
public:
    double load = 2.0;
    std::optional<double> loadAverage1() const override { return load; }
    std::int64_t activeProcessorCount() const override { return 4; }
    SwapReading swap() const override { return {}; }
    std::string processorBrand() const override { return {}; }
    std::string hardwareModel() const override { return {}; }
};

RelativeTime::TimePoint at(const char* iso) {
    return *RelativeTime::toTimePoint(*RelativeTime::dateFromISO(iso));
}

class BarFeedTest : public ::testing::Test {
protected:
    BarFeedTest() {
        const fs::path fixture = fs::path(VORLIX_FIXTURES_DIR) / "panel/protect-holding";
        fs::copy(fixture / "data", temp / "data", fs::copy_options::recursive);
        fs::copy(fixture / "home", temp / "home", fs::copy_options::recursive);
        deps.sources = StatusReading::locate({{"VORLIX_HOME", (temp / "data").string()}},
                                             temp / "home", fs::path());
        deps.clock = [this] { return now; };
    }

    std::string text(const std::optional<std::string>& line) {
        return nlohmann::json::parse(line.value()).at("text");
    }

    testing::ScopedTestingLanguage english{AppLanguage::en};
    TempDir temp;
    RelativeTime::TimePoint now = at("2026-03-14T09:41:30Z");
    BarFeedDependencies deps;
    const BarEmitter::TimePoint t0{};
};

TEST_F(BarFeedTest, PrintsOnChangeAndOtherwiseEveryTenSeconds) {
    BarFeed feed(deps);
    const std::optional<std::string> first = feed.tick(t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(text(first), "On 100% · 3.1G");
    for (auto second : {1s, 5s, 9s}) {
        EXPECT_EQ(feed.tick(t0 + second), std::nullopt) << second.count();
    }
    // Unchanged, but ten seconds on: the same line again, so the bar knows the feed is alive.
    EXPECT_EQ(feed.tick(t0 + 10s), first);
    EXPECT_EQ(feed.tick(t0 + 11s), std::nullopt);

    // Protection switched off: printed at once, not at the next keep-alive.
    writeFile(temp / "data/state/managed.json", R"({"disabledAt": "2026-03-14T09:41:20Z"})");
    const std::optional<std::string> off = feed.tick(t0 + 12s);
    ASSERT_TRUE(off);
    EXPECT_EQ(text(off), "Protection Off 100% · 3.1G");
    // A changed line starts the ten seconds afresh.
    EXPECT_EQ(feed.tick(t0 + 21s), std::nullopt);
    EXPECT_EQ(feed.tick(t0 + 22s), off);

    // The clock alone changes the words: the last check becomes overdue.
    now = at("2026-03-14T09:42:40Z");
    const std::optional<std::string> overdue = feed.tick(t0 + 23s);
    ASSERT_TRUE(overdue);
    EXPECT_EQ(text(overdue), "Protection Off 100% · 3.1G Checking in a moment.");
}

TEST_F(BarFeedTest, EmitterOnItsOwn) {
    BarEmitter emitter;
    EXPECT_EQ(emitter.offer("a", t0), "a");
    EXPECT_EQ(emitter.offer("a", t0 + 9999ms), std::nullopt);
    EXPECT_EQ(emitter.offer("b", t0 + 9999ms), "b");
    EXPECT_EQ(emitter.offer("a", t0 + 10s), "a");
    EXPECT_EQ(emitter.offer("a", t0 + 20s), "a");
}

TEST_F(BarFeedTest, LiveSampleComesFromTheInjectedMachine) {
    FixedHost host;
    deps.liveHost = &host;
    BarFeed feed(deps);
    BarItem item = feed.read();
    EXPECT_EQ(item.text, "On 50% · n/a");
    EXPECT_EQ(item.percentage, 50);

    host.load = 4.0;
    item = feed.read();
    EXPECT_EQ(item.text, "On 100% · n/a");
    EXPECT_EQ(item.percentage, 100);
}

// A check is told the way the app tells it: by the state lock, which the resident agent holds
// only while it checks; command lines count only for the checker's script form, which need not
// take the lock. A program's "vorlix check" merely waiting for the lock is no check yet.
TEST_F(BarFeedTest, RunningCheckIsToldByTheStateLockAsInTheApp) {
    struct Case {
        const char* name;
        bool lockHeld;
        bool scriptChecker;
        const char* commandLine;
        bool checking;
    };
    const std::vector<Case> cases = {
        {"lock held, no check on any command line (the agent)", true, false,
         "/usr/bin/vorlix watch", true},
        {"program's check waiting, lock free", false, false, "/usr/bin/vorlix check", false},
        {"script form's check, lock free", false, true, "node /x/vorlix.ts check", true},
        {"script form, nothing checking", false, true, "/usr/bin/vorlix serve", false},
        {"nothing at all", false, false, "/usr/bin/vorlix serve", false},
    };
    const fs::path lockFile = deps.sources.dataHome / "state/.lock";
    fs::create_directories(lockFile.parent_path());
    writeFile(lockFile, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A descriptor of this process's own holds the lock as a checker's would; the holder
        // (this test program) is none of the commands that take it for something else.
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.lockHeld) {
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        BarFeedDependencies given = deps;
        given.scriptChecker = c.scriptChecker;
        int asked = 0;
        given.commandLines = [&] {
            ++asked;
            ProcessInfo process;
            process.commandLine = c.commandLine;
            return std::vector<ProcessInfo>{process};
        };
        BarFeed feed(given);
        const std::string text = feed.read().text;
        EXPECT_EQ(text.find("Checking now") != std::string::npos, c.checking) << text;
        if (!c.scriptChecker) {
            EXPECT_EQ(asked, 0) << "command lines are read only for the script form";
        }
        ::close(fd);
    }

    // With no way to look (--no-live), a held lock shows no check either.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(BarFeed(deps).read().text.find("Checking now"), std::string::npos);
    ::close(fd);
}

TEST_F(BarFeedTest, UnreadableFileKeepsTheLastStatusAndWorkSavedChangesNothingShown) {
    BarFeed feed(deps);
    const BarItem before = feed.read();
    fs::remove(deps.sources.stateFile);
    fs::create_directory(deps.sources.stateFile);
    EXPECT_EQ(feed.read(), before);

    // Gone altogether: the status without a heat state, as the app shows it.
    fs::remove(deps.sources.stateFile);
    const BarItem absent = feed.read();
    EXPECT_EQ(absent.tint, PellBarTint::waiting);
    EXPECT_EQ(absent.percentage, std::nullopt);
}

TEST(BarLineTest, WaybarJsonEscapesQuotesMarkupAndBadUtf8) {
    BarItem item;
    item.text = "On \"quoted\" <b>&</b>";
    item.tooltip = "line one\nline \\two\t\x01 \xff end";
    item.tint = PellBarTint::hotWatch;
    item.icon = PellIcon::watch;
    item.percentage = 37;
    const std::string line = BarLine::waybar(item);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed.at("text"), "On \"quoted\" &lt;b&gt;&amp;&lt;/b&gt;");
    EXPECT_EQ(parsed.at("tooltip"), "line one\nline \\two\t\x01 \xEF\xBF\xBD end");
    EXPECT_EQ(parsed.at("class"), "hotWatch");
    EXPECT_EQ(parsed.at("alt"), "watch");
    EXPECT_EQ(parsed.at("percentage"), 37);
    // The keys in the order the module's manual lists them.
    EXPECT_EQ(line.rfind("{\"text\":", 0), 0u);
}

TEST_F(BarFeedTest, TheCheckersGpuFiguresEndTheTooltip) {
    // Laid over a live sample: the app's sample reads no GPU and keeps the checker's figures.
    FixedHost host;
    deps.liveHost = &host;
    BarFeed feed(deps);
    const std::string without = feed.read().tooltip;
    EXPECT_EQ(without.find("GPU"), std::string::npos);

    // The fixture's file with the figures a check took while a server ran.
    const fs::path file = temp / "data/state/heat-state.json";
    nlohmann::json state = nlohmann::json::parse(testing::readFileText(file));
    state["lastMetrics"]["gpu"] = {
        {"devices",
         {{{"id", "nvidia0"}, {"busyPct", 73}, {"vramUsedMB", 10240}, {"vramTotalMB", 24576}}}}};
    writeFile(file, state.dump());
    EXPECT_EQ(feed.read().tooltip, without + "\nGPU busy 73% · VRAM 10 / 24 GB");
}

TEST(BarLineTest, PolybarLineIsOneLineInTheTintColour) {
    for (PellBarTint tint : allPellBarTints) {
        BarItem item;
        item.text = "On 37% · 1.2G";
        item.tint = tint;
        const std::string line = BarLine::polybar(item);
        char colour[16];
        std::snprintf(colour, sizeof colour, "%%{F#%06X}", WindPalette::tintColor(tint));
        EXPECT_EQ(line, std::string(colour) + "On 37% · 1.2G%{F-}") << toString(tint);
    }
    BarItem tricky;
    tricky.text = "50%{F#000000}\nx";
    EXPECT_EQ(BarLine::polybar(tricky), "%{F#8E8A84}50% {F#000000} x%{F-}");
}

} // namespace
} // namespace vorlix
