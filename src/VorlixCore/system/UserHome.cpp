/*
 * Looks up the home directory, letting the environment override the password database.
 */
#include "VorlixCore/system/UserHome.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vorlix {

std::filesystem::path userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        // Converted to a path before returning, since a later getpwuid call may overwrite its
        // storage.
        return entry->pw_dir;
    }
    return {};
}

} // namespace vorlix
