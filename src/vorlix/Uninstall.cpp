#include "vorlix/Uninstall.hpp"

#include "VorlixCore/SearchPath.hpp"
#include "vorlix/Agent.hpp"
#include "vorlix/CommandSupport.hpp"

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

// The first file under the data home that the archive does not list; none when all are there.
// Sockets are left out: tar cannot store them and they hold no data.
std::optional<std::string> firstUnlisted(const fs::path& dataHome, const std::string& output,
                                         std::string& error) {
    std::set<std::string> listed;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string name = unescapeListedName(std::string_view(output).substr(start, end - start));
        if (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        listed.insert(std::move(name));
        start = end + 1;
    }
    const std::string top = dataHome.filename().string();
    if (!listed.count(top)) {
        return top;
    }
    std::error_code walkError;
    for (fs::recursive_directory_iterator it(dataHome, walkError), end; !walkError && it != end;
         it.increment(walkError)) {
        if (it->is_socket(walkError)) {
            continue;
        }
        const std::string name = top + "/" + it->path().lexically_relative(dataHome).string();
        if (!listed.count(name)) {
            return name;
        }
    }
    if (walkError) {
        error = "cannot walk " + dataHome.string() + ": " + walkError.message();
    }
    return std::nullopt;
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
    // The hold records live in the data home; removing them with a process still held would
    // leave it stopped for good.
    if (!CommandSupport::releaseHolds(context, dataHome, out, err)) {
        return keep("Some held processes could not be let go");
    }
    if (Agent::remove(context, false, out, err) != 0) {
        return keep("The background agent could not be removed");
    }

    std::optional<fs::path> tar = SearchPath::findProgram("tar", context.environment);
    if (!tar) {
        return keep("There is no tar on the search path to archive the data home with");
    }
    const fs::path archive = freeArchivePath(parent, context.now());
    Subprocess::Options options;
    options.captureOutput = false;
    options.environment = context.environment;
    options.timeout = context.tarTimeout;
    Subprocess::Result made = Subprocess::run(
        tar->string(),
        {"-czf", archive.string(), "-C", parent.string(), "--", dataHome.filename().string()},
        options);
    if (!made.succeeded()) {
        fs::remove(archive, error);
        return keep("Could not archive it into " + archive.string() +
                    " with tar: " + describe(made, context.tarTimeout));
    }

    // The listing in the C locale with escapes, so every name, whatever its bytes, reads back.
    Subprocess::Options listing;
    listing.timeout = context.tarTimeout;
    listing.maxOutputBytes = maxListingBytes;
    listing.environment = context.environment;
    (*listing.environment)["LC_ALL"] = "C";
    Subprocess::Result listed = Subprocess::run(
        tar->string(), {"--quoting-style=escape", "-tzf", archive.string()}, listing);
    std::string walkError;
    std::optional<std::string> missing;
    if (listed.succeeded() && listed.output.size() < maxListingBytes) {
        missing = firstUnlisted(dataHome, listed.output, walkError);
    }
    if (!listed.succeeded() || listed.output.size() >= maxListingBytes || missing ||
        !walkError.empty()) {
        fs::remove(archive, error);
        std::string why = !listed.succeeded()
                              ? "tar could not list it: " + describe(listed, context.tarTimeout)
                          : missing            ? "it lacks " + *missing
                          : !walkError.empty() ? walkError
                                               : "its listing is too long to check";
        return keep("The archive " + archive.string() + " did not check out (" + why +
                    ") and was removed");
    }

    fs::remove_all(dataHome, error);
    if (error) {
        err << "vorlix: Archived the data home to " << archive.string() << ", but could not remove "
            << dataHome.string() << ": " << error.message() << ".\n";
        return 1;
    }
    out << "Archived the data home to " << archive.string() << " and removed " << dataHome.string()
        << ".\n";
    return 0;
}

} // namespace vorlix::checker::Uninstall
