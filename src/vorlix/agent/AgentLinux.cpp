#include "vorlix/agent/Agent.hpp"

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/TestSeams.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/dashboard/BearerToken.hpp"

#include <optional>
#include <string>
#include <vector>

// The agent is a systemd user service that stays resident (`vorlix watch`: a decision step every
// few seconds) and lets every hold go when it stops (ExecStopPost runs `vorlix release`, after
// the agent has ended, whether it was stopped at logout, by remove-agent or crashed). Its timer,
// the one unit that is enabled, starts it at login and again a minute after it ended; the names
// are those of the earlier once-a-minute agent, so installing over one replaces it and removing
// either kind is the same. Both unit files are written atomically; the user manager is asked
// whether it is there before anything is written, so a machine without one is told so and keeps
// no unit.
namespace vorlix::checker::Agent {
namespace {

namespace fs = std::filesystem;

const std::string serviceName = std::string(AgentLabel) + ".service";
const std::string timerName = std::string(AgentLabel) + ".timer";
// `vorlix serve --listen`, for a Prometheus elsewhere; enabled on its own, not by the timer.
const std::string serveName = std::string(AgentLabel) + "-serve.service";

std::string seconds(std::chrono::milliseconds duration) {
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

// The user's service manager, through systemctl. Each run is bounded in time.
class Systemctl {
public:
    Systemctl(fs::path program, const Context& context)
        : program_(std::move(program)), environment_(context.environment),
          timeout_(context.systemctlTimeout) {}

    // The error says what went wrong, as the end of a sentence.
    Expected<void> run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"--user"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Subprocess::Options options;
        options.captureOutput = false;
        options.environment = environment_;
        options.timeout = timeout_;
        Subprocess::Result result = Subprocess::run(program_.string(), argv, options);
        std::string command = "systemctl --user";
        for (const std::string& argument : arguments) {
            command += " " + argument;
        }
        if (!result.started) {
            return Unexpected("could not start " + program_.string());
        }
        if (result.timedOut) {
            return Unexpected(command + " did not answer within " + seconds(timeout_));
        }
        if (!result.exitStatus) {
            return Unexpected(command + " was ended by a signal");
        }
        if (*result.exitStatus != 0) {
            return Unexpected(command + " failed with exit status " +
                              std::to_string(*result.exitStatus));
        }
        return {};
    }

    // The manager answers: show-environment needs a connection to it and changes nothing.
    Expected<void> reachable() const {
        if (Expected<void> shown = run({"show-environment"}); !shown) {
            return Unexpected("the systemd user service manager is not reachable (" +
                              shown.error() +
                              "); background checks need a user session with XDG_RUNTIME_DIR "
                              "and its D-Bus");
        }
        return {};
    }

private:
    fs::path program_;
    Subprocess::Environment environment_;
    std::chrono::milliseconds timeout_;
};

// systemctl on the search path (in a build for tests, VORLIX_SYSTEMCTL when set), or why not.
Expected<Systemctl> findSystemctl(const Context& context) {
    if constexpr (TestSeams::enabled) {
        if (auto named = context.environment.find("VORLIX_SYSTEMCTL");
            named != context.environment.end() && !named->second.empty()) {
            return Systemctl(named->second, context);
        }
    }
    if (std::optional<fs::path> found = SearchPath::findProgram("systemctl", context.environment)) {
        return Systemctl(*found, context);
    }
    return Unexpected("there is no systemctl on the search path, so no systemd user service "
                      "manager to run them");
}

// One word of a unit file, in double quotes: quotes and backslashes escaped, "%" doubled so the
// manager does not expand specifiers, and on a command line "$" doubled so it does not expand
// variables (elsewhere "$" means nothing). Control characters cannot be written: none.
std::optional<std::string> unitWord(std::string_view text, bool commandLine) {
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        } else if (c == '%' || (commandLine && c == '$')) {
            quoted += c;
        }
        quoted += c;
    }
    return quoted + "\"";
}

