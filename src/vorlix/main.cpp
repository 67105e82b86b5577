#include "vorlix/Cli.hpp"

#include <iostream>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = vorlix::checker::Cli::run(arguments, vorlix::checker::Context::current(),
                                                 std::cout, std::cerr);
    std::cout.flush();
    return status;
}
