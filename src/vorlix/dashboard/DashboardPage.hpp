#pragma once

#include "VorlixCore/text/L10n.hpp"

#include <string>
#include <string_view>

// The dashboard's one page: self-contained (inline style and script, nothing fetched from
// elsewhere), drawn in the panel's colours, polling /api/status every two seconds. The words that
// the string table has come in the given language; everything the state files say is put into
// the page by the script as text, never as markup.
namespace vorlix::checker::DashboardPage {

// The Content-Security-Policy sent with the page: only this origin, inline style and script.
inline constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// JSON text that can stand inside a <script> element: "<", ">", "&" and the line separators
// U+2028 and U+2029 written as \u escapes.
std::string scriptJson(std::string_view json);

std::string render(AppLanguage language);

} // namespace vorlix::checker::DashboardPage
