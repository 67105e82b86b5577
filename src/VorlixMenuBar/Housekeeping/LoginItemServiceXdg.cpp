#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"

#include "VorlixCore/system/SearchPath.hpp"

#include "VorlixCore/system/UserHome.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vorlix {

std::string_view toString(LoginItemStatus value) noexcept {
    switch (value) {
    case LoginItemStatus::notRegistered:
        return "notRegistered";
    case LoginItemStatus::enabled:
        return "enabled";
    case LoginItemStatus::requiresApproval:
        return "requiresApproval";
    case LoginItemStatus::notFound:
        return "notFound";
    }
    return "notFound";
}

namespace {

using DesktopGroup = std::map<std::string, std::string, std::less<>>;

// The keys of the "[Desktop Entry]" group; none when the text has no such group.
std::optional<DesktopGroup> desktopEntryGroup(const std::string& text) {
    std::optional<DesktopGroup> group;
    bool inEntryGroup = false;
    std::istringstream lines(text);
    std::string rawLine;
    while (std::getline(lines, rawLine)) {
        const std::string_view line = trimWhitespace(rawLine);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inEntryGroup = line == "[Desktop Entry]";
            if (inEntryGroup && !group) {
                group.emplace();
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inEntryGroup || equals == std::string_view::npos) {
            continue;
        }
        group->insert_or_assign(std::string(trimWhitespace(line.substr(0, equals))),
                                std::string(trimWhitespace(line.substr(equals + 1))));
    }
    return group;
}

bool hasValue(const DesktopGroup& group, std::string_view key, std::string_view value) {
    auto found = group.find(key);
    return found != group.end() && found->second == value;
}

// Undoes the escapes of a desktop-entry string value (\s \n \t \r \\).
std::string unescapeStringValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += value[i];
            break;
        }
    }
    return out;
}

std::string escapeStringValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The program of an Exec command line (its first argument, quotes and "%%" undone); none when
// the line is empty or its quoting is broken.
std::optional<std::string> execProgram(std::string_view execLine) {
    std::string program;
    std::size_t i = 0;
    while (i < execLine.size() && (execLine[i] == ' ' || execLine[i] == '\t')) {
        ++i;
    }
    bool quoted = false;
    for (; i < execLine.size(); ++i) {
        const char c = execLine[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < execLine.size()) {
                program += execLine[++i];
            } else {
                program += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            break;
        } else {
            program += c;
        }
    }
    if (quoted || program.empty()) {
        return std::nullopt;
    }
    std::string unpercented;
    for (std::size_t k = 0; k < program.size(); ++k) {
        unpercented += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') {
            ++k;
        }
    }
    return unpercented;
}

// The file the session would start for the program: an absolute path that is executable, or
// the first executable of a bare name on PATH; none when there is none.
std::optional<std::filesystem::path> programFile(const std::string& program) {
    return SearchPath::findProgram(program, Subprocess::currentEnvironment());
}

// Whether `file` is the executable itself: the same file by device and inode, so a link to it
// counts and a copy elsewhere (an older install, another checkout) does not.
bool isSameFile(const std::filesystem::path& file, const std::filesystem::path& executable) {
    std::error_code ec;
    return std::filesystem::equivalent(file, executable, ec) && !ec;
}

std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::string describe(std::string_view what, const std::filesystem::path& path,
                     const std::error_code& ec) {
    return std::string(what) + " " + path.string() + ": " + ec.message();
}

// The whole text of a regular file; none when it is anything else or cannot be read. The open
// does not wait (a FIFO planted at the path would block the main thread until a writer came),
// and the descriptor is closed on exec so a child started meanwhile does not inherit it.
std::optional<std::string> readRegularFile(const std::filesystem::path& file,
                                           const std::function<void(int)>& whileOpen) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (whileOpen) {
            whileOpen(fd);
        }
        text.emplace();
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                text.reset();
                break;
            }
            if (n == 0) {
                break;
            }
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return text;
}

// Writes the whole text to a fresh file beside `target`, then renames it over `target`.
std::optional<std::string> replaceAtomically(const std::filesystem::path& target,
                                             const std::string& text,
                                             const std::function<void(int)>& whileOpen) {
    std::string hiddenName = ".";
    hiddenName += target.filename().string();
    hiddenName += ".XXXXXX";
    std::string temporary = (target.parent_path() / hiddenName).string();
    // Closed on exec: a child started while the file is being written must not keep it open.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return describe("could not create a temporary file in", target.parent_path(), errno);
    }
    if (whileOpen) {
        whileOpen(fd);
    }
    const auto fail = [&](std::string_view what) {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return describe(what, temporary, error);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("could not write");
        }
        written += static_cast<std::size_t>(n);
    }
    // Desktop entries are normally world-readable; mkstemp makes the file private.
    if (fchmod(fd, 0644) != 0) {
        return fail("could not set the permissions of");
    }
    if (fsync(fd) != 0) {
        return fail("could not flush");
    }
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return describe("could not close", temporary, error);
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return describe("could not move the autostart entry to", target, error);
    }
    return std::nullopt;
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartDirectory,
                                             std::filesystem::path executable)
    : autostartDirectory_(std::move(autostartDirectory)), executable_(std::move(executable)) {}

