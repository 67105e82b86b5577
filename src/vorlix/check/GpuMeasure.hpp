#pragma once

#include "VorlixCore/state/GpuFigures.hpp"
#include "VorlixCore/system/Gpu.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <optional>
#include <vector>

// The GPU part of a check's measurements: asked only while a listed server is there (held ones
// included: a held server still holds its models' memory).
namespace vorlix::checker::GpuMeasure {

// The serving processes of each listed server in the table; servers without any are left out,
// and so are processes that have ended.
std::vector<Gpu::ServerProcesses> listedServers(const std::vector<ProcessInfo>& processes);

// The figures from `sampler`; none when no listed server runs or there is no GPU.
std::optional<GpuFigures> read(Gpu::Sampler& sampler, const std::vector<ProcessInfo>& processes,
                               double clockSeconds);

// The same from one sampler for the whole program, so that a resident agent's steps tell engine
// shares from the counters of the step before.
std::optional<GpuFigures> read(const std::vector<ProcessInfo>& processes, double clockSeconds);

} // namespace vorlix::checker::GpuMeasure
