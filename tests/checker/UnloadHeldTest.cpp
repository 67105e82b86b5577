// A server the checker holds is let continue before it is asked, and only the servers that are
// asked are let go: a real child of the test, held by a real check.

#include "CheckEngineTestSupport.hpp"
#include "UnloadFakeServer.hpp"

#include "vorlix/unload/Unload.hpp"

#include <gmock/gmock.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;

class UnloadHeldTest : public CheckFixture {
protected:
    UnloadHeldTest() : children_(bin_.path()) {}

    // The process table as the command is shown it: the children as they are now, the Ollama
    // one with a server's command line. The child itself runs as "ollama sleep", so a real
    // checker running beside this test does not take it for a server.
    std::vector<ProcessInfo> table() const {
        std::vector<ProcessInfo> rows;
        for (pid_t pid : machine.visible) {
            if (std::optional<ProcessInfo> p = processNow(pid)) {
                if (p->name == "ollama") {
                    p->commandLine = p->commandLine.substr(0, p->commandLine.find(' ')) + " serve";
                }
                rows.push_back(*p);
            }
        }
        return rows;
    }

    TempDir bin_;
    Children children_;
};

TEST_F(UnloadHeldTest, AHeldServerContinuesBeforeItIsAskedAndOthersStayHeld) {
    const pid_t ollama = children_.start("ollama", "sleep");
    const pid_t mlx = children_.start("mlx_lm.server", "sleep");
    machine.visible = {ollama, mlx};
    checks(3, hotLoad);
    ASSERT_TRUE(waitForState(ollama, isStoppedState)) << "not held";
    ASSERT_TRUE(waitForState(mlx, isStoppedState)) << "not held";
    ASSERT_EQ(heat().paused.size(), 2u);

    // What the server's state was when the request reached it.
    std::optional<char> stateWhenAsked;
    FakeServer server;
    server.get("/api/ps", [&](const auto&, FakeResponse& res) {
        stateWhenAsked = processNow(ollama).value_or(ProcessInfo{}).state;
        res.setContent(R"({"models":[]})", "application/json");
    });
    server.start();

    Unload::Seams seams;
    seams.processes = [this] { return table(); };
    seams.environment = {{"OLLAMA_HOST", server.address()}, {"PATH", "/usr/bin:/bin"}};
    seams.bounds.read = std::chrono::milliseconds(2'000);
    Context context;
    context.now = [this] { return now; };
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(Unload::run(context, home(), seams, out, err), 0) << err.str();

    ASSERT_TRUE(stateWhenAsked.has_value()) << out.str();
    EXPECT_FALSE(isStoppedState(*stateWhenAsked)) << "asked while still held";
    EXPECT_THAT(out.str(), HasSubstr("Let 1 held process continue"));
    EXPECT_THAT(out.str(), HasSubstr("Ollama: nothing loaded\n"));
    EXPECT_THAT(out.str(), HasSubstr("MLX LM Server: running; it cannot unload models\n"));

    EXPECT_TRUE(isStoppedState(processNow(mlx).value().state))
        << "a server that is not asked stays as the check left it";
    const EaseBook records = book();
    ASSERT_EQ(records.records.size(), 1u);
    EXPECT_EQ(records.records[0].pid, mlx);
    const HeatState after = heat();
    ASSERT_EQ(after.paused.size(), 1u);
    EXPECT_EQ(after.paused[0].label, "mlx");
    EXPECT_TRUE(after.lastRestoreAt.has_value());

    // The next check finds the records sound and carries on from them.
    machine.load1 = hotLoad;
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_TRUE(lastErr.empty()) << lastErr;
}

} // namespace
} // namespace vorlix::checker::testing
