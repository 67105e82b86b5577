#include "VorlixCore/system/Subprocess.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace vorlix {
namespace {

namespace fs = std::filesystem;

Subprocess::Result sh(const std::string& script, const Subprocess::Options& options = {}) {
    return Subprocess::run("/bin/sh", {"-c", script}, options);
}

using testing::TempDir;

using testing::readFileText;

// Whether the process is gone (or only a zombie left to its new parent) within a few seconds.
bool endsSoon(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (!stat || close == std::string::npos || text.compare(close, 3, ") Z") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Subprocess, ReportsTheExitStatus) {
    struct Case {
        const char* script;
        int status;
        bool succeeded;
    };
    for (auto [script, status, succeeded] :
         {Case{"exit 0", 0, true}, Case{"exit 3", 3, false}, Case{"exit 255", 255, false},
          Case{"false", 1, false}}) {
        Subprocess::Result result = sh(script);
        EXPECT_TRUE(result.started) << script;
        EXPECT_EQ(result.exitStatus, status) << script;
        EXPECT_EQ(result.succeeded(), succeeded) << script;
    }
}

TEST(Subprocess, MissingOrNotExecutableProgramIsNotStarted) {
    TempDir dir;
    fs::path notExecutable = dir.path() / "script.sh";
    std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
    ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);

    for (const std::string& program :
         {std::string("/nonexistent/vorlix-h4"), notExecutable.string(), dir.path().string(),
          std::string("sh")}) { // a bare name is not looked up on PATH
        Subprocess::Result result = Subprocess::run(program, {});
        EXPECT_FALSE(result.started) << program;
        EXPECT_EQ(result.exitStatus, std::nullopt) << program;
        EXPECT_EQ(result.output, "") << program;
        EXPECT_FALSE(result.succeeded()) << program;
    }
}

TEST(Subprocess, CapturesStandardOutputExactly) {
    EXPECT_EQ(sh("printf 'a\\nb'").output, "a\nb");
    EXPECT_EQ(sh("printf 'x\\000y'").output, std::string("x\0y", 3));
    EXPECT_EQ(sh("true").output, "");
}

TEST(Subprocess, PassesArgumentsWithoutAShell) {
    Subprocess::Result result = Subprocess::run(
        "/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", "", "; echo no"});
    EXPECT_EQ(result.output, "a b|$HOME|*||; echo no|");
}

TEST(Subprocess, StandardErrorIsNotCaptured) {
    Subprocess::Result result = sh("echo out; echo err >&2; echo more");
    EXPECT_EQ(result.output, "out\nmore\n");
    EXPECT_EQ(result.exitStatus, 0);
}

// A result and a message on the two streams reach the reader in the order they were written.
TEST(Subprocess, BothStreamsOnOnePipeKeepTheirOrder) {
    Subprocess::Options options;
    options.capturedStream = Subprocess::Options::Stream::both;
    Subprocess::Result result = sh("echo out; echo err >&2; echo more", options);
    EXPECT_EQ(result.output, "out\nerr\nmore\n");
    EXPECT_EQ(result.exitStatus, 0);
}

TEST(Subprocess, StandardInputIsEmpty) {
    // A child that reads its input ends at once instead of waiting on the caller's terminal.
    EXPECT_EQ(sh("cat; echo done").output, "done\n");
}

TEST(Subprocess, OutputBeyondTheCapIsDrainedAndDropped) {
    Subprocess::Options options;
    options.maxOutputBytes = 4096;
    // The child writes all 50 MB and exits normally: the pipe never stays full, it is not cut.
    Subprocess::Result result = sh("head -c 50000000 /dev/zero; echo tail", options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, std::string(4096, '\0'));

    Subprocess::Result byDefault = sh("head -c 50000000 /dev/zero");
    EXPECT_EQ(byDefault.exitStatus, 0);
    EXPECT_EQ(byDefault.output.size(), std::size_t{1} << 20);
}

TEST(Subprocess, OutputUpToTheCapIsKeptWhole) {
    Subprocess::Options options;
    options.maxOutputBytes = 5;
    EXPECT_EQ(sh("printf 12345", options).output, "12345");
    EXPECT_EQ(sh("printf 123456", options).output, "12345");
    options.maxOutputBytes = 0;
    Subprocess::Result none = sh("printf 123456", options);
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.exitStatus, 0);
}

TEST(Subprocess, UncapturedOutputGoesNowhere) {
    Subprocess::Options options;
    options.captureOutput = false;
    Subprocess::Result result = sh("head -c 5000000 /dev/zero; echo visible", options);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
}

