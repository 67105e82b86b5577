/*
 * Builds the GPU text lines by joining NumberFormat's amount and percent texts with fixed English
 * words. Both device lines get their memory part from vramPair, which works on finished amount
 * texts, so rounding and the choice of unit stay in NumberFormat. No state is kept; a result
 * depends only on the arguments.
 */
#include "VorlixCore/text/GpuText.hpp"

#include "VorlixCore/text/NumberFormat.hpp"

namespace vorlix::GpuText {
namespace {

// The unit word of an amount text ("GB" of "5.1 GB").
std::string unitOf(const std::string& amount) {
    const std::size_t space = amount.rfind(' ');
    return space == std::string::npos ? std::string() : amount.substr(space + 1);
}

// The counterpart of unitOf: a text without a space is returned whole here, and its unit is empty
// there.
std::string numberOf(const std::string& amount) {
    const std::size_t space = amount.rfind(' ');
    return space == std::string::npos ? amount : amount.substr(0, space);
}

} // namespace

std::optional<std::string> vramPair(std::optional<double> usedMB, std::optional<double> totalMB) {
    const std::optional<std::string> used = NumberFormat::usedSwapText(usedMB);
    if (!used) {
        return std::nullopt;
    }
    const std::optional<std::string> total = NumberFormat::usedSwapText(totalMB);
    if (!total) {
        return used;
    }
    // Units are compared after formatting: 5222.4 and 8192 MB read "5.1 GB" and "8.0 GB", so the
    // first unit is dropped and "5.1 / 8.0 GB" remains.
    if (unitOf(*used) == unitOf(*total)) {
        return numberOf(*used) + " / " + *total;
    }
    return *used + " / " + *total;
}

std::string deviceLine(const GpuDevice& device) {
    std::string line = device.id;
    if (!device.driver.empty()) {
        line += " (" + device.driver + ")";
    }
    // Returns before the figures are read, so numbers the device still holds are not shown.
    if (device.asleep) {
        return line + ": asleep, not asked";
    }
    line += ": busy " + NumberFormat::percentText(device.busyPct).value_or("unknown");
    line += " · VRAM " + vramPair(device.vramUsedMB, device.vramTotalMB).value_or("unknown");
    return line;
}

std::string shortLine(const GpuDevice& device) {
    if (device.asleep) {
        return "GPU asleep";
    }
    return "GPU busy " + NumberFormat::percentText(device.busyPct).value_or("unknown") +
           " · VRAM " + vramPair(device.vramUsedMB, device.vramTotalMB).value_or("unknown");
}

std::string serverLine(const GpuServerUse& use) {
    std::string line = use.label;
    if (!use.device.empty()) {
        line += " on " + use.device;
    }
    line += ": VRAM " + NumberFormat::usedSwapText(use.vramMB).value_or("unknown");
    line += " · " + (use.enginePct
                         ? *NumberFormat::percentText(use.enginePct) + " of the busiest engine"
                         : std::string("engine share unknown"));
    return line;
}

} // namespace vorlix::GpuText
