/*
 * Carries out one ACTION:UNIT order on a systemd service and records what it changed, so that it
 * can be undone. run hands the text to Helper::instance, which parses it, checks the unit, takes
 * the lock and reads the unit's record before it calls the method for the action. Slowing and
 * freezing are put on record first, then done, then confirmed by reading the state back; the
 * record goes only once the undo is confirmed. Two transient timers, a renewable lease and a fixed
 * cap, start this program again with thaw, so a hold ends even if nobody asks.
 */
#include "vorlix/easehelper/EaseHelper.hpp"

#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/TestSeams.hpp"
#include "vorlix/ease/Answer.hpp"
#include "vorlix/ease/HoldPolicy.hpp"
#include "vorlix/ease/SystemHelper.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vorlix::checker::EaseHelper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using SystemHelper::Action;

constexpr std::string_view serviceSuffix = ".service";
// Values systemctl shows for a weight nobody set: older managers print the invalid weight,
// newer ones "[not set]". Either is given back as "", the unit's default.
constexpr std::array<std::string_view, 3> unsetWeights = {"", "[not set]", "18446744073709551615"};
// What slowing sets. Never recorded as the value to give back: a record lost while the unit
// was slowed would otherwise make the next slow keep the unit at 1 for good.
constexpr std::string_view lowestWeight = "1";

// Cuts by length without looking, so the unit must end in ".service", as parseInstance makes it:
// "ollama.service" gives "ollama".
std::string stemOf(const std::string& unit) {
    return unit.substr(0, unit.size() - serviceSuffix.size());
}

// Brings the forms of an unset weight to "", so that a recorded and a read-back value compare
// equal whichever form the manager prints. "100" stays "100".
std::string normalWeight(const std::string& shown) {
    for (std::string_view unset : unsetWeights) {
        if (shown == unset) {
            return "";
        }
    }
    return shown;
}

// One question or order to the system manager, bounded.
class Manager {
public:
    explicit Manager(const Setup& setup) : setup_(setup) {}

    // `stream` picks what is captured: show takes the output alone, so that warnings on the error
    // stream do not mix with the property lines.
    Subprocess::Result
    systemctl(std::vector<std::string> arguments,
              Subprocess::Options::Stream stream = Subprocess::Options::Stream::both) const {
        arguments.insert(arguments.begin(), {"--system", "--no-ask-password"});
        Subprocess::Options options;
        options.environment = setup_.childEnvironment;
        options.timeout = setup_.timeout;
        options.capturedStream = stream;
        return Subprocess::run(setup_.systemctl.string(), arguments, options);
    }

    // The properties as "systemctl show -p" prints them; none when the manager did not answer
    // or left one out.
    std::optional<std::map<std::string, std::string>>
    show(const std::string& unit, const std::vector<std::string>& names) const {
        std::string joined;
        for (const std::string& name : names) {
            joined += (joined.empty() ? "" : ",") + name;
        }
        Subprocess::Result r =
            systemctl({"show", "-p", joined, "--", unit}, Subprocess::Options::Stream::output);
        if (!r.succeeded()) {
            return std::nullopt;
        }
        std::map<std::string, std::string> values;
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            // Split at the first equals sign, so a value may hold further ones.
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) {
                values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        // One missing name makes the whole question unanswered. Callers can therefore index the
        // map with each name they asked for.
        for (const std::string& name : names) {
            if (!values.count(name)) {
                return std::nullopt;
            }
        }
        return values;
    }

    std::optional<std::string> property(const std::string& unit, const std::string& name) const {
        auto values = show(unit, {name});
        if (!values) {
            return std::nullopt;
        }
        // The entry is there, since show has checked for the name; [] does not add an empty one.
        return (*values)[name];
    }

    // A transient timer NAME.timer that runs this program's thaw of the unit after `after`,
    // replacing a pending one of that name.
    bool arm(const std::string& name, std::chrono::seconds after, const std::string& unit,
             const std::string& why) const {
        // systemd-run needs the name to be free: the stop removes a pending timer, and
        // reset-failed clears a failed unit still loaded under it. The first time there is nothing
        // to clear, so neither result matters.
        disarm(name);
        systemctl({"reset-failed", "--", name + ".timer", name + ".service"});
        // --collect lets systemd unload the units even after a failure, which frees the name for
        // the next arming. A time of zero or less is raised to one second, so a hold that is
        // already due still gets its thaw.
        std::vector<std::string> arguments = {
            "--system",
            "--no-ask-password",
            "--collect",
            "--unit=" + name,
            "--on-active=" + std::to_string(std::max<long long>(after.count(), 1)) + "s",
            "--timer-property=AccuracySec=1s",
            "--description=vorlix: let " + unit + " go (" + why + ")"};
        // A transient service starts with the manager's environment and not with this one, so the
        // variables it needs are handed over one by one.
        for (const auto& [key, value] : setup_.childEnvironment) {
            if (key != "PATH") {
                arguments.push_back("--setenv=" + key + "=" + value);
            }
        }
        // For ollama.service the timer runs this program with "thaw:ollama", the same order a
        // caller would give.
        arguments.insert(arguments.end(), {"--", setup_.self.string(), "thaw:" + stemOf(unit)});
        Subprocess::Options options;
        options.environment = setup_.childEnvironment;
        options.timeout = setup_.timeout;
        options.capturedStream = Subprocess::Options::Stream::both;
        return Subprocess::run(setup_.systemdRun.string(), arguments, options).succeeded();
    }

