// Releasing and reconciling what was done to units, against a service manager that logs every
// call and answers as scripted (fake-manager.sh): nothing the manager did not confirm undone is
// forgotten, each unit is undone once, and a system unit is touched only through the root
// helper. The processes are real children of the test; the units exist only in the fake.

#include "CheckEngineTestSupport.hpp"

#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/Release.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorlix::testing::ScopedEnv;

// The first unit belongs to the user manager and the second to the system manager. Some scripted
// lines and expected calls below spell out ollama.service, so renaming systemUnit means changing
// those too.
constexpr const char* userUnit = "ollama-test.service";
constexpr const char* systemUnit = "ollama.service";

// Puts the fake tools in front of the search path so that they are found before the real ones, and
// the rest stays reachable for the shell and other programs. A plain default stands in when PATH
// is not set.
std::string withTools(const fs::path& tools) {
    const char* path = std::getenv("PATH");
    return tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The cases of the table below reach these from outside the fixture, hence public.
class FakeManager : public CheckFixture {
public:
    using CheckFixture::heat;
    using CheckFixture::lastCheckAt;
    using CheckFixture::lastErr;

    // One script serves all three tool names through links. The folders and the empty log are made
    // here, before a test body runs, so calls() can be read even when nothing has called the
    // manager yet.
    FakeManager() : children_(bin_.path() / "children") {
        fs::create_directories(tools());
        for (const char* tool : {"systemctl", "systemd-run", "busctl"}) {
            fs::create_symlink(VORLIX_FAKE_MANAGER, tools() / tool);
        }
        // The path is where a user manager keeps its private socket below XDG_RUNTIME_DIR; here a
        // plain empty file takes its place.
        vorlix::testing::writeFile(runtime_.path() / "systemd" / "private", "");
        vorlix::testing::writeFile(manager_.path() / "log", "");
    }

    fs::path tools() const { return bin_.path() / "tools"; }

    // Replaces the whole script, so earlier rules do not linger and an empty list makes the
    // manager answer normally again. A rule names the call, the unit and the answer, as in "thaw
    // ollama-test.service fail"; the other answers used here are empty and hang.
    void script(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        vorlix::testing::writeFile(manager_.path() / "script", text);
    }

    // The fake keeps each property as a one-line file under units, then the unit's name. Writing
    // that file sets the state the manager reports without adding a call to the log.
    void setProperty(const std::string& unit, const std::string& name, const std::string& value) {
        vorlix::testing::writeFile(manager_.path() / "units" / unit / name, value + "\n");
    }

    // Returns the first line of the property's file, without its newline. A property that was not
    // written reads as an empty string, the same as one written empty.
    std::string property(const std::string& unit, const std::string& name) const {
        const fs::path file = manager_.path() / "units" / unit / name;
        if (!fs::exists(file)) {
            return "";
        }
        std::string text = vorlix::testing::readFileText(file);
        return text.substr(0, text.find('\n'));
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(vorlix::testing::readFileText(manager_.path() / "log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Counts the log lines that contain the text anywhere. The text must therefore be specific: a
    // bare "thaw" would also match calls about a thaw timer or the helper's thaw instance.
    long callsWith(const std::string& part) const {
        const std::vector<std::string> all = calls();
        return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }

    std::string log() const { return vorlix::testing::readFileText(manager_.path() / "log"); }

    // A running server of the test's own, shown to the check.
    EaseRecord runningServer(const std::string& unit, const std::string& manager = "user") {
        // The child is real, so its process id and start time can be looked up. Adding it to
        // machine.visible is what lets a check find it.
        const pid_t pid = children_.start("ollama", "sleep");
        machine.visible.push_back(pid);
        return recordFor(pid, processNow(pid).value().startTime, unit, manager);
    }

    // A server that has ended: its pid and start time name no process.
    static EaseRecord endedServer(const std::string& unit, const std::string& manager = "user") {
        // The process id is above the largest that Linux hands out (4194304), so no running
        // process can match it by chance.
        return recordFor(999'999'999, 1, unit, manager);
    }

    static EaseRecord recordFor(pid_t pid, std::uint64_t startTime, const std::string& unit,
                                const std::string& manager) {
        // The method is "unit" and niceRaised is false, so all that has to be undone lies in the
        // unit's own record and nothing in the process's priority.
        EaseRecord r;
        r.label = "ollama";
        r.pid = pid;
        r.startTime = startTime;
        r.method = "unit";
        r.unit = unit;
        r.manager = manager;
        r.niceRaised = false;
        r.since = "2030-03-17T17:46:40Z";
        r.reason = "Slowed: test.";
        return r;
    }

    // A unit slowed from CPUWeight 100 and the default I/O weight, and frozen when asked.
    UnitRecord easedUnit(const std::string& unit, const std::string& manager, bool frozen) {
        // Builds the record and sets the fake to match, so that book and manager agree at the
        // start. An empty previousIoWeight means no weight was set before, which is given back as
        // a bare "IOWeight=".
        UnitRecord u;
        u.manager = manager;
        u.unit = unit;
        u.weightsLowered = true;
        u.previousCpuWeight = "100";
        u.previousIoWeight = "";
        setProperty(unit, "CPUWeight", "1");
        setProperty(unit, "IOWeight", "1");
        if (frozen) {
            u.frozen = true;
            // Frozen for one minute with fourteen to go, so at the fixture's time the hold is
            // still running and a check has no reason to end it.
            u.frozenAt = RelativeTime::formatISO(now - std::chrono::minutes(1));
            u.frozenUntil = RelativeTime::formatISO(now + std::chrono::minutes(14));
            // The two managers have different backstops: a user unit names the timer that will
            // thaw it, while a system unit has a lease with a time of last renewal.
            u.backstop = manager == "system" ? "lease" : ServiceManager::thawTimerName(unit);
            u.leaseRenewedAt = manager == "system" ? u.frozenAt : "";
            setProperty(unit, "FreezerState", "frozen");
        }
        return u;
    }

    void save(const EaseBook& book) {
        Expected<void> saved = EaseRecords::save(home(), book);
        ASSERT_TRUE(saved) << saved.error();
    }

    // Takes the state lock and holds it until the function returns, so the whole release runs
    // under it. The release command below gets no lock from here; a test must not hold one while
    // running it.
    Release::Report releaseAll() {
        Expected<StateLock> acquired = StateLock::acquire(home());
        EXPECT_TRUE(acquired) << acquired.error();
        return Release::all(home(), now);
    }

    // `vorlix release` as a user runs it: its exit status and what it said on both streams.
    Subprocess::Result releaseCommand() {
        // The child starts from the current environment, which carries the fake's search path and
        // settings, and gets only the data home added. Without that copy it would talk to the real
        // manager.
        Subprocess::Options options;
        options.environment = Subprocess::currentEnvironment();
        (*options.environment)["VORLIX_HOME"] = home().string();
        options.timeout = std::chrono::seconds(30);
        // The program path follows the script text, so the shell sees it as $0 and needs no
        // quoting of the path. The redirection joins both streams into one output to search.
        return Subprocess::run("/bin/sh", {"-c", "\"$0\" release 2>&1", VORLIX_CHECKER_PROGRAM},
                               options);
    }

protected:
    // The directories are declared before the environment values that use their paths, and members
    // are built in this order. Destruction runs backwards: the children go first, then the
    // environment is restored, then the directories are removed.
    TempDir bin_;
    TempDir runtime_;
    TempDir manager_;
    ScopedEnv path_{"PATH", withTools(bin_.path() / "tools")};
    ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", runtime_.path().string()};
    ScopedEnv system_{"VORLIX_TEST_SYSTEM_MANAGER", "present"};
    // A short bound of half a second keeps the case with a hanging manager quick.
    ScopedEnv timeout_{"VORLIX_TEST_MANAGER_TIMEOUT_MS", "500"};
    ScopedEnv fake_{"FAKE_MANAGER", manager_.path().string()};
    Children children_;
};

// --- One table: what the book holds, how the manager answers, what must follow ----------------

struct Case {
    const char* name;
    // Builds the book (and the fake's units) and scripts the manager.
    std::function<EaseBook(FakeManager&)> given;
    // A release (Release::all) or one calm check, which reconciles without letting go.
    bool release;
    // Gets the report and the book read again after the action. After a check the report is an
    // untouched default, so those cases leave it unnamed.
    std::function<void(FakeManager&, const Release::Report&, const EaseBook&)> then;
};

// GoogleTest finds this by the argument's type and prints the name of a failing case; without it
// the output would be the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Only the parameter interface is added, since FakeManager already brings the test base class and
// a second one would clash.
class UnitRecordsTable : public FakeManager, public ::testing::WithParamInterface<Case> {};

TEST_P(UnitRecordsTable, KeepsEveryUnitUntilTheManagerConfirmsTheUndo) {
    const Case& c = GetParam();
    // The book goes to disk first because both the release and the check work from the data home,
    // not from an object handed to them.
    save(c.given(*this));
    Release::Report report;
    if (c.release) {
        report = releaseAll();
    } else {
        // With a calm load nothing calls for new slowing, so changes to the book come from
        // reconciling.
        machine.load1 = calmLoad;
        check();
    }
    c.then(*this, report, book());
}

// Most cases pair a frozen or slowed unit with the records of the servers inside it and let one
// answer go wrong. The expectations then look at three places: what was reported, what the book
// still holds and which calls reached the manager.
const Case cases[] = {
    {"AThawThatFailsKeepsTheUnitFrozenOnRecordWithItsTimer",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(userUnit, "user", true));
         b.records.push_back(f.runningServer(userUnit));
         f.script({std::string("thaw ") + userUnit + " fail"});
         return b;
     },
     true,
     [](FakeManager& f, const Release::Report& report, const EaseBook& after) {
         EXPECT_THAT(report.errors, ::testing::ElementsAre(HasSubstr("could not thaw")));
         EXPECT_EQ(report.continued, 0) << "nothing runs again";
         ASSERT_EQ(after.units.size(), 1u);
         EXPECT_TRUE(after.units[0].frozen);
         EXPECT_EQ(after.units[0].backstop, ServiceManager::thawTimerName(userUnit));
         // While the thaw has failed, that timer is what can still wake the unit, so stopping it
         // would leave the unit frozen with nothing to end the hold.
         EXPECT_EQ(f.callsWith("stop -- " + ServiceManager::thawTimerName(userUnit)), 0)
             << "the backstop was cancelled:\n"
             << f.log();
         EXPECT_EQ(after.records.size(), 1u);
     }},
    {"AnEmptyFreezerStateIsNoThaw",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(userUnit, "user", true));
         b.records.push_back(f.runningServer(userUnit));
         // The thaw call itself is not scripted to fail here; only the question about the state
         // afterwards returns no value. That silence must count as unconfirmed, so the unit stays
         // on record.
         f.script({std::string("show:FreezerState ") + userUnit + " empty"});
         return b;
     },
     true,
     [](FakeManager&, const Release::Report& report, const EaseBook& after) {
         EXPECT_EQ(report.errors.size(), 1u);
         ASSERT_EQ(after.units.size(), 1u);
         EXPECT_TRUE(after.units[0].frozen);
     }},
    {"AFailedShowIsNotAThawElsewhere",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(userUnit, "user", true));
         b.records.push_back(f.runningServer(userUnit));
         // The check asks for the state to learn whether the unit was thawed behind its back. A
         // failed question leaves that open; taking it for a thaw would drop the hold and start a
         // cool-off.
         f.script({std::string("show:FreezerState ") + userUnit + " fail"});
         return b;
     },
     false,
     [](FakeManager& f, const Release::Report&, const EaseBook& after) {
         ASSERT_EQ(after.units.size(), 1u);
         EXPECT_TRUE(after.units[0].frozen);
         EXPECT_TRUE(after.coolOffs.empty()) << "read as let go by its timer";
         EXPECT_THAT(f.lastErr, HasSubstr("cannot tell whether " + std::string(userUnit)));
         // The heat state must agree with the book: the server is still listed as paused.
         EXPECT_EQ(f.heat().paused.size(), 1u);
     }},
    {"AShowThatTimesOutIsNotAThawElsewhere",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(userUnit, "user", true));
         b.records.push_back(f.runningServer(userUnit));
         // This answer outlasts the manager timeout set in the fixture, so the question ends
         // without a reply and not with an error from the manager.
         f.script({std::string("show:FreezerState ") + userUnit + " hang"});
         return b;
     },
     false,
     [](FakeManager& f, const Release::Report&, const EaseBook& after) {
         ASSERT_EQ(after.units.size(), 1u);
         EXPECT_TRUE(after.units[0].frozen);
         EXPECT_THAT(f.lastErr, HasSubstr("did not answer"));
     }},
    {"TwoRecordsInOneUnitThawAndRestoreItOnce",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(userUnit, "user", true));
         b.records.push_back(f.runningServer(userUnit));
         // Two live servers share the one unit record, so the undo must go by unit and not by
         // process.
         b.records.push_back(f.runningServer(userUnit));
         return b;
     },
     true,
     [](FakeManager& f, const Release::Report& report, const EaseBook& after) {
         EXPECT_TRUE(report.errors.empty()) << report.errors.front();
         EXPECT_EQ(report.continued, 2) << "both run again";
         EXPECT_EQ(f.callsWith(std::string("thaw -- ") + userUnit), 1) << f.log();
         // Both weights go back in a single call, so one unit gives one set-property line although
         // two records point to it.
         EXPECT_EQ(f.callsWith("set-property"), 1) << f.log();
         EXPECT_EQ(f.property(userUnit, "FreezerState"), "running");
         EXPECT_EQ(f.property(userUnit, "CPUWeight"), "100");
         EXPECT_EQ(f.property(userUnit, "IOWeight"), "[not set]");
         EXPECT_TRUE(after.units.empty());
         EXPECT_TRUE(after.records.empty());
     }},
    {"AServerThatEndedWhileSlowedAndHeldIsUndoneAtOnce",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(userUnit, "user", true));
         // Nobody asks for a release here, but with its only server gone there is nothing left to
         // hold or slow, so a plain check has to undo the unit.
         b.records.push_back(FakeManager::endedServer(userUnit));
         return b;
     },
     false,
     [](FakeManager& f, const Release::Report&, const EaseBook& after) {
         // The call is built from the record: previousCpuWeight "100" becomes CPUWeight=100 and
         // the empty previousIoWeight becomes IOWeight= with no value, which clears it.
         EXPECT_EQ(f.callsWith(std::string("set-property --runtime -- ") + userUnit +
                               " CPUWeight=100 IOWeight="),
                   1)
             << f.log();
         EXPECT_EQ(f.property(userUnit, "FreezerState"), "running");
         EXPECT_EQ(f.callsWith("stop -- " + ServiceManager::thawTimerName(userUnit)), 1)
             << "its timer has nothing left to thaw";
         EXPECT_TRUE(after.units.empty());
         EXPECT_TRUE(after.records.empty());
         EXPECT_FALSE(f.heat().slowActive);
         EXPECT_TRUE(f.heat().paused.empty());
     }},
    {"ASystemUnitWhoseHelperFailsStaysHeldAndIsNeverTouchedDirectly",
     [](FakeManager& f) {
         EaseBook b;
         b.units.push_back(f.easedUnit(systemUnit, "system", true));
         b.records.push_back(f.runningServer(systemUnit, "system"));
         // Work on a system unit goes through helper instances named by action and unit, here
         // thaw:ollama.service and restore:ollama.service. Both are made to fail so that nothing
         // is undone.
         f.script({"start vorlix-ease@thaw:ollama.service fail",
                   "start vorlix-ease@restore:ollama.service fail"});
         return b;
     },
     true,
     [](FakeManager& f, const Release::Report& report, const EaseBook& after) {
         EXPECT_EQ(f.callsWith("--system --no-ask-password start -- "
                               "vorlix-ease@thaw:ollama.service"),
                   1)
             << f.log();
         EXPECT_EQ(f.callsWith("start -- vorlix-ease@restore:ollama.service"), 1) << f.log();
         for (const std::string& call : f.calls()) {
             if (call.find("--system") != std::string::npos) {
                 // The spaces matter: a direct "thaw" command is caught, while the permitted start
                 // of vorlix-ease@thaw:ollama.service has '@' and ':' around the word and passes.
                 EXPECT_THAT(call, Not(HasSubstr(" thaw ")));
                 EXPECT_THAT(call, Not(HasSubstr("freeze")));
                 EXPECT_THAT(call, Not(HasSubstr("set-property")));
             }
         }
         // The failed thaw is an error, while weights that could not be restored are only a note,
         // so each list holds one entry.
         EXPECT_EQ(report.errors.size(), 1u);
         EXPECT_EQ(report.notes.size(), 1u) << "the weights are not back either";
         ASSERT_EQ(after.units.size(), 1u);
         EXPECT_TRUE(after.units[0].frozen);
         EXPECT_TRUE(after.units[0].weightsLowered);
         EXPECT_EQ(after.units[0].backstop, "lease");
     }},
    {"AHeldSystemUnitsLeaseIsRenewedThroughTheHelper",
     [](FakeManager& f) {
         EaseBook b;
         UnitRecord u = f.easedUnit(systemUnit, "system", true);
         b.units.push_back(u);
         b.records.push_back(f.runningServer(systemUnit, "system"));
         return b;
     },
     false,
     [](FakeManager& f, const Release::Report&, const EaseBook& after) {
         // The record says the lease was last renewed a minute before the fixture's time, and the
         // check asks the helper for exactly one renewal.
         EXPECT_EQ(f.callsWith("start -- vorlix-ease@renew:ollama.service"), 1) << f.log();
         EXPECT_EQ(f.callsWith("systemd-run --system"), 0) << "no timer on the system manager";
         ASSERT_EQ(after.units.size(), 1u);
         EXPECT_TRUE(after.units[0].frozen);
         // The new renewal time is that of the check, not the one easedUnit wrote, which shows
         // that the book was updated after the helper succeeded.
         EXPECT_EQ(after.units[0].leaseRenewedAt, RelativeTime::formatISO(f.lastCheckAt));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnitRecordsTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, so a new case must be named
                             // accordingly.
                             return std::string(info.param.name);
                         });

