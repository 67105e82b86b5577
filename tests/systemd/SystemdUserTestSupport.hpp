/*
 * Lets a test skip itself outside the harness and ask the user manager about its units. The macro
 * looks for the variable that runAsUser() sets and otherwise skips, with the reason main() left in
 * the environment if there is one. unitProperty() goes through userTool() for the query and
 * trimmed() for the answer.
 */
#pragma once

#include "systemd/SystemdUser.hpp"

#include "VorlixCore/system/Subprocess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vorlix::testing {

// Skips unless the test runs as the throw-away user under the harness's user manager.
#define VORLIX_REQUIRE_SYSTEMD_USER()                                                              \
    do {                                                                                           \
        if (std::getenv(::vorlix::testing::underHarnessVariable) == nullptr) {                     \
            const char* why = std::getenv("VORLIX_SYSTEMD_USER_SKIP");                             \
            GTEST_SKIP() << (why != nullptr ? why                                                  \
                                            : "runs only under the harness (start the binary as "  \
                                              "root)");                                            \
        }                                                                                          \
    } while (false)

// systemctl --user (or another tool of the manager) as the user the tests run as.
inline Subprocess::Result userTool(const std::string& program,
                                   const std::vector<std::string>& arguments) {
    Subprocess::Options options;
    // The tests' own environment is passed on because it carries the XDG_RUNTIME_DIR and bus
    // address by which systemctl finds the manager.
    options.environment = Subprocess::currentEnvironment();
    options.timeout = std::chrono::seconds(20);
    return Subprocess::run(program, arguments, options);
}

// "active\n" becomes "active"; tabs and leading blanks stay, and text of only blanks and newlines
// becomes empty.
inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

inline std::string unitProperty(const std::string& unit, const std::string& property) {
    // The exit status is not looked at, so a failed query yields whatever was output; compare with
    // an expected value.
    return trimmed(userTool("/usr/bin/systemctl", {"--user", "show", "-P", property, unit}).output);
}

} // namespace vorlix::testing
