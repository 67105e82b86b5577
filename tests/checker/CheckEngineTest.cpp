// What one check records, read back the way the app reads it, and how it copes with its files.
// No process here is real: the table is empty or holds made-up rows that no check acts on.

#include "CheckEngineTestSupport.hpp"

#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include "support/ScopedTestingLanguage.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace vorlix::checker::testing {
namespace {

using vorlix::testing::readFileText;
using vorlix::testing::writeFile;

// Runs whole checks through CheckEngine::run against a machine whose figures the test sets, then
// reads the written state files back through the app's own parsers and status builder. The
// fixture's check() measures the machine, runs the engine, notes the time in lastCheckAt and moves
// the clock on, so a test is a sequence in which a verdict can rest on the checks before it. Files
// planted ahead of a check show what the engine keeps, replaces or clears away. The resident steps
// differ in that the previous verdict is handed over in memory. The last tests cover two checks at
// once and runs that must fail with status 1.
class CheckEngineTest : public CheckFixture {};

// A listed server that is only a row of the table: its pid and start time name no process.
ProcessInfo madeUpOllama() {
    ProcessInfo p;
    // Linux caps process ids at 4194304, so no real process can carry this one and nothing can be
    // signalled or reniced through the row by mistake.
    p.pid = 999'999'999;
    p.uid = getuid();
    p.name = "ollama";
    p.commandLine = "/usr/local/bin/ollama serve";
    p.state = 'S';
    p.startTime = 1;
    // 4 GiB. The unsigned long long literal matters: shifting a plain int by 30 would overflow.
    p.residentBytes = 4ull << 30;
    return p;
}

// The rows are one continuing story on one data home, so their order is part of the test. Row
// three is hot only because row two already counted one overloaded check, and row four stays hot
// only because 1.25 per core does not end an overload that has begun.
TEST_F(CheckEngineTest, TheVerdictReadsRightInTheApp) {
    struct Step {
        const char* name;
        double load;
        std::optional<double> swapPct;
        const char* headline;
        PellBarTint tint;
    };
    // The fifth row expects spectrumTrend where the first two expect spectrumInsufficient: by then
    // five loads have been recorded, enough for the pattern to be named. Adding or removing a row
    // before it shifts that tint.
    const Step steps[] = {
        {"first calm check", calmLoad, std::nullopt, "Machine is calm. AI keeps running as usual.",
         PellBarTint::spectrumInsufficient},
        {"one overloaded check", hotLoad, std::nullopt,
         "Machine is calm. AI keeps running as usual.", PellBarTint::spectrumInsufficient},
        {"overloaded twice", hotLoad, std::nullopt, "Overload. Watching.", PellBarTint::hotWatch},
        {"still hot between the marks", warmLoad, std::nullopt, "Overload. Watching.",
         PellBarTint::hotWatch},
        {"calm again", calmLoad, std::nullopt, "Machine is calm. AI keeps running as usual.",
         PellBarTint::spectrumTrend},
        {"high load from swapping", hotLoad, 97.0,
         "Using extra memory on disk. Work is progressing.", PellBarTint::falseHeat},
    };
    for (const Step& step : steps) {
        machine.load1 = step.load;
        machine.swapPct = step.swapPct;
        // Keeps the two swap figures consistent with a swap of 2048 MB: 97 % gives 97 * 20.48 =
        // 1986.56 MB. Without a percentage the used figure is cleared too.
        machine.swapUsedMB =
            step.swapPct ? std::optional<double>(*step.swapPct * 20.48) : std::nullopt;
        ASSERT_EQ(check(), 0) << lastErr;
        const PellStatus s = status();
        EXPECT_EQ(s.headline, step.headline) << step.name;
        EXPECT_EQ(s.barTint, step.tint) << step.name;
    }
    // Looks at the state the last row left behind, where a load of 2.0 per core came with swap 97
    // % full.
    EXPECT_EQ(heat().thermalTruth, "false-heat");
}

TEST_F(CheckEngineTest, RecordsItsMeasurementAsTheAppBuildsIt) {
    machine.load1 = 3.0;
    machine.swapPct = 42.0;
    machine.swapUsedMB = 860.0;
    machine.memoryPressure = Pressure{1.0, 0.0};
    ASSERT_EQ(check(), 0) << lastErr;
    const HeatState state = heat();
    ASSERT_TRUE(state.lastMetrics.has_value());
    const LastMetrics& m = *state.lastMetrics;
    // Exact comparison of doubles is fine here, since 3.0, 42.0 and 860.0 are whole numbers that
    // survive being written as JSON and parsed again.
    EXPECT_EQ(m.load1, 3.0);
    EXPECT_EQ(m.cpuCount, 4);
    // A load of 3.0 over 4 processors is 75 %.
    EXPECT_EQ(m.cpuLoadPct, 75);
    EXPECT_EQ(m.swapPct, 42.0);
    EXPECT_EQ(m.swapUsedMB, 860.0);
    EXPECT_FALSE(m.swapCritical);
    // The first comparison ties the recorded line to the app's own formatter; the second pins the
    // text itself, so a change to the formatter cannot pass unnoticed by altering both sides.
    EXPECT_EQ(m.menubarLine, LiveMetricsSampler::formatMenubarLine(3.0, 4, 42.0, 860.0));
    EXPECT_EQ(m.menubarLine, "load 75% · swap 860 MB (42%)");
    EXPECT_EQ(state.lastCheck, state.updatedAt);
    EXPECT_TRUE(state.lastCoolAt.has_value());
    EXPECT_FALSE(state.lastHotAt.has_value());
    EXPECT_FALSE(state.memoryReliefTip.has_value());
}

TEST_F(CheckEngineTest, TipsMemoryReliefInEnglishWhenSwapIsCriticalAndAListedAiHoldsMemory) {
    machine.swapPct = 96.0;
    machine.swapUsedMB = 7800.0;
    machine.memoryPressure = Pressure{25.0, 3.0};
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_TRUE(heat().lastMetrics->swapCritical);
    EXPECT_FALSE(heat().memoryReliefTip.has_value()) << "no listed AI holds memory";

    // The swap and pressure figures stay as set above, so this row is the one change on the
    // machine between a check without a tip and a check with one.
    machine.extraRows.push_back(madeUpOllama());
    // Stays in force until the test ends, so the check runs with Japanese as the app's language.
    // The expected text asks for English by name and does not depend on it.
    vorlix::testing::ScopedTestingLanguage japanese(AppLanguage::ja);
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_EQ(heat().memoryReliefTip, L10n::textIn(AppLanguage::en, "help_extra_memory_tip"));
}

TEST_F(CheckEngineTest, KeepsTenLoadsAndNamesTheirPattern) {
    // Four rising loads, 0.25 to 1.0 per core, are still too few to name a pattern; the fifth,
    // below, makes it a trend.
    for (double load : {1.0, 2.0, 3.0, 4.0}) {
        machine.load1 = load;
        ASSERT_EQ(check(), 0) << lastErr;
        EXPECT_EQ(heat().spectrumClass, SpectrumClass::insufficient);
    }
    machine.load1 = 5.0;
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_EQ(heat().spectrumClass, SpectrumClass::trend);
    // Twelve equal loads are more than the ten kept, so the five rising ones are pushed out
    // entirely. What remains is ten times 0.5 per core, hence flat, although 17 checks have run.
    for (int i = 0; i < 12; ++i) {
        machine.load1 = 2.0;
        ASSERT_EQ(check(), 0) << lastErr;
    }
    EXPECT_EQ(heat().spectrumClass, SpectrumClass::flat);
    EXPECT_EQ(CheckHistoryFile::load(home()).loadPerCore.size(), 10u);
}

TEST_F(CheckEngineTest, KeepsQuarantinedEntriesAndTheirAcknowledgementsForAWeek) {
    // Ages count back from the fixture's clock, not real time, and must be stamped before check()
    // moves that clock on.
    const auto stamp = [&](std::chrono::hours ago) { return RelativeTime::formatISO(now - ago); };
    nlohmann::json file = {
        {"quarantined",
         {{{"id", "q-1-1"},
           {"cmd", "ollama runner"},
           {"quarantinedAt", stamp(std::chrono::hours(48))},
           {"reason", "r"},
           {"acknowledged", true}},
          {{"id", "q-2-2"},
           {"cmd", "ollama runner"},
           {"quarantinedAt", stamp(std::chrono::hours(24 * 8))},
           {"reason", "r"},
           {"acknowledged", false}},
          {{"id", "q-3-3"}, {"cmd", "ollama runner"}, {"quarantinedAt", "not a time"}}}}};
    writeFile(stateFile("heat-state.json"), file.dump());

    ASSERT_EQ(check(), 0) << lastErr;
    const std::vector<QuarantinedEntry> kept = heat().quarantined;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, "q-1-1");
    EXPECT_TRUE(kept[0].acknowledged);
    // The entry of eight days is dropped, while the one whose time cannot be read is kept: an
    // unknown age does not count as expired. It also lacks a reason and an acknowledgement, which
    // does not cost it its place either.
    EXPECT_EQ(kept[1].id, "q-3-3");
}

