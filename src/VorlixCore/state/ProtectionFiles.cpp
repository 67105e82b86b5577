/*
 * Each reader builds a path under the data home, loads the file with a size limit, decodes it to a
 * JSON object and reduces that to a flag or a small record. The JSON builders produce objects with
 * the same keys for the checker to store. The last group finds the agent's directory and file and
 * inspects that file. Nothing is cached between calls, so each answer reflects the disk at that
 * moment.
 */
#include "VorlixCore/state/ProtectionFiles.hpp"

#include "VorlixCore/state/JsonRead.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/UserHome.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlix::ProtectionFiles {
namespace {

using nlohmann::json;

// Closes the descriptor on every way out of readFile.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    // A copy would close the same descriptor twice, and by then the number might belong to another
    // open file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        // A failed open leaves -1 here, which must not reach close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

using JsonRead::member;

// Uses the smaller side-file limit through readJsonObject's default. Building the path can throw
// when memory runs out, which is why the noexcept readers call this inside a try block.
std::optional<json> readStateObject(const std::filesystem::path& dataHome, std::string_view name) {
    if (dataHome.empty()) {
        return std::nullopt;
    }
    return readJsonObject(stateFile(dataHome, name));
}

} // namespace

std::filesystem::path stateFile(const std::filesystem::path& dataHome, std::string_view name) {
    return dataHome / "state" / std::filesystem::path(name);
}

