/*
 * Checks how the small JSON files in a data home's state directory and the agent file are located
 * and read. The fixture gives each test a temporary data home. Tests put content there through its
 * write helpers or build links, FIFOs and oversized files directly, then call the readers and
 * compare the results. The tests run from the content rules of each reader, through the file
 * access rules they share, to how the agent directory is chosen and how its file is examined.
 * Across the readers, input that is absent, malformed or refused has to give the default value,
 * with no exception and no hang.
 */
#include "VorlixCore/state/ProtectionFiles.hpp"

#include "VorlixCore/system/InstallLayout.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using namespace ProtectionFiles;

// A fresh data home per test, removed afterwards.
class ProtectionFilesTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
    // mutable string and home_ can be set only after the call. A failed assertion here makes the
    // framework skip the test body. The state directory is made up front because the FIFO test
    // creates its node there without going through write.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlix-side-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "state");
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // Replaces the whole file, so a loop can reuse one path for each of its cases. Binary mode and
    // the view's explicit length carry NUL bytes and invalid UTF-8 to disk unchanged. The
    // assertion ends this helper alone; the calling test carries on after a failure.
    void write(const fs::path& file, std::string_view content) {
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << file;
    }
    void writeState(std::string_view name, std::string_view content) {
        write(home_ / "state" / name, content);
    }
    // Removing a file that does not exist is no error here: fs::remove just returns false.
    void removeState(std::string_view name) { fs::remove(home_ / "state" / name); }

    // Root of the temporary data home. The readers get this path and add the state directory
    // themselves.
    fs::path home_;
};

TEST_F(ProtectionFilesTest, StateFileIsInTheStateDirectory) {
    EXPECT_EQ(stateFile("/data/home", "throttle.json"), fs::path("/data/home/state/throttle.json"));
}

