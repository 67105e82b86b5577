#include "VorlixMenuBar/TargetScanner.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorlix {
namespace {

using testing::readFileText;
using testing::TempDir;
using testing::writeFile;
using State = TargetRow::State;

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Stand-ins for pgrep and ps: small shell scripts that print canned answers and log every
// argument list, one line per run with each argument in brackets.
class FakeProcessTools {
public:
    struct Match {
        std::string output;
        int exitStatus = 0;
    };

    FakeProcessTools() { writeScripts(); }

    ProcessTools tools() const { return {(dir_ / "pgrep").string(), (dir_ / "ps").string()}; }

    // pgrep prints `output` and exits with `exitStatus` when its last argument is `pattern`;
    // any other pattern matches nothing (exit 1, as the real tool).
    void onPattern(const std::string& pattern, Match match) {
        matches_[pattern] = std::move(match);
        writeScripts();
    }
    // Shorthand: the pattern matches these identifiers.
    void pids(const std::string& pattern, const std::vector<std::string>& ids) {
        std::string output;
        for (const std::string& id : ids) {
            output += id + "\n";
        }
        onPattern(pattern, {output, 0});
    }
    // ps reports this state for the identifier whenever it is asked about it.
    void state(const std::string& pid, const std::string& code) {
        states_[pid] = code;
        writeScripts();
    }
    // ps prints exactly this, whatever it is asked.
    void psOutput(const std::string& output) { writeFile(dir_ / "ps-output", output); }

    std::vector<std::string> pgrepRuns() const {
        return splitLines(readFileText(dir_ / "pgrep.log"));
    }
    std::vector<std::string> psRuns() const { return splitLines(readFileText(dir_ / "ps.log")); }
    // The identifier lists ps was asked about, one per run.
    std::vector<std::string> psIdentifierLists() const {
        std::vector<std::string> lists;
        for (const std::string& run : psRuns()) {
            const std::string prefix = "[-o][pid=,state=][-p][";
            EXPECT_EQ(run.rfind(prefix, 0), 0u) << run;
            lists.push_back(run.substr(prefix.size(), run.size() - prefix.size() - 1));
        }
        return lists;
    }

private:
    void writeScripts() {
        const std::string logLine = "line=''; for a in \"$@\"; do line=\"$line[$a]\"; done; ";
        std::string pgrep = "#!/bin/sh\n" + logLine + "printf '%s\\n' \"$line\" >> " +
                            shellQuote((dir_ / "pgrep.log").string()) +
                            "\nfor last in \"$@\"; do :; done\ncase \"$last\" in\n";
        int index = 0;
        for (const auto& [pattern, match] : matches_) {
            const std::filesystem::path output = dir_ / ("pgrep-out-" + std::to_string(index++));
            writeFile(output, match.output);
            pgrep += shellQuote(pattern) + ") cat " + shellQuote(output.string()) + "; exit " +
                     std::to_string(match.exitStatus) + ";;\n";
        }
        pgrep += "esac\nexit 1\n";
        writeScript("pgrep", pgrep);

        std::string states;
        for (const auto& [pid, code] : states_) {
            states += pid + " " + code + "\n";
        }
        writeFile(dir_ / "states", states);
        const std::string ps =
            "#!/bin/sh\n" + logLine + "printf '%s\\n' \"$line\" >> " +
            shellQuote((dir_ / "ps.log").string()) + "\nif [ -f " +
            shellQuote((dir_ / "ps-output").string()) + " ]; then cat " +
            shellQuote((dir_ / "ps-output").string()) +
            "; exit 1; fi\nprintf '%s\\n' \"$4\" | tr ',' '\\n' | awk 'NR == FNR { s[$1] = $2; "
            "next } ($1 in s) { printf \"%7s %s\\n\", $1, s[$1] }' " +
            shellQuote((dir_ / "states").string()) + " -\n";
        writeScript("ps", ps);
    }

    void writeScript(const std::string& name, const std::string& text) {
        const std::filesystem::path temporary = dir_ / (name + ".new");
        writeFile(temporary, text);
        std::filesystem::permissions(temporary, std::filesystem::perms::owner_all);
        std::filesystem::rename(temporary, dir_ / name);
    }

    TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
    std::map<std::string, Match> matches_;
    std::map<std::string, std::string> states_;
};

constexpr const char* lmStudioPattern = "LM Studio.app/Contents/MacOS/LM Studio --run-as-service";

// --- Matching processes -------------------------------------------------------------------

TEST(TargetScannerMatching, PassesEachLabelsPatternAsOneArgumentAfterTheEndOfOptions) {
    struct Case {
        std::string label;
        std::string arguments;
        std::string displayName;
    };
    const std::vector<Case> cases = {
        {"ollama", "[-x][--][ollama]", "Ollama"},
        {"mlx", "[-f][--][mlx_lm.server]", "MLX LM Server"},
        {"lmstudio", std::string("[-f][--][") + lmStudioPattern + "]", "LM Studio"},
        {"llama-server", "[-x][--][llama-server]", "llama.cpp"},
        {"mlx_lm.server", "[-f][--][mlx_lm.server]", "MLX LM Server"},
        {"lms", std::string("[-f][--][") + lmStudioPattern + "]", "LM Studio"},
        // An exact process name is compared with the kernel's 15-byte name.
        {"llama-cpp-server", "[-x][--][llama-cpp-serve]", "llama.cpp"},
        {"sixteen-chars-ab", "[-x][--][sixteen-chars-a]", "sixteen-chars-ab"},
        {"custom.server", "[-f][--][custom.server]", "custom.server"},
        {"whisper", "[-x][--][whisper]", "whisper"},
        // Labels compare exactly: other letter case is some other label.
        {"Ollama", "[-x][--][Ollama]", "Ollama"},
        {"LMS", "[-x][--][LMS]", "LMS"},
        // Labels come from the checker's file; one that looks like an option stays a pattern.
        {"-v", "[-x][--][-v]", "-v"},
        {"--inverse", "[-x][--][--inverse]", "--inverse"},
        {"a b; rm -rf x", "[-x][--][a b; rm -rf x]", "a b; rm -rf x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeProcessTools fake;
        EXPECT_TRUE(TargetScanner::matchingPids(c.label, fake.tools()).empty());
        EXPECT_EQ(fake.pgrepRuns(), std::vector<std::string>{c.arguments});
        EXPECT_EQ(TargetScanner::displayName(c.label), c.displayName);
    }
}

TEST(TargetScannerMatching, ReadsIdentifiersFromTheToolsOutput) {
    struct Case {
        std::string name;
        FakeProcessTools::Match match;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one per line, in order", {"812\n77\n1203\n", 0}, {"812", "77", "1203"}},
        {"blank pieces and padding dropped", {" 12 \n\n\t34\t\n  \t \n56", 0}, {"12", "34", "56"}},
        {"pieces are not checked to be numeric", {"12\nabc\n", 0}, {"12", "abc"}},
        {"no match", {"", 1}, {}},
        {"non-zero exit discards output", {"12\n34\n", 1}, {}},
        {"error exit", {"12\n", 2}, {}},
        {"invalid UTF-8 counts as empty", {"12\n\xff\xfe\n34\n", 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessTools fake;
        fake.onPattern("ollama", c.match);
        EXPECT_EQ(TargetScanner::matchingPids("ollama", fake.tools()), c.expected);
    }
}

TEST(TargetScannerMatching, AMissingToolFindsNothing) {
    TempDir temp;
    const ProcessTools missing{(temp / "no-pgrep").string(), (temp / "no-ps").string()};
    EXPECT_TRUE(TargetScanner::matchingPids("ollama", missing).empty());
    EXPECT_TRUE(TargetScanner::batchProcessStates({"1", "2"}, missing).empty());
    EXPECT_FALSE(TargetScanner::processStopped("ollama", missing));
}

// --- Process states ---------------------------------------------------------------------

TEST(TargetScannerStates, AsksAboutDistinctIdentifiersInSortedChunksOfAHundred) {
    FakeProcessTools fake;
    std::vector<std::string> pids;
    for (int i = 1; i <= 250; ++i) {
        pids.push_back(std::to_string(1000 + i));
        fake.state(std::to_string(1000 + i), i % 2 == 0 ? "S" : "R+");
    }
    // Asked twice over, in reverse: each identifier is still asked about once.
    std::vector<std::string> asked = pids;
    asked.insert(asked.end(), pids.rbegin(), pids.rend());

    const auto states = TargetScanner::batchProcessStates(asked, fake.tools());

    const std::vector<std::string> lists = fake.psIdentifierLists();
    ASSERT_EQ(lists.size(), 3u);
    std::vector<std::string> seen;
    std::vector<std::size_t> chunkSizes;
    for (const std::string& list : lists) {
        std::vector<std::string> ids;
        std::istringstream in(list);
        for (std::string id; std::getline(in, id, ',');) {
            ids.push_back(id);
        }
        chunkSizes.push_back(ids.size());
        seen.insert(seen.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(chunkSizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(seen, pids); // sorted, no duplicates, nothing lost
    ASSERT_EQ(states.size(), 250u);
    EXPECT_EQ(states.at("1001"), "R+");
    EXPECT_EQ(states.at("1250"), "S");
}

TEST(TargetScannerStates, SortsIdentifiersAsTextAndAsksOnceForDuplicates) {
    FakeProcessTools fake;
    TargetScanner::batchProcessStates({"98", "1203", "98", "7", "1203"}, fake.tools());
    EXPECT_EQ(fake.psRuns(), std::vector<std::string>{"[-o][pid=,state=][-p][1203,7,98]"});
}

TEST(TargetScannerStates, NoIdentifiersRunsNothing) {
    FakeProcessTools fake;
    EXPECT_TRUE(TargetScanner::batchProcessStates({}, fake.tools()).empty());
    EXPECT_TRUE(fake.psRuns().empty());
}

TEST(TargetScannerStates, ReadsPidAndStatePairsWhateverTheExitStatus) {
    struct Case {
        std::string name;
        std::string output;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"padded columns", "    12 S\n  3456 R+\n", {{"12", "S"}, {"3456", "R+"}}},
        {"tabs, blank lines, extra fields", "\n12\tSs\textra\n\n", {{"12", "Ss"}}},
        {"short lines ignored", "12\n34 T\n", {{"34", "T"}}},
        {"later lines overwrite", "12 S\n12 T\n", {{"12", "T"}}},
        {"invalid UTF-8 counts as empty", "12 S\n\xc3\x28 T\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessTools fake;
        fake.psOutput(c.output); // the fake exits 1, as ps does when an identifier has gone
        EXPECT_EQ(TargetScanner::batchProcessStates({"12", "34", "3456"}, fake.tools()),
                  c.expected);
    }
}

TEST(TargetScannerStates, ProcessStoppedLooksForAStateBeginningWithT) {
    struct Case {
        std::vector<std::string> pids;
        std::map<std::string, std::string> states;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {{"10"}, {{"10", "S"}}, false},  {{"10"}, {{"10", "T"}}, true},
        {{"10"}, {{"10", "Tl"}}, true},  {{"10", "11"}, {{"10", "R"}, {"11", "T+"}}, true},
        {{"10"}, {{"10", "t"}}, true},                        // stopped by its tracer (Linux)
        {{"10"}, {{"10", "S+"}}, false}, {{"10"}, {}, false}, // no state reported: not stopped
    };
    for (const Case& c : cases) {
        FakeProcessTools fake;
        fake.pids("ollama", c.pids);
        for (const auto& [pid, code] : c.states) {
            fake.state(pid, code);
        }
        EXPECT_EQ(TargetScanner::processStopped("ollama", fake.tools()), c.stopped)
            << ::testing::PrintToString(c.states);
    }
}

TEST(TargetScannerStates, ProcessStoppedWithoutMatchesDoesNotRunPs) {
    FakeProcessTools fake;
    EXPECT_FALSE(TargetScanner::processStopped("ollama", fake.tools()));
    EXPECT_TRUE(fake.psRuns().empty());
}

// --- Rows ------------------------------------------------------------------------------

TargetRow idle(const std::string& name) {
    return {name, State::unknown, "Idle"};
}
TargetRow running(const std::string& name) {
    return {name, State::running, "running"};
}
TargetRow easedBack(const std::string& name) {
    return {name, State::paused, "Eased back"};
}

PausedEntry pausedEntry(const std::string& label) {
    PausedEntry entry;
    entry.label = label;
    return entry;
}

struct RowsInput {
    std::vector<std::string> pausedLabels = {};
    bool slowActive = false;
    std::set<std::string> throttledLabels = {};
    bool throttleActive = false;
};

std::vector<TargetRow> scan(const FakeProcessTools& fake, const RowsInput& input) {
    std::vector<PausedEntry> paused;
    for (const std::string& label : input.pausedLabels) {
        paused.push_back(pausedEntry(label));
    }
    return TargetScanner::rows(paused, false, false, input.slowActive, false, input.throttledLabels,
                               input.throttleActive, fake.tools());
}

struct Process {
    std::string pattern;
    std::string pid;
    std::string state;
};

struct RowsCase {
    std::string name;
    std::vector<Process> processes;
    RowsInput input;
    std::vector<TargetRow> expected;
    bool anyListedLive;
};

TEST(TargetScannerRows, DecideEachRowFromProcessesAndTheCheckersSignals) {
    const std::vector<RowsCase> cases = {
        {"nothing runs",
         {},
         {},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         false},
        {"a sleeping Ollama runs",
         {{"ollama", "500", "S"}},
         {},
         {running("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"a stopped Ollama is eased back though nothing is listed as paused",
         {{"ollama", "500", "T"}},
         {},
         {easedBack("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"one stopped process of several is enough",
         {{"llama-server", "700", "S"}, {"llama-server", "701", "T"}},
         {},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), easedBack("llama.cpp")},
         true},
        {"an active throttle eases every server with a process",
         {{"ollama", "500", "S"}, {"mlx_lm.server", "600", "R"}},
         {.throttleActive = true},
         {easedBack("Ollama"), easedBack("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"slow mode eases every server with a process",
         {{lmStudioPattern, "800", "S"}},
         {.slowActive = true},
         {idle("Ollama"), idle("MLX LM Server"), easedBack("LM Studio"), idle("llama.cpp")},
         true},
        {"a throttled label eases only that server",
         {{"ollama", "500", "S"}, {"mlx_lm.server", "600", "S"}},
         {.throttledLabels = {"ollama", "llama-server"}},
         {easedBack("Ollama"), running("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"a paused entry alone does not make a row eased back",
         {},
         {.pausedLabels = {"ollama"}, .slowActive = true, .throttleActive = true},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         false},
        {"a paused entry with a process is eased back",
         {{"ollama", "500", "S"}},
         {.pausedLabels = {"ollama"}},
         {easedBack("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp")},
         true},
        {"a dotted label gives an extra row searched by command line",
         {{"custom.server", "900", "S"}},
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
        {"an alias gives an extra row beside the fixed one",
         {{lmStudioPattern, "800", "S"}},
         {.pausedLabels = {"lms"}},
         {idle("Ollama"), idle("MLX LM Server"), running("LM Studio"), idle("llama.cpp"),
          easedBack("LM Studio")},
         true},
        {"extra rows follow the paused list, repeats included",
         {{"whisper", "901", "S"}, {"custom.server", "900", "S"}},
         {.pausedLabels = {"whisper", "ollama", "custom.server", "whisper"}},
         {idle("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("whisper"), easedBack("custom.server"), easedBack("whisper")},
         false},
        {"paused labels compare exactly",
         {{"ollama", "500", "S"}, {"Ollama", "501", "S"}},
         {.pausedLabels = {"Ollama"}},
         {running("Ollama"), idle("MLX LM Server"), idle("LM Studio"), idle("llama.cpp"),
          easedBack("Ollama")},
         true},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessTools fake;
        std::map<std::string, std::vector<std::string>> byPattern;
        for (const Process& process : c.processes) {
            byPattern[process.pattern].push_back(process.pid);
            fake.state(process.pid, process.state);
        }
        for (const auto& [pattern, pids] : byPattern) {
            fake.pids(pattern, pids);
        }
        const std::vector<TargetRow> rows = scan(fake, c.input);
        EXPECT_EQ(rows, c.expected);
        EXPECT_EQ(TargetScanner::anyListedLive(rows), c.anyListedLive);
    }
}

TEST(TargetScannerRows, AsksPsOnceForTheKnownServersTogether) {
    FakeProcessTools fake;
    // Both exact-name patterns report process 77.
    fake.pids("ollama", {"77", "500"});
    fake.pids("llama-server", {"77"});
    fake.pids("mlx_lm.server", {"600"});
    fake.state("77", "T");
    fake.state("500", "S");
    fake.state("600", "S");

    const auto rows = scan(fake, {});

    EXPECT_EQ(fake.pgrepRuns().size(), 4u);
    EXPECT_EQ(fake.psIdentifierLists(), std::vector<std::string>{"500,600,77"});
    EXPECT_EQ(rows, (std::vector<TargetRow>{easedBack("Ollama"), running("MLX LM Server"),
                                            idle("LM Studio"), easedBack("llama.cpp")}));
}

TEST(TargetScannerRows, AFailingStatusToolLeavesPresenceAlone) {
    FakeProcessTools fake;
    fake.pids("ollama", {"500"});
    ProcessTools tools = fake.tools();
    tools.ps = "/nonexistent/ps";
    const auto rows = TargetScanner::rows({}, false, false, false, false, {}, false, tools);
    EXPECT_EQ(rows, (std::vector<TargetRow>{running("Ollama"), idle("MLX LM Server"),
                                            idle("LM Studio"), idle("llama.cpp")}));
}

TEST(TargetScannerRows, AnyListedLiveLooksOnlyAtTheFourNamesAndTheirState) {
    EXPECT_FALSE(TargetScanner::anyListedLive({}));
    EXPECT_FALSE(TargetScanner::anyListedLive({easedBack("custom.server"), running("whisper")}));
    EXPECT_FALSE(TargetScanner::anyListedLive({idle("Ollama"), idle("llama.cpp")}));
    EXPECT_TRUE(TargetScanner::anyListedLive({idle("Ollama"), easedBack("llama.cpp")}));
    EXPECT_TRUE(TargetScanner::anyListedLive({running("MLX LM Server")}));
    EXPECT_FALSE(TargetScanner::anyListedLive({running("ollama")})); // names, not labels
}

// --- The real tools -------------------------------------------------------------------------

// A child process started from a copy of sleep named like llama.cpp's server.
class NamedSleeper {
public:
    explicit NamedSleeper(const std::filesystem::path& executable) {
        std::string program = executable.string();
        std::string seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~NamedSleeper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NamedSleeper(const NamedSleeper&) = delete;
    NamedSleeper& operator=(const NamedSleeper&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The state letter of /proc/<pid>/stat, for waiting until a signal has taken effect.
char kernelState(pid_t pid) {
    const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(TargetScannerRealTools, SeesARunningAndThenAStoppedServer) {
    const ProcessTools real;
    if (!std::filesystem::exists(real.pgrep) || !std::filesystem::exists(real.ps)) {
        GTEST_SKIP() << "procps is not installed";
    }
    TempDir temp;
    const std::filesystem::path server = temp / "llama-server";
    std::filesystem::copy_file("/bin/sleep", server);
    NamedSleeper sleeper(server);
    ASSERT_GT(sleeper.pid(), 0);
    const std::string pid = std::to_string(sleeper.pid());

    const auto pids = TargetScanner::matchingPids("llama-server");
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
    EXPECT_EQ(TargetScanner::rows({}, false, false, false, false, {}, false)[3],
              running("llama.cpp"));
    EXPECT_FALSE(TargetScanner::batchProcessStates({pid}).at(pid).starts_with("T"));

    ASSERT_EQ(kill(sleeper.pid(), SIGSTOP), 0);
    for (int i = 0; i < 500 && kernelState(sleeper.pid()) != 'T'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(kernelState(sleeper.pid()), 'T');

    EXPECT_TRUE(TargetScanner::batchProcessStates({pid}).at(pid).starts_with("T"));
    EXPECT_TRUE(TargetScanner::processStopped("llama-server"));
    const auto rows = TargetScanner::rows({}, false, false, false, false, {}, false);
    EXPECT_EQ(rows[3], easedBack("llama.cpp"));
    EXPECT_TRUE(TargetScanner::anyListedLive(rows));
}

// The kernel cuts process names to 15 bytes; the longer alias must still be found.
TEST(TargetScannerRealTools, FindsAServerWhoseNameIsLongerThanTheKernelKeeps) {
    const ProcessTools real;
    if (!std::filesystem::exists(real.pgrep)) {
        GTEST_SKIP() << "procps is not installed";
    }
    TempDir temp;
    const std::filesystem::path server = temp / "llama-cpp-server";
    std::filesystem::copy_file("/bin/sleep", server);
    NamedSleeper sleeper(server);
    ASSERT_GT(sleeper.pid(), 0);
    const auto pids = TargetScanner::matchingPids("llama-cpp-server");
    EXPECT_NE(std::find(pids.begin(), pids.end(), std::to_string(sleeper.pid())), pids.end());
}

} // namespace
} // namespace vorlix
