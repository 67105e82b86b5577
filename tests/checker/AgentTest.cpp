#include "CheckerTestSupport.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/Subprocess.hpp"

#include <gmock/gmock.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vorlix::testing::readFileText;
using vorlix::testing::writeFile;

const std::string label(AgentLabel);

class AgentTest : public CheckerTest {
protected:
    bool anyUnitFile() const { return fs::exists(serviceFile()) || fs::exists(timerFile()); }
};

TEST_F(AgentTest, InstallWritesTheResidentServiceAndItsTimerAndStartsThem) {
    Outcome outcome = cli({"install-agent"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // A resident agent that cannot hang its start, lets every hold go when it stops, and comes
    // back after a crash.
    EXPECT_EQ(readFileText(serviceFile()),
              "[Unit]\n"
              "Description=Vorlix checker: eases local AI servers back when the machine is "
              "overloaded\n"
              "\n"
              "[Service]\n"
              "Type=exec\n"
              "Environment=\"VORLIX_HOME=" +
                  dataHome().string() +
                  "\"\n"
                  "ExecStart=\"/opt/vorlix/bin/vorlix\" watch\n"
                  "ExecStopPost=\"/opt/vorlix/bin/vorlix\" release\n"
                  "Restart=on-failure\n"
                  "RestartSec=5s\n"
                  "TimeoutStartSec=30s\n"
                  "TimeoutStopSec=30s\n");
    EXPECT_THAT(readFileText(serviceFile()), Not(HasSubstr("/vorlix check")))
        << "the app takes a command line with \"/vorlix check\" for a check in flight";
    const std::string timer = readFileText(timerFile());
    const std::vector<std::string> timerLines = {"OnBootSec=60s\n", "OnUnitInactiveSec=60s\n",
                                                 "Unit=" + label + ".service\n",
                                                 "WantedBy=timers.target\n"};
    for (const std::string& line : timerLines) {
        EXPECT_THAT(timer, HasSubstr(line));
    }
    // The manager is asked first, then told about the new units; the restart moves a running
    // agent (of this kind or the once-a-minute one before it) onto them.
    EXPECT_THAT(systemctlRuns(), ElementsAre("--user show-environment", "--user daemon-reload",
                                             "--user enable --now " + label + ".timer",
                                             "--user restart " + label + ".service"));
    EXPECT_TRUE(ObserveOnly::isAgentInstalled(unitDirectory()));
    EXPECT_FALSE(ObserveOnly::isActive(dataHome(), unitDirectory()));
}

// systemd's own checker reads both units as the user manager would (it also resolves the
// program, so a real one stands in for the made-up path).
TEST_F(AgentTest, TheUnitsPassSystemdAnalyzeVerify) {
    const std::optional<fs::path> analyze =
        SearchPath::findProgram("systemd-analyze", {{"PATH", "/usr/bin:/bin"}});
    if (!analyze) {
        GTEST_SKIP() << "no systemd-analyze";
    }
    for (bool observeOnly : {false, true}) {
        SCOPED_TRACE(observeOnly ? "observe only" : "acting");
        Context ctx = context();
        ctx.program = fs::canonical(VORLIX_CHECKER_PROGRAM);
        std::vector<std::string> arguments = {"install-agent"};
        if (observeOnly) {
            arguments.push_back("--dry-run");
        }
        ASSERT_EQ(cli(arguments, ctx).status, 0);
        Subprocess::Options options;
        const fs::path runtime = dir_.path() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        options.environment = {{"PATH", "/usr/bin:/bin"},
                               {"HOME", home().string()},
                               {"XDG_RUNTIME_DIR", runtime.string()},
                               {"XDG_CONFIG_HOME", (home() / ".config").string()}};
        options.timeout = std::chrono::seconds(60);
        // Its complaints go to standard error; the shell only joins the two streams.
        Subprocess::Result result =
            Subprocess::run("/bin/sh",
                            {"-c", "exec \"$0\" verify --user \"$1\" \"$2\" 2>&1",
                             analyze->string(), serviceFile().string(), timerFile().string()},
                            options);
        ASSERT_TRUE(result.exitStatus.has_value());
        EXPECT_EQ(*result.exitStatus, 0) << result.output;
        EXPECT_THAT(result.output, Not(HasSubstr(label))) << "no complaint about our units";
    }
}

TEST_F(AgentTest, ObserveOnlyReplacesAPlainAgentAndBack) {
    ASSERT_EQ(cli({"install-agent"}).status, 0);
    ASSERT_EQ(cli({"install-agent", "--dry-run"}).status, 0);
    EXPECT_THAT(readFileText(serviceFile()),
                HasSubstr("ExecStart=\"/opt/vorlix/bin/vorlix\" watch --dry-run\n"));
    EXPECT_TRUE(ObserveOnly::isActive(dataHome(), unitDirectory()));

    ASSERT_EQ(cli({"install-agent"}).status, 0);
    EXPECT_FALSE(ProtectionFiles::agentObserveOnly(serviceFile()));
    const std::vector<std::string> runs = systemctlRuns();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "--user daemon-reload"), 3)
        << "each install tells the manager";
}