// --- Sequences the table cannot show ---------------------------------------------------------

class UnitRecordsSequence : public FakeManager {};

// A failed release is not the end of the record: `vorlix release` says it is still held, exits
// 1, and the next one tries again and succeeds.
TEST_F(UnitRecordsSequence, AReleaseThatFailsIsToldAndTriedAgain) {
    EaseBook b;
    b.units.push_back(easedUnit(userUnit, "user", true));
    b.records.push_back(runningServer(userUnit));
    // The command runs as a process of its own and sees only what is on disk, so the book must be
    // saved before it starts.
    save(b);
    script({std::string("thaw ") + userUnit + " fail"});

    const Subprocess::Result first = releaseCommand();
    EXPECT_EQ(first.exitStatus, 1) << first.output;
    EXPECT_THAT(first.output, HasSubstr("still held"));
    EXPECT_THAT(first.output, Not(HasSubstr("continue"))) << "nothing runs again";

    const Subprocess::Result second = releaseCommand();
    EXPECT_EQ(second.exitStatus, 1) << second.output;
    // One thaw per run makes two: the second run tried again instead of relying on the first
    // failure.
    EXPECT_EQ(callsWith(std::string("thaw -- ") + userUnit), 2) << log();

    // With the rules cleared the thaw works, and the third run finds the record that the two
    // failed ones kept.
    script({});
    const Subprocess::Result third = releaseCommand();
    EXPECT_EQ(third.exitStatus, 0) << third.output;
    EXPECT_THAT(third.output, HasSubstr("Let 1 held process continue."));
    EXPECT_EQ(property(userUnit, "FreezerState"), "running");
    EXPECT_TRUE(book().units.empty());
}

