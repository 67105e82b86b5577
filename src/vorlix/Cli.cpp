/*
 * Takes one `vorlix` command from its arguments to an exit status. A static table has a row for
 * each command with its name, help texts, accepted options and action, and the help, the parser
 * and the dispatch all read that table. run() finds the row, parse() turns the remaining arguments
 * into an Invocation, the data home is resolved and, unless the command is `status` or `serve`,
 * checked for its owner, and then the action runs. An exception from the action becomes a failure
 * status, after an attempt to release held processes when the command was `check` or `watch`.
 */
#include "vorlix/Cli.hpp"

#include "VorlixCore/system/TestSeams.hpp"

#include "VorlixCore/state/DataHome.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "vorlix/CommandSupport.hpp"
#include "vorlix/Protection.hpp"
#include "vorlix/Status.hpp"
#include "vorlix/Uninstall.hpp"
#include "vorlix/agent/Agent.hpp"
#include "vorlix/agent/Textfile.hpp"
#include "vorlix/check/Check.hpp"
#include "vorlix/dashboard/Metrics.hpp"
#include "vorlix/dashboard/Serve.hpp"
#include "vorlix/ease/Quarantine.hpp"
#include "vorlix/unload/Unload.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlix::checker::Cli {
namespace {

namespace fs = std::filesystem;

// What a command was given besides its name.
struct Invocation {
    // Options without a value, stored as typed with their dashes. It is a set, so giving
    // `--dry-run` twice means the same as giving it once.
    std::set<std::string> flags;
    // Options that take a value ("--listen ADDR:PORT" or "--listen=ADDR:PORT").
    std::map<std::string, std::string> values;
    // quarantine ack's entry id.
    std::string id;

