/*
 * Checks how a /proc-style tree is read into ProcessInfo rows and how those rows are matched
 * against a pattern. Fixture directories hold fixed stat, status and cmdline text, so their rows
 * can be compared exactly, while live children check the same readers against the running kernel.
 * The builders of expected rows must stay in step with the constants in the shared stat tails.
 * Live tests wait for a child's exec, stop or death before reading it, since the kernel makes
 * those changes in its own time. The matcher's case table needs neither files nor processes and
 * runs on rows built by hand.
 */
#include "VorlixCore/system/ProcessTable.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare environ. Child hands it to posix_spawn so that the
// spawned program gets this process's environment.
extern char** environ;

namespace vorlix {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

using testing::writeFile;

// The argument is the four tab-separated columns of the Uid line: real, effective, saved and
// filesystem. Pid stays 1 whichever directory the text goes into, and the rows of other pids are
// still expected, so a row's pid must not come from status.
std::string statusWithUid(const std::string& uids) {
    return "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t0\n"
           "TracerPid:\t0\nUid:\t" +
           uids + "\nGid:\t0\t0\t0\t0\n";
}

// The tail of a real stat line after the name, as a 6.x kernel writes it for a running service:
// state S, ppid 0, utime 235 and stime 611 ticks, nice -10, start time 23, 3326 resident pages.
const std::string realStatTail =
    " S 0 0 0 0 -1 4194560 80799 519263569 0 88408 235 611 2366332 345807 10 -10 59 0 23 "
    "88080384 3326 18446744073709551615 1 1 0 0 0 0 0 4096 1256 0 0 0 17 7 0 0 0 0 0 0 0 0 0 0 "
    "0 0 0\n";
// A kernel thread's: state I, ppid 2, no CPU, nice -20, start 31, nothing resident.
const std::string kernelThreadStatTail =
    " I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 -20 1 0 31 0 0 18446744073709551615 0 0 0 0 0 0 0 "
    "2147483647 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// The tick rate is asked of the running system, so the expected value follows the machine. At 100
// ticks a second, 235 + 611 = 846 ticks give 8.46 seconds.
double ticksToSeconds(long ticks) {
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// stat counts resident memory in pages, whose size differs between machines. With 4096-byte pages,
// 3326 pages are 13,623,296 bytes.
std::uint64_t pages(std::uint64_t count) {
    return count * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A directory laid out like /proc with the awkward cases a real table has.
struct FixtureProcRoot {
    TempDir dir;

    // The command lines contain NUL bytes, so their strings are built with an explicit length;
    // without it the text would end at the first NUL. Change the count together with the literal.
    FixtureProcRoot() {
        const fs::path root = dir.path();
        // A service with an ordinary stat line and arguments.
        writeFile(root / "1/stat", "1 (process_api)" + realStatTail);
        writeFile(root / "1/status", statusWithUid("0\t0\t0\t0"));
        // 17 bytes of path, a NUL, 7 bytes of argument and a closing NUL make 26.
        writeFile(root / "1/cmdline", std::string("/sbin/process_api\0--serve\0", 26));
        // A name with ") (" and spaces: only the last ")" ends it. Several trailing NULs.
        writeFile(root / "42/stat", "42 (a) (b c )" + realStatTail);
        // The effective uid differs from the real one here. The row is expected with uid 1000, so
        // a reader that took the second column would give 0 and fail.
        writeFile(root / "42/status", statusWithUid("1000\t0\t1000\t1000"));
        // The literal spells out 12 bytes and the count of 13 takes in its own terminator as well,
        // so four NULs follow the last argument. None of them may turn into a trailing space.
        writeFile(root / "42/cmdline", std::string("./a) (b\0c\0\0\0", 13));
        // A kernel thread (PF_KTHREAD in its flags): root's, with no command line, which is
        // known without reading either.
        writeFile(root / "3/stat", "3 (kworker/0:1-events)" + kernelThreadStatTail);
        // A user process whose status went away after its stat was read.
        writeFile(root / "4/stat", "4 (late)" + realStatTail);
        // No NUL ends this text. Without a status file the process is missing from the full
        // snapshot, yet commandLines still lists it, because that reading does not need status.
        writeFile(root / "4/cmdline", "late");
        // Gone between the listing and the read: the directory without its files.
        fs::create_directories(root / "7");
        // Gone while its stat was read.
        writeFile(root / "8/stat", "");
        // A usable status stands beside the empty stat, so it is the stat alone that makes the
        // full reading drop this process.
        writeFile(root / "8/status", statusWithUid("0\t0\t0\t0"));
        writeFile(root / "8/cmdline", "");
        // Not processes.
        writeFile(root / "self/stat", "9 (self)" + realStatTail);
        // The stat text is well formed in both of these directories, so they can be rejected only
        // by name: a process directory's name has to be a number from end to end.
        writeFile(root / "12x/stat", "12 (x)" + realStatTail);
        writeFile(root / "uptime", "1.0 2.0\n");
        // Listed after 42 by most file systems; the table is still in pid order.
        writeFile(root / "100/stat", "100 (sleep)" + realStatTail);
        writeFile(root / "100/status", statusWithUid("1000\t1000\t1000\t1000"));
        // An octal escape takes at most three digits, so \000 is the NUL and the 30 after it is
        // text. Written as \030 it would be a single control character.
        writeFile(root / "100/cmdline", std::string("sleep\00030\0", 9));
    }
};

// Builds the row for a process whose stat was written with realStatTail; the numbers below are
// that tail's, so change both together. The command line is given as the reader should return it,
// with a space for each NUL between arguments and the trailing NULs gone.
ProcessInfo expected(pid_t pid, std::string name, std::string commandLine, uid_t uid) {
    ProcessInfo info;
    info.pid = pid;
    info.parentPid = 0;
    info.uid = uid;
    info.name = std::move(name);
    info.commandLine = std::move(commandLine);
    info.state = 'S';
    info.startTime = 23;
    info.cpuSeconds = ticksToSeconds(235 + 611);
    info.residentBytes = pages(3326);
    info.nice = -10;
    return info;
}

TEST(ProcessTable, ReadsAProcRootInPidOrderSkippingWhatVanished) {
    FixtureProcRoot fixture;
    // Fields not set here keep their defaults, since this process has no status or cmdline file to
    // fill them. Pid 4 has no status either and is dropped, so what keeps this row is the flags
    // field of its stat: 69238880 is 0x4208060, which contains 0x200000, the PF_KTHREAD bit.
    ProcessInfo kernelThread;
    kernelThread.pid = 3;
    kernelThread.parentPid = 2;
    kernelThread.name = "kworker/0:1-events";
    kernelThread.state = 'I';
    kernelThread.startTime = 31;
    kernelThread.nice = -20;

    // Pids 4, 7 and 8 are absent because their files are missing or empty, and self, 12x and
    // uptime because they are not process directories.
    const std::vector<ProcessInfo> want = {
        expected(1, "process_api", "/sbin/process_api --serve", 0),
        kernelThread,
        expected(42, "a) (b c ", "./a) (b c", 1000),
        expected(100, "sleep", "sleep 30", 1000),
    };
    const std::vector<ProcessInfo> table = ProcessTable::snapshot(fixture.dir.path());
    // A fatal check, because the loop indexes table by the size of want and would run past the end
    // of a shorter table.
    ASSERT_EQ(table.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(table[i], want[i]) << "row " << i << " pid " << table[i].pid;
    }
}

TEST(ProcessTable, FindReadsOneProcessAndNothingForTheGone) {
    FixtureProcRoot fixture;
    const std::optional<ProcessInfo> found = ProcessTable::find(42, fixture.dir.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, expected(42, "a) (b c ", "./a) (b c", 1000));

    // 7 has a directory without files, 8 an empty stat and 9999 no directory, while 0 and -1
    // cannot name a process. They all give the same empty result, so a caller cannot tell these
    // cases apart.
    for (pid_t gone : {7, 8, 9999, 0, -1}) {
        EXPECT_FALSE(ProcessTable::find(gone, fixture.dir.path()).has_value()) << gone;
    }
}

// Directory 5 holds a stat that names pid 6, and directory 6 a stat with the right pid that breaks
// off after three numbers. Both have a usable status, so the stat is the reason for leaving them
// out, and a cut line must not become a row with the missing fields at zero.
TEST(ProcessTable, StatWhosePidDisagreesWithItsDirectoryIsNotTaken) {
    TempDir dir;
    writeFile(dir.path() / "5/stat", "6 (other)" + realStatTail);
    writeFile(dir.path() / "5/status", statusWithUid("0\t0\t0\t0"));
    writeFile(dir.path() / "5/cmdline", "");
    writeFile(dir.path() / "6/stat", "6 (cut) S 1 2 3");
    writeFile(dir.path() / "6/status", statusWithUid("0\t0\t0\t0"));
    writeFile(dir.path() / "6/cmdline", "");
    EXPECT_TRUE(ProcessTable::snapshot(dir.path()).empty());
}

// An unreadable root is reported as no processes, not by an exception, both for the whole table
// and for a single pid.
TEST(ProcessTable, MissingProcRootIsAnEmptyTable) {
    TempDir dir;
    EXPECT_TRUE(ProcessTable::snapshot(dir.path() / "absent").empty());
    EXPECT_FALSE(ProcessTable::find(1, dir.path() / "absent").has_value());
}

TEST(ProcessTable, FindsThisTestProcessInTheRealTable) {
    const std::vector<ProcessInfo> table = ProcessTable::snapshot();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(
        std::is_sorted(table.begin(), table.end(),
                       [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));
    // The row is looked up by pid because its place depends on what else the machine is running.
    const auto self = std::find_if(table.begin(), table.end(),
                                   [](const ProcessInfo& p) { return p.pid == getpid(); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->uid, getuid());
    EXPECT_EQ(self->parentPid, getppid());
    // Reading its own table, the process is running (or was just descheduled).
    EXPECT_TRUE(self->state == 'R' || self->state == 'S') << self->state;
    EXPECT_GT(self->residentBytes, 0u);
    // The test binary has to have core_tests in the path or name it is started with, or this
    // fails.
    EXPECT_NE(self->commandLine.find("core_tests"), std::string::npos) << self->commandLine;

    const std::optional<ProcessInfo> found = ProcessTable::find(getpid());
    ASSERT_TRUE(found.has_value());
    // The start time does not change during a process's life, so two separate readings must agree
    // on it, unlike CPU time or memory.
    EXPECT_EQ(found->startTime, self->startTime);
    EXPECT_EQ(found->name, self->name);
}

// A child process that the test owns: started by posix_spawn, killed and reaped on destruction.
class Child {
public:
    // argv needs at least one element, and the first must be a path, since posix_spawn does not
    // search PATH. The pointers in args refer to the caller's strings and are used only during the
    // call; the closing null marks the end of the list. On failure pid_ is set to -1, which tests
    // check through pid().
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Child() {
        // The guard matters because kill with pid -1 signals every process the caller may signal.
        // SIGKILL also ends a stopped child, so the wait that follows does not hang on one.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same pid a second time, when the kernel may already have
    // given it to another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Call this after the test has itself waited for the child. From then on the pid may be
    // reused, and the destructor must not signal it.
    void reaped() { pid_ = -1; }

private:
    pid_t pid_ = -1;
};

// The pointers refer to rows of the table that was searched, so that table must still be alive.
bool contains(const std::vector<const ProcessInfo*>& matches, pid_t pid) {
    return std::any_of(matches.begin(), matches.end(),
                       [&](const ProcessInfo* p) { return p->pid == pid; });
}

// posix_spawn returns once the child's exec has replaced its memory, which is before the kernel
// has set up its arguments: for a moment the new name shows with an empty command line. Wait
// briefly until both are there.
std::optional<ProcessInfo> findOnceExecuted(pid_t pid, const std::string& name) {
    // 200 tries, 5 ms apart, wait for about a second.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::optional<ProcessInfo> found = ProcessTable::find(pid);
        if (found && found->name == name && !found->commandLine.empty()) {
            return found;
        }
        usleep(5000);
    }
    // After the last try the result is whatever can be read now, possibly a row with the old name
    // or nothing, so callers still check its contents.
    return ProcessTable::find(pid);
}

// The job-control fields tell a terminal's foreground job from a background job of the same
// terminal and from a process without one.
TEST(ProcessTable, ReadsTheJobControlFieldsOfStat) {
    TempDir dir;
    const std::string status = statusWithUid("1000\t1000\t1000\t1000");
    // pid ppid pgrp session tty_nr tpgid, then the rest of an ordinary line.
    const std::string rest = " 0 0 0 0 0 1 20 0 1 0 23 88080384 3326 18446744073709551615 1 1 0 0 "
                             "0 0 0 4096 1256 0 0 0 17 7 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    struct Case {
        pid_t pid;
        std::string fields;
        pid_t group;
        int terminal;
        pid_t foreground;
        bool foregroundJob;
    };
    // The foreground job is the one whose process group equals the terminal's foreground group.
    // Pid 5 has 5 and 5 and is it; pid 6 has group 6 against 5 and is not. Pid 7 has terminal 0,
    // meaning none, and foreground group -1. Pid 8 is stopped but has 8 and 8, so being stopped
    // does not change the answer.
    const Case cases[] = {
        {5, "S 1 5 5 34816 5 4194560", 5, 34816, 5, true},
        {6, "S 1 6 5 34816 5 4194560", 6, 34816, 5, false},
        {7, "S 1 7 7 0 -1 4194560", 7, 0, -1, false},
        {8, "T 1 8 8 34817 8 4194560", 8, 34817, 8, true},
    };
    for (const Case& c : cases) {
        const std::string id = std::to_string(c.pid);
        writeFile(dir.path() / id / "stat", id + " (ollama) " + c.fields + rest);
        writeFile(dir.path() / id / "status", status);
        writeFile(dir.path() / id / "cmdline", std::string("ollama\0serve\0", 13));
        const std::optional<ProcessInfo> p = ProcessTable::find(c.pid, dir.path());
        ASSERT_TRUE(p.has_value()) << c.fields;
        EXPECT_EQ(p->processGroup, c.group) << c.fields;
        EXPECT_EQ(p->terminal, c.terminal) << c.fields;
        EXPECT_EQ(p->terminalForegroundGroup, c.foreground) << c.fields;
        EXPECT_EQ(p->isTerminalForegroundJob(), c.foregroundJob) << c.fields;
        EXPECT_EQ(p->commandLine, "ollama serve");
    }
}

// A program started on a pseudo-terminal of its own is that terminal's foreground job; this
// test process's group is read as the kernel has it.
TEST(ProcessTable, AProgramOnARealPseudoTerminalIsItsForegroundJob) {
    int master = -1;
    // forkpty gives the child a new session with the new terminal as its controlling one, which
    // puts the child's group in the foreground.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the copy at once, so it does not go on running
        // tests or this process's exit handlers.
        _exit(127);
    }
    std::optional<ProcessInfo> child;
    // Until execl succeeds the child still carries the test program's name, so the name shows when
    // it has become sleep. 500 tries of 10 ms allow about five seconds.
    for (int i = 0; i < 500; ++i) {
        child = ProcessTable::find(pid);
        if (child && child->name == "sleep") {
            break;
        }
        usleep(10'000);
    }
    ASSERT_TRUE(child.has_value());
    EXPECT_NE(child->terminal, 0);
    EXPECT_EQ(child->processGroup, pid) << "forkpty makes it a session and group leader";
    EXPECT_TRUE(child->isTerminalForegroundJob());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Closed last, because closing the master side hangs up the terminal and would disturb the
    // child while it is being read.
    close(master);

    const std::optional<ProcessInfo> self = ProcessTable::find(getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->processGroup, getpgrp());
}

TEST(ProcessTable, FollowsAChildThroughStopDeathAndReaping) {
    // The odd duration works as a marker: it lets the command-line search below find this child
    // and no other sleep on the machine.
    Child child({"/bin/sleep", "30.4711"});
    ASSERT_GT(child.pid(), 0);
    const std::optional<ProcessInfo> started = findOnceExecuted(child.pid(), "sleep");
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->commandLine, "/bin/sleep 30.4711");
    EXPECT_EQ(started->parentPid, getpid());
    EXPECT_EQ(started->uid, getuid());

    const std::vector<ProcessInfo> table = ProcessTable::snapshot();
    EXPECT_TRUE(contains(matchingProcesses(table, {ProcessPattern::Kind::exactName, "sleep"}),
                         child.pid()));
    const std::vector<const ProcessInfo*> byCommandLine =
        matchingProcesses(table, {ProcessPattern::Kind::commandLine, "^/bin/sleep 30\\.4711$"});
    ASSERT_EQ(byCommandLine.size(), 1u);
    EXPECT_EQ(byCommandLine.front()->pid, child.pid());

    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    int status = 0;
    // The signal takes effect some time after kill returns. WUNTRACED makes the wait return on the
    // stop, so the state read next is already T.
    ASSERT_EQ(waitpid(child.pid(), &status, WUNTRACED), child.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::optional<ProcessInfo> stopped = ProcessTable::find(child.pid());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->state, 'T');
    EXPECT_EQ(stopped->startTime, started->startTime);

    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    siginfo_t info{};
    // Wait for the death without reaping, so the zombie can be read.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    const std::optional<ProcessInfo> zombie = ProcessTable::find(child.pid());
    ASSERT_TRUE(zombie.has_value());
    // A zombie has given up its memory, and its arguments with it, but keeps its name and pid
    // until it is reaped.
    EXPECT_EQ(zombie->state, 'Z');
    EXPECT_EQ(zombie->commandLine, "");
    // With no command line, "-f" looks at the name.
    EXPECT_TRUE(ProcessMatcher({ProcessPattern::Kind::commandLine, "^sleep$"}).matches(*zombie));

    // This wait really reaps the child, and with that its /proc entry goes.
    ASSERT_EQ(waitpid(child.pid(), nullptr, 0), child.pid());
    // Copied first, because reaped() sets the stored pid to -1 and the checks below still need the
    // old one.
    const pid_t pid = child.pid();
    child.reaped();
    EXPECT_FALSE(ProcessTable::find(pid).has_value());
    const std::vector<ProcessInfo> after = ProcessTable::snapshot();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                             [&](const ProcessInfo& p) { return p.pid == pid; }));
}

// The kernel takes the name from the last part of the path that was run, here the symlink's, and
// keeps 15 bytes: text-generation-webui becomes text-generation. The full path is still in the
// command line, which lets the matcher accept webui and refuse server. A pattern of just those 15
// bytes equals the shown name and matches directly.
TEST(ProcessTable, LongProgramNamesAreTellApartThoughTheKernelCutsThem) {
    TempDir dir;
    const fs::path program = dir.path() / "text-generation-webui";
    fs::create_symlink("/bin/sleep", program);
    Child child({program.string(), "30.4712"});
    ASSERT_GT(child.pid(), 0);
    const std::optional<ProcessInfo> process = findOnceExecuted(child.pid(), "text-generation");
    ASSERT_TRUE(process.has_value());
    ASSERT_EQ(process->name, "text-generation");

    EXPECT_TRUE(ProcessMatcher({ProcessPattern::Kind::exactName, "text-generation-webui"})
                    .matches(*process));
    EXPECT_FALSE(ProcessMatcher({ProcessPattern::Kind::exactName, "text-generation-server"})
                     .matches(*process));
    EXPECT_TRUE(
        ProcessMatcher({ProcessPattern::Kind::exactName, "text-generation"}).matches(*process));
}

// Builds a row as commandLines returns it: pid, owner and command line, with everything else at
// its default. The owner is the user running the test, who owns the files, not the uid written in
// a status file.
ProcessInfo commandLineOnly(pid_t pid, std::string commandLine) {
    ProcessInfo info;
    info.pid = pid;
    info.uid = getuid();
    info.commandLine = std::move(commandLine);
    return info;
}

TEST(ProcessTableCommandLines, ReadsOnlyCommandLinesOfTheOwnersProcessesInPidOrder) {
    FixtureProcRoot fixture;
    // Kernel threads, the gone and the empty are left out; the fixture's files are all ours.
    const std::vector<ProcessInfo> all = {
        commandLineOnly(1, "/sbin/process_api --serve"),
        commandLineOnly(4, "late"),
        commandLineOnly(42, "./a) (b c"),
        commandLineOnly(100, "sleep 30"),
    };
    EXPECT_EQ(ProcessTable::commandLines(fixture.dir.path(), std::nullopt), all);
    EXPECT_EQ(ProcessTable::commandLines(fixture.dir.path(), getuid()), all);
    // Another user's processes are skipped by their directory's owner.
    EXPECT_TRUE(ProcessTable::commandLines(fixture.dir.path(), getuid() + 1).empty());
    TempDir empty;
    EXPECT_TRUE(ProcessTable::commandLines(empty.path() / "absent", std::nullopt).empty());
}

TEST(ProcessTableCommandLines, LeavesOutKthreaddsChildrenOnlyWhenPidTwoIsTheKernels) {
    // A helper program the kernel started (its parent is kthreadd) and a kernel thread.
    const auto lay = [](const fs::path& root, const std::string& twoStatTail) {
        writeFile(root / "2/stat", "2 (kthreadd)" + twoStatTail);
        writeFile(root / "2/cmdline", "");
        writeFile(root / "2/task/2/children", "3 5 ");
        writeFile(root / "3/stat", "3 (kworker/0:1-events)" + kernelThreadStatTail);
        writeFile(root / "3/cmdline", "");
        writeFile(root / "5/cmdline", std::string("/sbin/modprobe\0-q\0", 18));
        writeFile(root / "9/cmdline", std::string("/usr/bin/vorlix\0check\0", 22));
    };
    TempDir kernels;
    // Pid 5 is left out here despite its command line, because its parent is a kernel thread.
    lay(kernels.path(), kernelThreadStatTail);
    EXPECT_EQ(ProcessTable::commandLines(kernels.path(), std::nullopt),
              std::vector<ProcessInfo>{commandLineOnly(9, "/usr/bin/vorlix check")});

    // In a pid namespace pid 2 is an ordinary process, and its children are read like any.
    TempDir ordinary;
    lay(ordinary.path(), realStatTail);
    // Must come after lay, which writes this file empty; an empty command line would keep pid 2
    // out of the result. Pid 3 stays out for that reason.
    writeFile(ordinary.path() / "2/cmdline", "kthreadd");
    EXPECT_EQ(ProcessTable::commandLines(ordinary.path(), std::nullopt),
              (std::vector<ProcessInfo>{commandLineOnly(2, "kthreadd"),
                                        commandLineOnly(5, "/sbin/modprobe -q"),
                                        commandLineOnly(9, "/usr/bin/vorlix check")}));
}

TEST(ProcessTableCommandLines, TheRealTableHasThisUsersChildAndNoKernelThread) {
    Child child({"/bin/sleep", "30.4713"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(findOnceExecuted(child.pid(), "sleep").has_value());

    const std::vector<ProcessInfo> table = ProcessTable::commandLines();
    // Where this machine has the kernel's thread parent (not in every pid namespace), it has no
    // command line and is left out.
    const std::optional<ProcessInfo> two = ProcessTable::find(2);
    // Needed because in a pid namespace pid 2 can be an ordinary program that rightly appears in
    // the table.
    const bool twoIsKthreadd = two && two->name == "kthreadd";
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const ProcessInfo& p) { return p.pid == child.pid(); });
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->commandLine, "/bin/sleep 30.4713");
    EXPECT_EQ(found->uid, geteuid());
    for (const ProcessInfo& process : table) {
        EXPECT_FALSE(process.commandLine.empty()) << process.pid;
        EXPECT_FALSE(twoIsKthreadd && process.pid == 2) << process.commandLine;
        // Nothing is claimed about owners when the test runs as root; for another user the default
        // table must hold that user's processes alone.
        if (geteuid() != 0) {
            EXPECT_EQ(process.uid, geteuid()) << process.pid;
        }
    }
    EXPECT_TRUE(
        std::is_sorted(table.begin(), table.end(),
                       [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));
}

// The checker's own-user table: the full snapshot's rows of that owner, without the kernel's.
TEST(ProcessTableOwnedBy, KeepsTheOwnersProcessesWhole) {
    FixtureProcRoot fixture;
    // The fixture's status files name uids 0 and 1000, yet all their rows are expected for the
    // user running the test. Selection therefore goes by the directory's owner, while the row
    // keeps the uid that status gives.
    std::vector<ProcessInfo> expected = ProcessTable::snapshot(fixture.dir.path());
    std::erase_if(expected, [](const ProcessInfo& p) { return p.commandLine.empty(); });
    // Without this, two empty tables would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty());
    // The fixture's kernel thread has no command line; it is the only row that goes.
    EXPECT_EQ(ProcessTable::snapshotOwnedBy(fixture.dir.path(), getuid()), expected);
    EXPECT_TRUE(ProcessTable::snapshotOwnedBy(fixture.dir.path(), getuid() + 1).empty());

    Child child({"/bin/sleep", "30.5521"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(findOnceExecuted(child.pid(), "sleep").has_value());
    const std::vector<ProcessInfo> table = ProcessTable::snapshotOwnedBy(geteuid());
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const ProcessInfo& p) { return p.pid == child.pid(); });
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->name, "sleep");
    EXPECT_EQ(found->commandLine, "/bin/sleep 30.5521");
    EXPECT_GT(found->startTime, 0u);
    for (const ProcessInfo& p : table) {
        EXPECT_NE(p.name, "kthreadd");
    }
}

