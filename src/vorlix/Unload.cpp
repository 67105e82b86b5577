/*
 * Answers every call with one sentence on `err`, leaving the data home and `out` untouched.
 */
#include "vorlix/Unload.hpp"

namespace vorlix::checker::Unload {

// Interim until model unloading lands.
int run(const Context&, const std::filesystem::path&, std::ostream&, std::ostream& err) {
    err << "vorlix: Unloading the listed AI servers' models (unload-listed) comes with a later "
           "release of the checker; it is not built yet.\n";
    // Nonzero, so a caller can tell that nothing was unloaded.
    return 1;
}

} // namespace vorlix::checker::Unload
