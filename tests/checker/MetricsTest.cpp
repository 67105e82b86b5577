// The metrics exposition: what it says of the state files, how it writes what a scraper must
// read back exactly (labels with quotes, backslashes, line feeds, UTF-8 and broken bytes), that it
// stays small with thousands of servers, and what the two formats differ in. Checked by the real
// promtool where the format's rules matter.

#include "vorlix/dashboard/Metrics.hpp"
#include "DashboardTestSupport.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace vorlix::checker::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using vorlix::testing::writeFile;

// Every sample line as name{labels} -> value text.
std::map<std::string, std::string> samples(const std::string& exposition) {
    // A series written twice would overwrite itself here without notice, so this map cannot show
    // duplicates; promtool's verdict is what covers them.
    std::map<std::string, std::string> found;
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The split is at the last space because label values may contain spaces themselves, as in
        // label="we\"ird\\la\nbel ü". The value after it never does.
        const std::size_t space = line.rfind(' ');
        found[line.substr(0, space)] = line.substr(space + 1);
    }
    return found;
}

// promtool's verdict on an exposition in the text format: its exit status and what it said.
std::optional<Outcome> promtoolCheck(const std::string& exposition, const fs::path& dir) {
    // Only the system directories are searched, whatever PATH the test run has. An empty result
    // means the tool is not there, which callers must tell apart from a failed check.
    const std::optional<fs::path> promtool =
        SearchPath::findProgram("promtool", {{"PATH", "/usr/bin:/bin"}});
    if (!promtool) {
        return std::nullopt;
    }
    const fs::path file = dir / "exposition.txt";
    writeFile(file, exposition);
    Subprocess::Options options;
    options.capturedStream = Subprocess::Options::Stream::both;
    options.timeout = std::chrono::seconds(30);
    // promtool reads the exposition from standard input, hence the shell for the redirection. Both
    // paths are passed as $0 and $1 and stay quoted, so spaces in them do no harm, and exec makes
    // the exit status promtool's own.
    const Subprocess::Result result = Subprocess::run(
        "/bin/sh", {"-c", "exec \"$0\" check metrics < \"$1\"", promtool->string(), file.string()},
        options);
    // A run that ended without an exit status becomes -1, so it cannot pass for the 0 the tests
    // expect. Both output streams are already merged into the first text.
    return Outcome{result.exitStatus.value_or(-1), result.output, ""};
}

class MetricsExposition : public CheckerTest {
protected:
    // Builds the input of render in memory, without gather and without files, so tests can add odd
    // labels, pressure or GPUs directly. Pressure and GPUs start out empty.
    Metrics::Snapshot snapshot() const {
        Metrics::Snapshot s;
        s.now = now;
        s.version = "1.2.3";
        s.state = HeatState::parse(fixtureHeatState(now));
        return s;
    }
};

