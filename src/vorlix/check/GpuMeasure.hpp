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
// shares from the counters of the step before. It looks for other clients of a GPU at the
// contention marks (Thresholds), so that GpuContention can tell a crowded GPU.
std::optional<GpuFigures> read(const std::vector<ProcessInfo>& processes, double clockSeconds);
// From that sampler for servers found before: what a resident agent's quiet step reads while a
// server runs on a GPU, without a process table.
std::optional<GpuFigures> read(const std::vector<Gpu::ServerProcesses>& servers,
                               double clockSeconds);

// The marks that sampler looks for other clients at.
Gpu::OtherClientMarks otherClientMarks() noexcept;

} // namespace vorlix::checker::GpuMeasure
