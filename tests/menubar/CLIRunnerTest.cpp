/*
 * Checks how the menu bar program finds its checker, picks a way to start it, builds its
 * environment and judges how a run ended. The lookup tests lay out files in a temporary directory
 * and point a CLIContext at them, so the expected answer follows from that layout. One group also
 * compares the PATH search with the real which. The run tests start a fake checker in a native and
 * a script form, which logs its invocations under the data home. Tests read that log to see what
 * the child received, so they clear it or count on from earlier runs.
 */
#include "VorlixMenuBar/Checker/CLIRunner.hpp"

#include "checker/FakeChecker.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
namespace FakeChecker = testing::FakeChecker;
using testing::TempDir;
using testing::writeFile;

// Replacing the mode, rather than adding to it, makes the result exact whatever the umask gave the
// new file. Callers pass paths whose folders do not exist yet, such as one/vorlix, so they rely on
// writeFile to create them.
void writeWithMode(const fs::path& file, std::string_view content, fs::perms mode) {
    writeFile(file, content);
    fs::permissions(file, mode, fs::perm_options::replace);
}

// The permissions add up to 0755, so the execute check passes for the owner running the tests.
void writeExecutable(const fs::path& file, std::string_view content = "#!/bin/sh\nexit 0\n") {
    writeWithMode(file, content,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
}

// Mode 0600: readable but not executable, which separates lookups that need to run a file from
// checks that only read it.
void writePlain(const fs::path& file, std::string_view content = "#!/bin/sh\nexit 0\n") {
    writeWithMode(file, content, fs::perms::owner_read | fs::perms::owner_write);
}

// access answers for the real user of this process and follows links. It would accept a directory
// with search permission too, so it does not prove that the path is a program.
bool isExecutableByUser(const fs::path& file) {
    return ::access(file.c_str(), X_OK) == 0;
}

// Read and write permission stay, so the file remains in place and readable and only stops
// counting as a program.
void removeExecuteBits(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
}

// A context whose every location lies inside `dir`; nothing of the real machine is searched.
CLIContext isolatedContext(const TempDir& dir) {
    CLIContext context;
    context.bundleDirectory = dir / "bundle";
    // Deep enough that climbing seven levels stays inside the test directory: the sixth ancestor
    // of cwd is a/b and the seventh is a.
    context.workingDirectory = dir / "a/b/c/d/e/f/g/cwd";
    context.homeDirectory = dir / "home";
    // This replaces the whole environment, so a PATH inherited from the machine cannot supply a
    // checker.
    context.processEnvironment = {{"PATH", (dir / "bin").string()}};
    // Only the paths are set here. The files do not exist until a test writes them, so by default
    // there is no Node to find.
    context.systemNodeCandidates = {dir / "opt-homebrew/node", dir / "usr-local/node",
                                    dir / "usr/node"};
    fs::create_directories(context.bundleDirectory);
    fs::create_directories(context.workingDirectory);
    fs::create_directories(context.homeDirectory);
    fs::create_directories(dir / "bin");
    return context;
}

// The machine's own Node runtime, for running the script form of the test double.
std::optional<fs::path> systemNode() {
    // Keeps the machine's system candidates but rules out the other places: the home directory and
    // the folder of the named script do not exist, so neither can contribute a runtime.
    CLIContext context = CLIContext::current();
    context.homeDirectory = "/nonexistent-home";
    return CLIRunner::locateNode("/nonexistent-dir/vorlix.mjs", context);
}

// --- locate -------------------------------------------------------------------------------

enum class Bundle { none, executable, notExecutable, directory };
enum class OnPath { none, executable, notExecutable };
// Names which of the planted files locate should return. The test turns it into a real path once
// the temporary directory is known.
enum class Found { nothing, bundle, script, path };

// One layout of the three places a checker may be, and the place that should win. The places are
// independent, so a case can plant a usable file in a later place and show that an earlier one is
// preferred.
struct LocateCase {
    const char* name;
    Bundle bundle;
    // Without a value no script is written at all, and scriptExecutable then has no effect.
    std::optional<int> scriptAncestor; // 0 = the working directory itself
    bool scriptExecutable;
    OnPath onPath;
    Found expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failures instead of the raw bytes of the struct.
void PrintTo(const LocateCase& c, std::ostream* os) {
    *os << c.name;
}

class LocateTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateTest, FindsTheFirstUsableCandidate) {
    const LocateCase& c = GetParam();
    TempDir dir;
    CLIContext context = isolatedContext(dir);

    fs::path bundled = context.bundleDirectory / "vorlix";
    if (c.bundle == Bundle::executable) {
        writeExecutable(bundled);
    } else if (c.bundle == Bundle::notExecutable) {
        writePlain(bundled);
    } else if (c.bundle == Bundle::directory) {
        // Directories normally carry execute bits, meaning search permission, so a lookup testing
        // only those bits would wrongly accept this one.
        fs::create_directories(bundled);
    }
    fs::path script;
    if (c.scriptAncestor) {
        // Climbs one parent per step: 0 leaves cwd itself, 6 ends at a/b and 7 at a, each below
        // the test directory.
        fs::path directory = context.workingDirectory;
        for (int i = 0; i < *c.scriptAncestor; ++i) {
            directory = directory.parent_path();
        }
        script = directory / "dist" / "vorlix.mjs";
        c.scriptExecutable ? writeExecutable(script) : writePlain(script);
    }
    fs::path onPath = dir / "bin" / "vorlix";
    if (c.onPath == OnPath::executable) {
        writeExecutable(onPath);
    } else if (c.onPath == OnPath::notExecutable) {
        writePlain(onPath);
    }

    // Stays empty for Found::nothing, so the comparison below then demands that locate return no
    // path.
    std::optional<fs::path> expected;
    switch (c.expected) {
    case Found::nothing:
        break;
    case Found::bundle:
        expected = bundled;
        break;
    case Found::script:
        expected = script;
        break;
    case Found::path:
        expected = onPath;
        break;
    }
    EXPECT_EQ(CLIRunner::locate(dir / "data", context), expected);
}

// The order shown is bundle, then script, then PATH, with unusable candidates passed over. The
// cases for the sixth and seventh ancestor pin both sides of the climbing limit: with 7 the script
// is ignored and the PATH entry wins. The names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocateTest,
    ::testing::Values(
        LocateCase{"bundle_first", Bundle::executable, 0, true, OnPath::executable, Found::bundle},
        LocateCase{"bundle_not_executable_is_skipped", Bundle::notExecutable, 0, true,
                   OnPath::executable, Found::script},
        LocateCase{"bundle_directory_is_skipped", Bundle::directory, std::nullopt, false,
                   OnPath::executable, Found::path},
        LocateCase{"script_in_working_directory", Bundle::none, 0, true, OnPath::executable,
                   Found::script},
        LocateCase{"script_in_sixth_ancestor", Bundle::none, 6, true, OnPath::none, Found::script},
        LocateCase{"script_in_seventh_ancestor_is_too_far", Bundle::none, 7, true,
                   OnPath::executable, Found::path},
        LocateCase{"script_not_executable_is_skipped", Bundle::none, 0, false, OnPath::executable,
                   Found::path},
        LocateCase{"found_by_which", Bundle::none, std::nullopt, false, OnPath::executable,
                   Found::path},
        LocateCase{"which_finds_nothing_executable", Bundle::none, std::nullopt, false,
                   OnPath::notExecutable, Found::nothing},
        LocateCase{"nothing_anywhere", Bundle::none, std::nullopt, false, OnPath::none,
                   Found::nothing}),
    [](const ::testing::TestParamInfo<LocateCase>& info) { return info.param.name; });

