/*
 * Sets up an account, a runtime directory and a delegated cgroup, then forks a systemd user
 * manager into them and waits until it answers. start() notes in the fields what it has made so
 * far, and stop() tears down by those same fields, so it also serves a start that broke off
 * halfway. environment() and runAsUser() build on the uid that start() looks up, so they are meant
 * for after it. enterUnifiedView() changes the calling process itself and has to come before a
 * start() at the cgroup root.
 */
#include "systemd/SystemdUser.hpp"

#include "systemd/HarnessTools.hpp"
#include "vorlix/ease/ServiceManager.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HarnessTools::readText;
using HarnessTools::reap;
using HarnessTools::removeCgroup;
using HarnessTools::writeText;

// The order of the candidates is the order of preference; nullptr means that this process can
// execute none of them.
const char* firstExisting(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        if (access(c, X_OK) == 0) {
            return c;
        }
    }
    return nullptr;
}

const char* runuserProgram() {
    return firstExisting({"/usr/sbin/runuser", "/sbin/runuser"});
}

const char* systemdProgram() {
    return firstExisting({"/lib/systemd/systemd", "/usr/lib/systemd/systemd"});
}

} // namespace

SystemdUser::SystemdUser(std::string userName) : userName_(std::move(userName)) {}

SystemdUser::~SystemdUser() {
    stop();
}

fs::path SystemdUser::cgroup2Mount() {
    return checker::ServiceManager::cgroup2Mount();
}

bool SystemdUser::enterUnifiedView(const fs::path& outer, const std::string& keep,
                                   std::string& why) {
    // Writing "0" moves the writing process itself. This has to precede unshare(), because a new
    // cgroup namespace takes the caller's current cgroup as its root.
    if (!writeText(outer / "cgroup.procs", "0")) {
        why = "cannot move into " + outer.string();
        return false;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWCGROUP) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Propagation is made private first; on a shared mount tree the new cgroup2 mount would
    // otherwise show up outside this namespace too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
        why = std::string("mounting the cgroup2 view: ") + std::strerror(errno);
        return false;
    }
    const fs::path own = fs::path("/sys/fs/cgroup") / keep;
    // `outer` looks like the root only from inside. To the kernel it is an ordinary cgroup, which
    // cannot hand controllers to its children while it holds processes, so this process steps down
    // into a child. An existing `keep` counts as a failure.
    if (mkdir(own.c_str(), 0755) != 0 || !writeText(own / "cgroup.procs", "0")) {
        why = "cannot make " + own.string();
        return false;
    }
    return true;
}

fs::path SystemdUser::runtimeDirectory() const {
    return fs::path("/run/user") / std::to_string(uid_);
}

Subprocess::Environment SystemdUser::environment() const {
    const std::string runtime = runtimeDirectory().string();
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
            {"HOME", runtime + "/home"},
            {"USER", userName_},
            {"LOGNAME", userName_},
            {"XDG_RUNTIME_DIR", runtime},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
            {"LANG", "C.UTF-8"}};
}

// The reason is stored before the teardown, and stop() leaves why_ alone, so callers can still
// read it.
bool SystemdUser::fail(std::string why) {
    why_ = std::move(why);
    stop();
    return false;
}

