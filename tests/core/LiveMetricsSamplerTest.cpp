/*
 * Checks how load and swap readings become a metrics record with a one-line text, and how such a
 * record is laid over a status made from older data. The sampler takes the previous swap flag and
 * a host; a scripted host supplies the readings, except in one test that asks the real machine.
 * The text line links the two halves: withLiveMetrics looks for the status's old line inside its
 * detail and puts the live line in its place.
 */
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/system/HostInfo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlix {
namespace {

// A host whose answers are public fields, set by a test before it samples. The defaults give 0.5 /
// 4 = 12.5 %, which is rounded to 13.
class ScriptedHost final : public HostInfo {
public:
    std::optional<double> load = 0.5;
    std::int64_t cpus = 4;
    // Left empty, this means no swap reading, and the line then ends in "swap n/a".
    SwapReading swapReading;

    std::optional<double> loadAverage1() const override { return load; }
    std::int64_t activeProcessorCount() const override { return cpus; }
    SwapReading swap() const override { return swapReading; }
    std::string processorBrand() const override { return {}; }
    std::string hardwareModel() const override { return {}; }
};

TEST(LiveMetricsSampler, LoadPercentAgainstTheProcessorCount) {
    struct Case {
        double load;
        std::int64_t cpus;
        std::int64_t cpuCount;
        std::int64_t pct;
    };
    for (auto c : {
             Case{3.7, 10, 10, 37}, Case{25.0, 8, 8, 100}, // capped, not 313
             Case{0.125, 8, 8, 2},                         // 1.5625 rounds to 2
             Case{0.0, 8, 8, 0}, Case{0.5, 0, 1, 50},      // no processors reported counts as one
             Case{0.5, -1, 1, 50},                         // and so does a failed query
         }) {
        ScriptedHost host;
        host.load = c.load;
        host.cpus = c.cpus;
        std::optional<LastMetrics> metrics = LiveMetricsSampler::sample(false, host);
        ASSERT_TRUE(metrics.has_value());
        // The load itself is neither rounded nor capped: 25.0 on 8 processors stays 25.0 here
        // while the percentage stops at 100.
        EXPECT_EQ(metrics->load1, c.load);
        // The record holds the count used as divisor, so a reported 0 or -1 appears as 1, not as
        // the raw answer.
        EXPECT_EQ(metrics->cpuCount, c.cpuCount) << c.load << " on " << c.cpus;
        EXPECT_EQ(metrics->cpuLoadPct, c.pct) << c.load << " on " << c.cpus;
        EXPECT_EQ(metrics->menubarLine, "load " + std::to_string(c.pct) + "% \u00B7 swap n/a");
    }
}

TEST(LiveMetricsSampler, NoLoadAverageGivesNoSample) {
    ScriptedHost host;
    host.load = std::nullopt;
    host.swapReading = {1024.0, 50.0};
    // The load is the one reading a sample can't do without. A complete swap reading does not make
    // up for it, and neither does a flag that is already set, so callers must be ready for an
    // empty result.
    EXPECT_EQ(LiveMetricsSampler::sample(false, host), std::nullopt);
    EXPECT_EQ(LiveMetricsSampler::sample(true, host), std::nullopt);
}

TEST(LiveMetricsSampler, CarriesSwapIntoTheRecordAndTheLine) {
    ScriptedHost host;
    host.load = 3.7;
    host.cpus = 10;
    host.swapReading = {1075.25, 52.50244140625};
    std::optional<LastMetrics> metrics = LiveMetricsSampler::sample(false, host);
    ASSERT_TRUE(metrics.has_value());
    // Comparing the whole record also catches a field that was filled by mistake. The record keeps
    // the exact swap numbers and only the line rounds them: 1075.25 / 1024 is just above 1.05 and
    // reads 1.1 GB, and 52.502 reads 53%.
    LastMetrics expected;
    expected.load1 = 3.7;
    expected.swapPct = 52.50244140625;
    expected.swapUsedMB = 1075.25;
    expected.cpuCount = 10;
    expected.cpuLoadPct = 37;
    expected.swapCritical = false;
    expected.menubarLine = "load 37% \u00B7 swap 1.1 GB (53%)";
    EXPECT_EQ(*metrics, expected);
}

TEST(LiveMetricsSampler, SwapTextsInTheLine) {
    struct Case {
        SwapReading swap;
        const char* line;
    };
    // The unit is chosen before rounding. 1023.5 is below 1024 and stays in MB although it prints
    // as 1024, and 10239 MB is just under 10 GB and keeps its decimal as "10.0", while 10240 MB
    // prints as "10".
    for (auto [swap, line] : {
             Case{{}, "load 13% \u00B7 swap n/a"},
             Case{{0.0, 0.0}, "load 13% \u00B7 swap 0 MB (0%)"},
             Case{{10239.0, 40.0}, "load 13% \u00B7 swap 10.0 GB (40%)"},
             Case{{10240.0, 40.0}, "load 13% \u00B7 swap 10 GB (40%)"},
             Case{{1023.5, 12.5}, "load 13% \u00B7 swap 1024 MB (13%)"},
             // One value without the other is no reading.
             Case{{512.0, std::nullopt}, "load 13% \u00B7 swap n/a"},
             Case{{std::nullopt, 12.0}, "load 13% \u00B7 swap n/a"},
         }) {
        ScriptedHost host;
        host.load = 0.5;
        host.cpus = 4;
        host.swapReading = swap;
        std::optional<LastMetrics> metrics = LiveMetricsSampler::sample(false, host);
        ASSERT_TRUE(metrics.has_value());
        EXPECT_EQ(metrics->menubarLine, line);
        // Half a reading is dropped from the record as well as from the line. If one value stayed,
        // formatMenubarLine would print it alone and the line would not agree with "n/a".
        EXPECT_EQ(metrics->swapPct.has_value(), metrics->swapUsedMB.has_value()) << line;
    }
}

TEST(LiveMetricsSampler, SwapAboveNinetyPercentRaisesButNeverClearsTheFlag) {
    struct Case {
        bool flag;
        SwapReading swap;
        bool critical;
    };
    // The limit is strict, so 90.0 does not raise the flag and 90.01 does. A flag passed in as
    // true stays true at 1 % and without a reading; clearing it is therefore up to whoever
    // supplies the flag.
    for (auto [flag, swap, critical] : {
             Case{false, {9000.0, 90.0}, false},
             Case{false, {9001.0, 90.01}, true},
             Case{false, {10000.0, 100.0}, true},
             Case{false, {}, false},
             Case{true, {100.0, 1.0}, true},
             Case{true, {9000.0, 90.0}, true},
             Case{true, {}, true},
         }) {
        ScriptedHost host;
        host.swapReading = swap;
        std::optional<LastMetrics> metrics = LiveMetricsSampler::sample(flag, host);
        ASSERT_TRUE(metrics.has_value());
        EXPECT_EQ(metrics->swapCritical, critical)
            << "flag " << flag << ", swap " << swap.pct.value_or(-1);
    }
}

TEST(LiveMetricsSampler, FormatMenubarLineClampsTheDivisor) {
    // The percentage comes before the megabytes here, the reverse of the order in SwapReading, and
    // both are doubles, so the compiler would not notice a swap. Unlike the sampler, the formatter
    // accepts one value without the other and prints what it has. A count of 0 divides by one: 0.3
    // gives 30%.
    EXPECT_EQ(LiveMetricsSampler::formatMenubarLine(0.3, 0, 52.0, 1228.8),
              "load 30% \u00B7 swap 1.2 GB (52%)");
    EXPECT_EQ(LiveMetricsSampler::formatMenubarLine(0.3, 2, 18.0, std::nullopt),
              "load 15% \u00B7 swap 18%");
    EXPECT_EQ(LiveMetricsSampler::formatMenubarLine(0.3, 2, std::nullopt, 512.0),
              "load 15% \u00B7 swap 512 MB");
}

TEST(LiveMetricsSampler, SamplesThisMachine) {
    // Without a host argument the real machine is read, so only what holds on any machine is
    // checked.
    std::optional<LastMetrics> metrics = LiveMetricsSampler::sample(true);
    ASSERT_TRUE(metrics.has_value());
    EXPECT_GE(metrics->cpuCount, 1);
    EXPECT_TRUE(metrics->swapCritical);
    EXPECT_EQ(metrics->menubarLine.rfind("load ", 0), 0u) << metrics->menubarLine;
    // Formatting the record's own fields again must give the same line, which ties the line to the
    // numbers stored beside it.
    EXPECT_EQ(metrics->menubarLine,
              LiveMetricsSampler::formatMenubarLine(metrics->load1, metrics->cpuCount,
                                                    metrics->swapPct, metrics->swapUsedMB));
}

// A record whose numbers and line agree: 3.7 on 10 processors is 37 %, and 52.5 rounds to 53. Its
// flag is the opposite of the one in statusFromFile, so a flag that was not taken over shows up.
LastMetrics liveRecord() {
    LastMetrics live;
    live.load1 = 3.7;
    live.cpuCount = 10;
    live.cpuLoadPct = 37;
    live.swapPct = 52.5;
    live.swapUsedMB = 1075.25;
    live.swapCritical = true;
    live.menubarLine = "load 37% \u00B7 swap 1.1 GB (53%)";
    return live;
}

// Fills the fields around the metrics too, so that losing one of them shows when whole statuses
// are compared. The detail has to contain the exact text of metricsLine; change one without the
// other and there is nothing left to replace.
PellStatus statusFromFile() {
    PellStatus status;
    status.icon = PellIcon::protect;
    status.barTint = PellBarTint::protect;
    status.headline = "Holding until pressure drops.";
    status.detail = "Checked just now. load 80% \u00B7 swap n/a";
    status.lastCheckISO = "2024-05-01T10:00:00Z";
    status.lastCheckAge = "just now";
    status.pausedTargets.push_back(PausedEntry{"ollama", 4242, "2024-05-01T09:59:00Z", "hot"});
    status.quarantine.push_back(QuarantinedEntry{});
    status.tone = PellTone::protect;
    status.observeOnly = true;
    status.managementDisabled = true;
    status.metricsLine = "load 80% \u00B7 swap n/a";
    LastMetrics fromFile;
    fromFile.load1 = 8.0;
    fromFile.menubarLine = *status.metricsLine;
    status.lastMetrics = fromFile;
    status.swapCritical = false;
    status.stillOverloaded = true;
    status.slowActive = true;
    status.agentInstalled = true;
    status.memoryReliefTip = "Unload the listed AI.";
    return status;
}

TEST(WithLiveMetrics, ChangesExactlyTheFourMetricsFields) {
    PellStatus before = statusFromFile();
    LastMetrics live = liveRecord();
    PellStatus after = before.withLiveMetrics(live);

    // Starting from a copy of the old status and changing four fields makes the comparison cover
    // every field that has to stay as it was.
    PellStatus expected = before;
    expected.detail = "Checked just now. load 37% \u00B7 swap 1.1 GB (53%)";
    expected.metricsLine = live.menubarLine;
    expected.lastMetrics = live;
    expected.swapCritical = true;
    EXPECT_EQ(after, expected);
}

// Here the flag is overwritten, not combined: a true in the status gives way to a live false.
// Keeping a raised flag is the work of sample, which runs earlier and receives the old flag.
TEST(WithLiveMetrics, LiveFlagReplacesTheStatusFlag) {
    PellStatus before = statusFromFile();
    before.swapCritical = true;
    LastMetrics live = liveRecord();
    live.swapCritical = false;
    EXPECT_FALSE(before.withLiveMetrics(live).swapCritical);
}

TEST(WithLiveMetrics, ReplacesEveryOccurrenceOfTheOldLine) {
    PellStatus before = statusFromFile();
    before.metricsLine = "load 1%";
    before.detail = "load 1% then load 1%load 1% and load 12";
    PellStatus after = before.withLiveMetrics(liveRecord());
    const std::string line = liveRecord().menubarLine;
    // Two occurrences without a gap are both replaced, while "load 12" stays because it lacks the
    // percent sign of the old line.
    EXPECT_EQ(after.detail, line + " then " + line + line + " and load 12");
}

TEST(WithLiveMetrics, LiveLineHoldingTheOldOneIsNotReplacedAgain) {
    PellStatus before = statusFromFile();
    before.metricsLine = "swap";
    before.detail = "swap swap";
    LastMetrics live = liveRecord();
    live.menubarLine = "swap swap";
    // The search must go on behind the inserted text. Each of the two old words becomes "swap
    // swap", which makes four; searching the new text again would find the old line in it without
    // end.
    EXPECT_EQ(before.withLiveMetrics(live).detail, "swap swap swap swap");
}

TEST(WithLiveMetrics, DetailUnchangedWithoutAnOldLineToReplace) {
    struct Case {
        std::optional<std::string> oldLine;
        const char* why;
    };
    // An empty old line needs its own guard, since an empty string is found at every position. In
    // all three cases only the detail stays as it was; the line, the record and the flag are still
    // taken from the live data.
    for (const auto& [oldLine, why] : {
             Case{std::nullopt, "absent"},
             Case{std::string(), "empty"},
             Case{std::string("load 99% \u00B7 swap 9%"), "not in the detail"},
         }) {
        PellStatus before = statusFromFile();
        before.metricsLine = oldLine;
        PellStatus after = before.withLiveMetrics(liveRecord());
        EXPECT_EQ(after.detail, before.detail) << why;
        EXPECT_EQ(after.metricsLine, liveRecord().menubarLine) << why;
        EXPECT_EQ(after.lastMetrics, liveRecord()) << why;
        EXPECT_TRUE(after.swapCritical) << why;
    }
}

} // namespace
} // namespace vorlix
