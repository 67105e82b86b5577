#include "vorlix/StateStore.hpp"

#include "VorlixCore/state/JsonRead.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorlix::checker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view lockFileName = ".lock";
constexpr std::string_view heatStateFileName = "heat-state.json";

std::string reason(int error) {
    return std::strerror(error);
}

std::string seconds(std::chrono::milliseconds duration) {
    const long long whole = (duration.count() + 999) / 1000;
    return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

// ".<name>.tmp-" and the six characters mkostemp fills in: the temporaries of writeAtomically.
bool isOurTemporary(std::string_view name) {
    constexpr std::string_view marker = ".tmp-";
    const std::size_t at = name.rfind(marker);
    if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos || at < 2 ||
        name.size() - at - marker.size() != 6) {
        return false;
    }
    for (char c : name.substr(at + marker.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Closes a descriptor on every way out; release() hands it on.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // close() can report a late write error (NFS, quotas), so the last close is checked.
    int closeChecked() noexcept {
        int result = ::close(std::exchange(fd_, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

Expected<void> createStateDirectory(const fs::path& dataHome) {
    const fs::path directory = StateStore::stateDirectory(dataHome);
    std::error_code code;
    fs::create_directories(directory, code);
    if (code) {
        return Unexpected("Cannot create the state directory " + directory.string() + ": " +
                          code.message() + ".");
    }
    return {};
}

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The rename is only durable once the directory entry is on disk. Some file systems cannot sync
// a directory at all (EINVAL); there is nothing more to do on those.
int syncDirectory(const fs::path& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Moves a bad file out of the way so the next write makes a sound one and the bad one can still
// be looked at. None when even that fails (the next write then simply replaces it).
std::optional<fs::path> moveAside(const fs::path& file) {
    fs::path bad = file;
    bad += ".bad";
    if (::rename(file.c_str(), bad.c_str()) != 0) {
        return std::nullopt;
    }
    syncDirectory(file.parent_path());
    return bad;
}

} // namespace

Expected<StateLock> StateLock::acquire(const fs::path& dataHome, std::chrono::milliseconds wait) {
    if (Expected<void> created = createStateDirectory(dataHome); !created) {
        return Unexpected(std::move(created).error());
    }
    const fs::path file = StateStore::stateDirectory(dataHome) / lockFileName;
    for (;;) {
        Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
        if (fd.get() < 0) {
            return Unexpected("Cannot open the lock file " + file.string() + ": " + reason(errno) +
                              ".");
        }
        // Polled rather than blocking: flock has no timeout, and a signal-based one would reach
        // other threads. A few milliseconds at first, a tenth of a second once it drags on.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto pause = std::chrono::milliseconds(2);
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return Unexpected("Cannot lock " + file.string() + ": " + reason(errno) + ".");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return Unexpected("The state in " + StateStore::stateDirectory(dataHome).string() +
                                  " stayed locked by another vorlix for " + seconds(wait) +
                                  "; nothing was changed. Try again when it has finished.");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
        }
        // An uninstall removes the whole state directory while holding the lock; whoever waited
        // meanwhile now holds a lock on a file nobody else will open. Lock the file that is there.
        struct stat held {};
        struct stat current {};
        if (::fstat(fd.get(), &held) == 0 && ::stat(file.c_str(), &current) == 0 &&
            held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
            return StateLock(fd.release());
        }
        if (Expected<void> created = createStateDirectory(dataHome); !created) {
            return Unexpected(std::move(created).error());
        }
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the last descriptor releases the flock
    }
}

StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

namespace StateStore {

fs::path stateDirectory(const fs::path& dataHome) {
    return dataHome / "state";
}

std::optional<FileStamp> stampOf(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
#ifdef __APPLE__
    const struct timespec modified = info.st_mtimespec;
#else
    const struct timespec modified = info.st_mtim;
#endif
    return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
}

Expected<void> writeAtomically(const fs::path& file, std::string_view content,
                               Durability durability) {
    const fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // A hidden name in the same directory, so the rename stays within one file system and
    // nobody mistakes the half-written file for the real one.
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + std::string.
    std::string name(".");
    name += file.filename().string();
    name += ".tmp-XXXXXX";
    std::string pattern = (directory / name).string();
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');

    auto fail = [&](const char* what, int code) -> Expected<void> {
        return Unexpected("Could not write " + file.string() + " (" + what + "): " + reason(code) +
                          ".");
    };

    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("creating a temporary file", errno);
    }
    const char* temporaryPath = temporary.data();
    auto failAndRemove = [&](const char* what, int code) {
        ::unlink(temporaryPath);
        return fail(what, code);
    };
    // mkostemp makes the file private; the app (another process of the same user) and people
    // looking at their own data read these files, and none of them is a secret.
    if (::fchmod(fd.get(), 0644) != 0) {
        return failAndRemove("setting its permissions", errno);
    }
    if (!writeAll(fd.get(), content)) {
        return failAndRemove("writing", errno);
    }
    if (::fsync(fd.get()) != 0) {
        return failAndRemove("syncing", errno);
    }
    if (int code = fd.closeChecked(); code != 0) {
        return failAndRemove("closing", code);
    }
    if (::rename(temporaryPath, file.c_str()) != 0) {
        return failAndRemove("replacing the file", errno);
    }
    if (durability == Durability::refresh) {
        return {};
    }
    if (int code = syncDirectory(directory); code != 0) {
        // The new file is in place but may not survive a crash; say so rather than claim it is.
        return fail("syncing its directory", code);
    }
    return {};
}

LoadedObject loadObject(const fs::path& file) {
    LoadedObject loaded;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
        return loaded;
    }
    std::optional<std::string> content =
        ProtectionFiles::readFile(file, ProtectionFiles::maxStateFileBytes);
    if (content) {
        loaded.object = JsonRead::decodeObject(*content);
    }
    if (!loaded.object) {
        loaded.movedAside = moveAside(file);
    }
    return loaded;
}

LoadedHeatState loadHeatState(const fs::path& dataHome) {
    LoadedHeatState loaded;
    const fs::path file = stateDirectory(dataHome) / heatStateFileName;
    struct stat info {};
    loaded.existed = ::lstat(file.c_str(), &info) == 0;
    LoadedObject object = loadObject(file);
    loaded.movedAside = object.movedAside;
    if (object.object) {
        loaded.state = HeatState::parseObject(*object.object);
    }
    return loaded;
}

Expected<void> saveHeatState(const fs::path& dataHome, const HeatState& state,
                             Durability durability) {
    try {
        return saveObject(dataHome, heatStateFileName, state.toJson(), durability);
    } catch (const std::bad_alloc&) {
        return Unexpected("Not enough memory to write the heat state.");
    }
}

int removeStaleTemporaries(const fs::path& dataHome, std::chrono::system_clock::duration minAge) {
    const fs::path directory = stateDirectory(dataHome);
    int removed = 0;
    std::error_code code;
    fs::directory_iterator it(directory, code);
    if (code) {
        return 0;
    }
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(code)) {
        if (code) {
            break;
        }
        const std::string name = it->path().filename().string();
        if (!isOurTemporary(name)) {
            continue;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        if (now - modified < minAge) {
            continue;
        }
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

Expected<void> saveObject(const fs::path& dataHome, std::string_view name,
                          const nlohmann::json& object, Durability durability) {
    if (!isPlainFileName(name)) {
        return Unexpected("Refusing to write \"" + std::string(name) +
                          "\": not a file name in the state directory.");
    }
    if (Expected<void> created = createStateDirectory(dataHome); !created) {
        return created;
    }
    try {
        // Texts come from process names and command lines, which need not be UTF-8; the reader
        // refuses invalid UTF-8, so such bytes are replaced rather than written.
        const std::string text =
            object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        return writeAtomically(stateDirectory(dataHome) / name, text, durability);
    } catch (const std::bad_alloc&) {
        return Unexpected("Not enough memory to write " +
                          (stateDirectory(dataHome) / name).string() + ".");
    }
}

} // namespace StateStore
} // namespace vorlix::checker
