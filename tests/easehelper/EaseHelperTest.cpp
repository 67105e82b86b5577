// The root helper run as a program, as the template unit runs it, against a small fake system
// manager (fake-systemctl.sh, fake-systemd-run.sh) that keeps each unit's properties in files and
// logs every call, a cgroup tree laid out in a temporary folder and a real child process in the
// serving form of an AI server, so the listed-server check and the signal fallback act on a real
// process. What must hold: a refusal changes nothing, a record is kept until the undo is read
// back, and a hold never outlives its lease or its cap.
#include "support/TestSupport.hpp"

#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/Subprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// Each test lays out its world as files in one temporary folder, runs the helper once per step
// with its environment pointed at that folder, and then reads the outcome back from files. The
// exit status and the text on standard error come back from the run, while unit properties,
// records, pending timers and the call log are read through the fixture's small readers. Empty
// marker files switch the fake manager's failures on and off, and time is a number handed to each
// run, so nothing waits for a lease. The call log grows across runs, so it must be cleared before
// a step that asserts nothing changed.
extern char** environ;

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vorlix::testing::readFileText;
using vorlix::testing::TempDir;
using vorlix::testing::writeFile;

// Seconds, handed to the helper as its clock. Tests reach a later moment by adding to it.
constexpr long long startAt = 1'800'000'000;

// The status stays -1 when the run gave no exit status, so a helper that was killed or timed out
// matches none of the expected 0, 1 or 2.
struct HelperRun {
    int status = -1;
    std::string journal;
};

