// What the panel costs: construction and first paint (as after a click on the tray icon), with
// fixed target rows and with the live process-table scan; one rebuild after a status change;
// and the application's idle CPU and resident memory over 60 s with the panel closed (the
// watcher's real one-second reload running). Prints figures; asserts nothing.
//
// VORLIX_BENCH_IDLE_SECONDS shortens or lengthens the idle measurement (default 60).

#include "MenubarBenchSupport.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Panel/MenuContentView.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorlix;

using bench::NoLoginItem;
using bench::NullDesktop;

// utime + stime of this process and of its waited-for children, in seconds (/proc/self/stat).
struct ProcessTimes {
    // The two counters stay apart because the kernel adds a child's time to its parent only once
    // the child has been waited for.
    double self = 0;
    double children = 0;
};

// Reads the whole of /proc/self/stat and cuts it after the last ')', so a command name with spaces
// or brackets cannot shift the fields. The first token left is field 3 of the file, which is why a
// field number is lowered by 3 to index the vector: field 14 is fields[11].
ProcessTimes processTimes() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    // The kernel counts these times in clock ticks. At 100 ticks per second, 250 ticks are 2.5 s,
    // and differences below 10 ms cannot be seen.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto at = [&](std::size_t statField) { return std::stod(fields.at(statField - 3)) / tick; };
    return {at(14) + at(15), at(16) + at(17)};
}

// Returns the first line that begins with the key, label and unit included. With no such line it
// returns the key followed by " ?", so the report still prints.
std::string statusLine(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) {
            return line;
        }
    }
    return std::string(key) + " ?";
}

// Takes its argument by value, so sorting leaves the caller's samples in order. For an even count
// it picks the upper of the two middle values: 30 samples give index 15, the 16th smallest. An
// empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Draws the widget straight into an image of twice its size at pixel ratio 2, as on a high-density
// screen: a 300 by 400 widget fills 600 by 800 pixels. The drawing is done when the call returns,
// so a timer around it covers the whole paint.
void paint(QWidget& widget) {
    QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    QPainter painter(&image);
    widget.render(&painter);
}

