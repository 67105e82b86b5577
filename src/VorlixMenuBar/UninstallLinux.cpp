#include "VorlixMenuBar/UninstallPlatform.hpp"

#include "VorlixCore/AgentLabel.hpp"
#include "VorlixCore/L10n.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vorlix::UninstallPlatform {
namespace {

namespace fs = std::filesystem;

fs::path comparable(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// Whether `path` lies below `directory` (the directory itself does not count).
bool isInside(const fs::path& path, const fs::path& directory) {
    const fs::path relative = path.lexically_relative(directory);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// A directory named after the app (".../Vorlix", ".../vorlix-1.4") holds only the app; any
// other (~/bin, ~/.local/bin) may hold the user's other programs, so only our file goes there.
bool isNamedAfterTheApp(const fs::path& directory) {
    std::string name = directory.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.find("vorlix") != std::string::npos;
}

} // namespace

Texts texts() {
    Texts texts;
    texts.confirm = "This turns off Open at Login and removes the background check (" +
                    std::string(AgentLabel) +
                    "). Your saved data stays on this computer; you can remove it in the next "
                    "step.";
    texts.savedData = "This step is optional. It archives the data folder, then removes the live "
                      "copy. Skip it to keep the data for a later install.";
    texts.trash = "Removes the menu-bar app from this computer. You can reinstall from the Vorlix "
                  "download later.";
    // Nothing here can take a packaged program off the system; the package manager owns it.
    texts.keptApp = "Open at Login is off and the background check is removed. The app is still "
                    "here; Quit when you are done, or Move to Trash from your file manager. " +
                    L10n::t("uninstall_package_note");
    return texts;
}

TrashTarget trashTarget(const Subprocess::Environment& environment, const fs::path& executable,
                        const fs::path& home) {
    // An AppImage runs from a read-only mount; the file the user downloaded is the app.
    if (auto it = environment.find("APPIMAGE"); it != environment.end() && !it->second.empty()) {
        const fs::path image = it->second;
        if (image.is_absolute()) {
            return {.path = image, .refusal = std::nullopt};
        }
    }
    if (executable.empty()) {
        return {.path = {}, .refusal = "the running program could not be found"};
    }
    const fs::path program = comparable(executable);
    // A home at the root would make every system-wide install look like the user's own.
    const fs::path homeDirectory =
        home.empty() || home == home.root_path() ? fs::path() : comparable(home);
    if (homeDirectory.empty() || !isInside(program, homeDirectory)) {
        return {.path = program,
                .refusal = program.string() +
                           " is installed for all users outside your home folder; remove it "
                           "with your package manager"};
    }
    for (fs::path directory = program.parent_path(); isInside(directory, homeDirectory);
         directory = directory.parent_path()) {
        if (isNamedAfterTheApp(directory)) {
            return {.path = directory, .refusal = std::nullopt};
        }
    }
    return {.path = program, .refusal = std::nullopt};
}

fs::path runningExecutable() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : executable;
}

} // namespace vorlix::UninstallPlatform
