// What the checker writes, the app reads back equal: every writer of a state file against the
// app's own reader of that file, through the text that goes to disk.

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace vorlix {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The file's bytes as the checker puts them on disk, read by the app's reader of bytes.
std::optional<HeatState> throughText(const HeatState& state) {
    // dump(2) indents by two spaces and throws if a string is not valid UTF-8, so states passed in
    // here must hold valid text.
    return HeatState::parse(std::string_view(state.toJson().dump(2)));
}

// Neighbouring fields get different values, such as streaks of 3 and 7, so that two swapped keys
// would break equality. The lists have two entries each to show that more than the first one
// survives.
HeatState everyFieldSet() {
    HeatState state;
    state.lastCheck = "2025-03-14T09:41:07.125Z";
    state.thermalTruth = "real-heat";
    state.hot = true;
    state.coolStreak = 3;
    state.hotStreak = 7;
    state.lastHotAt = "2025-03-14T09:41:07Z";
    state.lastCoolAt = "2025-03-14T09:36:02Z";
    state.lastRestoreAt = "2025-03-14T08:12:44Z";
    state.paused = {{"ollama", 4242, "2025-03-14T09:40:00Z", "load 380% for 2 checks"},
                    {"llama-server", 77, "2025-03-14T09:40:01Z", "swap critical"}};
    state.quarantined = {{"q-1", "process", "/usr/bin/spin --forever", "2025-03-14T09:00:00Z",
                          "looping at full CPU", false},
                         {"q-2", "launch-job", "worker", "2025-03-14T09:01:00Z", "", true}};
    state.updatedAt = "2025-03-14T09:41:08Z";
    state.story =
        VerdictStory{"Held 2 AI servers while load stayed above 380%.", PellTone::protect};
    state.spectrumClass = SpectrumClass::trend;
    // The text at the end has to equal what the reader builds from the numbers, because it is not
    // written to the file. Here 100 gives "load 100%", 1228.8 MB divided by 1024 gives 1.2 GB, and
    // 52.0 gives 52%.
    state.lastMetrics =
        LastMetrics{30.4, 52.0, 1228.8, 8, 100, true, "load 100% · swap 1.2 GB (52%)"};
    state.slowActive = true;
    state.memoryReliefTip = "Quit the largest model you are not using.";
    state.easeNotes = {{"ollama", "Cannot be eased: it runs as the system service ollama.service."},
                       {"llama-server", "Cannot be eased: it runs as another user."}};
    return state;
}

TEST(StateFileRoundTrip, HeatStateReadsBackEqual) {
    struct Case {
        const char* what;
        HeatState state;
    };
    std::vector<Case> cases;
    cases.push_back({"every field set", everyFieldSet()});
    cases.push_back({"every optional field absent", HeatState{}});
    {
        HeatState state;
        // The strings in this block mix two-byte and three-byte UTF-8 sequences, which dump writes
        // unescaped by default.
        state.thermalTruth = "false-heat";
        state.story = VerdictStory{"Ruhig. 平静です — ✓ «ok»", PellTone::cool};
        state.memoryReliefTip = "Schließe das größte Modell: 12 GB frei.";
        state.paused = {{"ollama-ünïcode", 1, "", ""}};
        state.quarantined = {{"q-ß", "process", "python3 — «script».py", "", "", false}};
        cases.push_back({"unicode text", state});
    }
    {
        // The reader keeps these empty strings (an empty label or id still names an entry).
        HeatState state;
        state.paused = {{"", 0, "", ""}};
        state.quarantined = {{"", "", "", "", "", false}};
        state.story = VerdictStory{"", PellTone::watch};
        cases.push_back({"entries with empty strings", state});
    }
    {
        HeatState state;
        // A reader that passed integers through double would fail here: 9223372036854775807 has no
        // exact double and would become 9223372036854775808.
        state.coolStreak = std::numeric_limits<std::int64_t>::max();
        state.hotStreak = std::numeric_limits<std::int64_t>::min();
        state.paused = {{"big", std::numeric_limits<std::int64_t>::max(), "", ""}};
        state.spectrumClass = SpectrumClass::insufficient;
        // Metrics without swap and with an infinite load still read back.
        state.lastMetrics = LastMetrics{std::numeric_limits<double>::infinity(),
                                        std::nullopt,
                                        std::nullopt,
                                        1,
                                        -5,
                                        false,
                                        "load -5% · swap n/a"};
        // JSON has no number for infinity, and the library writes a non-finite double as null.
        // Writer and reader therefore have to agree on how such a load is carried for this case to
        // come back equal.
        cases.push_back({"extreme numbers", state});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<HeatState> read = throughText(c.state);
        // Leaves the whole test when a state cannot be read, since the next line dereferences the
        // result. A mere difference in values lets the remaining cases run.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, c.state);
    }
}

TEST(StateFileRoundTrip, OptionalFieldsAreLeftOutWhenAbsent) {
    const json object = HeatState{}.toJson();
    for (const char* key :
         {"lastCheck", "lastHotAt", "lastCoolAt", "lastRestoreAt", "updatedAt", "story",
          "spectrumClass", "lastMetrics", "memoryReliefTip", "easeNotes"}) {
        // contains is also true for a key whose value is null, so this demands that the key is
        // missing altogether.
        EXPECT_FALSE(object.contains(key)) << key;
    }
    const json metrics = LastMetrics{1.0, std::nullopt, std::nullopt, 2, 50, false, ""}.toJson();
    EXPECT_FALSE(metrics.contains("swapPct"));
    EXPECT_FALSE(metrics.contains("swapUsedMB"));
    EXPECT_FALSE(metrics.contains("menubarLine")) << "the reader builds the line itself";
    // The empty line given above does not come back. The reader builds a new one from the load of
    // 50 and the two missing swap values.
    EXPECT_EQ(LastMetrics::parseObject(metrics)->menubarLine, "load 50% · swap n/a");
}

TEST(StateFileRoundTrip, SideFilesGiveTheIntendedValues) {
    testing::TempDir dir;
    // Each call replaces the file of that name, so a read that follows sees only the latest
    // object. The path comes from stateFile, and the readers are given the same directory.
    const auto write = [&](std::string_view name, const json& object) {
        testing::writeFile(ProtectionFiles::stateFile(dir.path(), name), object.dump());
    };

    // The repeated "ollama" is read back once, so three names become two, and 0.5 with false reads
    // as a throttle in force.
    write("throttle.json",
          ProtectionFiles::throttleJson({0.5, false, {"ollama", "mlx", "ollama"}}));
    EXPECT_EQ(ProtectionFiles::readThrottle(dir.path()),
              (ProtectionFiles::Throttle{true, {"ollama", "mlx"}}));
    write("throttle.json", ProtectionFiles::throttleJson({2.0, true, {"ollama"}}));
    EXPECT_EQ(ProtectionFiles::readThrottle(dir.path()),
              (ProtectionFiles::Throttle{false, {"ollama"}}))
        << "a rehearsed throttle is not in force";
    // Zero with no names has to read the same as a default Throttle, so a lifted throttle needs no
    // deletion of the file.
    write("throttle.json", ProtectionFiles::throttleJson({0.0, false, {}}));
    EXPECT_EQ(ProtectionFiles::readThrottle(dir.path()), ProtectionFiles::Throttle{});

    write("protect-mode.json", ProtectionFiles::protectModeJson(ProtectionFiles::pauseMode));
    EXPECT_TRUE(ProtectionFiles::readWorkSavedOn(dir.path()));
    // A mode other than pauseMode, here "slow", reads as off even though the file is present and
    // well formed.
    write("protect-mode.json", ProtectionFiles::protectModeJson("slow"));
    EXPECT_FALSE(ProtectionFiles::readWorkSavedOn(dir.path()));

    write("managed.json", ProtectionFiles::managedJson("2025-03-14T09:41:07.000Z"));
    EXPECT_TRUE(ProtectionFiles::readManagementDisabled(dir.path()));
    // The file still exists after this write, so the reader has to decide by its content: a
    // timestamp means disabled, no timestamp means not disabled.
    write("managed.json", ProtectionFiles::managedJson(std::nullopt));
    EXPECT_FALSE(ProtectionFiles::readManagementDisabled(dir.path()));
}

TEST(StateFileRoundTrip, FormattedNowIsReadBackToTheMillisecond) {
    // The leap-day moment ends in 999 ms and 999 us. Rounding to the nearest millisecond would
    // carry it into March 1, whereas cutting off the microseconds keeps 23:59:59.999. The 40 ms
    // moment needs a leading zero, .040, to read back correctly.
    const RelativeTime::TimePoint moments[] = {
        RelativeTime::TimePoint{},                                            // the epoch
        sys_days{2024y / February / 29d} + 23h + 59min + 59s + 999ms + 999us, // leap day, last ms
        sys_days{1999y / December / 31d} + 7h + 5min + 3s + 40ms,
        sys_days{2262y / January / 1d}, // near the end of the nanosecond clock
    };
    for (const RelativeTime::TimePoint moment : moments) {
        const std::string text = RelativeTime::formatISO(moment);
        SCOPED_TRACE(text);
        std::optional<RelativeTime::Instant> read = RelativeTime::dateFromISO(text);
        ASSERT_TRUE(read.has_value());
        // The text carries milliseconds only, so the expected value is floored to the same
        // precision before comparing.
        EXPECT_EQ(*read, RelativeTime::Instant::from(floor<milliseconds>(moment)));
    }
    // Fixed strings pin the format itself. The loop above would still pass if the formatter and
    // the parser shared the same mistake.
    EXPECT_EQ(RelativeTime::formatISO(sys_days{2024y / May / 1d} + 12h + 34min + 56s + 789ms),
              "2024-05-01T12:34:56.789Z");
    // This moment is half a second before the epoch. Flooring gives second -1 plus 500 ms, hence
    // 23:59:59.500; rounding toward zero would give second 0 and a negative remainder of 500 ms.
    EXPECT_EQ(RelativeTime::formatISO(sys_days{1969y / December / 31d} + 23h + 59min + 59s + 500ms),
              "1969-12-31T23:59:59.500Z")
        << "moments before the epoch round down, not toward zero";
}

} // namespace
} // namespace vorlix
