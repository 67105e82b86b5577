/*
 * Reads the checker's state record from JSON and writes it back. Both parse overloads end in
 * JsonRead::decodeObject, then HeatState::parseObject and heatStateFrom, which hands each field to
 * a helper that settles for a default or none when the value is unusable. Metrics take the same
 * route one level down, through LastMetrics and GpuFigures. The toJson methods mirror this and
 * leave absent optionals out, so a written record reads back with the same gaps.
 */
#include "VorlixCore/state/HeatState.hpp"

#include "VorlixCore/state/JsonRead.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <new>

namespace vorlix {
namespace {

using nlohmann::json;

using JsonRead::anyString;
using JsonRead::member;
using JsonRead::nonEmptyText;
using JsonRead::number;

// true, or a number equal to 1; everything else (0 included) is false.
bool flag(const json* value) noexcept {
    if (value == nullptr) {
        return false;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    // The library counts an unsigned number as an integer too, so this test stands before the
    // signed one. The number 2 and the text "true" both end up false, while 1.0 is true.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>() == 1;
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>() == 1;
    }
    if (value->is_number_float()) {
        return value->get<double>() == 1.0;
    }
    return false;
}

// A JSON number as a 64-bit integer, fractional part dropped. Values outside the range (large
// unsigned integers, huge or infinite floats) saturate at its ends.
std::optional<std::int64_t> jsonNumberAsInteger(const json* value) noexcept {
    if (value == nullptr) {
        return std::nullopt;
    }
    // Has to come before is_number_integer, which also holds for unsigned values: there
    // 9223372036854775808, one above the signed maximum, would turn negative. Here it becomes
    // 9223372036854775807.
    if (value->is_number_unsigned()) {
        std::uint64_t raw = value->get<std::uint64_t>();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return raw > max ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(raw);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        return NumberFormat::saturatingInt(value->get<double>());
    }
    return std::nullopt;
}

// A JSON number, or a string holding a strict base-10 integer; none otherwise.
std::optional<std::int64_t> integer(const json* value) noexcept {
    // This local number hides JsonRead::number. The integer route matters for large values, since
    // a double is exact for whole numbers only up to 2^53.
    if (std::optional<std::int64_t> number = jsonNumberAsInteger(value)) {
        return number;
    }
    if (value != nullptr && value->is_string()) {
        return NumberFormat::parseStrictInteger(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

// The streak fields: as `integer`, with 0 for anything unusable.
std::int64_t tolerantInteger(const json* value) noexcept {
    return integer(value).value_or(0);
}

// An array whose elements are all objects; otherwise none, so that the list stays empty.
const json* objectArray(const json* value) noexcept {
    if (value == nullptr || !value->is_array()) {
        return nullptr;
    }
    // One stray element voids the whole list: [{"label":"a"}, 3] gives no entries, not one. An
    // empty array passes and gives an empty list as well.
    for (const json& element : *value) {
        if (!element.is_object()) {
            return nullptr;
        }
    }
    return value;
}

// Two levels of tolerance: a list with a non-object in it is dropped whole, while an object
// without a usable label is skipped and its neighbours stay. Other missing fields become 0 or
// empty text.
std::vector<PausedEntry> pausedEntries(const json* value) {
    std::vector<PausedEntry> entries;
    const json* list = objectArray(value);
    if (list == nullptr) {
        return entries;
    }
    for (const json& object : *list) {
        std::optional<std::string> label = anyString(member(object, "label"));
        if (!label) {
            continue;
        }
        PausedEntry entry;
        entry.label = std::move(*label);
        // Takes JSON numbers only, unlike the streak fields: a pid written as the text "4312"
        // reads as 0.
        entry.pid = jsonNumberAsInteger(member(object, "pid")).value_or(0);
        entry.pausedAt = anyString(member(object, "pausedAt")).value_or("");
        entry.reason = anyString(member(object, "reason")).value_or("");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Entries without a label or a note say nothing to anyone and are left out; so is a list that is
// not all objects.
std::vector<EaseNote> easeNotes(const json* value) {
    std::vector<EaseNote> notes;
    const json* list = objectArray(value);
    if (list == nullptr) {
        return notes;
    }
    for (const json& object : *list) {
        // Both are read with nonEmptyText, where the paused and quarantined lists use anyString
        // for their keys.
        std::optional<std::string> label = nonEmptyText(member(object, "label"));
        std::optional<std::string> note = nonEmptyText(member(object, "note"));
        if (label && note) {
            notes.push_back({std::move(*label), std::move(*note)});
        }
    }
    return notes;
}

// Works as pausedEntries does, with the id as the one field an entry cannot do without.
std::vector<QuarantinedEntry> quarantinedEntries(const json* value) {
    std::vector<QuarantinedEntry> entries;
    const json* list = objectArray(value);
    if (list == nullptr) {
        return entries;
    }
    for (const json& object : *list) {
        std::optional<std::string> id = anyString(member(object, "id"));
        if (!id) {
            continue;
        }
        QuarantinedEntry entry;
        entry.id = std::move(*id);
        // Assigned only when present, so a missing kind keeps the value the struct starts with
        // instead of being overwritten by empty text.
        if (std::optional<std::string> kind = anyString(member(object, "kind"))) {
            entry.kind = std::move(*kind);
        }
        entry.cmd = anyString(member(object, "cmd")).value_or("");
        entry.quarantinedAt = anyString(member(object, "quarantinedAt")).value_or("");
        entry.reason = anyString(member(object, "reason")).value_or("");
        entry.acknowledged = flag(member(object, "acknowledged"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The text carries the story: without it the tone is ignored and there is no story at all.
std::optional<VerdictStory> story(const json* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> storyText = anyString(member(*value, "text"));
    if (!storyText) {
        return std::nullopt;
    }
    VerdictStory result;
    result.text = std::move(*storyText);
    // Two different fallbacks: a tone that is missing or not a string keeps the struct's initial
    // value, while a string that parsePellTone does not know becomes watch.
    if (const json* tone = member(*value, "tone"); tone != nullptr && tone->is_string()) {
        result.tone = parsePellTone(tone->get_ref<const std::string&>()).value_or(PellTone::watch);
    }
    return result;
}

// An unknown name gives none, so a class this program does not know is dropped from the record
// rather than mapped to another one.
std::optional<SpectrumClass> spectrumClass(const json* value) noexcept {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    // The empty string matches no raw value, so the text rule needs no separate check.
    return parseSpectrumClass(value->get_ref<const std::string&>());
}

// Each field is read independently, so one damaged value does not cost the rest of the record.
// Nothing here reports which fields fell back; a caller sees defaults and empty optionals.
HeatState heatStateFrom(const json& object) {
    HeatState state;
    state.lastCheck = nonEmptyText(member(object, "lastCheck"));
    // An absent or empty text leaves the initial thermalTruth of the struct in place, as the field
    // is not optional.
    if (std::optional<std::string> truth = nonEmptyText(member(object, "thermalTruth"))) {
        state.thermalTruth = std::move(*truth);
    }
    state.hot = flag(member(object, "hot"));
    state.coolStreak = tolerantInteger(member(object, "coolStreak"));
    state.hotStreak = tolerantInteger(member(object, "hotStreak"));
    state.lastHotAt = nonEmptyText(member(object, "lastHotAt"));
    state.lastCoolAt = nonEmptyText(member(object, "lastCoolAt"));
    state.lastRestoreAt = nonEmptyText(member(object, "lastRestoreAt"));
    state.paused = pausedEntries(member(object, "paused"));
    state.quarantined = quarantinedEntries(member(object, "quarantined"));
    state.updatedAt = nonEmptyText(member(object, "updatedAt"));
    state.story = story(member(object, "story"));
    state.spectrumClass = spectrumClass(member(object, "spectrumClass"));
    // The nested parse catches its own allocation failure, so running out of memory there loses
    // the metrics but not the state read so far.
    if (const json* metrics = member(object, "lastMetrics")) {
        state.lastMetrics = LastMetrics::parseObject(*metrics);
    }
    state.slowActive = flag(member(object, "slowActive"));
    state.memoryReliefTip = nonEmptyText(member(object, "memoryReliefTip"));
    state.easeNotes = easeNotes(member(object, "easeNotes"));
    return state;
}

// The order matters: load1 and cpuCount are settled first because the load percentage may be
// derived from them, and the menu bar line may in turn be built from that percentage.
std::optional<LastMetrics> lastMetricsFrom(const json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    // The one required figure. Without it the whole metrics object is refused, even if swap or GPU
    // values are present.
    std::optional<double> load1 = number(member(object, "load1"));
    if (!load1) {
        return std::nullopt;
    }
    LastMetrics metrics;
    metrics.load1 = *load1;
    // The 1 stands in for a missing or unusable count only; a number in the file is taken as it
    // is, and feeds the derived percentage below.
    metrics.cpuCount = integer(member(object, "cpuCount")).value_or(1);
    metrics.swapPct = number(member(object, "swapPct"));
    metrics.swapUsedMB = number(member(object, "swapUsedMB"));
    // A stored percentage wins over the derived one. The argument of value_or is evaluated either
    // way, so loadPercent runs even when its result is dropped.
    metrics.cpuLoadPct = integer(member(object, "cpuLoadPct"))
                             .value_or(NumberFormat::loadPercent(metrics.load1, metrics.cpuCount));
    metrics.swapCritical = flag(member(object, "swapCritical"));
    // A stored line is shown as written, even if it disagrees with the figures beside it; only a
    // missing or empty one is rebuilt from them.
    if (std::optional<std::string> line = nonEmptyText(member(object, "menubarLine"))) {
        metrics.menubarLine = std::move(*line);
    } else {
        metrics.menubarLine =
            NumberFormat::menubarLine(metrics.cpuLoadPct, metrics.swapPct, metrics.swapUsedMB);
    }
    if (const json* gpu = member(object, "gpu")) {
        metrics.gpu = GpuFigures::parseObject(*gpu);
    }
    return metrics;
}

// JSON has no spelling for infinity or NaN (the library would write null, which reads back as
// unusable). The reader's number rule takes the texts "inf", "-inf" and "nan", so those carry them.
json numberValue(double value) {
    if (std::isfinite(value)) {
        return value;
    }
    // Needed before the sign test: a comparison with NaN is false, so it would otherwise be
    // written as "-inf".
    if (std::isnan(value)) {
        return "nan";
    }
    return value > 0 ? "inf" : "-inf";
}

void putOptionalText(json& object, const char* key, const std::optional<std::string>& text) {
    if (text) {
        object[key] = *text;
    }
}

} // namespace

// Writes every field, empty ones too: an entry read without pausedAt goes back out with "" there.
json PausedEntry::toJson() const {
    return json{{"label", label}, {"pid", pid}, {"pausedAt", pausedAt}, {"reason", reason}};
}

json EaseNote::toJson() const {
    return json{{"label", label}, {"note", note}};
}

json QuarantinedEntry::toJson() const {
    return json{{"id", id},         {"kind", kind},
                {"cmd", cmd},       {"quarantinedAt", quarantinedAt},
                {"reason", reason}, {"acknowledged", acknowledged}};
}

json VerdictStory::toJson() const {
    // Written as the tone's text, the form that story reads back through parsePellTone.
    return json{{"text", text}, {"tone", std::string(toString(tone))}};
}

// Floating-point figures go through numberValue so that infinity and NaN survive the round trip;
// the integers and the flag need no such care.
json LastMetrics::toJson() const {
    json object{{"load1", numberValue(load1)},
                {"cpuCount", cpuCount},
                {"cpuLoadPct", cpuLoadPct},
                {"swapCritical", swapCritical}};
    if (swapPct) {
        object["swapPct"] = numberValue(*swapPct);
    }
    if (swapUsedMB) {
        object["swapUsedMB"] = numberValue(*swapUsedMB);
    }
    // An empty line is left out, and lastMetricsFrom then builds one from the figures, so an empty
    // line does not come back empty.
    if (!menubarLine.empty()) {
        object["menubarLine"] = menubarLine;
    }
    if (gpu) {
        object["gpu"] = gpu->toJson();
    }
    return object;
}

// Starts with the fields that are present in each record, then adds optional ones only when set.
// The paused and quarantined arrays are written even when empty.
json HeatState::toJson() const {
    json object{{"thermalTruth", thermalTruth}, {"hot", hot},
                {"coolStreak", coolStreak},     {"hotStreak", hotStreak},
                {"paused", json::array()},      {"quarantined", json::array()},
                {"slowActive", slowActive}};
    putOptionalText(object, "lastCheck", lastCheck);
    putOptionalText(object, "lastHotAt", lastHotAt);
    putOptionalText(object, "lastCoolAt", lastCoolAt);
    putOptionalText(object, "lastRestoreAt", lastRestoreAt);
    putOptionalText(object, "updatedAt", updatedAt);
    putOptionalText(object, "memoryReliefTip", memoryReliefTip);
    for (const PausedEntry& entry : paused) {
        object["paused"].push_back(entry.toJson());
    }
    for (const QuarantinedEntry& entry : quarantined) {
        object["quarantined"].push_back(entry.toJson());
    }
    if (story) {
        object["story"] = story->toJson();
    }
    if (spectrumClass) {
        object["spectrumClass"] = std::string(toString(*spectrumClass));
    }
    if (lastMetrics) {
        object["lastMetrics"] = lastMetrics->toJson();
    }
    // The key is not created up front: the first push_back turns the null made by operator[] into
    // an array, so a state without notes has no "easeNotes" at all.
    for (const EaseNote& entry : easeNotes) {
        object["easeNotes"].push_back(entry.toJson());
    }
    return object;
}

// Running out of memory gives the same answer as metrics without a usable load1: none.
std::optional<LastMetrics> LastMetrics::parseObject(const nlohmann::json& object) noexcept {
    try {
        return lastMetricsFrom(object);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

HeatState HeatState::parseObject(const nlohmann::json& object) noexcept {
    try {
        return heatStateFrom(object);
    } catch (const std::bad_alloc&) {
        // The default record needs no allocation, so it is always available as the fallback.
        return HeatState{};
    }
}

// None means that the bytes did not decode to an object. Once they do, a state is returned even if
// all its fields are unusable, so a value here is no proof that the record was complete.
std::optional<HeatState> HeatState::parse(std::span<const std::byte> data) noexcept {
    // A view over the caller's bytes, not a copy; they have to stay valid until the call returns.
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::optional<nlohmann::json> object = JsonRead::decodeObject(text);
    if (!object) {
        return std::nullopt;
    }
    return parseObject(*object);
}

std::optional<HeatState> HeatState::parse(std::string_view text) noexcept {
    // Goes through the byte overload, which views the same memory as text again, so both entry
    // points share one decoding path and nothing is copied on the way.
    return parse(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

} // namespace vorlix