// The flag and the labels are judged separately. The flag needs a numeric level above zero and is
// cleared only by a dryRun that is the boolean true; the string "true" and the number 1 do not
// clear it. The labels are collected whatever the level is, in file order and with duplicates
// kept.
TEST_F(ProtectionFilesTest, Throttle) {
    struct Case {
        const char* content;
        Throttle expected;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value; read as a signed number it would
    // turn into -1 and fail the test for a positive level. In targets, an element that is not an
    // object (3 or null) discards the whole list, while an object whose label is missing or not a
    // string is merely skipped. So the list with "", 5, a "name" key and "a" gives the labels ""
    // and "a".
    const Case cases[] = {
        {R"({"level": 0.5})", {true, {}}},
        {R"({"level": 0.5, "dryRun": true})", {false, {}}},
        {R"({"level": 0.5, "dryRun": "true"})", {true, {}}},
        {R"({"level": 0.5, "dryRun": 1})", {true, {}}},
        {R"({"level": 2, "dryRun": false})", {true, {}}},
        {R"({"level": 18446744073709551615})", {true, {}}},
        {R"({"level": "1"})", {false, {}}},
        {R"({"level": true})", {false, {}}},
        {R"({"level": 0})", {false, {}}},
        {R"({"level": -1})", {false, {}}},
        {R"({"dryRun": false})", {false, {}}},
        {R"({"level": 0, "targets": [{"label": "ollama"}, {"label": "ollama"}]})",
         {false, {"ollama"}}},
        {R"({"level": 1, "targets": [{"label": "ollama"}, {"label": "llama-server"}]})",
         {true, {"ollama", "llama-server"}}},
        {R"({"level": 1, "targets": [{"label": "ollama"}, 3]})", {true, {}}},
        {R"({"level": 1, "targets": [{"label": "ollama"}, null]})", {true, {}}},
        {R"({"level": 1, "targets": {"label": "ollama"}})", {true, {}}},
        {R"({"targets": [{"label": ""}, {"label": 5}, {"name": "x"}, {"label": "a"}]})",
         {false, {"", "a"}}},
        {R"({"targets": []})", {false, {}}},
        {"[]", {false, {}}},
        {"not json", {false, {}}},
        {"", {false, {}}},
        {R"({"level": 1)", {false, {}}},
    };
    // One path is rewritten for each case, so a reader that kept an earlier result would fail from
    // the second differing case on.
    for (const Case& c : cases) {
        writeState("throttle.json", c.content);
        EXPECT_EQ(readThrottle(home_), c.expected) << c.content;
    }
    // An absent file and an absent data home give the same default as malformed JSON, so a caller
    // cannot tell these apart from the result.
    removeState("throttle.json");
    EXPECT_EQ(readThrottle(home_), Throttle{});
    EXPECT_EQ(readThrottle(home_ / "missing"), Throttle{});
}

// The parsing step takes any JSON value, not just objects: an array and null must give the default
// instead of throwing. The parentheses around the last expected value keep the macro from
// splitting its arguments at the comma inside the braces.
TEST_F(ProtectionFilesTest, ThrottleFromAnyValue) {
    EXPECT_EQ(throttleFromObject(nlohmann::json::array({1})), Throttle{});
    EXPECT_EQ(throttleFromObject(nlohmann::json()), Throttle{});
    EXPECT_EQ(throttleFromObject(nlohmann::json{{"level", 3}}), (Throttle{true, {}}));
}

// The result is true only for a top-level object whose mode is exactly the string "pause". Letter
// case and a trailing space count as differences, a one-element array is not unwrapped, and
// additional keys are ignored. The last case lacks its closing brace, so it fails as JSON even
// though the pair in it is complete.
TEST_F(ProtectionFilesTest, WorkSavedOn) {
    struct Case {
        const char* content;
        bool expected;
    };
    const Case cases[] = {
        {R"({"mode": "pause"})", true},  {R"({"mode": "pause", "since": 3})", true},
        {R"({"mode": "Pause"})", false}, {R"({"mode": "pause "})", false},
        {R"({"mode": "slow"})", false},  {R"({"mode": ["pause"]})", false},
        {R"({"mode": true})", false},    {R"({})", false},
        {R"(["pause"])", false},         {R"("pause")", false},
        {"{\"mode\": \"pause\"", false},
    };
    for (const Case& c : cases) {
        writeState("protect-mode.json", c.content);
        EXPECT_EQ(readWorkSavedOn(home_), c.expected) << c.content;
    }
    removeState("protect-mode.json");
    EXPECT_FALSE(readWorkSavedOn(home_));
}

// Any non-empty string in disabledAt counts. It is not parsed as a time, so "yes" and a single
// space are enough, while a number, true, null and the empty string are not. The object must also
// be the top-level value: the same object inside an array reads as false.
TEST_F(ProtectionFilesTest, ManagementDisabled) {
    struct Case {
        const char* content;
        bool expected;
    };
    const Case cases[] = {
        {R"({"disabledAt": "2025-03-14T09:41:07Z"})", true},
        {R"({"disabledAt": "yes"})", true},
        {R"({"disabledAt": " "})", true},
        {R"({"disabledAt": ""})", false},
        {R"({"disabledAt": 1741945267})", false},
        {R"({"disabledAt": true})", false},
        {R"({"disabledAt": null})", false},
        {R"({"enabledAt": "2025-03-14T09:41:07Z"})", false},
        {R"([{"disabledAt": "2025-03-14T09:41:07Z"}])", false},
        {"disabledAt", false},
    };
    for (const Case& c : cases) {
        writeState("managed.json", c.content);
        EXPECT_EQ(readManagementDisabled(home_), c.expected) << c.content;
    }
    removeState("managed.json");
    EXPECT_FALSE(readManagementDisabled(home_));
}

TEST_F(ProtectionFilesTest, ReadFileTakesOnlyRegularFiles) {
    fs::path file = home_ / "state" / "plain.json";
    // The length is given explicitly because the literal holds a NUL after five bytes; built from
    // the bare pointer, the string would stop there and the test would prove nothing about NUL
    // bytes.
    write(file, std::string("{\"a\":\0 1}", 9));
    EXPECT_EQ(readFile(file), std::string("{\"a\":\0 1}", 9)) << "content is read byte for byte";

    fs::path link = home_ / "link.json";
    fs::create_symlink(file, link);
    EXPECT_EQ(readFile(link), readFile(file)) << "a link to a regular file is followed";

    // An empty file is a successful read with an empty string, which callers can tell from the
    // nullopt of a file that cannot be read.
    write(home_ / "empty", "");
    EXPECT_EQ(readFile(home_ / "empty"), std::string());

    EXPECT_EQ(readFile(home_ / "missing"), std::nullopt);
    EXPECT_EQ(readFile(home_ / "state"), std::nullopt) << "a directory";
    // The link itself exists here but its target does not, so a check that looks at the link and
    // not at what it leads to would go wrong.
    fs::create_symlink(home_ / "missing", home_ / "dangling");
    EXPECT_EQ(readFile(home_ / "dangling"), std::nullopt);
    EXPECT_EQ(readFile(""), std::nullopt);
}

// A FIFO at a state file's path would block a plain open until a writer comes; the watcher's
// reload must not hang on it.
TEST_F(ProtectionFilesTest, ReadFileDoesNotBlockOnAFifo) {
    fs::path fifo = home_ / "state" / "throttle.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread so that this one can time out and report a failure. Without
    // the release below, a blocked reader would hang the test anyway, since both get() and the
    // destructor of a future from std::async wait for the task to finish.
    auto result = std::async(std::launch::async, [&] { return readThrottle(home_); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO blocked";
        // Release the blocked reader so that the test ends instead of hanging.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails at once when no reader has the FIFO open, so the
        // rescue itself cannot hang. If it succeeds, the reader's open returns, and closing the
        // writer then gives the reader end of file.
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // A FIFO is not a regular file, so the reader has to return the default even though something
    // exists at the path.
    EXPECT_EQ(result.get(), Throttle{});
}

TEST_F(ProtectionFilesTest, ReadFileRefusesHugeFiles) {
    // 16 MiB, or 16777216 bytes, is the bound of the plain file reader. It is inclusive: a file of
    // exactly this size is returned whole, and one more byte refuses it.
    constexpr std::uintmax_t limit = 16 * 1024 * 1024;
    fs::path file = home_ / "state" / "managed.json";
    // A sparse file: as large as claimed, without writing the bytes.
    write(file, "{\"disabledAt\": \"x\"}");
    // Growing the file fills the rest with zero bytes, so the size check below also shows that
    // reading does not stop at the first NUL.
    fs::resize_file(file, limit);
    std::optional<std::string> atLimit = readFile(file);
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(atLimit->size(), limit);

    fs::resize_file(file, limit + 1);
    EXPECT_EQ(readFile(file), std::nullopt);
    EXPECT_FALSE(readManagementDisabled(home_));
}

// The side files and the agent file are a few hundred bytes; past 64 KiB they are refused
// without being read, so one stray file cannot stall a reload. The heat-state file keeps its
// larger bound.
TEST_F(ProtectionFilesTest, SideFilesAreCappedAt64KiB) {
    constexpr std::size_t cap = 64 * 1024;
    // Trailing spaces are valid JSON white space and do not disturb the search for the option, so
    // the size alone decides each result. The subtraction is unsigned, so size must not be smaller
    // than the text; the smallest size used, 65535, is far above it.
    const auto padded = [](std::string text, std::size_t size) {
        text.append(size - text.size(), ' ');
        return text;
    };
    const fs::path plist = home_ / "agent.plist";
    // The sizes are 65535, 65536, 65537 and 262144 bytes. The first two must be read and the last
    // two refused, which makes the cap inclusive.
    for (std::size_t size : {cap - 1, cap, cap + 1, 4 * cap}) {
        SCOPED_TRACE(size);
        const bool within = size <= cap;
        writeState("managed.json", padded(R"({"disabledAt": "x"})", size));
        writeState("protect-mode.json", padded(R"({"mode": "pause"})", size));
        writeState("throttle.json",
                   padded(R"({"level": 1, "targets": [{"label": "ollama"}]})", size));
        write(plist, padded("--dry-run", size));
        EXPECT_EQ(readManagementDisabled(home_), within);
        EXPECT_EQ(readWorkSavedOn(home_), within);
        EXPECT_EQ(readThrottle(home_), (within ? Throttle{true, {"ollama"}} : Throttle{}));
        EXPECT_EQ(agentObserveOnly(plist), within);
        // The shared object reader holds the cap too, not just the readers built for one
        // particular file.
        EXPECT_EQ(readJsonObject(home_ / "state/managed.json").has_value(), within);

        // All four sizes lie below the 16 MiB bound of readFile, so content of a size that the
        // side readers refuse must come back whole here.
        writeState("heat-state.json", padded("{}", size));
        const auto heat = readFile(home_ / "state/heat-state.json");
        ASSERT_TRUE(heat.has_value());
        EXPECT_EQ(heat->size(), size);
    }
}

TEST_F(ProtectionFilesTest, ReadFileRefusesUnreadableFiles) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind the superuser";
    }
    fs::path file = home_ / "state" / "managed.json";
    write(file, R"({"disabledAt": "x"})");
    // This stops the file from being opened but not from being deleted: removal depends on the
    // directory's permissions, so TearDown still works.
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(readFile(file), std::nullopt);
    EXPECT_FALSE(readManagementDisabled(home_));
}

TEST_F(ProtectionFilesTest, ReadJsonObject) {
    fs::path file = home_ / "state" / "x.json";
    struct Case {
        const char* what;
        std::string content;
        bool isObject;
    };
    // The deep nesting case is balanced, valid JSON with 30000 arrays inside each other, so its
    // refusal comes from the depth and not from a syntax error. It has to end as nullopt and not
    // exhaust the stack. The invalid UTF-8 case likewise has correct JSON structure around a bad
    // byte.
    const Case cases[] = {
        {"object", R"({"a": [1, {"b": 2}]})", true},
        {"empty object", "{}", true},
        {"array", "[1]", false},
        {"number", "1", false},
        {"invalid UTF-8", "{\"mode\": \"pa\xFFse\"}", false},
        {"truncated", "{\"a\":", false},
        {"deep nesting", "{\"a\": " + std::string(30000, '[') + std::string(30000, ']') + "}",
         false},
    };
    for (const Case& c : cases) {
        write(file, c.content);
        EXPECT_EQ(readJsonObject(file).has_value(), c.isObject) << c.what;
    }
    // The loop above checks only whether a value is present; this compares the parsed content
    // itself.
    write(file, R"({"mode": "pause", "n": 2})");
    EXPECT_EQ(readJsonObject(file), (nlohmann::json{{"mode", "pause"}, {"n", 2}}));
    EXPECT_EQ(readJsonObject(home_ / "missing.json"), std::nullopt);
}

TEST_F(ProtectionFilesTest, AgentFileIsTheLayoutsFileInTheGivenDirectory) {
    EXPECT_EQ(launchAgentsDirectory(fs::path("/tmp/agents")), fs::path("/tmp/agents"));
    EXPECT_EQ(agentFilePath(fs::path("/tmp/agents")),
              fs::path("/tmp/agents") / InstallLayout::agentFileName());
    // Joined to an empty directory, the file name would become a relative path and point into the
    // working directory.
    EXPECT_EQ(agentFilePath(fs::path()), std::nullopt) << "the empty directory is none";
}

// With no directory given, the functions take HOME and XDG_CONFIG_HOME from the process
// environment. The expected paths come from InstallLayout with the same values passed as
// arguments, so the test checks that the two agree without spelling out a platform's directory.
TEST_F(ProtectionFilesTest, DefaultDirectoryFollowsTheProcessHomeAndConfigHome) {
    const fs::path config = home_ / "config";
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> configHome;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {home_.string(), std::nullopt, InstallLayout::launchAgentsDirectory({}, home_)},
        {home_.string(), config.string(),
         InstallLayout::launchAgentsDirectory({{"XDG_CONFIG_HOME", config.string()}}, home_)},
    };
    for (const Case& c : cases) {
        // Both overrides live for one iteration, and the calls below must come while they are in
        // scope because the environment is what is under test.
        testing::ScopedEnv home("HOME", c.home);
        testing::ScopedEnv configHome("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(launchAgentsDirectory(std::nullopt), c.expected);
        EXPECT_EQ(agentFilePath(std::nullopt), *c.expected / InstallLayout::agentFileName());
    }
}

// Here the environment and the home are arguments, so the process environment plays no part. With
// an empty home there is no directory to offer, and a relative XDG_CONFIG_HOME is not accepted as
// a replacement for it.
TEST_F(ProtectionFilesTest, NoHomeMeansNoAgentDirectory) {
    EXPECT_EQ(agentDirectory({}, fs::path()), std::nullopt);
    EXPECT_EQ(agentDirectory({{"XDG_CONFIG_HOME", "relative/config"}}, fs::path()), std::nullopt);
    EXPECT_EQ(agentDirectory({}, home_), InstallLayout::launchAgentsDirectory({}, home_));
}

TEST_F(ProtectionFilesTest, ReadersReadNothingForAnEmptyDataHome) {
    // A working directory holding what would be a data home's files: an empty data home must
    // not be read as that directory.
    testing::ScopedCwd cwd(home_);
    writeState("managed.json", R"({"disabledAt": "2025-01-01T00:00:00Z"})");
    writeState("protect-mode.json", R"({"mode": "pause"})");
    writeState("throttle.json", R"({"level": 1, "targets": [{"label": "Ollama"}]})");
    // Shows first that the files are valid and found under home_, so that the false results below
    // come from the empty path and not from a bad setup.
    ASSERT_TRUE(readManagementDisabled(home_));
    // Appending to an empty path gives the relative "state/managed.json", which from this working
    // directory is the very file just read as true. The reader therefore has to reject the empty
    // path before it builds the name.
    EXPECT_FALSE(readManagementDisabled(fs::path()));
    EXPECT_FALSE(readWorkSavedOn(fs::path()));
    EXPECT_EQ(readThrottle(fs::path()), Throttle{});
}

TEST_F(ProtectionFilesTest, AgentInstalledWhenTheFileExists) {
    // The dereference is valid because the directory given is not empty. The agents directory does
    // not exist yet, so the first check covers a missing parent as well as a missing file.
    fs::path agentFile = *agentFilePath(home_ / "agents");
    EXPECT_FALSE(agentInstalled(agentFile));
    write(agentFile, "");
    EXPECT_TRUE(agentInstalled(agentFile)) << "the content is not examined";
    write(agentFile, "\xFF\xFE not a unit file");
    EXPECT_TRUE(agentInstalled(agentFile));
    fs::remove(agentFile);
    EXPECT_FALSE(agentInstalled(agentFile));
}

// The answer comes from searching the file's text for the option, not from parsing a property
// list. That is why a mention in a comment or inside a longer word counts.
TEST_F(ProtectionFilesTest, AgentObserveOnly) {
    const fs::path fixtures = VORLIX_FIXTURES_DIR;
    EXPECT_TRUE(agentObserveOnly(fixtures / "side-agent-observe-only.plist"));
    EXPECT_TRUE(agentObserveOnly(fixtures / "side-agent-dry-run-comment.plist"))
        << "a mention in a comment counts";
    EXPECT_FALSE(agentObserveOnly(fixtures / "side-agent.plist"));

    struct Case {
        const char* what;
        std::string content;
        bool expected;
    };
    // The text must be valid UTF-8 before the search counts: both the trailing 0xFF and the 0xD1
    // followed by 0x01 break that, so those files give false although the option is in them. A NUL
    // is valid UTF-8, so the search has to go on past it. The explicit lengths keep the bytes
    // after it: 20 is 8 + 3 + 9, and 11 is 1 + 1 + 9.
    const Case cases[] = {
        {"the option alone", "--dry-run", true},
        {"inside a longer word", "x--dry-runs", true},
        {"empty file", "", false},
        {"another spelling", "--dry_run --dryrun -dry-run --DRY-RUN", false},
        {"cut short", "--dry-ru", false},
        {"not UTF-8", "<string>--dry-run</string>\xFF", false},
        {"binary property list", std::string("bplist00\xD1\x01\x02--dry-run", 20), false},
        {"after a NUL byte", std::string("a\0--dry-run", 11), true},
    };
    fs::path plist = home_ / "agent.plist";
    for (const Case& c : cases) {
        write(plist, c.content);
        EXPECT_EQ(agentObserveOnly(plist), c.expected) << c.what;
    }
    EXPECT_FALSE(agentObserveOnly(home_ / "missing.plist"));
    EXPECT_FALSE(agentObserveOnly(home_)) << "a directory";
}

} // namespace
} // namespace vorlix
