/*
 * Checks how server labels are matched to processes and how the matches, together with the pause,
 * slow and throttle signals, become the rows of the target list. Most tests use FixtureTable, a
 * fixed process list whose source counts its reads, because a scan is expected to decide
 * everything from one read. The scan helper feeds table-driven cases to TargetScanner::rows. The
 * last tests start a copy of sleep under a server's name and look for it in the real process
 * table, before and after stopping it.
 */
#include "VorlixMenuBar/Watcher/TargetScanner.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. It is passed to posix_spawn below so that the
// child gets the test's environment.
extern char** environ;

namespace vorlix {
namespace {

using testing::TempDir;
using State = TargetRow::State;

// The default state 'S' is a sleeping process, the usual state of a server waiting for work, so a
// test names a state only where it matters.
ProcessInfo process(pid_t pid, std::string name, std::string commandLine, char state = 'S') {
    ProcessInfo info;
    info.pid = pid;
    info.name = std::move(name);
    info.commandLine = std::move(commandLine);
    info.state = state;
    return info;
}

// A fixed process table that counts how often it is read.
struct FixtureTable {
    std::vector<ProcessInfo> processes;
    // Held through a shared pointer because the source is a copy: its reads still count here after
    // the function object has been passed along.
    std::shared_ptr<int> reads = std::make_shared<int>(0);

    // The list is copied when this is called, so processes added to the table afterwards are not
    // seen by a source already handed out.
    TargetScanner::ProcessTableSource source() const {
        return [processes = processes, reads = reads] {
            ++*reads;
            return processes;
        };
    }
};

// --- Matching processes -------------------------------------------------------------------

// Processes as they show on Linux: the short name the kernel keeps, the command line, a state.
const std::vector<ProcessInfo> machine = {
    process(100, "ollama", "/usr/bin/ollama serve"),
    process(101, "bash", "bash -c ollama"),
    process(200, "python3", "/usr/bin/python3 -m mlx_lm.server --model m"),
    process(300, "lm-studio", "/tmp/.mount_LM-StuX/lm-studio --run-as-service"),
    process(301, "lm-studio", "/tmp/.mount_LM-StuX/lm-studio --type=renderer"),
    process(400, "llama-server", "/opt/llama/llama-server -m model.gguf"),
    process(500, "llama-cpp-serve", "/opt/bin/llama-cpp-server --port 8080"),
    process(600, "python3", "python3 custom.server"),
    process(601, "node", "node customXserver"),
    process(700, "whisper", "whisper --serve"),
    process(701, "Ollama", "Ollama"),
    process(800, "-v", "-v"),
    process(900, "text-generation", "/srv/text-generation-webui --listen"),
};

// In the table above, several processes are there to be missed: 101 has "ollama" in its command
// line but is named bash, 301 is a helper of LM Studio, and 701 differs from 100 in one capital
// letter.
TEST(TargetScannerMatching, EachLabelFindsItsProcessesInOneReadOfTheTable) {
    struct Case {
        std::string label;
        std::vector<std::string> pids;
        std::string displayName;
    };
    // "custom.server" finds 601 too, because its dot also matches the "X" in "customXserver".
    // "llama-cpp-server" has 16 characters and the kernel keeps 15, so process 500 is named
    // "llama-cpp-serve" and its command line settles the match. "text-generation-server" is cut to
    // the same name as process 900, but that one runs text-generation-webui, so nothing is found.
    const std::vector<Case> cases = {
        // "-x": the exact short name, never the command line.
        {"ollama", {"100"}, "Ollama"},
        {"llama-server", {"400"}, "llama.cpp"},
        // "-f": an extended expression over the command line, where "." is any character.
        {"mlx", {"200"}, "MLX LM Server"},
        {"mlx_lm.server", {"200"}, "MLX LM Server"},
        {"custom.server", {"600", "601"}, "custom.server"},
        // LM Studio's service on Linux, not its helper processes.
        {"lmstudio", {"300"}, "LM Studio"},
        {"lms", {"300"}, "LM Studio"},
        // Longer than the kernel keeps: the cut name confirmed by the program's own name.
        {"llama-cpp-server", {"500"}, "llama.cpp"},
        {"text-generation-server", {}, "text-generation-server"},
        {"text-generation-webui", {"900"}, "text-generation-webui"},
        {"whisper", {"700"}, "whisper"},
        // Labels compare exactly: other letter case is some other label.
        {"Ollama", {"701"}, "Ollama"},
        {"LMS", {}, "LMS"},
        // Labels come from the checker's file; one that looks like an option is still a name.
        {"-v", {"800"}, "-v"},
        {"a b; rm -rf x", {}, "a b; rm -rf x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FixtureTable table{machine};
        EXPECT_EQ(TargetScanner::matchingPids(c.label, table.source()), c.pids);
        EXPECT_EQ(*table.reads, 1);
        // The display name depends on the label alone. A label without a known name, such as
        // "LMS", is shown as it stands.
        EXPECT_EQ(TargetScanner::displayName(c.label), c.displayName);
    }
}

TEST(TargetScannerMatching, AnEmptyTableFindsNothing) {
    // An unreadable process table reads as an empty one.
    FixtureTable empty;
    EXPECT_TRUE(TargetScanner::matchingPids("ollama", empty.source()).empty());
    EXPECT_TRUE(TargetScanner::batchProcessStates({"1", "2"}, empty.source()).empty());
    // With no process at all there is nothing stopped, so the answer is false.
    EXPECT_FALSE(TargetScanner::processStopped("ollama", empty.source()));
}

// --- Process states ---------------------------------------------------------------------

TEST(TargetScannerStates, MapsEachAskedIdentifierToItsStateLetter) {
    FixtureTable table{{process(98, "a", "a", 'S'), process(1203, "b", "b", 'T'),
                        process(7, "c", "c", 't'), process(55, "d", "d", 'R')}};
    // Duplicates, identifiers of processes that are gone and text that is no identifier.
    const auto states = TargetScanner::batchProcessStates(
        {"98", "1203", "98", "7", "4242", "abc", ""}, table.source());
    // 98 was asked for twice and gives one entry. 4242, "abc" and the empty text are left out
    // instead of getting an empty state, and 55 is in the table but was not asked for. The small
    // "t" is passed on as it is, not turned into "T".
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"98", "S"}, {"1203", "T"}, {"7", "t"}}));
    EXPECT_EQ(*table.reads, 1);
}

