#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <filesystem>
#include <optional>
#include <string>

// What the uninstall flow says and removes differs per OS: the machine and the file manager
// have their own names, and "the app" is a bundle on macOS but an installed program on Linux.
// One implementation per platform (UninstallLinux.cpp, UninstallMac.cpp).
namespace vorlix::UninstallPlatform {

// The texts of the uninstall alerts, each in full.
struct Texts {
    // First alert: what the uninstall does, with the agent label in parentheses.
    std::string confirm;
    // Second alert: the optional removal of the saved data.
    std::string savedData;
    // Third alert: moving the app to the trash.
    std::string trash;
    // The closing notice after "Keep app".
    std::string keptApp;

    bool operator==(const Texts&) const = default;
};

Texts texts();

// What "Move to Trash" moves: the path, or why the running app cannot be moved there.
struct TrashTarget {
    std::filesystem::path path;
    std::optional<std::string> refusal;

    bool operator==(const TrashTarget&) const = default;
};

// The application as installed, for the running program `executable`, the environment and the
// user's home directory.
TrashTarget trashTarget(const Subprocess::Environment& environment,
                        const std::filesystem::path& executable, const std::filesystem::path& home);

// The running program's file; empty when it cannot be found.
std::filesystem::path runningExecutable();

} // namespace vorlix::UninstallPlatform