TEST_F(MetricsExposition, SaysWhatTheStateFilesAndTheLiveSampleSay) {
    writeFile(stateFile("heat-state.json"), fixtureHeatState(now));
    writeFile(
        stateFile("throttle.json"),
        R"({"level": 0.5, "dryRun": false, "targets": [{"label": "llama-server"}, {"label": "mlx"}]})");
    // The disabledAt entry is what turns protection off for this test: it makes
    // vorlix_protection_enabled 0 below, while the service file still makes the agent count as
    // installed.
    writeFile(stateFile("managed.json"), R"({"disabledAt": "2025-03-14T09:00:00Z"})");
    writeFile(serviceFile(), "[Service]\nExecStart=/opt/vorlix/bin/vorlix watch --dry-run\n");
    // The kernel gives averages in percent and totals in microseconds. The exposition uses ratios
    // and seconds, so avg10=12.50 must come out as 0.125 and total=2500000 as 2.5.
    writeFile(dir_ / "proc" / "pressure" / "memory",
              "some avg10=12.50 avg60=3.00 avg300=1.00 total=2500000\n"
              "full avg10=5.00 avg60=1.00 avg300=0.50 total=1000000\n");
    writeFile(dir_ / "proc" / "pressure" / "cpu",
              "some avg10=40.00 avg60=3.00 avg300=1.00 total=7000000\n"
              "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    // Ollama's server runs; its client of the same name says nothing of a server; llama-server's
    // server is eased on record but no longer runs.
    writeFile(dir_ / "proc" / "5101" / "cmdline",
              std::string("/usr/local/bin/ollama\0serve\0", 28));
    // Arguments in a cmdline file are separated by NUL bytes. The explicit length, 18 here for 6 +
    // 3 + 6 letters and three NULs, keeps them; without it the string would end after the
    // program's name.
    writeFile(dir_ / "proc" / "5102" / "cmdline", std::string("ollama\0run\0llama3\0", 18));
    ScriptedHost host;
    // Goes the whole way from files to text. The proc root is the test's own directory, so the
    // processes and pressure of the machine running the test have no influence.
    const std::string text =
        Metrics::render(Metrics::gather(dataHome(), unitDirectory(), now, host, dir_ / "proc"),
                        Metrics::Format::text);
    const auto found = samples(text);

    // These series must be present with exactly this text, but others may appear as well. Swap is
    // converted with 1024 * 1024 bytes to the megabyte: 2048 MB is 2147483648.
    const std::map<std::string, std::string> expected = {
        {"vorlix_protection_enabled", "0"},
        {"vorlix_agent_installed", "1"},
        // Protection off: the checks only observe, as the panel says.
        {"vorlix_observe_only", "1"},
        {"vorlix_state_readable", "1"},
        {"vorlix_overloaded", "1"},
        {"vorlix_last_check_age_seconds", "20"},
        // Live: 3.0 on 4 cores, 2048 MB of swap at 25 percent.
        {"vorlix_load1", "3"},
        {"vorlix_cpus", "4"},
        {"vorlix_load1_per_core", "0.75"},
        {"vorlix_swap_used_bytes", "2147483648"},
        {"vorlix_swap_used_ratio", "0.25"},
        {R"(vorlix_pressure_avg10_ratio{resource="memory",level="some"})", "0.125"},
        {R"(vorlix_pressure_avg10_ratio{resource="memory",level="full"})", "0.05"},
        {R"(vorlix_pressure_avg10_ratio{resource="cpu",level="some"})", "0.4"},
        {R"(vorlix_pressure_stalled_seconds_total{resource="memory",level="some"})", "2.5"},
        {R"(vorlix_pressure_stalled_seconds_total{resource="memory",level="full"})", "1"},
        {R"(vorlix_server_state{kind="ollama",label="ollama",state="running"})", "1"},
        {R"(vorlix_server_state{kind="llama-server",label="llama-server",state="running"})", "0"},
        {R"(vorlix_server_state{kind="mlx",label="mlx",state="running"})", "0"},
        {R"(vorlix_servers{state="running"})", "1"},
        {R"(vorlix_server_state{kind="ollama",label="ollama",state="held"})", "1"},
        {R"(vorlix_server_state{kind="ollama",label="ollama",state="slowed"})", "0"},
        {R"(vorlix_server_state{kind="llama-server",label="llama-server",state="slowed"})", "1"},
        {R"(vorlix_server_state{kind="llama-server",label="llama-server",state="not_eased"})", "1"},
        {R"(vorlix_server_state{kind="mlx",label="mlx",state="slowed"})", "1"},
        {R"(vorlix_server_state{kind="lmstudio",label="lmstudio",state="held"})", "0"},
        // Held for three minutes.
        {R"(vorlix_server_held_seconds{kind="ollama",label="ollama"})", "180"},
        {R"(vorlix_servers{state="held"})", "1"},
        {R"(vorlix_servers{state="slowed"})", "2"},
        {R"(vorlix_set_aside_processes{acknowledged="false"})", "1"},
        {R"(vorlix_set_aside_processes{acknowledged="true"})", "1"},
        {"vorlix_metrics_servers_omitted", "0"},
    };
    for (const auto& [series, value] : expected) {
        auto at = found.find(series);
        // The assertion stops the test before a missing series would make the next line
        // dereference the end iterator.
        ASSERT_NE(at, found.end()) << series << " missing from\n" << text;
        EXPECT_EQ(at->second, value) << series;
    }
    // The system-wide CPU "full" line is always zero and says nothing; io has no file here.
    EXPECT_THAT(text, Not(HasSubstr(R"(resource="cpu",level="full")")));
    EXPECT_THAT(text, Not(HasSubstr(R"(resource="io")")));
    // No pid and no command line ever becomes a label.
    EXPECT_THAT(text, Not(HasSubstr("4242")));
    EXPECT_THAT(text, Not(HasSubstr("onerror")));
    // The state holds no GPU reading here, so not even a HELP or TYPE line may mention one.
    EXPECT_THAT(text, Not(HasSubstr("gpu")));
}

TEST_F(MetricsExposition, TheCheckersGpuReadingInBaseUnitsAndASleepingGpuAsUnknown) {
    nlohmann::json heat = nlohmann::json::parse(fixtureHeatState(now));
    // Added to the fixture as raw JSON, in the form the state file has on disk, so the reading of
    // these keys is tested too. The sleeping device has an id and a driver but no figures.
    heat["lastMetrics"]["gpu"] = {
        {"devices",
         {{{"id", "0000:03:00.0"},
           {"driver", "amdgpu"},
           {"busyPct", 75.0},
           {"vramUsedMB", 6144.0},
           {"vramTotalMB", 8192.0}},
          {{"id", "0000:01:00.0"}, {"driver", "nvidia"}, {"asleep", true}}}},
        {"servers", {{{"label", "ollama"}, {"device", "0000:03:00.0"}, {"vramMB", 4096.0}}}}};
    writeFile(stateFile("heat-state.json"), heat.dump());
    ScriptedHost host;
    const std::string text =
        Metrics::render(Metrics::gather(dataHome(), unitDirectory(), now, host, dir_ / "proc"),
                        Metrics::Format::text);
    const auto found = samples(text);

    EXPECT_EQ(found.at(R"(vorlix_gpu_busy_ratio{gpu="0000:03:00.0"})"), "0.75");
    // 6144 MB times 1048576 is 6442450944. The number must be written out in full, without an
    // exponent, since the comparison is on text.
    EXPECT_EQ(found.at(R"(vorlix_gpu_memory_used_bytes{gpu="0000:03:00.0"})"), "6442450944");
    EXPECT_EQ(found.at(R"(vorlix_gpu_memory_total_bytes{gpu="0000:03:00.0"})"), "8589934592");
    EXPECT_EQ(found.at(R"(vorlix_gpu_server_memory_bytes{gpu="0000:03:00.0",label="ollama"})"),
              "4294967296");
    // The GPU that was not asked has no figure at all, never a zero.
    EXPECT_THAT(text, Not(HasSubstr("0000:01:00.0")));

    // Without promtool the test still ends normally, as the checks above stand on their own.
    const std::optional<Outcome> verdict = promtoolCheck(text, dir_.path());
    if (verdict) {
        EXPECT_EQ(verdict->status, 0) << verdict->out;
    }
}

TEST_F(MetricsExposition, TheCheckersCountsByKindAndTheReliefHistogramInBothFormats) {
    // The relief buckets are stored as eight separate counts, one for each upper bound and a last
    // one for everything longer. One ease is filed under a label that is no known kind, to see
    // where it ends up.
    writeFile(stateFile("counters.json"),
              nlohmann::json{{"eases", {{"ollama", 4}, {"my-server", 1}}},
                             {"holds", {{"llama-server", 2}}},
                             {"releases", {{"ollama", 3}}},
                             {"unloads", {{"lmstudio", 1}}},
                             {"heldSeconds", 90.5},
                             {"relief", {{"buckets", {2, 1, 0, 0, 0, 0, 1, 1}}, {"sum", 1234.5}}}}
                  .dump());
    ScriptedHost host;
    // One snapshot is rendered in both formats below, so what differs between them can only come
    // from the format.
    const Metrics::Snapshot s =
        Metrics::gather(dataHome(), unitDirectory(), now, host, dir_ / "proc");
    const std::string text = Metrics::render(s, Metrics::Format::text);
    const auto found = samples(text);

    EXPECT_EQ(found.at(R"(vorlix_eases_total{kind="ollama"})"), "4");
    EXPECT_EQ(found.at(R"(vorlix_eases_total{kind="other"})"), "1")
        << "a label of its own is other";
    EXPECT_EQ(found.at(R"(vorlix_eases_total{kind="mlx"})"), "0") << "every kind, from zero";
    EXPECT_EQ(found.at(R"(vorlix_holds_total{kind="llama-server"})"), "2");
    EXPECT_EQ(found.at(R"(vorlix_releases_total{kind="ollama"})"), "3");
    EXPECT_EQ(found.at(R"(vorlix_unloads_total{kind="lmstudio"})"), "1");
    EXPECT_EQ(found.at("vorlix_held_seconds_total"), "90.5");
    EXPECT_THAT(text, HasSubstr("# TYPE vorlix_relief_seconds histogram\n"));
    // Cumulative, as both formats count buckets.
    const std::vector<std::pair<std::string, std::string>> buckets = {
        {"5", "2"},  {"10", "3"},  {"15", "3"},  {"30", "3"},
        {"60", "3"}, {"120", "3"}, {"300", "4"}, {"+Inf", "5"}};
    for (const auto& [le, count] : buckets) {
        EXPECT_EQ(found.at("vorlix_relief_seconds_bucket{le=\"" + le + "\"}"), count) << le;
    }
    EXPECT_EQ(found.at("vorlix_relief_seconds_count"), "5");
    EXPECT_EQ(found.at("vorlix_relief_seconds_sum"), "1234.5");

    const std::string open = Metrics::render(s, Metrics::Format::openMetrics);
    // In OpenMetrics the family drops the _total suffix while its samples keep it, and bucket
    // bounds are written as floats, 5.0 where the text format has 5. The leading line feed in the
    // expected text pins the sample to the start of a line.
    EXPECT_THAT(open, HasSubstr("# TYPE vorlix_holds counter\n"));
    EXPECT_THAT(open, HasSubstr("\nvorlix_holds_total{kind=\"llama-server\"} 2\n"));
    EXPECT_THAT(open, HasSubstr("\nvorlix_relief_seconds_bucket{le=\"5.0\"} 2\n"));
    EXPECT_THAT(open, HasSubstr("\nvorlix_relief_seconds_bucket{le=\"+Inf\"} 5\n"));

    const std::optional<Outcome> verdict = promtoolCheck(text, dir_.path());
    if (!verdict) {
        // Skipping leaves the test at once, so this stands after all the checks that do not need
        // the tool.
        GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh installs it)";
    }
    EXPECT_EQ(verdict->status, 0) << verdict->out;
    // The output must be empty as well, so a remark from promtool about naming or help texts fails
    // the test too.
    EXPECT_EQ(verdict->out, "");
}

