// The GPU figures from the check's measurement to what users read: the heat state the check
// writes, `vorlix status`, and the dashboard's status. Which servers' processes are asked.

#include "CheckEngineTestSupport.hpp"
#include "DashboardTestSupport.hpp"

#include "vorlix/check/GpuMeasure.hpp"
#include "vorlix/dashboard/DashboardStatus.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One card with every figure and one asleep with none, so both shapes pass through writing and
// display. The numbers are chosen for their rounding: 7577.6 MB is 7.4 GB at 1024 MB each, 8176 MB
// shows as 8.0 GB, and 6912 MB (6.75 GB) shows as 6.8.
GpuFigures busyAmdgpu() {
    GpuFigures figures;
    figures.devices = {{"0000:03:00.0", "amdgpu", false, 87.0, 7577.6, 8176.0},
                       {"0000:01:00.0", "nvidia", true, std::nullopt, std::nullopt, std::nullopt}};
    figures.servers = {{"ollama", "0000:03:00.0", 6912.0, 84.5}};
    return figures;
}

class GpuInTheHeatState : public CheckFixture {
protected:
    // Runs one real check on the fixture machine's measurements with only the GPU reading
    // replaced. The clock then moves on a minute, so a second call in the same test is a later
    // check and not a repeat at the same instant.
    int checkWith(std::optional<GpuFigures> gpu) {
        CheckEngine::Seams seams{[this, gpu] {
                                     Measurements m = machine.measure();
                                     m.gpu = gpu;
                                     return std::optional<Measurements>(m);
                                 },
                                 [this] { return now; }};
        std::ostringstream err;
        const int status = CheckEngine::run(home(), Check::Options{}, seams, err);
        lastErr = err.str();
        now += std::chrono::minutes(1);
        return status;
    }
};

// The second check runs over the state the first one left. A missing reading must therefore remove
// the earlier figures, or users would go on seeing stale ones. The file is parsed directly because
// the point is that the key is absent.
TEST_F(GpuInTheHeatState, TheCheckWritesWhatItMeasuredAndNothingWithout) {
    ASSERT_EQ(checkWith(busyAmdgpu()), 0) << lastErr;
    HeatState state = heat();
    ASSERT_TRUE(state.lastMetrics);
    EXPECT_EQ(state.lastMetrics->gpu, busyAmdgpu());

    ASSERT_EQ(checkWith(std::nullopt), 0) << lastErr;
    const nlohmann::json file =
        nlohmann::json::parse(vorlix::testing::readFileText(stateFile("heat-state.json")));
    EXPECT_FALSE(file.at("lastMetrics").contains("gpu"));
}

class GpuShown : public CheckerTest {
protected:
    // Writes the state as if a check had run twenty seconds before now, without running one, so
    // the display is tested apart from the engine.
    void writeState(std::optional<GpuFigures> gpu) const {
        HeatState state;
        state.lastCheck = RelativeTime::formatISO(now - std::chrono::seconds(20));
        state.lastMetrics =
            LastMetrics{2.9, 4.2, 344.0, 8, 36, false, "load 36% · swap 344 MB (4%)"};
        state.lastMetrics->gpu = std::move(gpu);
        vorlix::testing::writeFile(stateFile("heat-state.json"), state.toJson().dump());
    }
};

TEST_F(GpuShown, StatusListsEachGpuAndWhatTheServersHold) {
    writeState(busyAmdgpu());
    const Outcome outcome = cli({"status"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("Load: load 36% · swap 344 MB (4%)\n"
                                       "GPU: 0000:03:00.0 (amdgpu): busy 87% · VRAM 7.4 / 8.0 GB\n"
                                       "GPU: 0000:01:00.0 (nvidia): asleep, not asked\n"
                                       "  ollama on 0000:03:00.0: VRAM 6.8 GB · 85% of the busiest "
                                       "engine\n"));

    // The same file is overwritten, and the word must then be gone from the whole output, headings
    // included.
    writeState(std::nullopt);
    EXPECT_THAT(cli({"status"}).out, Not(HasSubstr("GPU")));
}

TEST_F(GpuShown, TheDashboardsStatusCarriesTheCheckersFigures) {
    const ScriptedHost host;
    writeState(busyAmdgpu());
    // The recorded load is 36 %, so the 75 expected below can only come from the host's live
    // sample, while the GPU part has to match the state's own JSON form.
    nlohmann::json doc = DashboardStatus::build(dataHome(), unitDirectory(), now, host);
    // The live sample replaced load and swap; the GPU figures are still the checker's.
    EXPECT_EQ(doc["live"]["cpuLoadPct"], 75);
    EXPECT_EQ(doc["status"]["gpu"], busyAmdgpu().toJson());

    writeState(std::nullopt);
    doc = DashboardStatus::build(dataHome(), unitDirectory(), now, host);
    // Indexing a non-const JSON object yields null for a missing key, so this accepts both an
    // absent entry and an explicit null.
    EXPECT_TRUE(doc["status"]["gpu"].is_null());
}

// The state letter is the one /proc uses; the default is a sleeping process, T is stopped and Z is
// a zombie.
ProcessInfo row(pid_t pid, std::string name, std::string commandLine, char state = 'S') {
    ProcessInfo p;
    p.pid = pid;
    p.name = std::move(name);
    p.commandLine = std::move(commandLine);
    p.state = state;
    return p;
}

TEST(GpuMeasureServers, OnlyTheServingProcessesOfListedServersAreAsked) {
    const std::vector<ProcessInfo> table = {
        row(10, "ollama", "/usr/local/bin/ollama serve"),
        row(11, "ollama", "/usr/local/bin/ollama runner --model /m/blob --port 40111"),
        // Held servers still hold their models' memory.
        row(12, "llama-server", "llama-server -m model.gguf", 'T'),
        // A client, an ended runner and a stranger are not asked.
        row(13, "ollama", "ollama run llama3"),
        row(14, "ollama", "", 'Z'),
        row(15, "firefox", "/usr/lib/firefox/firefox"),
    };
    // Processes are grouped by label in table order: the serve process and its runner become one
    // ollama entry with pids 10 and 11, and the stopped llama-server gets its own.
    const std::vector<Gpu::ServerProcesses> servers = GpuMeasure::listedServers(table);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].label, "ollama");
    EXPECT_EQ(servers[0].pids, (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(servers[1].label, "llama-server");
    EXPECT_EQ(servers[1].pids, (std::vector<std::int64_t>{12}));

    // With only the client and the stranger left there is no entry at all, not a label with an
    // empty pid list.
    EXPECT_TRUE(GpuMeasure::listedServers({table[3], table[5]}).empty());
}

} // namespace
} // namespace vorlix::checker::testing
