/*
 * Boots a separate systemd from a staged install tree and runs programs in it through nsenter.
 * start() makes the scratch folder, the pressure writer, the staged tree and the cgroup in that
 * order, then forks the launcher; waitUntilUp() finds the booted PID 1 below it and stores it in
 * pid1_, on which calls into the system depend. Commands go through enter() and runCommand(), or
 * spawn() when left running, and inSession() wraps them with the session_ and deskUid_ that
 * logIn() fills in. stop() takes everything down again, also for a start() that failed halfway and
 * ended in fail().
 */
#include "systemd/SystemdSystem.hpp"

#include "systemd/HarnessTools.hpp"
#include "vorlix/ease/ServiceManager.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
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

// A whole NAME=value word, because it is handed to env as an argument after -i, not set as a
// search path here.
const char* const plainPath = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Reads the kernel's list of children of the main thread of `pid`. Gives 0 when the file is
// missing or empty, so waitUntilUp() can simply ask again.
pid_t firstChildOf(pid_t pid) {
    std::istringstream children(
        readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child = 0;
    children >> child;
    return child;
}

// Starts `command` in a session of its own (so no terminal signal of the tests reaches it),
// its output appended to `log`; the pid, or -1.
pid_t spawn(std::vector<std::string> command, const fs::path& log) {
    // The pointers refer to the storage of the words in `command`, which is a copy of its own and
    // must not change until execv. The array is built before fork, since a child of a process with
    // other threads should not allocate memory.
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0 && out >= 0) {
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
        }
        // execv does not search PATH, so the first word must be a full path, as the one from
        // enter() is. If it fails, _exit ends the child without running the exit handlers and
        // buffers inherited from the tests. The caller still gets a pid then, and the failure
        // shows only as status 127.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// What a run that was killed before it could clean up left: the cgroup and the scratch folder
// of a test process that no longer exists (its system ended with it).
void removeLeftovers(const fs::path& mount) {
    const std::string prefix = "vorlix-system-";
    std::error_code ec;
    for (const fs::path& folder : {mount, fs::path("/tmp")}) {
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) {
                continue;
            }
            // The number after the prefix is the pid of the process that made the entry:
            // "vorlix-system-4242.Ab12Cd" and "vorlix-system-4242" both give 4242. A name without
            // a number gives 0 and is skipped, because kill() with pid 0 would mean the caller's
            // own process group.
            const long owner = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            // Signal 0 only asks whether the process exists. Just the answer ESRCH lets the entry
            // be removed; a live owner, or one that may not be signalled, keeps its system, so
            // test binaries can run side by side.
            if (owner <= 0 || (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)) {
                continue;
            }
            if (folder == mount) {
                removeCgroup(entry.path());
            } else {
                fs::remove_all(entry.path(), ec);
            }
        }
    }
}

} // namespace

SystemdSystem::SystemdSystem(Layout layout) : layout_(std::move(layout)) {}

SystemdSystem::~SystemdSystem() {
    stop();
}

// Takes the reason by value, so that a caller can pass why_ itself. stop() leaves why_ alone, and
// the reason is still there after the cleanup.
bool SystemdSystem::fail(std::string why) {
    why_ = std::move(why);
    stop();
    return false;
}

// relative_path() drops the leading slash; joining an absolute path would throw away the /proc
// part. With pid1_ 4242, "/etc/hosts" becomes "/proc/4242/root/etc/hosts". It needs a running
// system, as pid1_ is 0 otherwise.
fs::path SystemdSystem::hostPath(const fs::path& inside) const {
    return fs::path("/proc") / std::to_string(pid1_) / "root" / inside.relative_path();
}

