// How quickly the resident agent (`vorlix watch`, as the service manager runs it) eases a real
// overload and lets it go, and what it costs while the machine is calm, once with the kernel's
// pressure triggers and once sampling every few seconds (where the program was built with the
// test switches, which let it be pointed at files that take no trigger). The overload is two busy
// processes per core; the eased server a stand-in named `ollama serve` (this program under
// that name). Run as root, the agent, its stand-in and the busy processes run as a user id of
// their own, so the agent sees no one else's server. The agent's data home lies in /tmp, or in
// VORLIX_BENCH_DIR (another file system), and the figures say which file system that is. Prints
// figures; asserts nothing.

#include "vorlix/check/Check.hpp"
#include "vorlix/check/Thresholds.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A user id no account has, for a run as root.
constexpr uid_t benchUid = 64'917;

std::optional<uid_t> dropTo() {
    if (getuid() != 0) {
        return std::nullopt;
    }
    return benchUid;
}

void becomeBenchUser() {
    if (std::optional<uid_t> uid = dropTo()) {
        if (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
            setresuid(*uid, *uid, *uid) != 0) {
            _exit(126);
        }
    }
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        becomeBenchUser();
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

double onCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) / 1e6;
}

// Every time one of its threads was put back on a processor after it slept or was preempted.
long long wakeUps(pid_t pid) {
    long long total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

double cpuSomeAvg10() {
    double some = 0.0;
    if (std::FILE* f = std::fopen("/proc/pressure/cpu", "r")) {
        if (std::fscanf(f, "some avg10=%lf", &some) != 1) {
            some = 0.0;
        }
        std::fclose(f);
    }
    return some;
}

// How often the agent's wait ended and how often it synced a file to disk, counted by strace
// (where it is installed) over `seconds`: the two kinds of wake-up the context switches mix.
struct CalmCalls {
    double waits = 0;
    double syncs = 0;
};

std::optional<CalmCalls> calmCalls(pid_t agent, int seconds) {
    if (!fs::exists("/usr/bin/strace") || !fs::exists("/usr/bin/timeout")) {
        return std::nullopt;
    }
    char pattern[] = "/tmp/vorlix-agent-bench-trace-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        return std::nullopt;
    }
    close(fd);
    const std::string command = "/usr/bin/timeout -s INT " + std::to_string(seconds) +
                                " /usr/bin/strace -c -e trace=poll,restart_syscall,fsync -o " +
                                pattern + " -p " + std::to_string(agent) + " 2>/dev/null";
    const int status = std::system(command.c_str());
    (void)status;
    std::ifstream in(pattern);
    std::optional<CalmCalls> calls;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) {
            fields.push_back(w);
        }
        // A wait that strace came upon half-way ends as restart_syscall.
        const std::string& name = fields.empty() ? line : fields.back();
        if (fields.size() >= 5 &&
            (name == "poll" || name == "restart_syscall" || name == "fsync")) {
            if (!calls) {
                calls = CalmCalls{};
            }
            (name == "fsync" ? calls->syncs : calls->waits) += std::stod(fields[3]);
        }
    }
    fs::remove(pattern);
    return calls;
}