    // Returns a copy of the option's value, or none when it was not given. parse() refuses empty
    // values, so a value found here has at least one character.
    std::optional<std::string> value(const std::string& option) const {
        auto found = values.find(option);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

using Action = std::function<int(const Context&, const fs::path& dataHome, const Invocation&,
                                 std::ostream& out, std::ostream& err)>;

// The string views must point at text that outlives the table; the rows use string literals.
// `synopsis` leaves out the program's name because the help and the usage sentences put "vorlix "
// in front of it.
struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view summary;
    std::string_view details;
    std::vector<std::string_view> flags;
    Action action;
    // Last and with a default, so that rows whose command takes no valued option can leave it out.
    // An option belongs either here or in `flags`: parse() looks here first and would then demand
    // a value.
    std::vector<std::string_view> valueOptions{};
};

// The figures of /metrics as a node_exporter textfile, rewritten at the agent's own cadence.
int watchWithTextfile(const Context& context, const fs::path& dataHome, bool observeOnly,
                      const fs::path& directory, std::ostream& err, const fs::path& pressure) {
    std::error_code error;
    // The error_code overload does not throw: a path that is missing, cannot be examined or is no
    // directory ends in the same sentence, before any checking starts.
    if (!fs::is_directory(directory, error)) {
        err << "vorlix watch: the textfile directory " << directory.string()
            << " does not exist.\n";
        return exitFailure;
    }
    const fs::path launchAgents =
        InstallLayout::launchAgentsDirectory(context.environment, context.home);
    // The callback keeps references to `context`, `dataHome` and `launchAgents`. `launchAgents` is
    // declared before the writer and so is destroyed after it; keep that order.
    Textfile::Writer writer(
        directory,
        [&] {
            return Metrics::render(
                Metrics::gather(dataHome, launchAgents, context.now(), HostInfo::system()),
                Metrics::Format::text);
        },
        std::chrono::seconds(5), err);
    // The writer has to stay in scope for as long as watch() runs, and goes away when watch()
    // returns or throws.
    return Check::watch(dataHome, {observeOnly}, err, pressure);
}

// Root writing into another user's data home would leave files that user can no longer replace
// (the state directory, its lock): every later check of theirs would fail. The owner of the data
// home, or of the nearest directory above it that exists, is whose it is. A sentence when
// refused.
Expected<void> mayWriteDataHome(const fs::path& dataHome) {
    // The effective user counts, which is root under sudo as well. For anyone else there is
    // nothing to refuse here, and the file permissions decide.
    if (::geteuid() != 0) {
        return {};
    }
    // Made absolute so that climbing through the parents ends at the root directory; the parents
    // of a relative path would end in an empty path instead.
    fs::path probe = fs::absolute(dataHome);
    struct stat info {};
    // Climbs until stat() succeeds. With /home/u/.local/share/vorlix not yet made, it asks for
    // /home/u/.local/share next, whose owner would also be locked out of a directory that root
    // creates inside it. stat() follows links, so the owner of a link's target is what counts.
    while (::stat(probe.c_str(), &info) != 0) {
        // The root directory has no relative part and is its own parent, so without this stop a
        // failing stat() there would loop forever.
        if (!probe.has_relative_path()) {
            return {};
        }
        probe = probe.parent_path();
    }
    // What already belongs to root takes nothing away from another user, so root may go on.
    if (info.st_uid == 0) {
        return {};
    }
    // The number stands in when the user database has no entry for it, giving for example "user
    // 1001". getpwuid() returns storage that a later call may overwrite, so the name is copied at
    // once.
    std::string owner = "user " + std::to_string(info.st_uid);
    if (const passwd* entry = ::getpwuid(info.st_uid); entry != nullptr && entry->pw_name) {
        owner = entry->pw_name;
    }
    return Unexpected("Refusing to run as root on the data home " + dataHome.string() +
                      ", which belongs to " + owner +
                      ": files written as root there would lock them out. Run it as " + owner +
                      " (without sudo).");
}

// Releases, removes the agent, then releases again. The exit status is the one from Agent::remove
// only when both releases succeeded; otherwise it is a failure, even if the agent is gone.
int removeAgent(const Context& context, const fs::path& dataHome, std::ostream& out,
                std::ostream& err) {
    // Without a state directory nothing is held, and taking the lock would make one.
    std::error_code error;
    if (!fs::exists(StateStore::stateDirectory(dataHome), error)) {
        return Agent::remove(context, true, out, err);
    }
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    // Giving up here leaves the agent installed: removing it while held processes could not be
    // released might leave them without anything to let them continue.
    if (!lock) {
        return exitFailure;
    }
    bool released = CommandSupport::releaseAll(dataHome, context.now(), out, err);
    // The agent's own stop lets go under the same lock (its last step, then `vorlix release`
    // after it): holding the lock while stopping it would only make both wait.
    lock.reset();
    const int removed = Agent::remove(context, true, out, err);
    // Whatever a last step of the agent eased between the two is let go too.
    lock = CommandSupport::lock(dataHome, err);
    // The earlier result comes last in the chain on purpose: && stops at the first false, so
    // putting it in front would skip the second release just when the first one had failed. A
    // failed first pass still counts after a good second one, and a lock that could not be taken
    // again counts as a failure too.
    released = lock && CommandSupport::releaseAll(dataHome, context.now(), out, err) && released;
    return released ? removed : exitFailure;
}

// Built on the first call and kept for the life of the program, so iterators from separate calls
// belong to the same vector and may be compared, as run() does. The order of the rows is the order
// in the help, and names must differ because the lookup stops at the first match.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"check",
         "check [--dry-run]",
         "Measure once, ease the AI servers under overload, record.",
         "One check, then it ends: one decision step of the background agent. With --dry-run it\n"
         "measures, decides and records, but never acts on a process (observe only).",
         {"--dry-run"},
         [](const Context&, const fs::path& dataHome, const Invocation& given, std::ostream&,
            std::ostream& err) {
             return Check::run(dataHome, {given.flags.count("--dry-run") > 0}, err);
         }},
        {"watch",
         "watch [--dry-run] [--textfile DIR]",
         "Check every few seconds until stopped (the background agent).",
         "What the background agent runs. Where the kernel takes pressure triggers it sleeps\n"
         "until CPU or memory pressure is reported, then looks every second while an overload\n"
         "builds; elsewhere it takes a decision step every 5 s. It reads only the pressure and\n"
         "load figures while they stay below the hot mark, takes a full check when they reach\n"
         "it, every 5 s while anything is eased, and at least every minute. Lets every hold go\n"
         "when it stops (SIGTERM, SIGINT, SIGHUP). With --dry-run it only observes. With\n"
         "--textfile DIR it also keeps DIR/vorlix.prom, the figures of `vorlix serve`'s\n"
         "/metrics, for node_exporter's textfile collector (rewritten whole every 5 s).",
         {"--dry-run"},
         [](const Context& context, const fs::path& dataHome, const Invocation& given,
            std::ostream&, std::ostream& err) {
             const bool observeOnly = given.flags.count("--dry-run") > 0;
             fs::path pressure = "/proc/pressure";
             if constexpr (TestSeams::enabled) {
                 // Lets a test point the watch at a directory of its own. An empty variable counts
                 // as unset, and a build with the test seams off does not look at the variable at
                 // all.
                 if (auto named = context.environment.find("VORLIX_PRESSURE_DIR");
                     named != context.environment.end() && !named->second.empty()) {
                     pressure = named->second;
                 }
             }
             if (std::optional<std::string> directory = given.value("--textfile")) {
                 return watchWithTextfile(context, dataHome, observeOnly, *directory, err,
                                          pressure);
             }
             return Check::watch(dataHome, {observeOnly}, err, pressure);
         },
         {"--textfile"}},
        {"enable",
         "enable",
         "Turn protection on.",
         "Clears the switch in state/managed.json, so the checks ease the AI servers again.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation&, std::ostream& out,
            std::ostream& err) { return Protection::enable(context, dataHome, out, err); }},
        {"disable",
         "disable",
         "Let held processes continue; turn protection off.",
         "Records the time in state/managed.json. The checks go on measuring, but ease nothing.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation&, std::ostream& out,
            std::ostream& err) { return Protection::disable(context, dataHome, out, err); }},
        {"release",
         "release",
         "Let held processes continue; leave protection as it is.",
         "Thaws or continues every held process and gives slowed ones their priority back. The\n"
         "agent's stop runs it, so nothing stays held after logout.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation&, std::ostream& out,
            std::ostream& err) { return Protection::release(context, dataHome, out, err); }},
        {"install-agent",
         "install-agent [--dry-run] [--textfile DIR] [--listen ADDR:PORT --token-file FILE]",
         "Check every few seconds (a systemd user service and its timer).",
         "Writes the units into the systemd user unit directory, enables the timer that starts\n"
         "the resident `vorlix watch` at login (and again should it end), and starts it. With\n"
         "--dry-run the checks only observe. Installing again replaces the agent. Needs a user\n"
         "service manager (systemctl --user). --textfile DIR has the agent keep a node_exporter\n"
         "textfile there; --listen with --token-file also enables a second unit that runs\n"
         "`vorlix serve --listen ADDR:PORT --token-file FILE` for a Prometheus elsewhere.",
         {"--dry-run"},
         [](const Context& context, const fs::path& dataHome, const Invocation& given,
            std::ostream& out, std::ostream& err) {
             Agent::InstallOptions options;
             options.observeOnly = given.flags.count("--dry-run") > 0;
             options.textfile = given.value("--textfile");
             options.listen = given.value("--listen");
             // The path ends up in a unit that the service manager starts later, not from the
             // current directory. A relative path therefore has to be resolved now, against the
             // directory the user typed it in.
             if (std::optional<std::string> file = given.value("--token-file")) {
                 options.tokenFile = fs::absolute(*file);
             }
             // Comparing the two presences refuses exactly the cases where one is given without
             // the other; both together or neither pass. It comes before the install, so a refused
             // command leaves the present agent as it was.
             if (options.listen.has_value() != options.tokenFile.has_value()) {
                 err << "vorlix install-agent: --listen and --token-file go together: another "
                        "address than the loopback is served only with a bearer token.\n";
                 return exitUsage;
             }
             // Resolved for the same reason as the token file: the resident watch will not share
             // this shell's directory.
             if (options.textfile) {
                 options.textfile = fs::absolute(*options.textfile);
             }
             return Agent::install(context, dataHome, options, out, err);
         },
         {"--textfile", "--listen", "--token-file"}},
        {"remove-agent",
         "remove-agent",
         "Let held processes continue; remove the checks.",
         "Disables and stops the timer and the service, and removes both units. Succeeds when\n"
         "there is no agent.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation&, std::ostream& out,
            std::ostream& err) { return removeAgent(context, dataHome, out, err); }},
        {"quarantine",
         "quarantine ack ID",
         "Mark one set-aside entry acknowledged.",
         "ID is taken as it is, even when it begins with \"-\". An ID that no entry has is an\n"
         "error.",
         {},
         [](const Context&, const fs::path& dataHome, const Invocation& given, std::ostream& out,
            std::ostream& err) { return Quarantine::acknowledge(dataHome, given.id, out, err); }},
        {"status",
         "status",
         "Summarize protection and the last check.",
         "Reads the state files and the agent; changes nothing.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation&, std::ostream& out,
            std::ostream&) { return Status::print(context, dataHome, out); }},
        {"uninstall",
         "uninstall --yes",
         "Remove the agent; archive, then remove the checker's files.",
         "Lets held processes continue, removes the agent, writes the checker's files of the data\n"
         "home into vorlix-data-YYYY-MM-DD-HHMMSS.tar.gz next to it, checks that it lists every\n"
         "one, and only then removes them. Other files stay and keep the folder; any failure\n"
         "keeps the data.",
         {"--yes"},
         [](const Context& context, const fs::path& dataHome, const Invocation& given,
            std::ostream& out, std::ostream& err) {
             // parse() treats flags as optional, so a bare `vorlix uninstall` gets this far, and
             // the demand for consent has to be made here, before anything is archived or removed.
             if (!given.flags.count("--yes")) {
                 err << "vorlix uninstall: refusing without --yes, because it removes the "
                        "checker's files (after archiving them). Usage: vorlix uninstall --yes\n";
                 return exitUsage;
             }
             return Uninstall::run(context, dataHome, out, err);
         }},
        {"serve",
         "serve [--listen ADDR:PORT --token-file FILE]",
         "The read-only live dashboard on 127.0.0.1:8280.",
         "Serves the page at http://127.0.0.1:8280 and the status at /api/status, on the\n"
         "loopback interface only, until Ctrl-C or SIGTERM, or until nobody has asked it anything\n"
         "for ten minutes. VORLIX_DASHBOARD_PORT moves it to another port (0: any free port,\n"
         "printed at start). /metrics has the figures for Prometheus. With --listen it serves\n"
         "that IPv4 address instead, only to requests with the bearer token of FILE (a file\n"
         "only this user may read), and stays until stopped.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation& given,
            std::ostream& out, std::ostream& err) {
             Serve::Options options;
             options.listen = given.value("--listen");
             if (std::optional<std::string> file = given.value("--token-file")) {
                 // Kept as typed, unlike in install-agent, because the path is meant for this very
                 // process and not for a unit started from elsewhere.
                 options.tokenFile = *file;
             }
             return Serve::run(context, dataHome, options, out, err);
         },
         {"--listen", "--token-file"}},
        {"unload-listed",
         "unload-listed",
         "Ask the running AI servers to drop their loaded models.",
         "Frees the memory the models hold; no server is stopped. Ollama (OLLAMA_HOST, else\n"
         "127.0.0.1:11434) and a llama-server router unload each loaded model, LM Studio through\n"
         "lms unload --all; the MLX LM server cannot unload and is only reported. A held server\n"
         "is let continue first so that it can answer. One line per server; exit 1 only when\n"
         "servers run and none could be reached.",
         {},
         [](const Context& context, const fs::path& dataHome, const Invocation&, std::ostream& out,
            std::ostream& err) { return Unload::run(context, dataHome, out, err); }},
    };
    return table;
}