// A check that must let go (the previous one died half-way) and cannot says so in its exit status.
TEST_F(UnitRecordsSequence, ACheckThatCannotLetGoFails) {
    EaseBook b;
    // This mark says that an earlier check did not finish, and it makes the next one let go of
    // what is held, even at a calm load with a hold that has time left.
    b.inFlight = true;
    b.units.push_back(easedUnit(userUnit, "user", true));
    b.records.push_back(runningServer(userUnit));
    save(b);
    script({std::string("thaw ") + userUnit + " fail"});
    machine.load1 = calmLoad;
    EXPECT_EQ(check(), 1) << lastErr;
    EXPECT_THAT(lastErr, HasSubstr("could not thaw"));
    EXPECT_TRUE(book().units.at(0).frozen);
}

// A server that restarts inside its unit while the weights cannot be given back: the weights to
// give back stay the ones before Vorlix, never the 1 it set.
TEST_F(UnitRecordsSequence, ARestartKeepsTheWeightsTheUnitHadBefore) {
    EaseBook b;
    b.units.push_back(easedUnit(userUnit, "user", false));
    // The ended server leaves the unit with nothing to slow, so the check tries to give the
    // weights back and meets the scripted failure.
    b.records.push_back(endedServer(userUnit));
    save(b);
    script({std::string("set-property ") + userUnit + " fail"});
    machine.load1 = calmLoad;
    check();
    EXPECT_THAT(lastErr, HasSubstr("could not give " + std::string(userUnit)));
    ASSERT_EQ(book().units.size(), 1u) << "forgotten while the unit is still slowed";
    EXPECT_TRUE(heat().slowActive);

    // The new server of the unit is eased with the record the unit has.
    const EaseRecord restarted = runningServer(userUnit);
    // From here on now is the book and hides the fixture's clock of the same name.
    EaseBook now = book();
    EaseRecord r = restarted;
    Ease::Plan plan;
    plan.method = "unit";
    plan.unit = userUnit;
    // The fake still reports CPUWeight 1 at this point. Preparing has to keep the unit's existing
    // record, because reading the weight afresh would store 1 as the value to give back.
    ASSERT_TRUE(Ease::prepare(Ease::managers(), plan, processNow(r.pid).value(), now, r));
    std::vector<std::string> notes;
    ASSERT_TRUE(Ease::slow(Ease::managers(), now, r, notes));
    // The test adds the process record to the book itself, while the unit must still have a single
    // record, the one from before the restart.
    now.records.push_back(r);
    ASSERT_EQ(now.units.size(), 1u);
    EXPECT_EQ(now.units[0].previousCpuWeight, "100")
        << "a weight Vorlix set became the one to give back";
    // The release reads the book from disk, so the new server's record has to be saved first.
    save(now);

    script({});
    const Release::Report report = releaseAll();
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.notes.empty()) << report.notes.front();
    EXPECT_EQ(property(userUnit, "CPUWeight"), "100");
    EXPECT_TRUE(book().units.empty());
}