// movedAside tells two kinds of damage apart. Content that cannot be taken as a JSON object of
// acceptable size is set aside under the name plus ".bad"; an object whose fields merely have
// wrong types is rewritten in place with no such copy.
struct BadFile {
    const char* name;
    const char* file;
    std::string content;
    bool movedAside;
};

// GoogleTest finds this overload by the argument's namespace and prints the case name, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const BadFile& bad, std::ostream* os) {
    *os << bad.name;
}

class BadStateFileTest : public CheckFixture, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadStateFileTest, IsReplacedBySoundOne) {
    const BadFile& bad = GetParam();
    writeFile(stateFile(bad.file), bad.content);
    machine.load1 = hotLoad;
    ASSERT_EQ(check(), 0) << lastErr;
    // The second check is needed for the hot verdict below: it takes two overloaded checks in a
    // row, so it can only come out hot if the first one saved its count despite the bad file.
    ASSERT_EQ(check(), 0) << lastErr;

    const std::string text = readFileText(stateFile("heat-state.json"));
    std::optional<HeatState> state = HeatState::parse(text);
    // The cut keeps a failure message short, as one case plants 17 MiB of text.
    ASSERT_TRUE(state.has_value()) << text.substr(0, 200);
    EXPECT_TRUE(state->lastCheck.has_value());
    EXPECT_TRUE(state->hot) << "the streak counted on after the bad file";
    const std::string rewritten = readFileText(stateFile(bad.file));
    EXPECT_NE(rewritten, bad.content);
    EXPECT_TRUE(nlohmann::json::parse(rewritten).is_object()) << rewritten;
    EXPECT_EQ(fs::exists(stateFile(std::string(bad.file) + ".bad")), bad.movedAside);
}

