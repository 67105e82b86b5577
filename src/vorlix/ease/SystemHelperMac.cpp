#include "vorlix/ease/SystemHelper.hpp"

// launchd has no system service of another user that the desktop user could be granted to ease;
// the Mac port eases its own user's servers only.
namespace vorlix::checker::SystemHelper {

std::filesystem::path templateFile() {
    return {};
}

bool installed() {
    return false;
}

Answer ask(const ServiceManager::Manager&, Action, const std::string&) {
    return Answer::no;
}

} // namespace vorlix::checker::SystemHelper
