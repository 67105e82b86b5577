/*
 * Supplies the uninstall alert texts and works out which path goes to the Trash on macOS. The
 * executable path found here is a file deep inside the bundle, so the Trash target is found by
 * climbing from it to the enclosing app directory. When there is none, the result carries a
 * refusal for the caller to report.
 */
#include "VorlixMenuBar/Housekeeping/UninstallPlatform.hpp"

#include "VorlixCore/system/AgentLabel.hpp"

#include <cstdint>
#include <mach-o/dyld.h>
#include <system_error>
#include <vector>

namespace vorlix::UninstallPlatform {

namespace fs = std::filesystem;

Texts texts() {
    Texts texts;
    texts.confirm = "This turns off Open at Login and removes the background check (" +
                    std::string(AgentLabel) +
                    "). Your saved data stays on this Mac; you can remove it in the next step.";
    texts.savedData =
        "This step is optional. It archives Vorlix's data, then removes it; other "
        "files in the data folder stay. Skip it to keep the data for a later install.";
    texts.trash =
        "Removes the menu-bar app from this Mac. You can reinstall from the Vorlix download later.";
    texts.keptApp = "Open at Login is off and the background check is removed. The app is still "
                    "here; Quit when you are done, or Move to Trash from Finder.";
    return texts;
}

TrashTarget trashTarget(const Subprocess::Environment&, const fs::path& executable,
                        const fs::path&) {
    // The bundle is the nearest ".app" directory around the executable (Contents/MacOS/...).
    for (fs::path directory = executable.parent_path();
         !directory.empty() && directory != directory.root_path();
         directory = directory.parent_path()) {
        if (directory.extension() == ".app") {
            return {.path = directory, .refusal = std::nullopt};
        }
    }
    return {.path = executable, .refusal = executable.string() + " is not inside an app bundle"};
}

fs::path runningExecutable() {
    std::uint32_t size = 0;
    // With no buffer the call fails but stores the needed length in size, which the second call
    // relies on.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    std::error_code error;
    // The reported path may hold symbolic links or ".." parts; resolving them makes the parent
    // directories the real ones.
    fs::path executable = fs::weakly_canonical(fs::path(buffer.data()), error);
    return error ? fs::path() : executable;
}

} // namespace vorlix::UninstallPlatform
