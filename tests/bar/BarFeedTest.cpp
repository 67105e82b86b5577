#include "vorlix-bar/BarFeed.hpp"

#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "support/ScopedTestingLanguage.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST_F(BarFeedTest, LiveSampleAndRunningCheckComeFromTheInjectedMachine) {
    FixedHost host;
    deps.liveHost = &host;
    bool checking = false;
    deps.commandLines = [&checking] {
        ProcessInfo check;
        check.commandLine = checking ? "/usr/bin/vorlix check" : "/usr/bin/vorlix serve";
        return std::vector<ProcessInfo>{check};
    };
    BarFeed feed(deps);
    BarItem item = feed.read();
    EXPECT_EQ(item.text, "On 50% · n/a");
    EXPECT_EQ(item.percentage, 50);

    checking = true;
    host.load = 4.0;
    item = feed.read();
    EXPECT_EQ(item.text, "On 100% · n/a Checking now");
    EXPECT_EQ(item.percentage, 100);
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
