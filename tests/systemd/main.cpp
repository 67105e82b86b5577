// The real-systemd tests run once per binary and cgroup layout: as root this program starts one
// user manager for a throw-away user and runs itself again as that user, which is where the
// tests act. On a machine booted with the hybrid layout (where the manager refuses to freeze)
// the tests run a second time in a private mount and cgroup namespace that shows the unified
// layout, so both the freezer and the fallback are exercised. Listing the tests, or a run that
// cannot start a manager, runs them here, where each one skips with the reason.

#include "systemd/SystemdUser.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vorlix::testing::SystemdUser;

namespace fs = std::filesystem;

// This program, the checker and the child, copied into the user's runtime directory: the user
// may not reach the build tree (a checkout under /root). The environment words name the copies
// for the run as the user; empty when they cannot be made.
std::vector<std::string> reachablePrograms(const SystemdUser& manager, std::string& why) {
    const fs::path directory = manager.runtimeDirectory() / "programs";
    std::error_code error;
    fs::create_directories(directory, error);
    fs::permissions(directory, fs::perms(0755), error);
    std::vector<std::string> words;
    const std::vector<std::pair<const char*, fs::path>> programs = {
        {"VORLIX_TEST_CHILD_PROGRAM", VORLIX_BUILT_CHILD_PROGRAM},
        {"VORLIX_TEST_CHECKER_PROGRAM", VORLIX_BUILT_CHECKER_PROGRAM},
        {nullptr, fs::read_symlink("/proc/self/exe", error)},
    };
    for (const auto& [variable, program] : programs) {
        const fs::path copy = directory / program.filename();
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error);
        if (error) {
            why =
                "cannot copy " + program.string() + " to " + copy.string() + ": " + error.message();
            return {};
        }
        fs::permissions(copy, fs::perms(0755), error);
        words.push_back(variable != nullptr ? std::string(variable) + "=" + copy.string()
                                            : copy.string());
    }
    return words;
}

int runUnderManager(SystemdUser& manager, const std::vector<std::string>& original) {
    if (!manager.start()) {
        const std::string why = "no systemd --user could be started here: " + manager.why();
        setenv("VORLIX_SYSTEMD_USER_SKIP", why.c_str(), 1);
        return RUN_ALL_TESTS();
    }
    std::string why;
    std::vector<std::string> command = reachablePrograms(manager, why);
    if (command.empty()) {
        manager.stop();
        setenv("VORLIX_SYSTEMD_USER_SKIP", why.c_str(), 1);
        return RUN_ALL_TESTS();
    }
    command.insert(command.end(), original.begin() + 1, original.end());
    const int status = manager.runAsUser(command);
    manager.stop();
    return status;
}

// In a child, so the namespaces and the cgroup it moves into end with it.
int runInUnifiedView(const std::vector<std::string>& original) {
    const std::filesystem::path outer =
        SystemdUser::cgroup2Mount() / ("vorlix-ease-unified-" + std::to_string(getpid()));
    if (mkdir(outer.c_str(), 0755) != 0) {
        std::cerr << "cannot make " << outer << "; the unified-layout run is left out\n";
        return 0;
    }
    std::cout << "\n=== Again with the unified cgroup layout (private mount and cgroup namespace) "
                 "===\n"
              << std::flush;
    const pid_t child = fork();
    if (child == 0) {
        std::string why;
        if (!SystemdUser::enterUnifiedView(outer, "harness", why)) {
            std::cerr << "unified view: " << why << "; that run is left out\n";
            _exit(0);
        }
        SystemdUser manager("vorlix-ease-test");
        manager.atCgroupRoot("harness");
        _exit(runUnderManager(manager, original));
    }
    int status = 1;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    rmdir((outer / "harness").c_str());
    rmdir(outer.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> original(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = ::testing::GTEST_FLAG(list_tests);
    if (listing || std::getenv(vorlix::testing::underHarnessVariable) != nullptr) {
        return RUN_ALL_TESTS();
    }
    SystemdUser manager("vorlix-ease-test");
    int status = runUnderManager(manager, original);
    if (manager.why().empty() && SystemdUser::cgroup2Mount() != "/sys/fs/cgroup") {
        const int unified = runInUnifiedView(original);
        status = status != 0 ? status : unified;
    }
    return status;
}