// The package as installed: `cmake --install` into a tree laid over /usr inside, the rules
// folder as Debian's polkitd has it, and the stand-in server where Ollama's installer puts it.
bool SystemdSystem::stage() {
    // DESTDIR goes in front of the prefix, so the files land in stage/usr and nothing is written
    // to the host's own /usr. Failures in here only set why_; start() does the cleanup.
    const fs::path tree = scratch_ / "stage";
    Subprocess::Options options;
    options.environment =
        Subprocess::Environment{{"PATH", "/usr/bin:/bin"}, {"DESTDIR", tree.string()}};
    options.timeout = 120s;
    options.capturedStream = Subprocess::Options::Stream::both;
    Subprocess::Result installed = Subprocess::run(
        layout_.cmakeProgram.string(),
        {"--install", layout_.buildDirectory.string(), "--prefix", "/usr"}, options);
    if (!installed.succeeded()) {
        why_ = "cmake --install into the test system failed: " + installed.output;
        return false;
    }
    std::error_code ec;
    // The helper's unit is written at configure time for the build's own prefix (/usr/local
    // in a developer's build, /usr in the package's) and installed under that prefix whatever
    // --prefix says: laid where and as the package has it.
    const fs::path configured = tree / "usr/local/lib/systemd/system/vorlix-ease@.service";
    const fs::path packaged = tree / "usr/lib/systemd/system/vorlix-ease@.service";
    if (fs::exists(configured, ec) && !fs::exists(packaged, ec)) {
        std::string unit = readText(configured);
        const std::string from = "/usr/local/libexec/", to = "/usr/libexec/";
        // Each search starts from the beginning again, which ends because the new text does not
        // contain the old one: "/usr/local/libexec/x" becomes "/usr/libexec/x" and is not found a
        // second time.
        for (std::size_t at = unit.find(from); at != std::string::npos; at = unit.find(from)) {
            unit.replace(at, from.size(), to);
        }
        fs::create_directories(packaged.parent_path(), ec);
        if (ec || !writeText(packaged, unit) || chmod(packaged.c_str(), 0644) != 0) {
            why_ = "cannot lay out " + packaged.string();
            return false;
        }
        fs::remove(configured, ec);
    }
#ifdef VORLIX_SANITIZED_BUILD
    // LeakSanitizer stops the world through ptrace, which the unit's system-call filter denies:
    // a sanitizer build's helper checks for leaks only where it runs unconfined (the lease's
    // thaw). Everything else of the unit stays as installed.
    const fs::path dropIn = tree / "usr/lib/systemd/system/vorlix-ease@.service.d";
    fs::create_directories(dropIn, ec);
    if (ec || !writeText(dropIn / "sanitizer.conf",
                         "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n")) {
        why_ = "cannot write " + dropIn.string();
        return false;
    }
#endif
    const fs::path rules = tree / "usr/share/polkit-1/rules.d";
    fs::create_directories(rules, ec);
    // The uid comes from the host's user database. The launcher unshares no user namespace, so the
    // same number owns the folder inside.
    const passwd* polkitd = getpwnam("polkitd");
    if (ec || polkitd == nullptr || chown(rules.c_str(), polkitd->pw_uid, 0) != 0 ||
        chmod(rules.c_str(), 0700) != 0) {
        why_ = "cannot give " + rules.string() + " to polkitd (is polkitd installed?)";
        return false;
    }
    const fs::path bin = tree / "usr/local/bin";
    fs::create_directories(bin, ec);
    // This call sets `ec` anew, so a failure to create the folder above shows up here as a failed
    // copy.
    fs::copy_file(layout_.serverProgram, bin / "ollama", fs::copy_options::overwrite_existing, ec);
    if (ec || chmod((bin / "ollama").c_str(), 0755) != 0) {
        why_ = "cannot install the stand-in server: " + ec.message();
        return false;
    }
    return true;
}