// Matches the whole argument, so `help` without dashes is not help: as a first argument it is
// looked up as a command and reported as unknown.
bool isHelp(std::string_view argument) {
    return argument == "-h" || argument == "--help";
}

void printOverview(std::ostream& out) {
    out << "Usage: vorlix <command> [options]\n"
           "\n"
           "The Vorlix checker keeps this machine usable while local AI servers run on it.\n"
           "\n"
           "Commands:\n";
    // Summaries start after 30 columns: two spaces, then the synopsis padded to 28. "check
    // [--dry-run]" has 17 characters and gets 11 spaces. From 26 characters on, the summary moves
    // to the next line behind 30 spaces, which also keeps the unsigned subtraction from wrapping
    // round for a synopsis longer than 28.
    for (const Command& command : commands()) {
        // A synopsis too long for the column puts its summary under it.
        out << "  " << command.synopsis
            << (command.synopsis.size() < 26 ? std::string(28 - command.synopsis.size(), ' ')
                                             : "\n" + std::string(30, ' '))
            << command.summary << "\n";
    }
    out << "\n"
           "Options: -h, --help (also after a command); --version\n"
           "\n"
           "The data home is $VORLIX_HOME (or $VORLIK_HOME), else $XDG_DATA_HOME/vorlix\n"
           "(~/.local/share/vorlix).\n";
}

