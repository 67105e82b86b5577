#pragma once

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/status/PellBarTint.hpp"
#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/text/Vocabulary.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {
class HostInfo;

enum class BarFormat { waybar, polybar };

std::string_view toString(BarFormat format) noexcept;
std::optional<BarFormat> parseBarFormat(std::string_view raw) noexcept;

// What a status bar shows for one reading: the label's words, the status's headline and detail,
// the tint and the icon kind as their raw values, and the load percentage when there is a
// measurement. The checker's GPU figures, where it read a GPU, add a line to the tooltip.
struct BarItem {
    std::string text{};
    std::string tooltip{};
    PellBarTint tint = PellBarTint::waiting;
    PellIcon icon = PellIcon::stale;
    std::optional<std::int64_t> percentage{};

    bool operator==(const BarItem&) const = default;
};

namespace BarLine {

BarItem item(const PellStatus& status, bool workSavedOn, bool checkInFlight,
             std::chrono::system_clock::time_point now);

// Waybar renders a custom module's text and tooltip as Pango markup, so "&", "<" and ">" are
// written as entities.
std::string pangoEscaped(std::string_view text);

// One JSON object for waybar's custom module ("return-type": "json"), without the newline:
// {"text", "tooltip", "class", "percentage" (left out when there is no measurement), "alt"}.
// Text that is not valid UTF-8 is written with replacement characters rather than failing.
std::string waybar(const BarItem& item);

// The text in the tint's colour as polybar markup: %{F#RRGGBB}text%{F-}.
std::string polybar(const BarItem& item);

std::string format(const BarItem& item, BarFormat format);

} // namespace BarLine

// Says when a line is printed: when it differs from the last one printed, or when the last one
// is `keepAlive` old, so the bar sees the program is alive without a line every second.
class BarEmitter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds keepAlive{10};

    // The line to print at `now`, or none.
    std::optional<std::string> offer(std::string line, TimePoint now);

private:
    std::optional<std::string> last_;
    TimePoint lastAt_{};
};

// Everything the feed takes from outside; main() gives the real machine.
struct BarFeedDependencies {
    StatusSources sources;
    // Where the live load sample comes from; null takes none, and the strip shows the
    // checker's recorded measurement.
    const HostInfo* liveHost = nullptr;
    // This user's command lines, looked through for a running check of the checker's script
    // form (`scriptChecker`); a check of the program is told by the state lock, as in the app.
    // Empty looks for no running check at all.
    std::function<std::vector<ProcessInfo>()> commandLines;
    bool scriptChecker = false;
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    BarFormat format = BarFormat::waybar;
};

// One reading a second of the same files, with the same rules, as the app's watcher.
class BarFeed {
public:
    explicit BarFeed(BarFeedDependencies dependencies);

    // Reads the files once and returns what the bar shows now.
    BarItem read();
    // read() formatted.
    std::string line();
    // One second's work: a reading, printed only when the emitter says so.
    std::optional<std::string> tick(BarEmitter::TimePoint now);

    const PellStatus& status() const { return status_; }

private:
    BarFeedDependencies deps_;
    PellStatus status_;
    BarEmitter emitter_;
};

// The command line.
struct BarOptions {
    bool once = false;
    bool help = false;
    bool live = true;
    BarFormat format = BarFormat::waybar;
    std::optional<std::chrono::system_clock::time_point> now{};
};

// The help text.
std::string barUsage();

// The options, or what is wrong with the arguments.
Expected<BarOptions> parseBarOptions(const std::vector<std::string>& arguments);

} // namespace vorlix
