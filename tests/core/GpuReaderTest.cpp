#include "VorlixCore/system/Gpu.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <unistd.h>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path fixtures = fs::path(VORLIX_FIXTURES_DIR) / "gpu";

std::string fdinfo(const std::string& name) {
    return testing::readFileText(fixtures / "fdinfo" / (name + ".fdinfo"));
}

constexpr double mib = 1024.0 * 1024.0;

// A sysfs tree from the fixtures and a /proc of the servers' processes, in a fresh directory so
// that a test can change them between two samples.
class GpuWorld {
public:
    explicit GpuWorld(const std::string& sysFixture) {
        if (!sysFixture.empty()) {
            fs::copy(fixtures / "sys" / sysFixture, temp_ / "sys",
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        fs::create_directories(temp_ / "sys");
        fs::create_directories(temp_ / "proc");
    }

    // Descriptor `fd` of `pid` opens `target` (a device node's path) with this fdinfo text.
    void open(std::int64_t pid, int fd, const std::string& target, const std::string& info) {
        const fs::path proc = temp_ / "proc" / std::to_string(pid);
        fs::create_directories(proc / "fd");
        const fs::path link = proc / "fd" / std::to_string(fd);
        std::error_code ignored;
        fs::remove(link, ignored);
        fs::create_symlink(target, link);
        testing::writeFile(proc / "fdinfo" / std::to_string(fd), info);
    }

    void close(std::int64_t pid, int fd) {
        const fs::path proc = temp_ / "proc" / std::to_string(pid);
        fs::remove(proc / "fd" / std::to_string(fd));
        fs::remove(proc / "fdinfo" / std::to_string(fd));
    }

    Gpu::Paths paths(std::string nvml = "") const {
        Gpu::Paths p;
        p.sysRoot = temp_ / "sys";
        p.procRoot = temp_ / "proc";
        p.nvmlLibrary = std::move(nvml);
        return p;
    }

    fs::path sys() const { return temp_ / "sys"; }

private:
    TempDir temp_;
};

const GpuServerUse* useOf(const GpuFigures& figures, const std::string& label) {
    for (const GpuServerUse& use : figures.servers) {
        if (use.label == label) {
            return &use;
        }
    }
    return nullptr;
}

TEST(GpuFdInfo, ReadsTheKernelsFormatOfEachDriver) {
    const std::optional<Gpu::DrmClient> amd = Gpu::parseFdInfo(fdinfo("amdgpu"));
    ASSERT_TRUE(amd);
    EXPECT_EQ(amd->driver, "amdgpu");
    EXPECT_EQ(amd->pdev, "0000:03:00.0");
    EXPECT_EQ(amd->clientId, 41u);
    // The resident vram only: not gtt, not cpu, and the older drm-memory-vram not added twice.
    EXPECT_EQ(amd->vramBytes, 4325376.0 * 1024.0);
    EXPECT_EQ(amd->engineNs.at("compute"), 812345678901u);
    EXPECT_EQ(amd->engineNs.size(), 3u);

    const std::optional<Gpu::DrmClient> older = Gpu::parseFdInfo(fdinfo("amdgpu-older"));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->vramBytes, 2048.0 * mib);

    const std::optional<Gpu::DrmClient> intel = Gpu::parseFdInfo(fdinfo("i915"));
    ASSERT_TRUE(intel);
    EXPECT_EQ(intel->driver, "i915");
    // Only system memory: an integrated GPU holds no device memory of its own.
    EXPECT_EQ(intel->vramBytes, std::nullopt);
    EXPECT_EQ(intel->engineCapacity.at("video"), 2u);
    EXPECT_FALSE(intel->engineNs.contains("capacity-video"));

    const std::optional<Gpu::DrmClient> xe = Gpu::parseFdInfo(fdinfo("xe"));
    ASSERT_TRUE(xe);
    EXPECT_EQ(xe->vramBytes, 23992.0 * 1024.0);
    EXPECT_EQ(xe->cycles.at("rcs"), 28257900u);
    EXPECT_EQ(xe->totalCycles.at("rcs"), 7655183225u);
    EXPECT_EQ(xe->engineCapacity.at("ccs"), 4u);
    EXPECT_TRUE(xe->engineNs.empty());
}

TEST(GpuFdInfo, BadTextGivesNothingOrOnlyWhatIsWellFormed) {
    EXPECT_EQ(Gpu::parseFdInfo(fdinfo("not-drm")), std::nullopt);
    EXPECT_EQ(Gpu::parseFdInfo(""), std::nullopt);

    // Cut before any engine or memory line: a client with nothing to count.
    const std::optional<Gpu::DrmClient> cut = Gpu::parseFdInfo(fdinfo("truncated"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->clientId, 41u);
    EXPECT_TRUE(cut->engineNs.empty());
    EXPECT_EQ(cut->vramBytes, std::nullopt);

    const std::optional<Gpu::DrmClient> garbage = Gpu::parseFdInfo(fdinfo("garbage"));
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->clientId, std::nullopt);
    EXPECT_TRUE(garbage->engineNs.empty());
    EXPECT_EQ(garbage->vramBytes, std::nullopt);
}

TEST(GpuFdInfo, MemoryValuesTakeTheDocumentedUnitsOnly) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"580 KiB", 580.0 * 1024.0},
        {"\t16 MiB", 16.0 * mib},
        {"4096", 4096.0},
        {"0", 0.0},
        {"12 GiB", std::nullopt},
        {"1 2 KiB", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"KiB", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(Gpu::parseMemoryValue(text), bytes) << text;
    }
}