std::optional<std::string> readFile(const std::filesystem::path& file,
                                    std::size_t maxBytes) noexcept {
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; the type is then
    // checked on the opened descriptor, so the file cannot be swapped between check and read.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    // Directories, FIFOs and devices are refused here. The size test also has to come before the
    // reserve below, which would otherwise allocate whatever size the file claims.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return std::nullopt;
    }
    try {
        std::string content;
        content.reserve(static_cast<std::size_t>(info.st_size));
        char buffer[16384];
        for (;;) {
            ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count < 0) {
                // A signal interrupted the read before any data arrived; trying again loses
                // nothing.
                if (errno == EINTR) {
                    continue;
                }
                return std::nullopt;
            }
            // Only end of file counts as success, so a file that shrank since fstat gives its
            // shorter content and a read error never gives a partial one.
            if (count == 0) {
                return content;
            }
            // The file may have grown since fstat; the bound holds for what is read, too.
            if (content.size() + static_cast<std::size_t>(count) > maxBytes) {
                return std::nullopt;
            }
            content.append(buffer, static_cast<std::size_t>(count));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> readJsonObject(const std::filesystem::path& file,
                                             std::size_t maxBytes) noexcept {
    std::optional<std::string> content = readFile(file, maxBytes);
    if (!content) {
        return std::nullopt;
    }
    return JsonRead::decodeObject(*content);
}

// The flag and the labels are worked out independently, and the flag is set first, so every early
// return keeps it. For example, level 2 with targets [{"label":"a"}, 5] gives active with no
// labels, because one element that is not an object voids the whole list.
Throttle throttleFromObject(const nlohmann::json& object) noexcept {
    Throttle throttle;
    const json* level = member(object, "level");
    const json* dryRun = member(object, "dryRun");
    // The level must be a real JSON number: the string "2" counts as not positive, unlike in
    // JsonRead::number. A dryRun that is missing or not a boolean counts as false.
    bool levelPositive = level != nullptr && level->is_number() && level->get<double>() > 0.0;
    bool rehearsal = dryRun != nullptr && dryRun->is_boolean() && dryRun->get<bool>();
    throttle.active = levelPositive && !rehearsal;

    const json* targets = member(object, "targets");
    if (targets == nullptr || !targets->is_array()) {
        return throttle;
    }
    // All elements are checked before the first label is stored, so a malformed list cannot leave
    // half its labels behind.
    for (const json& target : *targets) {
        if (!target.is_object()) {
            return throttle;
        }
    }
    try {
        for (const json& target : *targets) {
            // A target without a string label is skipped and the rest still count. Repeated labels
            // collapse in the set.
            if (const json* label = member(target, "label");
                label != nullptr && label->is_string()) {
                throttle.labels.insert(label->get_ref<const std::string&>());
            }
        }
    } catch (const std::bad_alloc&) {
        // Drops the labels gathered so far, so that a partial list is not mistaken for the full
        // one; the active flag stays.
        throttle.labels.clear();
    }
    return throttle;
}

// A missing or refused file reads as an inactive throttle with no labels.
Throttle readThrottle(const std::filesystem::path& dataHome) noexcept {
    try {
        std::optional<json> object = readStateObject(dataHome, "throttle.json");
        return object ? throttleFromObject(*object) : Throttle{};
    } catch (const std::bad_alloc&) {
        return Throttle{};
    }
}

bool readWorkSavedOn(const std::filesystem::path& dataHome) noexcept {
    try {
        std::optional<json> object = readStateObject(dataHome, "protect-mode.json");
        if (!object) {
            return false;
        }
        const json* mode = member(*object, "mode");
        // The type test must come first, since get_ref throws on a value that is not a string.
        return mode != nullptr && mode->is_string() &&
               mode->get_ref<const std::string&>() == "pause";
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool readManagementDisabled(const std::filesystem::path& dataHome) noexcept {
    try {
        std::optional<json> object = readStateObject(dataHome, "managed.json");
        if (!object) {
            return false;
        }
        const json* disabledAt = member(*object, "disabledAt");
        // The text is not checked to be a time; any non-empty string means disabled.
        return disabledAt != nullptr && disabledAt->is_string() &&
               !disabledAt->get_ref<const std::string&>().empty();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Duplicates and order survive in the file: targets b, a, b are written as three objects, and
// throttleFromObject reads them back as the set a, b. The reader reports active only for a level
// above 0 with dryRun false.
nlohmann::json throttleJson(const ThrottleSetting& setting) {
    // Starting from an explicit array makes an empty target list come out as [] and not null.
    json targets = json::array();
    for (const std::string& label : setting.targets) {
        targets.push_back(json{{"label", label}});
    }
    return json{{"level", setting.level}, {"dryRun", setting.dryRun}, {"targets", targets}};
}

// Any mode is written as given, but readWorkSavedOn answers true only for "pause".
nlohmann::json protectModeJson(std::string_view mode) {
    return json{{"mode", std::string(mode)}};
}

nlohmann::json managedJson(const std::optional<std::string>& disabledAt) {
    // A default-constructed value would be null, which the decoder refuses as a top level; the
    // explicit object stays {} when there is no time to record.
    json object = json::object();
    if (disabledAt) {
        object["disabledAt"] = *disabledAt;
    }
    return object;
}

// Turns the empty path that stands for no directory into none, so callers can test for it.
std::optional<std::filesystem::path> agentDirectory(const Subprocess::Environment& env,
                                                    const std::filesystem::path& home) {
    std::filesystem::path directory = InstallLayout::launchAgentsDirectory(env, home);
    if (directory.empty()) {
        return std::nullopt;
    }
    return directory;
}

std::filesystem::path
launchAgentsDirectory(const std::optional<std::filesystem::path>& launchAgentsDir) {
    if (launchAgentsDir) {
        // A given directory is returned even when it is empty; agentFilePath then treats it as no
        // directory.
        return *launchAgentsDir;
    }
    return agentDirectory(Subprocess::currentEnvironment(), userHomeDirectory())
        .value_or(std::filesystem::path());
}

std::optional<std::filesystem::path>
agentFilePath(const std::optional<std::filesystem::path>& launchAgentsDir) {
    std::filesystem::path directory = launchAgentsDirectory(launchAgentsDir);
    if (directory.empty()) {
        return std::nullopt;
    }
    return directory / InstallLayout::agentFileName();
}

bool agentInstalled(const std::filesystem::path& agentFile) noexcept {
    if (agentFile.empty()) {
        return false;
    }
    // The error_code overload reports failure without throwing, so a path that cannot be examined
    // counts as not installed.
    std::error_code error;
    return std::filesystem::exists(agentFile, error);
}

// False also covers a file that is missing, unreadable or above the side-file limit, so it does
// not prove that the agent acts for real.
bool agentObserveOnly(const std::filesystem::path& agentFile) noexcept {
    std::optional<std::string> content = readFile(agentFile, maxSideFileBytes);
    return content && isValidUtf8(*content) && content->find("--dry-run") != std::string::npos;
}

} // namespace vorlix::ProtectionFiles
