#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <ostream>

// `vorlix unload-listed`: asks each running listed AI server, through its own interface, to
// drop its loaded models; one line per server on `out`.
namespace vorlix::checker::Unload {

// 0 when every running server was handled or reported, 1 when none could be reached although
// one runs.
int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);

} // namespace vorlix::checker::Unload