bool SystemdSystem::start() {
    const auto began = std::chrono::steady_clock::now();
    // Up to the making of the scratch folder a failure just returns, as there is nothing to undo.
    // Once scratch_ is set, every failure has to go through fail().
    if (geteuid() != 0) {
        why_ = "booting a system manager in namespaces needs root";
        return false;
    }
    for (const char* program : {"/usr/lib/systemd/systemd", "/usr/bin/unshare", "/usr/bin/nsenter",
                                "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon",
                                "/usr/lib/systemd/systemd-logind", "/usr/bin/su"}) {
        if (access(program, X_OK) != 0) {
            why_ = std::string(program) + " is not installed";
            return false;
        }
    }
    const fs::path mount = checker::ServiceManager::cgroup2Mount();
    if (mount.empty()) {
        why_ = "no cgroup2 hierarchy is mounted";
        return false;
    }

    removeLeftovers(mount);
    // The pid in the name is what removeLeftovers() of a later run reads to tell whether the owner
    // is gone. mkdtemp replaces the six X in place, so `scratch` holds the real path afterwards.
    std::string scratch = "/tmp/vorlix-system-" + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        why_ = "mkdtemp failed";
        return false;
    }
    scratch_ = scratch;
    // mkdtemp makes the folder with mode 0700, which would shut out every user but root.
    chmod(scratch_.c_str(), 0755);
    pressure_ = 0.0;
    // The file has to exist before the boot, because a bind mount needs a source that is there.
    writeText(scratch_ / "pressure-cpu", "");
    // Must be set before the thread starts, or its loop could see false and end at once.
    writing_ = true;
    pressureWriter_ = std::thread([this] { writePressure(); });
    if (!stage()) {
        return fail(why_);
    }

    cgroup_ = mount / ("vorlix-system-" + std::to_string(getpid()));
    if (mkdir(cgroup_.c_str(), 0755) != 0) {
        // The error text is taken first, before other calls can change errno. cgroup_ is then
        // cleared because stop() kills and removes whatever it names, and a group that already
        // existed is not this object's to remove.
        const std::string error = std::strerror(errno);
        cgroup_.clear();
        return fail("cannot make a cgroup under " + mount.string() + ": " + error);
    }

    // All strings the child needs are made before fork: the pressure writer is running, and if it
    // held the allocator's lock at that moment, an allocation in the child could hang.
    const std::string procs = (cgroup_ / "cgroup.procs").string();
    const std::string log = (scratch_ / "boot.log").string();
    const std::string script = (layout_.unitsDirectory / "system-namespace.sh").string();
    const std::string stageTree = (scratch_ / "stage").string();
    const std::string units = layout_.unitsDirectory.string();
    const std::string scratchText = scratch_.string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The whole system ends with this process, however it ends: unshare gets SIGKILL, and
        // --kill-child passes that on to PID 1, whose namespace then ends everything in it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it died between fork and
        // prctl, the child already has another parent and must leave by itself. The signal is tied
        // to the thread that forked, so start() belongs on a thread that outlives the system.
        if (getppid() != parent) {
            _exit(125);
        }
        setsid();
        const int null = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || out < 0) {
            _exit(126);
        }
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Writing "0" moves the writing process itself. It has to happen before unshare, because a
        // new cgroup namespace takes the caller's current cgroup as its root, and so that stop()
        // finds all descendants in this group.
        const int p = open(procs.c_str(), O_WRONLY);
        if (p < 0 || write(p, "0", 1) != 1) {
            _exit(126);
        }
        close(p);
        execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount",
              "--cgroup", "--uts", "--ipc", "--net", "/bin/bash", script.c_str(),
              scratchText.c_str(), stageTree.c_str(), units.c_str(), nullptr);
        _exit(127);
    }
    if (pid < 0) {
        return fail("fork failed");
    }
    launcher_ = pid;
    if (!waitUntilUp()) {
        // The log is read before fail(), whose stop() deletes the scratch folder. The journal can
        // be added only once PID 1 is known.
        std::string bootLog = readText(log);
        if (pid1_ > 0) {
            bootLog += run({"journalctl", "-b", "--no-pager", "-n", "40"}).output;
        }
        return fail(why_ + "\n" + bootLog);
    }
    startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    return true;
}

