/*
 * Groups the live processes by listed server and passes the groups to a GPU sampler. The overloads
 * without a sampler argument share one that lives as long as the program, so its state carries
 * over from call to call whichever of them is used.
 */
#include "vorlix/check/GpuMeasure.hpp"

#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/system/ListedTargets.hpp"

namespace vorlix::checker::GpuMeasure {

std::vector<Gpu::ServerProcesses> listedServers(const std::vector<ProcessInfo>& processes) {
    std::vector<Gpu::ServerProcesses> servers;
    for (std::string_view label : ListedTargets::knownLabels) {
        const ListedTargets::ServingMatcher matcher(label);
        Gpu::ServerProcesses server{std::string(label), {}};
        for (const ProcessInfo& process : processes) {
            // Zombie and dead processes can still be in the table under their old pid but no
            // longer serve anything.
            if (process.state != 'Z' && process.state != 'X' && matcher.matches(process)) {
                server.pids.push_back(process.pid);
            }
        }
        if (!server.pids.empty()) {
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

std::optional<GpuFigures> read(Gpu::Sampler& sampler, const std::vector<ProcessInfo>& processes,
                               double clockSeconds) {
    return sampler.sample(listedServers(processes), clockSeconds);
}

namespace {

Gpu::Sampler& programSampler() {
    // Built at the first call, with the marks as they are then, and kept until the program ends. A
    // new sampler for each call would have no earlier counters to compare with.
    static Gpu::Sampler sampler({}, otherClientMarks());
    return sampler;
}

} // namespace

Gpu::OtherClientMarks otherClientMarks() noexcept {
    // The first two are the marks GpuContention itself applies. Were they to differ, a device
    // could pass there without its other clients having been looked for.
    return {Thresholds::gpuSaturatedBusyPct, Thresholds::gpuDominantEnginePct,
            Thresholds::gpuOtherClientActivePct};
}

std::optional<GpuFigures> read(const std::vector<ProcessInfo>& processes, double clockSeconds) {
    return read(programSampler(), processes, clockSeconds);
}

std::optional<GpuFigures> read(const std::vector<Gpu::ServerProcesses>& servers,
                               double clockSeconds) {
    return programSampler().sample(servers, clockSeconds);
}

} // namespace vorlix::checker::GpuMeasure
