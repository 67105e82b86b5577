/*
 * Checks how GPU figures travel with the load metrics: written to JSON and read back, merged into
 * a live sample, and turned into text lines. The set made by twoGpus feeds the round trip, the
 * choice of primary GPU and the merge. An unknown figure is an empty optional, distinct from zero,
 * and unusable input costs the figure or entry it stands in, or the whole gpu block when no device
 * remains.
 */
#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/text/GpuText.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace vorlix {
namespace {

using nlohmann::json;

// The last device field has three states here: false for i915, true for amdgpu, and unset for
// nvidia, whose row leaves it out. Comparing against this set therefore notices when unset and
// false are mixed up.
GpuFigures twoGpus() {
    GpuFigures figures;
    figures.devices = {
        {"0000:00:02.0", "i915", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"0000:03:00.0", "amdgpu", false, 42.0, 5222.5, 8176.0, true},
        {"0000:01:00.0", "nvidia", true, std::nullopt, std::nullopt, std::nullopt}};
    figures.servers = {{"ollama", "0000:03:00.0", 4224.0, 61.5},
                       {"llama-server", "0000:00:02.0", std::nullopt, std::nullopt}};
    return figures;
}

TEST(GpuFiguresFile, ReadBackEqualInsideTheHeatState) {
    HeatState state;
    // Load 3.0 over 8 CPUs is 37.5 %, held as 38.
    state.lastMetrics = LastMetrics{3.0, 12.0, 512.0, 8, 38, false, "load 38% · swap 512 MB (12%)"};
    state.lastMetrics->gpu = twoGpus();
    const std::optional<HeatState> read = HeatState::parse(state.toJson().dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, state);
}

TEST(GpuFiguresFile, OlderFilesAndMetricsWithoutAGpuReadAsBefore) {
    // A file from before the figures: no "gpu" key, nothing new in the record.
    const std::optional<HeatState> old = HeatState::parse(
        R"({"lastMetrics": {"load1": 2.5, "cpuCount": 10, "swapPct": 5, "swapUsedMB": 100}})");
    ASSERT_TRUE(old && old->lastMetrics);
    EXPECT_EQ(old->lastMetrics->gpu, std::nullopt);
    // The record holds no percentage, so it is derived on reading: 2.5 / 10 CPUs = 25 %.
    EXPECT_EQ(old->lastMetrics->cpuLoadPct, 25);
    // And a record without figures writes no key an older reader would have to skip.
    EXPECT_FALSE(old->lastMetrics->toJson().contains("gpu"));
}

TEST(GpuFiguresFile, ToleratesWhatTheReaderCannotUse) {
    struct Case {
        const char* gpu;
        std::optional<GpuFigures> expected;
    };
    // Expected for the mistyped entry below: its id is usable, so the device stays. The number 1
    // is no JSON boolean, so asleep stays false, and "yes" leaves otherClientActive unset.
    GpuFigures oneUnknown;
    oneUnknown.devices = {{"card1", "", false, std::nullopt, std::nullopt, std::nullopt}};
    GpuFigures clamped;
    clamped.devices = {{"card1", "xe", true, 100.0, 512.0, 1024.0}};
    clamped.servers = {{"ollama", "", std::nullopt, 100.0}};
    const Case cases[] = {
        {R"("busy")", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"devices": "card1"})", std::nullopt},
        // Entries without an id say nothing; with none left there are no figures.
        {R"({"devices": [{"busyPct": 40}, 7, {"id": ""}]})", std::nullopt},
        // Negative, non-finite and mistyped figures are unknown, not zero.
        {R"({"devices": [{"id": "card1", "busyPct": -3, "vramUsedMB": "inf",
             "vramTotalMB": true, "asleep": 1, "driver": 5, "otherClientActive": "yes"}],
             "servers": "x"})",
         oneUnknown},
        // Shares beyond 100 are kept at 100; decimal strings read as numbers; a server entry
        // without a label is dropped.
        {R"({"devices": [{"id": "card1", "driver": "xe", "asleep": true, "busyPct": 250,
             "vramUsedMB": "512", "vramTotalMB": 1024}],
             "servers": [{"label": "ollama", "enginePct": 180, "vramMB": null}, {"vramMB": 5}]})",
         clamped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gpu);
        // The gpu text is spliced in beside a good load1, and the metrics must parse in every
        // case: a bad gpu value may not cost the load.
        const std::optional<LastMetrics> metrics = LastMetrics::parseObject(
            json::parse(std::string(R"({"load1": 1, "gpu": )") + c.gpu + "}"));
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metrics->gpu, c.expected);
    }
}

