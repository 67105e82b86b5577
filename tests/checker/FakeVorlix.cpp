// A stand-in for the checker program `vorlix` in tests: it records how it was started and
// writes the files the real checker would, without measuring or easing anything.
//
// Every run appends one JSON line {"args":[...],"VORLIX_HOME":...,"PATH":...,"pid":...} to
// "<data home>/fake-checker-log.jsonl". FAKE_CHECKER_MODE changes what follows: "fail" exits 1
// (after "vorlix: " and FAKE_CHECKER_ERROR on standard error, when that is set), "hang" sleeps
// until killed, "stop" stops itself with SIGSTOP (as a debugger or a terminal's Ctrl-Z would),
// "spam" writes about 5 MB to each output stream first, "slow" waits 0.3 s (or
// FAKE_CHECKER_SLOW_MS) first. FAKE_CHECKER_PORT moves the dashboard off 8280 (tests use
// ephemeral ports). fake-vorlix.mjs is the same program as a Node script; keep the two in step.

#include "VorlixCore/system/AgentLabel.hpp"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Measured from the last request, or from the start of serve() if there was none. The loop there
// looks every 0.1 s, so a forgotten dashboard ends itself shortly after 30 s of silence.
constexpr auto idleExitAfter = std::chrono::seconds(30);

// Keeps "not set" apart from "set but empty". Callers that treat both alike, such as dataHome(),
// test for the empty string themselves.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// An unset variable becomes null, not a missing key, so each log line has the same keys and the
// reader can tell unset from "".
Json envJson(const char* name) {
    std::optional<std::string> value = env(name);
    return value ? Json(*value) : Json(nullptr);
}

// An XDG base directory: the variable when it is an absolute path, else the fallback in the home;
// empty when neither is known.
fs::path xdgDirectory(const char* variable, const char* fallbackInHome) {
    if (std::optional<std::string> value = env(variable);
        value && !value->empty() && fs::path(*value).is_absolute()) {
        return *value;
    }
    std::optional<std::string> home = env("HOME");
    if (!home || home->empty()) {
        return {};
    }
    return fs::path(*home) / fallbackInHome;
}

// A non-empty VORLIX_HOME is taken as it stands. Otherwise, with only HOME=/home/u set, the result
// is /home/u/.local/share/vorlix. An empty base is passed on as empty, because appending "vorlix"
// to it would give a path relative to the working directory.
fs::path dataHome() {
    if (std::optional<std::string> home = env("VORLIX_HOME"); home && !home->empty()) {
        return *home;
    }
    fs::path base = xdgDirectory("XDG_DATA_HOME", ".local/share");
    return base.empty() ? base : base / "vorlix";
}

fs::path stateDir() {
    return dataHome() / "state";
}
// The name must match serverPidFile() in FakeChecker.hpp, through which tests find the process to
// stop.
fs::path serverPidFile() {
    return dataHome() / "fake-checker-serve.pid";
}

// ISO-8601 in UTC with milliseconds, e.g. 2024-05-01T12:34:56.789Z.
std::string isoNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder of the epoch time is the fraction of the second: 1714566896789 ms leaves 789.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                  std::chrono::milliseconds(1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis.count()));
    return text;
}

