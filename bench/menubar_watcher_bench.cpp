// Cost of one StateWatcher::reload() with a realistic data home and no checker running, idle (no
// file changed since the last reload) and after the heat-state file was replaced, and of the
// pieces a reload is made of, each timed alone. Prints figures; asserts nothing. The idle app
// beside a system monitor is measured by bench/idle_vs_conky.py.

#include "MenubarBenchSupport.hpp"
#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/state/StateLockProbe.hpp"
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include <QGuiApplication>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorlix;

// Used when the shared realistic fixture is not there: the same kind of content.
constexpr const char* fallbackHeatState = R"json({
  "lastCheck": "2025-03-14T09:41:07Z", "thermalTruth": "real-heat", "hot": true,
  "coolStreak": 0, "hotStreak": 4, "lastRestoreAt": "2025-03-14T08:12:44Z",
  "paused": [
    {"label": "ollama", "pid": 48213, "pausedAt": "2025-03-14T09:38:05Z", "reason": "load"},
    {"label": "llama-server", "pid": 50177, "pausedAt": "2025-03-14T09:39:06Z", "reason": "load"}
  ],
  "quarantined": [
    {"id": "proc-7731", "kind": "process", "cmd": "/usr/local/bin/ollama serve",
     "quarantinedAt": "2025-03-14T09:40:51Z", "reason": "loop", "acknowledged": false},
    {"id": "launchd-com.example.mlx", "kind": "launchd", "cmd": "com.example.mlx",
     "quarantinedAt": "2025-03-14T07:03:00Z", "reason": "respawn loop", "acknowledged": false}
  ],
  "story": {"text": "Holding two servers.", "tone": "protect"},
  "spectrumClass": "trend",
  "lastMetrics": {"load1": 33.1, "swapPct": 61.2, "swapUsedMB": 5012.5, "cpuCount": 8,
                  "cpuLoadPct": 100, "swapCritical": false,
                  "menubarLine": "load 100% · swap 4.9 GB (61%)"},
  "slowActive": false,
  "memoryReliefTip": "Close a model you are not using."
})json";

using bench::NoLoginItem;
using bench::NullDesktop;

// Adds user and system time for RUSAGE_SELF or RUSAGE_CHILDREN; 2 s and 500000 µs become 2.5. The
// children's total covers only those that have ended and been waited for, so a child still running
// adds nothing yet.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each field is the median of its own series, so the three values need not come from the same run.
struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
    double childCpuMs = 0;
};

// Sorts its own copy and takes the upper middle value: 100 samples give index 50, the 51st
// smallest. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Median over `iterations` runs after a few unmeasured ones.
Figures measure(int iterations, const std::function<void()>& work) {
    // These calls have their full side effects, so work that keeps a counter or rewrites a file
    // runs iterations + 5 times: 105 for 100 samples.
    for (int i = 0; i < 5; ++i) {
        work();
    }
    std::vector<double> wall, cpu, childCpu;
    for (int i = 0; i < iterations; ++i) {
        // The CPU readings stand outside the two clock readings, so the cost of getrusage does not
        // enter the wall time. The CPU figure does contain the clock calls and the storing of the
        // wall sample, which matters only for very short work.
        double cpuBefore = cpuSeconds(RUSAGE_SELF);
        double childBefore = cpuSeconds(RUSAGE_CHILDREN);
        auto start = std::chrono::steady_clock::now();
        work();
        auto end = std::chrono::steady_clock::now();
        wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        cpu.push_back((cpuSeconds(RUSAGE_SELF) - cpuBefore) * 1000.0);
        childCpu.push_back((cpuSeconds(RUSAGE_CHILDREN) - childBefore) * 1000.0);
    }
    return {median(wall), median(cpu), median(childCpu)};
}

