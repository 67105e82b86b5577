#pragma once

#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/CheckOptions.hpp"
#include "vorlix/check/GpuRelief.hpp"
#include "vorlix/check/Measurements.hpp"
#include "vorlix/unload/Unload.hpp"

#include "VorlixCore/state/GpuFigures.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/Subprocess.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The step's relief of a GPU whose memory is nearly full: the idle servers GpuRelief names are
// asked, through their own interface, to unload their models; the next step tells whether the
// used VRAM fell. What was asked is kept in "state/gpu-relief.json", so that a server is not
// asked again within Thresholds::gpuUnloadCoolOff and the next check knows what to look at.
namespace vorlix::checker::GpuUnload {

// How the servers are reached: the agent's own environment (OLLAMA_HOST, PATH) and home (LM
// Studio's lms); tests point them at stand-ins.
struct Seams {
    Subprocess::Environment environment{};
    std::filesystem::path home{};
    // A check must not wait on a server for long: it holds the state lock meanwhile.
    Unload::Bounds bounds{std::chrono::milliseconds(1'000), std::chrono::milliseconds(3'000),
                          std::chrono::milliseconds(8'000), std::chrono::milliseconds(8'000)};
};

// This process's environment and home.
Seams systemSeams();

// What one server was asked.
struct Asked {
    GpuRelief::Unload unload{};
    // The device's used VRAM when it was asked; the next step's figure is judged against it.
    std::optional<double> usedMB{};
    std::string at{};
    // What the server answered, beginning with its name.
    std::string answer{};
    // It answered in its own terms.
    bool reached = false;
    // Told by the next step with GPU figures: whether the used VRAM fell. None until then.
    std::optional<bool> helped{};
    // The used VRAM when that was judged.
    std::optional<double> usedAfterMB{};

    bool operator==(const Asked&) const = default;
};

struct Record {
    // The latest ask per server.
    std::vector<Asked> asked{};

    bool operator==(const Record&) const = default;
};

inline constexpr std::string_view fileName = "gpu-relief.json";

nlohmann::json toJson(const Record& record);
// Tolerant: entries without a label, a device or a readable time are dropped.
Record fromJson(const nlohmann::json& object);
Record load(const std::filesystem::path& dataHome);

// What the step needs of the measurements; empty (nothing copied) when they carry no GPU
// figures, which is the case on a machine without a GPU and whenever no listed server runs.
struct Input {
    std::optional<GpuFigures> gpu{};
    std::vector<ProcessInfo> processes{};
};
Input inputOf(const Measurements& measurements);

// The sentence the story and the history tell of one ask, as it stands.
std::string sentence(const Asked& asked);

// After the check, under its lock: judges the previous asks against these figures, then asks the
// servers GpuRelief::unloads names that are not cooling off (a held one is let go first so that
// it can answer). Nothing is asked in --dry-run or while protection is off. What it did goes to
// the side file, the heat state's story and the check history; sentences about what failed go
// to `err`. Without `seams`, systemSeams() once there is a server to ask. The history is the
// resident agent's `kept` copy where it has one.
void step(const std::filesystem::path& dataHome, const Check::Options& options, const Input& input,
          std::chrono::system_clock::time_point now, const std::optional<Seams>& seams,
          std::ostream& err, KeptHistory* kept = nullptr);

} // namespace vorlix::checker::GpuUnload
