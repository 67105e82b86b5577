#include "vorlix/check/Check.hpp"

#include "vorlix/check/CheckEngine.hpp"

namespace vorlix::checker::Check {

int run(const std::filesystem::path& dataHome, const Options& options, std::ostream& err) {
    return CheckEngine::run(dataHome, options, CheckEngine::systemSeams(), err);
}

} // namespace vorlix::checker::Check
