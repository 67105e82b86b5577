/*
 * Turns the checker's GPU readings from JSON into GpuFigures and back, and picks the one device
 * worth showing. Reading goes from parseObject to figuresFrom, which checks each value's type
 * before taking it, so a bad figure costs that figure and not the whole record. Servers refer to
 * devices by id text alone, and primary joins the two lists on it. Writing leaves unknown figures
 * out, which the reader takes as unknown again.
 */
#include "VorlixCore/state/GpuFigures.hpp"

#include "VorlixCore/state/JsonRead.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <new>

namespace vorlix {
namespace {

using nlohmann::json;

using JsonRead::member;
using JsonRead::nonEmptyText;

// A JSON number or a decimal string, as every figure of the file reads; an amount of memory or
// a share is never negative, and one that is not finite says nothing.
std::optional<double> amount(const json* value) noexcept {
    std::optional<double> result = JsonRead::number(value);
    if (!result || !std::isfinite(*result) || *result < 0.0) {
        return std::nullopt;
    }
    return result;
}

// Inherits the checks of amount, so only the upper end needs a limit here: 130 becomes 100, while
// -5 is already none.
std::optional<double> share(const json* value) noexcept {
    std::optional<double> result = amount(value);
    if (result) {
        *result = std::min(*result, 100.0);
    }
    return result;
}

// An absent key is how the file says unknown; writing 0 or null instead would blur that with a
// real reading of zero.
void putFigure(json& object, const char* key, const std::optional<double>& figure) {
    if (figure) {
        object[key] = *figure;
    }
}

std::optional<GpuFigures> figuresFrom(const json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    GpuFigures figures;
    if (const json* devices = member(object, "devices"); devices && devices->is_array()) {
        for (const json& entry : *devices) {
            std::optional<std::string> id = nonEmptyText(member(entry, "id"));
            if (!id) {
                continue;
            }
            GpuDevice device;
            device.id = std::move(*id);
            device.driver = nonEmptyText(member(entry, "driver")).value_or("");
            const json* asleep = member(entry, "asleep");
            // Only a JSON true counts; the number 1 leaves the device awake.
            device.asleep = asleep != nullptr && asleep->is_boolean() && asleep->get<bool>();
            device.busyPct = share(member(entry, "busyPct"));
            device.vramUsedMB = amount(member(entry, "vramUsedMB"));
            device.vramTotalMB = amount(member(entry, "vramTotalMB"));
            // Three outcomes are kept apart: true, false and not known. A value that is no boolean
            // leaves the field unset rather than false.
            if (const json* other = member(entry, "otherClientActive");
                other != nullptr && other->is_boolean()) {
                device.otherClientActive = other->get<bool>();
            }
            figures.devices.push_back(std::move(device));
        }
    }
    // Checked before the servers are read, since their use means nothing without a device.
    if (figures.devices.empty()) {
        return std::nullopt;
    }
    if (const json* servers = member(object, "servers"); servers && servers->is_array()) {
        for (const json& entry : *servers) {
            std::optional<std::string> label = nonEmptyText(member(entry, "label"));
            if (!label) {
                continue;
            }
            GpuServerUse use;
            use.label = std::move(*label);
            // The id is not matched against the devices read above: a use naming an unlisted
            // device stays in the list but adds to no device's sum in primary.
            use.device = nonEmptyText(member(entry, "device")).value_or("");
            use.vramMB = amount(member(entry, "vramMB"));
            use.enginePct = share(member(entry, "enginePct"));
            figures.servers.push_back(std::move(use));
        }
    }
    return figures;
}

} // namespace

const GpuDevice* GpuFigures::primary() const noexcept {
    if (devices.empty()) {
        return nullptr;
    }
    // First pass: sum the known server memory per device. With 3000 and 2000 MB on one card and
    // 4000 on another, the first wins with 5000. The result points into devices, so it is good
    // only until that vector changes.
    const GpuDevice* best = nullptr;
    double bestHeld = 0.0;
    for (const GpuDevice& device : devices) {
        double held = 0.0;
        for (const GpuServerUse& use : servers) {
            if (use.device == device.id && use.vramMB) {
                held += *use.vramMB;
            }
        }
        // Strictly greater, from a start of 0: a device on which nothing is held cannot win here,
        // and a tie keeps the earlier one.
        if (held > bestHeld) {
            best = &device;
            bestHeld = held;
        }
    }
    if (best != nullptr) {
        return best;
    }
    // No server memory is known, so compare totals. A known total beats an unknown one, and equal
    // or wholly unknown totals leave the first device in place.
    best = &devices.front();
    for (const GpuDevice& device : devices) {
        if (device.vramTotalMB &&
            (!best->vramTotalMB || *device.vramTotalMB > *best->vramTotalMB)) {
            best = &device;
        }
    }
    return best;
}

std::optional<GpuFigures> GpuFigures::parseObject(const nlohmann::json& object) noexcept {
    try {
        // Only allocation failure is caught. Any other exception would end the program through
        // noexcept, which is why figuresFrom tests a value's type before each get.
        return figuresFrom(object);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

json GpuFigures::toJson() const {
    json out{{"devices", json::array()}, {"servers", json::array()}};
    for (const GpuDevice& device : devices) {
        json entry{{"id", device.id}, {"asleep", device.asleep}};
        // Left out when empty, as the reader turns a missing driver into the empty string.
        if (!device.driver.empty()) {
            entry["driver"] = device.driver;
        }
        putFigure(entry, "busyPct", device.busyPct);
        putFigure(entry, "vramUsedMB", device.vramUsedMB);
        putFigure(entry, "vramTotalMB", device.vramTotalMB);
        if (device.otherClientActive) {
            entry["otherClientActive"] = *device.otherClientActive;
        }
        out["devices"].push_back(std::move(entry));
    }
    for (const GpuServerUse& use : servers) {
        json entry{{"label", use.label}};
        if (!use.device.empty()) {
            entry["device"] = use.device;
        }
        putFigure(entry, "vramMB", use.vramMB);
        putFigure(entry, "enginePct", use.enginePct);
        out["servers"].push_back(std::move(entry));
    }
    return out;
}

} // namespace vorlix
