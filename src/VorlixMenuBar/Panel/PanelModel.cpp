/*
 * Turns one snapshot of the checker's state into plain data for the panel: texts, colours,
 * opacities and which rows exist. PanelInputs::from copies the values of the watcher and the
 * updater; build then derives the header, the two optional sections and the actions from that
 * copy, with no state shared between the four. The time is one of the inputs, so the ages in a
 * model refer to the same moment. An absent optional section or row in the result is one that does
 * not apply.
 */
#include "VorlixMenuBar/Panel/PanelModel.hpp"

#include "VorlixCore/status/ProtectLockup.hpp"
#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixMenuBar/Housekeeping/AppInfo.hpp"
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include <algorithm>
#include <cctype>

namespace vorlix {

// Reads each value once, so the functions below need not go back to the watcher or updater, whose
// state may have moved on. The rows come by value and are moved in; a caller that is done with its
// list can move it too.
PanelInputs PanelInputs::from(const StateWatcher& watcher, const Updater& updater,
                              std::vector<TargetRow> targetRows,
                              std::chrono::system_clock::time_point now) {
    PanelInputs inputs;
    inputs.status = watcher.status();
    inputs.workSavedOn = watcher.workSavedOn();
    inputs.checkInFlight = watcher.checkInFlight();
    inputs.cliAvailable = watcher.cliAvailable();
    inputs.protectBusy = watcher.protectBusy();
    inputs.ackBusy = watcher.ackBusy();
    inputs.chipLabel = watcher.chipLabel();
    inputs.openAtLogin = watcher.openAtLogin();
    inputs.updatesConfigured = updater.isConfigured();
    inputs.automaticChecksEnabled = updater.automaticChecksEnabled();
    inputs.shortVersion = AppInfo::shortVersion();
    inputs.targetRows = std::move(targetRows);
    inputs.now = now;
    return inputs;
}

namespace PanelModelLogic {
namespace {

constexpr std::string_view middleDot = "\xC2\xB7"; // U+00B7

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpaceOrTab(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool isLowerCaseableAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// result does not depend on the locale.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (isLowerCaseableAscii(static_cast<unsigned char>(c))) {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A button of the action column that steers the checker: gold when it can be pressed.
ButtonModel goldButton(std::string label, bool enabled) {
    // A disabled button falls back to ink as well as being dimmed, so gold is kept for buttons
    // that react.
    return {std::move(label), enabled ? PanelStyle::gold : PanelStyle::inkText,
            enabled ? 1.0 : dimmedOpacity, enabled};
}

ButtonModel inkButton(std::string label, bool enabled) {
    return {std::move(label), PanelStyle::inkText, enabled ? 1.0 : dimmedOpacity, enabled};
}

// The rows that switch a setting: never disabled; the title says the state, in ink while on
// and in gold while off; the switch is always gold.
SwitchRowModel switchRow(bool on, std::string onTitle, std::string offTitle, std::string help) {
    SwitchRowModel row;
    row.title = {on ? std::move(onTitle) : std::move(offTitle),
                 on ? PanelStyle::inkText : PanelStyle::gold, 1.0, true};
    row.help = std::move(help);
    row.control = goldButton(on ? "Turn Off" : "Turn On", true);
    row.turnOn = !on;
    return row;
}

// QColor::rgb puts the alpha in the top byte; the mask drops it and leaves red, green and blue, so
// 0xFF112233 becomes 0x112233.
std::uint32_t rgbOf(PellBarTint tint) {
    return MenuBarIcon::color(tint).rgb() & 0xFFFFFFu;
}

} // namespace

std::string trimmed(std::string_view text) {
    // std::isspace is defined only for unsigned char values and EOF; a UTF-8 byte above 0x7F held
    // in a signed char would be negative.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Gives at most two parts. "Load 2 · Swap 1 · GPU 0" becomes "Load 2" and "Swap 1 · GPU 0"; " ·
// Load 2" loses its leading dot and gives "Load 2"; an empty line gives no part.
std::vector<std::string> metricsLineParts(std::string_view line) {
    std::vector<std::string> parts;
    // Separators with nothing (or only blanks) before them are skipped; the first one with text
    // before it splits the line once, so further dots stay inside the second part.
    while (!line.empty()) {
        const auto dot = line.find(middleDot);
        if (dot == std::string_view::npos) {
            break;
        }
        std::string before = trimmedSpacesAndTabs(line.substr(0, dot));
        if (before.empty()) {
            line.remove_prefix(dot + middleDot.size());
            continue;
        }
        parts.push_back(std::move(before));
        line.remove_prefix(dot + middleDot.size());
        break;
    }
    // Whatever is left is the last part, or the sole one when no dot with text before it was
    // found. It may be empty, as after "Load 2 ·", so empty parts are dropped next.
    parts.push_back(trimmedSpacesAndTabs(line));
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return parts;
}

// Any one of three signs is enough: the status flag, the flag in the last measurement or the
// phrase in the headline. The headline is lowered first, so "Extra Memory" matches too.
bool showsExtraMemoryHelp(const PellStatus& status) {
    return status.swapCritical || (status.lastMetrics && status.lastMetrics->swapCritical) ||
           asciiLower(status.headline).find("extra memory") != std::string::npos;
}

// header and actions both test this result, so the tip row and the unload button appear under the
// same condition. They use only whether a tip exists, not its text.
std::optional<std::string> memoryReliefTip(const PellStatus& status,
                                           const std::vector<TargetRow>& targetRows) {
    if (status.memoryReliefTip && !status.memoryReliefTip->empty()) {
        return status.memoryReliefTip;
    }
    // Paused counts like running; a list with only unknown rows does not count.
    const bool listedAiRunning = std::any_of(targetRows.begin(), targetRows.end(), [](auto& row) {
        return row.state == TargetRow::State::running || row.state == TargetRow::State::paused;
    });
    const bool swapCritical =
        status.swapCritical || (status.lastMetrics && status.lastMetrics->swapCritical);
    return MemoryReliefCopy::liveTip(swapCritical, listedAiRunning);
}

std::optional<std::string> lastCheckLine(const PellStatus& status, bool checkInFlight,
                                         std::chrono::system_clock::time_point now) {
    return RecencyCopy::dropdownLine(status.lastCheckAge,
                                     RecencyCopy::ageSeconds(status.lastCheckISO, now),
                                     status.icon == PellIcon::stale, checkInFlight);
}

// Builds the paragraphs in a fixed order: headline, extra memory, state of the checks, chip label.
// The texts on retaining memory and on checks not set up exclude each other, and with the agent
// installed but management disabled neither appears. In that case, with no memory sign and a blank
// chip label, the text is the headline alone.
std::string statusHelpText(const std::string& headline, const PanelInputs& inputs) {
    const PellStatus& status = inputs.status;
    std::vector<std::string> paragraphs{headline};
    if (showsExtraMemoryHelp(status)) {
        paragraphs.push_back(MenuHelpCopy::extraMemoryStatus());
    }
    if (status.agentInstalled && !status.managementDisabled) {
        paragraphs.push_back(MenuHelpCopy::retainingMemory());
    }
    if (!status.agentInstalled) {
        paragraphs.push_back(MenuHelpCopy::checksNotSetUp());
    }
    if (std::string chip = trimmed(inputs.chipLabel); !chip.empty()) {
        paragraphs.push_back(std::move(chip));
    }
    std::string text = paragraphs.front();
    for (std::size_t i = 1; i < paragraphs.size(); ++i) {
        text += "\n\n";
        text += paragraphs[i];
    }
    return text;
}

std::uint32_t targetColor(TargetRow::State state) {
    switch (state) {
    case TargetRow::State::running:
        return runningDot;
    case TargetRow::State::paused:
        return pausedDot;
    case TargetRow::State::unknown:
        return unknownDot;
    }
    return unknownDot;
}

HeaderModel header(const PanelInputs& inputs) {
    const PellStatus& status = inputs.status;
    const bool protectOn = !status.managementDisabled;
    HeaderModel model;
    model.statusDotColor = rgbOf(status.barTint);
    model.lockupText = ProtectLockup::panel(protectOn, inputs.workSavedOn, status.agentInstalled);
    // The colour goes by managementDisabled alone, while the help looks at the installation first:
    // with no agent and management disabled, the lockup is clay but its help is the one for checks
    // not set up.
    model.lockupColor = status.managementDisabled ? PanelStyle::clay : PanelStyle::inkText;
    model.lockupHelp = !status.agentInstalled ? MenuHelpCopy::checksNotSetUp()
                       : protectOn            ? MenuHelpCopy::protectionOn()
                                              : MenuHelpCopy::protectionOff();
    if (status.lastMetrics) {
        model.meters = status.lastMetrics;
    } else if (status.metricsLine && !status.metricsLine->empty()) {
        model.metricsLines = metricsLineParts(*status.metricsLine);
    }
    // The trimmed text decides, so a headline of blanks alone gives no status help, and the help
    // starts without stray white space.
    if (std::string headline = trimmed(status.headline); !headline.empty()) {
        model.statusHelp = statusHelpText(headline, inputs);
    }
    if (memoryReliefTip(status, inputs.targetRows)) {
        model.extraMemoryTipHelp = MenuHelpCopy::extraMemoryTip();
    }
    model.lastCheckLine = lastCheckLine(status, inputs.checkInFlight, inputs.now);
    return model;
}

namespace {

// The checker's note on a server that cannot be eased, for a row of that server while it runs:
// a note left from before it ended says nothing about an idle row.
std::string easeNoteFor(const TargetRow& row, const PellStatus& status) {
    if (row.state == TargetRow::State::unknown) {
        return {};
    }
    for (const EaseNote& entry : status.easeNotes) {
        // Notes are matched by display name, not by their raw label, and the first match wins if
        // two labels give the same name.
        if (TargetScanner::displayName(entry.label) == row.name) {
            return entry.note;
        }
    }
    return {};
}

} // namespace

std::optional<TargetsSectionModel> targetsSection(const PanelInputs& inputs) {
    if (inputs.targetRows.empty()) {
        return std::nullopt;
    }
    TargetsSectionModel model;
    model.heading = L10n::t("protection_applies_to");
    model.headingHelp = MenuHelpCopy::protectionAppliesTo();
    model.targetsText = L10n::t("protection_targets");
    model.honestyNote = VerdictStoryLogic::protectionAppliesHonesty(
        !inputs.status.managementDisabled, inputs.status.stillOverloaded,
        TargetScanner::anyListedLive(inputs.targetRows));
    for (const TargetRow& row : inputs.targetRows) {
        // The values follow the member order of TargetRowModel: name, dotColor, detail, note.
        // Three of them are strings, so two swapped here would still compile.
        model.rows.push_back(
            {row.name, targetColor(row.state), row.detail, easeNoteFor(row, inputs.status)});
    }
    return model;
}

std::optional<QuarantineSectionModel> quarantineSection(const PanelInputs& inputs) {
    // Pointers into inputs.status.quarantine avoid copying the entries; they stay valid because
    // the list is not changed during this call.
    std::vector<const QuarantinedEntry*> active;
    for (const QuarantinedEntry& entry : inputs.status.quarantine) {
        if (!entry.acknowledged) {
            active.push_back(&entry);
        }
    }
    if (active.empty()) {
        return std::nullopt;
    }
    // With 6 unacknowledged entries the loop below makes 4 rows, while the heading and Clear all
    // are given 6, so the count has to come from active and not from model.rows.
    const auto count = static_cast<std::int64_t>(active.size());
    const bool enabled = inputs.cliAvailable && !inputs.ackBusy;
    QuarantineSectionModel model;
    model.heading = L10n::tf("set_aside_heading", {count});
    model.headingHelp = MenuHelpCopy::setAside();
    model.acknowledgeHelp = MenuHelpCopy::acknowledge();
    for (std::size_t i = 0; i < active.size() && i < maxQuarantineRows; ++i) {
        const QuarantinedEntry& entry = *active[i];
        QuarantineRowModel row;
        row.id = entry.id;
        row.label = QuarantineDisplay::rowLabel(entry);
        if (std::string age = RelativeTime::ageAgo(entry.quarantinedAt, inputs.now); !age.empty()) {
            row.age = std::move(age);
        }
        row.acknowledge = goldButton(inputs.ackBusy ? busyLabel : L10n::t("acknowledge"), enabled);
        model.rows.push_back(std::move(row));
    }
    if (count >= 2) {
        model.clearAll = goldButton(
            inputs.ackBusy ? L10n::t("acknowledging") : L10n::tf("clear_all_n", {count}), enabled);
    }
    // Set even when there is no such button; clearAll alone says whether there is one.
    model.clearAllHelp = MenuHelpCopy::clearAllAside();
    model.footnote = L10n::t("only_listed_ai");
    return model;
}

ActionsModel actions(const PanelInputs& inputs) {
    const PellStatus& status = inputs.status;
    // Shared by the protection row and the unload button. The rows further down do not depend on
    // it and stay enabled without the CLI.
    const bool enabled = inputs.cliAvailable && !inputs.protectBusy;
    ActionsModel model;
    ProtectRowModel& protect = model.protect;
    if (status.agentInstalled) {
        const bool protectOn = !status.managementDisabled;
        protect.kind = ProtectRowModel::Kind::onOff;
        // Clay marks protection that is off, but only while the row can be pressed; a disabled
        // title is dimmed ink in either state.
        protect.title = {status.managementDisabled ? L10n::t("protection_off")
                                                   : L10n::t("protection_on"),
                         !enabled    ? PanelStyle::inkText
                         : protectOn ? PanelStyle::inkText
                                     : PanelStyle::clay,
                         enabled ? 1.0 : dimmedOpacity, enabled};
        protect.help = protectOn ? MenuHelpCopy::protectionOn() : MenuHelpCopy::protectionOff();
        protect.control = goldButton(inputs.protectBusy ? busyLabel
                                     : protectOn        ? "Turn Off"
                                                        : "Turn On",
                                     enabled);
        protect.turnOn = !protectOn;
    } else {
        // turnOn keeps its default of false in this branch, so kind has to be looked at before
        // turnOn means anything.
        protect.kind = ProtectRowModel::Kind::startChecks;
        protect.title = inkButton(L10n::t("start_background_checks"), enabled);
        protect.help = MenuHelpCopy::startBackgroundChecks();
        protect.control = goldButton(inputs.protectBusy ? busyLabel : "Install", enabled);
    }
    if (memoryReliefTip(status, inputs.targetRows)) {
        model.unloadListed = ActionRowModel{goldButton(L10n::t("unload_listed_ai"), enabled),
                                            MenuHelpCopy::unloadListedAI()};
    }
    model.openAtLogin = switchRow(inputs.openAtLogin, L10n::t("open_at_login_on"),
                                  L10n::t("open_at_login_off"), MenuHelpCopy::openAtLogin());
    // The switch row and the footer's note exclude each other: configured updates give the first,
    // otherwise the second appears. checkForUpdates is filled in both cases.
    if (inputs.updatesConfigured) {
        model.autoUpdates = switchRow(inputs.automaticChecksEnabled, L10n::t("auto_updates_on"),
                                      L10n::t("auto_updates_off"), MenuHelpCopy::autoUpdates());
    }
    model.liveData = {inkButton(L10n::t("live_data"), true), MenuHelpCopy::liveData()};
    model.checkForUpdates = {inkButton(L10n::t("check_for_updates"), true),
                             MenuHelpCopy::checkForUpdates()};
    model.reportProblem = {inkButton(L10n::t("report_problem"), true),
                           MenuHelpCopy::reportProblem()};
    model.uninstall = {inkButton(L10n::t("uninstall"), true), MenuHelpCopy::uninstall()};
    model.quit = {inkButton(L10n::t("quit"), true), MenuHelpCopy::quit()};
    // Reads "Vorlix ?" when there is no short version.
    model.footer.versionLine = "Vorlix " + inputs.shortVersion.value_or("?");
    if (!inputs.updatesConfigured) {
        model.footer.updatesNote = L10n::t("updates_not_configured");
    }
    return model;
}

PanelModel build(const PanelInputs& inputs) {
    // The four calls do not depend on each other, but their order here must follow the members of
    // PanelModel.
    return {header(inputs), targetsSection(inputs), quarantineSection(inputs), actions(inputs)};
}

} // namespace PanelModelLogic
} // namespace vorlix