// Files of the checker before unit records: the unit's flags on any of its process records
// count, not only the first one's.
TEST_F(UnitRecordsSequence, AnOlderFileWithTheFlagsOnTheSecondRecordOfAUnitIsFullyLetGo) {
    const EaseRecord first = runningServer(userUnit);
    const EaseRecord second = runningServer(userUnit);
    // Called only for its effect on the fake, which now reports the unit as frozen with both
    // weights at 1. The returned record is dropped because the older file format has no place for
    // it.
    easedUnit(userUnit, "user", true);
    // Writes a process record in the older shape, where freezing and weights sit on the process.
    // With flags off, those fields are false or empty, as on the first of the two records.
    auto older = [](const EaseRecord& r, bool flags) {
        return nlohmann::json{{"label", r.label},
                              {"pid", r.pid},
                              {"startTime", r.startTime},
                              {"method", "unit"},
                              {"unit", r.unit},
                              {"manager", "user"},
                              {"niceRaised", false},
                              {"stopped", false},
                              {"stoppedAt", flags ? "2030-03-17T17:47:40Z" : ""},
                              {"weightsLowered", flags},
                              {"previousCpuWeight", flags ? "100" : ""},
                              {"previousIoWeight", ""},
                              {"frozen", flags},
                              {"frozenUntil", flags ? "2030-03-17T18:02:40Z" : ""}};
    };
    // The file has no list of units, so loading must build one from the records. The two objects
    // in braces become a JSON array, since they are not pairs that start with a string.
    vorlix::testing::writeFile(stateFile("holds.json"),
                               nlohmann::json{{"inFlight", false},
                                              {"holds", {older(first, false), older(second, true)}},
                                              {"coolOffs", nlohmann::json::array()}}
                                   .dump());

    const EaseBook loaded = book();
    // Two records that name the same unit must merge into one unit record, with the flags and the
    // previous weight taken from the second. Its stoppedAt of 17:47:40 becomes the unit's
    // frozenAt.
    ASSERT_EQ(loaded.units.size(), 1u);
    EXPECT_TRUE(loaded.units[0].frozen);
    EXPECT_EQ(loaded.units[0].frozenAt, "2030-03-17T17:47:40Z");
    EXPECT_EQ(loaded.units[0].previousCpuWeight, "100");
    EXPECT_TRUE(loaded.held(loaded.records[0])) << "the first record is in the frozen unit too";

    const Release::Report report = releaseAll();
    EXPECT_TRUE(report.errors.empty());
    // Both servers count as continued although only one carried the frozen flag, because being
    // held is decided by the unit.
    EXPECT_EQ(report.continued, 2);
    EXPECT_EQ(property(userUnit, "FreezerState"), "running");
    EXPECT_EQ(property(userUnit, "CPUWeight"), "100");
    EXPECT_TRUE(book().records.empty());
}

} // namespace
} // namespace vorlix::checker::testing