TEST(GpuSampler, ReadsAmdgpuAndCountsEachClientOnce) {
    GpuWorld world("amdgpu");
    // ollama serve and its runner: the serve process holds a duplicate of the runner's client
    // (the same drm-client-id on two descriptors), and a descriptor that is no GPU.
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu"));
    world.open(1000, 5, "/dev/dri/renderD128", fdinfo("amdgpu"));
    world.open(1000, 4, "/dev/null", "pos:\t0\n");
    world.open(1001, 3, "/dev/dri/renderD128", fdinfo("amdgpu-runner"));
    Gpu::Sampler sampler(world.paths());

    const std::optional<GpuFigures> first = sampler.sample({{"ollama", {1000, 1001}}}, 100.0);
    ASSERT_TRUE(first);
    // The display-only adapter (card0) and the connector entry are not GPUs to report.
    ASSERT_EQ(first->devices.size(), 1u);
    const GpuDevice& card = first->devices[0];
    EXPECT_EQ(card.id, "0000:03:00.0");
    EXPECT_EQ(card.driver, "amdgpu");
    EXPECT_FALSE(card.asleep);
    EXPECT_EQ(card.busyPct, 42.0);
    EXPECT_EQ(card.vramUsedMB, 5476083712.0 / mib);
    EXPECT_EQ(card.vramTotalMB, 8573157376.0 / mib);

    const GpuServerUse* ollama = useOf(*first, "ollama");
    ASSERT_NE(ollama, nullptr);
    EXPECT_EQ(ollama->device, "0000:03:00.0");
    EXPECT_DOUBLE_EQ(*ollama->vramMB, (4325376.0 + 65536.0) / 1024.0);
    // One sample tells no share of time.
    EXPECT_EQ(ollama->enginePct, std::nullopt);

    // Two seconds on: compute went 1.2 s busier for client 41 and 0.2 s for client 42.
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu-later"));
    world.open(1000, 5, "/dev/dri/renderD128", fdinfo("amdgpu-later"));
    world.open(1001, 3, "/dev/dri/renderD128", fdinfo("amdgpu-runner-later"));
    const std::optional<GpuFigures> second = sampler.sample({{"ollama", {1000, 1001}}}, 102.0);
    ASSERT_TRUE(second);
    ollama = useOf(*second, "ollama");
    ASSERT_NE(ollama, nullptr);
    ASSERT_TRUE(ollama->enginePct);
    EXPECT_NEAR(*ollama->enginePct, 70.0, 1e-9);
}

