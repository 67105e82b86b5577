#pragma once

#include "VorlixCore/state/GpuFigures.hpp"

#include <optional>
#include <string>

// The machine-made English texts of the GPU figures (`vorlix status`, the status-bar feed's
// tooltip): like the load line, they are not translated. Amounts follow the swap texts' rules.
namespace vorlix::GpuText {

// "5.1 / 8.0 GB" when both amounts read in the same unit, else "512 MB / 8.0 GB"; "5.1 GB" with
// no total; none when the used amount is unknown.
std::optional<std::string> vramPair(std::optional<double> usedMB, std::optional<double> totalMB);

// "0000:03:00.0 (amdgpu): busy 42% · VRAM 5.1 / 8.0 GB"; a sleeping GPU "... asleep, not asked";
// unknown figures read "unknown".
std::string deviceLine(const GpuDevice& device);

// "GPU busy 42% · VRAM 5.1 / 8.0 GB", "GPU asleep": one line for a status bar's tooltip.
std::string shortLine(const GpuDevice& device);

// "ollama on 0000:03:00.0: VRAM 4.2 GB · 38% of the busiest engine"; unknown figures read
// "unknown".
std::string serverLine(const GpuServerUse& use);

} // namespace vorlix::GpuText
