// What the checker counts across its runs: real checks of real children named like AI servers,
// and the counts file read back as the metrics read it.

#include "CheckEngineTestSupport.hpp"

#include "vorlix/check/EventCounters.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace vorlix::checker::testing {
namespace {

using namespace std::chrono_literals;
using EventCounters::Counts;

class EventCountsTest : public CheckFixture {
protected:
    // Passing bin_.path() here relies on bin_ being declared before children_, since members are
    // built in declaration order.
    EventCountsTest() : children_(bin_.path()) {}

    // Without a priority that can be given back nothing is slowed, so nothing is held.
    static bool canEase() {
        rlimit limit{};
        // RLIMIT_NICE allows a nice value down to 20 minus the limit, so a limit of 20 is what it
        // takes to return to 0.
        return getuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20);
    }

    // A child counts for the checks only once it is in machine.visible, so starting and listing it
    // belong together.
    pid_t startServer(const std::string& name) {
        const pid_t pid = children_.start(name, "sleep");
        machine.visible.push_back(pid);
        return pid;
    }

    // Runs the checks with the given time step between them, on the fixture's clock rather than by
    // waiting. A failed assertion leaves only this helper; the calling test goes on.
    void checksEvery(int count, double load, Clock::duration step) {
        machine.load1 = load;
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(check(false, step), 0) << lastErr;
        }
    }

    // Reads the file anew at each call, so a test sees what the checks stored and not a copy in
    // memory.
    Counts counts() const { return EventCounters::read(home()); }

    // The file's inode: every write replaces the file by a rename, so a write shows as a new one.
    std::optional<ino_t> countsInode() const {
        // No value means that the file is not there, which the tests use to show that nothing was
        // ever written.
        struct stat info {};
        if (::stat(stateFile("counters.json").c_str(), &info) != 0) {
            return std::nullopt;
        }
        return info.st_ino;
    }

    TempDir bin_;
    Children children_;
};

TEST_F(EventCountsTest, AnOverloadIsCountedFromOnsetToRelease) {
    if (!canEase()) {
        GTEST_SKIP() << "this user cannot give a lowered priority back";
    }
    const pid_t ollama = startServer("ollama");
    startServer("llama-server");

    // The first overloaded check is the onset; the second slows both, the third holds both.
    checksEvery(1, hotLoad, 1min);
    EXPECT_EQ(counts().eases, EventCounters::ByKind{}) << "one overloaded check eases nothing";
    // The onset is stored in the file, so a later check can measure the relief from it.
    ASSERT_TRUE(counts().onsetAt.has_value());
    checksEvery(2, hotLoad, 1min);
    ASSERT_TRUE(waitForState(ollama, isStoppedState));
    Counts during = counts();
    EXPECT_EQ(during.eases.of("ollama"), 1u);
    EXPECT_EQ(during.eases.of("llama-server"), 1u);
    EXPECT_EQ(during.holds.of("ollama"), 1u);
    EXPECT_EQ(during.holds.of("llama-server"), 1u);
    EXPECT_EQ(during.releases, EventCounters::ByKind{});
    EXPECT_EQ(during.heldSeconds, 0.0) << "a hold still on is not counted yet";
    // Relieved one minute after the onset, by the slow: the hold that followed is not a relief.
    EXPECT_EQ(during.reliefCount(), 1u);
    // The onset was at the first check and the slow at the second, one step of a minute later. The
    // relief clears the onset, so the hold at the third check has nothing left to measure.
    EXPECT_EQ(during.reliefSeconds, 60.0);
    EXPECT_EQ(during.reliefBuckets[4], 1u) << "in the bucket up to 60 s";
    EXPECT_FALSE(during.onsetAt.has_value());

    // Five calm checks let both go, after five minutes held each.
    checksEvery(5, calmLoad, 1min);
    ASSERT_TRUE(waitForState(ollama, isRunningState));
    Counts after = counts();
    EXPECT_EQ(after.releases.of("ollama"), 1u);
    EXPECT_EQ(after.releases.of("llama-server"), 1u);
    EXPECT_EQ(after.holds, during.holds);
    // Both were held at the third check and let go at the eighth, five steps of 60 s later: 300 s
    // for each server. Held time is added at the release.
    EXPECT_EQ(after.heldSeconds, 2 * 300.0);

    // A second overload, checked every ten seconds, is relieved ten seconds after its onset.
    checksEvery(2, hotLoad, 10s);
    // Counts add up over overloads: the relief sum is 60 + 10 = 70, and the new relief has its own
    // bucket while the first stays in its own.
    Counts second = counts();
    EXPECT_EQ(second.eases.of("ollama"), 2u);
    EXPECT_EQ(second.reliefCount(), 2u);
    EXPECT_EQ(second.reliefBuckets[1], 1u) << "in the bucket up to 10 s";
    EXPECT_EQ(second.reliefSeconds, 70.0);
    // Neither server name may spill over into another kind.
    EXPECT_EQ(second.eases.of("other") + second.eases.of("mlx") + second.eases.of("lmstudio"), 0u);
}

TEST_F(EventCountsTest, CalmChecksAndAnOngoingHoldWriteNothing) {
    if (!canEase()) {
        GTEST_SKIP() << "this user cannot give a lowered priority back";
    }
    checksEvery(4, calmLoad, 1min);
    EXPECT_FALSE(countsInode().has_value()) << "calm checks made the file";

    startServer("ollama");
    checksEvery(3, hotLoad, 1min);
    // The third overloaded check wrote the holds, so this is the file that the quiet checks below
    // must leave alone.
    const std::optional<ino_t> held = countsInode();
    ASSERT_TRUE(held.has_value());
    // Still overloaded and held, then calm but not yet let go: nothing new to count.
    checksEvery(2, hotLoad, 1min);
    checksEvery(4, calmLoad, 1min);
    EXPECT_EQ(countsInode(), held);
    checksEvery(1, calmLoad, 1min);
    // The fifth calm check in a row releases the server. A replacement exists beside the old file
    // until the rename, so a single write cannot end up with the same inode.
    EXPECT_NE(countsInode(), held) << "the release is counted";
    const std::optional<ino_t> released = countsInode();
    checksEvery(3, calmLoad, 1min);
    EXPECT_EQ(countsInode(), released);
}