void print(const char* name, const Figures& f) {
    std::printf("  %-52s wall %8.3f ms   cpu %7.3f ms   children cpu %7.3f ms\n", name, f.wallMs,
                f.cpuMs, f.childCpuMs);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    // Takes effect only if it runs before the application object is built; a platform already set
    // in the environment is kept.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    constexpr int iterations = 100;

    char pattern[] = "/tmp/vorlix-watcher-bench-XXXXXX";
    // On success the array itself holds the new directory's name, which is why root is built from
    // pattern below. On failure the run stops before anything has been written.
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const fs::path home = root / "home";
    const fs::path data = root / "data";
    // Stays empty except during the measurement with a checker in the bundle, so that the other
    // searches go past it.
    const fs::path bundle = root / "bundle";
    // The watcher looks for the agent in the unit directory of its own environment and home.
    const fs::path agents = InstallLayout::launchAgentsDirectory({}, home);
    fs::create_directories(agents);
    fs::create_directories(data / "state");
    fs::create_directories(bundle);
    // Points code that reads the process environment at the temporary home as well; a user's
    // XDG_CONFIG_HOME would otherwise take it elsewhere.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");

#ifdef VORLIX_SOURCE_DIR
    const fs::path sourceDir = VORLIX_SOURCE_DIR;
#else
    // Without the macro the source root is taken from this file's own path: /src/bench/x.cpp gives
    // /src/bench, then /src. If the compiler was given a relative path, this holds only when run
    // from the same directory.
    const fs::path sourceDir = fs::path(__FILE__).parent_path().parent_path();
#endif
    const fs::path fixture = sourceDir / "tests/fixtures/heat-state-realistic.json";
    // The fallback keeps the benchmark running without the fixture, but its size differs, so
    // figures compare only between runs that name the same source in the line printed next.
    std::string heatState = fs::exists(fixture) ? readText(fixture) : fallbackHeatState;
    std::printf("heat-state file: %s (%zu bytes)\n",
                fs::exists(fixture) ? fixture.c_str() : "built-in sample", heatState.size());
    // Each of these temporary streams closes at the end of its statement, so the files are
    // complete before the first watcher is built.
    std::ofstream(data / "state/heat-state.json") << heatState;
    std::ofstream(data / "state/throttle.json")
        << R"({"level": 2, "dryRun": false, "targets": [{"label": "ollama"}, {"label": "llama-server"}]})";
    std::ofstream(data / "state/protect-mode.json") << R"({"mode": "pause"})";
    std::ofstream(agents / InstallLayout::agentFileName())
        << "[Service]\nType=oneshot\nExecStart=/usr/bin/vorlix check\n";

    // The status is judged fresh: the clock stands 20 seconds after the file's last check.
    std::optional<HeatState> parsed = HeatState::parse(heatState);
    // The real time remains in use if the text does not parse, has no last check, or carries a
    // date that cannot be converted. With the built-in sample, last checked at 09:41:07, the clock
    // is set to 09:41:27.
    RelativeTime::TimePoint now = std::chrono::system_clock::now();
    if (parsed && parsed->lastCheck) {
        const auto stamp = RelativeTime::dateFromISO(*parsed->lastCheck);
        if (auto last = stamp ? RelativeTime::toTimePoint(*stamp) : std::nullopt) {
            now = *last + std::chrono::seconds(20);
        }
    }

    NullDesktop desktop;
    NoLoginItem loginItem;
    // Passed to the watchers by address, so it has to outlive them; the file lies in the temporary
    // directory, away from the user's settings.
    QSettings settings(QString::fromStdString((root / "settings.ini").string()),
                       QSettings::IniFormat);

    // Builds a new set on each call, so both watchers below start from the same dependencies.
    auto dependencies = [&] {
        StateWatcher::Dependencies deps;
        deps.environment = {{"HOME", home.string()}, {"VORLIX_HOME", data.string()}};
        deps.homeDirectory = home;
        deps.workingDirectory = root;
        deps.loginItems = loginItem;
        deps.settings = &settings;
        deps.desktop = desktop;
        // Starts from the running process and then replaces three directories, so that the search
        // for the checker looks in the temporary tree first. The search path itself is not
        // replaced.
        deps.cliContext = CLIContext::current();
        deps.cliContext.bundleDirectory = bundle;
        deps.cliContext.workingDirectory = root;
        deps.cliContext.homeDirectory = home;
        // The time is captured by value and never advances, so the status does not age during the
        // measurements, however long they take.
        deps.clock = [now] { return now; };
        // No event loop runs in this program; the reloads measured are the explicit calls.
        deps.startTimer = false;
        return deps;
    };

    std::printf("\nOne reload(), median of %d (no checker process running):\n", iterations);
    {
        StateWatcher watcher(dependencies());
        std::printf("  status: tint %s, headline \"%s\"\n",
                    std::string(toString(watcher.status().barTint)).c_str(),
                    watcher.status().headline.c_str());
        print("idle, checker not installed (locate ends on the path)",
              measure(iterations, [&] { watcher.reload(); }));
        // The checker replaces its file by rename after every check.
        int round = 0;
        // Odd rounds append one space and even rounds none, so the file's size differs from the
        // previous round's while the JSON means the same. The first round already differs from the
        // file written at the start.
        print("heat-state file replaced before each reload", measure(iterations, [&] {
                  const fs::path next = data / "state/heat-state.json.next";
                  // Written under another name first and then renamed within the same directory,
                  // so the real name never refers to a half-written file. Both steps lie inside
                  // the measured work, so this figure is more than the reload alone.
                  std::ofstream(next) << heatState << std::string(++round % 2, ' ');
                  fs::rename(next, data / "state/heat-state.json");
                  watcher.reload();
              }));
    }
    {
        // A checker in the bundle is found by the first file test.
        fs::copy_file("/bin/true", bundle / "vorlix");
        StateWatcher watcher(dependencies());
        print("idle, checker in the bundle", measure(iterations, [&] { watcher.reload(); }));
        // Has to be removed again, because the search timed further down uses the same directory
        // and is meant to find nothing there.
        fs::remove(bundle / "vorlix");
    }

    std::printf("\nThe process table and the program search, each timed alone (median of %d):\n",
                iterations);
    // Overwritten by each run, so the count printed below is that of the last one.
    std::size_t commandLineCount = 0;
    print("ProcessTable::commandLines (the script form's running-check read)",
          measure(iterations, [&] { commandLineCount = ProcessTable::commandLines().size(); }));
    // A lambda called on the spot: it reads the table once, outside the measured work, and keeps
    // it alive while measure() runs. The figure is therefore the matching alone.
    print("refreshCheckInFlight's matching of the patterns", [&] {
        const std::vector<ProcessInfo> table = ProcessTable::commandLines();
        return measure(iterations, [&] {
            for (const std::string& pattern : InstallLayout::checkInFlightPatterns()) {
                // The loop ends at the first match. With no checker running, all patterns are
                // tried against the table, which is the longest case.
                if (StateWatcher::checkProcessRunning(pattern, table)) {
                    break;
                }
            }
        });
    }());
    print("StateLockProbe::heldExclusively (the running-check look now)", measure(iterations, [&] {
              (void)StateLockProbe::heldExclusively(StateLockProbe::lockFile(data));
          }));
    print("ProcessTable::snapshot (for comparison)",
          measure(iterations, [&] { (void)ProcessTable::snapshot(); }));
    {
        // The bundle holds no checker at this point, so the search has to go through its later
        // places as well.
        CLIContext context = CLIContext::current();
        context.bundleDirectory = bundle;
        context.workingDirectory = root;
        print("CLIRunner::locate, not found (ends on the path)",
              measure(iterations, [&] { (void)CLIRunner::locate(data, context); }));
    }
    std::printf("  (%zu command lines of this user's processes; a reload reads them only for the\n"
                "   checker's script form, and starts no child process)\n",
                commandLineCount);

    std::printf("\nIn-process steps, each timed alone (median of %d):\n", iterations);
    // Fetched once up front, so that obtaining it does not count towards the sampling figure.
    const HostInfo& host = HostInfo::system();
    // The file is in place because the renames above replaced it without ever taking it away. The
    // bytes are held in a local variable, since the parser is handed only a view of them.
    print("read + parse heat-state.json", measure(iterations, [&] {
              auto bytes = ProtectionFiles::readFile(data / "state/heat-state.json");
              auto state = HeatState::parse(std::string_view(*bytes));
              (void)state;
          }));
    // Uses the state parsed at the start and the fixed time, so neither reading nor parsing is
    // part of this figure.
    print("PellStatusBuilder::build", measure(iterations, [&] {
              auto status = PellStatusBuilder::build(parsed, data, agents, now);
              (void)status;
          }));
    print("LiveMetricsSampler::sample (loadavg, /proc/meminfo)", measure(iterations, [&] {
              auto sample = LiveMetricsSampler::sample(false, host);
              (void)sample;
          }));
    print("side files (protect-mode, throttle)", measure(iterations, [&] {
              (void)ProtectionFiles::readWorkSavedOn(data);
              (void)ProtectionFiles::readThrottle(data);
          }));
    print("MenuBarIcon::image (only on a tint change)", measure(iterations, [&] {
              QImage image = MenuBarIcon::image(PellBarTint::protect);
              (void)image;
          }));

    // Clean-up reports its failure into this variable and is ignored, so leftovers in the
    // temporary directory do not turn a finished run into an error.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
