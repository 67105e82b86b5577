#include "vorlix/Holds.hpp"

namespace vorlix::checker::Holds {

// Interim: nothing is held yet, because nothing holds processes yet.
ReleaseReport releaseAll(const std::filesystem::path&, std::chrono::system_clock::time_point) {
    return {};
}

} // namespace vorlix::checker::Holds