TEST(TargetScannerStates, NoIdentifiersReadsNothing) {
    FixtureTable table{machine};
    EXPECT_TRUE(TargetScanner::batchProcessStates({}, table.source()).empty());
    // With nothing to look up, the scanner must return before it calls the source.
    EXPECT_EQ(*table.reads, 0);
}

TEST(TargetScannerStates, ProcessStoppedLooksForStoppedAndTracedProcesses) {
    struct Case {
        std::vector<char> states; // of the "ollama" processes
        bool stopped;
    };
    // One stopped process is enough, as in 'S' with 'T'. Other states in which a process does no
    // work, such as 'D' or 'Z', do not count as stopped.
    const std::vector<Case> cases = {
        {{'S'}, false}, {{'R'}, false},     {{'D'}, false},      {{'Z'}, false},
        {{'I'}, false}, {{'T'}, true},      {{'t'}, true}, // stopped by its tracer
        {{}, false},    {{'S', 'T'}, true}, {{'R', 'S'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.states.begin(), c.states.end()));
        FixtureTable table;
        // Counting up from 100 gives each process its own identifier, well clear of the 999 used
        // below.
        pid_t pid = 100;
        for (char state : c.states) {
            table.processes.push_back(process(pid++, "ollama", "ollama serve", state));
        }
        // A stopped process of another name does not count.
        table.processes.push_back(process(999, "llama-server", "llama-server", 'T'));
        EXPECT_EQ(TargetScanner::processStopped("ollama", table.source()), c.stopped);
        EXPECT_EQ(*table.reads, 1);
    }
}

// --- Rows ------------------------------------------------------------------------------

TargetRow idle(const std::string& name) {
    // There is no separate idle state: a server without a process is State::unknown with the text
    // "Idle".
    return {name, State::unknown, "Idle"};
}
TargetRow running(const std::string& name) {
    return {name, State::running, "running"};
}
TargetRow easedBack(const std::string& name) {
    // Used for a process that is really stopped as well as for one that is slowed or throttled;
    // the row does not tell them apart.
    return {name, State::paused, "Eased back"};
}

