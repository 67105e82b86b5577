#include "vorlix/Serve.hpp"

namespace vorlix::checker::Serve {

// Interim until the dashboard lands.
int run(const Context&, const std::filesystem::path&, std::ostream&, std::ostream& err) {
    err << "vorlix: The live dashboard (serve) comes with a later release of the checker; it is "
           "not built yet.\n";
    return 1;
}

} // namespace vorlix::checker::Serve