// The parent of / is / again, so a climb that waited for an empty parent would not end. The search
// has to stop there and go on to PATH.
TEST(LocateFromRoot, ExaminesOnlyTheRootThenSearchesThePath) {
    // A real script at that place could be chosen before the PATH entry, and the test cannot move
    // it away.
    if (fs::exists("/dist/vorlix.mjs")) {
        GTEST_SKIP() << "this machine has /dist/vorlix.mjs";
    }
    TempDir dir;
    CLIContext context = isolatedContext(dir);
    context.workingDirectory = "/";
    writeExecutable(dir / "bin" / "vorlix");
    EXPECT_EQ(CLIRunner::locate(dir / "data", context), dir / "bin" / "vorlix");
}

// --- the search path ----------------------------------------------------------------------

// What /usr/bin/which answers in `cwd` with that PATH (none: PATH unset), relative answers
// taken in `cwd`, as locate takes them.
std::optional<fs::path> realWhich(const fs::path& cwd, const std::optional<std::string>& path) {
    Subprocess::Options options;
    // An environment that is present but empty keeps the child from inheriting this process's
    // PATH, so the unset case really is unset.
    options.environment = Subprocess::Environment{};
    if (path) {
        (*options.environment)["PATH"] = *path;
    }
    // The word sh fills $0 and the directory arrives as $1, so spaces or quotes in its name are
    // not parsed as shell code. The cd comes first because relative and empty PATH entries depend
    // on the working directory.
    const Subprocess::Result result = Subprocess::run(
        "/bin/sh", {"-c", "cd \"$1\" && exec /usr/bin/which vorlix", "sh", cwd.string()}, options);
    std::string text = result.output;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // which reports a failed search through its exit status. Empty output is treated the same way,
    // so it cannot turn into a path naming cwd itself.
    if (!result.succeeded() || text.empty()) {
        return std::nullopt;
    }
    const fs::path answer(text);
    return answer.is_relative() ? cwd / answer : answer;
}