    // Only the timer: its service may be this very thaw, which must finish.
    bool disarm(const std::string& name) const {
        return systemctl({"stop", "--", name + ".timer"}).succeeded();
    }

private:
    // Held by reference, so the setup must outlive this object. run keeps it alive for the whole
    // call.
    const Setup& setup_;
};

// One name for each unit, so that arming a lease again replaces the one pending.
std::string leaseTimer(const std::string& unit) {
    return "vorlix-ease-lease-" + stemOf(unit);
}

// Kept apart from the lease's name: a renewal can then replace the lease without moving the cap.
std::string capTimer(const std::string& unit) {
    return "vorlix-ease-cap-" + stemOf(unit);
}

// What the helper did to one unit, kept until the undo is confirmed.
struct Record {
    std::string unit{};
    // The weights to give back ("" = the unit's default); none while not slowed.
    std::optional<std::string> cpuWeight{};
    // Set and cleared together with cpuWeight. slowed() looks at cpuWeight alone, yet toJson and
    // putWeightsBack read both.
    std::optional<std::string> ioWeight{};
    bool frozen = false;
    // "freezer" (the manager froze the unit) or "signal" (the helper stopped its processes).
    std::string frozenBy{};
    // Seconds since the epoch. The cap is counted from here, so renewing does not push it back.
    long long frozenAt = 0;
    // The processes stopped by signal: pid and start time, so a reused pid is never continued.
    std::vector<std::pair<pid_t, std::uint64_t>> stopped{};

    bool slowed() const { return cpuWeight.has_value(); }
    // Nothing is left to undo, and saveOrDrop then removes the file.
    bool empty() const { return !slowed() && !frozen; }
};

// The "weights" and "frozen" parts are written only while they apply, and fromJson takes their
// presence as the flag. Weights that were at the default are written as empty strings, which is
// not the same as leaving the part out.
nlohmann::json toJson(const Record& record) {
    nlohmann::json j = {{"unit", record.unit}};
    if (record.slowed()) {
        j["weights"] = {{"CPUWeight", *record.cpuWeight}, {"IOWeight", *record.ioWeight}};
    }
    if (record.frozen) {
        nlohmann::json stopped = nlohmann::json::array();
        for (const auto& [pid, start] : record.stopped) {
            stopped.push_back({{"pid", pid}, {"start", start}});
        }
        j["frozen"] = {{"by", record.frozenBy}, {"at", record.frozenAt}, {"stopped", stopped}};
    }
    return j;
}

