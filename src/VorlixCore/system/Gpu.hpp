#pragma once

#include "VorlixCore/state/GpuFigures.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The GPU figures of the machine and of the listed servers, read without waking a GPU: the
// kernel's sysfs and the servers' DRM fdinfo on Linux, NVIDIA's management library where it is
// installed (GpuLinux.cpp); none on other systems for now (GpuMac.cpp).
namespace vorlix::Gpu {

// Where the sources are; tests point these at fixtures and stand-ins.
struct Paths {
    std::filesystem::path sysRoot = "/sys";
    std::filesystem::path procRoot = "/proc";
    // Opened with dlopen; empty asks no vendor library.
    std::string nvmlLibrary = "libnvidia-ml.so.1";
    // The longest one sample waits for the vendor library. A library that takes longer leaves
    // its figures unknown, and is not asked again until it has answered.
    std::chrono::milliseconds nvmlDeadline{250};
};

// One listed server and the processes that serve it.
struct ServerProcesses {
    std::string label{};
    std::vector<std::int64_t> pids{};
};

// One DRM client as its /proc/PID/fdinfo/FD text describes it (the kernel's drm-usage-stats
// format: "drm-key:<whitespace>value[ unit]" lines).
struct DrmClient {
    std::string driver{};
    std::string pdev{};
    std::optional<std::uint64_t> clientId{};
    // Busy time per engine, nanoseconds.
    std::map<std::string, std::uint64_t> engineNs{};
    // Engines that stand for a group of identical units; one when absent.
    std::map<std::string, std::uint64_t> engineCapacity{};
    // Busy cycles and the matching total cycles per engine, where the driver counts in its own
    // clock (xe).
    std::map<std::string, std::uint64_t> cycles{};
    std::map<std::string, std::uint64_t> totalCycles{};
    // Device-local memory this client holds, bytes: the resident size of its vram or local
    // regions, else the older drm-memory-vram figure; none when it reports no such region.
    std::optional<double> vramBytes{};

    bool operator==(const DrmClient&) const = default;
};

// None when the text has no "drm-driver" (not a DRM file, or a truncated one).
std::optional<DrmClient> parseFdInfo(std::string_view text);

// "1234 KiB" -> 1263616; bytes without a unit; none for anything else.
std::optional<double> parseMemoryValue(std::string_view value);

// When a sample also looks at the DRM clients of this user's other processes: only on a device
// at least `saturatedBusyPct` busy of which a listed server holds at least `serverEnginePct` of
// the busiest engine, so that a usual sample stays a read of the servers' own descriptors. A
// client that used more than `activeEnginePct` of one of its engines since the previous such
// look counts as active.
struct OtherClientMarks {
    double saturatedBusyPct = 0.0;
    double serverEnginePct = 0.0;
    double activeEnginePct = 0.0;
};

// Takes samples and keeps what the next one needs to tell engine shares (the counters of the
// previous one). Not thread-safe: one sampler per caller.
class Sampler {
public:
    // Closer samples than this return the previous figures unchanged.
    static constexpr double minIntervalSeconds = 1.0;

    // Without marks, other clients are never looked for.
    explicit Sampler(Paths paths = {}, std::optional<OtherClientMarks> marks = std::nullopt);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // The figures now; `clockSeconds` is a monotonic clock. None when there is no GPU, or when
    // no server is given: figures are taken only while a listed server runs. A device looked at
    // for other clients says whether one was active since the previous sample; it cannot tell
    // at the first such look, which leaves it unknown.
    std::optional<GpuFigures> sample(const std::vector<ServerProcesses>& servers,
                                     double clockSeconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vorlix::Gpu
