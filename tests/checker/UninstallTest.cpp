/*
 * Runs the checker's uninstall command against a temporary data home and checks what it archives,
 * removes and leaves alone. The fixture plants files that must end up in a tar archive, and some
 * tests add files that must stay where they are. Most tests run the command through cli, then hold
 * its exit status, its messages, the archives found and the files left on disk against those two
 * lists. Failures are brought about from outside, by a fake tar, a file-size limit, directory
 * permissions or a timeout, and expectDataKept then compares the planted contents. The last test
 * calls the decoder for listed names directly, without the fixture.
 */
#include "CheckerTestSupport.hpp"

#include "vorlix/Uninstall.hpp"

#include <gmock/gmock.h>

#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vorlix::testing::readFileText;
using vorlix::testing::writeFile;

class UninstallTest : public CheckerTest {
protected:
    void SetUp() override {
        CheckerTest::SetUp();
        // What the checker writes: its state files, a temporary a crash left, a file moved aside.
        checkerFiles_ = {
            {"state/heat-state.json", R"({"hot": false})"},
            {"state/managed.json", R"({"disabledAt": "2025-01-01T00:00:00Z"})"},
            {"state/holds.json.bad", "not json"},
            {"state/.check-history.json.tmp-a1B2c3", "half"},
            {"state/counters.json", R"({"holds": {"ollama": 2}})"},
            {"state/gpu-relief.json", R"({"asked": []})"},
            {"state/agent-wait.json", R"({"pid": 1, "mode": "triggers"})"},
        };
        // What a data home chosen by mistake (a project folder) also holds.
        otherFiles_ = {
            {".git/HEAD", "ref: refs/heads/main\n"},
            {"src/main.cpp", "int main() {}\n"},
            {"state/notes.txt", "mine"},
            {"state/heat-state.json.orig", "a copy of mine"},
            {"state/.heat-state.json.tmp-toolong", "not a temporary of the checker's"},
        };
        // Only the first list is planted for every test. With the second one present the data home
        // could not become empty, and the test that expects the whole folder to be removed would
        // fail.
        for (const auto& [name, content] : checkerFiles_) {
            writeFile(dataHome() / name, content);
        }
        // The lock is kept out of checkerFiles_ because it is removed without being archived: the
        // exact listing checked further down has no line for it.
        writeFile(dataHome() / "state" / ".lock", "");
    }

    void addOtherFiles() {
        for (const auto& [name, content] : otherFiles_) {
            writeFile(dataHome() / name, content);
        }
        // A directory whose name looks like a state file shows that the name alone does not
        // decide. It is not in otherFiles_ because it has no content to compare, so the test that
        // needs it checks it separately.
        fs::create_directories(dataHome() / "state" / "protect-mode.json");
    }