void printCommandHelp(const Command& command, std::ostream& out) {
    out << "Usage: vorlix " << command.synopsis << "\n\n"
        << command.summary << "\n"
        << command.details << "\n";
}

// `sentence` comes without its full stop, since the usage follows one added here: `vorlix check:
// unknown option "-x". Usage: vorlix check [--dry-run] ...`. parse() ignores the returned status
// and reports the error by returning none, which run() turns into the same status.
int usageError(std::string_view context, const std::string& sentence, std::string_view usage,
               std::ostream& err) {
    err << context << ": " << sentence << ". Usage: vorlix " << usage
        << " (vorlix --help lists the commands)\n";
    return exitUsage;
}

// The arguments after the command's name; none after the usage sentence (or after the help,
// with `helped` set).
std::optional<Invocation> parse(const Command& command, const std::vector<std::string>& rest,
                                bool& helped, std::ostream& out, std::ostream& err) {
    const std::string context = "vorlix " + std::string(command.name);
    Invocation given;
    // Read by position, not by option, and returned before the general loops below. Help is
    // recognized only as the sole argument, so `quarantine ack --help` means the entry whose id is
    // "--help".
    if (command.name == "quarantine") {
        // The id is whatever follows "ack", so an id that looks like an option stays an id.
        if (rest.size() == 1 && isHelp(rest[0])) {
            printCommandHelp(command, out);
            helped = true;
            return std::nullopt;
        }
        if (rest.empty() || rest[0] != "ack") {
            usageError(context,
                       rest.empty() ? "needs ack and an entry id"
                                    : "unknown subcommand \"" + rest[0] + "\"",
                       command.synopsis, err);
            return std::nullopt;
        }
        // The first argument is known to be "ack" by now, so the size is at least 1: exactly 1
        // means that the id is missing, 3 or more that there are too many.
        if (rest.size() != 2) {
            usageError(context,
                       rest.size() < 2 ? "needs the id of a set-aside entry"
                                       : "takes exactly one id",
                       command.synopsis, err);
            return std::nullopt;
        }
        given.id = rest[1];
        return given;
    }
    // A separate pass before anything is judged, so help wins over mistakes elsewhere: `vorlix
    // check --bogus --help` prints the help and succeeds. It also wins in the place of a value, as
    // in `--textfile -h`.
    for (const std::string& argument : rest) {
        if (isHelp(argument)) {
            printCommandHelp(command, out);
            helped = true;
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& argument = rest[i];
        const std::size_t equals = argument.find('=');
        // Cut at the first "=", so `--textfile=/a=b` gives the option `--textfile` and the value
        // "/a=b". Without a "=", `equals` is npos and substr() returns the whole argument.
        const std::string option = argument.substr(0, equals);
        if (std::find(command.valueOptions.begin(), command.valueOptions.end(), option) !=
            command.valueOptions.end()) {
            // In the separate form the value is the next argument, so the option must not be the
            // last one. This check is what makes reading `rest[++i]` below stay within the vector.
            if (equals == std::string::npos && i + 1 >= rest.size()) {
                usageError(context, option + " needs a value", command.synopsis, err);
                return std::nullopt;
            }
            // Advancing `i` uses up the value, so the loop does not judge it as an argument of its
            // own. It is taken even if it looks like an option: `--textfile --dry-run` names a
            // directory "--dry-run" and does not set the flag.
            std::string value =
                equals == std::string::npos ? rest[++i] : argument.substr(equals + 1);
            // `--listen=` counts as a missing value. A repeated option is refused instead of
            // letting the first or the last one win silently.
            if (value.empty() || given.values.count(option) > 0) {
                usageError(context,
                           value.empty() ? option + " needs a value"
                                         : option + " is given more than once",
                           command.synopsis, err);
                return std::nullopt;
            }
            given.values[option] = std::move(value);
        } else if (std::find(command.flags.begin(), command.flags.end(), argument) !=
                   command.flags.end()) {
            // Flags are compared with the whole argument, not with the part before "=", so
            // `--dry-run=yes` does not match and is reported as an unknown option.
            given.flags.insert(argument);
        } else if (!argument.empty() && argument[0] == '-') {
            // A lone "-" also ends up here. An empty argument does not, and is reported as
            // unexpected by the next branch.
            usageError(context, "unknown option \"" + argument + "\"", command.synopsis, err);
            return std::nullopt;
        } else {
            usageError(context, "unexpected argument \"" + argument + "\"", command.synopsis, err);
            return std::nullopt;
        }
    }
    return given;
}

} // namespace

