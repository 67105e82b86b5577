#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

// Taking the checker off the machine: let every held process continue, remove the agent, archive
// the data home into a compressed tar file beside it, check that the archive lists every file,
// and only then remove the live copy. Whatever fails first stops it with the data kept.
namespace vorlix::checker::Uninstall {

int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);

// "vorlix-data-YYYY-MM-DD-HHMMSS.tar.gz" for the moment in local time.
std::string archiveName(std::chrono::system_clock::time_point now);

// One line of GNU tar's listing in its "escape" quoting style (C escapes, octal for bytes it
// does not print) back to the name as it is on disk.
std::string unescapeListedName(std::string_view line);

} // namespace vorlix::checker::Uninstall
