#include "VorlixCore/system/ListedTargets.hpp"

namespace vorlix::ListedTargets {

std::string_view lmStudioServicePattern() noexcept {
    // LM Studio ships for Linux as an AppImage. Its service mode shows up in two forms: the
    // program inside the mounted or extracted image, "/tmp/.mount_LM-Stu.../lm-studio
    // --run-as-service" (also "/opt/.../lm-studio" from a package), and the AppImage file itself,
    // ".../LM-Studio-0.3.5-x64.AppImage --run-as-service", whose runtime keeps the image mounted.
    // The program word must start the command line or follow a "/", so "grep lm-studio
    // --run-as-service" is not taken for the server; the Electron helpers ("lm-studio
    // --type=renderer ...") lack the flag right after the program and stay out too.
    return "(^|/)(lm-studio|LM[- ]Studio[^ /]*) --run-as-service";
}

} // namespace vorlix::ListedTargets
