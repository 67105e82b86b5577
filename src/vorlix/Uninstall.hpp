#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

// Taking the checker off the machine: let every held process continue, remove the agent, archive
// the checker's own files of the data home (its state files, their temporaries and ".bad"
// copies) into a compressed tar file beside it, check that the archive lists every one, and only
// then remove them and the lock. Anything else in the data home stays, is named in the closing
// message, and keeps the folder; an emptied folder goes. Whatever fails first stops it with the
// data kept.
namespace vorlix::checker::Uninstall {

int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);

// "vorlix-data-YYYY-MM-DD-HHMMSS.tar.gz" for the moment in local time.
std::string archiveName(std::chrono::system_clock::time_point now);

// One line of GNU tar's listing in its "escape" quoting style (C escapes, octal for bytes it
// does not print) back to the name as it is on disk.
std::string unescapeListedName(std::string_view line);

} // namespace vorlix::checker::Uninstall
