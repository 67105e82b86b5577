#include "vorlix/Cli.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    // A command's own failures end in Cli::run with a sentence; this catches what escapes
    // before or after one (finding this program, the arguments) so it too ends with a sentence
    // and a status instead of an abort.
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        const int status = vorlix::checker::Cli::run(arguments, vorlix::checker::Context::current(),
                                                     std::cout, std::cerr);
        std::cout.flush();
        return status;
    } catch (const std::exception& failure) {
        std::cerr << "vorlix: stopped by an unexpected failure (" << failure.what() << ").\n";
        return 1;
    }
}
