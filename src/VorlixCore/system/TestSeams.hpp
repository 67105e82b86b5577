#pragma once

// Whether this build carries the switches tests use to point a program at doubles: another
// systemctl, a loopback update server, a fixed clock for the status-bar feed. A build with the
// tests has them (the CMake option VORLIX_TEST_SEAMS follows VORLIX_BUILD_TESTS); the package is
// built without, so its programs do not react to them. Code asks `if constexpr (enabled)`, which
// leaves the switch, its name and its help out of a build without them.
namespace vorlix::TestSeams {

#ifdef VORLIX_TEST_SEAMS
inline constexpr bool enabled = true;
#else
inline constexpr bool enabled = false;
#endif

} // namespace vorlix::TestSeams