// The huge case is a well-formed object, so its size alone gets it moved aside. The lambda makes
// the case name the test's suffix, which GoogleTest requires to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, BadStateFileTest,
    ::testing::Values(
        BadFile{"CorruptHeatState", "heat-state.json", "{\"hot\": tru", true},
        BadFile{"HeatStateNotAnObject", "heat-state.json", "[1, 2, 3]", true},
        BadFile{"HugeHeatState", "heat-state.json",
                "{\"x\": \"" + std::string(17 * 1024 * 1024, 'a') + "\"}", true},
        BadFile{"WrongTypedHeatState", "heat-state.json",
                R"({"hot": "yes", "coolStreak": [], "paused": 5, "lastMetrics": "x"})", false},
        BadFile{"CorruptHolds", "holds.json", "{\"holds\": [", true},
        BadFile{"WrongTypedHolds", "holds.json",
                R"({"inFlight": "no", "holds": [{"pid": "12", "startTime": -1}, 7]})", false},
        BadFile{"CorruptHistory", "check-history.json", "\x01\x02", true},
        BadFile{"WrongTypedHistory", "check-history.json",
                R"({"loadPerCore": [1, "2", null], "processes": {"pid": 1}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The resident agent's steps, five seconds apart, each handed the verdict of the one before as
// the agent keeps it.
class ResidentStepsTest : public CheckFixture {
protected:
    int step() {
        CheckEngine::Seams seams{[this] { return std::optional<Measurements>(machine.measure()); },
                                 [this] { return now; }};
        // Supplies the verdict from memory. Before the first step it is empty, and afterwards it
        // holds the hot flag and both streaks from the last summary.
        seams.previousVerdict = [this] { return previous_; };
        std::ostringstream err;
        Check::Options options;
        options.resident = true;
        CheckEngine::StepSummary summary;
        const int status = CheckEngine::run(home(), options, seams, err, summary);
        previous_ = Decision::Previous{summary.hot, summary.hotStreak, summary.coolStreak};
        lastErr = err.str();
        lastCheckAt = now;
        now += std::chrono::seconds(5);
        // The machine's clock advances by the same five seconds as the wall clock, so rates and
        // sample spacing agree; from the second step on it reads 1005, 1010 and so on.
        machine.clock = machine.clock.value_or(1000.0) + 5.0;
        return status;
    }
    std::string heatText() const { return readFileText(stateFile("heat-state.json")); }

private:
    std::optional<Decision::Previous> previous_;
};

// Every few seconds a step, but the file changes only when the app would show something else,
// and at least every refresh so that the app sees a live agent.
TEST_F(ResidentStepsTest, TheHeatStateIsRewrittenOnAChangeTheAppShowsOrAtEachRefresh) {
    ASSERT_EQ(step(), 0) << lastErr;
    const std::string first = heatText();
    const int refresh = static_cast<int>(Thresholds::heatRefresh.count());
    // `seconds` is the time since the first step at which this step runs. With a refresh of 60,
    // say, the loop would cover 5 to 55 and the step after it would land on 60.
    for (int seconds = 5; seconds < refresh; seconds += 5) {
        // 1.5 is 0.375 per core, still calm, so only the figures differ.
        machine.load1 = seconds == 15 ? 1.5 : calmLoad; // other figures, the same verdict
        ASSERT_EQ(step(), 0) << lastErr;
        EXPECT_EQ(heatText(), first) << "rewritten after " << seconds << " s";
    }
    ASSERT_EQ(step(), 0) << lastErr;
    const std::string refreshed = heatText();
    EXPECT_NE(refreshed, first) << "not refreshed after " << refresh << " s";
    EXPECT_EQ(heat().lastCheck, RelativeTime::formatISO(lastCheckAt));

    machine.load1 = hotLoad;
    ASSERT_EQ(step(), 0) << lastErr;
    EXPECT_EQ(heatText(), refreshed) << "one overloaded step shows nothing yet";
    // The file was not rewritten for the first overloaded step, so its count reaches this one
    // through the verdict step() hands on; that makes two in a row.
    ASSERT_EQ(step(), 0) << lastErr;
    EXPECT_TRUE(heat().hot) << "the overload is written at once";
    EXPECT_EQ(status().headline, "Overload. Watching.");
}

// The load pattern keeps one sample a minute whatever the cadence, so "the last ten" still
// spans ten minutes.
TEST_F(ResidentStepsTest, TheLoadPatternTakesOneSampleAMinute) {
    // The first step runs at 0 s, so 25 steps end at 24 * 5 = 120 s. One fewer would stop at 115 s
    // and miss the third sample.
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(step(), 0) << lastErr;
    }
    EXPECT_EQ(CheckHistoryFile::load(home()).loadPerCore.size(), 3u) << "0 s, 60 s and 120 s";
}

// Where the kernel reports pressure, the share of the time since the previous step decides. The
// load average, a one-minute mean, stays high long after an overload ended; it must not keep
// the machine "hot" and the servers eased.
TEST_F(CheckEngineTest, PressureDecidesAndTheLaggingLoadAverageIsOnlyAHint) {
    // A running total in microseconds, as the kernel reports it. The starting value is arbitrary,
    // since what counts is the growth between two steps.
    double stalled = 1e9;
    double clock = 1000.0;
    // Moves the clock and the stall total together before the check, so the share is stallSeconds
    // out of 5: 4.9 gives 98 %, 0.1 gives 2 %. A failing ASSERT in here leaves only the lambda,
    // not the test.
    auto sample = [&](double load, double avg10, double stallSeconds) {
        clock += 5.0;
        stalled += stallSeconds * 1e6;
        machine.clock = clock;
        machine.load1 = load;
        Pressure p{avg10, 0.0};
        p.someTotalUs = stalled;
        p.fullTotalUs = 0.0;
        machine.cpuPressure = p;
        ASSERT_EQ(check(false, std::chrono::seconds(5)), 0) << lastErr;
    };
    sample(2.0, 5.0, 5.0); // the first step has no earlier counter: avg10 is all there is
    EXPECT_EQ(heat().hotStreak, 0) << "avg10 still lags behind the onset";
    sample(2.0, 40.0, 5.0); // waited the whole five seconds: overloaded, though avg10 is not yet
    EXPECT_EQ(heat().hotStreak, 1);
    sample(3.0, 70.0, 4.9);
    EXPECT_TRUE(heat().hot);

    // The overload ends; the load average and avg10 take their time to come down.
    for (int k = 1; k <= 5; ++k) {
        // Load falls from 7.8 to 7.0 and avg10 from 52 to 20, all still raised, while the stall
        // share is 2 %. The verdict must follow the share from the very first calm step.
        sample(8.0 - k * 0.2, 60.0 - k * 8.0, 0.1);
        EXPECT_FALSE(heat().hot) << k;
        EXPECT_EQ(heat().coolStreak, k) << "calm step " << k;
    }

    // Without pressure figures the load average decides as before.
    machine.cpuPressure.reset();
    // Two checks, because the calm steps left no hot streak to build on.
    checks(2, hotLoad);
    EXPECT_TRUE(heat().hot);
}

TEST_F(CheckEngineTest, AKilledWriteLeavesNoTemporaryAfterTheNextCheck) {
    const fs::path leftOver = stateFile(".heat-state.json.tmp-Q1w2E3");
    writeFile(leftOver, "{\"lastCheck\": \"2026-");
    // Makes the leftover a minute old by the real file clock, which is separate from the fixture's
    // `now`.
    fs::last_write_time(leftOver, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_FALSE(fs::exists(leftOver));
    EXPECT_TRUE(HeatState::parse(readFileText(stateFile("heat-state.json"))).has_value());
}

TEST_F(CheckEngineTest, TwoChecksAtOnceDoNotLoseEachOthersCount) {
    machine.load1 = hotLoad;
    constexpr int perThread = 15;
    // Calls the engine directly because check() writes `now` and lastErr, which two threads must
    // not do at once. Here both threads only read the machine and the clock.
    auto run = [&] {
        for (int i = 0; i < perThread; ++i) {
            CheckEngine::Seams seams{
                [this] { return std::optional<Measurements>(machine.measure()); },
                [this] { return now; }};
            std::ostringstream err;
            EXPECT_EQ(CheckEngine::run(home(), {}, seams, err), 0) << err.str();
        }
    };
    std::thread a(run);
    std::thread b(run);
    a.join();
    b.join();
    // Each check reads the streak and writes it back one higher. If two overlapped between reading
    // and writing, one count would vanish and the total would fall short of 30.
    EXPECT_EQ(heat().hotStreak, 2 * perThread);
}

TEST_F(CheckEngineTest, AnUnusableDataHomeIsAClearError) {
    const fs::path notADirectory = home() / "file";
    writeFile(notADirectory, "x");
    CheckEngine::Seams seams{[this] { return std::optional<Measurements>(machine.measure()); },
                             [this] { return now; }};
    std::ostringstream err;
    EXPECT_EQ(CheckEngine::run(notADirectory, {}, seams, err), 1);
    EXPECT_TRUE(err.str().starts_with("vorlix: ")) << err.str();
    // The plain file standing where the data home should be must come through the failed run
    // unchanged.
    EXPECT_EQ(readFileText(notADirectory), "x");
}

TEST_F(CheckEngineTest, WithoutALoadAverageNothingIsChecked) {
    // An empty measurement is how the seam says that the machine could not be read. The run must
    // then end with status 1 before any heat state is written, so no verdict appears that rests on
    // no figures.
    CheckEngine::Seams seams{[] { return std::optional<Measurements>(); }, [this] { return now; }};
    std::ostringstream err;
    EXPECT_EQ(CheckEngine::run(home(), {}, seams, err), 1);
    EXPECT_NE(err.str().find("load average"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(stateFile("heat-state.json")));
}

} // namespace
} // namespace vorlix::checker::testing
