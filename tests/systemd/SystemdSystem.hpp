#pragma once

// A real `systemd --system` for tests, with the real system bus, polkitd and systemd-logind, on
// a machine that was not booted with systemd.
//
// Started as root. A launcher moves itself into a fresh cgroup under the host's cgroup2 mount
// (so the namespaces see a unified hierarchy, where the freezer and the weights work) and runs
// `unshare --pid --fork --kill-child --mount --cgroup --uts --ipc --net`, whose first process
// (system/system-namespace.sh) lays out a root that cannot reach the host and becomes PID 1:
// /lib/systemd/systemd with `container=other` and --unit=vorlix-test.target, which wants only
// dbus, polkit, logind and a stand-in ollama.service (User=ollama, as Ollama's installer writes
// it). The package is laid over /usr exactly as `cmake --install` installs it, with the polkit
// rules folder as Debian's polkitd ships it (0700, owned by polkitd).
//
// logIn() opens a desktop-like session for the test user through `su -l` and pam_systemd (seat0,
// wayland, class user), which also starts that user's `systemd --user`. Everything runs inside
// through nsenter, with bounded waits; stop() (or the destructor, or this process dying) takes
// the whole system down.
//
// One system per test binary: booting it takes about a second or two.

#include "VorlixCore/system/Subprocess.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vorlix::testing {

class SystemdSystem {
public:
    struct Layout {
        // The build tree `cmake --install` lays out, and the cmake program that does it.
        std::filesystem::path buildDirectory;
        std::filesystem::path cmakeProgram;
        // The stand-in server program, installed as /usr/local/bin/ollama.
        std::filesystem::path serverProgram;
        // The folder of system-namespace.sh and the unit files.
        std::filesystem::path unitsDirectory;
    };

    // The desktop user that logs in at seat0, and one who never does.
    static constexpr const char* deskUser = "vorlix-desk";
    static constexpr const char* awayUser = "vorlix-away";

    explicit SystemdSystem(Layout layout);
    ~SystemdSystem();
    SystemdSystem(const SystemdSystem&) = delete;
    SystemdSystem& operator=(const SystemdSystem&) = delete;

    // Boots the system (root only). False, with why(), when it cannot run here.
    bool start();
    void stop();
    bool running() const { return pid1_ > 0; }
    const std::string& why() const { return why_; }
    // How long start() took.
    std::chrono::milliseconds startTime() const { return startTime_; }

    // Runs a program inside, as root, with a plain environment; bounded.
    Subprocess::Result run(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // As `user`, in no session (runuser, no PAM session).
    Subprocess::Result runAs(const std::string& user, const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // As the desktop user, from inside its login session (the process is put in the session's
    // scope first), with the environment a desktop session gives its programs.
    Subprocess::Result
    runInSession(const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The same, started in the background and left running (the system's end ends it); false
    // when it could not be started. Its output goes to spawnedLog().
    bool spawnInSession(const std::vector<std::string>& argv);
    std::filesystem::path spawnedLog() const { return scratch_ / "spawned.log"; }
    // As `user` through `su -l` without the desktop variables: a session of class background,
    // on no seat, as a cron job or a remote shell would have.
    Subprocess::Result
    runInBackgroundSession(const std::string& user, const std::string& command,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The desktop user's session: opened through pam_systemd, then that user's manager answers.
    bool logIn();
    // The session's leader ends, as at a logout; true when logind no longer lists the session.
    bool logOut();
    bool loggedIn() const { return !session_.empty(); }
    const std::string& session() const { return session_; }
    uid_t deskUid() const { return deskUid_; }

    // `systemctl show -P property unit` on the system manager ("" when it did not answer).
    std::string property(const std::string& unit, const std::string& property) const;
    // The same on the desktop user's own manager.
    std::string userProperty(const std::string& unit, const std::string& property) const;
    // The journal's messages since the system started, of one unit or (empty) of all.
    std::string journal(const std::string& unit = {}) const;

    // What /proc/pressure/cpu shows inside from now on: `some` and `full` stalled this share of
    // the time (percent), as avg10 and as the stall counter (total=), which a writer advances
    // at that rate, because the check reads the share from the counter's growth between steps.
    void setCpuPressure(double percent);

    // The path inside as seen from the host (through PID 1's root), for reading files.
    std::filesystem::path hostPath(const std::filesystem::path& inside) const;

private:
    bool fail(std::string why);
    bool stage();
    bool waitUntilUp();
    std::vector<std::string> enter() const;
    std::vector<std::string> inSession(const std::vector<std::string>& argv) const;
    Subprocess::Result runCommand(std::vector<std::string> argv,
                                  std::chrono::milliseconds timeout) const;

    void writePressure();

    Layout layout_;
    std::atomic<double> pressure_{0.0};
    std::atomic<bool> writing_{false};
    std::thread pressureWriter_{};
    std::filesystem::path scratch_{};
    std::filesystem::path cgroup_{};
    pid_t launcher_ = 0;
    pid_t pid1_ = 0;
    pid_t sessionHolder_ = 0;
    std::vector<pid_t> spawned_{};
    std::string session_{};
    uid_t deskUid_ = 0;
    std::chrono::milliseconds startTime_{0};
    std::string why_{};
};

inline std::string trimmedOutput(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace vorlix::testing