// The service unit, or why it cannot be written.
Expected<std::string> serviceText(const fs::path& program, const fs::path& dataHome,
                                  const InstallOptions& options) {
    const bool observeOnly = options.observeOnly;
    // The manager takes the program's own path literally (no specifiers, no variables), so a
    // path that would need them escaped cannot be written faithfully.
    const std::string programText = program.string();
    if (programText.find_first_of("%$") != std::string::npos) {
        return Unexpected("the path of this program (" + programText +
                          ") holds \"%\" or \"$\", which a systemd unit cannot name literally");
    }
    std::optional<std::string> executable = unitWord(programText, true);
    std::optional<std::string> environment = unitWord("VORLIX_HOME=" + dataHome.string(), false);
    std::optional<std::string> textfile =
        options.textfile ? unitWord(options.textfile->string(), true) : std::string();
    if (!executable || !environment || !textfile) {
        return Unexpected("the path of this program or of the data home holds a control "
                          "character, which a systemd unit cannot hold");
    }
    // Type=exec: started once the program runs, so a start cannot hang; the stop is bounded too,
    // and a crash is restarted after a few seconds.
    return "[Unit]\n"
           "Description=Vorlix checker: eases local AI servers back when the machine is "
           "overloaded\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "Environment=" +
           *environment +
           "\n"
           "ExecStart=" +
           *executable + " watch" + (observeOnly ? " --dry-run" : "") +
           (options.textfile ? " --textfile " + *textfile : "") +
           "\n"
           "ExecStopPost=" +
           *executable +
           " release\n"
           "Restart=on-failure\n"
           "RestartSec=5s\n"
           "TimeoutStartSec=30s\n"
           "TimeoutStopSec=30s\n";
}

// The serving unit, or why it cannot be written. It stays up (no idle end with --listen) and
// comes back after a failure; it eases nothing, so it needs no stop step.
Expected<std::string> serveText(const fs::path& program, const fs::path& dataHome,
                                const std::string& listen, const fs::path& tokenFile) {
    std::optional<std::string> executable = unitWord(program.string(), true);
    std::optional<std::string> environment = unitWord("VORLIX_HOME=" + dataHome.string(), false);
    std::optional<std::string> address = unitWord(listen, true);
    std::optional<std::string> token = unitWord(tokenFile.string(), true);
    if (!executable || !environment || !address || !token) {
        return Unexpected("a path or the listen address holds a control character, which a "
                          "systemd unit cannot hold");
    }
    return "[Unit]\n"
           "Description=Vorlix dashboard and metrics on " +
           listen +
           ", for requests with the bearer token\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "Environment=" +
           *environment + "\nExecStart=" + *executable + " serve --listen " + *address +
           " --token-file " + *token +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5s\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::string timerText() {
    // OnBootSec has long passed when a user logs in or installs this, and a timer whose
    // boot-relative time is past fires at once: the agent starts right away, and a minute after
    // it ended should it ever end.
    return "[Unit]\n"
           "Description=Keep the Vorlix checker running\n"
           "\n"
           "[Timer]\n"
           "OnBootSec=60s\n"
           "OnUnitInactiveSec=60s\n"
           "AccuracySec=5s\n"
           "Unit=" +
           serviceName +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// What was in a unit file before, to put back when the new agent cannot be started.
struct Previous {
    fs::path file;
    std::optional<std::string> content;
};

void restore(const std::vector<Previous>& previous) {
    for (const Previous& unit : previous) {
        std::error_code error;
        if (unit.content) {
            (void)StateStore::writeAtomically(unit.file, *unit.content);
        } else {
            fs::remove(unit.file, error);
        }
    }
}

fs::path unitDirectory(const Context& context) {
    return InstallLayout::launchAgentsDirectory(context.environment, context.home);
}

} // namespace

int install(const Context& context, const fs::path& dataHome, bool observeOnly, std::ostream& out,
            std::ostream& err) {
    InstallOptions options;
    options.observeOnly = observeOnly;
    return install(context, dataHome, options, out, err);
}

int install(const Context& context, const fs::path& dataHome, const InstallOptions& options,
            std::ostream& out, std::ostream& err) {
    const bool observeOnly = options.observeOnly;
    auto fail = [&](const std::string& why) {
        err << "vorlix: Cannot install the background checks: " << why << ".\n";
        return 1;
    };
    const fs::path directory = unitDirectory(context);
    if (directory.empty()) {
        return fail("there is no home directory to keep the systemd user units in");
    }
    if (context.program.empty() || !context.program.is_absolute()) {
        return fail("the absolute path of this program is not known");
    }
    Expected<std::string> service = serviceText(context.program, fs::absolute(dataHome), options);
    if (!service) {
        return fail(service.error());
    }
    std::optional<std::string> serve;
    if (options.listen && options.tokenFile) {
        // Refused now rather than by the unit later, where nobody reads the sentence.
        if (Expected<BearerToken::ListenAddress> listen = BearerToken::parseListen(*options.listen);
            !listen) {
            return fail(listen.error());
        }
        if (Expected<std::string> token = BearerToken::read(*options.tokenFile); !token) {
            return fail(token.error());
        }
        Expected<std::string> text =
            serveText(context.program, fs::absolute(dataHome), *options.listen, *options.tokenFile);
        if (!text) {
            return fail(text.error());
        }
        serve = std::move(text).value();
    }
    Expected<Systemctl> systemctl = findSystemctl(context);
    if (!systemctl) {
        return fail(systemctl.error());
    }
    if (Expected<void> reached = systemctl->reachable(); !reached) {
        return fail(reached.error());
    }

    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return fail("cannot create " + directory.string() + ": " + error.message());
    }
    std::vector<std::pair<fs::path, std::string>> units = {{directory / serviceName, *service},
                                                           {directory / timerName, timerText()}};
    if (serve) {
        units.emplace_back(directory / serveName, *serve);
    }
    std::vector<Previous> previous;
    for (const auto& [file, text] : units) {
        previous.push_back(
            {file, ProtectionFiles::readFile(file, ProtectionFiles::maxSideFileBytes)});
    }
    // The service first: a timer is only ever written beside the unit it starts.
    for (const auto& [file, text] : units) {
        if (Expected<void> written = StateStore::writeAtomically(file, text); !written) {
            restore(previous);
            err << "vorlix: " << written.error() << "\n";
            return 1;
        }
    }
    // The restart puts a running agent of the earlier units (or the earlier kind) on the new ones.
    std::vector<std::vector<std::string>> steps = {
        {"daemon-reload"}, {"enable", "--now", timerName}, {"restart", serviceName}};
    if (serve) {
        steps.push_back({"enable", serveName});
        // A serving unit of an earlier install moves to the new settings.
        steps.push_back({"restart", serveName});
    }
    for (const std::vector<std::string>& step : steps) {
        if (Expected<void> done = systemctl->run(step); !done) {
            restore(previous);
            (void)systemctl->run({"daemon-reload"});
            return fail(done.error() + "; the earlier units are back in place");
        }
    }
    // Installing without the listening unit takes an earlier one away.
    std::error_code gone;
    if (!serve && fs::exists(directory / serveName, gone)) {
        (void)systemctl->run({"disable", "--now", serveName});
        fs::remove(directory / serveName, gone);
        (void)systemctl->run({"daemon-reload"});
    }
    out << "Background checks installed: " << serviceName << " runs `" << context.program.string()
        << " watch" << (observeOnly ? " --dry-run" : "")
        << (options.textfile ? " --textfile " + options.textfile->string() : "")
        << "`, a check within seconds of pressure and at least every minute"
        << (observeOnly ? ", observing only" : "") << ". Units in " << directory.string() << ".\n";
    if (serve) {
        out << serveName << " serves the dashboard and /metrics on " << *options.listen
            << " to requests with the bearer token.\n";
    }
    return 0;
}

