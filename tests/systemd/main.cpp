// The real-systemd tests run once per binary: as root this program starts one user manager for a
// throw-away user and runs itself again as that user, which is where the tests act. Listing the
// tests, or a run that cannot start a manager, runs them here, where each one skips with the
// reason.

#include "systemd/SystemdUser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> original(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    if (listing || std::getenv(vorlix::testing::underHarnessVariable) != nullptr) {
        return RUN_ALL_TESTS();
    }
    vorlix::testing::SystemdUser manager("vorlix-ease-test");
    if (!manager.start()) {
        const std::string why = "no systemd --user could be started here: " + manager.why();
        setenv("VORLIX_SYSTEMD_USER_SKIP", why.c_str(), 1);
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> command = {std::filesystem::read_symlink("/proc/self/exe").string()};
    command.insert(command.end(), original.begin() + 1, original.end());
    const int status = manager.runAsUser(command);
    manager.stop();
    return status;
}