// Arguments and variables can hold bytes that are not UTF-8. The replace handler swaps those for
// U+FFFD where the default would throw. The default indent of -1 keeps everything on one line, as
// the run log needs; the state files pass 2.
std::string dumpJson(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Readers of the files never see half a file: write a temporary file beside it, then rename.
bool writeAtomically(const fs::path& file, const std::string& content) {
    // A failure to create the directory is not checked here: opening the temporary file then fails
    // too, and that is what gets reported.
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    fs::path temporary = file;
    // The process id keeps two processes that write the same file off each other's temporary file.
    // Staying in the same directory keeps the rename within one file system, where it replaces the
    // target in one step.
    temporary += ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Flushing before the check brings out errors, such as a full disk, that would otherwise
        // stay hidden in the buffer. The enclosing block closes the file before it is renamed.
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

// None means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file, malformed JSON and JSON that is not an object all give none. Parsing with
// exceptions off yields a discarded value, which fails the object test as well.
std::optional<Json> readJsonObject(const fs::path& file) {
    std::optional<std::string> text = readFile(file);
    if (!text) {
        return std::nullopt;
    }
    Json value = Json::parse(*text, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// One line per run, written with a single append so that concurrent runs do not interleave.
void record(const std::vector<std::string>& args) {
    Json line;
    line["args"] = args;
    line["VORLIX_HOME"] = envJson("VORLIX_HOME");
    line["PATH"] = envJson("PATH");
    line["pid"] = getpid();
    // The newline belongs to the same buffer, so line and ending go out in one write.
    std::string text = dumpJson(line) + "\n";
    std::error_code error;
    // The first run may come before anything has created the data home.
    fs::create_directories(dataHome(), error);
    int fd = ::open((dataHome() / "fake-checker-log.jsonl").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A log that cannot be opened does not change the run's outcome.
    if (fd >= 0) {
        [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// 80 blocks of 64 KiB make 5,242,880 bytes per stream, far more than a pipe usually holds, so a
// parent that does not drain the pipes leaves this process blocked in write. A write error ends
// only the stream it happened on.
void spam() {
    std::string block(64 * 1024, 'x');
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        for (int i = 0; i < 80; ++i) {
            if (::write(fd, block.data(), block.size()) < 0) {
                break;
            }
        }
    }
}

// Other keys in the file are kept; a missing or unreadable file starts as an empty object.
// Disabling twice replaces the first time stamp with the second. The result is the process's exit
// code.
int setManaged(bool disabled) {
    fs::path file = stateDir() / "managed.json";
    Json managed = readJsonObject(file).value_or(Json::object());
    if (disabled) {
        managed["disabledAt"] = isoNow();
    } else {
        managed.erase("disabledAt");
    }
    return writeAtomically(file, dumpJson(managed, 2) + "\n") ? 0 : 1;
}

// The systemd user unit directory; empty when there is no home to put it in.
fs::path unitDirectory() {
    fs::path base = xdgDirectory("XDG_CONFIG_HOME", ".config");
    return base.empty() ? base : base / "systemd" / "user";
}

fs::path unitFile(const char* suffix) {
    return unitDirectory() / (std::string(vorlix::AgentLabel) + suffix);
}

// One word of a unit file's command line or assignment, quoted so that spaces, quotes and
// backslashes survive, and "%" and "$" are not expanded by the service manager.
std::string unitQuoted(const std::string& text) {
    // For example, /opt/my "x" 50% becomes "/opt/my \"x\" 50%%", outer quotes included.
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
        case '\\':
            quoted += '\\';
            quoted += c;
            break;
        case '%':
            quoted += "%%";
            break;
        case '$':
            quoted += "$$";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The link names the running executable however it was started, whereas argv[0] may be a bare name
// found through PATH. It is only the fallback when the link cannot be read.
std::string selfPath(const char* argv0) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

// Only writes the two unit files; it does not ask systemd to load or start them. The data home is
// written into the service, since a run started by the service manager need not inherit this
// process's VORLIX_HOME.
int installAgent(const std::vector<std::string>& args, const char* argv0) {
    if (unitDirectory().empty()) {
        return 1;
    }
    bool dryRun = std::find(args.begin(), args.end(), "--dry-run") != args.end();
    const std::string label(vorlix::AgentLabel);
    std::string service = "[Unit]\n"
                          "Description=Vorlix checker\n"
                          "\n"
                          "[Service]\n"
                          "Type=oneshot\n"
                          "Environment=" +
                          unitQuoted("VORLIX_HOME=" + dataHome().string()) +
                          "\n"
                          "ExecStart=" +
                          unitQuoted(selfPath(argv0)) + " check" + (dryRun ? " --dry-run" : "") +
                          "\n";
    // OnActiveSec=0 triggers a run as soon as the timer is activated, and OnUnitActiveSec=60s
    // another 60 s after the service was last activated.
    std::string timer = "[Unit]\n"
                        "Description=Run the Vorlix checker every minute\n"
                        "\n"
                        "[Timer]\n"
                        "OnActiveSec=0\n"
                        "OnUnitActiveSec=60s\n"
                        "Unit=" +
                        label +
                        ".service\n"
                        "\n"
                        "[Install]\n"
                        "WantedBy=timers.target\n";
    // The service first: a timer is only ever written beside the unit it starts.
    return writeAtomically(unitFile(".service"), service) &&
                   writeAtomically(unitFile(".timer"), timer)
               ? 0
               : 1;
}

int removeAgent() {
    // With no unit directory there is nothing to remove, which counts as success, while
    // installAgent() fails in the same case.
    if (unitDirectory().empty()) {
        return 0;
    }
    bool failed = false;
    // The reverse of the install order, so a timer is not left without its service. Removing a
    // file that does not exist is no error, so a repeated call still returns 0, and a failure on
    // the timer does not keep the service from being tried.
    for (const char* suffix : {".timer", ".service"}) {
        std::error_code error;
        fs::remove(unitFile(suffix), error);
        failed = failed || error;
    }
    return failed ? 1 : 0;
}

// Marks every entry with this id. When none matches, or the state has no usable list, it returns 1
// and leaves the file untouched.
int acknowledge(const std::string& id) {
    fs::path file = stateDir() / "heat-state.json";
    std::optional<Json> state = readJsonObject(file);
    if (!state || !state->contains("quarantined") || !(*state)["quarantined"].is_array()) {
        return 1;
    }
    bool found = false;
    for (Json& entry : (*state)["quarantined"]) {
        // The object test must come first, as value() throws on other types. A missing id reads as
        // null and a number stays a number, so neither equals the string given.
        if (entry.is_object() && entry.value("id", Json()) == id) {
            entry["acknowledged"] = true;
            found = true;
        }
    }
    if (!found) {
        return 1;
    }
    return writeAtomically(file, dumpJson(*state, 2) + "\n") ? 0 : 1;
}

int uninstall() {
    fs::path state = stateDir();
    std::error_code error;
    if (!fs::exists(state, error)) {
        return 0;
    }
    std::string stamp = isoNow();
    // Colons are replaced to keep them out of the directory name: state-2024-05-01T12-34-56.789Z.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    fs::path archive = dataHome() / "archive" / ("state-" + stamp);
    // If that name is taken, the suffixes -2, -3 and so on are tried until one is free.
    for (int n = 2; fs::exists(archive, error); ++n) {
        archive = dataHome() / "archive" / ("state-" + stamp + "-" + std::to_string(n));
    }
    fs::create_directories(archive.parent_path(), error);
    // One rename archives the state and removes the live copy at once.
    fs::rename(state, archive, error);
    if (error) {
        return 1;
    }
    // As the real checker, it names what it leaves in the data home that is not its own (its
    // log of runs is its own).
    std::vector<std::string> left;
    // Listed after the rename, so the state directory just archived does not show up as a
    // leftover.
    for (const fs::directory_entry& entry : fs::directory_iterator(dataHome(), error)) {
        const fs::path name = entry.path().filename();
        if (name != "archive" && name != "fake-checker-log.jsonl") {
            left.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no defined order; sorting makes the message repeatable.
    std::sort(left.begin(), left.end());
    std::string line = "Archived the checker's files to " + archive.string() + " and removed them";
    if (left.empty()) {
        line += "; the data home " + dataHome().string() + " is kept.";
    } else {
        line += ". Left in " + dataHome().string() + ", as they are not the checker's: ";
        for (std::size_t i = 0; i < left.size(); ++i) {
            line += (i > 0 ? ", " : "") + left[i];
        }
        line += "; the folder is kept.";
    }
    std::cout << line << "\n";
    return 0;
}

// Reads the state anew for each request. A missing or malformed file still gives "ok": true, with
// heatState null.
std::string statusBody() {
    fs::path file = stateDir() / "heat-state.json";
    Json body;
    body["ok"] = true;
    body["stateFile"] = file.string();
    std::optional<std::string> text = readFile(file);
    Json heat = text ? Json::parse(*text, nullptr, false) : Json(nullptr);
    body["heatState"] = heat.is_discarded() ? Json(nullptr) : heat;
    return dumpJson(body);
}

// Steady-clock ticks, written by the HTTP server's thread and read by the loop in serve(), hence
// atomic.
std::atomic<std::int64_t> lastActivity{0};

std::int64_t steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

MHD_Result answerServe(void*, MHD_Connection* connection, const char* url, const char* method,
                       const char*, const char*, size_t* uploadSize, void** context) {
    // libmicrohttpd calls this handler more than once per request. The first call only sets the
    // context to a non-null mark; the answer is made on a later one.
    if (*context == nullptr) {
        *context = connection;
        return MHD_YES;
    }
    *uploadSize = 0;
    // Refused methods and unknown paths count as activity too.
    lastActivity = steadyNow();
    const std::string path = url;
    std::string body;
    std::string type = "text/plain; charset=utf-8";
    unsigned status = MHD_HTTP_OK;
    // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
    if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
    } else if (path == "/api/status") {
        body = statusBody();
        type = "application/json";
    } else if (path == "/") {
        body = "<!doctype html><title>Vorlix live data</title>"
               "<p>Vorlix live dashboard (test double).</p>\n";
        type = "text/html; charset=utf-8";
    } else {
        status = MHD_HTTP_NOT_FOUND;
    }
    // The body is a local variable and may be sent after this function returns, so the library
    // must copy it.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response lives on until it has been sent.
    MHD_destroy_response(response);
    return queued;
}

int serve() {
    int port = 8280;
    if (std::optional<std::string> text = env("FAKE_CHECKER_PORT"); text && !text->empty()) {
        port = std::atoi(text->c_str());
    }
    // Termination requests are taken by the loop below, not by a handler.
    sigset_t stopSignals;
    // The signals must be blocked before the daemon starts, because its thread inherits the mask.
    // Otherwise a SIGTERM could reach that thread and end the process before the pid file is
    // removed.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Address reuse only, never SO_REUSEPORT: two servers must not share the port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Loopback only: the dashboard cannot be reached from other machines.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port already in use ends here with 1, before the pid file is written, so the file of a
    // server already running stays as it is.
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        return 1;
    }
    // Must be set before the loop: from its initial 0, the idle time would span the clock's whole
    // run so far.
    lastActivity = steadyNow();
    MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr,
                                          nullptr, &answerServe, nullptr, MHD_OPTION_LISTEN_SOCKET,
                                          static_cast<MHD_socket>(listener),
                                          MHD_OPTION_CONNECTION_TIMEOUT, 5u, MHD_OPTION_END);
    if (daemon == nullptr) {
        return 1;
    }
    // Written only once the server listens, so whoever finds the file can already connect.
    writeAtomically(serverPidFile(), std::to_string(getpid()) + "\n");

    const timespec tick{0, 100'000'000};
    // sigtimedwait returns the signal's number when SIGTERM or SIGINT arrives, which ends the
    // loop, and -1 when the 0.1 s tick runs out, which leads to the idle check.
    while (sigtimedwait(&stopSignals, nullptr, &tick) <= 0) {
        const auto idle = std::chrono::steady_clock::duration(steadyNow() - lastActivity.load());
        if (idle > idleExitAfter) {
            break;
        }
    }
    MHD_stop_daemon(daemon);

    // Another server may have written its own id in the meantime; its file must stay.
    if (readFile(serverPidFile()) == std::to_string(getpid()) + "\n") {
        std::error_code error;
        fs::remove(serverPidFile(), error);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recorded before the mode is looked at, so runs that fail, hang or stop are in the log too.
    record(args);

    std::string mode = env("FAKE_CHECKER_MODE").value_or("");
    if (mode == "fail") {
        if (std::optional<std::string> error = env("FAKE_CHECKER_ERROR")) {
            std::cerr << "vorlix: " << *error << std::endl;
        }
        return 1;
    }
    if (mode == "hang") {
        // pause() returns after a handled signal, so it is called again.
        for (;;) {
            pause();
        }
    }
    // After SIGCONT the run carries on with its command.
    if (mode == "stop") {
        raise(SIGSTOP);
    }
    if (mode == "spam") {
        spam();
    }
    if (mode == "slow") {
        // The value must parse as an integer, since std::stoi throws otherwise.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::stoi(env("FAKE_CHECKER_SLOW_MS").value_or("300"))));
    }

    // Exit codes from here on: 0 for done, 1 for failed, 2 for a command line not accepted. No
    // arguments at all, or extra ones after a command that checks their count, end in 2.
    const std::string command = args.empty() ? "" : args[0];
    if (command == "enable" && args.size() == 1) {
        return setManaged(false);
    }
    if (command == "disable" && args.size() == 1) {
        return setManaged(true);
    }
    if (command == "install-agent") {
        return installAgent(args, argv[0]);
    }
    if (command == "remove-agent" && args.size() == 1) {
        return removeAgent();
    }
    // Accepted without doing anything beyond the log entry.
    if (command == "unload-listed" && args.size() == 1) {
        return 0;
    }
    if (command == "quarantine" && args.size() == 3 && args[1] == "ack") {
        return acknowledge(args[2]);
    }
    if (command == "serve" && args.size() == 1) {
        return serve();
    }
    // Without exactly "--yes" nothing is archived.
    if (command == "uninstall") {
        return args.size() == 2 && args[1] == "--yes" ? uninstall() : 2;
    }
    std::cerr << "vorlix (test double): unknown command\n";
    return 2;
}