    // Lists the directory afresh on each call and matches on the prefix only, so a half-written
    // archive under that prefix is found as well. Directory iteration has no fixed order, and the
    // sort is what gives front() and an index a meaning.
    std::vector<fs::path> archives() const {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().starts_with("vorlix-data-")) {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // Compares every planted file that exists with its original content. A missing file counts as
    // a failure only for the checker's list, since tests that did not call addOtherFiles have none
    // of the others.
    void expectDataKept() const {
        for (const auto* files : {&checkerFiles_, &otherFiles_}) {
            for (const auto& [name, content] : *files) {
                if (fs::exists(dataHome() / name)) {
                    EXPECT_EQ(readFileText(dataHome() / name), content) << name;
                } else {
                    // The address of the list tells which one is being walked: a missing name
                    // passes only when it comes from otherFiles_.
                    EXPECT_EQ(files, &otherFiles_) << name << " is gone";
                }
            }
        }
    }

    std::vector<std::pair<std::string, std::string>> checkerFiles_;
    std::vector<std::pair<std::string, std::string>> otherFiles_;
};

TEST_F(UninstallTest, ArchivesTheCheckersFilesAndRemovesTheEmptiedDataHome) {
    // Installing the agent first gives the uninstall a service file to remove.
    ASSERT_EQ(cli({"install-agent"}).status, 0);

    Outcome outcome = cli({"uninstall", "--yes"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(dataHome()));
    EXPECT_FALSE(fs::exists(serviceFile())) << "the agent goes first";
    ASSERT_EQ(archives().size(), 1u);
    const fs::path archive = archives().front();
    // MatchesRegex must match the whole name, so vorlix-data-2030-03-17-174640.tar.gz passes and
    // the same name with -2 before .tar.gz does not.
    EXPECT_THAT(archive.filename().string(),
                MatchesRegex(R"(vorlix-data-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}\.tar\.gz)"));
    EXPECT_THAT(outcome.out, HasSubstr(archive.string())) << "it says where";
    EXPECT_THAT(outcome.out, HasSubstr("is gone"));

    // What comes out of the archive is what was there.
    const fs::path restored = dir_ / "restored";
    fs::create_directories(restored);
    ASSERT_TRUE(Subprocess::run("/usr/bin/tar", {"-xzf", archive.string(), "-C", restored.string()})
                    .succeeded());
    // Entries in the archive start with data/, so they unpack below restored/data, with the state
    // folder under that.
    for (const auto& [name, content] : checkerFiles_) {
        EXPECT_EQ(readFileText(restored / "data" / name), content) << name;
    }
}

// The agent's stop runs its last release, which takes the state lock: uninstall lets it go while
// the agent stops, so that release succeeds at once, and takes it again for the archive.
TEST_F(UninstallTest, LetsTheLockGoWhileTheAgentStopsAndReleases) {
    ASSERT_EQ(cli({"install-agent"}).status, 0);
    const Context ctx = withAgentStopThatReleases();
    Outcome outcome = cli({"uninstall", "--yes"}, ctx);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(systemctlRuns(), ::testing::Contains("agent released: 0"));
    EXPECT_FALSE(fs::exists(dataHome() / "state" / ".lock")) << "the lock goes last";
}

// A data home that is also someone's project: the checker's files go (into the archive), the
// project stays whole, and the message names what was left in the kept folder.
TEST_F(UninstallTest, LeavesWhatIsNotTheCheckersAndSaysWhat) {
    addOtherFiles();
    Outcome outcome = cli({"uninstall", "--yes"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& [name, content] : otherFiles_) {
        EXPECT_EQ(readFileText(dataHome() / name), content) << name;
    }
    EXPECT_TRUE(fs::is_directory(dataHome() / "state" / "protect-mode.json"))
        << "a directory under a checker's name is not the checker's";
    for (const auto& [name, content] : checkerFiles_) {
        EXPECT_FALSE(fs::exists(dataHome() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(dataHome() / "state" / ".lock"));
    // A folder that holds nothing of the checker's is named once, as .git and not .git/HEAD, while
    // state, which held both kinds, is spelled out entry by entry. The names are expected in byte
    // order, which puts the dot names first.
    EXPECT_THAT(outcome.out,
                HasSubstr("Left in " + dataHome().string() +
                          ", as they are not the checker's: .git, src, state/.heat-state.json."
                          "tmp-toolong, state/heat-state.json.orig, state/notes.txt, "
                          "state/protect-mode.json; the folder is kept."));

    ASSERT_EQ(archives().size(), 1u);
    Subprocess::Result listed =
        Subprocess::run("/usr/bin/tar", {"-tzf", archives().front().string()});
    ASSERT_TRUE(listed.succeeded());
    // Comparing the whole text also pins the order and rules out lines for directories, such as
    // data/state/, and for the lock.
    EXPECT_EQ(listed.output, "data/state/.check-history.json.tmp-a1B2c3\n"
                             "data/state/agent-wait.json\n"
                             "data/state/counters.json\n"
                             "data/state/gpu-relief.json\n"
                             "data/state/heat-state.json\n"
                             "data/state/holds.json.bad\n"
                             "data/state/managed.json\n")
        << "the archive holds the checker's files and nothing of the project";
}

TEST_F(UninstallTest, ASecondArchiveInTheSameSecondGetsItsOwnName) {
    ASSERT_EQ(cli({"uninstall", "--yes"}).status, 0);
    // The first uninstall removed the data home, so the second needs a new file to have something
    // to archive.
    writeFile(dataHome() / "state" / "heat-state.json", "{}");
    ASSERT_EQ(cli({"uninstall", "--yes"}).status, 0);
    ASSERT_EQ(archives().size(), 2u);
    // At the first difference one name has '-' (0x2D) and the other '.' (0x2E), so the name ending
    // in -2.tar.gz comes at index 0, before the plain one.
    EXPECT_THAT(archives()[0].filename().string(), HasSubstr("-2.tar.gz")) << "'-' sorts first";
}

TEST_F(UninstallTest, WithoutAUserManagerTheAgentFilesGoAndTheUninstallGoesOn) {
    writeFile(serviceFile(), "[Service]\n");
    Context ctx = context();
    // The variable names the systemctl call that the fake is to fail, which makes the user manager
    // look out of reach.
    ctx.environment["FAKE_SYSTEMCTL_FAIL"] = "show-environment";
    Outcome outcome = cli({"uninstall", "--yes"}, ctx);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("could not be told"));
    EXPECT_FALSE(fs::exists(serviceFile()));
    // The state file being gone shows that the uninstall went on to the data after its trouble
    // with the agent.
    EXPECT_FALSE(fs::exists(stateFile("heat-state.json")));
}

TEST_F(UninstallTest, WithoutYesItRefusesAndKeepsEverything) {
    Outcome outcome = cli({"uninstall"});
    // Status 2 marks a command given without the needed option; an uninstall that started and
    // failed ends with 1 in the tests below.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, HasSubstr("--yes"));
    expectDataKept();
    EXPECT_TRUE(archives().empty());
}

// Any failure before the live copy goes keeps it whole, and leaves no half archive behind.
TEST_F(UninstallTest, AnArchiveThatFailsOrLacksAFileKeepsTheData) {
    struct Case {
        const char* what;
        std::string tarScript; // in front of the real tar on the search path
        std::string sentence;
    };
    // Each script replaces tar for creating and for listing, and tells them apart by the first
    // argument. In the second case creating still succeeds, so only comparing the listing with the
    // expected names can reveal that managed.json is absent.
    const Case cases[] = {
        {"tar fails", "exit 2", "failed with exit status 2"},
        {"tar leaves a file out",
         // Creating: archive all but one file; listing: the real listing.
         R"(if [ "$1" = "-czf" ]; then exec /usr/bin/tar --exclude=managed.json "$@"; fi
exec /usr/bin/tar "$@")",
         "lacks data/state/managed.json"},
        {"the listing fails", R"(if [ "$1" = "-czf" ]; then exec /usr/bin/tar "$@"; fi
exit 1)",
         "tar could not list it"},
    };
    addOtherFiles();
    // The cases share one data home, so each failure must leave it whole for the next one to start
    // from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script("tar", c.tarScript);
        Outcome outcome = cli({"uninstall", "--yes"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err, HasSubstr(c.sentence));
        EXPECT_THAT(outcome.err, HasSubstr("is kept"));
        expectDataKept();
        EXPECT_TRUE(archives().empty());
    }
}

// A disk that fills while the archive is written, shown by a file-size limit (binding root
// too): tar fails, and the data stays.
TEST_F(UninstallTest, AFullDiskWhileArchivingKeepsTheData) {
    // Bytes that do not compress, so the archive must outgrow the limit.
    std::string noise(256 * 1024, '\0');
    // A xorshift generator with a fixed start, so the bytes are the same in every run. The start
    // must not be zero, because shifts and xors of zero stay zero and the noise would compress to
    // almost nothing.
    std::uint32_t x = 2463534242u;
    for (char& byte : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    writeFile(stateFile("check-history.json"), noise);
    // The limit is set in a child so that it does not bind the test process. The child leaves
    // through _exit, which skips destructors and so leaves the temporary directory in place for
    // the parent to inspect.
    pid_t child = ::fork();
    if (child == 0) {
        // At most 8192 bytes per file, against 256 KiB of noise. Both the limit and the ignored
        // signal pass through fork and exec to tar, so its write returns an error instead of the
        // signal killing it.
        rlimit limit{8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        Outcome outcome = cli({"uninstall", "--yes"});
        // Expectations that fail in the child would not reach the parent, so the exit status
        // carries the verdict: 0 only when the uninstall failed and the failure came from
        // archiving.
        const bool tarFailed = outcome.err.find("Could not archive it") != std::string::npos;
        ::_exit(outcome.status == 1 && tarFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the uninstall did not fail, or not at the archive";
    expectDataKept();
    EXPECT_TRUE(archives().empty());
}

TEST_F(UninstallTest, RefusesADataHomeThatHoldsTheHomeDirectory) {
    // The home directory itself, the temporary directory and the root are each tried as the data
    // home.
    for (const fs::path& target : {home(), dir_.path(), fs::path("/")}) {
        SCOPED_TRACE(target);
        Context ctx = context();
        ctx.environment["VORLIX_HOME"] = target.string();
        Outcome outcome = cli({"uninstall", "--yes"}, ctx);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err, HasSubstr("Refusing"));
        EXPECT_TRUE(fs::is_directory(home()));
    }
    expectDataKept();
}

TEST_F(UninstallTest, NoDataHomeMeansNothingToArchive) {
    fs::remove_all(dataHome());
    Outcome outcome = cli({"uninstall", "--yes"});
    // A data home that does not exist is a success, not an error, and no empty archive is made for
    // it.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("nothing to archive"));
    EXPECT_TRUE(archives().empty());
}

// A file that cannot be removed fails the uninstall, says so, and keeps the archive: the data
// is then in both places, never in neither.
TEST_F(UninstallTest, AFileThatCannotBeRemovedFailsAndKeepsTheArchive) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind the superuser; CI runs this unprivileged";
    }
    // Removing a file needs write permission on its directory, while reading it does not. With
    // 0555 the archive can still be made and only the removal fails.
    fs::permissions(dataHome() / "state", fs::perms(0555));
    Outcome outcome = cli({"uninstall", "--yes"});
    // Write permission comes back before the first assertion, so a failing one cannot leave behind
    // a directory that cleanup is unable to empty.
    fs::permissions(dataHome() / "state", fs::perms(0755));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("but could not remove"));
    ASSERT_EQ(archives().size(), 1u);
    EXPECT_THAT(outcome.err, HasSubstr(archives().front().string()));
    expectDataKept();
}

// Whoever runs the checker under a time bound (the app) ends its whole process group at the
// bound; the checker's tar is in that group, so it does not go on archiving behind the app.
TEST_F(UninstallTest, ABoundOnTheCheckerEndsItsTarToo) {
    const fs::path pidFile = dir_ / "tar.pid";
    // The fake tar writes its process id to a .part file and renames it, so the final name appears
    // only with complete content. The exec keeps the same id for sleep, and 30 seconds outlast the
    // 3 second bound, so the process is gone in time only if something ended it.
    script("tar", "echo $$ > '" + pidFile.string() + "'.part && mv '" + pidFile.string() +
                      "'.part '" + pidFile.string() + "'\nexec sleep 30");
    Subprocess::Options options;
    options.environment = context().environment;
    options.captureOutput = false;
    options.timeout = std::chrono::seconds(3);
    const Subprocess::Result run =
        Subprocess::run(VORLIX_CHECKER_PROGRAM, {"uninstall", "--yes"}, options);
    EXPECT_TRUE(run.timedOut);
    ASSERT_TRUE(fs::exists(pidFile)) << "tar never started within the bound";
    const pid_t tar = static_cast<pid_t>(std::stol(readFileText(pidFile)));
    bool gone = false;
    // Up to 300 rounds of 10 ms give about 3 seconds, well short of the end of the sleep.
    for (int i = 0; i < 300 && !gone; ++i) {
        const std::string stat = readFileText("/proc/" + std::to_string(tar) + "/stat");
        // The process name stands in parentheses and may itself contain one, so the state is read
        // after the last ')'. A text with ") S" is still alive; ") Z" is a process that has ended
        // but was not yet reaped, and it counts as gone, as does a text without a parenthesis.
        const std::size_t close = stat.rfind(')');
        gone = close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
        if (!gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(gone) << "the checker's tar outlived the bound";
    ::kill(tar, SIGKILL);
    expectDataKept();
}

TEST(UninstallListing, EscapedNamesReadBackAsTheyAreOnDisk) {
    // Tar lists bytes outside plain ASCII as octal: \303 is 3*64+3 = 195 = 0xC3 and \274 is
    // 2*64+7*8+4 = 188 = 0xBC. The raw strings keep the backslashes as listed, while the expected
    // strings hold the real bytes.
    EXPECT_EQ(Uninstall::unescapeListedName(R"(data/sub/\303\274)"), "data/sub/\xc3\xbc");
    EXPECT_EQ(Uninstall::unescapeListedName(R"(data/new\nline)"), "data/new\nline");
    EXPECT_EQ(Uninstall::unescapeListedName(R"(data/back\\slash)"), "data/back\\slash");
    EXPECT_EQ(Uninstall::unescapeListedName("data/plain name"), "data/plain name");
}

} // namespace
} // namespace vorlix::checker::testing
