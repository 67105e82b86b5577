/*
 * Builds the dashboard page as one string in the given language. render() copies the page asset,
 * puts the style sheet and script into it, then fills the {{...}} placeholders with words from the
 * string table. Inlining comes first, so placeholders inside the style or script are filled too.
 */
#include "vorlix/dashboard/DashboardPage.hpp"

#include "vorlix/dashboard/DashboardAssets.hpp"

#include "VorlixCore/text/Markup.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace vorlix::checker::DashboardPage {
namespace {

// Falls back to English, then to the key itself, so a missing translation still shows some text.
std::string word(AppLanguage language, std::string_view key) {
    if (std::optional<std::string> text = L10n::textIn(language, key)) {
        return *text;
    }
    return L10n::textIn(AppLanguage::en, key).value_or(std::string(key));
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot loop. The placeholder must not be empty: it would match at every position without
    // end.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

// Where the page names its style sheet and script; both are put into the page in their place,
// so that it needs nothing but its own origin.
constexpr std::string_view styleLink = "<link rel=\"stylesheet\" href=\"style.css\">";
constexpr std::string_view scriptTag = "<script src=\"app.js\"></script>";

} // namespace

std::string scriptJson(std::string_view json) {
    std::string safe;
    safe.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            safe += "\\u003c";
        } else if (c == '>') {
            safe += "\\u003e";
        } else if (c == '&') {
            safe += "\\u0026";
        } else if (json.substr(i, 3) == "\xE2\x80\xA8") {
            safe += "\\u2028";
            // With the loop's own step this passes all three bytes of the UTF-8 sequence.
            i += 2;
        } else if (json.substr(i, 3) == "\xE2\x80\xA9") {
            safe += "\\u2029";
            i += 2;
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string render(AppLanguage language) {
    const nlohmann::json words = {
        {"swap", word(language, "swap")},
        {"extraMemoryOnDisk", word(language, "extra_memory_on_disk")},
        {"quarantineHeading", word(language, "set_aside_heading")},
        {"gpuAsleep", word(language, "gpu_asleep")},
    };
    std::string page(DashboardAssets::page());
    // The page must contain both tags exactly as spelled above; otherwise find() gives npos and
    // replace() throws std::out_of_range.
    page.replace(page.find(styleLink), styleLink.size(),
                 "<style>\n" + std::string(DashboardAssets::style()) + "</style>");
    page.replace(page.find(scriptTag), scriptTag.size(),
                 "<script>\n" + std::string(DashboardAssets::script()) + "</script>");
    // The script's words first: its JSON is escaped for a script element, not for markup.
    replaceAll(page, "{{words}}", scriptJson(words.dump()));
    replaceAll(page, "{{lang}}", Markup::escaped(localeIdentifier(language)));
    // Each key is both placeholder and string table key: "load" fills {{load}}.
    for (std::string_view key : {"live_data", "load", "swap", "gpu_meter", "help_load_meter",
                                 "help_swap_meter", "help_gpu_meter", "help_set_aside"}) {
        replaceAll(page, "{{" + std::string(key) + "}}", Markup::escaped(word(language, key)));
    }
    return page;
}

} // namespace vorlix::checker::DashboardPage