// A missing key or a wrong type throws inside at() or get() and comes out as none, so a record
// that is only half readable is not acted on.
std::optional<Record> fromJson(const nlohmann::json& j) {
    try {
        Record record;
        record.unit = j.at("unit").get<std::string>();
        if (j.contains("weights")) {
            record.cpuWeight = j["weights"].at("CPUWeight").get<std::string>();
            record.ioWeight = j["weights"].at("IOWeight").get<std::string>();
        }
        if (j.contains("frozen")) {
            const nlohmann::json& f = j["frozen"];
            record.frozen = true;
            record.frozenBy = f.at("by").get<std::string>();
            record.frozenAt = f.at("at").get<long long>();
            for (const nlohmann::json& p : f.at("stopped")) {
                record.stopped.emplace_back(p.at("pid").get<pid_t>(),
                                            p.at("start").get<std::uint64_t>());
            }
            // stillFrozen and letGo take whatever is not "freezer" to be "signal", so another word
            // has to be turned away here.
            if (record.frozenBy != "freezer" && record.frozenBy != "signal") {
                return std::nullopt;
            }
        }
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Serves one run of the program. The methods for the actions rely on instance or undoAll having
// taken the lock and read the record first.
class Helper {
public:
    Helper(const Setup& setup, std::ostream& journal)
        : setup_(setup), journal_(journal), manager_(setup) {}

    // Closing the descriptor releases the lock, so it is held from openState to the end of the
    // object.
    ~Helper() {
        if (lockFd_ >= 0) {
            ::close(lockFd_);
        }
    }

    // Returns the exit status: 0 when the order is done or there was nothing to undo, 1 when it
    // was refused or failed.
    int instance(const std::string& text);
    int undoAll();

private:
    // One sentence for the journal.
    void say(const std::string& sentence) {
        journal_ << "vorlix-ease-helper: " << sentence << "\n";
    }

    // Lease and cap are reckoned from this clock, which a test can hold still through fixedNow.
    Clock::time_point now() const { return setup_.fixedNow.value_or(Clock::now()); }
    long long nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }

    bool served(const std::string& unit);
    bool openState();
    fs::path recordFile(const std::string& unit) const {
        return setup_.stateDirectory / (unit + ".json");
    }
    // none: no record; an error when the file is there but unreadable.
    bool readRecord(const std::string& unit, std::optional<Record>& record);
    bool writeRecord(const Record& record);
    bool saveOrDrop(const Record& record);

    std::vector<pid_t> processesOf(const std::string& controlGroup) const;
    bool listedServerIn(const std::vector<pid_t>& pids) const;
    std::optional<std::vector<pid_t>> runningProcesses(const std::string& unit,
                                                       const std::string& verb);

    int slow(const std::string& unit, std::optional<Record> record);
    int restore(const std::string& unit, std::optional<Record> record);
    int freeze(const std::string& unit, std::optional<Record> record);
    int thaw(const std::string& unit, std::optional<Record> record);
    int renew(const std::string& unit, std::optional<Record> record);

    bool armLease(const Record& record);
    bool putWeightsBack(Record& record);
    bool letGo(Record& record);
    // Unknown when the manager did not answer: then the hold is neither renewed nor dropped.
    Answer stillFrozen(const Record& record);

    const Setup& setup_;
    std::ostream& journal_;
    Manager manager_;
    int lockFd_ = -1;
};

// Built-in units need no file. Others must be named in the config file, one to a line, where blank
// lines and lines starting with # are skipped. If that file is missing or fails the check on its
// owner and mode, only the built-in units are served.
bool Helper::served(const std::string& unit) {
    const auto& builtIn = builtInUnits();
    if (std::find(builtIn.begin(), builtIn.end(), unit) != builtIn.end()) {
        return true;
    }
    struct stat info {};
    if (::lstat(setup_.configFile.c_str(), &info) != 0) {
        return false;
    }
    // lstat does not follow a symbolic link, so a link fails as not being a regular file. 022
    // stands for the write bits of group and others: mode 0644 passes, 0664 does not.
    if (!S_ISREG(info.st_mode) || info.st_uid != setup_.owner || (info.st_mode & 022) != 0) {
        say(setup_.configFile.string() +
            " is not read: only a regular file that root owns and only root may write is");
        return false;
    }
    std::ifstream in(setup_.configFile);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        // The carriage return is cut as well, for files with Windows line ends: "  a.service \r"
        // gives "a.service".
        const std::size_t end = line.find_last_not_of(" \t\r");
        const std::string name = line.substr(start, end - start + 1);
        // Used purely as a test of the name, and the action plays no part. A unit that cannot be
        // put in an instance could not be asked for either.
        if (!SystemHelper::instanceUnit(Action::thaw, name)) {
            say(setup_.configFile.string() + " names \"" + name +
                "\", which is not a plain .service name; left out");
            continue;
        }
        if (name == unit) {
            return true;
        }
    }
    return false;
}

// The records folder, the helper's alone, and its lock: one helper acts at a time, so a lease's
// thaw and an agent's renewal never cross.
bool Helper::openState() {
    const fs::path& dir = setup_.stateDirectory;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        say("cannot make the records folder " + dir.string() + ": " + std::strerror(errno));
        return false;
    }
    struct stat info {};
    // The records decide which weights are set and which processes are signalled, so nobody else
    // may be able to place one here. Mode 0700 passes and 0755 does not; a symbolic link is not
    // taken for a folder.
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != setup_.owner ||
        (info.st_mode & 077) != 0) {
        say("the records folder " + dir.string() +
            " is not a folder that only the helper's user may use; nothing changed");
        return false;
    }
    // The lock file stays in place after use. flock belongs to the open file, so a helper that
    // made a new file would not notice the lock held on the old one. O_CLOEXEC keeps the programs
    // started from here from inheriting the descriptor and holding the lock on.
    lockFd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        say("cannot open the lock in " + dir.string() + ": " + std::strerror(errno));
        return false;
    }
    // Well inside the agent's own wait for the step, so a stuck helper is told, not waited out.
    for (int i = 0; i < 160; ++i) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    say("another helper has held the lock for 8 s; nothing changed");
    return false;
}