// Judges locate twice: against a fixed answer and, where the machine has which, against that
// program given the same PATH and directory. The second check catches a wrong assumption in the
// table itself.
TEST(FindOnPath, AnswersAsWhichDoesWithoutStartingIt) {
    TempDir dir;
    const fs::path cwd = dir / "cwd";
    auto entry = [&](const char* name) { return (dir / name).string(); };
    struct Case {
        const char* name;
        // PATH made of these, joined by ":"; none leaves PATH unset.
        std::optional<std::vector<std::string>> entries;
        // Paths compare element by element without normalising, so cwd / "./vorlix" differs from
        // cwd / "vorlix". The dot is part of the expected answer.
        std::optional<fs::path> expected;
    };
    // one/ and two/ hold executables, plain/ a file without execute permission, folder/ a
    // directory named vorlix, broken/ a link to nothing, link/ a link to two/'s program, cwd/ and
    // cwd/rel/ executables. empty/ holds nothing.
    const std::vector<Case> cases = {
        {"the first entry wins", std::vector{entry("one"), entry("two")}, dir / "one/vorlix"},
        {"a file the user may not execute is skipped", std::vector{entry("plain"), entry("two")},
         dir / "two/vorlix"},
        {"a directory named vorlix is skipped", std::vector{entry("folder"), entry("two")},
         dir / "two/vorlix"},
        {"a link counts as what it points to", std::vector{entry("broken"), entry("link")},
         dir / "link/vorlix"},
        {"nothing on the path", std::vector{entry("empty"), entry("plain")}, std::nullopt},
        {"an empty PATH has no entries", std::vector<std::string>{""}, std::nullopt},
        {"a leading empty entry is the working directory",
         std::vector<std::string>{"", entry("two")}, cwd / "./vorlix"},
        {"a trailing empty entry is the working directory",
         std::vector<std::string>{entry("empty"), ""}, cwd / "./vorlix"},
        {"an empty entry between two", std::vector<std::string>{entry("empty"), "", entry("two")},
         cwd / "./vorlix"},
        {"a lone colon", std::vector<std::string>{"", ""}, cwd / "./vorlix"},
        {"a relative entry is taken in the working directory",
         std::vector<std::string>{"rel", entry("two")}, cwd / "rel/vorlix"},
        // Without PATH, `which` searches its shell's default path; so does the search.
        {"PATH unset", std::nullopt, std::nullopt},
    };
    writeExecutable(dir / "one/vorlix");
    writeExecutable(dir / "two/vorlix");
    writePlain(dir / "plain/vorlix");
    fs::create_directories(dir / "folder/vorlix");
    fs::create_directories(dir / "broken");
    // The target is not created, so the link exists but leads nowhere. The search must judge the
    // target rather than the link.
    fs::create_symlink(dir / "nowhere", dir / "broken/vorlix");
    fs::create_directories(dir / "link");
    fs::create_symlink(dir / "two/vorlix", dir / "link/vorlix");
    fs::create_directories(dir / "empty");
    // Executables in the working directory make a wrongly handled empty entry visible: if an empty
    // PATH counted as one entry, this file would be found instead of nothing.
    writeExecutable(cwd / "vorlix");
    writeExecutable(cwd / "rel/vorlix");
    const bool haveWhich = isExecutableByUser("/usr/bin/which");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIContext context;
        context.workingDirectory = cwd;
        std::optional<std::string> path;
        if (c.entries) {
            // Starting from an empty string keeps a PATH that is set but empty apart from an unset
            // one. The separator goes before every entry but the first: {""} gives "", {"", ""}
            // gives ":", and {empty, ""} gives the empty folder followed by a colon.
            path = "";
            for (std::size_t i = 0; i < c.entries->size(); ++i) {
                *path += (i > 0 ? ":" : "") + (*c.entries)[i];
            }
            context.processEnvironment["PATH"] = *path;
        }
        const std::optional<fs::path> found = CLIRunner::locate(dir / "data", context);
        // With PATH unset the answer depends on the default path of the machine's shell, so no
        // fixed result is demanded and only the comparison with which applies.
        if (c.entries) {
            EXPECT_EQ(found, c.expected);
        }
        if (haveWhich) {
            EXPECT_EQ(found, realWhich(cwd, path)) << "PATH " << path.value_or("(unset)");
        }
    }
}

