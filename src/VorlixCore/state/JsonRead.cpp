/*
 * Text is scanned for bracket depth first and only then handed to the parser, so a value too deep
 * to copy never comes into being. Callers then look up a key with member and pass the resulting
 * pointer to one of the typed readers. A null pointer and a value of the wrong type both come out
 * as none, which spares callers any separate check.
 */
#include "VorlixCore/state/JsonRead.hpp"

#include "VorlixCore/text/NumberFormat.hpp"

#include <new>

namespace vorlix::JsonRead {

// One pass with constant memory and no recursion. With a limit of 1, [{"a":"]"}] fails at the
// brace, where depth becomes 2; with a limit of 2 it passes, as the quoted bracket is skipped.
bool nestingWithin(std::string_view text, std::size_t limit) noexcept {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                // The character after a backslash is consumed unseen; otherwise an escaped quote
                // would end the string early and later brackets would be miscounted.
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            // Unbalanced closers make the text invalid JSON; the decoder refuses it anyway.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

std::optional<nlohmann::json> decodeObject(std::string_view text) noexcept {
    if (text.empty() || !nestingWithin(text, maxNestingDepth)) {
        return std::nullopt;
    }
    try {
        // With exceptions turned off the decoder reports malformed text as a discarded value;
        // only running out of memory can still throw.
        nlohmann::json value =
            nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            return std::nullopt;
        }
        return value;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) noexcept {
    if (!object.is_object()) {
        return nullptr;
    }
    // The returned pointer refers into the object, so it must not outlive it.
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> anyString(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get_ref<const std::string&>();
}

std::optional<std::string> nonEmptyText(const nlohmann::json* value) {
    std::optional<std::string> result = anyString(value);
    if (result && result->empty()) {
        return std::nullopt;
    }
    return result;
}

std::optional<double> number(const nlohmann::json* value) noexcept {
    if (value == nullptr) {
        return std::nullopt;
    }
    // Booleans are not numbers here and give none.
    if (value->is_number()) {
        return value->get<double>();
    }
    if (value->is_string()) {
        return NumberFormat::parseDecimal(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

} // namespace vorlix::JsonRead