// Quotes, backslashes and "%" in the data home are escaped for the unit file's parser, and "$"
// is left as it is (it means nothing outside a command line).
TEST_F(AgentTest, TheDataHomeIsQuotedForTheServiceManager) {
    Context ctx = context();
    const fs::path odd = dir_ / "we ird %h $HOME \"q\" \\b";
    ctx.environment["VORLIX_HOME"] = odd.string();
    Outcome outcome = cli({"install-agent"}, ctx);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(readFileText(serviceFile()),
                HasSubstr("Environment=\"VORLIX_HOME=" + dir_.path().string() +
                          "/we ird %%h $HOME \\\"q\\\" \\\\b\"\n"));
}

// Without a service manager within reach nothing is written; a manager that refuses the timer
// gets no half-installed agent either.
TEST_F(AgentTest, WithoutAWorkingUserManagerInstallFailsAndLeavesNoUnit) {
    struct Case {
        const char* what;
        std::function<void(Context&)> setUp;
        std::string sentence;
    };
    const Case cases[] = {
        {"no systemctl on the search path",
         [&](Context& c) {
             c.environment.erase("VORLIX_SYSTEMCTL");
             c.environment["PATH"] = fakeBin().string();
         },
         "no systemctl on the search path"},
        {"no user manager",
         [](Context& c) { c.environment["FAKE_SYSTEMCTL_FAIL"] = "show-environment"; },
         "user service manager is not reachable"},
        {"the timer is refused",
         [](Context& c) { c.environment["FAKE_SYSTEMCTL_FAIL"] = "enable"; },
         "enable --now " + label + ".timer failed with exit status 1"},
        {"the manager hangs",
         [&](Context& c) {
             script("hanging-systemctl", "exec sleep 30");
             c.environment["VORLIX_SYSTEMCTL"] = (fakeBin() / "hanging-systemctl").string();
             c.systemctlTimeout = std::chrono::milliseconds(200);
         },
         "did not answer within 1 s"},
        {"no absolute path of this program", [](Context& c) { c.program.clear(); },
         "absolute path of this program is not known"},
        {"a program path a unit cannot name", [](Context& c) { c.program = "/opt/100%/vorlix"; },
         "cannot name literally"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx = context();
        c.setUp(ctx);
        Outcome outcome = cli({"install-agent"}, ctx);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err, HasSubstr("Cannot install the background checks"));
        EXPECT_THAT(outcome.err, HasSubstr(c.sentence));
        EXPECT_FALSE(anyUnitFile());
        if (fs::exists(unitDirectory())) {
            EXPECT_TRUE(fs::is_empty(unitDirectory())) << "no temporary file either";
        }
    }
}

TEST_F(AgentTest, AFailedReinstallPutsTheEarlierAgentBack) {
    ASSERT_EQ(cli({"install-agent", "--dry-run"}).status, 0);
    const std::string service = readFileText(serviceFile());
    const std::string timer = readFileText(timerFile());

    Context ctx = context();
    ctx.environment["FAKE_SYSTEMCTL_FAIL"] = "enable";
    EXPECT_EQ(cli({"install-agent"}, ctx).status, 1);
    EXPECT_EQ(readFileText(serviceFile()), service);
    EXPECT_EQ(readFileText(timerFile()), timer);
    EXPECT_EQ(systemctlRuns().back(), "--user daemon-reload") << "the manager reloads them";
}

TEST_F(AgentTest, RemoveStopsTheAgentAndDeletesBothUnits) {
    ASSERT_EQ(cli({"install-agent"}).status, 0);
    fs::remove(systemctlLog());

    Outcome outcome = cli({"remove-agent"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(anyUnitFile());
    EXPECT_THAT(systemctlRuns(),
                ElementsAre("--user show-environment", "--user disable --now " + label + ".timer",
                            "--user stop " + label + ".service", "--user daemon-reload"));
}

// Stopping the agent runs its last release (ExecStopPost `vorlix release`), which takes the state
// lock: remove-agent has let go of it by then, so that release succeeds at once instead of
// waiting out the lock and failing.
TEST_F(AgentTest, RemoveLetsTheLockGoWhileTheAgentStopsAndReleases) {
    ASSERT_EQ(cli({"install-agent"}).status, 0);
    writeFile(stateFile("heat-state.json"), "{}");
    fs::remove(systemctlLog());
    const Context ctx = withAgentStopThatReleases();
    Outcome outcome = cli({"remove-agent"}, ctx);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(systemctlRuns(), ::testing::Contains("agent released: 0"));
}

TEST_F(AgentTest, RemoveWithoutAnAgentSucceedsWithoutAskingTheManager) {
    Context ctx = context();
    ctx.environment.erase("VORLIX_SYSTEMCTL");
    ctx.environment["PATH"] = fakeBin().string();
    Outcome outcome = cli({"remove-agent"}, ctx);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("No background agent is installed"));
    EXPECT_THAT(systemctlRuns(), IsEmpty());
    EXPECT_FALSE(fs::exists(dataHome())) << "nothing to release, so no state directory is made";
}

// The files go all the same (nothing would start them after the next login), but remove-agent
// says the running manager could not be told.
TEST_F(AgentTest, RemoveWithoutAUserManagerDeletesTheUnitsAndFails) {
    writeFile(serviceFile(), "[Service]\n");
    writeFile(timerFile(), "[Timer]\n");
    Context ctx = context();
    ctx.environment["FAKE_SYSTEMCTL_FAIL"] = "show-environment";
    Outcome outcome = cli({"remove-agent"}, ctx);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("could not be told"));
    EXPECT_FALSE(anyUnitFile());
}

} // namespace
} // namespace vorlix::checker::testing