// All signals are off by default, so a case names just those it needs. Designated initializers
// must follow the order of these fields.
struct RowsInput {
    std::vector<std::string> pausedLabels = {};
    bool slowActive = false;
    std::set<std::string> throttledLabels = {};
    bool throttleActive = false;
};

// Calls rows with the signals of one case. The three arguments given as plain false are not varied
// by any case here.
std::vector<TargetRow> scan(const TargetScanner::ProcessTableSource& source,
                            const RowsInput& input) {
    std::vector<PausedEntry> paused;
    for (const std::string& label : input.pausedLabels) {
        // The label is the one field filled in; the rest of the entry keeps its defaults.
        PausedEntry entry;
        entry.label = label;
        paused.push_back(entry);
    }
    return TargetScanner::rows(paused, false, false, input.slowActive, false, input.throttledLabels,
                               input.throttleActive, source);
}

const ProcessInfo ollama = process(500, "ollama", "/usr/bin/ollama serve");
const ProcessInfo mlx = process(600, "python3", "python3 -m mlx_lm.server");
// The path contains a space, so the service cannot be recognised from the first word of the
// command line alone.
const ProcessInfo lmStudio = process(800, "lm-studio", "/opt/LM Studio/lm-studio --run-as-service");

// Takes a copy, so the shared constants above keep their sleeping state for the other cases.
ProcessInfo inState(ProcessInfo info, char state) {
    info.state = state;
    return info;
}

struct RowsCase {
    std::string name;
    std::vector<ProcessInfo> processes;
    RowsInput input;
    // The four fixed rows come first, in the same order in each case, followed by the extra rows
    // for paused labels.
    std::vector<TargetRow> expected;
    // Computed from the rows alone. An eased back "custom.server" leaves it false, because that
    // name is not one of the four.
    bool anyListedLive;
};

