#include "vorlix/Uninstall.hpp"

#include "VorlixCore/system/SearchPath.hpp"
#include "vorlix/CommandSupport.hpp"
#include "vorlix/agent/Agent.hpp"
#include "vorlix/check/Check.hpp"
#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/EventCounters.hpp"
#include "vorlix/check/GpuUnload.hpp"
#include "vorlix/ease/EaseRecords.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

namespace vorlix::checker::Uninstall {
namespace {

namespace fs = std::filesystem;

// The listing of a data home of a few thousand files is far below this; a listing that reaches
// it cannot be checked and counts as a failure.
constexpr std::size_t maxListingBytes = 64 * 1024 * 1024;

// "/a/b/" and "/a/./b" name "/a/b"; its parent and last name are what tar is given.
fs::path normalDirectory(const fs::path& path) {
    fs::path normal = fs::absolute(path).lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

bool isWithin(const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

std::string describe(const Subprocess::Result& result, std::chrono::milliseconds timeout) {
    if (!result.started) {
        return "it could not be started";
    }
    if (result.timedOut) {
        return "it did not finish within " + std::to_string(timeout.count() / 1000) + " s";
    }
    if (!result.exitStatus) {
        return "it was ended by a signal";
    }
    return "it failed with exit status " + std::to_string(*result.exitStatus);
}

// A name that is not taken yet beside the data home, so an earlier archive is never replaced.
fs::path freeArchivePath(const fs::path& parent, std::chrono::system_clock::time_point now) {
    const std::string name = archiveName(now);
    const std::string stem = name.substr(0, name.size() - std::string_view(".tar.gz").size());
    fs::path candidate = parent / name;
    std::error_code error;
    for (int n = 2; fs::symlink_status(candidate, error).type() != fs::file_type::not_found; ++n) {
        candidate = parent / (stem + "-" + std::to_string(n) + ".tar.gz");
    }
    return candidate;
}

// The files the checker writes in its state directory. Each is replaced through a hidden
// temporary ".<name>.tmp-XXXXXX" and, when found unreadable, moved aside to "<name>.bad".
constexpr std::array<std::string_view, 9> stateFileNames = {
    "heat-state.json",       EaseRecords::fileName, CheckHistoryFile::fileName,
    "protect-mode.json",     "managed.json",        "throttle.json",
    EventCounters::fileName, GpuUnload::fileName,   Check::agentWaitFile,
};
constexpr std::string_view lockFileName = ".lock";
constexpr std::string_view temporaryInfix = ".tmp-";
constexpr std::size_t temporarySuffixLength = 6; // mkstemp's XXXXXX

bool isTemporarySuffix(std::string_view suffix) {
    return suffix.size() == temporarySuffixLength &&
           std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// Whether a name in the state directory is one the checker writes (the lock aside).
bool isCheckerFileName(std::string_view name) {
    for (std::string_view file : stateFileNames) {
        if (name == file) {
            return true;
        }
        if (name.size() == file.size() + 4 && name.starts_with(file) && name.ends_with(".bad")) {
            return true;
        }
        const std::size_t prefix = 1 + file.size() + temporaryInfix.size();
        if (name.size() == prefix + temporarySuffixLength && name.front() == '.' &&
            name.substr(1, file.size()) == file &&
            name.substr(1 + file.size(), temporaryInfix.size()) == temporaryInfix &&
            isTemporarySuffix(name.substr(prefix))) {
            return true;
        }
    }
    return false;
}

// A plain file or a link under one of the checker's names is the checker's (its writes replace
// either); a directory or anything else under such a name was made by someone else.
bool isFileOrLink(const fs::path& path) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    return type == fs::file_type::regular || type == fs::file_type::symlink;
}

// The checker's files in the state directory, sorted; the lock is not among them. A state
// "directory" that is a link leads elsewhere and is left alone. A sentence's end when the
// directory cannot be listed to the end.
Expected<std::vector<fs::path>> checkerFiles(const fs::path& dataHome) {
    std::vector<fs::path> files;
    const fs::path state = dataHome / "state";
    std::error_code code;
    if (fs::symlink_status(state, code).type() != fs::file_type::directory) {
        return files;
    }
    for (fs::directory_iterator it(state, code), end; !code && it != end; it.increment(code)) {
        if (isCheckerFileName(it->path().filename().string()) && isFileOrLink(it->path())) {
            files.push_back(it->path());
        }
    }
    if (code) {
        return Unexpected("cannot list " + state.string() + ": " + code.message());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The first of `names` that the archive listing does not hold; none when all are there.
std::optional<std::string> firstUnlisted(const std::vector<std::string>& names,
                                         const std::string& output) {
    std::set<std::string> listed;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        listed.insert(unescapeListedName(std::string_view(output).substr(start, end - start)));
        start = end + 1;
    }
    for (const std::string& name : names) {
        if (!listed.count(name)) {
            return name;
        }
    }
    return std::nullopt;
}

// What is still in the data home after the checker's files went, as names relative to it
// (the state directory's own leftovers as "state/<name>"), sorted.
std::vector<std::string> leftOver(const fs::path& dataHome) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dataHome, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (name == "state" &&
            fs::symlink_status(it->path(), kind).type() == fs::file_type::directory) {
            std::error_code inner;
            for (fs::directory_iterator st(it->path(), inner), stEnd; !inner && st != stEnd;
                 st.increment(inner)) {
                names.push_back("state/" + st->path().filename().string());
            }
            continue;
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "a, b and 3 more": enough names to recognise the folder without flooding the terminal.
std::string listNames(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 8;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) {
        text += " and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

} // namespace

std::string archiveName(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "vorlix-data-%Y-%m-%d-%H%M%S.tar.gz", &local);
    return text;
}

std::string unescapeListedName(std::string_view line) {
    std::string name;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            name += line[i];
            continue;
        }
        const char next = line[++i];
        if (next >= '0' && next <= '7' && i + 2 < line.size()) {
            name += static_cast<char>(((next - '0') << 6) | ((line[i + 1] - '0') << 3) |
                                      (line[i + 2] - '0'));
            i += 2;
            continue;
        }
        switch (next) {
        case 'n':
            name += '\n';
            break;
        case 't':
            name += '\t';
            break;
        case 'r':
            name += '\r';
            break;
        case 'f':
            name += '\f';
            break;
        case 'v':
            name += '\v';
            break;
        case 'a':
            name += '\a';
            break;
        case 'b':
            name += '\b';
            break;
        default:
            name += next;
        }
    }
    return name;
}

int run(const Context& context, const fs::path& givenDataHome, std::ostream& out,
        std::ostream& err) {
    const fs::path dataHome = normalDirectory(givenDataHome);
    const fs::path parent = dataHome.parent_path();
    auto keep = [&](const std::string& why) {
        err << "vorlix: " << why << "; the data home " << dataHome.string() << " is kept.\n";
        return 1;
    };
    // Archiving and then deleting a home directory or the root because a variable pointed there
    // would be a disaster no archive makes good.
    const bool holdsHome =
        !context.home.empty() && (dataHome == normalDirectory(context.home) ||
                                  isWithin(normalDirectory(context.home), dataHome));
    if (dataHome == dataHome.root_path() || holdsHome) {
        return keep("Refusing to remove " + dataHome.string() +
                    ": it is the root or holds the home directory");
    }
    std::error_code error;
    if (!fs::is_directory(dataHome, error)) {
        int removed = Agent::remove(context, false, out, err);
        out << "No data home at " << dataHome.string() << "; nothing to archive.\n";
        return removed;
    }

    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return 1;
    }
    // The ease records live in the data home; removing them with a process still held would
    // leave it stopped for good.
    if (!CommandSupport::releaseAll(dataHome, context.now(), out, err)) {
        return keep("Some held processes could not be let go");
    }
    // The agent's stop lets go under the same lock: it is let go while the agent stops, then
    // taken again for the archive, after a last release of whatever its last step eased.
    lock.reset();
    if (Agent::remove(context, false, out, err) != 0) {
        return keep("The background agent could not be removed");
    }
    lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return keep("The state lock could not be taken again after the agent stopped");
    }
    if (!CommandSupport::releaseAll(dataHome, context.now(), out, err)) {
        return keep("Some held processes could not be let go");
    }