// Help, the version and usage errors are settled before the data home is looked up, so they work
// even where neither VORLIX_HOME nor HOME is set.
int run(const std::vector<std::string>& arguments, const Context& context, std::ostream& out,
        std::ostream& err) {
    if (arguments.empty()) {
        err << "vorlix: a command is needed. Usage: vorlix <command> [options] "
               "(vorlix --help lists the commands)\n";
        return exitUsage;
    }
    const std::string& name = arguments[0];
    if (isHelp(name)) {
        printOverview(out);
        return exitSuccess;
    }
    if (name == "--version") {
        out << "vorlix " << VORLIX_VERSION << "\n";
        return exitSuccess;
    }
    auto command = std::find_if(commands().begin(), commands().end(),
                                [&](const Command& c) { return c.name == name; });
    if (command == commands().end()) {
        err << "vorlix: unknown " << (name.starts_with("-") ? "option" : "command") << " \"" << name
            << "\". Usage: vorlix <command> [options] (vorlix --help lists the commands)\n";
        return exitUsage;
    }
    // parse() returns none both after printing help and after a usage error; this flag tells the
    // two apart, so that asking for help exits with 0 and a mistake with 2.
    bool helped = false;
    std::optional<Invocation> given =
        parse(*command, std::vector<std::string>(arguments.begin() + 1, arguments.end()), helped,
              out, err);
    if (!given) {
        return helped ? exitSuccess : exitUsage;
    }
    const fs::path dataHome = DataHome::forChecker(context.environment, context.home);
    // Checked before the owner test and the action, because both build on this path and an empty
    // one names no place.
    if (dataHome.empty()) {
        err << "vorlix: There is no data home: set VORLIX_HOME, or HOME so that "
               "~/.local/share/vorlix can be used.\n";
        return exitFailure;
    }
    // The two exempt commands present themselves as read-only, so root may use them on another
    // user's data home. The test names the exceptions, so a newly added command is checked unless
    // it is listed here.
    if (command->name != "status" && command->name != "serve") {
        if (Expected<void> allowed = mayWriteDataHome(dataHome); !allowed) {
            err << "vorlix: " << allowed.error() << "\n";
            return exitFailure;
        }
    }
    try {
        // A failure that the action reports by its status is passed on unchanged; the handler
        // below, with its release of held processes, is for exceptions.
        return command->action(context, dataHome, *given, out, err);
    } catch (const std::exception& failure) {
        // Memory ran out mid-check, or the like: whatever the command was doing is cut off, its
        // state lock already let go by the unwinding. A check that dies leaves nothing held
        // without a check to watch over it: it lets every hold go, as a stopping agent does.
        const bool checks = command->name == "check" || command->name == "watch";
        err << "vorlix: " << name << " stopped by an unexpected failure (" << failure.what() << ")"
            << (checks ? "; letting every held process continue" : "") << ".\n";
        if (checks) {
            // An exception thrown inside a handler is not caught by the same try, so the release
            // needs its own; otherwise a second failure, likely when memory is short, would leave
            // run() without a status.
            try {
                if (!Check::releaseAll(dataHome, context.now(), out, err)) {
                    err << "vorlix: Some processes may still be held; `vorlix release` lets "
                           "them continue.\n";
                }
            } catch (const std::exception& again) {
                err << "vorlix: Could not let the held processes continue (" << again.what()
                    << "); `vorlix release` does.\n";
            }
        }
        // The command was cut short, so it counts as failed even when every hold could be
        // released.
        return exitFailure;
    }
}

} // namespace vorlix::checker::Cli