TEST(GpuSampler, EngineSharesOfI915AndXe) {
    struct Case {
        const char* sys;
        const char* before;
        const char* after;
        std::optional<double> vramMB;
        double busiest;
    };
    // i915: render 1.5 s busy in 2 s; video 2 s over two engines, so only half of it.
    // xe: its own clock: rcs half the cycles, ccs 80 % of four engines' cycles.
    const Case cases[] = {
        {"i915", "i915", "i915-later", std::nullopt, 75.0},
        {"xe", "xe", "xe-later", 23992.0 / 1024.0, 80.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sys);
        GpuWorld world(c.sys);
        world.open(2000, 7, "/dev/dri/renderD128", fdinfo(c.before));
        Gpu::Sampler sampler(world.paths());
        ASSERT_TRUE(sampler.sample({{"llama-server", {2000}}}, 10.0));
        world.open(2000, 7, "/dev/dri/renderD128", fdinfo(c.after));
        const std::optional<GpuFigures> figures = sampler.sample({{"llama-server", {2000}}}, 12.0);
        ASSERT_TRUE(figures);
        ASSERT_EQ(figures->devices.size(), 1u);
        // Neither driver offers busy or memory figures in sysfs.
        EXPECT_EQ(figures->devices[0].busyPct, std::nullopt);
        EXPECT_EQ(figures->devices[0].vramTotalMB, std::nullopt);
        const GpuServerUse* use = useOf(*figures, "llama-server");
        ASSERT_NE(use, nullptr);
        EXPECT_EQ(use->vramMB, c.vramMB);
        ASSERT_TRUE(use->enginePct);
        EXPECT_NEAR(*use->enginePct, c.busiest, 1e-9);
    }
}

TEST(GpuSampler, ACounterThatFallsBackGivesNoShareUntilItCatchesUp) {
    GpuWorld world("amdgpu");
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu-later"));
    Gpu::Sampler sampler(world.paths());
    ASSERT_TRUE(sampler.sample({{"ollama", {1000}}}, 0.0));
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu"));
    std::optional<GpuFigures> figures = sampler.sample({{"ollama", {1000}}}, 2.0);
    ASSERT_TRUE(figures);
    EXPECT_EQ(useOf(*figures, "ollama")->enginePct, 0.0);
    // Back at the earlier, larger value: still nothing new, not a share of the fall.
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu-later"));
    figures = sampler.sample({{"ollama", {1000}}}, 4.0);
    ASSERT_TRUE(figures);
    EXPECT_EQ(useOf(*figures, "ollama")->enginePct, 0.0);
}

TEST(GpuSampler, AtMostOneSampleASecondAndNoneWithoutAServer) {
    GpuWorld world("amdgpu");
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu"));
    Gpu::Sampler sampler(world.paths());
    EXPECT_EQ(sampler.sample({}, 50.0), std::nullopt);
    EXPECT_EQ(sampler.sample({{"ollama", {}}}, 50.0), std::nullopt);

    const std::optional<GpuFigures> first = sampler.sample({{"ollama", {1000}}}, 51.0);
    ASSERT_TRUE(first);
    testing::writeFile(world.sys() / "class/drm/card1/device/gpu_busy_percent", "99\n");
    EXPECT_EQ(sampler.sample({{"ollama", {1000}}}, 51.9), first);
    const std::optional<GpuFigures> later = sampler.sample({{"ollama", {1000}}}, 52.0);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->devices[0].busyPct, 99.0);
}

TEST(GpuSampler, NoGpuGivesNoFigures) {
    GpuWorld world("");
    world.open(1000, 3, "/dev/null", "pos:\t0\n");
    Gpu::Sampler sampler(world.paths());
    EXPECT_EQ(sampler.sample({{"ollama", {1000}}}, 1.0), std::nullopt);
}

