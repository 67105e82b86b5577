#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

// What a command needs from the world around the program, passed in so that tests give their
// own: the environment, the home directory, where this program is, the clock, and how long a
// helper program (systemctl, tar) may take.
namespace vorlix::checker {

struct Context {
    Subprocess::Environment environment;
    std::filesystem::path home;
    // This program's absolute path, written into the agent's service; empty when unknown.
    std::filesystem::path program;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // systemctl answers in well under a second; a bound keeps a hung user manager from
    // holding the app's uninstall, which waits for us.
    std::chrono::milliseconds systemctlTimeout{30'000};
    // Archiving a data home of a few megabytes takes a moment; this only guards against a hang.
    std::chrono::milliseconds tarTimeout{600'000};

    // The real process: its environment, the user's home, /proc/self/exe.
    static Context current();
};

} // namespace vorlix::checker