TEST(Subprocess, GivenEnvironmentReplacesTheCallersWhole) {
    ASSERT_EQ(setenv("VORLIX_H4_INHERITED", "from-parent", 1), 0);
    Subprocess::Options options;
    options.environment = Subprocess::Environment{{"ONLY", "x y=z"}, {"EMPTY", ""}};
    Subprocess::Result replaced = Subprocess::run("/usr/bin/env", {}, options);
    Subprocess::Result inherited = Subprocess::run("/usr/bin/env", {});
    unsetenv("VORLIX_H4_INHERITED");

    EXPECT_EQ(replaced.output, "EMPTY=\nONLY=x y=z\n");
    EXPECT_NE(inherited.output.find("\nVORLIX_H4_INHERITED=from-parent\n"), std::string::npos)
        << inherited.output;
}

TEST(Subprocess, EmptyEnvironmentIsEmpty) {
    Subprocess::Options options;
    options.environment = Subprocess::Environment{};
    EXPECT_EQ(Subprocess::run("/usr/bin/env", {}, options).output, "");
}

TEST(Subprocess, CurrentEnvironmentMatchesTheProcess) {
    ASSERT_EQ(setenv("VORLIX_H4_CURRENT", "a=b", 1), 0);
    Subprocess::Environment environment = Subprocess::currentEnvironment();
    unsetenv("VORLIX_H4_CURRENT");
    ASSERT_EQ(environment.count("VORLIX_H4_CURRENT"), 1u);
    EXPECT_EQ(environment.at("VORLIX_H4_CURRENT"), "a=b");
    EXPECT_EQ(Subprocess::currentEnvironment().count("VORLIX_H4_CURRENT"), 0u);
}

TEST(Subprocess, KilledBySignalHasNoExitStatus) {
    Subprocess::Result result = sh("echo before; kill -KILL $$; echo after");
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, std::nullopt);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, "before\n");
}

// Waits for a detached child's mark, with a generous bound so a slow machine cannot fail it.
bool waitForFile(const fs::path& path) {
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Subprocess, SpawnDetachedStartsTheProgram) {
    TempDir dir;
    fs::path mark = dir.path() / "mark";
    fs::path ready = dir.path() / "ready";
    ASSERT_TRUE(
        Subprocess::spawnDetached("/bin/sh",
                                  {"-c", "printf '%s' \"$MARK_VALUE\" > \"$1\" && mv \"$1\" \"$2\"",
                                   "sh", mark.string(), ready.string()},
                                  Subprocess::Environment{{"MARK_VALUE", "detached"}}));
    ASSERT_TRUE(waitForFile(ready));
    std::ifstream in(ready);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "detached");
}

TEST(Subprocess, SpawnDetachedReturnsAtOnce) {
    TempDir dir;
    fs::path release = dir.path() / "release";
    fs::path done = dir.path() / "done";
    // The child waits for a file only this test creates after the call returned.
    ASSERT_TRUE(Subprocess::spawnDetached(
        "/bin/sh", {"-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; : > \"$2\"", "sh",
                    release.string(), done.string()}));
    EXPECT_FALSE(fs::exists(done));
    std::ofstream(release).put('x');
    EXPECT_TRUE(waitForFile(done));
}

TEST(Subprocess, SpawnDetachedReportsAMissingProgram) {
    EXPECT_FALSE(Subprocess::spawnDetached("/nonexistent/vorlix-h4", {}));
    EXPECT_FALSE(Subprocess::spawnDetached("sh", {"-c", "true"}));
}

} // namespace
} // namespace vorlix