TEST(GpuFiguresFile, PrimaryIsTheGpuTheServersUseMost) {
    const GpuFigures figures = twoGpus();
    // ollama's 4224 MB is the only known server memory, so its device wins.
    EXPECT_EQ(figures.primary()->id, "0000:03:00.0");

    // Without servers' memory: the one with the most memory; an unknown total loses.
    GpuFigures noServers = figures;
    noServers.servers.clear();
    // 16384 MB beats the amdgpu card's 8176; after the reset below, 8176 is the only known total
    // and wins.
    noServers.devices[0].vramTotalMB = 16384.0;
    EXPECT_EQ(noServers.primary()->id, "0000:00:02.0");
    noServers.devices[0].vramTotalMB.reset();
    EXPECT_EQ(noServers.primary()->id, "0000:03:00.0");

    // Without devices the result is null, so callers must check it before reading id.
    EXPECT_EQ(GpuFigures{}.primary(), nullptr);
}

TEST(GpuFiguresFile, TheLiveSampleKeepsTheCheckersGpuFigures) {
    PellStatus status;
    status.metricsLine = "load 10% · swap n/a";
    status.lastMetrics =
        LastMetrics{1.0, std::nullopt, std::nullopt, 10, 10, false, "load 10% · swap n/a"};
    status.lastMetrics->gpu = twoGpus();
    // The live sample has load 4.0 / 8 = 50 % but no GPU figures; the merge takes the load from
    // here and the figures from the stored metrics.
    const LastMetrics live{4.0, 20.0, 2048.0, 8, 50, false, "load 50% · swap 2.0 GB (20%)"};

    const PellStatus after = status.withLiveMetrics(live);
    ASSERT_TRUE(after.lastMetrics);
    EXPECT_EQ(after.lastMetrics->cpuLoadPct, 50);
    EXPECT_EQ(after.lastMetrics->gpu, twoGpus());

    // Nor does a status without figures gain any.
    PellStatus none;
    // No lastMetrics was set on this status, yet the result is dereferenced: the live sample has
    // to fill it in.
    EXPECT_EQ(none.withLiveMetrics(live).lastMetrics->gpu, std::nullopt);
}

TEST(GpuTextLines, SayWhatIsKnownAndWhatIsNot) {
    struct Case {
        GpuDevice device;
        const char* line;
        const char* shortLine;
    };
    // 5222.5 / 1024 shows as 5.1 and 8176 / 1024 as 8.0, sharing one unit; 512 stays in MB, so
    // beside 24576 / 1024 = 24 each side names its own. An unknown total drops the slash.
    const Case cases[] = {
        {{"0000:03:00.0", "amdgpu", false, 42.0, 5222.5, 8176.0},
         "0000:03:00.0 (amdgpu): busy 42% · VRAM 5.1 / 8.0 GB",
         "GPU busy 42% · VRAM 5.1 / 8.0 GB"},
        {{"nvidia0", "nvidia", false, 73.0, 512.0, 24576.0},
         "nvidia0 (nvidia): busy 73% · VRAM 512 MB / 24 GB",
         "GPU busy 73% · VRAM 512 MB / 24 GB"},
        {{"card0", "", false, std::nullopt, 300.0, std::nullopt},
         "card0: busy unknown · VRAM 300 MB",
         "GPU busy unknown · VRAM 300 MB"},
        {{"nvidia", "nvidia", false, std::nullopt, std::nullopt, std::nullopt},
         "nvidia (nvidia): busy unknown · VRAM unknown",
         "GPU busy unknown · VRAM unknown"},
        {{"0000:01:00.0", "nvidia", true, std::nullopt, std::nullopt, std::nullopt},
         "0000:01:00.0 (nvidia): asleep, not asked",
         "GPU asleep"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GpuText::deviceLine(c.device), c.line);
        EXPECT_EQ(GpuText::shortLine(c.device), c.shortLine);
    }
    // 4224 / 1024 = 4.125 shows as 4.1, and 61.5 rounds up to 62.
    EXPECT_EQ(GpuText::serverLine({"ollama", "0000:03:00.0", 4224.0, 61.5}),
              "ollama on 0000:03:00.0: VRAM 4.1 GB · 62% of the busiest engine");
    EXPECT_EQ(GpuText::serverLine({"mlx", "", std::nullopt, std::nullopt}),
              "mlx: VRAM unknown · engine share unknown");
}

} // namespace
} // namespace vorlix
