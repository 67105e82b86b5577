#pragma once

// What both service-manager harnesses (the user manager's and the system manager's) do to files,
// children and cgroups of their own, with every wait bounded.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorlix::testing::HarnessTools {

inline bool writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a child without leaving a zombie; true when it ended within the bound.
inline bool reap(pid_t pid, std::chrono::milliseconds bound, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int s = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = waitpid(pid, &s, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status != nullptr) {
                *status = s;
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Empties a cgroup subtree (cgroup.kill ends every process in it) and removes it, deepest
// first; five seconds at most for the processes to be gone.
inline void removeCgroup(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        return;
    }
    writeText(root / "cgroup.kill", "1");
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec)) {
            dirs.push_back(it->path());
        }
    }
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() > b.string().size();
    });
    dirs.push_back(root);
    for (int attempt = 0; attempt < 250; ++attempt) {
        bool left = false;
        for (const fs::path& d : dirs) {
            if (rmdir(d.c_str()) != 0 && errno != ENOENT) {
                left = true;
            }
        }
        if (!left) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace vorlix::testing::HarnessTools