// True with no record means there is none; false means trouble. The caller must keep the two
// apart, or it would write a new record over weights that are still to be given back.
bool Helper::readRecord(const std::string& unit, std::optional<Record>& record) {
    record.reset();
    std::ifstream in(recordFile(unit));
    if (!in) {
        std::error_code ec;
        // Only a file that is surely not there counts as no record. If the look itself fails, the
        // record may exist, and the run stops.
        if (!fs::exists(recordFile(unit), ec) && !ec) {
            return true;
        }
        say("cannot read the record " + recordFile(unit).string());
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With false as the last argument, bad text gives a discarded value and no exception; that is
    // not an object, so it ends as unreadable.
    nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    std::optional<Record> read = j.is_object() ? fromJson(j) : std::nullopt;
    // The unit named inside must match the file's name, since the undo acts on the one inside.
    if (!read || read->unit != unit) {
        say("the record " + recordFile(unit).string() +
            " is not one this helper wrote; left as it is, nothing changed");
        return false;
    }
    record = std::move(read);
    return true;
}

// Writes a temporary file in the same folder and renames it over the record. Whoever opens the
// record finds the old text or the new one whole, and a failed write leaves the old one in place.
bool Helper::writeRecord(const Record& record) {
    const fs::path file = recordFile(record.unit);
    const fs::path temporary = file.string() + ".tmp-" + std::to_string(::getpid());
    const std::string text = toJson(record).dump(2) + "\n";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    if (ok) {
        std::size_t done = 0;
        // write may take only part of the text, so the loop carries on from what is done. Zero or
        // an error ends it as a failure.
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
        // close stands first so that it runs even after a failed write. Its own failure counts
        // too, because some write errors show only then.
        ok = ::close(fd) == 0 && ok;
    }
    ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
        say("cannot write the record " + file.string() + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
    }
    return ok;
}

// The file exists only while something is left to undo. A unit that was slowed and frozen keeps
// its record after the thaw, now with the weights alone. Removing a file that is not there is no
// error.
bool Helper::saveOrDrop(const Record& record) {
    if (!record.empty()) {
        return writeRecord(record);
    }
    std::error_code ec;
    fs::remove(recordFile(record.unit), ec);
    if (ec) {
        say("cannot remove the record " + recordFile(record.unit).string() + ": " + ec.message());
        return false;
    }
    return true;
}

// Where the manager's own tree of units is mounted: the unified hierarchy (the last cgroup2
// mount, since a later mount hides the earlier ones), and, on a layout without one, the legacy
// tree the manager names "systemd".
std::vector<fs::path> cgroupRoots() {
    std::vector<fs::path> roots;
    fs::path unified, legacy;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, devices, mountRoot, mountPoint;
        fields >> id >> parent >> devices >> mountRoot >> mountPoint;
        // The type and the mount options come after " - ". Commas are put round the options so
        // that name=systemd matches as a whole option, be it first, last or in between.
        std::istringstream after(line.substr(dash + 3));
        std::string type, source, options;
        after >> type >> source >> options;
        if (type == "cgroup2") {
            unified = mountPoint;
        } else if (type == "cgroup" &&
                   ("," + options + ",").find(",name=systemd,") != std::string::npos) {
            legacy = mountPoint;
        }
    }
    // The unified tree comes first, and processesOf takes the first root that has the unit's
    // group.
    for (const fs::path& root : {unified, legacy}) {
        if (!root.empty()) {
            roots.push_back(root);
        }
    }
    return roots;
}

