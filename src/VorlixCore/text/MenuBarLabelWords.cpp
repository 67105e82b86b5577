/*
 * Derives the words of the menu-bar label from a status and joins them into one line. labelWords
 * takes the protection word from ProtectLockup, shortens the metrics line with compactStripMetrics
 * and gets the recency from RecencyCopy; labelText then joins the parts that are present. The time
 * is passed in, not read here. The shortening fits the line that NumberFormat::menubarLine writes.
 */
#include "VorlixCore/text/MenuBarLabelWords.hpp"

#include "VorlixCore/status/ProtectLockup.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <vector>

namespace vorlix {
namespace {

// Takes more than one byte in UTF-8, so the split must step over its size and not a single
// character.
constexpr std::string_view middleDot = "\u00B7";

// The result is a view into the argument and must not outlive it.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// from must not be empty, since an empty text is found at every position.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    std::string::size_type at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continues after the inserted text, so a replacement that itself contains from is not
        // replaced again.
        at += to.size();
    }
    return text;
}

} // namespace

std::string compactStripMetrics(std::string_view metricsLine) {
    std::vector<std::string_view> pieces;
    const auto dot = metricsLine.find(middleDot);
    const std::string_view first = metricsLine.substr(0, dot);
    const std::string_view rest = dot == std::string_view::npos
                                      ? std::string_view{}
                                      : metricsLine.substr(dot + middleDot.size());
    // Empty pieces are dropped before trimming, as a split that omits empty subsequences does;
    // a piece of blanks therefore survives as an empty text.
    for (std::string_view piece : {first, rest}) {
        if (!piece.empty()) {
            pieces.push_back(trimmed(piece));
        }
    }
    if (pieces.empty()) {
        return std::string(metricsLine);
    }
    // Copied into a string at once, because trimmed returns a view into the temporary that
    // replacedAll made.
    const std::string load(trimmed(replacedAll(std::string(pieces[0]), "load ", "")));
    if (pieces.size() == 1) {
        return load;
    }
    std::string swap(trimmed(replacedAll(std::string(pieces[1]), "swap ", "")));
    // "1.2 GB (52%)" is cut to "1.2 GB", which becomes "1.2G" below. A swap part that is only a
    // percentage, such as "18%", has no parenthesis and is kept.
    if (const auto paren = swap.find('('); paren != std::string::npos) {
        swap = std::string(trimmed(std::string_view(swap).substr(0, paren)));
    }
    swap = replacedAll(replacedAll(std::move(swap), " GB", "G"), " MB", "M");
    return load + " " + std::string(middleDot) + " " + swap;
}

MenuBarLabelWords labelWords(const PellStatus& status, bool workSavedOn, bool checkInFlight,
                             std::chrono::system_clock::time_point now) {
    MenuBarLabelWords words;
    words.statusWord =
        ProtectLockup::extra(!status.managementDisabled, workSavedOn, status.agentInstalled);
    if (status.metricsLine && !status.metricsLine->empty()) {
        words.strip = compactStripMetrics(*status.metricsLine);
    }
    words.recency = RecencyCopy::extraLine(RecencyCopy::ageSeconds(status.lastCheckISO, now),
                                           status.icon == PellIcon::stale, checkInFlight);
    return words;
}

std::string labelText(const MenuBarLabelWords& words) {
    std::string text = words.statusWord;
    for (const auto& part : {words.strip, words.recency}) {
        if (part) {
            // Avoids a leading separator when the status word is empty.
            if (!text.empty()) {
                text += labelWordSeparator;
            }
            text += *part;
        }
    }
    return text;
}

} // namespace vorlix
