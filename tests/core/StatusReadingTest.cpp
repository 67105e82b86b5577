/*
 * Checks how a status is put together from the recorded state file, a fixed clock and, when one is
 * given, a host that supplies live measurements. The fixture locates its sources below a temporary
 * directory without writing a state file, so a test that needs one puts it there before calling
 * read. The results are told apart by the file outcome and by whether the metrics line holds
 * recorded or live numbers. The last test checks which process command lines count as a running
 * check.
 */
#include "VorlixCore/status/StatusReading.hpp"

#include "VorlixCore/system/HostInfo.hpp"
#include "support/ScopedTestingLanguage.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Load 2.0 on 4 processors makes 50%, and 1024 MB of swap prints as 1.0 GB. Both differ from the
// recorded 18% and 512 MB, so a test can see which source was used.
class FixedHost final : public HostInfo {
public:
    std::optional<double> loadAverage1() const override { return 2.0; }
    std::int64_t activeProcessorCount() const override { return 4; }
    SwapReading swap() const override { return {1024.0, 25.0}; }
    std::string processorBrand() const override { return {}; }
    std::string hardwareModel() const override { return {}; }
};

// The menubarLine here is what a reading without a host is expected to return word for word.
constexpr const char* recorded = R"json({
  "lastCheck": "2026-03-14T09:41:07Z", "hot": false, "paused": [], "quarantined": [],
  "lastMetrics": {"load1": 1.4, "swapPct": 6.2, "swapUsedMB": 512, "cpuCount": 8,
                  "cpuLoadPct": 18, "swapCritical": false,
                  "menubarLine": "load 18% · swap 512 MB (6%)"}})json";

// Members are initialized in the order they are declared: temp has to stay above sources, which
// builds its paths from it.
class StatusReadingTest : public ::testing::Test {
protected:
    // The expected lines are English text, so the language is pinned rather than taken from the
    // machine.
    testing::ScopedTestingLanguage english{AppLanguage::en};
    TempDir temp;
    StatusSources sources = StatusReading::locate({{"VORLIX_HOME", (temp / "data").string()}},
                                                  temp / "home", fs::path());
    // A fixed moment 23 seconds after the recorded lastCheck keeps the results independent of the
    // real clock.
    RelativeTime::TimePoint now =
        *RelativeTime::toTimePoint(*RelativeTime::dateFromISO("2026-03-14T09:41:30Z"));
    FixedHost host;
};

TEST_F(StatusReadingTest, LocatesTheEnvironmentsDataHomeAndTheHomesAgentDirectory) {
    writeFile(temp / "data/state/heat-state.json", recorded);
    // The variable decides the data home, while the home argument decides the agent directory; the
    // two are set to different places to show that.
    const StatusSources found = StatusReading::locate({{"VORLIX_HOME", (temp / "data").string()}},
                                                      temp / "home", fs::path());
    EXPECT_EQ(found.dataHome, temp / "data");
    EXPECT_EQ(found.stateFile, temp / "data/state/heat-state.json");
    EXPECT_EQ(found.launchAgentsDir, temp / "home/.config/systemd/user");
    EXPECT_FALSE(found.noAgentDirectory);

    // With neither the variable nor a home there is nothing to build paths from, which is reported
    // by flags and an empty path.
    const StatusSources homeless = StatusReading::locate({}, fs::path(), fs::path());
    EXPECT_TRUE(homeless.noAgentDirectory);
    EXPECT_TRUE(homeless.defaultDataHomeMissing);
    EXPECT_TRUE(homeless.launchAgentsDir.empty());
}

TEST_F(StatusReadingTest, AbsentFileGivesTheStatusWithoutStateAndNoLiveSample) {
    // A host is passed on purpose: without a state file its measurements must still not show up in
    // the status.
    const StatusReadingResult got = StatusReading::read(sources, now, &host);
    EXPECT_EQ(got.file, StateFileOutcome::absent);
    ASSERT_TRUE(got.status.has_value());
    EXPECT_EQ(*got.status, StatusReading::withoutState(sources, now));
    EXPECT_EQ(got.status->metricsLine, std::nullopt);
}

TEST_F(StatusReadingTest, ReadFileTakesTheLiveSampleOnlyWhenAHostIsGiven) {
    writeFile(sources.stateFile, recorded);
    const StatusReadingResult recordedOnly = StatusReading::read(sources, now, nullptr);
    EXPECT_EQ(recordedOnly.file, StateFileOutcome::read);
    // Both optionals are checked with ASSERT because the next line dereferences them.
    ASSERT_TRUE(recordedOnly.status && recordedOnly.status->metricsLine);
    EXPECT_EQ(*recordedOnly.status->metricsLine, "load 18% · swap 512 MB (6%)");

    const StatusReadingResult live = StatusReading::read(sources, now, &host);
    ASSERT_TRUE(live.status && live.status->lastMetrics);
    EXPECT_EQ(live.status->lastMetrics->cpuLoadPct, 50);
    EXPECT_EQ(*live.status->metricsLine, "load 50% · swap 1.0 GB (25%)");
    // Everything but the measurement comes from the file.
    EXPECT_EQ(live.status->headline, recordedOnly.status->headline);
}

TEST_F(StatusReadingTest, UnreadableFileGivesNoStatusAndInvalidJsonTheStatusWithoutState) {
    // A directory in the file's place cannot be read as a file even by root, whereas removing read
    // permission would not stop a test run as root.
    fs::create_directories(sources.stateFile);
    const StatusReadingResult unreadable = StatusReading::read(sources, now, &host);
    EXPECT_EQ(unreadable.file, StateFileOutcome::unreadable);
    EXPECT_EQ(unreadable.status, std::nullopt);

    // The empty directory has to go before a regular file can take its name; the parent directory
    // stays for the write.
    fs::remove(sources.stateFile);
    // This parses as JSON but is an array, not an object. The outcome is still read, and the
    // status falls back to the one without state.
    writeFile(sources.stateFile, "[1, 2]");
    const StatusReadingResult array = StatusReading::read(sources, now, nullptr);
    EXPECT_EQ(array.file, StateFileOutcome::read);
    EXPECT_EQ(array.status, StatusReading::withoutState(sources, now));
}

TEST(StatusReadingCheckInFlight, MatchesTheCheckersCommandLinesOnly) {
    struct Case {
        std::string commandLine;
        bool inFlight;
    };
    // Both the program and the word after it must fit: "vorlix serve" fails on the word, "vim
    // check" and "notvorlix check" on the program.
    const std::vector<Case> cases = {
        {"/usr/bin/vorlix check", true},
        {"node /opt/vorlix/vorlix.ts check --dry-run", true},
        {"/usr/bin/vorlix serve", false},
        {"/usr/bin/notvorlix check", false},
        {"vim check", false},
    };
    for (const Case& c : cases) {
        ProcessInfo process;
        process.commandLine = c.commandLine;
        EXPECT_EQ(StatusReading::checkInFlight({process}), c.inFlight) << c.commandLine;
    }
    EXPECT_FALSE(StatusReading::checkInFlight({}));
}

} // namespace
} // namespace vorlix
