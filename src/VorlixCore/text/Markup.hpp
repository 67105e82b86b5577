#pragma once

#include <string>
#include <string_view>

namespace vorlix::Markup {

// Text that can stand in HTML or XML, in element content and in quoted attributes alike: "&",
// "<", ">", '"' and "'" as character references.
std::string escaped(std::string_view text);

} // namespace vorlix::Markup
