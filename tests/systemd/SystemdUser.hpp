#pragma once

// A real `systemd --user` for tests, on a machine that was not booted with systemd.
//
// Started as root: a throw-away user, its runtime directory /run/user/UID (0700, owned by it), a
// cgroup of its own under the cgroup2 mount delegated to it (the manager must create its units'
// cgroups there), the marker /run/systemd/system only for as long as the manager takes to come up
// (package scripts look at it too), and then /lib/systemd/systemd --user through runuser. The
// test binary then runs its tests again as that user (runAsUser), because the checker acts only
// on its own user's processes. Everything is taken down again by stop().
//
// One manager per test binary: starting one takes about a second.

#include "VorlixCore/system/Subprocess.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorlix::testing {

class SystemdUser {
public:
    // The throw-away user's name; the manager is started for it.
    explicit SystemdUser(std::string userName);
    ~SystemdUser();
    SystemdUser(const SystemdUser&) = delete;
    SystemdUser& operator=(const SystemdUser&) = delete;

    // Starts the manager (root only). False, with why(), when it cannot start here.
    bool start();
    // Runs the manager at the root of the cgroup2 mount as this process sees it (inside a
    // cgroup namespace of its own, see enterUnifiedView), where systemd finds the unified layout
    // it freezes on. `keep` is the child cgroup this process moved into: stop() leaves it alone.
    void atCgroupRoot(std::string keep) {
        atRoot_ = true;
        keep_ = std::move(keep);
    }
    void stop();

    bool running() const { return managerPid_ > 0; }
    const std::string& why() const { return why_; }
    const std::string& userName() const { return userName_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::filesystem::path runtimeDirectory() const;

    // The environment a program of that user needs to reach its manager (and the session bus).
    Subprocess::Environment environment() const;

    // Runs a program as the user with that environment; the program's exit status, or -1.
    int runAsUser(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = std::chrono::minutes(5)) const;

    // The cgroup2 mount point ("/sys/fs/cgroup" unified, "/sys/fs/cgroup/unified" hybrid).
    static std::filesystem::path cgroup2Mount();

    // For a machine booted with the hybrid layout: this process moves into `outer` (a fresh
    // cgroup under the cgroup2 mount), enters a private mount and cgroup namespace rooted there,
    // mounts that cgroup2 view on /sys/fs/cgroup and moves into the child cgroup `keep`. What it
    // starts then sees a unified hierarchy, as Debian desktops have. False with `why`.
    static bool enterUnifiedView(const std::filesystem::path& outer, const std::string& keep,
                                 std::string& why);

private:
    bool fail(std::string why);
    bool waitUntilRunning();

    std::string userName_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool atRoot_ = false;
    std::string keep_{};
    bool createdUser_ = false;
    bool createdMarker_ = false;
    std::filesystem::path cgroup_{};
    pid_t managerPid_ = 0;
    std::string why_{};
};

// When run as the throw-away user inside the harness: the environment variable the harness sets.
inline constexpr const char* underHarnessVariable = "VORLIX_SYSTEMD_USER_HARNESS";

} // namespace vorlix::testing
