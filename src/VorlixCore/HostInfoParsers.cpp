/*
 * Extracts swap use and the processor name from text the caller has already read; no file is
 * opened and no command run here. The two /proc formats share a line walker that stops as soon as
 * its visitor has what it needs, while the sysctl report is matched by a pattern and cut into
 * pieces. Both swap parsers return used megabytes and the percentage of the total, or an empty
 * SwapReading when the text gives no usable figures.
 */
#include "VorlixCore/HostInfo.hpp"
#include "VorlixCore/NumberFormat.hpp"
#include "VorlixCore/Utf8.hpp"

#include <regex>
#include <vector>

namespace vorlix::HostInfoParsers {
namespace {

// Calls `visit(key, value)` for every "key: value" line, both trimmed of spaces and tabs, until
// it returns false.
template <typename Visit> void forEachField(std::string_view text, Visit visit) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Dropping the line before it is examined lets the skip below go on to the next one. A
        // last line without a newline is still visited.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Only the first colon separates, so a value may contain more of them.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        if (!visit(trimSpacesAndTabs(line.substr(0, colon)),
                   trimWhitespace(line.substr(colon + 1)))) {
            return;
        }
    }
}

// "2097148 kB" -> 2097148; none for anything that is not a non-negative count of kB.
std::optional<std::int64_t> parseKibibytes(std::string_view value) {
    std::size_t space = value.find_first_of(" \t");
    std::string_view number = value.substr(0, space);
    // A number without a unit is accepted; one followed by anything but "kB" is not.
    if (space != std::string_view::npos && trimSpacesAndTabs(value.substr(space)) != "kB") {
        return std::nullopt;
    }
    std::optional<std::int64_t> parsed = NumberFormat::parseStrictInteger(number);
    if (!parsed || *parsed < 0) {
        return std::nullopt;
    }
    return parsed;
}

std::vector<std::string_view> splitOnSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view piece = text.substr(0, space);
        // Runs of spaces produce no empty pieces. The pieces are views into the text and must not
        // outlive it.
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    }
    return pieces;
}

std::optional<double> parseMegabytes(std::string_view piece) {
    std::string digits;
    for (char c : piece) {
        if (c != 'M') {
            digits.push_back(c);
        }
    }
    return NumberFormat::parseDecimal(digits);
}

} // namespace

// With SwapTotal 4096 kB and SwapFree 1024 kB, 3072 kB are in use, which gives 3 megabytes and 75
// percent.
SwapReading parseProcMeminfoSwap(std::string_view meminfo) {
    std::optional<std::int64_t> totalKiB;
    std::optional<std::int64_t> freeKiB;
    // Kept apart from the values so that the first line of each key counts even when its number is
    // unreadable; a later duplicate does not replace it.
    bool totalSeen = false;
    bool freeSeen = false;
    forEachField(meminfo, [&](std::string_view key, std::string_view value) {
        if (key == "SwapTotal" && !totalSeen) {
            totalSeen = true;
            totalKiB = parseKibibytes(value);
        } else if (key == "SwapFree" && !freeSeen) {
            freeSeen = true;
            freeKiB = parseKibibytes(value);
        }
        return !(totalSeen && freeSeen);
    });
    // More free than total is no reading at all; a negative use would only mislead.
    if (!totalKiB || !freeKiB || *totalKiB <= 0 || *freeKiB > *totalKiB) {
        // A total of 0 ends here too, which keeps the percentage below from dividing by zero.
        return {};
    }
    double usedKiB = static_cast<double>(*totalKiB - *freeKiB);
    return SwapReading{usedKiB / 1024.0, usedKiB / static_cast<double>(*totalKiB) * 100.0};
}

// "total = 2048.00M  used = 512.00M" splits into six pieces, with the figures at positions 2 and
// 5, and gives 512 megabytes and 25 percent.
SwapReading parseSysctlSwapUsage(std::string_view text) {
    static const std::regex pattern(R"(total = ([\d.]+)M\s+used = ([\d.]+)M)");
    std::cmatch match;
    try {
        if (!std::regex_search(text.data(), text.data() + text.size(), match, pattern)) {
            return {};
        }
    } catch (const std::regex_error&) {
        // The matcher gives up on pathological input; that is just an unreadable report.
        return {};
    }
    // Splitting only the matched part keeps words before or after it from shifting those
    // positions.
    std::string_view whole(match[0].first, static_cast<std::size_t>(match[0].length()));
    std::vector<std::string_view> pieces = splitOnSpaces(whole);
    // The pattern also accepts a tab or newline between the two figures, but the split cuts at
    // spaces only, so such a report yields fewer pieces and no reading.
    if (pieces.size() < 6) {
        return {};
    }
    std::optional<double> total = parseMegabytes(pieces[2]);
    std::optional<double> used = parseMegabytes(pieces[5]);
    if (!total || !used || !(*total > 0)) {
        return {};
    }
    return SwapReading{*used, *used / *total * 100.0};
}

std::string parseCpuinfoModelName(std::string_view cpuinfo) {
    std::string name;
    forEachField(cpuinfo, [&](std::string_view key, std::string_view value) {
        if (key != "model name") {
            return true;
        }
        // Copied so that the result does not depend on the caller's text. Returning false ends the
        // walk at the first match; without one the name stays empty.
        name = std::string(value);
        return false;
    });
    return name;
}

} // namespace vorlix::HostInfoParsers
