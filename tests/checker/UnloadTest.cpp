// unload-listed against fake servers of the test's own on the loopback, a made-up process table,
// and a recording lms on the search path.

#include "UnloadFakeServer.hpp"

#include "vorlix/check/EventCounters.hpp"
#include "vorlix/unload/Unload.hpp"
#include "vorlix/unload/UnloadServers.hpp"

#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using UnloadServers::Endpoint;
using UnloadServers::Kind;
using vorlix::testing::TempDir;
namespace fs = std::filesystem;

} // namespace
} // namespace vorlix::checker::testing

namespace vorlix::checker::UnloadServers {
// Has to be in the namespace of Endpoint, where GoogleTest finds it by argument-dependent lookup;
// that is why the test namespace is closed and opened again around it. The problem text is quoted
// so that an empty one still shows in a failure message.
void PrintTo(const Endpoint& e, std::ostream* out) {
    *out << "{" << e.host << ", " << e.port << ", \"" << e.problem << "\"}";
}
} // namespace vorlix::checker::UnloadServers

namespace vorlix::checker::testing {
namespace {

// The defaults describe a sleeping process whose parent is process 1. A test passes 'Z' for a
// process that has exited but is still in the table, or another row's pid as the parent to make
// one server the child of another.
ProcessInfo row(pid_t pid, std::string name, std::string commandLine, char state = 'S',
                pid_t parent = 1) {
    ProcessInfo p;
    p.pid = pid;
    p.parentPid = parent;
    p.uid = getuid();
    p.name = std::move(name);
    p.commandLine = std::move(commandLine);
    p.state = state;
    return p;
}

// The word "serve" is what sets this row apart from the "ollama runner" and "ollama run" rows,
// which share its name and which the tests expect to be passed over.
ProcessInfo ollamaServe(pid_t pid = 4100) {
    return row(pid, "ollama", "/usr/local/bin/ollama serve");
}

// The port reaches the code under test through this command line alone, so a fake server must be
// started before its port is put in the row: port() is 0 until start() has run.
ProcessInfo llamaServer(int port, pid_t pid = 4200, pid_t parent = 1) {
    return row(pid, "llama-server",
               "/opt/llama.cpp/llama-server --models-dir /srv/models --port " +
                   std::to_string(port),
               'S', parent);
}

ProcessInfo lmStudioService(pid_t pid = 4300) {
    return row(pid, "lm-studio", "/opt/LM-Studio/lm-studio --run-as-service");
}

// The process name is just the interpreter's, so the module in the command line is what identifies
// this server. Nothing needs to listen on 8090, as the tests expect this kind to be reported
// without being asked.
ProcessInfo mlxServer(pid_t pid = 4400) {
    return row(pid, "python3", "/usr/bin/python3 -m mlx_lm.server --port 8090");
}

// A port nothing listens on: one the system gave out and took back.
int closedPort() {
    // The address is bound with port 0, which makes the system choose one, and getsockname() reads
    // the choice back. The socket never listens, so once it is closed a connection to that port is
    // refused at once instead of timing out.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname() reads this as the size of the buffer before it writes the real length, so it
    // must be set beforehand.
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class UnloadTest : public ::testing::Test {
protected:
    // The process list is read from the member at the time of the call, so a test may assign a new
    // table between two runs. PATH and HOME name temporary directories, which keeps an lms
    // installed on the machine from being found in place of the test's own.
    UnloadTest() {
        seams.processes = [this] { return table; };
        seams.environment = {{"PATH", bin.path().string()}, {"HOME", homeDir.path().string()}};
        seams.home = homeDir.path();
        // Short, so that the servers that hang cost the test little.
        seams.bounds.connect = std::chrono::milliseconds(500);
        // Well under the overall bound of 3,000 ms, so a server that sends nothing is ended by
        // this one, and a test can tell from the message which bound was hit.
        seams.bounds.read = std::chrono::milliseconds(300);
        seams.bounds.perServer = std::chrono::milliseconds(3'000);
        // The message for an lms that runs too long names this bound, as "within 2 s", so the two
        // change together.
        seams.bounds.lms = std::chrono::milliseconds(2'000);
    }

    // Call it after the server's start(), since the address holds port 0 before that. A later call
    // replaces the earlier address, which lets a loop point each round at a fresh server.
    void ollamaAt(const FakeServer& server) {
        seams.environment["OLLAMA_HOST"] = "http://" + server.address();
    }

    // One whole run of the command; the return value is its exit status. Both output strings are
    // replaced, not appended to, so after a second run the expectations see that run's text alone.
    // The data directory is separate from the home directory, so a test can look for state files
    // without meeting anything placed in the home.
    int unload() {
        Context context;
        context.environment = seams.environment;
        context.home = homeDir.path();
        std::ostringstream o;
        std::ostringstream e;
        const int status = Unload::run(context, dataHome.path(), seams, o, e);
        out = o.str();
        err = e.str();
        return status;
    }

    // The owner's execute permission is needed for the script to be run as a program. Writing
    // again replaces the previous script, so a loop can give each case its own behaviour.
    void writeLms(const std::string& script) {
        const fs::path lms = bin.path() / "lms";
        vorlix::testing::writeFile(lms, "#!/bin/sh\n" + script);
        fs::permissions(lms, fs::perms::owner_all);
    }

    TempDir dataHome;
    TempDir homeDir;
    TempDir bin;
    // What the command takes for the running processes. It starts empty, and none of the pids the
    // tests put in it need exist.
    std::vector<ProcessInfo> table;
    Unload::Seams seams;
    std::string out;
    std::string err;
};

TEST_F(UnloadTest, OllamaListsItsModelsThenUnloadsEachAtOnce) {
    FakeServer ollama;
    // The second entry carries no size, so this also shows that a name is enough for a model to be
    // unloaded.
    ollama.getJson("/api/ps", R"({"models":[{"name":"llama3:8b","model":"llama3:8b","size":1},
                                           {"name":"qwen2:7b","model":"qwen2:7b"}]})");
    ollama.postJson("/api/generate", R"({"model":"x","done":true,"done_reason":"unload"})");
    ollama.start();
    ollamaAt(ollama);
    // Its runner and a client command share the name; the server is asked once.
    table = {ollamaServe(), row(4101, "ollama", "/usr/local/bin/ollama runner --model m"),
             row(4102, "ollama", "ollama run llama3:8b")};

    EXPECT_EQ(unload(), 0) << err;
    EXPECT_EQ(out, "Ollama: unloaded 2 models (llama3:8b, qwen2:7b)\n");
    // The whole record is compared, in order: the listing comes first, then one request for each
    // model as listed. The bodies are compared as text, so the order of the JSON keys counts too.
    EXPECT_EQ(ollama.requests(),
              (std::vector<SeenRequest>{
                  {"GET", "/api/ps", ""},
                  {"POST", "/api/generate", R"({"keep_alive":0,"model":"llama3:8b"})"},
                  {"POST", "/api/generate", R"({"keep_alive":0,"model":"qwen2:7b"})"},
              }));
    EXPECT_FALSE(fs::exists(dataHome.path() / "state")) << "nothing held, nothing written";
}

TEST_F(UnloadTest, OllamaWithNothingLoadedIsAskedNothingMore) {
    // An empty array, a null and a missing key all mean that nothing is loaded. The missing key is
    // accepted only in an otherwise harmless answer: the next but one test expects {"error":"no"}
    // to be reported as garbage.
    for (const char* body : {R"({"models":[]})", R"({"models":null})", "{}"}) {
        SCOPED_TRACE(body);
        FakeServer ollama;
        ollama.getJson("/api/ps", body);
        ollama.start();
        ollamaAt(ollama);
        table = {ollamaServe()};
        EXPECT_EQ(unload(), 0);
        EXPECT_EQ(out, "Ollama: nothing loaded\n");
        EXPECT_EQ(ollama.requests().size(), 1u);
    }
}

TEST_F(UnloadTest, OllamaThatRefusesOneModelIsReportedModelByModel) {
    FakeServer ollama;
    ollama.getJson("/api/ps", R"({"models":[{"name":"a"},{"name":"b"}]})");
    // Model a gets status 200 with an empty body, which is enough to count as unloaded; model b
    // gets 500. The exit status stays 0 because the server itself was reached.
    ollama.post("/api/generate", [](const SeenRequest& req, FakeResponse& res) {
        res.status = req.body.find("\"b\"") != std::string::npos ? 500 : 200;
    });
    ollama.start();
    ollamaAt(ollama);
    table = {ollamaServe()};
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(out, "Ollama: unloaded 1 of 2 models (a); not b: HTTP 500\n");
}

TEST_F(UnloadTest, GarbageAnswersAreReportedAndNothingIsUnloaded) {
    // The bodies go wrong at different depths: no JSON at all, a list that is a string, a name
    // that is a number, an entry that is no object, an array at the top, and an error in place of
    // the list. The last body is a proper empty list sent with status 500, so the status must be
    // looked at before the body is believed.
    const struct {
        const char* body;
        int status;
        const char* line;
    } cases[] = {
        {"<html>busy</html>", 200, "with something other than its list of loaded models"},
        {R"({"models":"lots"})", 200, "with something other than its list of loaded models"},
        {R"({"models":[{"name":5}]})", 200, "with something other than its list of loaded models"},
        {R"({"models":["llama3"]})", 200, "with something other than its list of loaded models"},
        {R"([{"name":"llama3"}])", 200, "with something other than its list of loaded models"},
        {R"({"error":"no"})", 200, "with something other than its list of loaded models"},
        {R"({"models":[]})", 500, "answered HTTP 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeServer ollama;
        ollama.getJson("/api/ps", c.body, c.status);
        ollama.start();
        ollamaAt(ollama);
        table = {ollamaServe()};
        EXPECT_EQ(unload(), 1) << "the only server could not be asked";
        EXPECT_THAT(out, HasSubstr(c.line));
        EXPECT_THAT(out, HasSubstr(ollama.address()));
        // One line in all: the failure is reported once, with no second line about models.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        EXPECT_EQ(ollama.requests().size(), 1u) << "no model was asked to unload";
    }
}

TEST_F(UnloadTest, AServerThatHangsIsReportedAndTheOthersStillAsked) {
    FakeServer ollama;
    // The handler waits inside the fake server until its destructor releases it, so the client has
    // to give up by itself, after the 300 ms read bound. The destructor releases the wait before
    // it stops the daemon; otherwise stopping would wait for a handler that never returns.
    ollama.get("/api/ps", ollama.hang());
    ollama.start();
    ollamaAt(ollama);
    FakeServer llama;
    llama.getJson("/models", R"({"data":[{"id":"m","status":{"value":"loaded"}}]})");
    llama.postJson("/models/unload", R"({"success":true})");
    llama.start();
    table = {ollamaServe(), llamaServer(llama.port())};

    EXPECT_EQ(unload(), 0) << "one server was reached";
    EXPECT_EQ(out, "Ollama: did not answer on " + ollama.address() +
                       " (timed out or closed before answering)\n"
                       "llama.cpp on " +
                       llama.address() + ": unloaded 1 model (m)\n");
    // The listing and one unload, so the silent server before it did not cut this one's turn
    // short.
    EXPECT_EQ(llama.requests().size(), 2u);
}

TEST_F(UnloadTest, AServerThatTricklesIsEndedByItsOverallBound) {
    FakeServer ollama;
    // One byte every 50 ms: no single read waits long enough to time out.
    ollama.get("/api/ps", ollama.trickle(std::chrono::milliseconds(50)));
    ollama.start();
    ollamaAt(ollama);
    // Lowered to keep the test quick, yet above the 300 ms read bound. At 50 ms a byte, some
    // sixteen bytes arrive before it ends the exchange, so the read bound is never reached. The
    // expected message repeats the 800.
    seams.bounds.perServer = std::chrono::milliseconds(800);
    table = {ollamaServe()};
    EXPECT_EQ(unload(), 1);
    EXPECT_EQ(out, "Ollama: did not answer on " + ollama.address() +
                       " (no answer within 800 ms in all)\n");
}

// The client's limits: an answer past the cap is cut and reported, a redirect is not followed
// (it could send the request anywhere), and a proxy named by the environment is not used for a
// server on this machine.
TEST_F(UnloadTest, AnswersAreCappedNotRedirectedAndNotProxied) {
    {
        FakeServer ollama;
        // 2 << 20 is 2,097,152 characters, twice the 1 MiB limit. The JSON is well formed, so size
        // alone can be the reason for turning it down.
        ollama.getJson("/api/ps",
                       R"({"models":[{"name":")" + std::string(2 << 20, 'x') + R"("}]})");
        ollama.start();
        ollamaAt(ollama);
        table = {ollamaServe()};
        EXPECT_EQ(unload(), 1);
        EXPECT_EQ(out, "Ollama: did not answer on " + ollama.address() +
                           " (its answer was larger than 1 MiB)\n");
    }
    {
        // Answers a valid empty list, so a followed redirect would show as "nothing loaded" with
        // status 0, as well as in this server's record. It is declared before the redirecting
        // server, whose handler refers to it, and so outlives it.
        FakeServer elsewhere;
        elsewhere.getJson("/api/ps", R"({"models":[]})");
        elsewhere.start();
        FakeServer ollama;
        ollama.get("/api/ps", [&](const auto&, FakeResponse& res) {
            // A 307 asks the client to repeat the same method and body at the new address, so
            // following one on an unload request would send that request elsewhere.
            res.status = 307;
            res.headers.emplace_back("Location", "http://" + elsewhere.address() + "/api/ps");
        });
        ollama.start();
        ollamaAt(ollama);
        table = {ollamaServe()};
        EXPECT_EQ(unload(), 1);
        EXPECT_THAT(out, HasSubstr("answered HTTP 307"));
        EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was followed";
    }
    {
        FakeServer proxy;
        // It has no handlers: a request that came through it would be recorded and answered 404,
        // failing the checks on both the output and the record.
        proxy.start();
        FakeServer ollama;
        ollama.getJson("/api/ps", R"({"models":[]})");
        ollama.start();
        ollamaAt(ollama);
        table = {ollamaServe()};
        // These go into the test process's own environment, not into seams.environment, because
        // that is where an HTTP library would look for a proxy. Both spellings are set, so neither
        // is missed.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::setenv(name, ("http://" + proxy.address()).c_str(), 1);
        }
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        // The status is kept so that the variables can be removed before anything is checked. They
        // belong to the whole process and would otherwise reach the tests that run after this one.
        const int status = unload();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "Ollama: nothing loaded\n");
        EXPECT_TRUE(proxy.requests().empty()) << "the request went through the proxy";
    }
}

// A listener whose queue is full drops new connection requests, as a machine that has gone away
// does: the connection bound ends the wait.
TEST_F(UnloadTest, AServerThatNeverAcceptsIsCutAtTheConnectionBound) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Even with a backlog of 0, Linux lets a connection complete into the queue, so the listener
    // still has to be filled before it drops new requests.
    ASSERT_EQ(listen(listener, 0), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Fill the queue, which is never accepted from.
    std::vector<int> queued;
    // Four are more than the queue holds. The sockets are non-blocking because connect() would
    // otherwise wait here for the ones that do not fit.
    for (int i = 0; i < 4; ++i) {
        queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    seams.environment["OLLAMA_HOST"] = where;
    table = {ollamaServe()};
    EXPECT_EQ(unload(), 1);
    EXPECT_EQ(out, "Ollama: did not answer on " + where + " (no connection within 500 ms)\n");
    // Closed only after the run: the queue has to stay full while the command tries to connect.
    for (int fd : queued) {
        close(fd);
    }
    close(listener);
}

TEST_F(UnloadTest, ExitsOneOnlyWhenNoRunningServerCouldBeReached) {
    const int closed = closedPort();
    seams.environment["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(closed);
    // The MLX server is running but counts neither as reached nor as failed, so the refused Ollama
    // connection alone decides the status of 1.
    table = {ollamaServe(), mlxServer()};
    EXPECT_EQ(unload(), 1) << out;
    EXPECT_EQ(out, "Ollama: did not answer on 127.0.0.1:" + std::to_string(closed) +
                       " (no connection)\n"
                       "MLX LM Server: running; it cannot unload models\n");

    table = {mlxServer()};
    EXPECT_EQ(unload(), 0) << "the MLX server is reported, there is nothing to reach";
    EXPECT_EQ(out, "MLX LM Server: running; it cannot unload models\n");

    // A client command and a server process that has already exited: neither is a running server,
    // so there is nothing to fail on and the status is 0.
    table = {row(5000, "ollama", "ollama run llama3"), row(5001, "ollama", "ollama serve", 'Z')};
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(out, "No listed AI server is running; nothing to unload.\n");
}

TEST_F(UnloadTest, LlamaServerRouterUnloadsWhatIsLoadedOrLoading) {
    FakeServer llama;
    // Of the four states, "loaded" and "loading" lead to an unload request, while "unloaded" and
    // "sleeping" are left alone. The first id holds a slash and colons to show that it is sent
    // back exactly as listed.
    llama.getJson("/models", R"({"data":[
        {"id":"ggml-org/gemma-3-4b-it-GGUF:Q4_K_M","status":{"value":"loaded","args":[]}},
        {"id":"idle.gguf","status":{"value":"unloaded"}},
        {"id":"qwen.gguf","status":{"value":"loading"}},
        {"id":"asleep.gguf","status":{"value":"sleeping"}}]})");
    llama.postJson("/models/unload", R"({"success":true})");
    llama.start();
    // The router's own instance for a loaded model is a llama-server too; only the router is
    // asked.
    table = {
        llamaServer(llama.port(), 4200),
        row(4201, "llama-server", "llama-server -m /srv/models/q.gguf --port 39001", 'S', 4200)};

    // The second row names the first as its parent and has a port of its own, 39001. Had it been
    // asked as well, it would have added a line to the output, which is compared whole.
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(out, "llama.cpp on " + llama.address() +
                       ": unloaded 2 models (ggml-org/gemma-3-4b-it-GGUF:Q4_K_M, qwen.gguf)\n");
    EXPECT_EQ(llama.requests(),
              (std::vector<SeenRequest>{
                  {"GET", "/models", ""},
                  {"POST", "/models/unload", R"({"model":"ggml-org/gemma-3-4b-it-GGUF:Q4_K_M"})"},
                  {"POST", "/models/unload", R"({"model":"qwen.gguf"})"},
              }));
}

TEST_F(UnloadTest, ASingleModelLlamaServerIsReportedAsUnableToUnload) {
    // Two answers that lead to the same report: a list whose entry has no status, and a 404 for
    // the path. Neither is treated as a failure, so the exit status is 0 and no unload request
    // follows.
    const struct {
        const char* body;
        int status;
    } cases[] = {
        {R"({"object":"list","data":[{"id":"model.gguf","object":"model"}]})", 200},
        {R"({"error":{"code":404}})", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeServer llama;
        llama.getJson("/models", c.body, c.status);
        llama.start();
        table = {row(4200, "llama-server",
                     "llama-server -m /m.gguf --port=" + std::to_string(llama.port()))};
        EXPECT_EQ(unload(), 0);
        EXPECT_EQ(out, "llama.cpp on " + llama.address() +
                           ": runs a single model, which it cannot unload without stopping; left "
                           "running\n");
        EXPECT_EQ(llama.requests().size(), 1u);
    }
}

// Where the checker keeps its state, a server that dropped models counts as an unload of its
// kind; one that answered but could not, or had nothing loaded, does not.
TEST_F(UnloadTest, OnlyServersThatDroppedModelsAreCountedAsUnloads) {
    // Made beforehand because a run does not create it: the first test unloads two models and
    // still finds no such directory.
    fs::create_directories(dataHome.path() / "state");
    FakeServer ollama;
    ollama.getJson("/api/ps", R"({"models":[{"name":"llama3:8b","model":"llama3:8b"}]})");
    ollama.postJson("/api/generate", R"({"model":"x","done":true,"done_reason":"unload"})");
    ollama.start();
    ollamaAt(ollama);
    FakeServer llama;
    llama.getJson("/models", R"({"object":"list","data":[{"id":"model.gguf","object":"model"}]})");
    llama.start();
    table = {ollamaServe(), row(4200, "llama-server",
                                "llama-server -m /m.gguf --port=" + std::to_string(llama.port()))};

    ASSERT_EQ(unload(), 0) << err;
    // The fake server goes on listing its model after the first run, so the second unloads it
    // again. The count of 2 below shows that a run adds to the stored number instead of replacing
    // it.
    ASSERT_EQ(unload(), 0) << err;
    const EventCounters::Counts counts = EventCounters::read(dataHome.path());
    EXPECT_EQ(counts.unloads.of("ollama"), 2u) << out;
    EXPECT_EQ(counts.unloads.of("llama-server"), 0u);
    EXPECT_EQ(counts.eases, EventCounters::ByKind{});
}

TEST_F(UnloadTest, LmStudioIsAskedThroughLmsOnTheSearchPath) {
    // The scripts write their arguments here, one to a line. They learn the path from LMS_LOG, so
    // the log also shows that the given environment reaches the child process.
    const fs::path log = bin.path() / "argv.log";
    seams.environment["LMS_LOG"] = log.string();
    // Success, where the script's own output is quoted in the report; a failure, where its exit
    // status is; and a script that outlasts the 2 s bound. There, exec puts the sleeper in the
    // shell's place, so ending the child ends the sleep too. It is called by its full path because
    // PATH holds just the test's directory.
    const struct {
        std::string script;
        int status;
        std::string line;
    } cases[] = {
        {"printf '%s\\n' \"$@\" > \"$LMS_LOG\"\necho 'Unloaded 2 models.'\n", 0,
         "LM Studio: asked lms to unload every model (lms: Unloaded 2 models.)\n"},
        {"printf '%s\\n' \"$@\" > \"$LMS_LOG\"\nexit 3\n", 1,
         "LM Studio: lms unload --all failed (exit status 3)\n"},
        {"printf '%s\\n' \"$@\" > \"$LMS_LOG\"\nexec /bin/sleep 30\n", 1,
         "LM Studio: lms unload --all did not finish within 2 s and was ended\n"},
    };
    table = {lmStudioService()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Without this, a case whose script never ran could pass on the log left by the one
        // before.
        fs::remove(log);
        writeLms(c.script);
        EXPECT_EQ(unload(), c.status);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(vorlix::testing::readFileText(log), "unload\n--all\n");
    }

    // LM Studio is the only server in the table, so having no way to ask it means none was
    // reached, and the status is 1.
    fs::remove(bin.path() / "lms");
    EXPECT_EQ(unload(), 1);
    EXPECT_EQ(out, "LM Studio: lms not found on the search path (nor in ~/.lmstudio/bin)\n");

    // Where LM Studio itself puts it, when the search path does not name it.
    const fs::path own = homeDir.path() / ".lmstudio/bin/lms";
    // This script prints nothing to its standard output, so the report ends without the part in
    // brackets that quotes lms.
    vorlix::testing::writeFile(own, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$LMS_LOG\"\n");
    fs::permissions(own, fs::perms::owner_all);
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(out, "LM Studio: asked lms to unload every model\n");
}

TEST(UnloadServersTest, OllamaHostAsOllamaReadsIt) {
    const struct {
        std::optional<std::string> value;
        Endpoint expected;
    } cases[] = {
        {std::nullopt, {"127.0.0.1", 11434, ""}},
        {"", {"127.0.0.1", 11434, ""}},
        {"0.0.0.0", {"127.0.0.1", 11434, ""}},
        {"0.0.0.0:11500", {"127.0.0.1", 11500, ""}},
        {"localhost:1234", {"localhost", 1234, ""}},
        {"http://127.0.0.1:1234/", {"127.0.0.1", 1234, ""}},
        {"http://10.0.0.5", {"10.0.0.5", 11434, ""}},
        {":8000", {"127.0.0.1", 8000, ""}},
        {"[::1]:9000", {"::1", 9000, ""}},
        {"::1", {"::1", 11434, ""}},
        {"[::]:9000", {"127.0.0.1", 9000, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        Subprocess::Environment env;
        // Leaves the variable out altogether for the first case, which is not the same input as an
        // empty value.
        if (c.value) {
            env["OLLAMA_HOST"] = *c.value;
        }
        EXPECT_EQ(UnloadServers::ollamaEndpoint(env), c.expected);
    }
    // An https address, a port that is no number, one above 65535 and a host with a space: each
    // gives an endpoint that is not usable, with no quiet return to the default.
    for (const char* bad : {"https://box:443", "box:port", "box:99999", "bad host"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UnloadServers::ollamaEndpoint({{"OLLAMA_HOST", bad}}).usable());
    }
}

TEST(UnloadServersTest, LlamaServerAddressFromItsCommandLine) {
    const struct {
        const char* commandLine;
        Endpoint expected;
    } cases[] = {
        {"llama-server", {"127.0.0.1", 8080, ""}},
        {"llama-server -m /models/port-9000.gguf", {"127.0.0.1", 8080, ""}},
        {"llama-server --port 9000", {"127.0.0.1", 9000, ""}},
        {"llama-server --port=9001 --ctx-size 4096", {"127.0.0.1", 9001, ""}},
        {"llama-server --host 0.0.0.0 --port 8081", {"127.0.0.1", 8081, ""}},
        {"llama-server --host 192.168.1.2", {"192.168.1.2", 8080, ""}},
        {"llama-server --host=::1 --port 1", {"::1", 1, ""}},
        {"llama-server --port 1 --port 2", {"127.0.0.1", 2, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(UnloadServers::llamaServerEndpoint(c.commandLine), c.expected);
    }
    // Missing values, ports that are no number or out of range, and a socket path as the host.
    // None falls back to 8080, where a different server might be listening.
    for (const char* bad :
         {"llama-server --port", "llama-server --port abc", "llama-server --port 70000",
          "llama-server --port -1", "llama-server --host /run/llama.sock", "llama-server --host"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UnloadServers::llamaServerEndpoint(bad).usable());
    }
    // An IPv6 address is put in brackets in the text form, as its own colons would otherwise run
    // into the one before the port.
    EXPECT_EQ((Endpoint{"::1", 8080, ""}).text(), "[::1]:8080");
}

TEST(UnloadServersTest, FindsOneEntryPerServerInAFixedOrder) {
    // The kinds stand here in nearly the reverse of the expected order, so the result cannot
    // simply follow the table.
    const std::vector<ProcessInfo> table = {
        mlxServer(10),
        lmStudioService(11),
        llamaServer(9000, 12),
        llamaServer(9001, 13),
        llamaServer(9000, 14),
        row(15, "ollama", "/usr/bin/ollama runner --model x"),
        ollamaServe(16),
        row(17, "lm-studio", "/opt/LM-Studio/lm-studio --type=renderer"),
        row(18, "llama-server", "llama-server --port 9002", 'Z'),
    };
    const auto found = UnloadServers::find(table, {});
    // Nine rows give five entries: the two servers on port 9000 become one, while the runner, the
    // renderer process and the exited server are dropped.
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].kind, Kind::ollama);
    EXPECT_EQ(found[0].pids, std::vector<pid_t>{16});
    EXPECT_EQ(found[0].endpoint.text(), "127.0.0.1:11434");
    EXPECT_EQ(found[1].kind, Kind::llamaServer);
    EXPECT_EQ(found[1].endpoint.port, 9000);
    // Rows 12 and 14 lead to the same endpoint, so they share an entry that keeps both pids and
    // the server is asked once.
    EXPECT_EQ(found[1].pids, (std::vector<pid_t>{12, 14}));
    EXPECT_EQ(found[2].endpoint.port, 9001);
    EXPECT_EQ(found[3].kind, Kind::lmStudio);
    EXPECT_EQ(found[3].pids, std::vector<pid_t>{11});
    EXPECT_EQ(found[4].kind, Kind::mlx);
}

} // namespace
} // namespace vorlix::checker::testing
