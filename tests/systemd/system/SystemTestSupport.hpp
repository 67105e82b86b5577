#pragma once

#include "systemd/SystemdSystem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vorlix::testing {

// The system the binary booted, or null (then whyNoTestSystem() says why).
SystemdSystem* testSystem();
const std::string& whyNoTestSystem();

// Skips unless the binary booted its system.
#define VORLIX_REQUIRE_SYSTEMD_SYSTEM()                                                            \
    do {                                                                                           \
        if (::vorlix::testing::testSystem() == nullptr) {                                          \
            GTEST_SKIP() << ::vorlix::testing::whyNoTestSystem();                                  \
        }                                                                                          \
    } while (false)

// Polls `done` until it holds or `bound` passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(every);
    }
    return done();
}

} // namespace vorlix::testing
