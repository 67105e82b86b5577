#include "VorlixCore/state/HeatState.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

// NaN is the one value that is not equal to itself; "nan" is a valid number in the metrics, so
// a record holding it may compare unequal to itself without anything being wrong.
bool holdsNaN(const vorlix::HeatState& state) {
    if (!state.lastMetrics) {
        return false;
    }
    const vorlix::LastMetrics& metrics = *state.lastMetrics;
    return std::isnan(metrics.load1) || (metrics.swapPct && std::isnan(*metrics.swapPct)) ||
           (metrics.swapUsedMB && std::isnan(*metrics.swapUsedMB));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    std::optional<vorlix::HeatState> state = vorlix::HeatState::parse(bytes);

    // Both entry points read the same bytes the same way.
    std::optional<vorlix::HeatState> fromText =
        vorlix::HeatState::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (state.has_value() != fromText.has_value()) {
        std::abort();
    }
    if (!state) {
        return 0;
    }
    vorlix::HeatState copy = *state;
    bool nan = holdsNaN(*state);
    if (!(copy == *state) && !nan) {
        std::abort();
    }
    if (!(*fromText == *state) && !nan) {
        std::abort();
    }
    return 0;
}
