#pragma once

#include "vorlix/Context.hpp"

#include <ostream>
#include <string>
#include <vector>

// The checker's command line: `vorlix <command> [options]`. Help and the version go to `out`;
// every error is one sentence on `err`.
namespace vorlix::checker::Cli {

inline constexpr int exitSuccess = 0;
// The command ran and failed (a sentence on err says why).
inline constexpr int exitFailure = 1;
// The arguments were not understood (a usage sentence on err); nothing was done.
inline constexpr int exitUsage = 2;

// `arguments` are argv[1..]. Returns the exit status.
int run(const std::vector<std::string>& arguments, const Context& context, std::ostream& out,
        std::ostream& err);

} // namespace vorlix::checker::Cli