    const Expected<std::vector<fs::path>> listed = checkerFiles(dataHome);
    if (!listed) {
        return keep("Cannot tell the checker's files from the rest: " + listed.error());
    }
    const std::vector<fs::path>& files = *listed;
    // Names as tar stores them: relative to the parent, led by the data home's own name.
    std::vector<std::string> names;
    for (const fs::path& file : files) {
        names.push_back((dataHome.filename() / file.lexically_relative(dataHome)).string());
    }

    std::optional<fs::path> archive;
    if (!names.empty()) {
        std::optional<fs::path> tar = SearchPath::findProgram("tar", context.environment);
        if (!tar) {
            return keep("There is no tar on the search path to archive the data home with");
        }
        archive = freeArchivePath(parent, context.now());
        // The checker's own caller bounds it as a whole group; tar stays in that group so it
        // ends with the checker.
        Subprocess::Options options;
        options.captureOutput = false;
        options.environment = context.environment;
        options.timeout = context.tarTimeout;
        options.ownProcessGroup = false;
        std::vector<std::string> arguments = {"-czf", archive->string(), "-C", parent.string(),
                                              "--"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        Subprocess::Result made = Subprocess::run(tar->string(), arguments, options);
        if (!made.succeeded()) {
            fs::remove(*archive, error);
            return keep("Could not archive it into " + archive->string() +
                        " with tar: " + describe(made, context.tarTimeout));
        }

        // The listing in the C locale with escapes, so every name, whatever its bytes, reads
        // back.
        Subprocess::Options listing;
        listing.timeout = context.tarTimeout;
        listing.maxOutputBytes = maxListingBytes;
        listing.environment = context.environment;
        listing.ownProcessGroup = false;
        (*listing.environment)["LC_ALL"] = "C";
        Subprocess::Result listed = Subprocess::run(
            tar->string(), {"--quoting-style=escape", "-tzf", archive->string()}, listing);
        std::optional<std::string> missing;
        if (listed.succeeded() && listed.output.size() < maxListingBytes) {
            missing = firstUnlisted(names, listed.output);
        }
        if (!listed.succeeded() || listed.output.size() >= maxListingBytes || missing) {
            fs::remove(*archive, error);
            std::string why = !listed.succeeded()
                                  ? "tar could not list it: " + describe(listed, context.tarTimeout)
                              : missing ? "it lacks " + *missing
                                        : "its listing is too long to check";
            return keep("The archive " + archive->string() + " did not check out (" + why +
                        ") and was removed");
        }
    }

    // Only what the checker wrote goes: a data home chosen by mistake (a project folder, a home
    // directory's folder) keeps everything else. The lock goes last, while it is still held.
    std::vector<fs::path> removals = files;
    removals.push_back(dataHome / "state" / std::string(lockFileName));
    for (const fs::path& file : removals) {
        if (fs::symlink_status(file, error).type() == fs::file_type::not_found) {
            continue;
        }
        fs::remove(file, error);
        if (error) {
            const std::string failure = "remove " + file.string() + ": " + error.message();
            err << "vorlix: "
                << (archive ? "Archived the checker's files to " + archive->string() +
                                  ", but could not " + failure
                            : "Could not " + failure)
                << ".\n";
            return 1;
        }
    }
    // Each directory goes only when nothing else is left in it.
    for (const fs::path& directory : {dataHome / "state", dataHome}) {
        if (fs::symlink_status(directory, error).type() == fs::file_type::directory &&
            fs::is_empty(directory, error)) {
            fs::remove(directory, error);
        }
    }

    const std::vector<std::string> left =
        fs::exists(dataHome, error) ? leftOver(dataHome) : std::vector<std::string>();
    if (archive) {
        out << "Archived the checker's files to " << archive->string() << " and removed them";
    } else {
        out << "The checker had no files to archive";
    }
    if (!fs::exists(dataHome, error)) {
        out << "; the data home " << dataHome.string() << " is gone.\n";
    } else if (left.empty()) {
        out << "; the data home " << dataHome.string() << " is kept.\n";
    } else {
        out << ". Left in " << dataHome.string()
            << ", as they are not the checker's: " << listNames(left) << "; the folder is kept.\n";
    }
    return 0;
}

} // namespace vorlix::checker::Uninstall