// Sets the two fields that the match cases are about and leaves the rest at their defaults.
ProcessInfo process(std::string name, std::string commandLine) {
    ProcessInfo info;
    info.name = std::move(name);
    info.commandLine = std::move(commandLine);
    return info;
}

struct MatchCase {
    // Printed when a case fails, to tell which row of the table it was.
    const char* what;
    ProcessPattern pattern;
    ProcessInfo process;
    bool matches;
};

// An exact name compares whole and with case. A pattern longer than 15 bytes may also meet a name
// cut to 15, and then the last path part of the first or second command-line word must equal the
// full pattern. A command-line pattern is an extended regular expression searched anywhere in the
// command line, or in the name if that line is empty.
TEST(ProcessMatcher, MatchesLikePgrep) {
    using K = ProcessPattern::Kind;
    // Traced for one case: llama-cpp-server has 16 bytes, so the kernel shows llama-cpp-serve, and
    // the first word's last part, llama-cpp-server, confirms it. In the invalid-expression case
    // the row's text equals the pattern, so falling back to a plain text search would wrongly
    // match.
    const std::vector<MatchCase> cases = {
        {"exact short name",
         {K::exactName, "ollama"},
         process("ollama", "/usr/bin/ollama serve"),
         true},
        {"exact is whole-name", {K::exactName, "ollama"}, process("ollama-x", "ollama-x"), false},
        {"exact is not a prefix", {K::exactName, "ollama"}, process("olla", "olla"), false},
        {"exact is case-sensitive", {K::exactName, "ollama"}, process("Ollama", "Ollama"), false},
        {"exact ignores the command line",
         {K::exactName, "ollama"},
         process("bash", "bash -c ollama"),
         false},
        {"long name: cut name confirmed by the program",
         {K::exactName, "llama-cpp-server"},
         process("llama-cpp-serve", "/opt/llama/bin/llama-cpp-server --port 8080"),
         true},
        {"long name: confirmed by a script's interpreter argument",
         {K::exactName, "text-generation-server"},
         process("text-generation", "/usr/bin/python3 /srv/tgi/text-generation-server --x"),
         true},
        {"long name: another program with the same first 15 bytes",
         {K::exactName, "text-generation-server"},
         process("text-generation", "/srv/text-generation-webui --listen"),
         false},
        {"long name: the third word does not count",
         {K::exactName, "text-generation-server"},
         process("text-generation", "env A=1 /srv/text-generation-server"),
         false},
        {"long name: a kernel thread cut the same way has no command line",
         {K::exactName, "text-generation-server"},
         process("text-generation", ""),
         false},
        {"long name: shown whole where the system keeps it (macOS)",
         {K::exactName, "llama-cpp-server"},
         process("llama-cpp-server", ""),
         true},
        {"-f searches anywhere",
         {K::commandLine, "mlx_lm.server"},
         process("python3", "/usr/bin/python3 -m mlx_lm.server --model m"),
         true},
        {"-f '.' is any character",
         {K::commandLine, "vorlix.ts check"},
         process("node", "node /opt/vorlixXts check"),
         true},
        {"-f is extended syntax",
         {K::commandLine, "(lm-studio|LM Studio) --run"},
         process("lm-studio", "/tmp/.mount_x/lm-studio --run-as-service"),
         true},
        {"-f does not match the name when a command line exists",
         {K::commandLine, "^python3$"},
         process("python3", "/usr/bin/python3 -m http.server"),
         false},
        {"-f takes the name when the command line is empty",
         {K::commandLine, "^kworker/"},
         process("kworker/0:1-events", ""),
         true},
        {"-f invalid expression matches nothing",
         {K::commandLine, "(unclosed"},
         process("(unclosed", "(unclosed"),
         false},
        {"-f invalid bracket matches nothing", {K::commandLine, "[z-a]"}, process("a", "a"), false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(ProcessMatcher(c.pattern).matches(c.process), c.matches) << c.what;
    }
}

// The matcher must still work after both move construction and move assignment. The target of the
// assignment starts with the other kind of pattern, so the checks show that the kind, the text and
// the matching itself are all replaced. The moved-from objects are not used again.
TEST(ProcessMatcher, SurvivesBeingMovedAndKeepsItsPattern) {
    ProcessMatcher first({ProcessPattern::Kind::commandLine, "serve$"});
    ProcessMatcher moved(std::move(first));
    EXPECT_TRUE(moved.matches(process("x", "ollama serve")));
    EXPECT_FALSE(moved.matches(process("x", "ollama served")));
    ProcessMatcher assigned({ProcessPattern::Kind::exactName, "other"});
    assigned = std::move(moved);
    EXPECT_EQ(assigned.pattern(), (ProcessPattern{ProcessPattern::Kind::commandLine, "serve$"}));
    EXPECT_TRUE(assigned.matches(process("x", "ollama serve")));
}

TEST(ProcessMatcher, MatchingProcessesKeepsTableOrder) {
    const std::vector<ProcessInfo> table = {
        process("ollama", "ollama serve"), process("bash", "bash"),
        process("ollama", "ollama runner"), process("ollamaX", "ollama serve")};
    const std::vector<const ProcessInfo*> found =
        matchingProcesses(table, {ProcessPattern::Kind::exactName, "ollama"});
    ASSERT_EQ(found.size(), 2u);
    // Comparing addresses shows that the results point into the caller's table and are not copies,
    // so they are valid only as long as that table is alive and unchanged. Row 3 has a fitting
    // command line but the name ollamaX, so an exact name skips it.
    EXPECT_EQ(found[0], &table[0]);
    EXPECT_EQ(found[1], &table[2]);
    EXPECT_TRUE(matchingProcesses(table, {ProcessPattern::Kind::commandLine, "("}).empty());
}

} // namespace
} // namespace vorlix
