/*
 * Checks the command line from argument vector to exit status, stdout and stderr, and then what it
 * left in the data home's files. Tests that go through cli() may pass a Context whose environment
 * or home they have altered; the CheckerProgram tests start the built program through a shell and
 * gather the same Outcome. State is set up by writing JSON files and judged by reading them back
 * from disk, so those files are the only link between one command and the next, as when enable
 * undoes disable.
 */
#include "CheckerTestSupport.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vorlix::testing::readFileText;
using vorlix::testing::writeFile;

// One row of an argument table. A status of 0 also selects the stream: the fragment is then looked
// for in stdout, otherwise in stderr.
struct ArgvCase {
    std::vector<std::string> argv;
    int status;
    // Expected in stderr (for errors) or stdout (for help and the version).
    std::string fragment;
};

class CliArguments : public CheckerTest {};

// Help and the version print to stdout and exit 0; arguments that are not understood give one
// usage sentence on stderr and exit 2, and do nothing: no data home is made.
TEST_F(CliArguments, EachArgumentVectorGivesItsStatusAndSentence) {
    // Options belong to a command: --dry-run is accepted after check but refused after enable.
    // Help still wins after a valid option, as in "check --dry-run -h". Fragments are matched as
    // substrings, so a row need only hold the words that matter.
    const ArgvCase cases[] = {
        {{}, 2, "a command is needed"},
        {{"bogus"}, 2, "unknown command \"bogus\""},
        {{"--bogus"}, 2, "unknown option \"--bogus\""},
        {{"--help"}, 0, "Usage: vorlix <command>"},
        {{"-h"}, 0, "quarantine ack ID"},
        {{"--version"}, 0, "vorlix " VORLIX_VERSION "\n"},
        {{"check", "--help"}, 0, "Usage: vorlix check [--dry-run]"},
        {{"check", "--dry-run", "-h"}, 0, "observe only"},
        {{"check", "--fast"}, 2, "vorlix check: unknown option \"--fast\""},
        {{"check", "now"}, 2, "unexpected argument \"now\""},
        {{"enable", "--dry-run"}, 2, "vorlix enable: unknown option \"--dry-run\""},
        {{"disable", "-h"}, 0, "Usage: vorlix disable"},
        {{"install-agent", "--help"}, 0, "--dry-run"},
        {{"install-agent", "--yes"}, 2, "unknown option \"--yes\""},
        {{"remove-agent", "--dry-run"}, 2, "unknown option"},
        {{"status", "now"}, 2, "unexpected argument"},
        {{"quarantine"}, 2, "needs ack and an entry id"},
        {{"quarantine", "--help"}, 0, "Usage: vorlix quarantine ack ID"},
        {{"quarantine", "list"}, 2, "unknown subcommand \"list\""},
        {{"quarantine", "ack"}, 2, "needs the id of a set-aside entry"},
        {{"quarantine", "ack", "a", "b"}, 2, "takes exactly one id"},
        {{"uninstall"}, 2, "refusing without --yes"},
        {{"uninstall", "--force"}, 2, "unknown option \"--force\""},
        {{"uninstall", "-h"}, 0, "vorlix-data-YYYY-MM-DD-HHMMSS.tar.gz"},
        {{"serve", "--port"}, 2, "vorlix serve: unknown option \"--port\""},
        {{"serve", "-h"}, 0, "VORLIX_DASHBOARD_PORT"},
        {{"unload-listed", "-h"}, 0, "Usage: vorlix unload-listed"},
        {{"watch", "--help"}, 0, "Usage: vorlix watch [--dry-run]"},
        {{"watch", "--once"}, 2, "vorlix watch: unknown option \"--once\""},
        {{"release", "-h"}, 0, "leave protection as it is"},
        {{"release", "--dry-run"}, 2, "vorlix release: unknown option"},
    };
    for (const ArgvCase& c : cases) {
        // Each argument brings its own leading space, so {"check", "--fast"} traces as "vorlix
        // check --fast" and the empty vector as plain "vorlix".
        std::string shown;
        for (const std::string& argument : c.argv) {
            shown += " " + argument;
        }
        SCOPED_TRACE("vorlix" + shown);
        Outcome outcome = cli(c.argv);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0) {
            EXPECT_THAT(outcome.out, HasSubstr(c.fragment));
            EXPECT_THAT(outcome.err, IsEmpty());
        } else {
            EXPECT_THAT(outcome.err, HasSubstr(c.fragment));
            EXPECT_THAT(outcome.err, StartsWith("vorlix"));
            // A single newline means a single line, so a usage text printed after the sentence
            // would fail here.
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1)
                << "one sentence: " << outcome.err;
        }
        // The rows share one data home, so if one row creates it the later rows fail as well; the
        // first trace reported names the row to look at.
        EXPECT_FALSE(fs::exists(dataHome())) << "nothing may be done";
    }
}

