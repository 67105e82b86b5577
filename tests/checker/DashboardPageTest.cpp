// The page as a browser shows it: the real program serves a fixture, headless Chromium loads the
// page, lets its script poll once, and the rendered text must show the fixture's status and
// entries, with the markup from the files shown as text. Skipped when Chromium is not installed.

#include "vorlix/dashboard/DashboardPage.hpp"
#include "DashboardTestSupport.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/text/Markup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vorlix::testing::writeFile;

class DashboardPageInBrowser : public CheckerTest {
protected:
    void SetUp() override {
        CheckerTest::SetUp();
        browser_ = SearchPath::findProgram("chromium", Subprocess::currentEnvironment());
        if (!browser_) {
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
        }
        writeFile(stateFile("heat-state.json"), fixtureHeatState(std::chrono::system_clock::now()));
        writeFile(serviceFile(), "[Service]\nExecStart=/opt/vorlix/bin/vorlix check\n");
    }

    // The DOM after the page's script has run (Chromium's virtual time lets it poll).
    std::string renderedDom(const Subprocess::Environment& environment) const {
        ServerProgram server(environment, VORLIX_CHECKER_PROGRAM);
        if (server.port() <= 0) {
            ADD_FAILURE() << "the server did not start: " << server.firstLine();
            return "";
        }
        Subprocess::Options options;
        options.timeout = std::chrono::seconds(60);
        Subprocess::Result result = Subprocess::run(
            browser_->string(),
            {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + (dir_ / "chromium").string(), "--virtual-time-budget=5000",
             "--dump-dom", "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
            options);
        EXPECT_TRUE(result.succeeded()) << "chromium failed";
        return result.output;
    }

    std::optional<fs::path> browser_;
};

TEST_F(DashboardPageInBrowser, ShowsTheStatusTheHeldServerAndTheQuarantinedEntry) {
    const std::string dom = renderedDom(context().environment);
    EXPECT_THAT(dom, HasSubstr("data-polled=\"")) << "the script never showed a poll";
    EXPECT_THAT(dom, HasSubstr(std::string(fixtureHeadline)));
    EXPECT_THAT(dom, HasSubstr(">On<"));
    EXPECT_THAT(dom, HasSubstr(">Protection On<"));
    // The held server and the visible set-aside entry, with what the files said as text.
    EXPECT_THAT(dom, HasSubstr("Held servers (<span id=\"heldCount\">1</span>)"));
    EXPECT_THAT(dom, HasSubstr("pid 4242 · load 180% &lt;b&gt;held&lt;/b&gt;"));
    EXPECT_THAT(dom, HasSubstr(">Ollama<")) << "held servers by their display name";
    // Under them, uncounted, a server that cannot be eased, with the checker's sentence as text.
    EXPECT_THAT(dom, HasSubstr(">llama.cpp<"));
    EXPECT_THAT(dom, HasSubstr("Cannot be eased: &lt;i&gt;another&lt;/i&gt; user."));
    EXPECT_THAT(dom, HasSubstr("SET ASIDE (1)"));
    EXPECT_THAT(dom, HasSubstr("/usr/local/bin/ollama serve &lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_THAT(dom, Not(HasSubstr("<img")));
    EXPECT_THAT(dom, Not(HasSubstr("<b>held")));
    // The acknowledged entry is not shown; the live load is.
    EXPECT_THAT(dom, Not(HasSubstr("lmstudio")));
    EXPECT_THAT(dom, ::testing::ContainsRegex("id=\"loadValue\"[^>]*>[0-9]+%<"));
    EXPECT_THAT(dom, HasSubstr("<polyline"));
    // No GPU figures in the file: no GPU meter.
    EXPECT_THAT(dom, ::testing::ContainsRegex("id=\"gpuMeter\"[^>]*hidden"));
}

// The checker's GPU figures show as a third meter, beside load and swap.
TEST_F(DashboardPageInBrowser, ShowsTheGpuTheCheckerRead) {
    nlohmann::json state =
        nlohmann::json::parse(fixtureHeatState(std::chrono::system_clock::now()));
    state["lastMetrics"]["gpu"] = nlohmann::json::parse(R"({"devices": [{"id": "0000:03:00.0",
        "driver": "amdgpu", "busyPct": 93, "vramUsedMB": 7577.6, "vramTotalMB": 8176}]})");
    writeFile(stateFile("heat-state.json"), state.dump());
    const std::string dom = renderedDom(context().environment);
    EXPECT_THAT(dom, Not(::testing::ContainsRegex("id=\"gpuMeter\"[^>]*hidden")));
    EXPECT_THAT(dom, ::testing::ContainsRegex("id=\"gpuValue\"[^>]*>93%<"));
    EXPECT_THAT(dom, ::testing::ContainsRegex("id=\"gpuVram\"[^>]*>VRAM 7.4 / 8.0 GB<"));
    EXPECT_THAT(dom, ::testing::ContainsRegex("id=\"gpuFill\"[^>]*width: 93%"));
}

// The words of the string table come in the user's language, chosen from the locale.
TEST_F(DashboardPageInBrowser, SpeaksTheUsersLanguage) {
    Subprocess::Environment environment = context().environment;
    environment["LANG"] = "ja_JP.UTF-8";
    const std::string dom = renderedDom(environment);
    EXPECT_THAT(dom, HasSubstr("<html lang=\"ja\""));
    EXPECT_THAT(dom, HasSubstr(*L10n::textIn(AppLanguage::ja, "live_data")));
    EXPECT_THAT(dom, HasSubstr("除外 (1)"));
    EXPECT_THAT(dom, HasSubstr(std::string(fixtureHeadline))) << "the verdict stays English";
}

TEST(DashboardPageText, EscapesMarkupAndScriptEnds) {
    EXPECT_EQ(Markup::escaped("<a href=\"x\">Tom & 'Jerry'</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
    EXPECT_EQ(DashboardPage::scriptJson(R"({"a":"</script><!--&"})"),
              R"({"a":"\u003c/script\u003e\u003c!--\u0026"})");
    EXPECT_EQ(DashboardPage::scriptJson("\"\xE2\x80\xA8\xE2\x80\xA9\""), "\"\\u2028\\u2029\"");
}

} // namespace
} // namespace vorlix::checker::testing
