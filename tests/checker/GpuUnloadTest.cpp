// The check against an Ollama stand-in whose models fill a fixture GPU: it asks an idle server to
// unload when the memory is nearly full, never a busy one or one whose engine share it cannot
// tell yet, tells whether the used VRAM fell, waits out its cool-off, and asks nothing in
// --dry-run.

#include "CheckEngineTestSupport.hpp"
#include "UnloadFakeServer.hpp"

#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/EventCounters.hpp"
#include "vorlix/check/GpuMeasure.hpp"
#include "vorlix/check/GpuUnload.hpp"
#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/system/Gpu.hpp"

#include <gmock/gmock.h>

#include <unistd.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t mib = 1024 * 1024;
// No process has this pid (above the kernel's largest pid_max): the server exists only in the
// table and the fixture's /proc.
constexpr pid_t serverPid = 9'999'999;
const fs::path fixtures = fs::path(VORLIX_FIXTURES_DIR) / "gpu";

class GpuUnloadTest : public CheckFixture {
protected:
    // The fixture card has 8176 MiB; the desktop holds 900 MiB, the server the rest but 200 MiB
    // (98 % used).
    GpuUnloadTest()
        : world_(copyWorld(gpu_.path())),
          ollama_(world_ / "sys/class/drm/card1/device/mem_info_vram_used",
                  world_ / "proc" / std::to_string(serverPid) / "fdinfo/3",
                  {{"llama3:8b", 6000 * mib}, {"nomic-embed-text", 1076 * mib}}, 900 * mib),
          sampler_(paths()) {
        ProcessInfo server;
        server.pid = serverPid;
        server.parentPid = 1;
        server.uid = getuid();
        server.name = "ollama";
        server.commandLine = "/usr/local/bin/ollama serve";
        server.state = 'S';
        server.startTime = 1234;
        machine.extraRows = {server};
        machine.clock = 1000.0;
    }

