#include "VorlixMenuBar/Housekeeping/UninstallPlatform.hpp"

#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/text/L10n.hpp"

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

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isNamedAfterTheApp(const fs::path& directory) {
    return lowered(directory.filename().string()).find("vorlix") != std::string::npos;
}

// Whether a file of a folder is one the app brings: its programs, desktop entry, icons and
// manual pages are all named "vorlix…", and its other files (the package's copyright and
// changelog) sit in a folder of that name ("share/doc/vorlix/").
bool isTheAppsFile(const fs::path& relative) {
    for (const fs::path& part : relative) {
        if (part.string().starts_with("vorlix")) {
            return true;
        }
    }
    return false;
}

// The app's own install folder: named after the app, and holding nothing but the app's files,
// in any layout (the programs side by side, or bin/ and share/ of a prefix). Another folder that
// merely has the app in it (~/work/vorlix-tools beside the user's tools, ~/.local/bin) would
// take the user's files with it. A folder too large to look through is not taken either.
bool isTheAppsInstallFolder(const fs::path& directory) {
    if (!isNamedAfterTheApp(directory)) {
        return false;
    }
    constexpr int maxEntries = 1000;
    int entries = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(directory, error), end; it != end;
         it.increment(error)) {
        if (error || ++entries > maxEntries) {
            return false;
        }
        if (it->symlink_status(error).type() == fs::file_type::directory) {
            continue;
        }
        if (!isTheAppsFile(it->path().lexically_relative(directory))) {
            return false;
        }
    }
    return !error && entries > 0;
}

// An inherited APPIMAGE names whichever AppImage started some ancestor; only a program that
// runs from inside that image's mount ($APPDIR) is that image.
std::optional<fs::path> runningAppImage(const Subprocess::Environment& environment,
                                        const fs::path& executable) {
    auto image = environment.find("APPIMAGE");
    auto mount = environment.find("APPDIR");
    if (image == environment.end() || mount == environment.end() || executable.empty()) {
        return std::nullopt;
    }
    const fs::path imagePath = image->second;
    const fs::path mountPath = mount->second;
    if (!imagePath.is_absolute() || !mountPath.is_absolute() ||
        !isInside(comparable(executable), comparable(mountPath))) {
        return std::nullopt;
    }
    std::error_code error;
    if (!fs::is_regular_file(imagePath, error)) {
        return std::nullopt;
    }
    return imagePath;
}

} // namespace

Texts texts() {
    Texts texts;
    texts.confirm = "This turns off Open at Login and removes the background check (" +
                    std::string(AgentLabel) +
                    "). Your saved data stays on this computer; you can remove it in the next "
                    "step.";
    texts.savedData =
        "This step is optional. It archives Vorlix's data, then removes it; other "
        "files in the data folder stay. Skip it to keep the data for a later install.";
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
    if (std::optional<fs::path> image = runningAppImage(environment, executable)) {
        return {.path = *image, .refusal = std::nullopt};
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
    // The folder that holds the program, or the prefix above its bin/.
    fs::path folder = program.parent_path();
    if (folder.filename() == "bin") {
        folder = folder.parent_path();
    }
    if (isInside(folder, homeDirectory) && isTheAppsInstallFolder(folder)) {
        return {.path = folder, .refusal = std::nullopt};
    }
    return {.path = program, .refusal = std::nullopt};
}

fs::path runningExecutable() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : executable;
}

} // namespace vorlix::UninstallPlatform