TEST_F(MetricsExposition, WithoutAReadableStateOnlyTheLiveFiguresRemain) {
    // Broken JSON has to be reported as an unreadable state and must not make the scrape fail.
    // Protection still reads 1, because no managed.json says otherwise.
    writeFile(stateFile("heat-state.json"), "{ not json");
    ScriptedHost host;
    // With the host's load unknown too, vorlix_load1 has no source left and must be left out
    // instead of written as 0.
    host.load1 = std::nullopt;
    const std::string text =
        Metrics::render(Metrics::gather(dataHome(), unitDirectory(), now, host, dir_ / "noproc"),
                        Metrics::Format::text);
    const auto found = samples(text);
    EXPECT_EQ(found.at("vorlix_state_readable"), "0");
    EXPECT_EQ(found.at("vorlix_protection_enabled"), "1");
    for (const char* absent :
         {"vorlix_last_check_age_seconds", "vorlix_overloaded", "vorlix_load1"}) {
        EXPECT_EQ(found.count(absent), 0u) << absent;
        // The family is still described, so a dashboard's query names something that exists.
        EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + absent + " gauge\n"));
    }
}

TEST(MetricsLabels, EscapedAsTheFormatSays) {
    struct Case {
        std::string raw;
        std::string written;
    };
    // Only the backslash, the double quote and the line feed are escaped. Invalid bytes are
    // replaced one by one: the two bytes left of a cut three-byte character become two U+FFFD, not
    // one.
    const std::vector<Case> cases = {
        {"ollama", "ollama"},
        {R"(say "hi")", R"(say \"hi\")"},
        {R"(C:\models\x)", R"(C:\\models\\x)"},
        {"two\nlines", R"(two\nlines)"},
        // A tab and a carriage return are allowed as they are.
        {"a\tb\rc", "a\tb\rc"},
        {"größe 日本", "größe 日本"},
        // Bytes that are not UTF-8 become U+FFFD: a scraper refuses the whole scrape otherwise.
        {"bad\xff\xfe!", "bad\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"cut\xE6\x97", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Metrics::labelValue(c.raw), c.written) << c.raw;
    }
    // Long labels are cut, never inside a character.
    std::string long_(Metrics::maxLabelBytes - 1, 'a');
    // The é takes two bytes and only one is left below the limit, so the whole character goes and
    // the result is one byte shorter than the maximum.
    long_ += "é and more";
    EXPECT_EQ(Metrics::labelValue(long_), std::string(Metrics::maxLabelBytes - 1, 'a'));
}

TEST_F(MetricsExposition, OddLabelsPassPromtoolAndThousandsOfServersStayBounded) {
    Metrics::Snapshot s = snapshot();
    // Held servers with the hardest labels: a quote, a backslash, a line feed and a non-ASCII
    // letter in one, an invalid byte in the other. They must come out right among thousands of
    // servers that were not eased.
    s.state->paused.push_back({"we\"ird\\la\nbel ü", 1, iso(now - std::chrono::minutes(1)), ""});
    s.state->paused.push_back({"bad\xff", 2, iso(now), ""});
    for (int i = 0; i < 5000; ++i) {
        // The number stands before the padding, so a cut within the padding still leaves the names
        // distinct.
        s.state->easeNotes.push_back(
            {"custom-server-" + std::to_string(i) + std::string(100, 'x'), "no"});
    }
    // Two labels the cut makes one: written once.
    s.state->easeNotes.push_back({std::string(200, 'z') + "1", "no"});
    s.state->easeNotes.push_back({std::string(200, 'z') + "2", "no"});
    s.gpus.push_back({"card0", 0.5, 1.0e9, 8.0e9});
    const std::string text = Metrics::render(s, Metrics::Format::text);

    EXPECT_LE(text.size(), 64u * 1024u);
    const auto found = samples(text);
    // The total counts what is on record, not what is written: 5000 custom servers, the two z
    // labels and one from the fixture make 5003. The two z labels count separately although the
    // cut makes them alike.
    EXPECT_EQ(found.at(R"(vorlix_servers{state="not_eased"})"), "5003");
    // Four labels are there without the additions, then come the 2 held and 5002 not eased.
    // Whatever exceeds maxServers must be reported as omitted, so a reader can tell that the list
    // is incomplete.
    EXPECT_EQ(std::stoul(found.at("vorlix_metrics_servers_omitted")),
              4 + 2 + 5002 - Metrics::maxServers);
    EXPECT_EQ(
        found.at(R"(vorlix_server_state{kind="other",label="we\"ird\\la\nbel ü",state="held"})"),
        "1");
    EXPECT_EQ(found.at(R"(vorlix_gpu_memory_total_bytes{gpu="card0"})"), "8000000000");

    const std::optional<Outcome> verdict = promtoolCheck(text, dir_.path());
    if (!verdict) {
        GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh installs it)";
    }
    EXPECT_EQ(verdict->status, 0) << verdict->out;
    EXPECT_EQ(verdict->out, "");
}