TEST(GpuSampler, ASuspendedGpuIsNotAsked) {
    // Its files and the server's descriptor hold figures; a reader that asked would show them.
    GpuWorld world("amdgpu-suspended");
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu"));
    Gpu::Sampler sampler(world.paths());
    const std::optional<GpuFigures> figures = sampler.sample({{"ollama", {1000}}}, 1.0);
    ASSERT_TRUE(figures);
    ASSERT_EQ(figures->devices.size(), 1u);
    EXPECT_TRUE(figures->devices[0].asleep);
    EXPECT_EQ(figures->devices[0].busyPct, std::nullopt);
    EXPECT_EQ(figures->devices[0].vramUsedMB, std::nullopt);
    EXPECT_TRUE(figures->servers.empty());
}

TEST(GpuSampler, AGpuThatFallsAsleepIsNoLongerAsked) {
    GpuWorld world("amdgpu");
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu"));
    Gpu::Sampler sampler(world.paths());
    std::optional<GpuFigures> figures = sampler.sample({{"ollama", {1000}}}, 1.0);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->devices[0].busyPct, 42.0);
    ASSERT_EQ(figures->servers.size(), 1u);

    for (const char* node : {"card1", "renderD128"}) {
        testing::writeFile(world.sys() / "class/drm" / node / "device/power/runtime_status",
                           "suspended\n");
    }
    figures = sampler.sample({{"ollama", {1000}}}, 3.0);
    ASSERT_TRUE(figures);
    EXPECT_TRUE(figures->devices[0].asleep);
    EXPECT_EQ(figures->devices[0].busyPct, std::nullopt);
    EXPECT_TRUE(figures->servers.empty());
}

TEST(GpuSampler, GarbageInSysfsIsUnknownNotZero) {
    GpuWorld world("amdgpu-garbage");
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("garbage"));
    Gpu::Sampler sampler(world.paths());
    const std::optional<GpuFigures> figures = sampler.sample({{"ollama", {1000}}}, 1.0);
    ASSERT_TRUE(figures);
    ASSERT_FALSE(figures->devices.empty());
    const GpuDevice& card = figures->devices[0];
    EXPECT_EQ(card.busyPct, std::nullopt);
    EXPECT_EQ(card.vramUsedMB, std::nullopt);
    EXPECT_EQ(card.vramTotalMB, std::nullopt);

    // A busy share beyond 100 is no reading either.
    testing::writeFile(world.sys() / "class/drm/card1/device/gpu_busy_percent", "250\n");
    const std::optional<GpuFigures> again = sampler.sample({{"ollama", {1000}}}, 3.0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->devices[0].busyPct, std::nullopt);

    // A name that is not text would make the heat state unwritable; it is written readably.
    testing::writeFile(world.sys() / "class/drm/card1/device/uevent",
                       "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\xff\xfe\n");
    Gpu::Sampler fresh(world.paths());
    const std::optional<GpuFigures> named = fresh.sample({{"ollama", {1000}}}, 5.0);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->devices[0].id, "0000:03:00.0??");
    EXPECT_NO_THROW((void)named->toJson().dump());
}

TEST(GpuSampler, AGpuThatVanishesBetweenSamples) {
    GpuWorld world("amdgpu");
    world.open(1000, 3, "/dev/dri/renderD128", fdinfo("amdgpu"));
    Gpu::Sampler sampler(world.paths());
    ASSERT_TRUE(sampler.sample({{"ollama", {1000}}}, 1.0));

    // Unplugged (or its driver unbound): the sysfs entries go, and so does the descriptor.
    fs::remove_all(world.sys() / "class/drm/card1");
    fs::remove_all(world.sys() / "class/drm/renderD128");
    world.close(1000, 3);
    EXPECT_EQ(sampler.sample({{"ollama", {1000}}}, 3.0), std::nullopt);

    // A server process that went away between the table and the sample reads as nothing.
    EXPECT_EQ(sampler.sample({{"ollama", {999999}}}, 5.0), std::nullopt);
}