// Polls in rounds of three steps: launcher alive, PID 1 found, services answering. The deadline is
// tested between rounds, so one that began just before it can add the 10 + 5 + 5 seconds of its
// commands. The last reason noted in why_ is kept for the timeout.
bool SystemdSystem::waitUntilUp() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(launcher_, &status, WNOHANG) == launcher_) {
            // waitpid has reaped the launcher, so its pid may be given to another process; 0 keeps
            // stop() from killing that one.
            launcher_ = 0;
            why_ = "the namespace's setup ended (status " + std::to_string(status) + ")";
            return false;
        }
        if (pid1_ == 0) {
            const pid_t child = firstChildOf(launcher_);
            // The launcher's child is first the shell running the setup script and keeps its pid
            // when it becomes systemd. Waiting for the name to change avoids entering a root that
            // is still being laid out.
            if (child > 0 && readText("/proc/" + std::to_string(child) + "/comm") == "systemd\n") {
                pid1_ = child;
            }
        }
        if (pid1_ > 0) {
            Subprocess::Result state =
                run({"systemctl", "is-system-running", "--wait"}, std::chrono::seconds(10));
            const std::string s = trimmedOutput(state.output);
            // "degraded" means the boot finished with some unit failed, which is still a usable
            // system.
            if (s == "running" || s == "degraded") {
                // polkitd and logind must answer on the bus before a test asks them anything.
                Subprocess::Result bus =
                    run({"busctl", "--system", "status", "org.freedesktop.PolicyKit1"},
                        std::chrono::seconds(5));
                Subprocess::Result login =
                    run({"busctl", "--system", "status", "org.freedesktop.login1"},
                        std::chrono::seconds(5));
                if (bus.succeeded() && login.succeeded()) {
                    return true;
                }
                why_ = "the system is " + s + " but polkitd or logind do not answer";
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    if (why_.empty()) {
        why_ = "systemd --system did not come up within 30 s";
    }
    return false;
}

// Can be called repeatedly and after a partial start, since each step checks and then resets its
// own member. The cgroup goes first, as that ends the system; the direct children are reaped after
// it.
void SystemdSystem::stop() {
    session_.clear();
    if (!cgroup_.empty()) {
        // Ends unshare, PID 1 and with it every process in the namespaces (those entered through
        // nsenter too: they die with the pid namespace).
        removeCgroup(cgroup_);
        cgroup_.clear();
    }
    for (pid_t* pid : {&sessionHolder_, &launcher_}) {
        if (*pid > 0) {
            kill(*pid, SIGKILL);
            reap(*pid, 5s);
            *pid = 0;
        }
    }
    for (pid_t pid : spawned_) {
        kill(pid, SIGKILL);
        reap(pid, 5s);
    }
    spawned_.clear();
    pid1_ = 0;
    // The writer must have ended before the scratch folder with its file is removed. It looks at
    // the flag about every 100 ms, so the join is short.
    writing_ = false;
    if (pressureWriter_.joinable()) {
        pressureWriter_.join();
    }
    if (!scratch_.empty()) {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
        scratch_.clear();
    }
}

// The result ends in the middle of env's arguments, so a caller may append more NAME=value words
// before the program, as logIn() does. The variables of the tests do not get inside because of env
// -i. pid1_ must be set.
std::vector<std::string> SystemdSystem::enter() const {
    const std::string target = std::to_string(pid1_);
    return {"/usr/bin/nsenter",
            "-t",
            target,
            "-m",
            "-u",
            "-i",
            "-n",
            "-p",
            "-C",
            "-r",
            "-w",
            "--",
            "/usr/bin/env",
            "-i",
            plainPath,
            "LANG=C.UTF-8"};
}

Subprocess::Result SystemdSystem::runCommand(std::vector<std::string> argv,
                                             std::chrono::milliseconds timeout) const {
    if (pid1_ <= 0) {
        return {};
    }
    std::vector<std::string> command = enter();
    command.insert(command.end(), argv.begin(), argv.end());
    Subprocess::Options options;
    options.environment = Subprocess::Environment{{"PATH", "/usr/bin:/bin"}};
    options.timeout = timeout;
    options.capturedStream = Subprocess::Options::Stream::both;
    // Subprocess::run takes the program apart from its arguments, so nsenter is split off the
    // front. The PATH above is for nsenter on the host; the program inside gets plainPath.
    const std::string program = command.front();
    command.erase(command.begin());
    return Subprocess::run(program, command, options);
}

Subprocess::Result SystemdSystem::run(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) const {
    return runCommand(argv, timeout);
}

Subprocess::Result SystemdSystem::runAs(const std::string& user,
                                        const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout) const {
    std::vector<std::string> command = {"runuser", "-u", user, "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return runCommand(command, timeout);
}

Subprocess::Result SystemdSystem::runInSession(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout) const {
    if (session_.empty()) {
        Subprocess::Result none;
        none.output = "no session is open";
        return none;
    }
    return runCommand(inSession(argv), timeout);
}

bool SystemdSystem::spawnInSession(const std::vector<std::string>& argv) {
    if (session_.empty()) {
        return false;
    }
    std::vector<std::string> command = enter();
    const std::vector<std::string> inside = inSession(argv);
    command.insert(command.end(), inside.begin(), inside.end());
    const pid_t pid = spawn(command, scratch_ / "spawned.log");
    if (pid > 0) {
        spawned_.push_back(pid);
    }
    // True means that the fork worked, not that the program started; a failure after that shows in
    // the log, which later spawns append to.
    return pid > 0;
}

// For uid 1000 and session "3" the shell writes to user-1000.slice/session-3.scope, still as root,
// before runuser changes the user. The word "sh" after the script fills $0, so "$@" starts at
// runuser. If the move fails, && keeps the program from running outside the session.
std::vector<std::string> SystemdSystem::inSession(const std::vector<std::string>& argv) const {
    const std::string runtime = "/run/user/" + std::to_string(deskUid_);
    const std::string scope = "/sys/fs/cgroup/user.slice/user-" + std::to_string(deskUid_) +
                              ".slice/session-" + session_ + ".scope/cgroup.procs";
    // The shell moves itself into the session's scope, where logind and polkit find the session
    // of every process they are asked about, then becomes the program as the user.
    std::vector<std::string> command = {"/bin/sh",
                                        "-c",
                                        "echo $$ > " + scope + " && exec \"$@\"",
                                        "sh",
                                        "runuser",
                                        "-u",
                                        deskUser,
                                        "--",
                                        "/usr/bin/env",
                                        "-i",
                                        plainPath,
                                        "LANG=C.UTF-8",
                                        std::string("USER=") + deskUser,
                                        std::string("LOGNAME=") + deskUser,
                                        std::string("HOME=/home/") + deskUser,
                                        "XDG_RUNTIME_DIR=" + runtime,
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
                                        "XDG_SESSION_ID=" + session_,
                                        "XDG_SEAT=seat0",
                                        "XDG_SESSION_TYPE=wayland",
                                        "XDG_SESSION_CLASS=user"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

Subprocess::Result SystemdSystem::runInBackgroundSession(const std::string& user,
                                                         const std::string& command,
                                                         std::chrono::milliseconds timeout) const {
    return runCommand({"su", "-l", user, "-c", command}, timeout);
}

bool SystemdSystem::logIn() {
    if (pid1_ <= 0) {
        return false;
    }
    Subprocess::Result id = run({"id", "-u", deskUser});
    // The "0" in front keeps stoul from throwing on empty output, which then gives 0. The base is
    // ten, so "01000" is read as 1000.
    deskUid_ = static_cast<uid_t>(std::stoul("0" + trimmedOutput(id.output)));
    // The variables pam_systemd reads to make a desktop session on seat0 (without them the
    // session has class background and no seat, and polkit counts it neither local nor active).
    std::vector<std::string> command = enter();
    for (const char* variable :
         {"XDG_SEAT=seat0", "XDG_SESSION_TYPE=wayland", "XDG_SESSION_CLASS=user"}) {
        command.push_back(variable);
    }
    // The session lasts as long as its su, so the command only has to stay alive; exec puts sleep
    // in the shell's place.
    for (const char* word : {"su", "-l", deskUser, "-c", "exec sleep infinity"}) {
        command.push_back(word);
    }
    const pid_t pid = spawn(command, "/dev/null");
    if (pid < 0) {
        return false;
    }
    // Stored before the wait, so that stop() ends the holder even when the login times out.
    sessionHolder_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const std::string manager = "user@" + std::to_string(deskUid_) + ".service";
    while (std::chrono::steady_clock::now() < deadline) {
        if (session_.empty()) {
            Subprocess::Result sessions = run({"loginctl", "show-user", deskUser, "-P", "Display"});
            if (sessions.succeeded()) {
                session_ = trimmedOutput(sessions.output);
            }
        }
        // A session id alone is not enough: the user's manager must be active and have reached its
        // default target before tests can use user units.
        if (!session_.empty() && property(manager, "ActiveState") == "active" &&
            userProperty("default.target", "ActiveState") == "active") {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool SystemdSystem::logOut() {
    if (session_.empty()) {
        return true;
    }
    const std::string leader =
        trimmedOutput(run({"loginctl", "show-session", session_, "-P", "Leader"}).output);
    if (!leader.empty()) {
        // The leader's pid was reported inside the pid namespace and means nothing on the host, so
        // the kill runs inside as well.
        run({"kill", "-TERM", leader});
    }
    const std::string closed = session_;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        Subprocess::Result state = run({"loginctl", "show-session", closed, "-P", "State"});
        // A session in state "closing" counts as ended, since processes left behind can hold it
        // there. After a timeout session_ stays set and logOut() can be tried again.
        if (!state.succeeded() || trimmedOutput(state.output) == "closing") {
            session_.clear();
            if (sessionHolder_ > 0) {
                reap(sessionHolder_, 5s);
                sessionHolder_ = 0;
            }
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// An empty result can mean a failed query or a property without a value; callers cannot tell them
// apart.
std::string SystemdSystem::property(const std::string& unit, const std::string& name) const {
    Subprocess::Result r = run({"systemctl", "show", "-P", name, unit}, std::chrono::seconds(10));
    return r.succeeded() ? trimmedOutput(r.output) : std::string();
}

std::string SystemdSystem::userProperty(const std::string& unit, const std::string& name) const {
    // runuser opens no login session here, so the runtime folder, where systemctl finds the user's
    // manager, has to be named. logIn() must have set deskUid_ before.
    Subprocess::Result r = runAs(deskUser,
                                 {"env", "XDG_RUNTIME_DIR=/run/user/" + std::to_string(deskUid_),
                                  "systemctl", "--user", "show", "-P", name, unit},
                                 std::chrono::seconds(10));
    return r.succeeded() ? trimmedOutput(r.output) : std::string();
}

std::string SystemdSystem::journal(const std::string& unit) const {
    std::vector<std::string> command = {"journalctl", "--no-pager", "-o", "cat"};
    if (!unit.empty()) {
        command.push_back("-u");
        command.push_back(unit);
    }
    return run(command).output;
}

// The value is atomic and shared with the writer thread, which picks it up at its next step.
void SystemdSystem::setCpuPressure(double percent) {
    pressure_ = percent;
}

void SystemdSystem::writePressure() {
    const int fd = open((scratch_ / "pressure-cpu").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        return;
    }
    double total = 0.0;
    auto last = std::chrono::steady_clock::now();
    while (writing_) {
        const auto now = std::chrono::steady_clock::now();
        // Elapsed microseconds times the share: 100 ms at 25 percent adds 100000 * 25 / 100 =
        // 25000. The measured time is used, not the nominal sleep, so a late wake-up does not slow
        // the counter's rate.
        total += std::chrono::duration<double, std::micro>(now - last).count() * pressure_ / 100.0;
        last = now;
        const double share = pressure_;
        // One write of fixed width at the start of the file, which stays the same inode (it is
        // bound over /proc/pressure/cpu inside), so a reader never sees it empty or half long.
        char text[200];
        // Zero padding gives 25 percent as "025.00". The width holds for shares from 0 to 999.99;
        // a longer number would shift the text, and a shorter write after it would leave old
        // characters at the end.
        const int length =
            std::snprintf(text, sizeof text,
                          "some avg10=%06.2f avg60=%06.2f avg300=%06.2f total=%015llu\n"
                          "full avg10=%06.2f avg60=%06.2f avg300=%06.2f total=%015llu\n",
                          share, share, share, static_cast<unsigned long long>(total), share, share,
                          share, static_cast<unsigned long long>(total));
        if (length > 0 && pwrite(fd, text, static_cast<std::size_t>(length), 0) != length) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    close(fd);
}

} // namespace vorlix::testing
