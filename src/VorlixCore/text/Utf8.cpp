/*
 * Checks byte strings for valid UTF-8 and trims a set of characters from both ends of a view.
 * Neither job copies text: the trimmed result points into the caller's buffer, so it must not
 * outlive it.
 */
#include "VorlixCore/text/Utf8.hpp"

#include <cstdint>

namespace vorlix {

bool isValidUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t minimum = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end of the
        // text is refused without reading past it.
        if (end - p < length) {
            return false;
        }
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (p[i] & 0x3F);
        }
        // The smallest value for the length catches overlong forms: C0 AF decodes to 0x2F, which
        // is below 0x80 and so is refused. A four-byte form can hold up to 0x1FFFFF, hence the
        // upper limit.
        if (codePoint < minimum || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

namespace {
std::string_view trimSet(std::string_view text, std::string_view set) noexcept {
    std::size_t first = text.find_first_not_of(set);
    // Text made up only of trimmed characters, or empty text, ends here, so the subtraction below
    // never sees npos.
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}
} // namespace

std::string_view trimWhitespace(std::string_view text) noexcept {
    return trimSet(text, " \t\n\r\v\f");
}

std::string_view trimSpacesAndTabs(std::string_view text) noexcept {
    return trimSet(text, " \t");
}

} // namespace vorlix
