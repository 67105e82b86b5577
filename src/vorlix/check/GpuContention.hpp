#pragma once

#include "VorlixCore/state/GpuFigures.hpp"

#include <optional>
#include <string>

// Whether a listed server crowds another client out of a GPU: the pressure files cannot see a
// GPU, so the verdict takes this as an overloaded reading of its own. Policy only, over the
// figures of one measurement.
namespace vorlix::checker::GpuContention {

// The GPU found contended and the server that holds most of it.
struct Finding {
    std::string device{};
    double busyPct = 0.0;
    std::string label{};
    double enginePct = 0.0;

    bool operator==(const Finding&) const = default;
};

// A device at or past the saturated mark, a listed server holding at least the dominant share of
// its busiest engine, and another client that used it since the previous sample. A figure that is
// not known (a sleeping GPU, NVIDIA's library without shares per process, a first sample, other
// clients not looked for) finds nothing: no action is taken on an unknown figure. Where several
// devices are contended, the one whose server holds the most.
std::optional<Finding> find(const GpuFigures& figures);
std::optional<Finding> find(const std::optional<GpuFigures>& figures);

// A device and server that would be contended but for the other clients, whose use is not
// known yet (the first look of a contention only sets their counters): worth a look again soon.
bool suspected(const std::optional<GpuFigures>& figures);

// "GPU 98% busy, ollama 91% of it", for the records and the story.
std::string describe(const Finding& finding);

} // namespace vorlix::checker::GpuContention