// The fixture's text with one engine's busy time set to `ns`.
std::string withEngine(std::string text, const std::string& engine, std::uint64_t ns) {
    const std::string key = "drm-engine-" + engine + ":\t";
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    const std::size_t end = text.find('\n', at);
    return text.replace(at, end - at, key + std::to_string(ns) + " ns");
}

const GpuDevice* deviceOf(const GpuFigures& figures, const std::string& id) {
    for (const GpuDevice& device : figures.devices) {
        if (device.id == id) {
            return &device;
        }
    }
    return nullptr;
}

// Under a saturated GPU that a server holds most of, the other processes of this user are looked
// at for a client that used the same GPU since the previous sample; nowhere else.
TEST(GpuSampler, TellsAnotherClientOfACrowdedGpuAndLooksOnlyThen) {
    GpuWorld world("amdgpu");
    const fs::path busy = world.sys() / "class/drm/card1/device/gpu_busy_percent";
    testing::writeFile(busy, "99\n");
    const std::uint64_t serve0 = 812345678901;
    const std::uint64_t runner0 = 1000000;
    const std::uint64_t game0 = 5000000000;
    const auto server = [&](std::uint64_t serve, std::uint64_t runner) {
        world.open(1000, 3, "/dev/dri/renderD128", withEngine(fdinfo("amdgpu"), "compute", serve));
        world.open(1001, 3, "/dev/dri/renderD128",
                   withEngine(fdinfo("amdgpu-runner"), "compute", runner));
        // A child of the server that inherited its client: the server's use, not another's.
        world.open(3004, 3, "/dev/dri/renderD128", withEngine(fdinfo("amdgpu"), "compute", serve));
    };
    const auto game = [&](std::uint64_t gfx) {
        // The same client on the card node and the render node is one client.
        world.open(3000, 9, "/dev/dri/renderD128", withEngine(fdinfo("amdgpu-game"), "gfx", gfx));
        world.open(3000, 10, "/dev/dri/card1", withEngine(fdinfo("amdgpu-game"), "gfx", gfx));
    };
    const auto desktop = [&](std::uint64_t render) {
        // A client of another GPU, busy all along.
        world.open(3001, 4, "/dev/dri/renderD129", withEngine(fdinfo("i915"), "render", render));
    };
    // Descriptors that say nothing usable are passed over.
    world.open(3002, 5, "/dev/dri/renderD128", fdinfo("garbage"));
    world.open(3003, 6, "/dev/dri/renderD128", fdinfo("not-drm"));
    world.open(3005, 7, "/dev/dri/renderD128", fdinfo("truncated"));
    fs::create_directories(world.paths().procRoot / "3006" / "fd");
    fs::create_symlink("/dev/dri/renderD128", world.paths().procRoot / "3006" / "fd" / "3");
    testing::writeFile(world.paths().procRoot / "not-a-pid" / "fd" / "0", "");
    // Another user's client is not this user's to read, however busy (owned by someone else only
    // where the test may give it away).
    const fs::path stranger = world.paths().procRoot / "3007";
    const auto strangerUses = [&](std::uint64_t gfx) {
        std::string text = withEngine(fdinfo("amdgpu-game"), "gfx", gfx);
        text.replace(text.find("drm-client-id:\t77"), 17, "drm-client-id:\t78");
        world.open(3007, 3, "/dev/dri/renderD128", text);
        if (::getuid() == 0) {
            for (const fs::path& p : {stranger, stranger / "fd", stranger / "fdinfo"}) {
                ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
            }
        }
    };

    Gpu::Sampler sampler(world.paths(), Gpu::OtherClientMarks{95.0, 70.0, 1.0});
    const std::vector<Gpu::ServerProcesses> ollama = {{"ollama", {1000, 1001}}};
    struct Step {
        const char* what;
        double at;
        const char* busyPct;
        std::uint64_t serveAdd;
        std::uint64_t gameAdd;
        std::optional<bool> otherActive;
    };
    // 1.5 s apart: the server's 1.2 s + 0.2 s is 93 % of compute.
    const Step steps[] = {
        {"first sample: no shares yet", 100.0, "99", 0, 0, std::nullopt},
        {"crowded, first look: nothing to compare with", 101.5, "99", 1'200'000'000, 450'000'000,
         std::nullopt},
        {"the game used half a percent", 103.0, "99", 1'200'000'000, 7'500'000, false},
        {"the game used a fifth of gfx", 104.5, "99", 1'200'000'000, 300'000'000, true},
        {"not saturated: not looked", 106.0, "90", 1'200'000'000, 300'000'000, std::nullopt},
        {"crowded again, first look again", 107.5, "99", 1'200'000'000, 300'000'000, std::nullopt},
        {"the server went quiet: not looked", 109.0, "99", 0, 300'000'000, std::nullopt},
    };
    std::uint64_t serve = serve0;
    std::uint64_t runner = runner0;
    std::uint64_t gfx = game0;
    std::uint64_t render = 25662044495;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        serve += step.serveAdd;
        runner += step.serveAdd / 6;
        gfx += step.gameAdd;
        render += 1'000'000'000;
        server(serve, runner);
        game(gfx);
        desktop(render);
        if (::getuid() == 0) {
            strangerUses(gfx * 3);
        }
        testing::writeFile(busy, std::string(step.busyPct) + "\n");
        const std::optional<GpuFigures> figures = sampler.sample(ollama, step.at);
        ASSERT_TRUE(figures);
        const GpuDevice* card = deviceOf(*figures, "0000:03:00.0");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->otherClientActive, step.otherActive);
        // The other GPU is no device of the servers and never looked at.
        EXPECT_EQ(deviceOf(*figures, "0000:00:02.0"), nullptr);
        const GpuServerUse* use = useOf(*figures, "ollama");
        ASSERT_NE(use, nullptr);
        if (step.serveAdd > 0 && step.at > 100.0) {
            ASSERT_TRUE(use->enginePct);
            EXPECT_NEAR(*use->enginePct, 93.33, 0.01);
        }
    }

    // Without marks a sampler never looks, however crowded the GPU.
    Gpu::Sampler plain(world.paths());
    for (double at : {200.0, 201.5, 203.0}) {
        serve += 1'200'000'000;
        gfx += 300'000'000;
        server(serve, runner);
        game(gfx);
        const std::optional<GpuFigures> figures = plain.sample(ollama, at);
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->devices[0].otherClientActive, std::nullopt);
    }
}

// The stand-ins for NVIDIA's library that the tests build.
const fs::path nvmlOk = VORLIX_NVML_STANDIN_DIR "/ok/libnvidia-ml.so.1";
const fs::path nvmlInitFails = VORLIX_NVML_STANDIN_DIR "/init-fails/libnvidia-ml.so.1";
const fs::path nvmlHangs = VORLIX_NVML_STANDIN_DIR "/hangs/libnvidia-ml.so.1";

TEST(GpuNvml, FiguresAndTheServersMemoryFromTheLibrary) {
    GpuWorld world("nvidia");
    Gpu::Sampler sampler(world.paths(nvmlOk.string()));
    const std::optional<GpuFigures> figures = sampler.sample({{"ollama", {4242, 4343}}}, 1.0);
    ASSERT_TRUE(figures);
    // The library's device replaces the DRM card of the same GPU.
    ASSERT_EQ(figures->devices.size(), 1u);
    const GpuDevice& gpu = figures->devices[0];
    EXPECT_EQ(gpu.id, "nvidia0");
    EXPECT_EQ(gpu.busyPct, 73.0);
    EXPECT_EQ(gpu.vramUsedMB, 10.0 * 1024.0);
    EXPECT_EQ(gpu.vramTotalMB, 24.0 * 1024.0);
    const GpuServerUse* ollama = useOf(*figures, "ollama");
    ASSERT_NE(ollama, nullptr);
    EXPECT_EQ(ollama->device, "nvidia0");
    // 4343's figure is not available, which adds nothing rather than a huge number.
    EXPECT_EQ(ollama->vramMB, 6.0 * 1024.0);
    EXPECT_EQ(ollama->enginePct, std::nullopt);
}

TEST(GpuNvml, NoLibraryOrOneThatCannotStartIsNoGpu) {
    for (const fs::path& library : {nvmlInitFails, fs::path("/nonexistent/libnvidia-ml.so.1")}) {
        SCOPED_TRACE(library.string());
        GpuWorld world("");
        Gpu::Sampler sampler(world.paths(library.string()));
        EXPECT_EQ(sampler.sample({{"ollama", {4242}}}, 1.0), std::nullopt);
        EXPECT_EQ(sampler.sample({{"ollama", {4242}}}, 3.0), std::nullopt);
    }
    // Beside an AMD card, only the card.
    GpuWorld world("amdgpu");
    Gpu::Sampler sampler(world.paths(nvmlInitFails.string()));
    const std::optional<GpuFigures> figures = sampler.sample({{"ollama", {4242}}}, 1.0);
    ASSERT_TRUE(figures);
    ASSERT_EQ(figures->devices.size(), 1u);
    EXPECT_EQ(figures->devices[0].driver, "amdgpu");
}

TEST(GpuNvml, ALibraryThatHangsGivesUnknownFiguresAndIsNotAskedAgainMeanwhile) {
    GpuWorld world("");
    Gpu::Paths paths = world.paths(nvmlHangs.string());
    paths.nvmlDeadline = std::chrono::milliseconds(50);
    Gpu::Sampler sampler(paths);
    for (double at : {1.0, 3.0}) {
        const std::optional<GpuFigures> figures = sampler.sample({{"ollama", {4242}}}, at);
        ASSERT_TRUE(figures);
        ASSERT_EQ(figures->devices.size(), 1u);
        EXPECT_EQ(figures->devices[0].driver, "nvidia");
        EXPECT_EQ(figures->devices[0].busyPct, std::nullopt);
        EXPECT_EQ(figures->devices[0].vramUsedMB, std::nullopt);
        EXPECT_TRUE(figures->servers.empty());
    }
}

TEST(GpuNvml, ASleepingNvidiaGpuIsNotAsked) {
    // The stand-in would answer busy 73 %; asking would have woken the GPU.
    GpuWorld world("nvidia-suspended");
    Gpu::Sampler sampler(world.paths(nvmlOk.string()));
    const std::optional<GpuFigures> figures = sampler.sample({{"ollama", {4242}}}, 1.0);
    ASSERT_TRUE(figures);
    ASSERT_EQ(figures->devices.size(), 1u);
    EXPECT_EQ(figures->devices[0].id, "0000:01:00.0");
    EXPECT_TRUE(figures->devices[0].asleep);
    EXPECT_EQ(figures->devices[0].busyPct, std::nullopt);
    EXPECT_TRUE(figures->servers.empty());

    // A second NVIDIA GPU that is awake: the library's questions would still reach the sleeping
    // one, so it is not asked either, and the awake one's figures are unknown.
    const fs::path pci = world.sys() / "bus/pci";
    testing::writeFile(pci / "devices/0000:02:00.0/uevent",
                       "DRIVER=nvidia\nPCI_SLOT_NAME=0000:02:00.0\n");
    testing::writeFile(pci / "devices/0000:02:00.0/power/runtime_status", "active\n");
    fs::create_symlink("../../devices/0000:02:00.0", pci / "drivers/nvidia/0000:02:00.0");
    Gpu::Sampler two(world.paths(nvmlOk.string()));
    const std::optional<GpuFigures> both = two.sample({{"ollama", {4242}}}, 1.0);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->devices.size(), 2u);
    for (const GpuDevice& d : both->devices) {
        EXPECT_EQ(d.asleep, d.id == "0000:01:00.0") << d.id;
        EXPECT_EQ(d.busyPct, std::nullopt) << d.id;
    }
}

} // namespace
} // namespace vorlix