bool SystemdUser::start() {
    if (geteuid() != 0) {
        why_ = "starting a user manager for a throw-away user needs root";
        return false;
    }
    const char* runuser = runuserProgram();
    const char* systemd = systemdProgram();
    if (runuser == nullptr || systemd == nullptr) {
        why_ = "runuser or /lib/systemd/systemd is not installed";
        return false;
    }
    const fs::path mount = cgroup2Mount();
    if (mount.empty()) {
        why_ = "no cgroup2 hierarchy is mounted";
        return false;
    }

    // An account that already exists is used as it is, and createdUser_ stays false so that stop()
    // does not delete it.
    if (getpwnam(userName_.c_str()) == nullptr) {
        const std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin " +
                                    userName_ + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            return fail("useradd " + userName_ + " failed");
        }
        createdUser_ = true;
    }
    const passwd* pw = getpwnam(userName_.c_str());
    if (pw == nullptr) {
        return fail("user " + userName_ + " does not exist after useradd");
    }
    // The ids are copied out because the passwd record lives in static storage that a later lookup
    // may overwrite.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;

    std::error_code ec;
    const fs::path runtime = runtimeDirectory();
    // Leftovers of an earlier run with the same uid go first. create_directories() then sets `ec`
    // anew, so the check below judges the creation, not the removal.
    fs::remove_all(runtime, ec);
    fs::create_directories(runtime, ec);
    if (ec || chown(runtime.c_str(), uid_, gid_) != 0 || chmod(runtime.c_str(), 0700) != 0) {
        return fail("cannot make " + runtime.string());
    }
    // A home of its own (the user is made without one), gone with the runtime directory: a
    // shared one like /tmp would hold other tests' files.
    const fs::path home = runtime / "home";
    if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), uid_, gid_) != 0) {
        return fail("cannot make " + home.string());
    }

    // For user "tester" and pid 4321 this is "tester-4321" below the mount; at the root, the mount
    // itself is used.
    cgroup_ = atRoot_ ? mount : mount / (userName_ + "-" + std::to_string(getpid()));
    if (!atRoot_ && mkdir(cgroup_.c_str(), 0755) != 0 && errno != EEXIST) {
        const std::string error = std::strerror(errno);
        // Cleared so that the stop() inside fail() does not try to remove a cgroup that could not
        // be made.
        cgroup_.clear();
        return fail("cannot make a cgroup under " + mount.string() + ": " + error);
    }
    // Delegation: the directory and the files a manager writes in it.
    for (const char* name : {"", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"}) {
        // The empty name stands for the directory itself. A file that does not exist is passed
        // over; any other chown error ends the start.
        const fs::path p = *name == '\0' ? cgroup_ : cgroup_ / name;
        if (chown(p.c_str(), uid_, gid_) != 0 && errno != ENOENT) {
            return fail("cannot delegate " + p.string());
        }
    }

    // Programs take this directory as the sign that systemd is the init system. One that is
    // already there leaves createdMarker_ false and so is never removed here.
    if (!fs::exists("/run/systemd/system", ec)) {
        fs::create_directories("/run/systemd/system", ec);
        createdMarker_ = !ec;
    }

    const Subprocess::Environment env = environment();
    std::vector<std::string> args = {runuser, "-u", userName_, "--", "/usr/bin/env", "-i"};
    for (const auto& [key, value] : env) {
        args.push_back(key + "=" + value);
    }
    args.push_back(systemd);
    args.push_back("--user");
    // These pointers lead into the strings of `args`, so they are collected only once that vector
    // is complete; a later push_back could leave them dangling.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string procs = (cgroup_ / "cgroup.procs").string();

    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // The child joins the cgroup while it is still root and before the exec, so the manager
        // and all it starts are inside from the beginning.
        const int p = open(procs.c_str(), O_WRONLY);
        if (p < 0 || write(p, "0", 1) != 1) {
            _exit(126);
        }
        close(p);
        if (chdir("/") != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return fail("fork failed");
    }
    // Set before the wait, which polls this pid; from here on stop() also kills the manager.
    managerPid_ = pid;
    const bool up = waitUntilRunning();
    // The marker lives only while the manager starts: other programs on this machine look at it.
    if (createdMarker_) {
        fs::remove("/run/systemd/system", ec);
        createdMarker_ = false;
    }
    if (!up) {
        // An early exit has already left its reason in why_; when it is empty, the deadline
        // passed.
        return fail(why_.empty() ? "systemd --user did not come up within 20 s" : why_);
    }
    return true;
}

