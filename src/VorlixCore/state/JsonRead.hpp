#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Decoding of the checker's JSON files, shared by every reader in the core so that they all
// refuse the same inputs.
namespace vorlix::JsonRead {

// No file the checker writes nests deeper than a handful of levels. nlohmann's parser and its
// destructor work without recursion, but copying, comparing and dumping a value recurse once per
// level, so a hostile file of a few hundred thousand brackets would overflow the stack the first
// time anyone copied the decoded value. Input nested deeper than this is refused before decoding.
inline constexpr std::size_t maxNestingDepth = 512;

// True when no array or object in the text nests deeper than `limit` levels. Brackets inside
// string literals do not count. Meant for text that is about to be decoded: on text that is not
// JSON the answer is only an upper bound, which is enough because the decoder refuses such text.
bool nestingWithin(std::string_view text, std::size_t limit) noexcept;

// Decodes text whose top-level value must be a JSON object: none when the text is not valid
// JSON (invalid UTF-8 included), nests deeper than maxNestingDepth, has another top-level type,
// or does not fit in memory.
std::optional<nlohmann::json> decodeObject(std::string_view text) noexcept;

// The field readers every file's reader uses. A missing key reads like a value of the wrong type,
// so each rule takes a pointer that is null when the key is absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) noexcept;
// Any JSON string, the empty one included.
std::optional<std::string> anyString(const nlohmann::json* value);
// A JSON string with at least one character.
std::optional<std::string> nonEmptyText(const nlohmann::json* value);
// A JSON number, or a string holding a whole decimal number (nan and inf spellings included).
std::optional<double> number(const nlohmann::json* value) noexcept;

} // namespace vorlix::JsonRead
