#include "vorlix/Check.hpp"

namespace vorlix::checker::Check {

// Interim until the check engine lands.
int run(const std::filesystem::path&, const Options&, std::ostream& err) {
    err << "vorlix: check is not built yet.\n";
    return 1;
}

} // namespace vorlix::checker::Check