namespace vorlix {
namespace {

// A process started with its standard descriptors closed gets pipe ends numbered 0 to 2; the
// child's redirections must not overwrite them.
TEST(SubprocessDeathTest, CapturesOutputWhenStandardDescriptorsAreClosed) {
    EXPECT_EXIT(
        {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            Subprocess::Result result = Subprocess::run("/bin/echo", {"still here"});
            std::_Exit(result.succeeded() && result.output == "still here\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorlix

namespace vorlix {
namespace {

// An argument with a NUL byte would reach the child cut short and mean something else.
// Both ways of making a pipe, whichever this system builds into openPipe: each end is closed on
// exec and blocks or not as asked, and the pipe carries bytes.
TEST(SubprocessPipe, EndsAreClosedOnExecAndBlockAsAsked) {
    struct Way {
        const char* name;
        bool (*open)(int[2], bool) noexcept;
    };
    const Way ways[] = {{"openPipe", Subprocess::openPipe},
                        {"openPipeWithFcntl", Subprocess::openPipeWithFcntl}};
    for (const auto& way : ways) {
        for (bool nonBlocking : {false, true}) {
            const std::string label =
                std::string(way.name) + (nonBlocking ? " non-blocking" : " blocking");
            int fds[2] = {-1, -1};
            ASSERT_TRUE(way.open(fds, nonBlocking)) << label;
            for (int fd : fds) {
                ASSERT_GE(fd, 0) << label;
                EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << label;
                EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking) << label;
            }
            const char byte = 'v';
            EXPECT_EQ(write(fds[1], &byte, 1), 1) << label;
            char back = 0;
            EXPECT_EQ(read(fds[0], &back, 1), 1) << label;
            EXPECT_EQ(back, 'v') << label;
            if (nonBlocking) {
                EXPECT_EQ(read(fds[0], &back, 1), -1) << label;
                EXPECT_EQ(errno, EAGAIN) << label;
            }
            close(fds[0]);
            close(fds[1]);
        }
    }
}

// A child sees none of the pipe: the shell lists its own descriptors, and only the three
// standard ones (plus the one it opens for the listing) may be there.
TEST(SubprocessPipe, AChildDoesNotInheritTheEnds) {
    int fds[2] = {-1, -1};
    ASSERT_TRUE(Subprocess::openPipeWithFcntl(fds, false));
    const auto listing = sh("ls /proc/$$/fd 2>/dev/null || echo none");
    ASSERT_TRUE(listing.succeeded());
    for (int fd : fds) {
        EXPECT_EQ(listing.output.find("\n" + std::to_string(fd) + "\n"), std::string::npos)
            << "descriptor " << fd << " leaked into the child:\n"
            << listing.output;
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(Subprocess, RefusesArgumentsAndEnvironmentWithANulByte) {
    using namespace std::string_literals;
    EXPECT_FALSE(Subprocess::run("/bin/echo", {"q-1\0x"s}).started);
    EXPECT_FALSE(Subprocess::run("/bin/echo"s + '\0', {}).started);
    EXPECT_FALSE(Subprocess::spawnDetached("/bin/echo", {"a", "b\0"s}));
    Subprocess::Options options;
    options.environment = Subprocess::Environment{{"NAME", "va\0lue"s}};
    EXPECT_FALSE(Subprocess::run("/bin/echo", {}, options).started);
    EXPECT_TRUE(Subprocess::run("/bin/echo", {"q-1"}).succeeded());
}

// A child that does not end in time (stuck, or stopped, where waitpid alone would never return)
// is killed and reaped; nothing of it is left, not even a zombie.
TEST(Subprocess, TimeBoundKillsAndReapsAStuckOrStoppedChild) {
    struct Case {
        const char* what;
        const char* script;
        bool capture;
    };
    const Case cases[] = {
        {"stuck, output captured", "exec sleep 30", true},
        {"stuck, output not captured", "exec sleep 30", false},
        {"stopped, output captured", "kill -STOP $$", true},
        {"stopped, output not captured", "kill -STOP $$", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path pidFile = dir.path() / "pid";
        Subprocess::Options options;
        options.captureOutput = c.capture;
        options.timeout = std::chrono::milliseconds(200);
        Subprocess::Result result =
            sh("echo $$ > '" + pidFile.string() + "'; " + c.script, options);
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.exitStatus, std::nullopt);
        std::ifstream in(pidFile);
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid);
        EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(Subprocess, ChildWithinTheTimeBoundEndsNormally) {
    Subprocess::Options options;
    options.timeout = std::chrono::seconds(30);
    Subprocess::Result result = sh("echo done; exit 3", options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "done\n");
}

// The child has ended, but a process it left behind still holds the output pipe: the read stops
// at the bound and the child's own ending is reported.
TEST(Subprocess, TimeBoundEndsTheReadWhenAGrandchildKeepsThePipeOpen) {
    Subprocess::Options options;
    options.timeout = std::chrono::milliseconds(300);
    Subprocess::Result result = sh("sleep 20 & echo $!", options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(result.timedOut) << "the child itself ended in time";
    pid_t grandchild = static_cast<pid_t>(std::atol(result.output.c_str()));
    ASSERT_GT(grandchild, 0) << result.output;
    EXPECT_TRUE(endsSoon(grandchild)) << "what holds the pipe past the bound goes with the group";
    ::kill(grandchild, SIGKILL);
}

// A checker's tar or anything else the child started is in the child's group, and the bound
// ends that group: nothing the child started is left running. The step reads as not finished.
TEST(Subprocess, TimeBoundEndsWhatTheChildStarted) {
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "output captured" : "output not captured");
        TempDir dir;
        const fs::path pidFile = dir.path() / "pid";
        Subprocess::Options options;
        options.captureOutput = capture;
        options.timeout = std::chrono::milliseconds(300);
        // The grandchild does not hold the pipe, so only the group kill can reach it.
        Subprocess::Result result =
            sh("sleep 30 >/dev/null & echo $! > '" + pidFile.string() + "'; wait", options);
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.exitStatus, std::nullopt);
        std::ifstream in(pidFile);
        pid_t grandchild = 0;
        ASSERT_TRUE(in >> grandchild);
        EXPECT_TRUE(endsSoon(grandchild)) << "the child's own child outlived the bound";
        ::kill(grandchild, SIGKILL);
    }
}

// A child leads a group of its own unless the caller keeps it in its own group, as the checker
// does so that its caller's bound ends the checker's children too. A detached child stays in
// the caller's group.
TEST(Subprocess, ProcessGroupOfTheChild) {
    const std::string ownGroup = std::to_string(::getpgrp());
    const std::string report = "ps -o pgid= -p $$ | tr -d ' '; echo $$";
    for (bool separate : {true, false}) {
        SCOPED_TRACE(separate ? "own group" : "caller's group");
        Subprocess::Options options;
        options.ownProcessGroup = separate;
        Subprocess::Result result = sh(report, options);
        ASSERT_TRUE(result.succeeded());
        const std::string group = result.output.substr(0, result.output.find('\n'));
        const std::string pid = result.output.substr(result.output.find('\n') + 1);
        EXPECT_EQ(group, separate ? pid.substr(0, pid.size() - 1) : ownGroup) << result.output;
    }
    TempDir dir;
    const fs::path out = dir.path() / "group";
    const fs::path ready = dir.path() / "ready";
    ASSERT_TRUE(Subprocess::spawnDetached(
        "/bin/sh", {"-c", "ps -o pgid= -p $$ | tr -d ' ' > \"$1\" && mv \"$1\" \"$2\"", "sh",
                    out.string(), ready.string()}));
    ASSERT_TRUE(waitForFile(ready));
    std::ifstream in(ready);
    std::string group;
    in >> group;
    EXPECT_EQ(group, ownGroup);
}

// Descriptors that are not close-on-exec (as a launcher may leave them: a pipe, the null
// device, one far up) reach no child, whichever way it is started: the shell lists its own
// descriptors and finds only the standard three.
TEST(Subprocess, AChildInheritsNoDescriptorAboveTheStandardThree) {
    int leaked[2] = {-1, -1};
    ASSERT_EQ(::pipe(leaked), 0);
    const int nullDevice = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(nullDevice, 0);
    const int high = ::dup2(nullDevice, 200);
    ASSERT_EQ(high, 200);
    for (int fd : {leaked[0], leaked[1], nullDevice, high}) {
        ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    // "; :" keeps the shell from running ls in its own place, so $$ is the shell. No pipeline:
    // while one starts, the shell itself holds the pipe's ends, and ls could list them.
    const std::string listing = "ls /proc/$$/fd; :";
    TempDir dir;
    const fs::path file = dir.path() / "listing";
    const fs::path ready = dir.path() / "ready";
    // "exec >" rather than a redirected group, for which the shell keeps a copy of its output.
    const std::string toFile = "exec > '" + file.string() + "'; " + listing + "; mv '" +
                               file.string() + "' '" + ready.string() + "'";
    std::vector<std::pair<const char*, std::string>> seen;
    seen.emplace_back("captured", sh(listing).output);
    Subprocess::Options quiet;
    quiet.captureOutput = false;
    sh(toFile, quiet);
    seen.emplace_back("not captured", fs::exists(ready) ? readFileText(ready) : "(none)");
    fs::remove(ready);
    ASSERT_TRUE(Subprocess::spawnDetached("/bin/sh", {"-c", toFile}));
    ASSERT_TRUE(waitForFile(ready));
    seen.emplace_back("detached", readFileText(ready));
    for (const auto& [how, fds] : seen) {
        EXPECT_EQ(fds, "0\n1\n2\n") << how;
    }
    for (int fd : {leaked[0], leaked[1], nullDevice, high}) {
        ::close(fd);
    }
}

} // namespace
} // namespace vorlix
