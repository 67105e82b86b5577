// The verdict of a check, the load pattern and the pressure reader: pure rules, driven by tables.

#include "vorlix/check/Decision.hpp"
#include "vorlix/check/LoadPattern.hpp"
#include "vorlix/check/Measurements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix::checker {
namespace {

using Decision::Reading;
using Decision::Verdict;

// Four cores: 8.0 is overloaded, 5.0 lies between the marks, 1.0 is calm.
Reading load(double load1) {
    // Pressure, swap and AI figures stay unset here, so with these readings the load per core
    // alone decides: 8.0 on 4 cores is 200%, 5.0 is 125% and 1.0 is 25%.
    Reading r;
    r.load1 = load1;
    r.cpuCount = 4;
    return r;
}
const Reading H = load(8.0);
const Reading W = load(5.0);
const Reading C = load(1.0);

// The state wanted after the last reading of a sequence. The cases fill it by position, so {false,
// 0, 5, true} means not hot, no hot streak, five calm checks and a release due; reordering the
// fields would change every case.
struct Expected {
    bool hot;
    std::int64_t hotStreak;
    std::int64_t coolStreak;
    bool releaseDue;
};

// One history of checks. The name also becomes the GoogleTest parameter name, so it must be unique
// in the suite and hold no spaces or punctuation.
struct SequenceCase {
    const char* name;
    std::vector<Reading> readings;
    Expected last;
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class HysteresisTest : public ::testing::TestWithParam<SequenceCase> {};

// Replays the readings one check at a time and compares the final verdict only. A sequence needs
// at least one reading, or the expectations would look at a verdict that decide never filled.
TEST_P(HysteresisTest, VerdictAfterTheSequence) {
    Decision::Previous previous;
    Verdict v;
    for (const Reading& r : GetParam().readings) {
        v = Decision::decide(previous, r);
        // The history is handed to decide as an argument, so hot and both streaks must be carried
        // over after each reading. Without this step each check would count as the first and no
        // sequence could become hot.
        previous = {v.hot, v.hotStreak, v.coolStreak};
    }
    const Expected& e = GetParam().last;
    EXPECT_EQ(v.hot, e.hot);
    EXPECT_EQ(v.hotStreak, e.hotStreak);
    EXPECT_EQ(v.coolStreak, e.coolStreak);
    EXPECT_EQ(v.releaseDue(), e.releaseDue);
}

// A reading whose CPU pressure is known as well as its load, for the cases where the two disagree.
Reading cpuPressure(double load1, double some) {
    Reading r = load(load1);
    r.cpuSome = some;
    return r;
}

// Two overloads in a row make the machine hot, one calm check ends that, and five calm checks in a
// row make a release due. In {H, H, C, C, H} the hot streak goes 1, 2, then calm clears it and
// ends hot, and the last H starts again at 1, not yet hot. A reading that is neither overloaded
// nor calm, such as load 1.0 with pressure 30, clears both streaks but leaves hot as it was.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HysteresisTest,
    ::testing::Values(
        SequenceCase{"OneOverloadedCheckIsNotHot", {H}, {false, 1, 0, false}},
        SequenceCase{"TwoInARowAre", {H, H}, {true, 2, 0, false}},
        SequenceCase{"AWarmCheckBetweenRestartsTheCount", {H, W, H}, {false, 1, 0, false}},
        SequenceCase{"HotLastsThroughWarmChecks", {H, H, W, W}, {true, 0, 0, false}},
        SequenceCase{"OneCalmCheckEndsHotButReleasesNothing", {H, H, C}, {false, 0, 1, false}},
        SequenceCase{"FourCalmChecksAreNotEnough", {H, H, C, C, C, C}, {false, 0, 4, false}},
        SequenceCase{"FiveCalmChecksRelease", {H, H, C, C, C, C, C}, {false, 0, 5, true}},
        SequenceCase{"AWarmCheckBreaksTheCalmStreak", {H, H, C, C, W, C}, {false, 0, 1, false}},
        SequenceCase{
            "AnOverloadBreaksTheCalmStreakAndCountsAfresh", {H, H, C, C, H}, {false, 1, 0, false}},
        SequenceCase{"CpuPressureAloneIsAnOverload",
                     {cpuPressure(2.0, 60.0), cpuPressure(2.0, 60.0)},
                     {true, 2, 0, false}},
        SequenceCase{"CalmNeedsLowCpuPressureToo",
                     {H, H, cpuPressure(1.0, 30.0), cpuPressure(1.0, 30.0)},
                     {true, 0, 0, false}},
        SequenceCase{
            "TheMarksThemselves", {load(6.0), load(6.0), load(3.99)}, {false, 0, 1, false}},
        // Where pressure is known it decides; the one-minute load average is only a hint.
        SequenceCase{"WithPressureAHighLoadAloneIsNoOverload",
                     {cpuPressure(8.0, 10.0), cpuPressure(8.0, 10.0)},
                     {false, 0, 2, false}},
        SequenceCase{"WithPressureALaggingLoadDoesNotHoldOffTheRelease",
                     {H, H, cpuPressure(7.0, 5.0), cpuPressure(7.0, 5.0), cpuPressure(6.0, 5.0),
                      cpuPressure(6.0, 5.0), cpuPressure(5.0, 5.0)},
                     {false, 0, 5, true}},
        SequenceCase{"WithPressureALowLoadCanBeAnOverload",
                     {cpuPressure(1.0, 80.0), cpuPressure(1.0, 80.0)},
                     {true, 2, 0, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A negative stored streak is raised to zero before the check is counted, so -3 followed by a calm
// check gives 1. Plain addition would give -2 and put the release off by several checks.
TEST(DecisionTest, StreaksEditedBelowZeroCountFromZero) {
    const Verdict v = Decision::decide({false, -7, -3}, C);
    EXPECT_EQ(v.coolStreak, 1);
    const Verdict h = Decision::decide({false, -7, 0}, H);
    EXPECT_EQ(h.hotStreak, 1);
}

TEST(DecisionTest, SwapIsCriticalAboveNinetyPercentWithMemoryPressureWhereKnown) {
    struct Case {
        std::optional<double> swapPct;
        std::optional<double> memorySome;
        bool critical;
    };
    // The swap mark is exclusive and the memory mark inclusive: 90.0 is not critical, while 90.01
    // with memory pressure of exactly 10.0 is. Unknown memory pressure leaves the decision to swap
    // alone, but unknown swap is not critical however high the memory pressure.
    const Case cases[] = {
        {95.0, std::nullopt, true},  {95.0, 12.0, true},  {95.0, 5.0, false},
        {90.0, std::nullopt, false}, {90.01, 10.0, true}, {std::nullopt, 50.0, false},
    };
    for (const Case& c : cases) {
        Reading r = C;
        r.swapPct = c.swapPct;
        r.memorySome = c.memorySome;
        // A figure that is unknown shows as -1 in the failure message.
        EXPECT_EQ(Decision::isSwapCritical(r), c.critical)
            << "swap " << c.swapPct.value_or(-1) << " memory some " << c.memorySome.value_or(-1);
    }
}

TEST(DecisionTest, FalseHeatIsAHighLoadThatMemoryExplainsAndTheAiDoesNot) {
    struct Case {
        const char* name;
        std::optional<double> swapPct;
        std::optional<double> memoryFull;
        std::optional<double> cpuSome;
        std::optional<double> aiCores;
        bool falseHeat;
    };
    // The first two cases show that either critical swap or memory stalls can explain the load.
    // Each later case takes away one condition: the AI's 2.0 cores are a quarter of the load of
    // 8.0 and already too much, an unknown share is not taken as quiet, and CPU pressure of 60
    // shows real contention.
    const Case cases[] = {
        {"swap critical, AI quiet", 95.0, std::nullopt, std::nullopt, 0.5, true},
        {"memory stalls, AI quiet", std::nullopt, 15.0, std::nullopt, 0.0, true},
        {"the AI uses a quarter of the load", 95.0, std::nullopt, std::nullopt, 2.0, false},
        {"the AI's share is unknown", 95.0, std::nullopt, std::nullopt, std::nullopt, false},
        {"processors are contended", 95.0, std::nullopt, 60.0, 0.0, false},
        {"memory is fine", 50.0, 2.0, std::nullopt, 0.0, false},
    };
    for (const Case& c : cases) {
        // The base is a load of 200%, so a case that is not false heat must come out as an
        // overload.
        Reading r = H;
        r.swapPct = c.swapPct;
        r.memoryFull = c.memoryFull;
        // Time in which all tasks stall is also time in which some do, so "some" may not be lower
        // than "full". Where the case leaves it unknown, swap alone decides whether swap is
        // critical.
        r.memorySome = c.memoryFull;
        r.cpuSome = c.cpuSome;
        r.aiCores = c.aiCores;
        // With an empty history a single overload is not hot yet, which is why the cases without
        // false heat read "cool" here rather than "hot".
        const Verdict v = Decision::decide({}, r);
        EXPECT_EQ(v.falseHeat, c.falseHeat) << c.name;
        EXPECT_EQ(v.thermalTruth(), c.falseHeat ? "false-heat" : "cool") << c.name;
        // False heat is not an overload to ease: holding the AI frees no processor.
        EXPECT_EQ(v.level == Decision::LoadLevel::overloaded, !c.falseHeat) << c.name;
    }
    Reading calm = C;
    // Already hot and overloaded again, with no memory figures to explain the load, so the heat is
    // real.
    EXPECT_EQ(Decision::decide({true, 3, 0}, H).thermalTruth(), "hot");
    EXPECT_EQ(Decision::decide({}, calm).thermalTruth(), "cool");
}

TEST(DecisionTest, OverloadReasonNamesWhatWasHigh) {
    // The percentage is load divided by cores: 8.0 / 4 gives 200%, and 1.5 / 1 gives 150% with
    // "core" in the singular. Pressure is shown without decimals, so 62.4 reads 62%.
    EXPECT_EQ(Decision::overloadReason(H), "load 200% of 4 cores");
    Reading one = load(1.5);
    one.cpuCount = 1;
    EXPECT_EQ(Decision::overloadReason(one), "load 150% of 1 core");
    EXPECT_EQ(Decision::overloadReason(cpuPressure(1.0, 62.4)), "CPU pressure 62%");
    // Pressure decides where it is known, so it is the reason even beside a high load.
    EXPECT_EQ(Decision::overloadReason(cpuPressure(8.0, 71.0)), "CPU pressure 71%");
}

TEST(LoadPatternTest, ClassifiesTheRecentLoad) {
    struct Case {
        const char* name;
        std::vector<double> loads;
        SpectrumClass expected;
    };
    // Four samples are too few even when they swing widely; five are enough. A pause (1.2, 1.2) or
    // a dip as small as 0.5 to 0.48 does not break a trend, while 0.2, 1.0, 0.2, 1.0, 0.2 turns
    // three times and is a loop.
    const Case cases[] = {
        {"nothing yet", {}, SpectrumClass::insufficient},
        {"four samples", {0.1, 0.9, 0.1, 0.9}, SpectrumClass::insufficient},
        {"steady", {0.5, 0.55, 0.6, 0.5, 0.52, 0.58}, SpectrumClass::flat},
        {"rising", {0.2, 0.4, 0.6, 0.8, 1.0}, SpectrumClass::trend},
        {"falling with a pause", {1.5, 1.2, 1.2, 0.9, 0.6}, SpectrumClass::trend},
        {"up and down", {0.2, 1.0, 0.2, 1.0, 0.2}, SpectrumClass::loop},
        {"jitter on a rise is no turn", {0.2, 0.5, 0.48, 0.8, 1.1}, SpectrumClass::trend},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadPattern::classify(c.loads), c.expected) << c.name;
    }
}

// Builds the expected result with the two averages and the two stall counters, each counter in
// microseconds.
Pressure pressure(double some, std::optional<double> full, std::optional<double> someTotal,
                  std::optional<double> fullTotal) {
    Pressure p{some, full};
    p.someTotalUs = someTotal;
    p.fullTotalUs = fullTotal;
    return p;
}

TEST(PressureTest, ReadsBothAvg10ValuesAndTheStallCounters) {
    struct Case {
        const char* text;
        std::optional<Pressure> expected;
    };
    // The "some" line is required and its avg10 must be a number within 0 to 100; otherwise
    // nothing is returned. A missing or negative total loses only that counter and keeps the
    // average. The first word must match whole, so "somewhere" does not pass for "some".
    const Case cases[] = {
        {"some avg10=1.50 avg60=0.20 avg300=0.10 total=123\n"
         "full avg10=0.25 avg60=0.00 avg300=0.00 total=4\n",
         pressure(1.5, 0.25, 123.0, 4.0)},
        {"some avg10=12.00 avg60=0.20 avg300=0.10 total=123\n",
         pressure(12.0, std::nullopt, 123.0, std::nullopt)},
        {"some avg10=12.00 avg60=0.20 avg300=0.10 total=-5\n",
         pressure(12.0, std::nullopt, std::nullopt, std::nullopt)},
        {"some avg10=12.00 avg60=0.20 avg300=0.10\n",
         pressure(12.0, std::nullopt, std::nullopt, std::nullopt)},
        {"full avg10=0.25 avg60=0.00 avg300=0.00 total=4\n", std::nullopt},
        {"some avg10=abc avg60=0.20\n", std::nullopt},
        {"some avg10=150.0 avg60=0.20\n", std::nullopt},
        {"somewhere avg10=1.0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MeasurementReader::parsePressure(c.text), c.expected) << c.text;
    }
}

Measurements withCounters(double clock, double avg10, std::optional<double> cpuUs,
                          std::optional<double> memSomeUs = std::nullopt) {
    Measurements m;
    m.clockSeconds = clock;
    Pressure cpu{avg10, std::nullopt};
    cpu.someTotalUs = cpuUs;
    m.cpuPressure = cpu;
    Pressure memory{1.0, 0.5};
    memory.someTotalUs = memSomeUs;
    memory.fullTotalUs = memSomeUs ? std::optional<double>(0.0) : std::nullopt;
    m.memoryPressure = memory;
    return m;
}

// The share of the interval since the previous sample, from the stall counters; avg10 where no
// sound recent sample is known.
TEST(PressureTest, SharesComeFromTheCountersOfTheIntervalElseFromAvg10) {
    const PressureSample before = withCounters(100.0, 0.0, 1e9, 5e8).pressureSample();
    struct Case {
        const char* name;
        std::optional<PressureSample> previous;
        Measurements now;
        double cpu;
        bool sinceLastSample;
    };
    // The share is the counter's growth over the elapsed time: 4e6 of the 5e6 microseconds between
    // clock 100 and 105 is 80%. The averages differ from the counter results on purpose, so each
    // number shows its source. At the same instant the elapsed time is zero and no share can be
    // computed, so avg10 stands in.
    const Case cases[] = {
        {"four of five seconds waited", before, withCounters(105.0, 12.0, 1e9 + 4e6, 5e8), 80.0,
         true},
        {"none waited", before, withCounters(105.0, 70.0, 1e9, 5e8), 0.0, true},
        {"no previous sample", std::nullopt, withCounters(105.0, 12.0, 1e9 + 4e6), 12.0, false},
        {"the previous sample is too old", before, withCounters(400.0, 12.0, 1e9 + 4e6), 12.0,
         false},
        {"a counter that went back (another boot)", before, withCounters(105.0, 12.0, 5.0), 12.0,
         false},
        {"no counter now", before, withCounters(105.0, 12.0, std::nullopt), 12.0, false},
        {"the same instant", before, withCounters(100.0, 12.0, 1e9 + 4e6), 12.0, false},
    };
    for (const Case& c : cases) {
        const PressureShares shares = MeasurementReader::sharesSince(c.previous, c.now);
        ASSERT_TRUE(shares.cpuSome.has_value()) << c.name;
        EXPECT_NEAR(*shares.cpuSome, c.cpu, 1e-9) << c.name;
        EXPECT_EQ(shares.sinceLastSample, c.sinceLastSample) << c.name;
    }
    const PressureShares memory =
        MeasurementReader::sharesSince(before, withCounters(105.0, 0.0, 1e9, 5e8 + 1e6));
    // The "some" counter grew by 1e6 of 5e6 microseconds, which is 20%. The "full" counter did not
    // move, so the share is 0 and not the average of 0.5. A missing value becomes -1 and fails.
    EXPECT_NEAR(memory.memorySome.value_or(-1.0), 20.0, 1e-9);
    EXPECT_NEAR(memory.memoryFull.value_or(-1.0), 0.0, 1e-9);
}

// Runs on whatever machine hosts the test, so it checks only what must hold on any of them; the
// swap percentage and the used amount are known together or not at all.
TEST(PressureTest, TheRealMachineIsReadable) {
    std::optional<Measurements> m = MeasurementReader::measure();
    ASSERT_TRUE(m.has_value());
    EXPECT_GE(m->cpuCount, 1);
    EXPECT_FALSE(m->processes.empty());
    EXPECT_GT(m->clockSeconds, 0.0);
    EXPECT_EQ(m->swapPct.has_value(), m->swapUsedMB.has_value());
}

} // namespace
} // namespace vorlix::checker