// The group begins with a slash and is therefore joined as text: the path operator / would drop
// the root in front of an absolute path. If no root has the group, the list is empty, and
// runningProcesses refuses the unit.
std::vector<pid_t> Helper::processesOf(const std::string& controlGroup) const {
    std::vector<fs::path> roots =
        setup_.cgroupRoot.empty() ? cgroupRoots() : std::vector<fs::path>{setup_.cgroupRoot};
    fs::path root;
    for (const fs::path& candidate : roots) {
        std::error_code ec;
        if (fs::is_directory(candidate.string() + controlGroup, ec)) {
            root = candidate;
            break;
        }
    }
    std::vector<pid_t> pids;
    if (root.empty()) {
        return pids;
    }
    // The unit's own group and every group below it (a unit may delegate).
    const fs::path top = root.string() + controlGroup;
    std::vector<fs::path> groups = {top};
    std::error_code ec;
    // The walk ends at 1000 groups, or at an error with the groups found so far. Groups can vanish
    // while it runs, and increment(ec) reports that where ++ would throw.
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator() && groups.size() < 1000;
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            groups.push_back(it->path());
        }
    }
    for (const fs::path& group : groups) {
        // A group that has gone since the walk does not open and adds nothing.
        std::ifstream in(group / "cgroup.procs");
        long pid = 0;
        while (in >> pid) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

// One match is enough. A pid that has ended since the list was read is skipped.
bool Helper::listedServerIn(const std::vector<pid_t>& pids) const {
    std::vector<ListedTargets::ServingMatcher> matchers;
    for (std::string_view label : ListedTargets::knownLabels) {
        matchers.emplace_back(label);
    }
    for (pid_t pid : pids) {
        std::optional<ProcessInfo> process = ProcessTable::find(pid);
        if (!process) {
            continue;
        }
        for (const auto& matcher : matchers) {
            if (matcher.matches(*process)) {
                return true;
            }
        }
    }
    return false;
}

// The unit's processes, when it runs and a listed server runs in it; none (told) otherwise.
std::optional<std::vector<pid_t>> Helper::runningProcesses(const std::string& unit,
                                                           const std::string& verb) {
    std::optional<std::string> group = manager_.property(unit, "ControlGroup");
    if (!group) {
        say(verb + " " + unit + ": refused: the system manager did not say where it runs; " +
            "nothing changed");
        return std::nullopt;
    }
    // A unit that does not run has an empty ControlGroup. Passed on, it would name the root group,
    // and the walk would gather processes from all over the system.
    std::vector<pid_t> pids = group->empty() ? std::vector<pid_t>{} : processesOf(*group);
    if (pids.empty()) {
        say(verb + " " + unit + ": refused: it runs no process; nothing changed");
        return std::nullopt;
    }
    if (!listedServerIn(pids)) {
        say(verb + " " + unit + ": refused: no listed AI server runs in it; nothing changed");
        return std::nullopt;
    }
    return pids;
}

// The unit is checked before the lock is taken, and the record is read only under the lock, so no
// other helper can change it between the read and the action.
int Helper::instance(const std::string& text) {
    std::optional<SystemHelper::Request> request = SystemHelper::parseInstance(text);
    if (!request) {
        say("refused \"" + text + "\": not ACTION:UNIT with an action of slow, restore, freeze, " +
            "thaw or renew and a plain unit name; nothing changed");
        return 1;
    }
    const std::string& unit = request->unit;
    const std::string verb(SystemHelper::toString(request->action));
    // Undoing what is on record is always allowed, so a unit dropped from the config file can
    // still be let go; anything else only for the units served.
    const bool undo = request->action == Action::thaw || request->action == Action::restore;
    std::error_code ec;
    if (!served(unit) && !(undo && fs::exists(recordFile(unit), ec))) {
        say(verb + " " + unit + ": refused: not one of the units this helper eases; " +
            "nothing changed");
        return 1;
    }
    if (!openState()) {
        return 1;
    }
    std::optional<Record> record;
    if (!readRecord(unit, record)) {
        return 1;
    }
    switch (request->action) {
    case Action::slow:
        return slow(unit, std::move(record));
    case Action::restore:
        return restore(unit, std::move(record));
    case Action::freeze:
        return freeze(unit, std::move(record));
    case Action::thaw:
        return thaw(unit, std::move(record));
    case Action::renew:
        return renew(unit, std::move(record));
    }
    return 1;
}

// Sets both weights to 1 and reads them back. If the unit is already slowed, the weights on record
// stay untouched, because the manager would now show the lowered ones.
int Helper::slow(const std::string& unit, std::optional<Record> record) {
    if (!runningProcesses(unit, "slow")) {
        return 1;
    }
    Record r = record.value_or(Record{unit});
    const bool recordedBefore = r.slowed();
    if (!recordedBefore) {
        auto weights = manager_.show(unit, {"CPUWeight", "IOWeight"});
        if (!weights) {
            say("slow " + unit + ": the system manager did not give its weights; nothing changed");
            return 1;
        }
        // What is kept for the undo: a shown "200" stays "200", while "[not set]" and "1" both
        // become "", the default.
        auto keep = [](const std::string& shown) {
            const std::string value = normalWeight(shown);
            return value == lowestWeight ? std::string() : value;
        };
        r.cpuWeight = keep((*weights)["CPUWeight"]);
        r.ioWeight = keep((*weights)["IOWeight"]);
        // On record before it is done, so an interrupted slow can still be undone.
        if (!writeRecord(r)) {
            return 1;
        }
    }
    // The result is not looked at; the weights read back decide.
    manager_.systemctl({"set-property", "--runtime", "--", unit, "CPUWeight=1", "IOWeight=1"});
    auto after = manager_.show(unit, {"CPUWeight", "IOWeight"});
    if (after && (*after)["CPUWeight"] == lowestWeight && (*after)["IOWeight"] == lowestWeight) {
        return 0;
    }
    say("slow " + unit + ": the system manager did not take CPUWeight=1 IOWeight=1");
    // Only weights recorded in this run are taken back. Those from an earlier slow are still owed
    // to the unit and stay on record.
    if (!recordedBefore && putWeightsBack(r)) {
        saveOrDrop(r);
    }
    return 1;
}

// The recorded weights, set and read back; the record loses them only when they are back.
bool Helper::putWeightsBack(Record& record) {
    const std::string& unit = record.unit;
    // Both weights must be on record, as they are read without a check. An empty one sends
    // "CPUWeight=", which puts the unit back to its default.
    manager_.systemctl({"set-property", "--runtime", "--", unit, "CPUWeight=" + *record.cpuWeight,
                        "IOWeight=" + *record.ioWeight});
    auto after = manager_.show(unit, {"CPUWeight", "IOWeight"});
    if (!after) {
        say("restore " + unit + ": the system manager did not say whether the weights are back; " +
            "kept on record");
        return false;
    }
    // The shown values are normalised first, so a default that reads back as "[not set]" matches
    // the recorded "".
    if (normalWeight((*after)["CPUWeight"]) != *record.cpuWeight ||
        normalWeight((*after)["IOWeight"]) != *record.ioWeight) {
        say("restore " + unit + ": the weights read back as CPUWeight=" + (*after)["CPUWeight"] +
            " IOWeight=" + (*after)["IOWeight"] + ", not the recorded ones; kept on record");
        return false;
    }
    record.cpuWeight.reset();
    record.ioWeight.reset();
    return true;
}

// Nothing on record counts as success, so asking twice does no harm. If the unit is also frozen,
// the record stays with the hold alone.
int Helper::restore(const std::string& unit, std::optional<Record> record) {
    if (!record || !record->slowed()) {
        say("restore " + unit + ": no weights on record; nothing to put back");
        return 0;
    }
    if (!putWeightsBack(*record)) {
        return 1;
    }
    return saveOrDrop(*record) ? 0 : 1;
}

namespace {

// A pidfd stays with one process as long as it is open, even if the pid is given to another. It is
// negative on failure, with ESRCH in errno when there is no such process.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Without a siginfo the kernel fills one in as it does for kill.
bool signalThrough(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// In /proc, T is a process stopped by a signal and t one stopped by a tracer.
bool stoppedState(char state) {
    return state == 'T' || state == 't';
}

// The process whose pid and start time are these, signalled through a pidfd so that a pid reused
// between the look and the signal is never hit. True when it has gone (nothing to signal).
bool signalRecorded(pid_t pid, std::uint64_t start, int signal, bool& gone) {
    gone = false;
    const int fd = openPidfd(pid);
    if (fd < 0) {
        // A process that has ended needs no signal, so that is a success. Other errors, such as a
        // kernel without pidfds, are failures.
        gone = errno == ESRCH;
        return gone;
    }
    // The start time must be read after the pidfd is open. If it matches, the descriptor belongs
    // to the recorded process; read before, the pid could change hands in between.
    std::optional<ProcessInfo> process = ProcessTable::find(pid);
    bool ok = false;
    if (!process || process->startTime != start) {
        gone = true;
        ok = true;
    } else {
        ok = signalThrough(fd, signal) || errno == ESRCH;
    }
    ::close(fd);
    return ok;
}

} // namespace

// For a hold by signal, one recorded process that is still stopped makes the answer yes. No
// therefore means that none of them is, which is what letGo waits for.
Answer Helper::stillFrozen(const Record& record) {
    if (record.frozenBy == "freezer") {
        std::optional<std::string> state = manager_.property(record.unit, "FreezerState");
        if (!state) {
            return Answer::unknown;
        }
        return *state == "frozen" || *state == "freezing" ? Answer::yes : Answer::no;
    }
    for (const auto& [pid, start] : record.stopped) {
        std::optional<ProcessInfo> process = ProcessTable::find(pid);
        // The start time must match too, or a stopped stranger with a reused pid would pass for
        // the recorded process.
        if (process && process->startTime == start && stoppedState(process->state)) {
            return Answer::yes;
        }
    }
    return Answer::no;
}

// The lease does not reach past the cap. If a lease were 120 s long and the cap 45 s away, the
// timer would be set to 45 s.
bool Helper::armLease(const Record& record) {
    const long long cap =
        record.frozenAt +
        std::chrono::duration_cast<std::chrono::seconds>(HoldPolicy::maxHold).count();
    const long long left = cap - nowSeconds();
    const long long lease = std::min<long long>(HoldPolicy::leaseLength.count(), left);
    return manager_.arm(leaseTimer(record.unit), std::chrono::seconds(lease), record.unit,
                        "the lease ran out");
}

// Settles a hold already on record, refuses a unit that something else froze, writes the record,
// freezes, and then arms the cap and the lease. If the freeze or a timer fails, it tries to let
// the unit go again and returns 1.
int Helper::freeze(const std::string& unit, std::optional<Record> record) {
    if (record && record->frozen) {
        const Answer frozen = stillFrozen(*record);
        if (frozen == Answer::yes) {
            // Asked again: the cap stays where the first freeze put it.
            return renew(unit, std::move(record));
        }
        if (frozen == Answer::unknown) {
            say("freeze " + unit + ": the system manager did not say whether it is still frozen; " +
                "held as it is");
            return 1;
        }
        // Thawed behind the helper's back: a fresh hold.
        manager_.disarm(leaseTimer(unit));
        manager_.disarm(capTimer(unit));
        record->frozen = false;
        record->stopped.clear();
        if (!saveOrDrop(*record)) {
            return 1;
        }
    }
    auto state = manager_.show(unit, {"FreezerState", "CanFreeze"});
    if (!state) {
        say("freeze " + unit + ": refused: the system manager did not answer; nothing changed");
        return 1;
    }
    // With no hold on record at this point, another state than "running" is somebody else's doing.
    // Recording it as ours would later undo their freeze.
    if ((*state)["FreezerState"] != "running") {
        say("freeze " + unit + ": refused: it is " + (*state)["FreezerState"] +
            " by something other than this helper; left as it is");
        return 1;
    }
    std::optional<std::vector<pid_t>> pids = runningProcesses(unit, "freeze");
    if (!pids) {
        return 1;
    }
    Record r = record.value_or(Record{unit});
    r.frozen = true;
    r.frozenAt = nowSeconds();
    // If the manager cannot freeze this unit, its processes are stopped one by one with SIGSTOP,
    // and the record has to list them.
    const bool byFreezer = (*state)["CanFreeze"] == "yes";
    r.frozenBy = byFreezer ? "freezer" : "signal";
    if (!byFreezer) {
        for (pid_t pid : *pids) {
            // A process that has ended by now is left out. signalRecorded compares this start time
            // again before it signals.
            if (std::optional<ProcessInfo> process = ProcessTable::find(pid)) {
                r.stopped.emplace_back(pid, process->startTime);
            }
        }
    }
    // On disk before the unit is touched, so a run that breaks off halfway leaves a record for
    // thaw to work from.
    if (!writeRecord(r)) {
        return 1;
    }
    bool frozen = false;
    if (byFreezer) {
        manager_.systemctl({"freeze", "--", unit});
        // Up to 60 looks with 50 ms between them, for as long as the state is "freezing". Another
        // state or no answer ends the wait as a failure.
        for (int i = 0; i < 60 && !frozen; ++i) {
            std::optional<std::string> shown = manager_.property(unit, "FreezerState");
            frozen = shown && *shown == "frozen";
            if (!frozen && !(shown && *shown == "freezing")) {
                break;
            }
            if (!frozen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    } else {
        frozen = true;
        for (const auto& [pid, start] : r.stopped) {
            bool gone = false;
            // The call stands before &&, so each process is signalled even after one has failed.
            frozen = signalRecorded(pid, start, SIGSTOP, gone) && frozen;
        }
        // The kernel shows the stop a moment after the signal.
        for (int i = 0; i < 60 && frozen && stillFrozen(r) != Answer::yes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        frozen = frozen && stillFrozen(r) == Answer::yes;
    }
    const long long capAfter =
        std::chrono::duration_cast<std::chrono::seconds>(HoldPolicy::maxHold).count();
    // The cap gets the full length once, here; renew leaves its timer alone while the hold lasts.
    // The lease is armed only if the cap's timer is in place.
    if (frozen &&
        manager_.arm(capTimer(unit), std::chrono::seconds(capAfter), unit,
                     "the hold reached its cap") &&
        armLease(r)) {
        return 0;
    }
    say(frozen ? "freeze " + unit + ": the lease's timers could not be armed; let go again"
               : "freeze " + unit + ": it did not freeze; let go again");
    // letGo clears the hold only when the unit runs again. What saveOrDrop writes afterwards is
    // therefore what is still owed: the hold if letting go failed, the weights if the unit was
    // slowed.
    letGo(r);
    saveOrDrop(r);
    return 1;
}

// Thaws or continues, and confirms; the record keeps the hold unless the unit runs again.
bool Helper::letGo(Record& record) {
    const std::string& unit = record.unit;
    bool running = false;
    if (record.frozenBy == "freezer") {
        manager_.systemctl({"thaw", "--", unit});
        // Only "thawing" is waited for. No answer or any other state returns at once and leaves
        // the record as it was, for a later try.
        for (int i = 0; i < 60 && !running; ++i) {
            std::optional<std::string> state = manager_.property(unit, "FreezerState");
            if (!state) {
                say("thaw " + unit + ": the system manager did not say whether it runs; " +
                    "still held on record");
                return false;
            }
            running = *state == "running";
            if (!running && *state != "thawing") {
                say("thaw " + unit + ": it is still " + *state + "; still held on record");
                return false;
            }
            if (!running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    } else {
        running = true;
        for (const auto& [pid, start] : record.stopped) {
            bool gone = false;
            // Called before && as in freeze, so that one failure does not leave the remaining
            // processes stopped.
            running = signalRecorded(pid, start, SIGCONT, gone) && running;
        }
        // Waits until none of the recorded processes shows as stopped, at most 60 times 50 ms.
        for (int i = 0; i < 60 && stillFrozen(record) != Answer::no; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        running = running && stillFrozen(record) == Answer::no;
    }
    if (!running) {
        say("thaw " + unit + ": it does not run again; still held on record");
        return false;
    }
    // The timers go only now that the unit runs. After a failed thaw they are still armed and can
    // try again.
    manager_.disarm(leaseTimer(unit));
    manager_.disarm(capTimer(unit));
    record.frozen = false;
    record.frozenBy.clear();
    record.frozenAt = 0;
    record.stopped.clear();
    return true;
}

// Ends only a hold that is on record. Without one, a unit that runs gives 0, and a unit frozen by
// something else, or no answer, gives 1; nothing is changed in either case.
int Helper::thaw(const std::string& unit, std::optional<Record> record) {
    if (!record || !record->frozen) {
        std::optional<std::string> state = manager_.property(unit, "FreezerState");
        if (state && *state == "running") {
            say("thaw " + unit + ": not held by this helper, and it runs; nothing to do");
            return 0;
        }
        say("thaw " + unit + ": refused: not held by this helper" +
            (state ? " (it is " + *state + ")" : std::string()) + "; left as it is");
        return 1;
    }
    if (!letGo(*record)) {
        return 1;
    }
    return saveOrDrop(*record) ? 0 : 1;
}

// Starts the lease afresh while the hold lasts. The record is not rewritten on success, so
// frozenAt and the cap counted from it stay where the freeze put them.
int Helper::renew(const std::string& unit, std::optional<Record> record) {
    if (!record || !record->frozen) {
        say("renew " + unit + ": refused: not held by this helper; no lease to renew");
        return 1;
    }
    const long long cap =
        record->frozenAt +
        std::chrono::duration_cast<std::chrono::seconds>(HoldPolicy::maxHold).count();
    // The cap holds here as well as in its timer, in case that one has not fired. The status is 1
    // even if the unit was let go, because the hold was not renewed.
    if (nowSeconds() >= cap) {
        say("renew " + unit + ": refused: the hold reached its 15-minute cap; let go instead");
        if (letGo(*record)) {
            saveOrDrop(*record);
        }
        return 1;
    }
    const Answer frozen = stillFrozen(*record);
    if (frozen == Answer::unknown) {
        say("renew " + unit + ": the system manager did not say whether it is still frozen; " +
            "the lease is left as it was");
        return 1;
    }
    // The unit already runs, so the timers have nothing left to thaw and the record must not go on
    // claiming a hold. Recorded weights stay.
    if (frozen == Answer::no) {
        say("renew " + unit + ": refused: it was let go outside this helper; record dropped");
        manager_.disarm(leaseTimer(unit));
        manager_.disarm(capTimer(unit));
        record->frozen = false;
        record->stopped.clear();
        saveOrDrop(*record);
        return 1;
    }
    // If no listed server runs in the unit any more, the lease is not extended; the one pending
    // runs out and thaws it.
    if (!runningProcesses(unit, "renew")) {
        return 1;
    }
    if (!armLease(*record)) {
        say("renew " + unit + ": the lease's timer could not be armed again");
        return 1;
    }
    return 0;
}

// Works through the records in order of name and carries on after a failure, so that one bad
// record does not hold up the others. Returns 1 if any of them failed.
int Helper::undoAll() {
    std::error_code missing;
    // openState would make the folder, so a missing one is dealt with first: there is nothing to
    // undo.
    if (!fs::exists(setup_.stateDirectory, missing) && !missing) {
        return 0;
    }
    if (!openState()) {
        return 1;
    }
    std::vector<std::string> units;
    std::error_code ec;
    // The names are gathered before any work, because saveOrDrop removes and replaces files in
    // this folder.
    for (const auto& entry : fs::directory_iterator(setup_.stateDirectory, ec)) {
        const std::string name = entry.path().filename().string();
        // "ollama.service.json" gives "ollama.service". The lock has no such suffix and a
        // temporary file ends in a pid, so both are passed over.
        if (name.size() > 5 && name.ends_with(".json")) {
            units.push_back(name.substr(0, name.size() - 5));
        }
    }
    std::sort(units.begin(), units.end());
    int failed = 0;
    for (const std::string& unit : units) {
        std::optional<Record> record;
        // A record that has gone since the folder was read counts as failed too.
        if (!readRecord(unit, record) || !record) {
            ++failed;
            continue;
        }
        bool ok = true;
        if (record->frozen) {
            ok = letGo(*record) && ok;
        }
        if (record->slowed()) {
            // Tried even when letting go failed: the two undos do not depend on each other, and
            // the record keeps whichever is still open.
            ok = putWeightsBack(*record) && ok;
        }
        ok = saveOrDrop(*record) && ok;
        say(unit + (ok ? ": let go, weights back" : ": could not all be undone"));
        failed += ok ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

// Served without an entry in the config file. The list is static, so the reference handed out
// stays valid.
const std::vector<std::string>& builtInUnits() {
    static const std::vector<std::string> units = {"ollama.service", "llama-server.service",
                                                   "lmstudio.service", "mlx.service"};
    return units;
}

// Unless the test seams are compiled in, the environment is ignored and Setup's own defaults
// stand, so variables cannot redirect the tools, the folders or the clock.
Setup setupFrom(const Subprocess::Environment& environment) {
    Setup setup;
    if constexpr (TestSeams::enabled) {
        auto take = [&](const char* name, fs::path& into) {
            // An empty value is treated like an unset one and leaves the default in place.
            if (auto it = environment.find(name); it != environment.end() && !it->second.empty()) {
                into = it->second;
            }
        };
        take("VORLIX_SYSTEMCTL", setup.systemctl);
        take("VORLIX_SYSTEMD_RUN", setup.systemdRun);
        take("VORLIX_EASE_HELPER_STATE", setup.stateDirectory);
        take("VORLIX_EASE_HELPER_CONFIG", setup.configFile);
        take("VORLIX_CGROUP_ROOT", setup.cgroupRoot);
        if (auto it = environment.find("VORLIX_EASE_HELPER_NOW"); it != environment.end()) {
            // Seconds since the epoch. Text that is not a number throws, and the real clock stays
            // in use.
            try {
                setup.fixedNow = Clock::time_point(std::chrono::seconds(std::stoll(it->second)));
            } catch (const std::exception&) {
            }
        }
        // Passed on to the tools the helper starts, and by arm to the timer's service, so that a
        // thaw run from a timer sees the same test setup.
        for (const auto& [key, value] : environment) {
            if (key.starts_with("VORLIX_") || key.starts_with("FAKE_")) {
                setup.childEnvironment[key] = value;
            }
        }
        std::error_code ec;
        // A timer armed in a test must start the binary under test, so the path of the running one
        // replaces the default.
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            setup.self = self;
        }
        // The checks on the folder and the config file then expect the user who runs the test.
        setup.owner = ::geteuid();
    }
    return setup;
}

// A wrong number of arguments gives 2 before anything is touched; otherwise the status is that of
// the order. "--undo-all" has no colon, so it cannot be mistaken for an ACTION:UNIT.
int run(const std::vector<std::string>& arguments, const Setup& setup, std::ostream& journal) {
    if (arguments.size() != 1) {
        journal << "Usage: vorlix-ease-helper ACTION:UNIT | --undo-all\n";
        return 2;
    }
    Helper helper(setup, journal);
    if (arguments[0] == "--undo-all") {
        return helper.undoAll();
    }
    return helper.instance(arguments[0]);
}

} // namespace vorlix::checker::EaseHelper