// A child in the serving form of a server ("ollama serve"), or anything else, ended with the test.
class Child {
public:
    // The arguments are taken by value because posix_spawn wants writable strings that live until
    // it returns. The first one becomes the name in the command line, whatever the program's file
    // is called, and it must exist because the wait below reads it.
    Child(const fs::path& program, std::vector<std::string> arguments) {
        std::vector<char*> argv;
        for (std::string& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns its error. The pid is then set back to -1, which the destructor must
        // skip: kill with -1 would signal every process this user may signal.
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        // Until the kernel shows the new program's command line.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            auto p = ProcessTable::find(pid_);
            // A match at position 0 means the command line starts with the wanted name; before the
            // exec it may still be the test program's own. After 200 tries of 10 ms, about two
            // seconds, the constructor goes on without a failure.
            if (p && p->commandLine.rfind(arguments[0], 0) == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGKILL also ends a stopped process, so a test may leave its server held. The waitpid then
    // reaps it, so no zombie stays in the process table under that pid.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    char state() const {
        auto p = ProcessTable::find(pid_);
        return p ? p->state : '?';
    }
    // The kernel shows a SIGSTOP or SIGCONT a moment after it was sent.
    char settledState(bool wantStopped) const {
        for (int i = 0; i < 100; ++i) {
            const char s = state();
            // Waiting for a stop ends on 'T', waiting for a continue ends on anything else,
            // including the '?' of a process that is gone. After about a second the last state is
            // returned as it is, for the caller's assertion to judge.
            if ((s == 'T') == wantStopped) {
                return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return state();
    }

private:
    pid_t pid_ = -1;
};

class EaseHelper : public ::testing::Test {
protected:
    // The server has to run before its unit is placed, because its pid is written into the unit's
    // process list. A fatal failure here keeps the test body from running.
    void SetUp() override {
        fs::create_directories(dir / "sd/units");
        childProgram("bin/ollama-dir/ollama");
        server = std::make_unique<Child>(dir / "bin/ollama-dir/ollama",
                                         std::vector<std::string>{"ollama", "serve", "sleep"});
        ASSERT_GT(server->pid(), 0);
        placeUnit("ollama.service", {server->pid()});
    }

    // The harmless child program under a server's (or any) name.
    void childProgram(const std::string& relative) {
        fs::create_directories((dir / relative).parent_path());
        fs::copy_file(VORLIX_CHILD_PROGRAM, dir / relative, fs::copy_options::overwrite_existing);
    }

    // A running unit of the fake manager with these processes in its cgroup.
    void placeUnit(const std::string& unit, const std::vector<pid_t>& pids) {
        // For ollama.service the group is /system.slice/ollama.service, and its process list lies
        // in cgroup/system.slice/ollama.service/cgroup.procs under the temporary folder, which the
        // helper is given as its cgroup root.
        const std::string group = "/system.slice/" + unit;
        std::string procs;
        for (pid_t pid : pids) {
            procs += std::to_string(pid) + "\n";
        }
        // The path is joined as text because the group starts with a slash: the path operator
        // would take it as absolute and drop the temporary folder.
        writeFile(dir / ("cgroup" + group + "/cgroup.procs"), procs);
        property(unit, "ControlGroup", group);
        property(unit, "ActiveState", "active");
    }

    void property(const std::string& unit, const std::string& name, const std::string& value) {
        writeFile(dir / "sd/units" / unit / name, value + "\n");
    }
    // A property without a file reads as its default: "running" for the freezer and "[not set]"
    // for the rest. Trailing newlines are stripped so that values compare exactly.
    std::string shown(const std::string& unit, const std::string& name) const {
        const fs::path file = dir / "sd/units" / unit / name;
        if (!fs::exists(file)) {
            return name == "FreezerState" ? "running" : "[not set]";
        }
        std::string text = readFileText(file);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    // The file's presence is the switch and its content is empty. A fault stays on for every later
    // run until it is turned off.
    void fault(const std::string& name, bool on = true) {
        if (on) {
            writeFile(dir / "sd" / name, "");
        } else {
            fs::remove(dir / "sd" / name);
        }
    }

    // Each run gets its own clock. A call without a time runs at startAt again, even after an
    // earlier call ran at a later time.
    HelperRun helper(const std::vector<std::string>& arguments, long long now = startAt) {
        Subprocess::Options options;
        options.environment = Subprocess::Environment{
            {"PATH", "/usr/bin:/bin"},
            {"VORLIX_SYSTEMCTL", VORLIX_FAKE_DIR "/fake-systemctl.sh"},
            {"VORLIX_SYSTEMD_RUN", VORLIX_FAKE_DIR "/fake-systemd-run.sh"},
            {"VORLIX_EASE_HELPER_STATE", (dir / "state").string()},
            {"VORLIX_EASE_HELPER_CONFIG", (dir / "ease-helper.conf").string()},
            {"VORLIX_CGROUP_ROOT", (dir / "cgroup").string()},
            {"VORLIX_EASE_HELPER_NOW", std::to_string(now)},
            {"FAKE_SD", (dir / "sd").string()},
        };
        options.capturedStream = Subprocess::Options::Stream::error;
        // This must stay longer than the helper's own wait for its lock, or the lock test would
        // see -1 instead of the refusal it expects.
        options.timeout = std::chrono::seconds(60);
        Subprocess::Result r = Subprocess::run(VORLIX_EASE_HELPER_PROGRAM, arguments, options);
        return {r.exitStatus.value_or(-1), r.output};
    }

    std::string log() const { return readFileText(dir / "sd/log"); }
    void clearLog() { fs::remove(dir / "sd/log"); }
    // Calls that change something on the manager's side.
    bool changedAnything() const {
        // Only calls to the fake manager are seen here. Queries such as show do not count, and
        // signals sent straight to a process leave no trace, so tests of the signal path look at
        // the process state instead.
        const std::string l = log();
        for (const char* verb : {" set-property ", " freeze ", " thaw ", "systemd-run "}) {
            if (l.find(verb) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Empty means there is no record. Malformed JSON throws, which fails the test.
    std::optional<nlohmann::json> record(const std::string& unit) const {
        const fs::path file = dir / "state" / (unit + ".json");
        if (!fs::exists(file)) {
            return std::nullopt;
        }
        return nlohmann::json::parse(readFileText(file));
    }
    std::vector<std::string> records() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing folder gives an empty list instead of an exception, which
        // matters after a refusal that came before the folder was made. The extension check leaves
        // out the lock file kept beside the records.
        for (const auto& e : fs::directory_iterator(dir / "state", ec)) {
            if (e.path().extension() == ".json") {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }
    // "SECONDS COMMAND..." of a pending timer, empty when none.
    std::string timer(const std::string& name) const {
        const fs::path file = dir / "sd/timers" / (name + ".timer");
        return fs::exists(file) ? readFileText(file) : std::string();
    }
    // The number is read up to the first space, so "80 PROGRAM thaw:ollama" gives 80. No timer
    // gives -1, which no armed timer can be mistaken for.
    long long timerSeconds(const std::string& name) const {
        const std::string t = timer(name);
        return t.empty() ? -1 : std::stoll(t);
    }

    // Declared before the server so that it is destroyed after it: the child is ended before the
    // folder holding its program is removed.
    TempDir dir;
    std::unique_ptr<Child> server;
};

TEST_F(EaseHelper, RefusesWhatItDoesNotServeAndChangesNothing) {
    childProgram("bin/other/sleeper");
    Child unlisted(dir / "bin/other/sleeper", {"sleeper", "sleep"});
    placeUnit("mlx.service", {unlisted.pid()});
    // A client of a listed server is not the server.
    Child client(dir / "bin/ollama-dir/ollama", {"ollama", "run", "llama3", "sleep"});
    placeUnit("llama-server.service", {client.pid()});
    property("lmstudio.service", "ControlGroup", "");
    // This unit holds a real listed server, so its refusal can come only from the unit's name and
    // not from what runs in it.
    placeUnit("sshd.service", {server->pid()});

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string told;
    };
    // A wrong number of arguments exits with 2, a refused instance with 1; an empty string is
    // still one argument and so gives 1. The name "ollama.service" passes the check of form but is
    // not a served unit. For lmstudio, renew fails for want of a hold while freeze and slow fail
    // for want of a process.
    const std::vector<Case> cases = {
        {{}, 2, "Usage"},
        {{"freeze:ollama", "thaw:ollama"}, 2, "Usage"},
        {{""}, 1, "not ACTION:UNIT"},
        {{"freeze"}, 1, "not ACTION:UNIT"},
        {{"freeze:"}, 1, "not ACTION:UNIT"},
        {{"stop:ollama"}, 1, "not ACTION:UNIT"},
        {{"freeze:../../etc/passwd"}, 1, "not ACTION:UNIT"},
        {{"freeze:-ollama"}, 1, "not ACTION:UNIT"},
        {{"freeze:ollama\\x2dx"}, 1, "not ACTION:UNIT"},
        {{"slow:ollama service"}, 1, "not ACTION:UNIT"},
        {{"freeze:sshd"}, 1, "not one of the units this helper eases"},
        {{"slow:ollama.service"}, 1, "not one of the units this helper eases"},
        {{"freeze:mlx"}, 1, "no listed AI server runs in it"},
        {{"slow:llama-server"}, 1, "no listed AI server runs in it"},
        {{"renew:lmstudio"}, 1, "not held by this helper"},
        {{"freeze:lmstudio"}, 1, "it runs no process"},
        {{"slow:lmstudio"}, 1, "it runs no process"},
    };
    for (const Case& c : cases) {
        const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        clearLog();
        const HelperRun r = helper(c.arguments);
        EXPECT_EQ(r.status, c.status) << what << ": " << r.journal;
        EXPECT_THAT(r.journal, HasSubstr(c.told)) << what;
        EXPECT_FALSE(changedAnything()) << what << ":\n" << log();
        EXPECT_THAT(records(), ::testing::IsEmpty()) << what;
    }
    // The log cannot show a SIGSTOP, so the process itself is checked: sleeping, not stopped.
    EXPECT_EQ(unlisted.state(), 'S');
    EXPECT_EQ(shown("mlx.service", "FreezerState"), "running");
}

TEST_F(EaseHelper, SlowRecordsTheWeightsOnceAndRestoreReadsThemBack) {
    // One weight is set and the other is left unset, so both kinds of value go through the record
    // and back.
    property("ollama.service", "CPUWeight", "200");

    ASSERT_EQ(helper({"slow:ollama"}).status, 0);
    EXPECT_EQ(shown("ollama.service", "CPUWeight"), "1");
    EXPECT_EQ(shown("ollama.service", "IOWeight"), "1");
    EXPECT_THAT(log(),
                HasSubstr("set-property --runtime -- ollama.service CPUWeight=1 IOWeight=1"));
    // A second slow, with the unit at 1 already, keeps the first record.
    ASSERT_EQ(helper({"slow:ollama"}).status, 0);
    ASSERT_TRUE(record("ollama.service"));
    // An unset weight is recorded as an empty string. Had the second slow written its own record,
    // it would hold 1 and the 200 would be lost.
    EXPECT_EQ((*record("ollama.service"))["weights"],
              (nlohmann::json{{"CPUWeight", "200"}, {"IOWeight", ""}}));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "state/ollama.service.json").c_str(), &info), 0);
    // The mask drops the file type bits from the mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A manager that takes the call but keeps the weights: still on record, told.
    fault("ignore-set-property");
    HelperRun r = helper({"restore:ollama"});
    // The call itself went through, but the unit still reads 1 where the record says 200. Only the
    // read-back can tell the two apart, and dropping the record here would lose the 200 for good.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("kept on record"));
    EXPECT_TRUE(record("ollama.service"));
    fault("ignore-set-property", false);
    // A manager that does not answer the read-back: still on record.
    fault("fail-show");
    EXPECT_EQ(helper({"restore:ollama"}).status, 1);
    EXPECT_TRUE(record("ollama.service"));
    fault("fail-show", false);

    r = helper({"restore:ollama"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_EQ(shown("ollama.service", "CPUWeight"), "200");
    EXPECT_EQ(shown("ollama.service", "IOWeight"), "[not set]");
    EXPECT_FALSE(record("ollama.service"));
    // Nothing on record: nothing to put back, and nothing is set.
    clearLog();
    r = helper({"restore:ollama"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.journal, HasSubstr("nothing to put back"));
    EXPECT_FALSE(changedAnything());
}

// The value 1 is what slow itself sets, so with no record it is not taken for the unit's own
// weight, unlike the 200 of the test before. Recording it as 1 would leave the unit slowed after
// every restore.
TEST_F(EaseHelper, AWeightOfOneWithoutARecordIsGivenBackAsTheDefault) {
    property("ollama.service", "CPUWeight", "1");
    property("ollama.service", "IOWeight", "1");
    ASSERT_EQ(helper({"slow:ollama"}).status, 0);
    EXPECT_EQ((*record("ollama.service"))["weights"],
              (nlohmann::json{{"CPUWeight", ""}, {"IOWeight", ""}}));
    ASSERT_EQ(helper({"restore:ollama"}).status, 0);
    EXPECT_EQ(shown("ollama.service", "CPUWeight"), "[not set]");
}

// A record left behind here would let a later restore write weights for a unit that was never
// slowed.
TEST_F(EaseHelper, ASlowTheManagerRefusesLeavesNoRecord) {
    fault("fail-set-property");
    const HelperRun r = helper({"slow:ollama"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("did not take"));
    EXPECT_THAT(records(), ::testing::IsEmpty());
}

TEST_F(EaseHelper, FreezeArmsALeaseAndTheCapAndThawDropsThem) {
    const std::string self = VORLIX_EASE_HELPER_PROGRAM;
    ASSERT_EQ(helper({"freeze:ollama"}).status, 0);
    EXPECT_EQ(shown("ollama.service", "FreezerState"), "frozen");
    // Both timers run the helper itself with the thaw instance, so a hold that nobody ends is
    // undone by the same path as a requested one. The lease is 80 seconds and the cap 900.
    EXPECT_EQ(timer("vorlix-ease-lease-ollama"), "80 " + self + " thaw:ollama\n");
    EXPECT_EQ(timer("vorlix-ease-cap-ollama"), "900 " + self + " thaw:ollama\n");
    ASSERT_TRUE(record("ollama.service"));
    EXPECT_EQ((*record("ollama.service"))["frozen"]["by"], "freezer");
    EXPECT_EQ((*record("ollama.service"))["frozen"]["at"], startAt);

    // Asked again later: the lease is renewed, the cap stays where the first freeze put it.
    ASSERT_EQ(helper({"freeze:ollama"}, startAt + 300).status, 0);
    // The cap is measured from this time. If a repeated freeze moved it by the 300 seconds, a
    // caller could hold the unit for ever by asking again.
    EXPECT_EQ((*record("ollama.service"))["frozen"]["at"], startAt);

    // A thaw the manager refuses keeps the hold and its timers.
    fault("fail-thaw");
    HelperRun r = helper({"thaw:ollama"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("still held on record"));
    EXPECT_TRUE(record("ollama.service"));
    // The timer that stays pending is what brings the next attempt at the thaw if no one asks
    // again.
    EXPECT_NE(timer("vorlix-ease-cap-ollama"), "");
    fault("fail-thaw", false);

    r = helper({"thaw:ollama"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_EQ(shown("ollama.service", "FreezerState"), "running");
    EXPECT_EQ(timer("vorlix-ease-lease-ollama"), "");
    EXPECT_EQ(timer("vorlix-ease-cap-ollama"), "");
    EXPECT_FALSE(record("ollama.service"));
}

TEST_F(EaseHelper, RenewPushesTheLeaseButNeverPastTheCap) {
    ASSERT_EQ(helper({"freeze:ollama"}).status, 0);
    // A manager that does not say whether the unit is frozen: neither renewed nor dropped.
    fault("fail-show");
    clearLog();
    HelperRun unknown = helper({"renew:ollama"}, startAt + 10);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.journal, HasSubstr("did not say"));
    EXPECT_TRUE(record("ollama.service"));
    EXPECT_FALSE(changedAnything()) << log();
    fault("fail-show", false);
    struct Step {
        long long after;
        int status;
        long long lease;
    };
    // The lease is the smaller of 80 seconds and what is left of the 900. At 800 there are 100
    // left, so it stays 80; at 850 there are 50 left and at 899 one. The fake's timers do not run
    // down, so the cap still reads 900 as long as no renewal arms it anew.
    for (const Step& s : std::vector<Step>{{30, 0, 80}, {800, 0, 80}, {850, 0, 50}, {899, 0, 1}}) {
        const HelperRun r = helper({"renew:ollama"}, startAt + s.after);
        EXPECT_EQ(r.status, s.status) << s.after << ": " << r.journal;
        EXPECT_EQ(timerSeconds("vorlix-ease-lease-ollama"), s.lease) << s.after;
        EXPECT_EQ(timerSeconds("vorlix-ease-cap-ollama"), 900) << s.after;
    }
    // At the cap a renewal is refused and the hold let go.
    const HelperRun r = helper({"renew:ollama"}, startAt + 900);
    // Nothing is left of the 900 seconds. The status is 1 although the release worked, so the
    // caller learns that its hold is over.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("cap"));
    EXPECT_EQ(shown("ollama.service", "FreezerState"), "running");
    EXPECT_FALSE(record("ollama.service"));
    EXPECT_EQ(timer("vorlix-ease-lease-ollama"), "");
}

TEST_F(EaseHelper, ThawTouchesOnlyWhatTheHelperFroze) {
    // Not frozen at all: nothing to do, and said so.
    HelperRun r = helper({"thaw:ollama"});
    // Thawing a unit that is not frozen succeeds, so a thaw that comes after the hold has ended is
    // no error.
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.journal, HasSubstr("nothing to do"));
    EXPECT_FALSE(changedAnything());
    // Frozen by someone else: left frozen, and neither freeze nor thaw takes it over.
    property("ollama.service", "FreezerState", "frozen");
    // The unit is frozen but there is no record, which is how the helper tells another's freeze
    // from its own. All three actions must fail without a changing call.
    for (const char* instance : {"thaw:ollama", "freeze:ollama", "renew:ollama"}) {
        clearLog();
        r = helper({instance});
        EXPECT_EQ(r.status, 1) << instance;
        EXPECT_FALSE(changedAnything()) << instance << ":\n" << log();
        EXPECT_EQ(shown("ollama.service", "FreezerState"), "frozen");
    }
}

// Without a lease nothing would end the hold if the caller went away, so the failed freeze must
// leave the unit running and no record behind.
TEST_F(EaseHelper, AFreezeWithoutItsLeaseIsLetGoAgain) {
    fault("fail-systemd-run");
    const HelperRun r = helper({"freeze:ollama"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("could not be armed"));
    EXPECT_EQ(shown("ollama.service", "FreezerState"), "running");
    EXPECT_FALSE(record("ollama.service"));
}

TEST_F(EaseHelper, WhereTheUnitCannotFreezeItsProcessesAreStoppedAndContinued) {
    property("ollama.service", "CanFreeze", "no");
    ASSERT_EQ(helper({"freeze:ollama"}).status, 0);
    EXPECT_EQ(server->settledState(true), 'T');
    EXPECT_THAT(log(), Not(HasSubstr(" freeze ")));
    ASSERT_TRUE(record("ollama.service"));
    EXPECT_EQ((*record("ollama.service"))["frozen"]["by"], "signal");
    // The record names the stopped processes, because the manager knows nothing of a hold made by
    // signals.
    EXPECT_EQ((*record("ollama.service"))["frozen"]["stopped"][0]["pid"], server->pid());

    // No freeze call reached the manager in this test, so the renewal has to work from the
    // recorded way of holding.
    ASSERT_EQ(helper({"renew:ollama"}, startAt + 60).status, 0);
    const HelperRun r = helper({"thaw:ollama"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_NE(server->settledState(false), 'T');
    EXPECT_FALSE(record("ollama.service"));
}

TEST_F(EaseHelper, AStoppedProcessThatEndedIsNotLookedForAgain) {
    property("ollama.service", "CanFreeze", "no");
    ASSERT_EQ(helper({"freeze:ollama"}).status, 0);
    // This kills and reaps the process, so its pid is gone from the table. The cgroup file is a
    // plain file here and still lists it, and the thaw must succeed all the same.
    server.reset();
    const HelperRun r = helper({"thaw:ollama"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_FALSE(record("ollama.service"));
}

TEST_F(EaseHelper, UndoAllLetsEveryUnitGoAndPutsTheWeightsBack) {
    childProgram("bin/llama/llama-server");
    Child llama(dir / "bin/llama/llama-server", {"llama-server", "sleep"});
    placeUnit("llama-server.service", {llama.pid()});
    property("llama-server.service", "IOWeight", "50");
    ASSERT_EQ(helper({"slow:ollama"}).status, 0);
    ASSERT_EQ(helper({"freeze:ollama"}).status, 0);
    ASSERT_EQ(helper({"slow:llama-server"}).status, 0);
    // The slow and the freeze of ollama share one record, so three actions leave two files.
    ASSERT_EQ(records().size(), 2u);

    const HelperRun r = helper({"--undo-all"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_EQ(shown("ollama.service", "FreezerState"), "running");
    EXPECT_EQ(shown("ollama.service", "CPUWeight"), "[not set]");
    EXPECT_EQ(shown("llama-server.service", "IOWeight"), "50");
    EXPECT_EQ(timer("vorlix-ease-cap-ollama"), "");
    EXPECT_THAT(records(), ::testing::IsEmpty());
}

TEST_F(EaseHelper, ARecordItDidNotWriteStopsIt) {
    // The unit named inside differs from the one in the file name, and this must be refused before
    // anything is done to either.
    writeFile(dir / "state/ollama.service.json", "{\"unit\": \"sshd.service\"}");
    // The folder is made private so that the check of its permissions passes and the refusal comes
    // from the record itself.
    fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
    const HelperRun r = helper({"freeze:ollama"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("not one this helper wrote"));
    EXPECT_FALSE(changedAnything());
}

TEST_F(EaseHelper, OneHelperActsAtATime) {
    // This first run also creates the lock file, which the open below expects to exist because it
    // does not ask for creation.
    ASSERT_EQ(helper({"freeze:ollama"}).status, 0);
    // Another helper (a lease's thaw, say) holds the lock for longer than a step may wait.
    const int fd = ::open((dir / "state/lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The lock lasts until the descriptor is closed, which happens only after the helper has given
    // up. The unit must then still be frozen.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    clearLog();
    const HelperRun r = helper({"thaw:ollama"});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("held the lock"));
    EXPECT_FALSE(changedAnything());
    EXPECT_EQ(shown("ollama.service", "FreezerState"), "frozen");
}

TEST_F(EaseHelper, ARecordsFolderOthersMayWriteIsRefused) {
    fs::create_directories(dir / "state");
    // Write access for group and others is enough for the refusal, even with no record in the
    // folder.
    fs::permissions(dir / "state", fs::perms::all, fs::perm_options::replace);
    const HelperRun r = helper({"slow:ollama"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("records folder"));
    EXPECT_FALSE(changedAnything());
}

TEST_F(EaseHelper, TheConfigFileAddsUnitsOnlyWhenOnlyItsOwnerMayWriteIt) {
    childProgram("bin/extra/ollama");
    // A real listed server runs in the added unit, so only the configuration decides whether it is
    // served.
    Child extra(dir / "bin/extra/ollama", {"ollama", "serve", "sleep"});
    placeUnit("ollama-gpu1.service", {extra.pid()});
    // A comment, a name with spaces around it and a malformed name: the later success shows that
    // the spaces are trimmed and that the bad line does not spoil the good one.
    writeFile(dir / "ease-helper.conf", "# another Ollama\n  ollama-gpu1.service  \nbad/name\n");

    fs::permissions(dir / "ease-helper.conf", fs::perms::all, fs::perm_options::replace);
    HelperRun r = helper({"slow:ollama-gpu1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.journal, HasSubstr("is not read"));
    EXPECT_FALSE(changedAnything());

    // Mode 0644: others may read the file, but only its owner may write it.
    fs::permissions(dir / "ease-helper.conf",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace);
    r = helper({"slow:ollama-gpu1"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_EQ(shown("ollama-gpu1.service", "CPUWeight"), "1");

    // Dropped from the file later: what is on record can still be undone, nothing else done.
    writeFile(dir / "ease-helper.conf", "");
    // The record from the earlier slow is still there, yet it permits only the undo; a new slow
    // needs the unit to be listed.
    EXPECT_EQ(helper({"slow:ollama-gpu1"}).status, 1);
    r = helper({"restore:ollama-gpu1"});
    EXPECT_EQ(r.status, 0) << r.journal;
    EXPECT_EQ(shown("ollama-gpu1.service", "CPUWeight"), "[not set]");
}

} // namespace
} // namespace vorlix
