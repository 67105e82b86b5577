// A real Prometheus (Debian's) scrapes the real program: `vorlix serve` on the loopback and
// `vorlix serve --listen 127.0.0.2:… --token-file …` with the token it sends from a
// credentials_file, the same listener with a wrong token and with none, and a real node_exporter
// that reads the textfile the real agent (`vorlix watch --textfile`) keeps. The series are read
// back through Prometheus's HTTP API, so what is checked is what Prometheus made of the
// exposition: the odd server label must come back byte for byte.
//
// Everything runs on free loopback ports with a storage directory of its own, with bounded
// waits, and is killed at the end.

#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "support/TestSupport.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// The held server's label as the checker would have written it into the heat state.
const std::string oddLabel = "we\"ird\\la\nbel \xC3\xBC \xE6\x97\xA5";
constexpr std::string_view token = "dG9rZW4tZm9yLXByb21ldGhldXMtdGVzdA";

// A port that was free a moment ago (the kernel hands out another next time).
int freePort(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(at.sin_port);
}

// A program started by the test, killed with it. Standard error goes to a log file; the first
// line of standard output can be read (the serve command names its port there).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          fs::path log)
        : log_(std::move(log)) {
        vorlix::testing::SpawnStrings envp = vorlix::testing::SpawnStrings::environment(env);
        vorlix::testing::SpawnStrings argp(argv);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, argp.get(), envp.get()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The first line of its output; empty when it ended without one (10 s at most).
    std::string firstLine() {
        std::string line;
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            char c;
            const ssize_t got = ::read(out_, &c, 1);
            if (got == 1) {
                if (c == '\n') {
                    return line;
                }
                line += c;
            } else if (got == 0) {
                return line;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return line;
    }

    std::string log() const { return readFileText(log_); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 300; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

private:
    fs::path log_;
    pid_t pid_ = -1;
    int out_ = -1;
};

int portOf(const std::string& line) {
    // "Serving the live dashboard on http://ADDRESS:PORT ..."
    const std::size_t scheme = line.find("http://");
    if (scheme == std::string::npos) {
        return 0;
    }
    const std::size_t colon = line.find(':', scheme + 7);
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// GET with libcurl; the status (0 when nothing answered) and the body.
std::pair<long, std::string> get(const std::string& url,
                                 const std::vector<std::string>& headers = {}) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_slist* list = nullptr;
    for (const std::string& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return {status, body};
}

std::optional<fs::path> program(const char* name) {
    return SearchPath::findProgram(name, {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
}

class RealPrometheus : public ::testing::Test {
protected:
    void SetUp() override {
        prometheus_ = program("prometheus");
        nodeExporter_ = program("prometheus-node-exporter");
        promtool_ = program("promtool");
        if (!prometheus_ || !nodeExporter_ || !promtool_) {
            GTEST_SKIP() << "prometheus, promtool or prometheus-node-exporter is not installed "
                            "(scripts/install-deps.sh installs them)";
        }
        const fs::path home = dir_ / "home";
        const fs::path data = dir_ / "data";
        writeFile(home / ".keep", "");
        const std::string now = RelativeTime::formatISO(std::chrono::system_clock::now());
        // A check that has just run, holding a server with an odd label since 2020.
        json paused = json::array({{{"label", oddLabel},
                                    {"pid", 4242},
                                    {"pausedAt", "2020-01-01T00:00:00.000Z"},
                                    {"reason", "load"}}});
        writeFile(data / "state" / "heat-state.json",
                  json{{"lastCheck", now}, {"hot", true}, {"paused", paused}}.dump());
        // What the checker counted so far: three Ollama holds, two reliefs (4 s and 40 s).
        writeFile(data / "state" / "counters.json",
                  json{{"holds", {{"ollama", 3}}},
                       {"relief", {{"buckets", {1, 0, 0, 0, 1, 0, 0, 0}}, {"sum", 44.0}}}}
                      .dump());
        tokenFile_ = dir_ / "token";
        writeFile(tokenFile_, std::string(token) + "\n");
        ::chmod(tokenFile_.c_str(), 0600);
        wrongFile_ = dir_ / "wrong";
        writeFile(wrongFile_, "not-the-token\n");
        ::chmod(wrongFile_.c_str(), 0600);
        env_ = {{"HOME", home.string()},
                {"VORLIX_HOME", data.string()},
                {"PATH", "/usr/bin:/bin"},
                {"VORLIX_DASHBOARD_PORT", "0"}};
    }

    std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& name) {
        return std::make_unique<Child>(argv, env, dir_ / (name + ".log"));
    }

    // Prometheus's answer to an instant query: the result vector, empty when none.
    json query(const std::string& expression) const {
        CURL* curl = curl_easy_init();
        char* escaped = curl_easy_escape(curl, expression.c_str(), 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(prometheusPort_) +
                                "/api/v1/query?query=" + escaped;
        curl_free(escaped);
        curl_easy_cleanup(curl);
        const auto [status, body] = get(url);
        if (status != 200) {
            return json::array();
        }
        const json answer = json::parse(body, nullptr, false);
        if (!answer.is_object() || answer.value("status", "") != "success") {
            return json::array();
        }
        return answer["data"]["result"];
    }

    // Waits (30 s at most) until the query has a result and `accept` takes it.
    json await(const std::string& expression, const std::function<bool(const json&)>& accept) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        json result;
        while (std::chrono::steady_clock::now() < until) {
            result = query(expression);
            if (!result.empty() && accept(result)) {
                return result;
            }
            std::this_thread::sleep_for(250ms);
        }
        return result;
    }

    static std::string valueOf(const json& series) { return series["value"][1].get<std::string>(); }

    TempDir dir_;
    std::optional<fs::path> prometheus_, nodeExporter_, promtool_;
    fs::path tokenFile_, wrongFile_;
    std::map<std::string, std::string> env_;
    int prometheusPort_ = 0;
};

TEST_F(RealPrometheus, ScrapesTheLoopbackTheTokenListenerAndTheAgentsTextfile) {
    // The dashboard on the loopback, and the token listener on another loopback address.
    auto loopback = start({VORLIX_CHECKER_PROGRAM, "serve"}, env_, "serve-loopback");
    const int loopbackPort = portOf(loopback->firstLine());
    auto listener = start({VORLIX_CHECKER_PROGRAM, "serve", "--listen", "127.0.0.2:0",
                           "--token-file", tokenFile_.string()},
                          env_, "serve-token");
    const int listenerPort = portOf(listener->firstLine());
    ASSERT_GT(loopbackPort, 0) << loopback->log();
    ASSERT_GT(listenerPort, 0) << listener->log();

    // The agent alone, observing only, with a data home of its own (it writes its state), keeps
    // the textfile; node_exporter reads only that.
    const fs::path textfiles = dir_ / "textfiles";
    fs::create_directories(textfiles);
    ::chmod(textfiles.c_str(), 0755);
    std::map<std::string, std::string> agentEnv = env_;
    agentEnv["VORLIX_HOME"] = (dir_ / "agent-data").string();
    auto agent =
        start({VORLIX_CHECKER_PROGRAM, "watch", "--dry-run", "--textfile", textfiles.string()},
              agentEnv, "agent");
    const int nodePort = freePort("127.0.0.1");
    auto node = start({nodeExporter_->string(),
                       "--web.listen-address=127.0.0.1:" + std::to_string(nodePort),
                       "--collector.disable-defaults", "--collector.textfile",
                       "--collector.textfile.directory=" + textfiles.string()},
                      {{"PATH", "/usr/bin:/bin"}}, "node-exporter");

    const std::string scrapeUrl = "127.0.0.2:" + std::to_string(listenerPort);
    const std::string config = "global:\n"
                               "  scrape_interval: 1s\n"
                               "  scrape_timeout: 1s\n"
                               "scrape_configs:\n"
                               "  - job_name: loopback\n"
                               "    static_configs: [{targets: ['127.0.0.1:" +
                               std::to_string(loopbackPort) +
                               "']}]\n"
                               "  - job_name: token\n"
                               "    authorization: {type: Bearer, credentials_file: '" +
                               tokenFile_.string() +
                               "'}\n"
                               "    static_configs: [{targets: ['" +
                               scrapeUrl +
                               "']}]\n"
                               "  - job_name: wrong_token\n"
                               "    authorization: {type: Bearer, credentials_file: '" +
                               wrongFile_.string() +
                               "'}\n"
                               "    static_configs: [{targets: ['" +
                               scrapeUrl +
                               "']}]\n"
                               "  - job_name: no_token\n"
                               "    static_configs: [{targets: ['" +
                               scrapeUrl +
                               "']}]\n"
                               "  - job_name: node\n"
                               "    static_configs: [{targets: ['127.0.0.1:" +
                               std::to_string(nodePort) + "']}]\n";
    writeFile(dir_ / "prometheus.yml", config);
    prometheusPort_ = freePort("127.0.0.1");
    auto server = start(
        {prometheus_->string(), "--config.file=" + (dir_ / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort_), "--log.level=warn"},
        {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}}, "prometheus");

    const auto dump = [&] {
        return "prometheus:\n" + server->log() + "\nnode_exporter:\n" + node->log() + "\nagent:\n" +
               agent->log() + "\ntargets:\n" +
               get("http://127.0.0.1:" + std::to_string(prometheusPort_) + "/api/v1/targets")
                   .second;
    };
    const json up = await("up", [](const json& result) { return result.size() == 5; });
    std::map<std::string, std::string> upByJob;
    for (const json& series : up) {
        upByJob[series["metric"]["job"].get<std::string>()] = valueOf(series);
    }
    EXPECT_EQ(upByJob["loopback"], "1") << dump();
    EXPECT_EQ(upByJob["token"], "1") << dump();
    EXPECT_EQ(upByJob["wrong_token"], "0") << "a wrong token gets nothing";
    EXPECT_EQ(upByJob["no_token"], "0") << "no token gets nothing";
    EXPECT_EQ(upByJob["node"], "1") << dump();

    // The held server with its label as the checker wrote it, from both listeners.
    const json held = await(R"(vorlix_server_state{state="held",kind="other"} == 1)",
                            [](const json& result) { return result.size() == 2; });
    ASSERT_EQ(held.size(), 2u) << dump();
    for (const json& series : held) {
        EXPECT_EQ(series["metric"]["label"].get<std::string>(), oddLabel);
    }
    const json heldFor = query(R"(vorlix_server_held_seconds{job="token"})");
    ASSERT_EQ(heldFor.size(), 1u);
    EXPECT_GT(std::stod(valueOf(heldFor[0])), 1.5e8) << "held since 2020";
    // Nothing came through the jobs without the token.
    EXPECT_TRUE(query(R"(vorlix_build_info{job=~"wrong_token|no_token"})").empty());
    EXPECT_EQ(valueOf(query(R"(vorlix_overloaded{job="token"})").at(0)), "1");
    // A counter by kind and the histogram, as Prometheus parsed them from OpenMetrics.
    const json holds = query(R"(vorlix_holds_total{job="token"})");
    std::map<std::string, std::string> holdsByKind;
    for (const json& series : holds) {
        holdsByKind[series["metric"]["kind"].get<std::string>()] = valueOf(series);
    }
    EXPECT_EQ(holdsByKind["ollama"], "3") << dump();
    EXPECT_EQ(holdsByKind["mlx"], "0");
    EXPECT_EQ(holds.size(), 5u) << "one series per kind";
    const json reliefCount = query(R"(vorlix_relief_seconds_count{job="token"})");
    ASSERT_EQ(reliefCount.size(), 1u) << dump();
    EXPECT_EQ(valueOf(reliefCount[0]), "2");
    const json slowReliefs = query(R"(vorlix_relief_seconds_bucket{job="token",le=~"30(\\.0)?"})");
    ASSERT_EQ(slowReliefs.size(), 1u) << "the bound as Prometheus keeps it: " << dump();
    EXPECT_EQ(valueOf(slowReliefs[0]), "1");
    const json median =
        query(R"(histogram_quantile(0.5, vorlix_relief_seconds_bucket{job="loopback"}))");
    ASSERT_EQ(median.size(), 1u) << dump();
    EXPECT_EQ(valueOf(median[0]), "5") << "half the reliefs came within the first bucket";

    // The agent's textfile through node_exporter: its figures, read without an error.
    const json fromNode = await(R"(vorlix_build_info{job="node"})",
                                [](const json& result) { return result.size() == 1; });
    ASSERT_EQ(fromNode.size(), 1u) << dump();
    const json textfileErrors = query(R"(node_textfile_scrape_error{job="node"})");
    ASSERT_EQ(textfileErrors.size(), 1u) << dump();
    EXPECT_EQ(valueOf(textfileErrors[0]), "0");
    EXPECT_FALSE(query(R"(vorlix_protection_enabled{job="node"})").empty());

    // promtool's own linter passes what the program serves, in both formats' text form.
    const auto [status, exposition] =
        get("http://127.0.0.1:" + std::to_string(loopbackPort) + "/metrics");
    ASSERT_EQ(status, 200);
    writeFile(dir_ / "exposition.txt", exposition);
    Subprocess::Options options;
    options.capturedStream = Subprocess::Options::Stream::both;
    options.timeout = std::chrono::seconds(30);
    const Subprocess::Result lint =
        Subprocess::run("/bin/sh",
                        {"-c", "exec \"$0\" check metrics < \"$1\"", promtool_->string(),
                         (dir_ / "exposition.txt").string()},
                        options);
    EXPECT_TRUE(lint.succeeded()) << lint.output;
    EXPECT_EQ(lint.output, "");
}

} // namespace
} // namespace vorlix::testing