LoginItemStatus XdgAutostartLoginItem::status() const {
    if (!autostartDirectory_.is_absolute()) {
        return LoginItemStatus::notRegistered;
    }
    const std::filesystem::path entry = entryPath();
    std::error_code ec;
    const std::filesystem::file_status fileStatus = std::filesystem::symlink_status(entry, ec);
    if (fileStatus.type() == std::filesystem::file_type::not_found) {
        return LoginItemStatus::notRegistered;
    }
    // Only a regular file is opened: opening a FIFO planted at the path would block until a
    // writer came, and the status is read on the main thread.
    if (ec || !std::filesystem::is_regular_file(entry, ec)) {
        return LoginItemStatus::notFound;
    }
    const std::optional<std::string> text = readRegularFile(entry, whileDescriptorOpen);
    if (!text || !isValidUtf8(*text)) {
        return LoginItemStatus::notFound;
    }
    const std::optional<DesktopGroup> group = desktopEntryGroup(*text);
    if (!group) {
        return LoginItemStatus::notFound;
    }
    // The desktop's own switches win over the entry: the user turned it off there.
    if (hasValue(*group, "Hidden", "true") ||
        hasValue(*group, "X-GNOME-Autostart-enabled", "false")) {
        return LoginItemStatus::requiresApproval;
    }
    auto exec = group->find("Exec");
    const std::optional<std::string> program =
        exec == group->end() ? std::nullopt : execProgram(unescapeStringValue(exec->second));
    const std::optional<std::filesystem::path> file =
        program ? programFile(*program) : std::nullopt;
    if (!hasValue(*group, "Type", "Application") || !file) {
        return LoginItemStatus::notFound;
    }
    // An entry that starts another copy is not ours to call enabled: turning Open at Login on
    // must rewrite it. Without our own path there is nothing to compare, so existence is all.
    if (!executable_.empty() && !isSameFile(*file, executable_)) {
        return LoginItemStatus::notFound;
    }
    return LoginItemStatus::enabled;
}

std::optional<std::string> XdgAutostartLoginItem::registerApp() {
    if (!autostartDirectory_.is_absolute()) {
        return "no autostart directory: the home directory is unknown";
    }
    if (executable_.empty()) {
        return "the path of the running application is unknown";
    }
    std::error_code ec;
    std::filesystem::create_directories(autostartDirectory_, ec);
    if (ec) {
        return describe("could not create", autostartDirectory_, ec);
    }
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Vorlix\n"
                             "Exec=" +
                             escapeStringValue(quoteExecArgument(executable_.string())) +
                             "\n"
                             "X-GNOME-Autostart-enabled=true\n";
    return replaceAtomically(entryPath(), text, whileDescriptorOpen);
}

std::optional<std::string> XdgAutostartLoginItem::unregisterApp() {
    if (!autostartDirectory_.is_absolute()) {
        return "no autostart directory: the home directory is unknown";
    }
    std::error_code ec;
    std::filesystem::remove(entryPath(), ec);
    if (ec) {
        return describe("could not remove", entryPath(), ec);
    }
    return std::nullopt;
}

std::filesystem::path XdgAutostartLoginItem::defaultAutostartDirectory() {
    // Relative values are invalid by the base-directory rules and are ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && std::filesystem::path(config).is_absolute()) {
        return std::filesystem::path(config) / "autostart";
    }
    const std::filesystem::path home = userHomeDirectory();
    if (!home.is_absolute()) {
        return {};
    }
    return home / ".config" / "autostart";
}

std::filesystem::path XdgAutostartLoginItem::currentExecutable() {
    std::error_code ec;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : executable;
}

std::string XdgAutostartLoginItem::quoteExecArgument(const std::string& argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string escaped;
    bool needsQuotes = argument.empty();
    for (char c : argument) {
        if (reserved.find(c) != std::string_view::npos) {
            needsQuotes = true;
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
        // A literal percent sign is doubled so it is not read as a field code.
        if (c == '%') {
            escaped += '%';
        }
    }
    return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

LoginItemService& LoginItemService::system() {
    static XdgAutostartLoginItem service(XdgAutostartLoginItem::defaultAutostartDirectory(),
                                         XdgAutostartLoginItem::currentExecutable());
    return service;
}

} // namespace vorlix
