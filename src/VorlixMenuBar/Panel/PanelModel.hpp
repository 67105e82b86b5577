#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixMenuBar/Panel/PanelStyle.hpp"
#include "VorlixMenuBar/Watcher/TargetScanner.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {

class StateWatcher;
class Updater;

// Everything the panel shows, taken from the watcher's published state at one moment.
struct PanelInputs {
    PellStatus status{};
    bool workSavedOn = false;
    bool checkInFlight = false;
    bool cliAvailable = false;
    bool protectBusy = false;
    bool ackBusy = false;
    std::string chipLabel{};
    bool openAtLogin = false;
    bool updatesConfigured = false;
    bool automaticChecksEnabled = false;
    // The information list's short version, when it has one.
    std::optional<std::string> shortVersion{};
    std::vector<TargetRow> targetRows{};
    std::chrono::system_clock::time_point now{};

    bool operator==(const PanelInputs&) const = default;

    static PanelInputs from(const StateWatcher& watcher, const Updater& updater,
                            std::vector<TargetRow> targetRows,
                            std::chrono::system_clock::time_point now);
};

// A borderless text button: its label, how it is drawn and whether it reacts.
struct ButtonModel {
    std::string label{};
    std::uint32_t color = PanelStyle::inkText;
    double opacity = 1.0;
    bool enabled = true;

    bool operator==(const ButtonModel&) const = default;
};

struct HeaderModel {
    // The status dot on the brand icon: the menu-bar icon's colour.
    std::uint32_t statusDotColor = 0;
    std::string lockupText{};
    std::uint32_t lockupColor = PanelStyle::inkText;
    std::string lockupHelp{};
    // The meters, when the status carries a measurement ...
    std::optional<LastMetrics> meters{};
    // ... otherwise the summary line's parts, one line each (empty: nothing).
    std::vector<std::string> metricsLines{};
    // The "Status" row's help, when the row is shown.
    std::optional<std::string> statusHelp{};
    // The "Extra memory tip" row's help, when the row is shown.
    std::optional<std::string> extraMemoryTipHelp{};
    std::optional<std::string> lastCheckLine{};

    bool operator==(const HeaderModel&) const = default;
};

struct TargetRowModel {
    std::string name{};
    std::uint32_t dotColor = 0;
    std::string detail{};
    // Why this server cannot be eased, under the row; empty for most rows.
    std::string note{};

    bool operator==(const TargetRowModel&) const = default;
};

struct TargetsSectionModel {
    std::string heading{};
    std::string headingHelp{};
    std::string targetsText{};
    std::optional<std::string> honestyNote{};
    std::vector<TargetRowModel> rows{};

    bool operator==(const TargetsSectionModel&) const = default;
};

struct QuarantineRowModel {
    std::string id{};
    std::string label{};
    // "4m 12s ago"; none when the time stamp cannot be read.
    std::optional<std::string> age{};
    ButtonModel acknowledge{};

    bool operator==(const QuarantineRowModel&) const = default;
};

struct QuarantineSectionModel {
    std::string heading{};
    std::string headingHelp{};
    std::string acknowledgeHelp{};
    std::vector<QuarantineRowModel> rows{};
    // Only with two entries or more.
    std::optional<ButtonModel> clearAll{};
    std::string clearAllHelp{};
    std::string footnote{};

    bool operator==(const QuarantineSectionModel&) const = default;
};

struct ProtectRowModel {
    enum class Kind { onOff, startChecks };

    Kind kind = Kind::startChecks;
    ButtonModel title{};
    std::string help{};
    // "Turn Off" / "Turn On" / "Install", or the busy "…".
    ButtonModel control{};
    // For the on/off row: what pressing asks for (setProtect(turnOn)).
    bool turnOn = false;

    bool operator==(const ProtectRowModel&) const = default;
};

struct ActionRowModel {
    ButtonModel title{};
    std::optional<std::string> help{};

    bool operator==(const ActionRowModel&) const = default;
};

// A setting with its state in the title and a switch: Open at Login, automatic updates.
struct SwitchRowModel {
    ButtonModel title{};
    std::string help{};
    ButtonModel control{};
    // What pressing either button asks for.
    bool turnOn = false;

    bool operator==(const SwitchRowModel&) const = default;
};

struct FooterModel {
    std::string versionLine{};
    // Only while updates are not configured.
    std::optional<std::string> updatesNote{};

    bool operator==(const FooterModel&) const = default;
};

struct ActionsModel {
    ProtectRowModel protect{};
    std::optional<ActionRowModel> unloadListed{};
    SwitchRowModel openAtLogin{};
    // Only while updates are configured.
    std::optional<SwitchRowModel> autoUpdates{};
    ActionRowModel liveData{};
    ActionRowModel checkForUpdates{};
    ActionRowModel reportProblem{};
    ActionRowModel uninstall{};
    ActionRowModel quit{};
    FooterModel footer{};

    bool operator==(const ActionsModel&) const = default;
};

struct PanelModel {
    HeaderModel header{};
    std::optional<TargetsSectionModel> targets{};
    std::optional<QuarantineSectionModel> quarantine{};
    ActionsModel actions{};

    bool operator==(const PanelModel&) const = default;
};

// The panel's rules as plain data: what is shown, with which words and colours.
namespace PanelModelLogic {

// Set-aside rows listed at most; the heading and Clear all still count the rest.
inline constexpr std::size_t maxQuarantineRows = 4;
inline constexpr double dimmedOpacity = PanelStyle::dimmedOpacity;
inline constexpr const char* busyLabel = "…";

inline constexpr std::uint32_t runningDot = WindPalette::teal;
inline constexpr std::uint32_t pausedDot = PanelStyle::gold;
inline constexpr std::uint32_t unknownDot = WindPalette::muted;

PanelModel build(const PanelInputs& inputs);

HeaderModel header(const PanelInputs& inputs);
std::optional<TargetsSectionModel> targetsSection(const PanelInputs& inputs);
std::optional<QuarantineSectionModel> quarantineSection(const PanelInputs& inputs);
ActionsModel actions(const PanelInputs& inputs);

// Paragraphs of the Status help, joined by a blank line.
std::string statusHelpText(const std::string& headline, const PanelInputs& inputs);
bool showsExtraMemoryHelp(const PellStatus& status);
// The checker's own tip when it gave a non-empty one, else the live rule.
std::optional<std::string> memoryReliefTip(const PellStatus& status,
                                           const std::vector<TargetRow>& targetRows);
std::optional<std::string> lastCheckLine(const PellStatus& status, bool checkInFlight,
                                         std::chrono::system_clock::time_point now);
// The summary line split at the first middle dot with text before it, each part trimmed.
std::vector<std::string> metricsLineParts(std::string_view line);
std::uint32_t targetColor(TargetRow::State state);

// Trims spaces, tabs, line breaks and other ASCII white space.
std::string trimmed(std::string_view text);

} // namespace PanelModelLogic
} // namespace vorlix
