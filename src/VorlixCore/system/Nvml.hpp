#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// NVIDIA's management library, loaded at run time where the driver installed it. Its calls go
// to the driver and may block for as long as the driver does, so they run on a worker of their
// own and a caller waits for them only until a deadline. Linux only (NvmlLinux.cpp).
namespace vorlix::Nvml {

struct Process {
    std::uint32_t pid = 0;
    std::optional<double> usedBytes{};
};

struct Device {
    std::optional<double> busyPct{};
    std::optional<double> usedBytes{};
    std::optional<double> totalBytes{};
    std::vector<Process> processes{};
};

enum class Outcome {
    // No library, one without the calls used, or one whose initialisation failed: no NVIDIA GPU
    // to speak of. Final: the library is not tried again by this source.
    absent,
    // The library is there but did not answer before the deadline (or is still busy with an
    // earlier question): the figures are unknown this time.
    unknown,
    answered,
};

struct Answer {
    Outcome outcome = Outcome::absent;
    std::vector<Device> devices{};
};

class Source {
public:
    Source(std::string library, std::chrono::milliseconds deadline);
    // Never waits for the worker: one stuck in the driver stays stuck without holding up its
    // owner, and ends with the process.
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    Answer query();

    // What the caller and the worker share; defined beside the worker.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds deadline_;
};

} // namespace vorlix::Nvml