// --- isScriptCLI --------------------------------------------------------------------------

struct ScriptCase {
    const char* name;
    std::string content;
    bool expected;
};

// Shows the case name in failure messages; the content may hold unprintable bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class IsScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(IsScriptTest, LooksAtTheFirstTwoBytes) {
    TempDir dir;
    // The file has no execute permission, so the answer must come from reading its content.
    writePlain(dir / "program", GetParam().content);
    EXPECT_EQ(CLIRunner::isScriptCLI(dir / "program"), GetParam().expected);
}

// Covers files shorter than two bytes as well as near misses in order and spacing. The binary
// sample gives its length, 6, explicitly, and its literal is split because the E would otherwise
// be read as another hex digit of \x7f.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsScriptTest,
    ::testing::Values(ScriptCase{"shebang_only", "#!", true},
                      ScriptCase{"node_script", "#!/usr/bin/env node\nconsole.log(1)\n", true},
                      ScriptCase{"one_hash", "#", false}, ScriptCase{"empty", "", false},
                      ScriptCase{"reversed", "!#/bin/sh", false},
                      ScriptCase{"hash_space_bang", "# !", false},
                      ScriptCase{"elf",
                                 std::string("\x7f"
                                             "ELF\x02\x01",
                                             6),
                                 false}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// A missing file, a directory and a file without read permission must each give false instead of
// an error.
TEST(IsScript, FilesThatCannotBeReadAreNotScripts) {
    TempDir dir;
    EXPECT_FALSE(CLIRunner::isScriptCLI(dir / "missing"));
    fs::create_directories(dir / "directory");
    EXPECT_FALSE(CLIRunner::isScriptCLI(dir / "directory"));
    // Root may read a file whatever its permission bits say, so the check would fail there for a
    // reason unrelated to the code under test.
    if (geteuid() != 0) {
        writeWithMode(dir / "unreadable", "#!/bin/sh\n", fs::perms::none);
        EXPECT_FALSE(CLIRunner::isScriptCLI(dir / "unreadable"));
    }
}

// --- locateNode ---------------------------------------------------------------------------

TEST(LocateNode, TriesEveryCandidateInOrder) {
    TempDir dir;
    CLIContext context = isolatedContext(dir);
    fs::path program = dir / "app" / "vorlix.mjs";
    writePlain(program, "#!/usr/bin/env node\n");
    fs::path nvm = context.homeDirectory / ".nvm" / "versions" / "node";
    // Plain string order: "9.11.2" sorts above "20.11.1", which sorts above "18.20.0".
    std::vector<fs::path> expectedOrder = {
        dir / "app" / "node",
        dir / "app" / "vx-node",
        context.systemNodeCandidates[0],
        context.systemNodeCandidates[1],
        context.systemNodeCandidates[2],
        nvm / "9.11.2" / "bin" / "node",
        nvm / "20.11.1" / "bin" / "node",
        nvm / "18.20.0" / "bin" / "node",
        context.homeDirectory / "local" / "node24" / "bin" / "node",
    };
    // Every candidate starts out usable, so the first answer proves priority and not mere
    // presence.
    for (const fs::path& candidate : expectedOrder) {
        writeExecutable(candidate);
    }

    // Disabling the winner exposes the next in line: app/node is found first, and once its execute
    // bits are gone app/vx-node must follow, down to the copy under the home directory. Reordering
    // the list without the lookup breaks the first comparison that differs.
    for (const fs::path& candidate : expectedOrder) {
        EXPECT_EQ(CLIRunner::locateNode(program, context), candidate);
        removeExecuteBits(candidate);
    }
    // The files still exist but none is executable now, so presence alone must not count.
    EXPECT_EQ(CLIRunner::locateNode(program, context), std::nullopt);
}

TEST(LocateNode, SkipsADirectoryNamedNode) {
    TempDir dir;
    CLIContext context = isolatedContext(dir);
    // Sits where the best candidate would be, so accepting directories would return it ahead of
    // the real program. The script itself is not created, because only its folder matters to the
    // search.
    fs::create_directories(dir / "app" / "node");
    writeExecutable(context.systemNodeCandidates[1]);
    EXPECT_EQ(CLIRunner::locateNode(dir / "app" / "vorlix.mjs", context),
              context.systemNodeCandidates[1]);
}

// --- environment --------------------------------------------------------------------------

TEST(Environment, SetsTheDataHomeAndRebuildsThePath) {
    TempDir dir;
    CLIContext context = isolatedContext(dir);
    // Two of these variables must be overridden and the third must pass through, which tells a
    // merge from a plain copy or a fresh environment.
    context.processEnvironment = {
        {"PATH", "/app/own/path"}, {"VORLIX_HOME", "/somewhere/else"}, {"KEEP_ME", "1"}};
    fs::path nvm = context.homeDirectory / ".nvm" / "versions" / "node";
    // Only the bin folders are made, without a node program inside: a version joins the PATH
    // because its folder exists. The folders appear in ascending string order, 18.20.0, 20.11.1,
    // 9.11.2, the reverse of the order in which locateNode tries them.
    for (const char* version : {"18.20.0", "20.11.1", "9.11.2"}) {
        fs::create_directories(nvm / version / "bin");
    }
    CLIRunner runner{dir / "app" / "vorlix", dir / "data", context};

    Subprocess::Environment environment = runner.environment();
    EXPECT_EQ(environment["VORLIX_HOME"], (dir / "data").string());
    EXPECT_EQ(environment["KEEP_ME"], "1");
    EXPECT_EQ(environment["PATH"],
              (dir / "app").string() + ":" + (nvm / "18.20.0" / "bin").string() + ":" +
                  (nvm / "20.11.1" / "bin").string() + ":" + (nvm / "9.11.2" / "bin").string() +
                  ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // Rules out extra variables: the result holds the two rewritten ones and KEEP_ME.
    EXPECT_EQ(environment.size(), 3u);
}

// The home directory is empty here, so the program's own folder is followed directly by the fixed
// list. The PATH of the context, the bin folder, must not appear.
TEST(Environment, WithoutTheVersionManagerThePathHoldsOnlyFixedDirectories) {
    TempDir dir;
    CLIContext context = isolatedContext(dir);
    CLIRunner runner{dir / "app" / "vorlix", dir / "data", context};
    EXPECT_EQ(runner.environment()["PATH"],
              (dir / "app").string() +
                  ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

// --- processInvocation --------------------------------------------------------------------

TEST(ProcessInvocation, NativeProgramsRunDirectlyAndScriptsThroughNode) {
    TempDir dir;
    CLIContext context = isolatedContext(dir);
    std::vector<std::string> args{"quarantine", "ack", "q-1"};

    fs::path native = dir / "native" / "vorlix";
    // The length is given so that exactly these four bytes are written; the literal is split to
    // end the hex escape before the E.
    writeExecutable(native, std::string("\x7f"
                                        "ELF",
                                        4));
    EXPECT_EQ((CLIRunner{native, dir / "data", context}.processInvocation(args)),
              (CLIInvocation{native, args}));

    // A one-byte "#" is not a script.
    fs::path hash = dir / "hash" / "vorlix";
    writeExecutable(hash, "#");
    EXPECT_EQ((CLIRunner{hash, dir / "data", context}.processInvocation(args)),
              (CLIInvocation{hash, args}));

    // "#!" decides, not the name.
    fs::path script = dir / "script" / "checker";
    // Not executable on purpose: Node reads the script as a file, so the script needs no execute
    // permission of its own.
    writePlain(script, "#!/usr/bin/env node\n");
    CLIRunner scriptRunner{script, dir / "data", context};
    // A script with no runtime has no invocation. Returning the script itself would produce a
    // command that cannot be started.
    EXPECT_EQ(scriptRunner.processInvocation(args), std::nullopt);

    // The same runner succeeds once a runtime appears beside the script, so the lookup must happen
    // on each call and not be remembered from construction. The script's path then becomes the
    // first argument, ahead of the caller's.
    writeExecutable(dir / "script" / "vx-node");
    EXPECT_EQ(
        scriptRunner.processInvocation(args),
        (CLIInvocation{dir / "script" / "vx-node", {script.string(), "quarantine", "ack", "q-1"}}));
}

// --- run and runWaiting -------------------------------------------------------------------

class RunTest : public ::testing::Test {
protected:
    // A runner for `program` with the data home and home directory inside the test directory.
    CLIRunner runnerFor(const fs::path& program, std::optional<std::string> mode = {}) const {
        // Starts from the real context so that the script form can find an installed Node, then
        // replaces what would tie the run to the user's own files.
        CLIContext context = CLIContext::current();
        context.homeDirectory = dir_ / "home";
        context.processEnvironment["HOME"] = (dir_ / "home").string();
        // A mode inherited from the shell running the tests would change how the fake checker
        // behaves; without a mode given here it must use its default.
        context.processEnvironment.erase("FAKE_CHECKER_MODE");
        if (mode) {
            context.processEnvironment["FAKE_CHECKER_MODE"] = *mode;
        }
        return CLIRunner{program, dataHome(), context};
    }
    fs::path dataHome() const { return dir_ / "data"; }

    // GoogleTest builds a new fixture object for each test, so logs do not carry over from one
    // test to the next, only between runs inside one.
    TempDir dir_;
};

TEST_F(RunTest, BothFormsOfTheCheckerSeeTheArgumentsAndTheBuiltEnvironment) {
    ASSERT_TRUE(systemNode().has_value()) << "no Node runtime; run scripts/install-deps.sh";
    for (const fs::path& program : {FakeChecker::nativeProgram(), FakeChecker::scriptProgram()}) {
        SCOPED_TRACE(program.string());
        // Clears the log of the previous form; otherwise the second pass would find two
        // invocations instead of one.
        fs::remove_all(dataHome());
        writeFile(dataHome() / "state" / "heat-state.json",
                  R"({"quarantined": [{"id": "q-1 with spaces"}]})");
        CLIRunner runner = runnerFor(program);
        // The spaces in the id show that an argument reaches the checker whole, without being
        // split or quoted on the way.
        ASSERT_TRUE(runner.runWaiting({"quarantine", "ack", "q-1 with spaces"}));

        std::vector<FakeChecker::Invocation> runs = FakeChecker::invocations(dataHome());
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].args, (std::vector<std::string>{"quarantine", "ack", "q-1 with spaces"}));
        EXPECT_EQ(runs[0].vorlixHome, dataHome().string());
        EXPECT_EQ(runs[0].path, runner.environment()["PATH"]);
    }
}

TEST_F(RunTest, RunWaitingIsTrueOnlyForExitStatusZero) {
    EXPECT_TRUE(runnerFor(FakeChecker::nativeProgram()).runWaiting({"unload-listed"}));
    EXPECT_FALSE(runnerFor(FakeChecker::nativeProgram(), "fail").runWaiting({"unload-listed"}));
    // Both runs left a log entry, so the false above came from the exit status and not from a
    // failure to start.
    EXPECT_EQ(FakeChecker::invocations(dataHome()).size(), 2u);
}

TEST_F(RunTest, RunReportsTheStartNotTheExitStatus) {
    EXPECT_TRUE(runnerFor(FakeChecker::nativeProgram(), "fail").run({"unload-listed"}));
    // run may return before the child has written its log, so reading at once would be a race.
    ASSERT_TRUE(FakeChecker::waitForInvocations(dataHome(), 1));
    EXPECT_EQ(FakeChecker::invocations(dataHome())[0].args,
              std::vector<std::string>{"unload-listed"});
}

// A pipe holds a limited amount. If nobody drained it, the child would block while writing, the
// parent would wait for its exit, and neither would go on.
TEST_F(RunTest, ACheckerWritingMegabytesOfOutputDoesNotBlock) {
    EXPECT_TRUE(runnerFor(FakeChecker::nativeProgram(), "spam").runWaiting({"unload-listed"}));
}

// A stopped process does not act on a termination request until it is continued, so ending both
// kinds needs a signal that cannot be held back, such as SIGKILL.
TEST_F(RunTest, ABoundedWaitEndsAHangingOrStoppedChecker) {
    using namespace std::chrono_literals;
    for (const char* mode : {"hang", "stop"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dataHome());
        EXPECT_FALSE(
            runnerFor(FakeChecker::nativeProgram(), mode).runWaiting({"remove-agent"}, 200ms));
        const std::vector<FakeChecker::Invocation> runs = FakeChecker::invocations(dataHome());
        ASSERT_EQ(runs.size(), 1u);
        const pid_t pid = static_cast<pid_t>(runs[0].pid);
        // kill treats zero and negative numbers as process groups, so a bad value in the log must
        // end the test before the next call.
        ASSERT_GT(pid, 0);
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that
        // nobody waited for still exists as a zombie, so ESRCH shows that it was also collected.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "killed and reaped";
    }
    // A checker that ends within its bound answers as without one.
    EXPECT_TRUE(runnerFor(FakeChecker::nativeProgram(), "slow").runWaiting({"enable"}, 60s));
    EXPECT_FALSE(runnerFor(FakeChecker::nativeProgram(), "fail").runWaiting({"enable"}, 60s));
}

TEST_F(RunTest, ProgramsThatCannotStartReportFalseAndRunNothing) {
    fs::path notExecutable = dir_ / "plain" / "vorlix";
    fs::create_directories(notExecutable.parent_path());
    // copy_file carries the permissions along, so the execute bits have to be removed afterwards.
    fs::copy_file(FakeChecker::nativeProgram(), notExecutable);
    removeExecuteBits(notExecutable);

    // A script for which no Node runtime exists anywhere.
    fs::path script = dir_ / "script" / "vorlix.mjs";
    fs::create_directories(script.parent_path());
    fs::copy_file(FakeChecker::scriptProgram(), script);

    for (const fs::path& program : {notExecutable, dir_ / "missing" / "vorlix", script}) {
        SCOPED_TRACE(program.string());
        CLIRunner runner = runnerFor(program);
        // Removes the last source of a runtime for the script: its folder and the test's home
        // directory hold none. The other two programs fail whether or not Node is available.
        runner.context.systemNodeCandidates.clear();
        EXPECT_FALSE(runner.runWaiting({"enable"}));
        EXPECT_FALSE(runner.run({"enable"}));
    }
    // The log would exist if one of the six attempts had reached the checker.
    EXPECT_FALSE(fs::exists(FakeChecker::logFile(dataHome())));
}

// What the user is told comes from the checker's standard error, never its output; a run
// stopped at its bound says so. Both forms of the checker.
TEST_F(RunTest, RunReportingReadsTheCheckersSentenceAndTheTimeOut) {
    using namespace std::chrono_literals;
    for (const fs::path& program : {FakeChecker::nativeProgram(), FakeChecker::scriptProgram()}) {
        SCOPED_TRACE(program.string());
        CLIRunner failing = runnerFor(program, "fail");
        // The fake checker takes its error text from this variable, so the exact sentence can be
        // followed through to the message.
        failing.context.processEnvironment["FAKE_CHECKER_ERROR"] =
            "Cannot install the background checks: no user service manager.";
        const CheckerRun failed = failing.runReporting({"install-agent"});
        EXPECT_TRUE(failed.started);
        EXPECT_FALSE(failed.succeeded);
        EXPECT_FALSE(failed.timedOut);
        EXPECT_EQ(failed.message, "Cannot install the background checks: no user service manager.");

        // The megabytes of output and of messages are drained; the last line is the sentence.
        const CheckerRun chatty = runnerFor(program, "spam").runReporting({"unload-listed"});
        EXPECT_TRUE(chatty.succeeded);

        // A timed-out run still counts as started, which lets a caller tell it from a program that
        // could not be launched.
        const CheckerRun hung = runnerFor(program, "hang").runReporting({"remove-agent"}, 200ms);
        EXPECT_TRUE(hung.started);
        EXPECT_FALSE(hung.succeeded);
        EXPECT_TRUE(hung.timedOut);
    }
}

// Blank lines at the end are passed over and the prefix "vorlix: " is dropped. A line starting
// "vorlix serve:" stays whole because that prefix does not match. Bytes that are not valid UTF-8
// give an empty sentence.
TEST(CheckerRunSentence, TheLastLineWithoutTheProgramsName) {
    struct Case {
        std::string messages;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"vorlix: No set-aside entry has the id \"q-9\".\n",
         "No set-aside entry has the id \"q-9\"."},
        {"warming up\nvorlix: The state directory is not writable.\n\n  \n",
         "The state directory is not writable."},
        {"vorlix serve: cannot listen on 127.0.0.1:8280: in use\n",
         "vorlix serve: cannot listen on 127.0.0.1:8280: in use"},
        {"", ""},
        {"\xff\xfe\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messages);
        EXPECT_EQ(CheckerRun::sentenceOf(c.messages), c.sentence);
    }
    // A long sentence is cut at a character boundary, and says so.
    const std::string longSentence =
        "vorlix: " + std::string(CheckerRun::maxMessageBytes - 1, 'a') + "\u00e9\u00e9";
    // After the prefix is dropped, the letters fill all but one byte of the limit, and the first
    // two-byte é would straddle it. The cut falls back to before that character, and the ellipsis
    // is added on top, so the result may be longer than maxMessageBytes.
    const std::string cut = CheckerRun::sentenceOf(longSentence);
    EXPECT_EQ(cut, std::string(CheckerRun::maxMessageBytes - 1, 'a') + "\u2026");
}

} // namespace
} // namespace vorlix