int remove(const Context& context, bool strict, std::ostream& out, std::ostream& err) {
    std::vector<fs::path> files = InstallLayout::agentFiles(unitDirectory(context));
    if (!files.empty()) {
        files.push_back(unitDirectory(context) / serveName);
    }
    bool present = false;
    for (const fs::path& file : files) {
        std::error_code error;
        present = present || fs::symlink_status(file, error).type() != fs::file_type::not_found;
    }
    if (!present) {
        out << "No background agent is installed.\n";
        return 0;
    }

    std::vector<std::string> problems;
    // The manager, when it can be told; otherwise the files still go and the user is told why.
    std::optional<Systemctl> systemctl;
    if (Expected<Systemctl> found = findSystemctl(context); !found) {
        problems.push_back(found.error());
    } else if (Expected<void> reached = found->reachable(); !reached) {
        problems.push_back(reached.error());
    } else {
        systemctl = std::move(found).value();
    }
    if (systemctl) {
        if (Expected<void> disabled = systemctl->run({"disable", "--now", timerName}); !disabled) {
            problems.push_back(disabled.error());
        }
        // A service that is not loaded cannot be stopped and need not be: the result is moot.
        (void)systemctl->run({"stop", serviceName});
        std::error_code error;
        if (fs::exists(unitDirectory(context) / serveName, error)) {
            (void)systemctl->run({"disable", "--now", serveName});
        }
    }
    for (const fs::path& file : files) {
        std::error_code error;
        fs::remove(file, error);
        if (error) {
            err << "vorlix: Cannot remove " << file.string() << ": " << error.message() << ".\n";
            return 1;
        }
    }
    if (systemctl) {
        if (Expected<void> reloaded = systemctl->run({"daemon-reload"}); !reloaded) {
            problems.push_back(reloaded.error());
        }
    }
    if (problems.empty()) {
        out << "Background checks removed.\n";
        return 0;
    }
    std::string sentence = "The background agent's files are removed, but the service manager "
                           "could not be told: ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        sentence += (i > 0 ? "; " : "") + problems[i];
    }
    sentence += ". A check may still start until the next login.";
    if (strict) {
        err << "vorlix: " << sentence << "\n";
        return 1;
    }
    out << sentence << "\n";
    return 0;
}

} // namespace vorlix::checker::Agent
