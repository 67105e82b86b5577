/*
 * Parses the text of a DRM fdinfo file into a DrmClient without touching the system, so it works
 * on any string. parseFdInfo walks the lines, picks a field by key and hands the value to quantity
 * or parseMemoryValue. A malformed value leaves its field unset and the walk goes on; only a
 * missing driver name rejects the whole text. Names are copied, so the result outlives the input.
 */
#include "VorlixCore/system/Gpu.hpp"

#include <charconv>

namespace vorlix::Gpu {
namespace {

std::string_view trimLeft(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::string_view trimRight(std::string_view text) {
    // Carriage returns are dropped too, so a line ending in CRLF parses like any other.
    const std::size_t end = text.find_last_not_of(" \t\r");
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// "<uint>" or "<uint> <unit>": the number and the unit ("" when there is none).
struct Quantity {
    std::uint64_t number = 0;
    std::string_view unit{};
};

std::optional<Quantity> quantity(std::string_view value) {
    value = trimRight(trimLeft(value));
    const std::size_t space = value.find_first_of(" \t");
    // Without white space the position is npos, and substr then takes the whole value as digits.
    const std::string_view digits = value.substr(0, space);
    Quantity q;
    if (digits.empty()) {
        return std::nullopt;
    }
    const auto [ptr, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), q.number);
    // Checking the end pointer refuses trailing characters such as "12ab"; a number too large for
    // 64 bits shows up as an error instead.
    if (error != std::errc() || ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (space != std::string_view::npos) {
        // The value was trimmed at the right, so a separator is always followed by a unit and this
        // is never empty.
        q.unit = trimLeft(value.substr(space));
        // Neither keys nor values hold white space, so a second word is not this format.
        if (q.unit.find_first_of(" \t") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return q;
}

// Device memory, as opposed to system memory ("system", "memory", "gtt", "stolen-..."): amdgpu
// calls it "vram", xe "vram0", i915 "local0".
bool deviceLocalRegion(std::string_view region) {
    return region.starts_with("vram") || region.starts_with("local");
}

} // namespace

// Units are matched exactly: "2 MiB" gives 2097152, while "2 mib" or "2 GiB" gives none.
std::optional<double> parseMemoryValue(std::string_view value) {
    const std::optional<Quantity> q = quantity(value);
    if (!q) {
        return std::nullopt;
    }
    const double number = static_cast<double>(q->number);
    if (q->unit.empty()) {
        return number;
    }
    if (q->unit == "KiB") {
        return number * 1024.0;
    }
    if (q->unit == "MiB") {
        return number * 1024.0 * 1024.0;
    }
    return std::nullopt;
}

std::optional<DrmClient> parseFdInfo(std::string_view text) {
    DrmClient client;
    bool hasDriver = false;
    std::optional<double> resident;
    std::optional<double> legacy;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack a newline; clearing the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !line.starts_with("drm-")) {
            continue;
        }
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        // The key has to be longer than the prefix, so "drm-engine-gfx" yields "gfx" and a bare
        // "drm-engine-" yields nothing.
        auto tail = [&](std::string_view prefix) -> std::optional<std::string> {
            if (key.size() > prefix.size() && key.starts_with(prefix)) {
                return std::string(key.substr(prefix.size()));
            }
            return std::nullopt;
        };
        // The order of this chain matters: "drm-engine-capacity-" also starts with "drm-engine-",
        // so tested later it would be recorded as an engine called "capacity-...".
        if (key == "drm-driver") {
            const std::string_view name = trimRight(trimLeft(value));
            // A blank name counts as no driver, so such a text is rejected at the end.
            if (!name.empty()) {
                client.driver = std::string(name);
                hasDriver = true;
            }
        } else if (key == "drm-pdev") {
            client.pdev = std::string(trimRight(trimLeft(value)));
        } else if (key == "drm-client-id") {
            if (std::optional<Quantity> q = quantity(value); q && q->unit.empty()) {
                client.clientId = q->number;
            }
        } else if (std::optional<std::string> engine = tail("drm-engine-capacity-")) {
            // Zero capacity is not allowed; the parser then keeps the default of one.
            if (std::optional<Quantity> q = quantity(value);
                q && q->unit.empty() && q->number > 0) {
                client.engineCapacity[*engine] = q->number;
            }
        } else if (std::optional<std::string> engine = tail("drm-engine-")) {
            // Busy time is accepted only in nanoseconds, so engineNs never mixes units.
            if (std::optional<Quantity> q = quantity(value); q && q->unit == "ns") {
                client.engineNs[*engine] = q->number;
            }
        } else if (std::optional<std::string> engine = tail("drm-total-cycles-")) {
            if (std::optional<Quantity> q = quantity(value); q && q->unit.empty()) {
                client.totalCycles[*engine] = q->number;
            }
        } else if (std::optional<std::string> engine = tail("drm-cycles-")) {
            if (std::optional<Quantity> q = quantity(value); q && q->unit.empty()) {
                client.cycles[*engine] = q->number;
            }
        } else if (std::optional<std::string> region = tail("drm-resident-")) {
            if (deviceLocalRegion(*region)) {
                if (std::optional<double> bytes = parseMemoryValue(value)) {
                    // Regions add up: 100 KiB in "vram0" and 50 KiB in "vram1" give 153600 bytes.
                    // The optional keeps a reported zero apart from no report.
                    resident = resident.value_or(0.0) + *bytes;
                }
            }
        } else if (std::optional<std::string> region = tail("drm-memory-")) {
            if (deviceLocalRegion(*region)) {
                if (std::optional<double> bytes = parseMemoryValue(value)) {
                    // Summed apart from the resident figure, because a driver may print both for
                    // the same memory.
                    legacy = legacy.value_or(0.0) + *bytes;
                }
            }
        }
    }
    if (!hasDriver) {
        return std::nullopt;
    }
    // One figure is chosen, never their sum. A resident figure of 0 still wins, since the test is
    // for presence and not for size.
    client.vramBytes = resident ? resident : legacy;
    return client;
}

} // namespace vorlix::Gpu