    static fs::path copyWorld(const fs::path& root) {
        fs::copy(fixtures / "sys/amdgpu", root / "sys",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const fs::path proc = root / "proc" / std::to_string(serverPid);
        fs::create_directories(proc / "fd");
        fs::create_directories(proc / "fdinfo");
        fs::create_symlink("/dev/dri/renderD128", proc / "fd/3");
        return root;
    }

    Gpu::Paths paths() const {
        Gpu::Paths p;
        p.sysRoot = world_ / "sys";
        p.procRoot = world_ / "proc";
        p.nvmlLibrary = "";
        return p;
    }

    // One step a minute, with the GPU sampled from the fixture as the check samples the real one.
    int step(bool dryRun = false) {
        CheckEngine::Seams seams{
            [this] {
                Measurements m = machine.measure();
                // The test's child runs as "ollama sleep"; the check sees
                // it in its serving form.
                for (ProcessInfo& p : m.processes) {
                    if (p.name == "ollama" && p.pid != serverPid) {
                        p.commandLine = p.commandLine.substr(0, p.commandLine.find(' ')) + " serve";
                    }
                }
                m.gpu = GpuMeasure::read(sampler_, m.processes, m.clockSeconds);
                return std::optional<Measurements>(m);
            },
            [this] { return now; }};
        GpuUnload::Seams unload;
        unload.environment = {{"OLLAMA_HOST", ollama_.address()}, {"PATH", "/usr/bin:/bin"}};
        unload.bounds.read = std::chrono::milliseconds(2'000);
        seams.unload = unload;
        std::ostringstream err;
        const int status = CheckEngine::run(home(), Check::Options{dryRun}, seams, err);
        lastErr = err.str();
        lastGpu_ = heat().lastMetrics ? heat().lastMetrics->gpu : std::nullopt;
        now += std::chrono::minutes(1);
        *machine.clock += 60.0;
        return status;
    }

    std::string story() const {
        const HeatState state = heat();
        return state.story ? state.story->text : std::string();
    }
    std::vector<ToldEvent> told() const { return CheckHistoryFile::load(home()).gpuUnloads; }
    GpuUnload::Record record() const { return GpuUnload::load(home()); }

    TempDir gpu_;
    fs::path world_;
    FakeOllama ollama_;
    Gpu::Sampler sampler_;
    std::optional<GpuFigures> lastGpu_;
};

TEST_F(GpuUnloadTest, AnIdleServerOnAFullGpuIsAskedAndTheDropIsTold) {
    // The first sample has no engine share yet: the server may be answering.
    ASSERT_EQ(step(), 0) << lastErr;
    ASSERT_TRUE(lastGpu_.has_value());
    ASSERT_EQ(lastGpu_->servers.size(), 1u);
    EXPECT_EQ(lastGpu_->servers[0].enginePct, std::nullopt);
    EXPECT_TRUE(ollama_.unloadRequests().empty());

    ASSERT_EQ(step(), 0) << lastErr;
    const std::vector<SeenRequest> asked = ollama_.unloadRequests();
    ASSERT_EQ(asked.size(), 2u) << "every loaded model is asked";
    EXPECT_EQ(asked[0],
              (SeenRequest{"POST", "/api/generate", R"({"keep_alive":0,"model":"llama3:8b"})"}));
    EXPECT_EQ(ollama_.loaded(), 0u);
    GpuUnload::Record after = record();
    ASSERT_EQ(after.asked.size(), 1u);
    EXPECT_EQ(after.asked[0].unload.label, "ollama");
    EXPECT_EQ(after.asked[0].unload.device, "0000:03:00.0");
    EXPECT_NEAR(after.asked[0].unload.heldMB, 7076.0, 1.0);
    EXPECT_TRUE(after.asked[0].reached);
    EXPECT_EQ(after.asked[0].helped, std::nullopt) << "judged only by the next step's figures";
    EXPECT_EQ(EventCounters::read(home()).unloads.of("ollama"), 1u)
        << "an unload for the GPU counts like any other";
    EXPECT_THAT(story(), HasSubstr("Asked Ollama to unload its models to free GPU memory (it "
                                   "held 6.9 GB); Ollama: unloaded 2 models"));
    ASSERT_EQ(told().size(), 1u);

    // The next step sees the memory freed: it helped, and there is nothing more to ask.
    ASSERT_EQ(step(), 0) << lastErr;
    after = record();
    ASSERT_EQ(after.asked.size(), 1u);
    EXPECT_EQ(after.asked[0].helped, true);
    EXPECT_THAT(story(), HasSubstr("; it helped (used VRAM 7.8 GB, then 900 MB)."));
    EXPECT_THAT(story(), Not(HasSubstr("unloaded 2 models"))) << "the earlier sentence is gone";
    const std::vector<ToldEvent> events = told();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0].text, HasSubstr("unloaded 2 models"));
    EXPECT_THAT(events[1].text, HasSubstr("it helped"));
    EXPECT_EQ(ollama_.unloadRequests().size(), 2u);
}

TEST_F(GpuUnloadTest, ABusyServerIsNeverAskedAndIsOnceItsRequestEnds) {
    for (int i = 0; i < 3; ++i) {
        // A request runs through the whole step: the compute engine is busy all the time.
        ollama_.busyFor(std::chrono::seconds(60));
        ASSERT_EQ(step(), 0) << lastErr;
    }
    ASSERT_TRUE(lastGpu_.has_value());
    EXPECT_GT(lastGpu_->servers.at(0).enginePct.value_or(0.0), 50.0);
    EXPECT_TRUE(ollama_.unloadRequests().empty());
    EXPECT_TRUE(record().asked.empty());
    EXPECT_THAT(story(), Not(HasSubstr("unload")));

    ollama_.idle();
    ASSERT_EQ(step(), 0) << lastErr;
    EXPECT_EQ(ollama_.unloadRequests().size(), 2u);
}

TEST_F(GpuUnloadTest, AnUnloadThatFreesNothingIsToldAndNotAskedAgainWithinTheCoolOff) {
    ollama_.keepMemoryOnUnload();
    ASSERT_EQ(step(), 0) << lastErr;
    ASSERT_EQ(step(), 0) << lastErr;
    ASSERT_EQ(ollama_.unloadRequests().size(), 2u);
    ASSERT_EQ(step(), 0) << lastErr;
    EXPECT_EQ(record().asked.at(0).helped, false);
    EXPECT_THAT(story(), HasSubstr("; it did not help (used VRAM 7.8 GB, then 7.8 GB)."));

    // Still full, still idle, still holding: not asked again before the cool-off ends.
    const auto askedAt = now - std::chrono::minutes(2);
    auto listings = [this] {
        const std::vector<SeenRequest> seen = ollama_.requests();
        return std::count_if(seen.begin(), seen.end(),
                             [](const SeenRequest& r) { return r.path == "/api/ps"; });
    };
    ASSERT_EQ(listings(), 1);
    while (now < askedAt + Thresholds::gpuUnloadCoolOff) {
        ASSERT_EQ(step(), 0) << lastErr;
    }
    EXPECT_EQ(listings(), 1) << "asked again within the cool-off";
    ASSERT_EQ(step(), 0) << lastErr;
    EXPECT_EQ(listings(), 2) << "not asked again after the cool-off";
    EXPECT_THAT(told().back().text, HasSubstr("Ollama: nothing loaded"));
}

