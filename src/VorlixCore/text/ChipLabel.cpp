/*
 * Builds a short machine label from the processor brand and hardware model that HostInfo supplies,
 * and separately runs shell command lines for their trimmed output. For the label, each string is
 * cleaned on its own, then the two are joined with a space, or one stands alone when the other is
 * empty.
 */
#include "VorlixCore/text/ChipLabel.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <array>
#include <utility>

namespace vorlix::ChipLabel {
namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keys are lower case and compared whole, so "mac" does not catch "macmini" and the order does not
// matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> families{{
    {"macmini", "Mac mini"},
    {"macbookpro", "MacBook Pro"},
    {"macbookair", "MacBook Air"},
    {"macbook", "MacBook"},
    {"imacpro", "iMac Pro"},
    {"imac", "iMac"},
    {"macpro", "Mac Pro"},
    {"macstudio", "Mac Studio"},
    {"mac", "Mac"},
}};

} // namespace

std::string machineChipLabel(const HostInfo& host) {
    std::string chip = normalizeChip(host.processorBrand());
    std::string family = modelFamily(host.hardwareModel());
    if (chip.empty()) {
        return family;
    }
    if (family.empty()) {
        return chip;
    }
    return chip + " " + family;
}

std::string machineChipLabel() {
    return machineChipLabel(HostInfo::system());
}

std::string normalizeChip(std::string_view brand) {
    std::string text(brand);
    for (std::string_view word : {"Apple ", "(R)", "(TM)", " CPU", " Processor"}) {
        // Each word is removed wherever it occurs: "Intel(R) Core(TM) i7 CPU" becomes "Intel Core
        // i7".
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
            text.erase(at, word.size());
        }
    }
    return std::string(trimWhitespace(text));
}

std::string modelFamily(std::string_view model) {
    std::string_view trimmed = trimWhitespace(model);
    if (trimmed.empty()) {
        return {};
    }
    std::string prefix;
    for (char c : trimmed) {
        // The family name ends at the first digit or comma: "MacBookPro18,3" gives "macbookpro",
        // found as "MacBook Pro".
        if ((c >= '0' && c <= '9') || c == ',') {
            break;
        }
        prefix.push_back(asciiLower(c));
    }
    for (const auto& [key, family] : families) {
        if (prefix == key) {
            return std::string(family);
        }
    }
    // An unlisted model is returned trimmed, with its case and digits kept.
    return std::string(trimmed);
}

std::string shell(const std::string& commandLine) {
    // The default options set no timeout, so this blocks until the command ends; output is
    // returned whatever the exit status.
    Subprocess::Result result = Subprocess::run("/bin/sh", {"-c", commandLine});
    if (!result.started || !isValidUtf8(result.output)) {
        return {};
    }
    return std::string(trimWhitespace(result.output));
}

} // namespace vorlix::ChipLabel