TEST_F(MetricsExposition, OpenMetricsNamesCounterFamiliesWithoutTotalAndEndsWithEof) {
    Metrics::Snapshot s = snapshot();
    // The fields are the two ten-second averages in percent, then the two totals in microseconds,
    // so 3e6 must show as 3 seconds. Without this entry there would be no pressure sample to
    // compare.
    s.pressure.push_back({"io", 1.0, 0.5, 3e6, 1e6});
    const std::string text = Metrics::render(s, Metrics::Format::text);
    const std::string open = Metrics::render(s, Metrics::Format::openMetrics);

    EXPECT_THAT(text, HasSubstr("# TYPE vorlix_pressure_stalled_seconds_total counter\n"));
    EXPECT_THAT(open, HasSubstr("# TYPE vorlix_pressure_stalled_seconds counter\n"));
    EXPECT_THAT(open, HasSubstr("# HELP vorlix_pressure_stalled_seconds "));
    // The samples are named alike in both.
    EXPECT_THAT(
        open,
        HasSubstr("\nvorlix_pressure_stalled_seconds_total{resource=\"io\",level=\"some\"} 3\n"));
    EXPECT_THAT(open, EndsWith("\n# EOF\n"));
    EXPECT_THAT(text, Not(HasSubstr("# EOF")));
    // Every family has its HELP right before its TYPE, in both.
    for (const std::string* exposition : {&text, &open}) {
        // The expression needs a name of its own: the iterators keep a pointer to it, so it must
        // live as long as the loop.
        const std::regex type("# TYPE ([a-z_0-9]+) ");
        for (auto it = std::sregex_iterator(exposition->begin(), exposition->end(), type);
             it != std::sregex_iterator(); ++it) {
            // The space after the name keeps the HELP line of a longer family with the same
            // beginning from being taken for this one.
            EXPECT_THAT(*exposition, HasSubstr("# HELP " + (*it)[1].str() + " ")) << (*it)[1];
        }
    }
}

