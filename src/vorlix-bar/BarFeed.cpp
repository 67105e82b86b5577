/*
 * Produces the lines a status bar reads. On each tick BarFeed reads the status files,
 * BarLine::item condenses the result, the chosen format turns it into one line, and BarEmitter
 * decides whether that line is due. Two things last between ticks: the last status that could be
 * read and the last line handed out with its time. The age of the status is judged by the injected
 * clock, the spacing of lines by the steady time passed to tick. The command-line options and
 * their help text are also handled here.
 */
#include "vorlix-bar/BarFeed.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixCore/system/TestSeams.hpp"
#include "VorlixCore/text/GpuText.hpp"
#include "VorlixCore/text/MenuBarLabelWords.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

namespace vorlix {

std::string_view toString(BarFormat format) noexcept {
    switch (format) {
    case BarFormat::waybar:
        return "waybar";
    case BarFormat::polybar:
        return "polybar";
    }
    return "waybar";
}

// Compares with toString, so each name is spelled in one place; the match is exact and "Waybar"
// gives nothing. A new format must also join this list to be accepted.
std::optional<BarFormat> parseBarFormat(std::string_view raw) noexcept {
    for (BarFormat format : {BarFormat::waybar, BarFormat::polybar}) {
        if (raw == toString(format)) {
            return format;
        }
    }
    return std::nullopt;
}

namespace BarLine {

BarItem item(const PellStatus& status, bool workSavedOn, bool checkInFlight,
             std::chrono::system_clock::time_point now) {
    BarItem item;
    item.text = labelText(labelWords(status, workSavedOn, checkInFlight, now));
    item.tooltip = status.headline;
    // Protection off repeats the headline as the detail; one line of it is enough.
    if (!status.detail.empty() && status.detail != status.headline) {
        // The newline goes only between two parts, so an empty headline leaves no blank first
        // line.
        if (!item.tooltip.empty()) {
            item.tooltip += '\n';
        }
        item.tooltip += status.detail;
    }
    item.tint = status.barTint;
    item.icon = status.icon;
    // Without metrics the percentage stays empty, which is not the same as a load of 0.
    if (status.lastMetrics) {
        item.percentage = status.lastMetrics->cpuLoadPct;
        const std::optional<GpuFigures>& gpu = status.lastMetrics->gpu;
        if (const GpuDevice* device = gpu ? gpu->primary() : nullptr) {
            // The parentheses matter: without them the GPU line would belong to the second branch
            // alone and vanish whenever the tooltip is empty.
            item.tooltip += (item.tooltip.empty() ? "" : "\n") + GpuText::shortLine(*device);
        }
    }
    return item;
}

// Apply once only: a second pass would escape the ampersands that the first one wrote.
std::string pangoEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string waybar(const BarItem& item) {
    nlohmann::ordered_json object;
    // Escaping happens here rather than in item(), because polybar would show the entities
    // literally.
    object["text"] = pangoEscaped(item.text);
    object["tooltip"] = pangoEscaped(item.tooltip);
    object["class"] = std::string(toString(item.tint));
    if (item.percentage) {
        object["percentage"] = *item.percentage;
    }
    object["alt"] = std::string(toString(item.icon));
    // Indent -1 keeps the object on one line, and newlines in the tooltip come out as JSON
    // escapes, so one line stays one update.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string polybar(const BarItem& item) {
    // "%{" opens a polybar tag; a word that held it would start one. A space between the two
    // keeps the text as it reads.
    std::string text;
    text.reserve(item.text.size());
    for (std::size_t i = 0; i < item.text.size(); ++i) {
        text += item.text[i];
        // For example "5%{x" becomes "5% {x". A percent sign at the very end is left alone.
        if (item.text[i] == '%' && i + 1 < item.text.size() && item.text[i + 1] == '{') {
            text += ' ';
        }
    }
    // Room for "#", six hexadecimal digits and the terminating null; %06X pads with zeros, so 0xFF
    // gives #0000FF.
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X",
                  static_cast<unsigned>(WindPalette::tintColor(item.tint)));
    // One line is one update: a newline inside the text would split it.
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    // The tags are added after the text has been treated, otherwise their own "%{" would be split
    // too. The closing tag restores the bar's default colour.
    return "%{F" + std::string(colour) + "}" + text + "%{F-}";
}

std::string format(const BarItem& item, BarFormat format) {
    return format == BarFormat::polybar ? polybar(item) : waybar(item);
}

} // namespace BarLine