// `sudo -E vorlix check` on a user's data home would leave state/ and its lock owned by root, and
// every later check of that user would fail: root is refused with a sentence and writes nothing.
// Reading the status stays possible.
TEST_F(CliArguments, RootIsRefusedOnAnotherUsersDataHome) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a directory as another user";
    }
    // A user id of our own that no account has; the directory above the data home is theirs.
    constexpr uid_t someone = 4'100'014;
    fs::create_directories(dataHome().parent_path() / "user");
    // Only the parent directory changes owner and the data home itself is never created, so the
    // refusal has to be worked out from a directory above it. Without the change of owner the
    // cases below would test root's own directory, hence the ASSERT.
    ASSERT_EQ(::chown((dataHome().parent_path() / "user").c_str(), someone, someone), 0);
    Context ctx = context();
    const fs::path theirs = dataHome().parent_path() / "user" / "vorlix";
    ctx.environment["VORLIX_HOME"] = theirs.string();

    // The element type is deduced from the first entry, which is why it alone is spelled out; the
    // bare braces after it convert to that type.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"check"}, {"watch"}, {"release"}, {"disable"}}) {
        SCOPED_TRACE(argv[0]);
        Outcome outcome = cli(argv, ctx);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err, HasSubstr("Refusing to run as root on the data home"));
        EXPECT_THAT(outcome.err, HasSubstr("user 4100014"));
        EXPECT_FALSE(fs::exists(theirs)) << "nothing written as root";
    }
    EXPECT_EQ(cli({"status"}, ctx).status, 0);
    EXPECT_FALSE(fs::exists(theirs / "state"));

    // Root's own data home is root's to write.
    EXPECT_EQ(cli({"check", "--dry-run"}).status, 0);
}

// The same rule as the app: VORLIX_HOME, then VORLIK_HOME (empty counts as unset), then the
// layout's default in XDG_DATA_HOME or the home.
TEST_F(CliArguments, TheDataHomeComesFromTheEnvironmentAsTheAppFindsIt) {
    struct Case {
        const char* what;
        Subprocess::Environment env;
        std::string expected; // empty: there is none
    };
    const std::string h = home().string();
    // VORLIX_HOME and VORLIK_HOME name the data home itself, while XDG_DATA_HOME names its parent:
    // "/v/x" stays "/v/x", but "/xdg/data" becomes "/xdg/data/vorlix".
    const Case cases[] = {
        {"VORLIX_HOME", {{"HOME", h}, {"VORLIX_HOME", "/v/x"}, {"VORLIK_HOME", "/v/k"}}, "/v/x"},
        {"VORLIK_HOME when VORLIX_HOME is empty",
         {{"HOME", h}, {"VORLIX_HOME", ""}, {"VORLIK_HOME", "/v/k"}},
         "/v/k"},
        {"XDG_DATA_HOME", {{"HOME", h}, {"XDG_DATA_HOME", "/xdg/data"}}, "/xdg/data/vorlix"},
        {"relative XDG_DATA_HOME is ignored",
         {{"HOME", h}, {"XDG_DATA_HOME", "rel"}},
         h + "/.local/share/vorlix"},
        {"the home", {{"HOME", h}}, h + "/.local/share/vorlix"},
        {"nothing at all", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx = context();
        // Replaces the whole environment instead of adding to it, so no variable of the fixture
        // can decide a row.
        ctx.environment = c.env;
        // The Context holds a home apart from the HOME variable. Unless it is cleared too, the row
        // with nothing set would still carry a home.
        if (c.env.count("HOME") == 0) {
            ctx.home.clear();
        }
        Outcome outcome = cli({"status"}, ctx);
        if (c.expected.empty()) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_THAT(outcome.err, HasSubstr("no data home"));
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            // The newline closes the path, so a result with something appended, such as
            // "/v/x/vorlix" for "/v/x", does not match.
            EXPECT_THAT(outcome.out, HasSubstr("Data home: " + c.expected + "\n"));
        }
    }
}

