/*
 * Turns one heat state and the installation facts into the status the menu shows. build reads the
 * facts first, then returns early when checks are not set up, when the state is missing or stale,
 * and when protection is switched off; only what passes these tests gets a verdict. The verdict
 * supplies headline, icon and tone, its icon feeds the tint, and the detail comes from a separate
 * table over the same facts. In these tables the first matching row wins, so the order of the
 * tests carries meaning.
 */
#include "VorlixCore/status/PellStatusBuilder.hpp"

#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

namespace vorlix::PellStatusBuilder {
namespace {

// Fixed English verdict texts; machine-made sentences are not localized. Those the checker's
// story uses too come from there.
namespace story = VerdictStoryLogic;
constexpr std::string_view watchRunning = story::watchingKeepsRunning;
constexpr std::string_view overload = story::overloadWatching;
constexpr std::string_view diskProgress = story::extraMemoryOnDisk;
constexpr std::string_view calm = story::machineCalm;
constexpr std::string_view calmStreak = story::calmStreak;
constexpr std::string_view eased = story::easedBackStatus;
constexpr std::string_view easedDisk = story::easedBackStatusSwap;
constexpr std::string_view holdingCpu = story::holdingUnderOverload;
constexpr std::string_view holdingMemory = story::holdingWhileCalm;
constexpr std::string_view modeText = "Watching. AI keeps running in this mode.";
constexpr std::string_view highLoad = "High load. Watching.";
constexpr std::string_view diskRunning = story::extraMemoryKeepsRunning;
constexpr std::string_view continued = "Your AI continued where it left off.";

// The 5 is fixed text, not read from the state: a streak of 3 reads "Safety checking. 3 of 5
// safe."
std::string safetyText(std::int64_t coolStreak) {
    return "Safety checking. " + NumberFormat::formatInteger(coolStreak) + " of 5 safe.";
}

// The facts of a fresh state that the verdict, tint and detail tables test.
struct Facts {
    bool hot;
    bool slow;
    bool paused;
    bool swapCritical;
    bool falseHeat;
    bool restored;
};

// swapCritical is handed in rather than read from the state, because detailLine lets its caller
// supply it.
Facts factsOf(const HeatState& state, bool swapCritical) {
    return Facts{
        .hot = state.hot,
        .slow = state.slowActive,
        .paused = !state.paused.empty(),
        .swapCritical = swapCritical,
        .falseHeat = state.thermalTruth == "false-heat",
        .restored = state.lastRestoreAt.has_value(),
    };
}

// A state without metrics counts as not critical.
bool swapCriticalOf(const HeatState& state) {
    return state.lastMetrics.has_value() && state.lastMetrics->swapCritical;
}

struct Verdict {
    std::string headline;
    PellIcon icon;
    PellTone tone;
};

PellIcon iconForTone(PellTone tone) {
    switch (tone) {
    case PellTone::cool:
        return PellIcon::cool;
    case PellTone::protect:
        return PellIcon::protect;
    case PellTone::watch:
        return PellIcon::watch;
    }
    return PellIcon::watch;
}

Verdict verdictFor(const HeatState& state, const Facts& f, bool observeOnly) {
    const bool easing = f.paused || f.slow;
    auto text = [](std::string_view s) { return std::string(s); };
    // The checker's own story is used only when nothing is eased and neither overload nor critical
    // swap is reported; otherwise the fixed texts below take over. Its tone also picks the icon.
    if (state.story && !easing && !f.swapCritical && !f.hot) {
        return {state.story->text, iconForTone(state.story->tone), state.story->tone};
    }
    // From here to the end of this block nothing is paused or slowed, so the icon is never the
    // protect one.
    if (!easing) {
        if (f.hot) {
            return {text(observeOnly ? watchRunning : overload), PellIcon::watch, PellTone::watch};
        }
        if (f.falseHeat) {
            return {text(diskProgress), PellIcon::watch, PellTone::watch};
        }
        return {text(f.restored ? calmStreak : calm), PellIcon::cool, PellTone::cool};
    }
    // Easing is still in effect although the mode only watches, so the icon says protect while the
    // text and tone say watch.
    if (f.hot && observeOnly) {
        return {text(watchRunning), PellIcon::protect, PellTone::watch};
    }
    // Under overload, slowed outranks paused: with both set the eased text wins, and critical swap
    // selects its disk variant.
    if (f.hot && f.slow) {
        return {text(f.swapCritical ? easedDisk : eased), PellIcon::protect, PellTone::protect};
    }
    if (f.hot) {
        return {text(f.swapCritical ? diskProgress : holdingCpu), PellIcon::protect,
                PellTone::protect};
    }
    // The overload is over here, and paused is now tested before slowed, the reverse of the order
    // above.
    if (f.paused) {
        return {text(f.swapCritical ? diskProgress : holdingMemory), PellIcon::protect,
                PellTone::protect};
    }
    // Only slowed without overload or pause is left. False heat selects the disk wording here just
    // as critical swap does.
    return {text(f.swapCritical || f.falseHeat ? easedDisk : eased), PellIcon::protect,
            PellTone::protect};
}

// Copies what the status carries from the state unchanged, whatever the verdict is.
void fillDataFields(PellStatus& status, const HeatState& state, RelativeTime::TimePoint now) {
    status.lastCheckISO = state.lastCheck;
    status.lastCheckAge = RelativeTime::ageAgo(state.lastCheck, now);
    status.pausedTargets = state.paused;
    status.easeNotes = state.easeNotes;
    // Filtered for display, so the status can hold fewer entries than the state. The same now
    // serves this and the age of the last check.
    status.quarantine = QuarantineDisplay::visible(state.quarantined, now);
    status.lastMetrics = state.lastMetrics;
    status.metricsLine = state.lastMetrics
                             ? std::optional<std::string>(state.lastMetrics->menubarLine)
                             : std::nullopt;
    status.swapCritical = swapCriticalOf(state);
    status.stillOverloaded = state.hot;
    status.memoryReliefTip = state.memoryReliefTip;
}

void setBothLines(PellStatus& status, std::string_view text) {
    status.headline = std::string(text);
    status.detail = std::string(text);
}

void setWaitingLines(PellStatus& status) {
    status.headline = L10n::t("checking_in_a_moment");
    status.detail = L10n::t("cadence_quiet") + ".";
}

} // namespace

// A missing or unreadable time stamp counts as stale, so a state of unknown age never gets a
// verdict.
bool isStale(const HeatState& state, RelativeTime::TimePoint now) {
    if (!state.lastCheck) {
        return true;
    }
    const auto checked = RelativeTime::dateFromISO(*state.lastCheck);
    if (!checked) {
        return true;
    }
    // The limit itself is still fresh: 120 seconds is not stale, 121 is. A stamp in the future
    // gives a negative age and counts as fresh.
    return RelativeTime::secondsBetween(*checked, RelativeTime::Instant::from(now)) >
           staleAfterSeconds;
}

// Tests run from strongest to weakest: easing, overload, false heat, spectrum class, then the
// icon. A state with a paused target and spectrum class loop is therefore tinted protect, not
// spectrumLoop.
PellBarTint resolveBarTint(const HeatState& state, PellIcon icon, bool observeOnly) {
    if (!state.paused.empty() || state.slowActive) {
        return PellBarTint::protect;
    }
    if (state.hot) {
        return observeOnly ? PellBarTint::watch : PellBarTint::hotWatch;
    }
    if (state.thermalTruth == "false-heat") {
        return PellBarTint::falseHeat;
    }
    if (state.spectrumClass) {
        switch (*state.spectrumClass) {
        case SpectrumClass::loop:
            return PellBarTint::spectrumLoop;
        case SpectrumClass::trend:
            return PellBarTint::spectrumTrend;
        case SpectrumClass::flat:
            return PellBarTint::spectrumFlat;
        case SpectrumClass::insufficient:
            return PellBarTint::spectrumInsufficient;
        }
    }
    // The icon matters only when no earlier rule applied, that is for a state that is not eased,
    // hot or in false heat and has no spectrum class.
    switch (icon) {
    case PellIcon::cool:
        return PellBarTint::cool;
    case PellIcon::protect:
        return PellBarTint::protect;
    case PellIcon::watch:
        return PellBarTint::watch;
    case PellIcon::stale:
        return PellBarTint::stale;
    }
    return PellBarTint::stale;
}

// The story is part of the signature for symmetry with the headline rule; the detail never
// depends on it.
std::string detailLine(const HeatState& state, const std::optional<VerdictStory>& /*story*/,
                       bool observeOnly, bool swapCritical) {
    std::string prefix;
    // The metrics line is quoted verbatim because PellStatus::withLiveMetrics later searches the
    // detail for exactly this text to replace it with the live one.
    if (state.lastMetrics) {
        prefix = state.lastMetrics->menubarLine + ". ";
    }
    const Facts f = factsOf(state, swapCritical);
    std::string_view text;
    if (f.hot && observeOnly) {
        text = modeText;
    } else if (f.hot && f.slow) {
        text = f.swapCritical ? easedDisk : eased;
    } else if (f.hot && !f.paused) {
        // Reached when hot with nothing paused or slowed; the next row then has a pause for
        // certain.
        text = highLoad;
    } else if (f.hot) {
        text = f.swapCritical ? diskProgress : holdingCpu;
    } else if (f.falseHeat && !f.paused && !f.slow) {
        text = diskRunning;
    } else if (f.slow) {
        text = f.swapCritical ? easedDisk : eased;
    } else if (!f.paused) {
        text = f.restored ? continued : calm;
    } else if (f.swapCritical) {
        text = diskProgress;
    } else {
        // Something is paused, but there is no overload, slowing or critical swap: the only row
        // whose text is built from a number, hence the separate return.
        return prefix + safetyText(state.coolStreak);
    }
    return prefix + std::string(text);
}

PellStatus build(const std::optional<HeatState>& state, const std::filesystem::path& dataHome,
                 const std::optional<std::filesystem::path>& launchAgentsDir,
                 RelativeTime::TimePoint now) {
    const bool disabled = ObserveOnly::isManagementDisabled(dataHome);
    // Each file is read once per build: the switch file's answer is handed on, not read again.
    const bool observeOnly = ObserveOnly::isActiveGiven(disabled, launchAgentsDir);
    const bool installed = ObserveOnly::isAgentInstalled(launchAgentsDir);

    PellStatus status;
    // The early returns below that set no icon or tone rely on these two values.
    status.icon = PellIcon::stale;
    status.tone = std::nullopt;

    // With the switch set, a missing agent does not end here: the switched-off texts further down
    // take precedence over the set-up hint.
    if (!installed && !disabled) {
        status.barTint = PellBarTint::waiting;
        status.headline = L10n::t("checks_not_set_up");
        status.detail = L10n::t("help_checks_not_set_up");
        status.observeOnly = true;
        status.managementDisabled = false;
        status.agentInstalled = false;
        if (state) {
            fillDataFields(status, *state, now);
            // fillDataFields leaves slowActive alone. Only this branch and the verdict path copy
            // it, so a stale or switched-off status keeps false.
            status.slowActive = state->slowActive;
        }
        return status;
    }

    status.observeOnly = observeOnly;
    status.managementDisabled = disabled;
    status.agentInstalled = installed;

    // The null test must come first, since isStale needs a state. An old state still fills the
    // data fields, so the last known figures stay available without a verdict.
    if (!state || isStale(*state, now)) {
        if (state) {
            fillDataFields(status, *state, now);
        }
        if (disabled) {
            status.barTint = PellBarTint::unprotected;
            setBothLines(status, unprotectedHeadline);
        } else {
            // Both cases show the same lines; only the tint tells an outdated state from one that
            // was never read.
            status.barTint = state ? PellBarTint::stale : PellBarTint::waiting;
            setWaitingLines(status);
        }
        return status;
    }

    fillDataFields(status, *state, now);

    // Returns before the verdict, so even a hot state shows the switched-off text and tint.
    if (disabled) {
        status.icon = PellIcon::watch;
        status.barTint = PellBarTint::unprotected;
        status.tone = PellTone::watch;
        setBothLines(status, unprotectedHeadline);
        status.observeOnly = true;
        return status;
    }

    // The earlier returns guarantee a fresh state, an installed agent and a switch that is not
    // set.
    const bool swapCritical = swapCriticalOf(*state);
    Verdict verdict = verdictFor(*state, factsOf(*state, swapCritical), observeOnly);
    status.headline = std::move(verdict.headline);
    status.icon = verdict.icon;
    status.tone = verdict.tone;
    // Must follow the verdict, whose icon is the tint's last resort.
    status.barTint = resolveBarTint(*state, status.icon, observeOnly);
    status.detail = detailLine(*state, state->story, observeOnly, swapCritical);
    status.slowActive = state->slowActive;
    return status;
}

} // namespace vorlix::PellStatusBuilder
