#pragma once

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/HeatState.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The checker's one way into the data home's "state" directory. Every command that changes a
// file holds the state lock for its whole read-change-write, so a periodic check and an
// acknowledgement never lose each other's change; every file is replaced atomically (temporary
// file in the same directory, fsync, rename, fsync of the directory unless it is only a
// refresh), so a reader never sees half a file and a failed write leaves the previous file intact.
namespace vorlix::checker {

// An exclusive lock on "state/.lock" (flock), held until destroyed.
class StateLock {
public:
    // A command waits this long at most: a check holds the lock for milliseconds, an uninstall
    // for as long as its archive takes, and a hung holder must not hang every later command.
    static constexpr std::chrono::milliseconds defaultWait{15'000};

    // Waits until the lock is free, for at most `wait`. A sentence instead when the wait ran
    // out, the state directory cannot be created or the lock file not opened.
    static Expected<StateLock> acquire(const std::filesystem::path& dataHome,
                                       std::chrono::milliseconds wait = defaultWait);
    ~StateLock();
    StateLock(StateLock&& other) noexcept;
    StateLock& operator=(StateLock&& other) noexcept;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    explicit StateLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

namespace StateStore {

// "<dataHome>/state".
std::filesystem::path stateDirectory(const std::filesystem::path& dataHome);

// How far a write is carried to the disk before it counts as done. Either way the new content
// is synced before it takes the file's name, so a crash never leaves a half-written or empty
// file: it leaves the old version or the new one.
enum class Durability {
    // The new name is synced too: once written, the file survives a crash as written.
    lasting,
    // The name is not synced: a crash right after may bring back the version before. For a
    // rewrite that only brings a sound file up to date (its time stamps and figures), where
    // the older version is a true account too, and one disk sync fewer matters to a calm agent.
    refresh,
};

// Which version of a file is on disk: two stamps are equal only when nobody replaced or changed
// the file in between (every write of ours makes a new file and renames it into place).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// None when there is no such file (or it cannot be looked at).
std::optional<FileStamp> stampOf(const std::filesystem::path& file);

// Replaces the file atomically. A sentence (naming the file and the system's reason) when
// anything fails; the previous file is then untouched.
Expected<void> writeAtomically(const std::filesystem::path& file, std::string_view content,
                               Durability durability = Durability::lasting);

// A JSON object file of the state directory as the checker reads it back. A missing file is
// none. A file that is unreadable, too large, not JSON or not an object is moved aside to
// "<name>.bad" (replacing an older one) and read as none, so the next write makes a sound file.
struct LoadedObject {
    std::optional<nlohmann::json> object;
    // The file was bad and has been moved to this path.
    std::optional<std::filesystem::path> movedAside;
};
LoadedObject loadObject(const std::filesystem::path& file);

// "state/heat-state.json" read with the app's own reader (a bad file moved aside as above; a
// missing or bad file gives the default state).
struct LoadedHeatState {
    HeatState state;
    // A file was at the path, sound or bad.
    bool existed = false;
    std::optional<std::filesystem::path> movedAside;
};
LoadedHeatState loadHeatState(const std::filesystem::path& dataHome);
Expected<void> saveHeatState(const std::filesystem::path& dataHome, const HeatState& state,
                             Durability durability = Durability::lasting);

// Removes the temporary files that writeAtomically leaves when it is killed half-way (".<name>
// .tmp-XXXXXX" in the state directory) and that are older than `minAge`. The caller holds the
// state lock, so no write of ours is under way; the age spares a writer that does not take it.
// Returns how many were removed.
int removeStaleTemporaries(const std::filesystem::path& dataHome,
                           std::chrono::system_clock::duration minAge);

// Writes an object file of the state directory ("throttle.json", "protect-mode.json",
// "managed.json", the checker's own records) atomically, pretty-printed.
Expected<void> saveObject(const std::filesystem::path& dataHome, std::string_view name,
                          const nlohmann::json& object,
                          Durability durability = Durability::lasting);

} // namespace StateStore
} // namespace vorlix::checker