class CliProtection : public CheckerTest {};

TEST_F(CliProtection, DisableRecordsWhenAndEnableClearsItKeepingOtherKeys) {
    // The empty disabledAt must be overwritten by disable, while note stands for a key the command
    // knows nothing of and must carry through both switches.
    writeFile(stateFile("managed.json"), R"({"note": "kept", "disabledAt": ""})");

    Outcome off = cli({"disable"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(ProtectionFiles::readManagementDisabled(dataHome()));
    std::optional<nlohmann::json> managed =
        ProtectionFiles::readJsonObject(stateFile("managed.json"));
    ASSERT_TRUE(managed.has_value());
    EXPECT_EQ(managed->value("note", ""), "kept");
    std::optional<RelativeTime::Instant> at =
        RelativeTime::dateFromISO(managed->value("disabledAt", ""));
    ASSERT_TRUE(at.has_value()) << *managed;
    // Compares instants, not text, so the written format may vary but the time must be exactly the
    // test's now.
    EXPECT_EQ(*at, RelativeTime::Instant::from(now));

    Outcome on = cli({"enable"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_FALSE(ProtectionFiles::readManagementDisabled(dataHome()));
    managed = ProtectionFiles::readJsonObject(stateFile("managed.json"));
    ASSERT_TRUE(managed.has_value());
    // Compares the whole object: enable has to remove disabledAt, and setting it back to an empty
    // string would fail. The outer parentheses keep the macro from splitting its argument at the
    // comma inside the braces.
    EXPECT_EQ(*managed, (nlohmann::json{{"note", "kept"}}));
}

TEST_F(CliProtection, ASwitchThatCannotBeWrittenIsAFailureWithTheReason) {
    // A regular file stands where a parent directory is needed, so the system refuses any path
    // below it. Unlike permission bits, this stops root too.
    writeFile(dir_ / "file", "x");
    Context ctx = context();
    ctx.environment["VORLIX_HOME"] = (dir_ / "file" / "data").string();
    for (const char* command : {"enable", "disable"}) {
        Outcome outcome = cli({command}, ctx);
        EXPECT_EQ(outcome.status, 1) << command;
        EXPECT_THAT(outcome.err, HasSubstr("Not a directory")) << command;
    }
}

class CliQuarantine : public CheckerTest {
protected:
    // Besides the entries, a key the app does not read: an acknowledgement must keep it.
    static constexpr const char* heatState = R"({
      "hot": true,
      "checkHistory": [{"load1": 9.5}, {"load1": 8.1}],
      "quarantined": [
        {"id": "q-1", "cmd": "spin", "reason": "looping"},
        {"id": "-x", "cmd": "dash", "acknowledged": false},
        {"id": "Q-1", "cmd": "other case"}
      ]
    })";

    // An override replaces the base set-up, so it is called explicitly before the state is
    // written.
    void SetUp() override {
        CheckerTest::SetUp();
        writeFile(stateFile("heat-state.json"), heatState);
    }
    // Parses the file afresh on each call, so a comparison sees what the command wrote; malformed
    // JSON throws and fails the test.
    nlohmann::json fileObject() const {
        return nlohmann::json::parse(readFileText(stateFile("heat-state.json")));
    }
};

TEST_F(CliQuarantine, AckMarksOnlyThatEntryEvenWhenItsIdLooksLikeAnOption) {
    for (const char* id : {"-x", "q-1"}) {
        SCOPED_TRACE(id);
        // Taken from the file as the previous round left it, so the round for "q-1" also proves
        // that the acknowledgement of "-x" survives.
        nlohmann::json expected = fileObject();
        for (nlohmann::json& entry : expected["quarantined"]) {
            if (entry["id"] == id) {
                // Adds the key to q-1, which has none, and turns the false of -x to true.
                entry["acknowledged"] = true;
            }
        }
        Outcome outcome = cli({"quarantine", "ack", id});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        // Equality of the whole object covers the history, the other entries and their order; only
        // the order of keys within an object is free.
        EXPECT_EQ(fileObject(), expected);
    }
    std::optional<HeatState> read = HeatState::parse(readFileText(stateFile("heat-state.json")));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->quarantined[0].acknowledged);
    EXPECT_TRUE(read->quarantined[1].acknowledged);
    EXPECT_FALSE(read->quarantined[2].acknowledged) << "ids match exactly, letter case too";
}

TEST_F(CliQuarantine, AnUnknownIdIsAnErrorAndLeavesTheFileAsItWas) {
    // "q" is a mere prefix of "q-1", and "--help" in the place of an id is looked up as one,
    // giving status 1 instead of the help text.
    for (const char* id : {"q-9", "q", "", "--help"}) {
        SCOPED_TRACE(id);
        Outcome outcome = cli({"quarantine", "ack", id});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err, HasSubstr("No set-aside entry has the id \"" + std::string(id)));
        // Compares raw text, so even rewriting the same JSON with other spacing counts as a
        // change.
        EXPECT_EQ(readFileText(stateFile("heat-state.json")), heatState);
    }
}

