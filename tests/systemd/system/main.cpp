// One real system manager per run of this binary (booting it takes seconds): as root it boots
// the system, runs every test against it and takes it down again, whatever the tests did. Listing
// the tests, or a run where the system cannot boot, runs them without it: each one skips with the
// reason.

#include "systemd/system/SystemTestSupport.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace vorlix::testing {
namespace {

std::unique_ptr<SystemdSystem> booted;
std::string whyNot = "runs only when the binary is started as root";

} // namespace

SystemdSystem* testSystem() {
    return booted && booted->running() ? booted.get() : nullptr;
}

const std::string& whyNoTestSystem() {
    return whyNot;
}

} // namespace vorlix::testing

int main(int argc, char** argv) {
    using vorlix::testing::SystemdSystem;
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    vorlix::testing::booted = std::make_unique<SystemdSystem>(SystemdSystem::Layout{
        VORLIX_BUILD_DIR, VORLIX_CMAKE_PROGRAM, VORLIX_SERVER_STAND_IN, VORLIX_SYSTEM_UNITS_DIR});
    if (!vorlix::testing::booted->start()) {
        vorlix::testing::whyNot =
            "no systemd --system could be booted here: " + vorlix::testing::booted->why();
    } else {
        std::cout << "systemd --system with dbus, polkitd and logind up in "
                  << vorlix::testing::booted->startTime().count() << " ms\n"
                  << std::flush;
    }
    const int status = RUN_ALL_TESTS();
    vorlix::testing::booted->stop();
    vorlix::testing::booted.reset();
    return status;
}
