// Which servers the GPU's memory asks to unload, and when an unload counts as having helped.

#include "vorlix/check/GpuRelief.hpp"

#include <gtest/gtest.h>

namespace vorlix::checker {
namespace {

using GpuRelief::Unload;

// Fills the device by position, with the driver and the 10 % busy figure fixed, so the cases
// differ only in memory used, memory total and sleep.
GpuDevice gpu(std::string id, std::optional<double> usedMB, std::optional<double> totalMB,
              bool asleep = false) {
    return {std::move(id), "amdgpu", asleep, 10.0, usedMB, totalMB};
}

TEST(GpuReliefUnloads, OnlyIdleServersThatFillAGpu) {
    struct Case {
        const char* what;
        GpuFigures figures;
        std::vector<Unload> expected;
    };
    // Each server row gives label, device, megabytes held and engine share in percent. The 95 %
    // limit is inclusive: 7782.4 of 8192 is exactly 95 % and asks for an unload, 7700 is about 94
    // % and does not. In the last case both GPUs are over the limit; ollama is listed only for its
    // 20000 MB on b, mlx drops out at 60 % engine share, and llama-server's 1024 MB is still
    // enough to be asked.
    const Case cases[] = {
        {"an idle server on a full GPU",
         {{gpu("g", 7800.0, 8192.0)}, {{"ollama", "g", 6912.0, 0.5}}},
         {{"ollama", "g", 6912.0}}},
        {"at exactly 95 % used",
         {{gpu("g", 7782.4, 8192.0)}, {{"ollama", "g", 6912.0, 0.0}}},
         {{"ollama", "g", 6912.0}}},
        {"room left", {{gpu("g", 7700.0, 8192.0)}, {{"ollama", "g", 6912.0, 0.0}}}, {}},
        // It may be answering a request: never unloaded.
        {"generating", {{gpu("g", 8000.0, 8192.0)}, {{"ollama", "g", 6912.0, 35.0}}}, {}},
        {"engine share unknown",
         {{gpu("g", 8000.0, 8192.0)}, {{"ollama", "g", 6912.0, std::nullopt}}},
         {}},
        {"holds little", {{gpu("g", 8000.0, 8192.0)}, {{"ollama", "g", 300.0, 0.0}}}, {}},
        {"what it holds is unknown",
         {{gpu("g", 8000.0, 8192.0)}, {{"ollama", "g", std::nullopt, 0.0}}},
         {}},
        {"the GPU's figures are unknown",
         {{gpu("g", std::nullopt, 8192.0)}, {{"ollama", "g", 6912.0, 0.0}}},
         {}},
        {"a sleeping GPU", {{gpu("g", 8000.0, 8192.0, true)}, {{"ollama", "g", 6912.0, 0.0}}}, {}},
        {"the largest holder first, each server once, where it holds most",
         {{gpu("a", 8100.0, 8192.0), gpu("b", 24000.0, 24576.0)},
          {{"llama-server", "a", 1024.0, 0.0},
           {"ollama", "a", 6000.0, 1.0},
           {"ollama", "b", 20000.0, 0.0},
           {"mlx", "b", 3000.0, 60.0}}},
         {{"ollama", "b", 20000.0}, {"llama-server", "a", 1024.0}}},
    };
    for (const Case& c : cases) {
        // The vectors are compared element by element, so the order of the unloads counts too.
        EXPECT_EQ(GpuRelief::unloads(c.figures), c.expected) << c.what;
    }
}

TEST(GpuReliefRelieved, TheUsedMemoryMustFallByHalfOfWhatTheServerHeld) {
    // The server held 6000 MB, so at least 3000 must go: from 8000 used, 5000 passes and 5001
    // fails. An unknown reading, or one without the device, never counts as relief.
    const GpuFigures before{{gpu("g", 8000.0, 8192.0)}, {}};
    const Unload unload{"ollama", "g", 6000.0};
    struct Case {
        GpuFigures after;
        bool relieved;
    };
    const Case cases[] = {
        {{{gpu("g", 2000.0, 8192.0)}, {}}, true},
        {{{gpu("g", 5000.0, 8192.0)}, {}}, true},
        {{{gpu("g", 5001.0, 8192.0)}, {}}, false},
        // Another client took the room at once, or the server refused.
        {{{gpu("g", 8000.0, 8192.0)}, {}}, false},
        {{{gpu("g", std::nullopt, 8192.0)}, {}}, false},
        {{{gpu("other", 100.0, 8192.0)}, {}}, false},
    };
    for (const Case& c : cases) {
        // Prints -1 when the reading is unknown, which no measured case uses.
        EXPECT_EQ(GpuRelief::relieved(before, c.after, unload), c.relieved)
            << (c.after.devices[0].vramUsedMB ? *c.after.devices[0].vramUsedMB : -1.0);
    }
}

} // namespace
} // namespace vorlix::checker