// Without a process a row is idle, whatever the signals say. With one it is eased back if a
// process is stopped, if slow mode or the throttle is active, or if its label is paused or
// throttled; otherwise it is running.
TEST(TargetScannerRows, DecideEachRowFromOneTableAndTheCheckersSignals) {
    // A paused "lms" is not the label of the fixed LM Studio row, so that row stays running while
    // an extra row with the same display name is eased back. In the case with repeats, "ollama"
    // belongs to a fixed row and adds none, while "whisper" is listed twice and gives two. A
    // paused "Ollama" eases process 501 in its own extra row and leaves the fixed row, which looks
    // at process 500, running.
    const std::vector<RowsCase> cases = {
        {"nothing runs",
         {},
         {},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         false},
        {"a sleeping Ollama runs",
         {ollama},
         {},
         {running("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"a stopped Ollama is eased back though nothing is listed as paused",
         {inState(ollama, 'T')},
         {},
         {easedBack("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"an Ollama stopped by its tracer is eased back too",
         {inState(ollama, 't')},
         {},
         {easedBack("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"one stopped process of several is enough",
         {process(700, "llama-server", "llama-server"),
          process(701, "llama-server", "llama-server", 'T')},
         {},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), easedBack("llama.cpp")},
         true},
        {"an active throttle eases every server with a process",
         {ollama, inState(mlx, 'R')},
         {.throttleActive = true},
         {easedBack("Ollama"), easedBack("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"slow mode eases every server with a process",
         {lmStudio},
         {.slowActive = true},
         {idle("Ollama"), idle("MLX LM Server"), easedBack("LM Studio"), idle("llama.cpp")},
         true},
        {"a throttled label eases only that server",
         {ollama, mlx},
         {.throttledLabels = {"ollama", "llama-server"}},
         {easedBack("Ollama"), running("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"a paused entry alone does not make a row eased back",
         {},
         {.pausedLabels = {"ollama"}, .slowActive = true, .throttleActive = true},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         false},
        {"a paused entry with a process is eased back",
         {ollama},
         {.pausedLabels = {"ollama"}},
         {easedBack("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"a dotted label gives an extra row searched by command line",
         {process(900, "python3", "python3 -m custom.server")},
         {.pausedLabels = {"custom.server"}},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("custom.server")},
         false},
        {"an extra row without a process is idle",
         {},
         {.pausedLabels = {"custom.server"}, .throttleActive = true},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          idle("custom.server")},
         false},
        {"the alias lms gives an extra row beside the fixed one",
         {lmStudio},
         {.pausedLabels = {"lms"}},
         {idle("Ollama"), idle("MLX LM Server"), running("LM Studio"), idle("llama.cpp"),
          easedBack("LM Studio")},
         true},
        {"one process can show in a fixed row and an extra row",
         {inState(mlx, 'T')},
         {.pausedLabels = {"mlx_lm.server"}},
         {idle("Ollama"), easedBack("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("MLX LM Server")},
         true},
        {"extra rows follow the paused list, repeats included",
         {process(901, "whisper", "whisper"), process(900, "python3", "python3 custom.server")},
         {.pausedLabels = {"whisper", "ollama", "custom.server", "whisper"}},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("whisper"), easedBack("custom.server"), easedBack("whisper")},
         false},
        {"paused labels compare exactly",
         {ollama, process(501, "Ollama", "Ollama")},
         {.pausedLabels = {"Ollama"}},
         {running("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("Ollama")},
         true},
        // The kernel keeps "text-generation" of both names; only the held one counts.
        {"a held long name is not confirmed by another program with the same start",
         {process(950, "text-generation", "/srv/text-generation-webui --listen", 'T')},
         {.pausedLabels = {"text-generation-server"}},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          idle("text-generation-server")},
         false},
        {"a held long name is confirmed by its own program",
         {process(950, "text-generation", "/usr/bin/python3 /srv/text-generation-server", 'T')},
         {.pausedLabels = {"text-generation-server"}},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("text-generation-server")},
         false},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTable table{c.processes};
        const std::vector<TargetRow> rows = scan(table.source(), c.input);
        EXPECT_EQ(rows, c.expected);
        // Separate reads could see a process start or end in between and give rows that contradict
        // each other.
        EXPECT_EQ(*table.reads, 1) << "one read of the table per call, extra rows included";
        EXPECT_EQ(TargetScanner::anyListedLive(rows), c.anyListedLive);
    }
}

// Eased back counts as live just as running does, since both mean that the server has a process.
TEST(TargetScannerRows, AnyListedLiveLooksOnlyAtTheFourNamesAndTheirState) {
    EXPECT_FALSE(TargetScanner::anyListedLive({}));
    EXPECT_FALSE(TargetScanner::anyListedLive({easedBack("custom.server"), running("whisper")}));
    EXPECT_FALSE(TargetScanner::anyListedLive({idle("Ollama"), idle("llama.cpp")}));
    EXPECT_TRUE(TargetScanner::anyListedLive({idle("Ollama"), easedBack("llama.cpp")}));
    EXPECT_TRUE(TargetScanner::anyListedLive({running("MLX LM Server")}));
    EXPECT_FALSE(TargetScanner::anyListedLive({running("ollama")})); // names, not labels
}

// --- The real process table -----------------------------------------------------------------

// A child process started from a copy of sleep under another name, killed and reaped with the
// test.
class NamedSleeper {
public:
    // The kernel names a process after the file it executes, so the name of the copied file
    // decides what the scanner sees.
    explicit NamedSleeper(const std::filesystem::path& executable) {
        std::string program = executable.string();
        // Should the test die before the destructor runs, the child still ends by itself after a
        // minute.
        std::string seconds = "60";
        // The argument list needs writable text and a null pointer at its end, hence data() on
        // strings that are not const.
        char* argv[] = {program.data(), seconds.data(), nullptr};
        // posix_spawn returns the error number itself and may leave the identifier undefined on
        // failure, so it is set back to -1.
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~NamedSleeper() {
        // This guard matters: kill with -1 would signal every process the user is allowed to
        // signal.
        if (pid_ > 0) {
            // SIGKILL ends a stopped process too, where SIGTERM would stay pending until the
            // process is continued.
            kill(pid_, SIGKILL);
            // Waiting removes the dead child from the process table, so it does not linger there
            // as a zombie.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Two copies would each kill the same identifier, and by the second time it could belong to
    // another process.
    NamedSleeper(const NamedSleeper&) = delete;
    NamedSleeper& operator=(const NamedSleeper&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// posix_spawn returns once the child has begun its new program, a moment before the kernel
// shows its arguments; wait for them.
bool waitUntilExecuted(pid_t pid, const std::filesystem::path& program) {
    // The " 60" must match the argument NamedSleeper passes, or the wait can never succeed.
    const std::string commandLine = program.string() + " 60";
    // 400 attempts with 5 ms between them give the child about two seconds.
    for (int attempt = 0; attempt < 400; ++attempt) {
        const std::optional<ProcessInfo> found = ProcessTable::find(pid);
        if (found && found->commandLine == commandLine) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

bool contains(const std::vector<std::string>& pids, pid_t pid) {
    // The scanner returns identifiers as text, so the number is converted and compared whole: 12
    // does not match "123".
    return std::find(pids.begin(), pids.end(), std::to_string(pid)) != pids.end();
}

TEST(TargetScannerRealTable, SeesARunningAndThenAStoppedServer) {
    // Declared before the sleeper, so the directory is removed after the child has been killed.
    TempDir temp;
    const std::filesystem::path server = temp / "ollama";
    std::filesystem::copy_file("/bin/sleep", server);
    NamedSleeper sleeper(server);
    ASSERT_GT(sleeper.pid(), 0);
    ASSERT_TRUE(waitUntilExecuted(sleeper.pid(), server));
    const std::string pid = std::to_string(sleeper.pid());
    // The live table, but only this test's server: other tests on the machine run servers of
    // their own under the same name, and hold them.
    const TargetScanner::ProcessTableSource own = [&] {
        // Takes a new snapshot on each call, which is how the same source shows the process
        // running first and stopped later.
        std::vector<ProcessInfo> table = ProcessTable::snapshot();
        std::erase_if(table, [&](const ProcessInfo& p) { return p.pid != sleeper.pid(); });
        return table;
    };

    EXPECT_TRUE(contains(TargetScanner::matchingPids("ollama", own), sleeper.pid()));
    // The Ollama row is the first of the fixed four, so index 0 is there even with an empty paused
    // list.
    EXPECT_EQ(TargetScanner::rows({}, false, false, false, false, {}, false, own)[0],
              running("Ollama"));
    const auto before = TargetScanner::batchProcessStates({pid}, own);
    ASSERT_EQ(before.count(pid), 1u);
    // The child may be caught running or already asleep, so the check rules out the stopped state
    // instead of naming one.
    EXPECT_NE(before.at(pid), "T");
    EXPECT_FALSE(TargetScanner::processStopped("ollama", own));

    ASSERT_EQ(kill(sleeper.pid(), SIGSTOP), 0);
    int status = 0;
    // A signal takes effect some time after kill returns. With WUNTRACED this waits until the
    // child has really stopped; without it the checks below could still read the old state. The
    // child is not reaped by this, so the destructor still has a process to end.
    ASSERT_EQ(waitpid(sleeper.pid(), &status, WUNTRACED), sleeper.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    EXPECT_EQ(TargetScanner::batchProcessStates({pid}, own).at(pid), "T");
    EXPECT_TRUE(TargetScanner::processStopped("ollama", own));
    // No pause, slow or throttle signal is given, so the stopped state alone must turn the row to
    // eased back.
    const auto rows = TargetScanner::rows({}, false, false, false, false, {}, false, own);
    EXPECT_EQ(rows[0], easedBack("Ollama"));
    EXPECT_TRUE(TargetScanner::anyListedLive(rows));
}

// The kernel cuts process names to 15 bytes; the longer alias must still be found.
TEST(TargetScannerRealTable, FindsAServerWhoseNameIsLongerThanTheKernelKeeps) {
    TempDir temp;
    // At 16 bytes this name is one too long: the kernel keeps "llama-cpp-serve", and the match
    // depends on the full name in the command line.
    const std::filesystem::path server = temp / "llama-cpp-server";
    std::filesystem::copy_file("/bin/sleep", server);
    NamedSleeper sleeper(server);
    ASSERT_GT(sleeper.pid(), 0);
    ASSERT_TRUE(waitUntilExecuted(sleeper.pid(), server));
    // No source is passed, so this goes through the scanner's own reading of the live table. Other
    // processes may match as well, so the test asks just whether its own is among them.
    EXPECT_TRUE(contains(TargetScanner::matchingPids("llama-cpp-server"), sleeper.pid()));
}

} // namespace
} // namespace vorlix
