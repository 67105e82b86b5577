#pragma once

#include "VorlixCore/Expected.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vorlix::checker {
struct EaseBook;
}

// What the checker did, counted across its runs for the metrics: the servers it slowed, held, let
// go and unloaded, by kind; the seconds its holds lasted; and how long each overload went on
// before the first slow or hold of it. Kept in "state/counters.json", which only the checker
// writes, under the state lock, and only when a count changes: a calm check does not even read
// it.
namespace vorlix::checker::EventCounters {

inline constexpr std::string_view fileName = "counters.json";

// The kinds a count is kept by: the known servers by their label, every other label as "other",
// so that a label of the user's own never becomes a series of its own.
inline constexpr std::array<std::string_view, 5> kinds = {"ollama", "llama-server", "lmstudio",
                                                          "mlx", "other"};
std::string_view kindOf(std::string_view label) noexcept;

// The upper bounds of the relief histogram's buckets, in seconds; a last bucket (+Inf) takes
// the rest. The resident agent checks every few seconds and slows from the second overloaded
// check, so most reliefs fall in the first buckets; the long ones are overloads during which
// no server ran until late.
inline constexpr std::array<double, 7> reliefBounds = {5, 10, 15, 30, 60, 120, 300};

struct ByKind {
    std::array<std::uint64_t, kinds.size()> counts{};

    void add(std::string_view label, std::uint64_t n = 1) noexcept;
    std::uint64_t of(std::string_view kind) const noexcept;

    bool operator==(const ByKind&) const = default;
};

struct Counts {
    ByKind eases{};
    ByKind holds{};
    ByKind releases{};
    ByKind unloads{};
    // Seconds of holds that have ended (a hold still on is in the heat state).
    double heldSeconds = 0.0;
    // Observations per bucket, not cumulative; the last one is above every bound.
    std::array<std::uint64_t, reliefBounds.size() + 1> reliefBuckets{};
    double reliefSeconds = 0.0;
    // The first overloaded check of the overload that is not relieved yet (ISO time).
    std::optional<std::string> onsetAt{};

    void observeRelief(double seconds) noexcept;
    std::uint64_t reliefCount() const noexcept;

    bool operator==(const Counts&) const = default;
};

nlohmann::json toJson(const Counts& counts);
// None when anything in the object is not what toJson writes: a count that is not a whole
// number from zero up, a sum below zero, a histogram with another number of buckets.
std::optional<Counts> parseObject(const nlohmann::json& object) noexcept;

// For readers that must not write (the metrics): a missing or bad file reads as zeros.
Counts read(const std::filesystem::path& dataHome) noexcept;

// What one check did, found by comparing the ease records before and after it. A server is
// counted once per check and kind however many of its processes were eased.
struct Step {
    ByKind eased{};
    ByKind held{};
    ByKind released{};
    double heldSeconds = 0.0;
    // This check is the first overloaded one after a time without overload.
    bool onset = false;

    bool any() const noexcept;
};
Step compare(const EaseBook& before, const EaseBook& after,
             std::chrono::system_clock::time_point now);

// Adds the step to the counts: a slow or hold while an onset is open is that overload's relief.
void apply(Counts& counts, const Step& step, std::chrono::system_clock::time_point now);

// The check's part, under the state lock: reads the file only when the step did something,
// and writes it only then. A bad file is moved aside to "<name>.bad" and counting starts
// again from zero. A sentence when the file cannot be written.
Expected<void> record(const std::filesystem::path& dataHome, const Step& step,
                      std::chrono::system_clock::time_point now);

// Unloads, from wherever they are asked for (the caller holds the state lock).
Expected<void> recordUnloads(const std::filesystem::path& dataHome, const ByKind& unloaded);

} // namespace vorlix::checker::EventCounters