bool SystemdUser::waitUntilRunning() {
    // The deadline is checked between rounds, so a query begun at 19 s can still finish after it
    // and count.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Subprocess::Options options;
    options.environment = environment();
    options.timeout = 5s;
    const std::string runuser = runuserProgram();
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG gives 0 while the manager lives. Once it is reaped its pid may be reused, so
        // managerPid_ is zeroed to keep stop() from signalling a stranger. The status is the raw
        // wait value: _exit(126) reads as 32256.
        if (waitpid(managerPid_, &status, WNOHANG) == managerPid_) {
            managerPid_ = 0;
            why_ = "systemd --user exited at once (status " + std::to_string(status) + ")";
            return false;
        }
        Subprocess::Result r = Subprocess::run(runuser,
                                               {"-u", userName_, "--", "/usr/bin/env",
                                                "XDG_RUNTIME_DIR=" + runtimeDirectory().string(),
                                                "systemctl", "--user", "show", "-P", "SystemState"},
                                               options);
        // A prefix match, so the trailing newline does not matter. "degraded" counts as up: the
        // manager answers, though some unit failed.
        if (r.succeeded() &&
            (r.output.rfind("running", 0) == 0 || r.output.rfind("degraded", 0) == 0)) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Processes go before the account, since userdel refuses a user who still has some running. Apart
// from uid_, the fields are reset as their step is done, so the destructor's call after an
// explicit stop() merely removes the runtime directory again.
void SystemdUser::stop() {
    std::error_code ec;
    if (createdMarker_) {
        fs::remove("/run/systemd/system", ec);
        createdMarker_ = false;
    }
    if (!cgroup_.empty() && atRoot_) {
        // Everything the manager made, but not the cgroup this process itself runs in.
        for (const auto& entry : fs::directory_iterator(cgroup_, ec)) {
            if (entry.is_directory(ec) && entry.path().filename() != keep_) {
                removeCgroup(entry.path());
            }
        }
        // Processes in the root itself belong to no child directory, so they are killed one by
        // one, sparing this process.
        std::ifstream procs(cgroup_ / "cgroup.procs");
        long pid = 0;
        while (procs >> pid) {
            if (pid != getpid()) {
                kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        cgroup_.clear();
    } else if (!cgroup_.empty()) {
        removeCgroup(cgroup_);
        cgroup_.clear();
    }
    if (managerPid_ > 0) {
        // Until it is reaped, the pid stays reserved for this child, so the signal cannot hit
        // another process even if the manager is already dead.
        kill(managerPid_, SIGKILL);
        reap(managerPid_, 5s);
        managerPid_ = 0;
    }
    // A uid_ of 0 means the account was never looked up; without this check root's own /run/user/0
    // would be deleted.
    if (uid_ != 0) {
        fs::remove_all(runtimeDirectory(), ec);
    }
    if (createdUser_) {
        const std::string command = "userdel " + userName_ + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
        createdUser_ = false;
    }
}

int SystemdUser::runAsUser(const std::vector<std::string>& command,
                           std::chrono::milliseconds timeout) const {
    // env reads leading NAME=value words as variables, so `command` may begin with some: {"A=1",
    // "/x/prog", "-v"} runs prog with A set.
    std::vector<std::string> args = {runuserProgram(), "-u", userName_, "--", "/usr/bin/env", "-i"};
    for (const auto& [key, value] : environment()) {
        args.push_back(key + "=" + value);
    }
    // Tells a test binary started this way to run its tests directly instead of starting another
    // manager.
    args.push_back(std::string(underHarnessVariable) + "=1");
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Out of the build tree, which the user may not reach.
        if (chdir("/") != 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    if (!reap(pid, timeout, &status)) {
        kill(pid, SIGKILL);
        reap(pid, 5s);
        return -1;
    }
    // An exit code of 3 comes back as 3; death by a signal gives -1, as do a failed fork and a
    // timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vorlix::testing