TEST_F(CliQuarantine, WithoutAHeatStateNoIdIsKnown) {
    fs::remove(stateFile("heat-state.json"));
    Outcome outcome = cli({"quarantine", "ack", "q-1"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("No set-aside entry"));
    // A failed acknowledgement must not create the file it looked in.
    EXPECT_FALSE(fs::exists(stateFile("heat-state.json")));
}

class CliStatus : public CheckerTest {};

TEST_F(CliStatus, SummarizesTheStateFiles) {
    Outcome empty = cli({"status"});
    ASSERT_EQ(empty.status, 0);
    EXPECT_THAT(empty.out, HasSubstr("Protection: on\n"));
    EXPECT_THAT(empty.out, HasSubstr("Background checks: not installed"));
    EXPECT_THAT(empty.out, HasSubstr("Last check: none yet\n"));

    HeatState state;
    // Exactly 42 seconds before the test's clock, which the status must show as "42s ago".
    state.lastCheck = RelativeTime::formatISO(now - std::chrono::seconds(42));
    state.hot = true;
    state.hotStreak = 3;
    state.paused = {{"ollama", 4242, "", "load"}};
    // The last value of each entry is its acknowledgement: false for q-1 and true for q-2, hence
    // "2 (1 not acknowledged)" below.
    state.quarantined = {{"q-1", "process", "spin --forever", "", "looping", false},
                         {"q-2", "process", "done", "", "", true}};
    writeFile(stateFile("heat-state.json"), state.toJson().dump());
    writeFile(stateFile("managed.json"), R"({"disabledAt": "2025-03-14T09:00:00Z"})");
    // The --dry-run on the ExecStart line is what turns "installed" into "installed,
    // observe-only".
    writeFile(serviceFile(), "ExecStart=/x/vorlix check --dry-run\n");

    Outcome full = cli({"status"});
    ASSERT_EQ(full.status, 0);
    EXPECT_THAT(full.out, HasSubstr("Protection: off since 2025-03-14T09:00:00Z\n"));
    EXPECT_THAT(full.out, HasSubstr("Background checks: installed, observe-only\n"));
    EXPECT_THAT(full.out, HasSubstr("Last check: 42s ago\n"));
    EXPECT_THAT(full.out, HasSubstr("Overloaded: yes (3 hot checks in a row)\n"));
    EXPECT_THAT(full.out, HasSubstr("Held servers: ollama (pid 4242)\n"));
    EXPECT_THAT(full.out, HasSubstr("Set aside: 2 (1 not acknowledged)\n  q-1: spin --forever"));

    // A state file that cannot be parsed is reported in the output and is no failure: the status
    // stays 0.
    writeFile(stateFile("heat-state.json"), "{broken");
    Outcome broken = cli({"status"});
    EXPECT_EQ(broken.status, 0);
    EXPECT_THAT(broken.out, HasSubstr("Heat state: unreadable"));
    EXPECT_TRUE(fs::exists(stateFile("heat-state.json"))) << "status only reads";
}

// The built program itself, as the app and the service manager start it.
class CheckerProgram : public CheckerTest {
protected:
    Outcome program(const std::vector<std::string>& arguments, Subprocess::Environment env) const {
        const fs::path errFile = dir_ / "stderr";
        env["VORLIX_TEST_STDERR"] = errFile.string();
        // After -c and the script, sh takes the next argument as $0 and the rest as "$@", so
        // arguments such as "-x" reach the program unchanged. The exec makes the shell's exit
        // status the program's own. The redirection keeps stderr apart from stdout, and passing
        // its path in a variable avoids quoting it inside the script.
        std::vector<std::string> argv{"-c", "exec \"$0\" \"$@\" 2>\"$VORLIX_TEST_STDERR\"",
                                      VORLIX_CHECKER_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Subprocess::Options options;
        options.environment = env;
        options.timeout = std::chrono::seconds(60);
        Subprocess::Result result = Subprocess::run("/bin/sh", argv, options);
        // Without an exit status the outcome is -1, which matches no expected status. The
        // redirection empties the stderr file on every run, so it holds only this run's text.
        return {result.exitStatus.value_or(-1), result.output, readFileText(errFile)};
    }
};

TEST_F(CheckerProgram, RunsWithTheSameStatusesAndSentences) {
    const ArgvCase cases[] = {
        {{"--version"}, 0, "vorlix " VORLIX_VERSION "\n"},
        {{"check", "--bogus"}, 2, "unknown option \"--bogus\""},
        {{"quarantine", "ack", "-x"}, 1, "No set-aside entry has the id \"-x\""},
        {{"serve", "now"}, 2, "unexpected argument \"now\""},
        {{"uninstall"}, 2, "refusing without --yes"},
    };
    for (const ArgvCase& c : cases) {
        // front() needs at least one argument, so the empty vector of the larger table cannot be a
        // row here.
        SCOPED_TRACE(c.argv.front());
        Outcome outcome = program(c.argv, context().environment);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_THAT(c.status == 0 ? outcome.out : outcome.err, HasSubstr(c.fragment));
    }
}

// The agent starts the program by the path the kernel knows it by, whatever argv[0] said.
TEST_F(CheckerProgram, InstallAgentNamesThisProgramInTheService) {
    Outcome outcome = program({"install-agent"}, context().environment);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The newline straight after watch shows that no option follows it, so the service is not
    // installed as a dry run.
    EXPECT_THAT(
        readFileText(serviceFile()),
        HasSubstr("ExecStart=\"" + fs::canonical(VORLIX_CHECKER_PROGRAM).string() + "\" watch\n"));
}

} // namespace
} // namespace vorlix::checker::testing
