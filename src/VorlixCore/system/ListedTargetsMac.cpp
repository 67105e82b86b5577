#include "VorlixCore/system/ListedTargets.hpp"

namespace vorlix::ListedTargets {

std::string_view lmStudioServicePattern() noexcept {
    // The app bundle's own program started in its headless service mode.
    return "LM Studio.app/Contents/MacOS/LM Studio --run-as-service";
}

} // namespace vorlix::ListedTargets