TEST_F(EventCountsTest, ObservingOnlyCountsNoEasing) {
    if (!canEase()) {
        GTEST_SKIP() << "this user cannot give a lowered priority back";
    }
    startServer("ollama");
    machine.load1 = hotLoad;
    for (int i = 0; i < 4; ++i) {
        // The argument makes the check observe only: it decides as usual but touches no process.
        ASSERT_EQ(check(true), 0) << lastErr;
    }
    const Counts seen = counts();
    EXPECT_EQ(seen.eases, EventCounters::ByKind{});
    EXPECT_EQ(seen.holds, EventCounters::ByKind{});
    EXPECT_EQ(seen.reliefCount(), 0u);
    // Nothing was eased, so no relief was counted and the onset stays open.
    EXPECT_TRUE(seen.onsetAt.has_value()) << "the overload is there, unrelieved";
}

TEST_F(EventCountsTest, ABadFileReadsAsZerosAndIsReplacedAtTheNextCount) {
    // One text is not JSON at all; the other parses, but holds a list where the counts by kind
    // belong. Both must be treated alike.
    for (const std::string& bad : {std::string("{not json"), std::string(R"({"eases": [1]})")}) {
        SCOPED_TRACE(bad);
        vorlix::testing::writeFile(stateFile("counters.json"), bad);
        EXPECT_EQ(counts(), Counts{}) << "the metrics read zeros";
        // Clears a copy left by the round before, so the one found below must come from the check
        // that follows. Removing a file that does not exist is no error.
        fs::remove(stateFile("counters.json.bad"));

        // One overloaded check is enough to force a write, because it has an onset to record.
        checksEvery(1, hotLoad, 1min);
        ASSERT_TRUE(fs::exists(stateFile("counters.json.bad")));
        EXPECT_EQ(vorlix::testing::readFileText(stateFile("counters.json.bad")), bad);
        const std::optional<nlohmann::json> rewritten =
            ProtectionFiles::readJsonObject(stateFile("counters.json"));
        ASSERT_TRUE(rewritten.has_value());
        ASSERT_TRUE(EventCounters::parseObject(*rewritten).has_value());
        EXPECT_TRUE(counts().onsetAt.has_value());
        // Calm checks break the hot streak, so the overloaded check of the next round is again the
        // first in a row and eases nothing.
        checksEvery(6, calmLoad, 1min);
    }
}

TEST(EventCountsFile, ReadsBackWhatItWritesAndRefusesWhatItCannotHaveWritten) {
    Counts counts;
    counts.eases.add("ollama", 3);
    counts.holds.add("my-own-server");
    counts.releases.add("mlx", 2);
    counts.unloads.add("lmstudio");
    counts.heldSeconds = 12.5;
    counts.observeRelief(7);
    counts.onsetAt = "2030-01-01T00:00:00.000Z";
    EXPECT_EQ(EventCounters::parseObject(EventCounters::toJson(counts)), counts);
    EXPECT_EQ(counts.holds.of("other"), 1u) << "a label of the user's own counts as other";

    // Absent fields read as zeros, so an empty object is valid and equals fresh counts.
    EXPECT_EQ(EventCounters::parseObject(nlohmann::json::object()), Counts{});
    // Each text breaks one rule: counts are whole numbers of zero or more, a group is an object,
    // held time is not negative, relief needs exactly eight buckets and a sum, the onset must be a
    // timestamp, and the root must be an object.
    const std::vector<std::string> bad = {
        R"({"eases": {"ollama": -1}})",
        R"({"holds": {"ollama": 1.5}})",
        R"({"releases": {"ollama": "2"}})",
        R"({"unloads": 3})",
        R"({"heldSeconds": -4})",
        R"({"relief": {"buckets": [0, 0, 0], "sum": 0}})",
        R"({"relief": {"buckets": [0, 0, 0, 0, 0, 0, 0, 0]}})",
        R"({"relief": {"buckets": [0, 0, 0, 0, 0, 0, 0, -1], "sum": 0}})",
        R"({"onsetAt": "yesterday"})",
        R"([])",
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(EventCounters::parseObject(nlohmann::json::parse(text)).has_value()) << text;
    }
}

TEST(EventCountsRelief, EachObservationFallsInTheFirstBucketThatHoldsIt) {
    // Upper bounds belong to their bucket: 5 falls in bucket 0 and 5.01 in bucket 1, while 300
    // falls in bucket 6 and anything longer in the last, 7.
    const std::vector<std::pair<double, std::size_t>> cases = {
        {0, 0},  {-3, 0},  {5, 0},   {5.01, 1},  {15, 2},
        {16, 3}, {120, 5}, {300, 6}, {300.5, 7}, {1e9, 7},
    };
    for (const auto& [seconds, bucket] : cases) {
        Counts counts;
        counts.observeRelief(seconds);
        EXPECT_EQ(counts.reliefBuckets[bucket], 1u) << seconds;
        EXPECT_EQ(counts.reliefCount(), 1u) << seconds;
        // A negative time, as after a clock set back, counts as an observation of zero: -3 lands
        // in bucket 0 and adds nothing to the sum.
        EXPECT_EQ(counts.reliefSeconds, std::max(seconds, 0.0));
    }
}

} // namespace
} // namespace vorlix::checker::testing