TEST(MetricsNegotiation, OpenMetricsOnlyWhenAskedFor) {
    // The media type is compared without regard to case and as a whole, so a longer name with the
    // same start does not match. Parameters do not prevent a match, but q=0 means the client
    // refuses the type. With nothing stated, or only a wildcard, the answer is the text format.
    const std::vector<std::pair<std::string, Metrics::Format>> cases = {
        {"", Metrics::Format::text},
        {"*/*", Metrics::Format::text},
        {"text/plain;version=0.0.4", Metrics::Format::text},
        // What Prometheus 2 sends.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
         "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         Metrics::Format::openMetrics},
        {"text/plain; q=0.5, Application/OpenMetrics-Text", Metrics::Format::openMetrics},
        {"application/openmetrics-text; q=0", Metrics::Format::text},
        {"application/openmetrics-textual", Metrics::Format::text},
    };
    for (const auto& [accept, format] : cases) {
        EXPECT_EQ(Metrics::negotiate(accept), format) << accept;
    }
}

// The rules and the Grafana board in docs/ name only families the exposition has, so a renamed
// family cannot leave them querying nothing.
TEST_F(MetricsExposition, TheDocsNameOnlyFamiliesThatExist) {
    Metrics::Snapshot s = snapshot();
    // Pressure and GPU figures are added so that their families appear in the exposition;
    // otherwise a query in the docs that uses them would look like a mistake.
    s.pressure.push_back({"io", 1.0, 0.5, 3e6, 1e6});
    s.gpus.push_back({"card0", 0.5, 1.0e9, 8.0e9});
    const std::string text = Metrics::render(s, Metrics::Format::text);
    std::set<std::string> families;
    std::set<std::string> histograms;
    const std::regex type("# TYPE ([a-z_0-9]+) ([a-z]+)");
    // Families are taken from the TYPE lines, not from samples, so one that is described but has
    // no sample at the moment still counts as existing. Histograms are noted separately because
    // their own name never appears as a series.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), type);
         it != std::sregex_iterator(); ++it) {
        families.insert((*it)[1].str());
        if ((*it)[2].str() == "histogram") {
            histograms.insert((*it)[1].str());
        }
    }
    const fs::path docs = VORLIX_DOCS_DIR "/prometheus";
    // A name of ours not inside a recorded series' name ("instance:vorlix_...:sum").
    const std::regex name("(^|[^:a-z_0-9])(vorlix_[a-z_0-9]+)");
    // Pairs of file name and expression, so a failure can say which document holds the unknown
    // name.
    std::vector<std::pair<std::string, std::string>> expressions;
    std::istringstream rules(vorlix::testing::readFileText(docs / "vorlix.rules.yml"));
    for (std::string line; std::getline(rules, line);) {
        // Every line but the comments, the recorded names and the annotations' words.
        const std::string_view text = trimWhitespace(line);
        // The whole line is kept, with its YAML key, because only names starting with vorlix_ are
        // picked out later. This way expressions spread over several lines are covered without a
        // YAML parser.
        if (!text.starts_with("#") && !text.starts_with("- record:") &&
            !text.starts_with("summary:") && !text.starts_with("description:")) {
            expressions.emplace_back("vorlix.rules.yml", line);
        }
    }
    // With exceptions turned off, broken JSON gives a discarded value that is no object, so the
    // next assertion reports it.
    const nlohmann::json board = nlohmann::json::parse(
        vorlix::testing::readFileText(docs / "vorlix-grafana.json"), nullptr, false);
    ASSERT_TRUE(board.is_object());
    // A std::function because the lambda calls itself, which a plain auto variable could not do.
    // It visits every level, since panels can be nested and queries sit at different depths.
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                // Only strings under these two keys are queries; titles and descriptions may use
                // our names freely. Other members are still walked for what they contain.
                if (member.is_string() && (key == "expr" || key == "definition")) {
                    expressions.emplace_back("vorlix-grafana.json", member.get<std::string>());
                }
                walk(member);
            }
        } else if (value.is_array()) {
            for (const nlohmann::json& element : value) {
                walk(element);
            }
        }
    };
    walk(board);
    // Counts the names checked, so that the test cannot pass merely because nothing was found in
    // the docs.
    std::size_t named = 0;
    for (const auto& [file, expression] : expressions) {
        for (auto it = std::sregex_iterator(expression.begin(), expression.end(), name);
             it != std::sregex_iterator(); ++it) {
            ++named;
            // A histogram's series are named after its family with a suffix.
            const std::string series = (*it)[2].str();
            // The match result refers to characters inside series, which is why that string is a
            // named variable that outlives it. It stays empty when the name has none of the three
            // suffixes.
            const std::smatch histogram = [&] {
                std::smatch match;
                std::regex_match(series, match, std::regex("(.+)_(bucket|sum|count)"));
                return match;
            }();
            // For vorlix_relief_seconds_bucket the part before the suffix is
            // vorlix_relief_seconds, a known histogram, so the name is accepted. A name that
            // merely ends in _count or _sum must be a family itself.
            const bool ofHistogram = !histogram.empty() && histograms.count(histogram[1].str()) > 0;
            EXPECT_TRUE(families.count(series) == 1 || ofHistogram) << file << ": " << series;
        }
    }
    EXPECT_GT(named, 5u);
}

} // namespace
} // namespace vorlix::checker::testing
