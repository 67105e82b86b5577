/*
 * Turns the outcome of a checker run or a dashboard attempt into the text a user reads, or into
 * nothing when there is nothing to tell. forRun takes its title from summaryFor and its body from
 * how the run ended; it and forDashboard both word time limits through durationText. The functions
 * keep no state and show nothing themselves, so displaying the returned notification is the
 * caller's part. leftInDataHome stands apart: it picks one sentence out of a command's output by
 * its fixed wording.
 */
#include "VorlixMenuBar/Checker/ActionReport.hpp"

#include <algorithm>
#include <string_view>

namespace vorlix::ActionReport {

// "30 seconds", "1 second", "0.3 seconds" (tenths only where the bound has them).
std::string durationText(std::chrono::milliseconds duration) {
    // Rounded to the nearest tenth before it is split: 8000 ms gives 80 tenths and "8 seconds",
    // 250 ms gives 3 tenths and "0.3 seconds".
    const long long tenths = (duration.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        // Two appends rather than "." + to_string(...): GCC 12 at -O3 warns of an overlapping
        // copy inside that operator+ (a false -Wrestrict), which -Werror makes fatal.
        text += '.';
        text += std::to_string(tenths % 10);
    }
    // The singular depends on the rounded value, so 960 ms, which rounds to 10 tenths, also reads
    // "1 second".
    return text + (tenths == 10 ? " second" : " seconds");
}

std::string summaryFor(const std::vector<std::string>& arguments) {
    // The first argument alone picks the title; an empty list and a command not listed below both
    // end at the general one.
    const std::string command = arguments.empty() ? "" : arguments.front();
    if (command == "enable") {
        return "Protection was not turned on";
    }
    if (command == "disable") {
        return "Protection was not turned off";
    }
    if (command == "install-agent") {
        return "The background checks were not started";
    }
    if (command == "unload-listed") {
        return "The listed AI was not unloaded";
    }
    if (command == "quarantine") {
        return "The set-aside entry was not acknowledged";
    }
    if (command == "remove-agent") {
        return "The background check was not removed";
    }
    if (command == "uninstall") {
        return "The saved data was not removed";
    }
    return "The Vorlix checker failed";
}

std::optional<Notification> forRun(const std::vector<std::string>& arguments, const CheckerRun& run,
                                   std::optional<std::chrono::milliseconds> bound) {
    if (run.succeeded) {
        return std::nullopt;
    }
    Notification notification{.summary = summaryFor(arguments), .body = {}};
    // The order of these tests matters: a stopped run can carry a message too, and judged by its
    // message alone its last progress line would pass for the reason of the failure.
    if (!run.started) {
        notification.body = "The Vorlix checker could not be started (for a script form, no "
                            "Node runtime was found).";
    } else if (run.timedOut) {
        notification.body = "The step did not finish: the Vorlix checker was still working" +
                            (bound ? " after " + durationText(*bound) : std::string()) +
                            " and was stopped.";
        if (!run.message.empty()) {
            notification.body += " It last said: " + run.message;
        }
    } else if (!run.message.empty()) {
        notification.body = run.message;
    } else {
        notification.body = "The Vorlix checker ended with an error and gave no reason.";
    }
    return notification;
}

std::optional<Notification> forDashboard(DashboardOutcome outcome) {
    switch (outcome) {
    case DashboardOutcome::opened:
    case DashboardOutcome::abandoned:
        return std::nullopt;
    case DashboardOutcome::notStarted:
        return Notification{.summary = "The live dashboard did not start",
                            .body = "The Vorlix checker could not be started to serve it (for a "
                                    "script form, no Node runtime was found)."};
    case DashboardOutcome::notReady:
        // The time named is the opener's own constant, so the text follows a change of the
        // deadline.
        return Notification{.summary = "The live dashboard did not start",
                            .body =
                                "The Vorlix checker's dashboard did not answer within " +
                                durationText(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    CLIRunner::dashboardStartDeadline)) +
                                ", so the page was not opened. Another program may hold its port."};
    }
    return std::nullopt;
}

std::string leftInDataHome(const std::string& output) {
    constexpr std::string_view start = "Left in ";
    std::string_view text = output;
    while (!text.empty()) {
        // A last line without a newline makes find return npos; both min calls clamp to the text's
        // size, so the loop ends there.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // The sentence opens the line or follows the one on what was archived.
        const std::size_t at = line.find(start);
        // Only the first match in a line counts, at its start or right after ". ". The test for at
        // < 2 keeps at - 2 from wrapping below zero.
        if (at == std::string_view::npos ||
            (at != 0 && (at < 2 || line.substr(at - 2, 2) != ". "))) {
            continue;
        }
        line.remove_prefix(at);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        return std::string(line);
    }
    return {};
}

std::string logFeatureFor(const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::string("checker") : "checker " + arguments.front();
}

} // namespace vorlix::ActionReport
