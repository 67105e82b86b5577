#include "VorlixCore/system/Gpu.hpp"

// The port reads no GPU yet (IOKit's accelerator statistics would be its source): the figures
// stay absent, which every reader shows as a machine without GPU figures.
namespace vorlix::Gpu {

struct Sampler::State {};

Sampler::Sampler(Paths) : state_(std::make_unique<State>()) {}

Sampler::~Sampler() = default;

std::optional<GpuFigures> Sampler::sample(const std::vector<ServerProcesses>&, double) {
    return std::nullopt;
}

} // namespace vorlix::Gpu