std::optional<std::string> BarEmitter::offer(std::string line, TimePoint now) {
    // With a line printed at second 0, the same line is held back at second 9 and passes at second
    // 10. A held-back line leaves lastAt_ alone; updating it would postpone the repeat forever
    // under one-second ticks.
    if (last_ && *last_ == line && now - lastAt_ < keepAlive) {
        return std::nullopt;
    }
    last_ = line;
    lastAt_ = now;
    return line;
}

BarFeed::BarFeed(BarFeedDependencies dependencies)
    : deps_(std::move(dependencies)),
      status_(StatusReading::withoutState(deps_.sources, deps_.clock())) {}

BarItem BarFeed::read() {
    // Taken once, so the reading and the label judge age at the same instant.
    const auto now = deps_.clock();
    StatusReadingResult reading = StatusReading::read(deps_.sources, now, deps_.liveHost);
    // An unreadable file keeps the status shown, as in the app.
    if (reading.status) {
        status_ = std::move(*reading.status);
    }
    const bool workSavedOn = ProtectionFiles::readWorkSavedOn(deps_.sources.dataHome);
    const bool inFlight =
        deps_.commandLines && StatusReading::checkInFlight(deps_.sources.dataHome,
                                                           deps_.scriptChecker, deps_.commandLines);
    return BarLine::item(status_, workSavedOn, inFlight, now);
}

std::string BarFeed::line() {
    return BarLine::format(read(), deps_.format);
}

std::optional<std::string> BarFeed::tick(BarEmitter::TimePoint now) {
    // The full reading is done even when the line is then held back, so status() stays current.
    return emitter_.offer(line(), now);
}

std::string barUsage() {
    // --now is a switch for tests and pictures; a build without the test seams has none.
    std::string text = "usage: vorlix-bar [--once] [--format waybar|polybar]";
    // The same constant guards --now in parseBarOptions, which keeps the help and the accepted
    // arguments in step.
    if constexpr (TestSeams::enabled) {
        text += " [--now ISO-8601]";
    }
    text +=
        " [--no-live]\n"
        "\n"
        "Prints Vorlix's status for a status bar, one line whenever it changes and at least every\n"
        "10 seconds: a JSON object for waybar's custom module (return-type json), or with\n"
        "--format polybar a line of text in the status colour for a polybar custom/script module\n"
        "(tail = true).\n"
        "\n"
        "  --once            print one line and exit\n"
        "  --format FORMAT   waybar (the default) or polybar\n";
    if constexpr (TestSeams::enabled) {
        text += "  --now ISO-8601    judge the age of the last check at this time instead of the "
                "clock\n";
    }
    text +=
        "  --no-live         show the checker's recorded load and swap, take no live sample and\n"
        "                    do not look for a running check\n"
        "  --help            show this text\n"
        "\n"
        "The data home is the app's: $VORLIX_HOME, else the default location.\n";
    return text;
}

// Stops at the first error. A repeated option overrides the earlier one, and --help does not end
// the parsing, so a bad argument after it is still reported.
Expected<BarOptions> parseBarOptions(const std::vector<std::string>& arguments) {
    BarOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (arg == "--once") {
            options.once = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--no-live") {
            options.live = false;
        } else if (arg == "--format" || (TestSeams::enabled && arg == "--now")) {
            if (!hasValue) {
                return Unexpected(arg + " needs a value");
            }
            // Consumes the next argument whatever it looks like: "--format --once" reports
            // "--once" as an unknown format.
            const std::string& value = arguments[++i];
            if (arg == "--format") {
                const std::optional<BarFormat> format = parseBarFormat(value);
                if (!format) {
                    return Unexpected("unknown format \"" + value + "\" (waybar or polybar)");
                }
                options.format = *format;
            } else {
                const auto instant = RelativeTime::dateFromISO(value);
                // Both steps can fail, reading the text and converting it to a time point; either
                // one ends in the same error.
                const auto at = instant ? RelativeTime::toTimePoint(*instant) : std::nullopt;
                if (!at) {
                    return Unexpected("--now is not an ISO-8601 time: \"" + value + "\"");
                }
                options.now = *at;
            }
        } else {
            return Unexpected("unknown argument \"" + arg + "\"");
        }
    }
    return options;
}

} // namespace vorlix
