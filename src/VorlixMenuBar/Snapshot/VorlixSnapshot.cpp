// vorlix-snapshot: renders the menu panel and the menu-bar label for a data home to PNG files,
// under the offscreen platform at device pixel ratio 2, without scanning the process table.
//
//   vorlix-snapshot --data-home DIR [--home DIR] [--out panel.png] [--label-out label.png]
//                   [--lang en|ja|tl|zhHans|zhHant|ko] [--now ISO-8601]
//                   [--targets "Ollama|paused|Eased back;MLX|running|running"] [--no-checker]

#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"
#include "VorlixMenuBar/Panel/MenuContentView.hpp"
#include "VorlixMenuBar/Tray/MenuBarLabelImage.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vorlix;

namespace {

constexpr const char* usage =
    "usage: vorlix-snapshot --data-home DIR [--home DIR] [--out panel.png] "
    "[--label-out label.png] [--lang en|ja|tl|zhHans|zhHant|ko] [--now ISO-8601] "
    "[--targets \"Name|running|detail;...\"] [--no-checker]\n";

// No live load: the pictures show the measurement recorded in the data home, not this machine's.
class RecordedHost final : public HostInfo {
public:
    std::optional<double> loadAverage1() const override { return std::nullopt; }
    std::int64_t activeProcessorCount() const override { return 8; }
    SwapReading swap() const override { return {}; }
    std::string processorBrand() const override { return "AMD Ryzen 7 7840U"; }
    std::string hardwareModel() const override { return "Framework Laptop 13"; }
};

class NoDesktop final : public Desktop {
public:
    bool openUrl(const std::string&) override { return false; }
};

// What the command line asked for. An empty dataHome means the option was not given, which
// parseOptions refuses; unset optionals leave main to use its default or skip that output.
struct Options {
    fs::path dataHome;
    std::optional<fs::path> home;
    fs::path out = "panel.png";
    std::optional<fs::path> labelOut;
    std::optional<AppLanguage> language;
    std::optional<std::string> now;
    std::vector<TargetRow> targets;
    bool checker = true;
};

// Matches the exact lower-case word; anything else gives nullopt, which parseTargets reports as a
// malformed target.
std::optional<TargetRow::State> parseState(const std::string& text) {
    static const std::map<std::string, TargetRow::State> states = {
        {"running", TargetRow::State::running},
        {"paused", TargetRow::State::paused},
        {"unknown", TargetRow::State::unknown}};
    auto it = states.find(text);
    return it == states.end() ? std::nullopt : std::optional(it->second);
}

// Keeps empty parts: "a||b" gives three, a trailing separator adds an empty last one, and empty
// text gives a single empty part. The result therefore has at least one element, which lets
// parseTargets read fields[0] without checking.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// Appends to rows as it goes, so after a failure the entries before the bad one are already in
// there; parseOptions then drops the whole Options.
bool parseTargets(const std::string& text, std::vector<TargetRow>& rows) {
    for (const std::string& entry : split(text, ';')) {
        // Lets a trailing or doubled ';' pass without an error.
        if (entry.empty()) {
            continue;
        }
        const std::vector<std::string> fields = split(entry, '|');
        // The state is parsed only when there are exactly three fields, so a missing state below
        // also stands for a wrong count, and fields[2] exists once the check has passed.
        // "MLX|running|" is accepted with an empty detail; a '|' inside the detail is refused.
        const auto state = fields.size() == 3 ? parseState(fields[1]) : std::nullopt;
        if (!state || fields[0].empty()) {
            std::fprintf(stderr, "vorlix-snapshot: a target is \"Name|state|detail\", not \"%s\"\n",
                         entry.c_str());
            return false;
        }
        rows.push_back({fields[0], *state, fields[2]});
    }
    return true;
}

// Returns nullopt for bad input, upon which main prints the usage text. When an option is repeated
// the last value wins, except that --targets adds its rows to the earlier ones.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Moves i on to the option's value, so it may be called only once per option and only
        // after hasValue has been checked.
        auto value = [&]() -> std::string { return argv[++i]; };
        if (arg == "--no-checker") {
            options.checker = false;
        } else if (!hasValue) {
            // Has to come after --no-checker, the one option without a value, and before the
            // others, which read the next argument. It also catches an unknown word in last place.
            return std::nullopt;
        } else if (arg == "--data-home") {
            options.dataHome = value();
        } else if (arg == "--home") {
            options.home = fs::path(value());
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--label-out") {
            options.labelOut = fs::path(value());
        } else if (arg == "--lang") {
            options.language = parseAppLanguage(value());
            if (!options.language) {
                return std::nullopt;
            }
        } else if (arg == "--now") {
            options.now = value();
        } else if (arg == "--targets") {
            if (!parseTargets(value(), options.targets)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (options.dataHome.empty()) {
        return std::nullopt;
    }
    return options;
}

// The label as a dark menu bar would show it, with some room around it.
QImage labelOnBar(const QImage& label) {
    // The image's size is in device pixels while the bar is laid out in logical units. A 44 by 36
    // pixel label at ratio 2 is 22 by 18, so the bar is 38 by 28, stored as 76 by 56 pixels, with
    // the label at (8, 5).
    const double dpr = label.devicePixelRatio();
    const QSize logical = (QSizeF(label.size()) / dpr).toSize();
    QImage bar(QSize(logical.width() + 16, 28) * dpr, QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that the drawing coordinates below are logical ones.
    bar.setDevicePixelRatio(dpr);
    bar.fill(QColor(0x2B, 0x2B, 0x2B));
    QPainter painter(&bar);
    painter.drawImage(QPointF(8, (28 - logical.height()) / 2.0), label);
    return bar;
}

} // namespace

// Runs in a fixed order: environment, application, clock, scratch directory, watcher, panel,
// pictures. Exits with 2 for arguments it cannot use and with 1 when the scratch directory or a
// picture cannot be written.
int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Qt reads both variables while the application object is being constructed, so they have to
    // be set before it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_SCALE_FACTOR", "2", 1);
    if (options->language) {
        // The same road as a user's choice: the preferred-language list.
        setenv("LANGUAGE", std::string(localeIdentifier(*options->language)).c_str(), 1);
    }
    QApplication app(argc, argv);
    // BrandIcon copies the window icon in its constructor, so this must come before the panel is
    // built.
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(MenuBarIcon::applicationIcon(256))));

    // One instant serves the watcher, the panel and the label, so relative times agree between the
    // two pictures.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    if (options->now) {
        const auto stamp = RelativeTime::dateFromISO(*options->now);
        // Two steps can fail: the text may not be a date, or the date may lie outside what the
        // system clock's type can represent.
        const auto parsed = stamp ? RelativeTime::toTimePoint(*stamp) : std::nullopt;
        if (!parsed) {
            std::fprintf(stderr,
                         "vorlix-snapshot: --now is not an ISO-8601 time the clock holds: %s\n",
                         options->now->c_str());
            return 2;
        }
        now = *parsed;
    }

    // Removes itself with its contents when main returns. It is declared before the settings and
    // the watcher, so it is destroyed after them and their paths stay valid until they are gone.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fputs("vorlix-snapshot: cannot create a temporary directory\n", stderr);
        return 1;
    }
    const fs::path scratchDir = scratch.path().toStdString();
    // Made absolute against the caller's directory, because it is handed on as HOME and to a
    // watcher whose working directory is the scratch one.
    const fs::path home = fs::absolute(options->home.value_or(scratchDir / "home"));
    fs::create_directories(scratchDir / "home");
    // The agent's unit files are looked up in the given home only: the caller's own XDG
    // directories must not decide what the picture shows.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    fs::create_directories(scratchDir / "bundle");
    if (options->checker) {
        // Any executable named like the checker makes the panel's buttons live; it never runs.
        const fs::path checker = scratchDir / "bundle" / "vorlix";
        // The temporary stream closes at the end of this statement, so the script is fully written
        // before its permissions change.
        std::ofstream(checker) << "#!/bin/sh\nexit 0\n";
        fs::permissions(checker, fs::perms::owner_all);
    }

    RecordedHost host;
    NoDesktop desktop;
    XdgAutostartLoginItem loginItems(scratchDir / "autostart", "/usr/bin/true");
    // The watcher receives a pointer to these settings, so they must outlive it. The INI file in
    // the scratch directory keeps the user's own settings out of the picture.
    QSettings settings(QString::fromStdString((scratchDir / "settings.ini").string()),
                       QSettings::IniFormat);

    StateWatcher::Dependencies deps;
    deps.environment = {{"HOME", home.string()}, {"VORLIX_HOME", options->dataHome.string()}};
    deps.homeDirectory = home;
    deps.workingDirectory = scratchDir;
    deps.host = host;
    deps.loginItems = loginItems;
    deps.settings = &settings;
    deps.desktop = desktop;
    deps.cliContext.bundleDirectory = scratchDir / "bundle";
    deps.cliContext.workingDirectory = scratchDir;
    deps.cliContext.homeDirectory = home;
    // PATH names the bundle directory alone, so this environment does not point to a copy of the
    // checker installed on the machine.
    deps.cliContext.processEnvironment = {{"HOME", home.string()},
                                          {"PATH", (scratchDir / "bundle").string()}};
    deps.clock = [now] { return now; };
    deps.startTimer = false;
    // The pictures never show a check in flight, whatever runs on this machine.
    deps.processCommandLines = [] { return std::vector<ProcessInfo>{}; };
    StateWatcher watcher(std::move(deps));

    // This build's information list, so the footer shows its version and update state.
    Updater updater(UpdaterDependencies::quiet(settings, desktop));

    const std::vector<TargetRow> targets = options->targets;
    // Both callbacks hold their own copies and replace live sources: the rows come from the
    // command line whatever the watcher holds, and the time stands still.
    MenuContentView panel(
        watcher, updater, [targets](const StateWatcher&) { return targets; },
        [now] { return now; });
    panel.show();
    // No event loop is running here, so posted layout and paint events are delivered by hand: once
    // after showing, and again after updateNow has changed the contents.
    QApplication::processEvents();
    panel.updateNow();
    QApplication::processEvents();

    // The grab has the device pixel ratio of the widget, so at 2 a panel 380 wide gives a picture
    // 760 pixels wide.
    const QPixmap picture = panel.grab();
    // The format is named outright, so the file is a PNG whatever its extension.
    if (!picture.save(QString::fromStdString(options->out.string()), "PNG")) {
        std::fprintf(stderr, "vorlix-snapshot: cannot write %s\n", options->out.c_str());
        return 1;
    }
    if (options->labelOut) {
        const MenuBarLabelWords words =
            labelWords(watcher.status(), watcher.workSavedOn(), watcher.checkInFlight(), now);
        // White text suits the dark bar that labelOnBar paints behind it.
        const QImage label = labelOnBar(renderLabelImage(watcher.iconImage(), words, Qt::white));
        if (!label.save(QString::fromStdString(options->labelOut->string()), "PNG")) {
            std::fprintf(stderr, "vorlix-snapshot: cannot write %s\n", options->labelOut->c_str());
            return 1;
        }
    }
    // Reports the size in pixels first, then in logical units.
    std::printf("%s: %dx%d px (%dx%d at device pixel ratio %.0f)\n", options->out.c_str(),
                picture.width(), picture.height(), panel.width(), panel.height(),
                picture.devicePixelRatio());
    return 0;
}
