// Who an overloaded check may ease: only a server's serving processes, and never a terminal's
// foreground job. Real children of this test, some in an interactive bash on a pseudo-terminal
// of their own, as a user would run them.

#include "CheckEngineTestSupport.hpp"

#include <cerrno>
#include <poll.h>
#include <pty.h>

namespace vorlix::checker::testing {
namespace {

// An interactive bash on a pseudo-terminal of its own, driven like a user at a keyboard.
class Terminal {
public:
    Terminal() {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // No profile or rc file, and a prompt that is easy to tell from output.
            setenv("PS1", "vorlix-test$ ", 1);
            setenv("TERM", "dumb", 1);
            execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t shell() const { return pid_; }

    void type(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(master_, text.data() + done, text.size() - done);
            if (n < 0 && errno != EINTR) {
                return;
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }

    // Reads what the terminal shows until `wanted` appears or five seconds have passed.
    bool waitFor(const std::string& wanted) {
        for (int i = 0; i < 500; ++i) {
            if (screen_.find(wanted) != std::string::npos) {
                return true;
            }
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    screen_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        return screen_.find(wanted) != std::string::npos;
    }
    const std::string& screen() const { return screen_; }

    // The process the shell runs as its job, once it has exec'd the program called `name`.
    std::optional<ProcessInfo> job(const std::string& name) const {
        for (int i = 0; i < 500; ++i) {
            for (const ProcessInfo& p : ProcessTable::snapshot()) {
                if (p.parentPid == pid_ && p.name == name) {
                    return p;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
};

class WhoIsEasedTest : public CheckFixture {
protected:
    WhoIsEasedTest() : children_(bin_.path()) {
        // A copy named like the server for the terminals, and one started as a plain child.
        children_.start("ollama", "sleep");
    }

    std::string program() const { return (bin_.path() / "ollama").string(); }

    bool recorded(pid_t pid) const {
        const EaseBook b = book();
        return std::any_of(b.records.begin(), b.records.end(),
                           [&](const EaseRecord& r) { return r.pid == pid; });
    }

    TempDir bin_;
    Children children_;
};

// A chat in a terminal is a client of the server: it is never slowed nor held, and the terminal
// stays the user's. The server that runs in the background beside it is held.
TEST_F(WhoIsEasedTest, AChatInATerminalIsNeverEasedAndTheTerminalStaysUsable) {
    Terminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.waitFor("vorlix-test$ ")) << terminal.screen();
    terminal.type(program() + " run llama3 sleep\n");
    const std::optional<ProcessInfo> chat = terminal.job("ollama");
    ASSERT_TRUE(chat.has_value()) << terminal.screen();
    EXPECT_TRUE(chat->isTerminalForegroundJob());

    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {chat->pid, server};
    checks(4, hotLoad);

    ASSERT_TRUE(waitForState(server, isStoppedState)) << "the server is held: " << lastErr;
    const ProcessInfo after = processNow(chat->pid).value();
    EXPECT_TRUE(isRunningState(after.state)) << after.state;
    EXPECT_EQ(after.nice, 0);
    EXPECT_FALSE(recorded(chat->pid));
    EXPECT_EQ(terminal.screen().find("Stopped"), std::string::npos) << terminal.screen();

    // The user ends the chat and the shell answers the next line at once.
    terminal.type("\x03");
    terminal.type("echo still-mine-$((6*7))\n");
    EXPECT_TRUE(terminal.waitFor("still-mine-42")) << terminal.screen();
}

// A server run by hand in the foreground of a terminal is that terminal's foreground job: easing
// it would take the terminal from the user. When the user stops it with Ctrl-Z, it stays stopped
// through overload and calm alike.
TEST_F(WhoIsEasedTest, AServerInATerminalsForegroundIsLeftAloneAndAUserStopStays) {
    Terminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.waitFor("vorlix-test$ ")) << terminal.screen();
    terminal.type(program() + " serve sleep\n");
    const std::optional<ProcessInfo> server = terminal.job("ollama");
    ASSERT_TRUE(server.has_value()) << terminal.screen();
    machine.visible = {server->pid};

    checks(4, hotLoad);
    EXPECT_TRUE(heat().hot);
    ProcessInfo now = processNow(server->pid).value();
    EXPECT_TRUE(isRunningState(now.state)) << now.state;
    EXPECT_EQ(now.nice, 0);
    EXPECT_FALSE(recorded(server->pid));

    terminal.type("\x1a");
    ASSERT_TRUE(terminal.waitFor("Stopped")) << terminal.screen();
    ASSERT_TRUE(waitForState(server->pid, isStoppedState));
    checks(3, hotLoad);
    checks(6, calmLoad);
    EXPECT_TRUE(isStoppedState(processNow(server->pid)->state)) << "a user's stop stays";
    EXPECT_FALSE(recorded(server->pid));
}

} // namespace
} // namespace vorlix::checker::testing
