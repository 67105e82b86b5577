// When a listed server crowds another client out of a GPU, and how the verdict takes it: pure
// rules over the figures of one measurement, driven by tables.

#include "vorlix/check/GpuContention.hpp"
#include "vorlix/check/Decision.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorlix::checker {
namespace {

using GpuContention::Finding;

// An amdgpu card 98 % busy, Ollama holding 91 % of its busiest engine, another client active.
GpuFigures crowded() {
    GpuFigures figures;
    GpuDevice card;
    card.id = "0000:03:00.0";
    card.driver = "amdgpu";
    card.busyPct = 98.0;
    card.otherClientActive = true;
    figures.devices = {card};
    figures.servers = {{"ollama", "0000:03:00.0", 6144.0, 91.0}};
    return figures;
}

TEST(GpuContentionTest, ContendedOnlyWhenEveryFigureSaysSo) {
    struct Case {
        const char* name;
        std::function<void(GpuFigures&)> change;
        std::optional<Finding> expected;
    };
    const Finding ollama{"0000:03:00.0", 98.0, "ollama", 91.0};
    const Case cases[] = {
        {"saturated, dominant, another client active", [](GpuFigures&) {}, ollama},
        {"at the marks exactly",
         [](GpuFigures& f) {
             f.devices[0].busyPct = 95.0;
             f.servers[0].enginePct = 70.0;
         },
         Finding{"0000:03:00.0", 95.0, "ollama", 70.0}},
        {"not saturated", [](GpuFigures& f) { f.devices[0].busyPct = 94.0; }, std::nullopt},
        {"busy unknown", [](GpuFigures& f) { f.devices[0].busyPct.reset(); }, std::nullopt},
        {"the server holds less than the mark",
         [](GpuFigures& f) { f.servers[0].enginePct = 69.0; }, std::nullopt},
        // NVIDIA's library gives no share per process: nothing is decided on the GPU.
        {"the server's share is unknown", [](GpuFigures& f) { f.servers[0].enginePct.reset(); },
         std::nullopt},
        // A held server's share falls to nothing: that is calm, not a reason to keep holding.
        {"the server is held", [](GpuFigures& f) { f.servers[0].enginePct = 0.0; }, std::nullopt},
        {"no other client used it", [](GpuFigures& f) { f.devices[0].otherClientActive = false; },
         std::nullopt},
        {"other clients not known", [](GpuFigures& f) { f.devices[0].otherClientActive.reset(); },
         std::nullopt},
        {"the GPU fell asleep", [](GpuFigures& f) { f.devices[0].asleep = true; }, std::nullopt},
        {"the server uses another GPU", [](GpuFigures& f) { f.servers[0].device = "0000:04:00.0"; },
         std::nullopt},
        {"the GPU vanished", [](GpuFigures& f) { f.devices.clear(); }, std::nullopt},
        {"two servers: the one that holds more",
         [](GpuFigures& f) {
             f.servers.insert(f.servers.begin(), {"llama-server", "0000:03:00.0", 512.0, 5.0});
             f.servers.push_back({"lm-studio", "0000:03:00.0", 512.0, 93.0});
         },
         Finding{"0000:03:00.0", 98.0, "lm-studio", 93.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFigures figures = crowded();
        c.change(figures);
        EXPECT_EQ(GpuContention::find(figures), c.expected);
    }
    EXPECT_EQ(GpuContention::find(std::optional<GpuFigures>()), std::nullopt);
}

// Crowded but for other clients not known yet (a first look) is worth a second look soon; a look
// that found nobody else, or found the GPU contended already, or an uncrowded GPU, is not.
TEST(GpuContentionTest, SuspectedOnlyWhileTheOtherClientsAreNotKnown) {
    const struct {
        const char* name;
        std::function<void(GpuFigures&)> change;
        bool suspected;
    } cases[] = {
        {"other clients not known", [](GpuFigures& f) { f.devices[0].otherClientActive.reset(); },
         true},
        {"contended already", [](GpuFigures&) {}, false},
        {"nobody else used it", [](GpuFigures& f) { f.devices[0].otherClientActive = false; },
         false},
        {"not saturated",
         [](GpuFigures& f) {
             f.devices[0].otherClientActive.reset();
             f.devices[0].busyPct = 60.0;
         },
         false},
        {"the server's share is unknown",
         [](GpuFigures& f) {
             f.devices[0].otherClientActive.reset();
             f.servers[0].enginePct.reset();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFigures figures = crowded();
        c.change(figures);
        EXPECT_EQ(GpuContention::suspected(figures), c.suspected);
    }
    EXPECT_FALSE(GpuContention::suspected(std::nullopt));
}

Decision::Reading calmMachine() {
    Decision::Reading r;
    r.load1 = 1.0;
    r.cpuCount = 4;
    r.cpuSome = 5.0;
    return r;
}

// The verdict takes a contended GPU as an overloaded reading: the same streaks make it hot, and
// a held server's silence counts as calm, so the same calm steps let it go.
TEST(GpuContentionTest, TheVerdictCountsAContendedGpuAsOverloadAndItsEndAsCalm) {
    Decision::Reading contended = calmMachine();
    contended.gpu = GpuContention::find(crowded());
    ASSERT_TRUE(contended.gpu);
    Decision::Reading held = calmMachine();
    GpuFigures silent = crowded();
    silent.servers[0].enginePct = 0.0;
    held.gpu = GpuContention::find(silent);

    Decision::Previous previous;
    const auto step = [&](const Decision::Reading& r) {
        const Decision::Verdict v = Decision::decide(previous, r);
        previous = {v.hot, v.hotStreak, v.coolStreak};
        return v;
    };
    Decision::Verdict v = step(contended);
    EXPECT_EQ(v.level, Decision::LoadLevel::overloaded);
    EXPECT_FALSE(v.hot) << "one contended step is not yet an overload";
    v = step(contended);
    EXPECT_TRUE(v.hot);
    EXPECT_EQ(v.thermalTruth(), "hot");
    for (int i = 0; i < 4; ++i) {
        v = step(held);
        EXPECT_EQ(v.level, Decision::LoadLevel::calm);
        EXPECT_FALSE(v.releaseDue()) << "after " << i + 1 << " calm steps";
    }
    v = step(held);
    EXPECT_TRUE(v.releaseDue());

    // A warm processor and a contended GPU: the GPU is overload enough.
    Decision::Reading warm = contended;
    warm.cpuSome = 35.0;
    EXPECT_EQ(Decision::levelOf(warm), Decision::LoadLevel::overloaded);
    warm.gpu.reset();
    EXPECT_EQ(Decision::levelOf(warm), Decision::LoadLevel::warm);
}

TEST(GpuContentionTest, TheReasonNamesTheGpuBesideWhatDecidesOnTheProcessors) {
    Decision::Reading r = calmMachine();
    r.gpu = Finding{"0000:03:00.0", 97.6, "ollama", 90.5};
    EXPECT_EQ(Decision::overloadReason(r), "GPU 98% busy, ollama 91% of it");
    // A lagging load under low pressure is no reason of its own.
    r.load1 = 8.0;
    EXPECT_EQ(Decision::overloadReason(r), "GPU 98% busy, ollama 91% of it");
    r.cpuSome = 62.4;
    EXPECT_EQ(Decision::overloadReason(r), "CPU pressure 62% and GPU 98% busy, ollama 91% of it");
    // Where the load decides, it is named.
    r.cpuSome.reset();
    EXPECT_EQ(Decision::overloadReason(r),
              "load 200% of 4 cores and GPU 98% busy, ollama 91% of it");
}

} // namespace
} // namespace vorlix::checker