// Only the first exact match of the 11 characters is replaced. If the fixture spells the field
// with other spacing, both arguments give the same text, and the alternating writes in main no
// longer change the status.
std::string heatState(bool hot) {
    std::ifstream in(std::string(VORLIX_SOURCE_DIR) + "/tests/fixtures/heat-state-realistic.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!hot) {
        const auto at = text.find("\"hot\": true");
        if (at != std::string::npos) {
            text.replace(at, 11, "\"hot\": false");
        }
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // The final 0 keeps a platform already set in the environment. The call has to come before
    // QApplication, which picks its platform plugin on construction.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    // mkdtemp writes the unique suffix into this array, so it has to be writable and not a pointer
    // to a literal.
    char pattern[] = "/tmp/vorlix-panel-bench-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path data = root / "data";
    const fs::path home = root / "home";
    fs::create_directories(data / "state");
    // Resolved with an empty environment. The watchers below get an environment without
    // XDG_CONFIG_HOME and the same home, so that both sides arrive at the same directory.
    const fs::path agents = InstallLayout::launchAgentsDirectory({}, home);
    fs::create_directories(agents);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a watcher looks for it.
    std::ofstream(agents / InstallLayout::agentFileName()) << "x";
    const fs::path stateFile = data / "state" / "heat-state.json";
    std::ofstream(stateFile) << heatState(true);
    // Code that reads the process environment instead of the dependencies also lands in the
    // temporary home. XDG_CONFIG_HOME is removed because a user's own value would lead away from
    // it.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");

    NullDesktop desktop;
    NoLoginItem loginItems;
    // The explicit INI path keeps the user's stored settings out of the run. The watchers hold its
    // address, so it is declared before them and destroyed after them.
    QSettings settings(QString::fromStdString((root / "settings.ini").string()),
                       QSettings::IniFormat);
    StateWatcher::Dependencies deps;
    deps.environment = {{"HOME", home.string()}, {"VORLIX_HOME", data.string()}};
    deps.homeDirectory = home;
    deps.workingDirectory = root;
    deps.loginItems = loginItems;
    deps.settings = &settings;
    deps.desktop = desktop;
    // Without the timer this watcher reloads when the benchmark calls reload(), so no reload of
    // its own falls into a measured stretch.
    deps.startTimer = false;
    StateWatcher watcher(std::move(deps));

    Updater updater(UpdaterDependencies::quiet(settings, desktop));

    const std::vector<TargetRow> fixedRows = {{"Ollama", TargetRow::State::paused, "Eased back"},
                                              {"MLX LM Server", TargetRow::State::unknown, "Idle"},
                                              {"LM Studio", TargetRow::State::unknown, "Idle"},
                                              {"llama.cpp", TargetRow::State::running, "running"}};
    // Returns a fresh copy of the rows on each call, but captures the vector by reference, so
    // fixedRows has to outlive the panels that use this provider.
    auto fixed = [&](const StateWatcher&) { return fixedRows; };
    auto now = [] { return std::chrono::system_clock::now(); };

    const int iterations = 30;
    // Builds a new panel in each round. The sample is stored before the panel goes out of scope,
    // so its destruction is not in the figure. There is no warm-up: the first, colder round is one
    // of the 30, and the median keeps it from weighing much.
    auto openAndPaint = [&](const TargetRowsProvider& rows) {
        std::vector<double> ms;
        for (int i = 0; i < iterations; ++i) {
            QElapsedTimer timer;
            timer.start();
            MenuContentView panel(watcher, updater, rows, now);
            panel.show(); // the scan runs here, as when the popup appears
            paint(panel);
            ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
        return median(ms);
    };
    std::printf("Panel construction, show and first paint (median of %d):\n", iterations);
    std::printf("  fixed target rows (no scan)          %8.2f ms\n", openAndPaint(fixed));
    std::printf("  live scan (process table)            %8.2f ms\n",
                openAndPaint(liveTargetRows()));

    {
        // One panel serves all rounds here, so its construction is not measured again. The
        // enclosing block destroys it before the idle measurement starts.
        MenuContentView panel(watcher, updater, fixed, now);
        panel.show();
        paint(panel);
        std::vector<double> rebuild;
        std::vector<double> idle;
        for (int i = 0; i < iterations; ++i) {
            // The file starts out hot, so round 0 writes false, round 1 writes true, and so on:
            // each round differs from the state before it.
            std::ofstream(stateFile) << heatState(i % 2 == 0 ? false : true);
            // Reloading before the timer starts keeps reading and parsing out of the figure, which
            // covers the panel's update and paint.
            watcher.reload();
            QElapsedTimer timer;
            timer.start();
            panel.updateNow();
            paint(panel);
            rebuild.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);

            watcher.reload(); // nothing changed
            timer.restart();
            panel.updateNow();
            // No paint is included, unlike the rebuild figure, so the two are not the same work
            // minus the change.
            idle.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
        std::printf("\nWith the panel open (median of %d, fixed rows):\n", iterations);
        std::printf("  rebuild and paint after a status change %6.3f ms\n", median(rebuild));
        std::printf("  update after an unchanged reload        %6.3f ms\n", median(idle));
    }

    const char* secondsText = std::getenv("VORLIX_BENCH_IDLE_SECONDS");
    // Text that is no number becomes 0 through atoi and is raised to 1, as are "0" and "-5". The
    // value is therefore at least 1, which also keeps the percentages below from dividing by zero.
    const int seconds = secondsText ? std::max(1, std::atoi(secondsText)) : 60;
    {
        // The application at rest: its watcher reloading once a second, the panel closed.
        StateWatcher::Dependencies idleDeps;
        // A second set is filled because the first was moved into its watcher. startTimer is left
        // at its default here, so this watcher reloads by itself.
        idleDeps.environment = {{"HOME", home.string()}, {"VORLIX_HOME", data.string()}};
        idleDeps.homeDirectory = home;
        idleDeps.workingDirectory = root;
        idleDeps.loginItems = loginItems;
        idleDeps.settings = &settings;
        idleDeps.desktop = desktop;
        StateWatcher running(std::move(idleDeps));
        // Constructed but never shown, which is the closed state being measured.
        MenuContentView closed(running, updater);
        // Read after the construction above, so start-up work does not count as idle time.
        const ProcessTimes before = processTimes();
        // Has to be scheduled before exec(), which blocks until quit() is called.
        QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
        app.exec();
        const ProcessTimes after = processTimes();
        const double self = after.self - before.self;
        const double children = after.children - before.children;
        std::printf("\nIdle for %d s with the panel closed (reload once a second):\n", seconds);
        // For example, 0.6 s of CPU over 60 s prints as 1.00% of one core.
        std::printf("  CPU of the process      %7.3f s  (%.2f%% of one core)\n", self,
                    100.0 * self / seconds);
        std::printf("  CPU of its children     %7.3f s  (%.2f%% of one core)\n", children,
                    100.0 * children / seconds);
        // VmRSS is the resident size at this moment. VmHWM is the peak since the process began, so
        // it also includes the panels opened in the earlier measurements.
        std::printf("  %s\n  %s\n", statusLine("VmRSS").c_str(), statusLine("VmHWM").c_str());
    }
    // With an error code, a failed clean-up neither throws nor changes the exit status.
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
