#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/NumberFormat.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <vector>

namespace vorlix::HostInfoParsers {
namespace {

// Calls `visit(key, value)` for every "key: value" line, both trimmed of spaces and tabs, until
// it returns false.
template <typename Visit> void forEachField(std::string_view text, Visit visit) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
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

bool isReportSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// Length of "total = <digits and points>M<white space>used = <digits and points>M" at the
// start of `text`, or 0. Each run is taken whole: the character after it can never continue
// it, so there is nothing to backtrack.
std::size_t swapReportLength(std::string_view text) {
    std::size_t at = 0;
    auto literal = [&](std::string_view word) {
        if (text.substr(at, word.size()) != word) {
            return false;
        }
        at += word.size();
        return true;
    };
    auto run = [&](bool (*member)(char)) {
        const std::size_t start = at;
        while (at < text.size() && member(text[at])) {
            ++at;
        }
        return at > start;
    };
    if (literal("total = ") && run(isNumberChar) && literal("M") && run(isReportSpace) &&
        literal("used = ") && run(isNumberChar) && literal("M")) {
        return at;
    }
    return 0;
}

// The first report anywhere in the text, or empty. One pass with no recursion, so a long
// text costs time in proportion to its length and no stack.
std::string_view findSwapReport(std::string_view text) {
    constexpr std::string_view start = "total = ";
    for (std::size_t at = text.find(start); at != std::string_view::npos;
         at = text.find(start, at + 1)) {
        if (const std::size_t length = swapReportLength(text.substr(at)); length > 0) {
            return text.substr(at, length);
        }
    }
    return {};
}

} // namespace

SwapReading parseProcMeminfoSwap(std::string_view meminfo) {
    std::optional<std::int64_t> totalKiB;
    std::optional<std::int64_t> freeKiB;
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
        return {};
    }
    double usedKiB = static_cast<double>(*totalKiB - *freeKiB);
    return SwapReading{usedKiB / 1024.0, usedKiB / static_cast<double>(*totalKiB) * 100.0};
}

SwapReading parseSysctlSwapUsage(std::string_view text) {
    const std::string_view whole = findSwapReport(text);
    if (whole.empty()) {
        return {};
    }
    std::vector<std::string_view> pieces = splitOnSpaces(whole);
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
        name = std::string(value);
        return false;
    });
    return name;
}

} // namespace vorlix::HostInfoParsers