class Burners {
public:
    explicit Burners(std::chrono::seconds bound) {
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < 2 * cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                becomeBenchUser();
                alarm(static_cast<unsigned>(bound.count()));
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            pids_.push_back(pid);
        }
    }
    ~Burners() { stop(); }
    void stop() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : pids_) {
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

// The first time within `bound` that `pred` holds, in seconds from `from`.
template <class Pred>
std::optional<double> until(Clock::time_point from, std::chrono::seconds bound, Pred pred) {
    while (Clock::now() - from < bound) {
        if (pred()) {
            return std::chrono::duration<double>(Clock::now() - from).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::string seconds(const std::optional<double>& s) {
    char text[32];
    if (!s) {
        return "not within the bound";
    }
    std::snprintf(text, sizeof text, "%.1f s", *s);
    return text;
}

// Where the agent's data home goes: VORLIX_BENCH_DIR, else /tmp. A calm agent's wake-ups are
// mostly the disk's answers to its one synced write a minute, so they depend on the file system.
fs::path benchBase() {
    const char* given = std::getenv("VORLIX_BENCH_DIR");
    return given && *given ? fs::path(given) : fs::path("/tmp");
}

// "ext4 on /dev/vda (no journal)": the mount that holds `dir`, from /proc/self/mountinfo.
std::string fileSystemOf(const fs::path& dir) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) {
        return "unknown";
    }
    const std::string device =
        std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, parent, numbers;
        words >> id >> parent >> numbers;
        const std::size_t dash = line.find(" - ");
        if (numbers != device || dash == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        std::string text = type + " on " + source;
        if (type == "ext4") {
            std::ifstream journal("/sys/fs/ext4/" + fs::path(source).filename().string() +
                                  "/journal_task");
            std::string task;
            if (std::getline(journal, task)) {
                text += task == "<none>" ? " (no journal)" : " (journal)";
            }
        }
        return text;
    }
    return "unknown";
}

void measure(const char* mode, const std::string& self, const std::optional<fs::path>& pressure) {
    std::string pattern = (benchBase() / "vorlix-agent-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::printf("%s: cannot make a folder in %s\n", mode, benchBase().c_str());
        return;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "data");
    const fs::path standIn = dir / "ollama";
    fs::copy_file(self, standIn);
    if (std::optional<uid_t> uid = dropTo()) {
        for (const fs::path& p : {dir, dir / "data"}) {
            if (chown(p.c_str(), *uid, *uid) != 0) {
                std::printf("%s: cannot hand %s to the bench user\n", mode, p.c_str());
            }
        }
    }
    fs::permissions(dir, fs::perms(0755));
    std::vector<std::string> env = {"VORLIX_HOME=" + (dir / "data").string(),
                                    "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    if (pressure) {
        env.push_back("VORLIX_PRESSURE_DIR=" + pressure->string());
    }
    const pid_t server = spawn({standIn.string(), "serve"}, env);
    const pid_t agent = spawn({VORLIX_CHECKER_PROGRAM, "watch"}, env);

    // Calm: after the start, a minute of doing nothing.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string waits = "unknown";
    {
        std::ifstream in(dir / "data" / "state" / vorlix::checker::Check::agentWaitFile);
        std::getline(in, waits);
    }
    const double someBefore = cpuSomeAvg10();
    const double cpu0 = onCpuMs(agent);
    const long long wake0 = wakeUps(agent);
    constexpr int calmSeconds = 60;
    std::this_thread::sleep_for(std::chrono::seconds(calmSeconds));
    const double cpuMs = onCpuMs(agent) - cpu0;
    const long long wakes = wakeUps(agent) - wake0;
    std::printf("%s: waits %s\n", mode, waits.c_str());
    std::printf("%s: state on %s\n", mode, fileSystemOf(dir).c_str());
    std::printf("%s: calm %d s (CPU pressure avg10 %.1f %% before): %.3f wake-ups a second "
                "(context switches: its waits and the disk syncs of its writes), %.4f %% of a "
                "core\n",
                mode, calmSeconds, someBefore, static_cast<double>(wakes) / calmSeconds,
                cpuMs / calmSeconds / 10.0);
    if (std::optional<CalmCalls> calls = calmCalls(agent, calmSeconds)) {
        std::printf("%s: calm %d s more, traced: %.3f waits ended a second, %.3f disk syncs a "
                    "second\n",
                    mode, calmSeconds, calls->waits / calmSeconds, calls->syncs / calmSeconds);
    }

    // An overload: onset to held, then calm to let go.
    std::optional<double> held;
    std::optional<double> letGo;
    {
        Burners burners(std::chrono::seconds(90));
        const auto onset = Clock::now();
        held = until(onset, std::chrono::seconds(60), [&] { return stateOf(server) == 'T'; });
        burners.stop();
    }
    if (held) {
        const auto calm = Clock::now();
        letGo = until(calm, std::chrono::seconds(90), [&] { return stateOf(server) != 'T'; });
    }
    std::printf("%s: overload onset -> held %s; calm -> let go %s\n", mode, seconds(held).c_str(),
                held ? seconds(letGo).c_str() : "-");

    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace

int main(int argc, char** argv) {
    if (fs::path(argv[0]).filename() == "ollama" && argc > 1) {
        // The stand-in server: it only waits to be held and let go.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            pause();
        }
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("goals: onset -> held <= 6 s, calm -> let go <= 30 s, calm <= 0.1 wake-ups a "
                "second and <= 0.02 %% of a core\n");
    std::printf("before the pressure triggers (an agent stepping every 5 s): held 17 s, let go "
                "35 s, calm 0.78 wake-ups a second and 0.033 %% of a core\n");
    measure("pressure triggers", self, std::nullopt);
    char plain[] = "/tmp/vorlix-agent-bench-plain-XXXXXX";
    if (mkdtemp(plain) != nullptr) {
        for (const char* name : {"cpu", "memory"}) {
            std::ofstream(fs::path(plain) / name) << "some avg10=0.00 avg60=0.00 total=0\n";
        }
        fs::permissions(plain, fs::perms(0755));
        measure("sampling", self, fs::path(plain));
        std::error_code ignored;
        fs::remove_all(plain, ignored);
    }
    return 0;
}