// A real child of the test, held by a real check, shows the fixture GPU's figures as its own.
TEST_F(GpuUnloadTest, AHeldServerIsLetGoBeforeItIsAsked) {
    TempDir bin;
    Children children(bin.path());
    const pid_t child = children.start("ollama", "sleep");
    fs::create_directory_symlink(world_ / "proc" / std::to_string(serverPid),
                                 world_ / "proc" / std::to_string(child));
    machine.extraRows.clear();
    machine.visible = {child};
    std::optional<char> stateWhenAsked;
    ollama_.onList([&] { stateWhenAsked = processNow(child).value_or(ProcessInfo{}).state; });

    // Held by the third hot step, which then finds the GPU full and the server idle: its
    // request ended with the step before.
    machine.load1 = hotLoad;
    for (int i = 0; i < 2; ++i) {
        ollama_.busyFor(std::chrono::seconds(60));
        ASSERT_EQ(step(), 0) << lastErr;
    }
    EXPECT_FALSE(stateWhenAsked.has_value());
    ollama_.idle();
    ASSERT_EQ(step(), 0) << lastErr;
    ASSERT_TRUE(stateWhenAsked.has_value()) << lastErr;
    EXPECT_FALSE(isStoppedState(*stateWhenAsked)) << "asked while still held";
    EXPECT_EQ(ollama_.unloadRequests().size(), 2u);
    EXPECT_FALSE(isStoppedState(processNow(child).value().state));
    const HeatState after = heat();
    EXPECT_TRUE(after.paused.empty());
    EXPECT_TRUE(after.lastRestoreAt.has_value()) << "it was held, and let go";
    EXPECT_THAT(story(), HasSubstr("Asked Ollama to unload its models"));
}

TEST_F(GpuUnloadTest, NothingIsAskedInDryRun) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(step(/*dryRun=*/true), 0) << lastErr;
    }
    EXPECT_TRUE(ollama_.requests().empty());
    EXPECT_FALSE(fs::exists(stateFile(std::string(GpuUnload::fileName))));
    EXPECT_TRUE(told().empty());
}

TEST(GpuUnloadRecord, ReadsBackWhatItWroteAndDropsWhatItCannotUse) {
    GpuUnload::Asked asked;
    asked.unload = {"ollama", "0000:03:00.0", 6912.0};
    asked.usedMB = 8000.0;
    asked.at = "2030-03-17T17:46:40Z";
    asked.answer = "Ollama: unloaded 1 model (llama3:8b)";
    asked.reached = true;
    asked.helped = true;
    asked.usedAfterMB = 1100.0;
    const GpuUnload::Record record{{asked}};
    EXPECT_EQ(GpuUnload::fromJson(GpuUnload::toJson(record)), record);

    const nlohmann::json bad = nlohmann::json::parse(R"({"asked":[
        {"label":"ollama","device":"g","at":"yesterday"},
        {"device":"g","at":"2030-03-17T17:46:40Z"},
        {"label":"ollama","device":"g","at":"2030-03-17T17:46:40Z","heldMB":-4,"helped":"yes"},
        7]})");
    const GpuUnload::Record read = GpuUnload::fromJson(bad);
    ASSERT_EQ(read.asked.size(), 1u);
    EXPECT_EQ(read.asked[0].unload.heldMB, 0.0);
    EXPECT_EQ(read.asked[0].helped, std::nullopt);
    EXPECT_TRUE(GpuUnload::fromJson(nlohmann::json::array()).asked.empty());
}

} // namespace
} // namespace vorlix::checker::testing
