/*
 * Turns one LastMetrics measurement into the texts, colours and bar lengths of the panel's meter
 * rows, without touching a widget. build fills the load and swap rows in place and takes the
 * optional GPU row from gpuRow. All three share accentForPercent for the colour thresholds and
 * clampPercent for the bar, while help is looked up by the label already chosen for the row.
 * Nothing is kept between calls.
 */
#include "VorlixMenuBar/Panel/MetersModel.hpp"

#include "VorlixCore/text/GpuText.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <algorithm>
#include <cmath>

namespace vorlix::MetersModelLogic {

namespace {

// The order of the tests matters: 95 also passes the 70 test, so red has to be asked first.
std::uint32_t accentForPercent(double pct) noexcept {
    if (pct >= 90.0) {
        return MetersPalette::windRed;
    }
    if (pct >= 70.0) {
        return MetersPalette::windAmber;
    }
    if (pct < 45.0) {
        return MetersPalette::windBlue;
    }
    return MetersPalette::windTeal; // 45..69, and NaN, which no comparison admits
}

// std::clamp would hand NaN straight through, since its comparisons are all false for NaN, hence
// the separate test.
double clampPercent(double value) noexcept {
    if (std::isnan(value)) {
        return 0.0;
    }
    return std::clamp(value, 0.0, 100.0);
}

} // namespace

std::uint32_t loadAccent(std::int64_t cpuLoadPct) noexcept {
    return accentForPercent(static_cast<double>(cpuLoadPct));
}

// The critical flag is tested before the share, so clay wins even when swapPct is unknown.
std::uint32_t swapAccent(const LastMetrics& metrics) noexcept {
    if (metrics.swapCritical) {
        return MetersPalette::windClay;
    }
    if (!metrics.swapPct) {
        return MetersPalette::windTeal;
    }
    return accentForPercent(*metrics.swapPct);
}

std::string swapValueText(const LastMetrics& metrics) {
    return NumberFormat::percentText(metrics.swapPct).value_or("n/a");
}

std::optional<std::string> swapSubtitle(const LastMetrics& metrics) {
    return NumberFormat::usedSwapText(metrics.swapUsedMB);
}

double loadFillTarget(const LastMetrics& metrics) noexcept {
    // At least one processor is assumed, so a count of 0 cannot divide by zero. With 8 processors
    // a load1 of 6 gives 75, and 12 gives 150, cut to 100.
    const double processors = static_cast<double>(std::max<std::int64_t>(metrics.cpuCount, 1));
    return clampPercent(metrics.load1 / processors * 100.0);
}

double swapFillTarget(const LastMetrics& metrics) noexcept {
    return metrics.swapPct ? clampPercent(*metrics.swapPct) : 0.0;
}

// Rows pass their translated label, so a new label needs a branch here or its row gets no help.
std::optional<std::string> meterHelp(std::string_view label) {
    if (label == "load" || label == L10n::t("load")) {
        return MenuHelpCopy::loadMeter();
    }
    if (label == "swap" || label == "extra memory on disk" || label == L10n::t("swap") ||
        label == L10n::t("extra_memory_on_disk")) {
        return MenuHelpCopy::swapMeter();
    }
    if (label == "GPU" || label == L10n::t("gpu_meter")) {
        return MenuHelpCopy::gpuMeter();
    }
    return std::nullopt;
}

std::optional<MeterRowModel> gpuRow(const LastMetrics& metrics) {
    const GpuDevice* device = metrics.gpu ? metrics.gpu->primary() : nullptr;
    if (device == nullptr) {
        return std::nullopt;
    }
    MeterRowModel row;
    row.label = L10n::t("gpu_meter");
    row.help = meterHelp(row.label);
    // Returns before the busy share and VRAM are read, leaving fillTarget at its default 0 and the
    // subtitle unset.
    if (device->asleep) {
        row.valueText = L10n::t("gpu_asleep");
        row.accent = MetersPalette::windBlue;
        return row;
    }
    row.valueText = NumberFormat::percentText(device->busyPct).value_or("n/a");
    if (std::optional<std::string> vram =
            GpuText::vramPair(device->vramUsedMB, device->vramTotalMB)) {
        row.subtitle = "VRAM " + *vram;
    }
    // A known 0 is blue and an unknown share teal, though both leave the bar empty.
    row.accent = device->busyPct ? accentForPercent(*device->busyPct) : MetersPalette::windTeal;
    row.fillTarget = device->busyPct ? clampPercent(*device->busyPct) : 0.0;
    return row;
}

MetersModel build(const LastMetrics& metrics) {
    MetersModel model;

    model.load.label = L10n::t("load");
    model.load.help = meterHelp(model.load.label);
    // The text is not clamped: a cpuLoadPct of 150 reads 150%, while the bar, worked out from
    // load1, stops at 100.
    model.load.valueText = NumberFormat::formatInteger(metrics.cpuLoadPct) + "%";
    model.load.accent = loadAccent(metrics.cpuLoadPct);
    model.load.fillTarget = loadFillTarget(metrics);

    model.swap.label = L10n::t(metrics.swapCritical ? "extra_memory_on_disk" : "swap");
    model.swap.help = meterHelp(model.swap.label);
    model.swap.valueText = swapValueText(metrics);
    model.swap.subtitle = swapSubtitle(metrics);
    model.swap.accent = swapAccent(metrics);
    model.swap.fillTarget = swapFillTarget(metrics);

    model.gpu = gpuRow(metrics);

    return model;
}

} // namespace vorlix::MetersModelLogic
