#pragma once

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/HeatState.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The checker's one way into the data home's "state" directory. Every command that changes a
// file holds the state lock for its whole read-change-write, so a periodic check and an
// acknowledgement never lose each other's change; every file is replaced atomically (temporary
// file in the same directory, fsync, rename, fsync of the directory), so a reader never sees half
// a file and a failed write leaves the previous file intact.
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

// Replaces the file atomically. A sentence (naming the file and the system's reason) when
// anything fails; the previous file is then untouched.
Expected<void> writeAtomically(const std::filesystem::path& file, std::string_view content);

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
Expected<void> saveHeatState(const std::filesystem::path& dataHome, const HeatState& state);

// Removes the temporary files that writeAtomically leaves when it is killed half-way (".<name>
// .tmp-XXXXXX" in the state directory) and that are older than `minAge`. The caller holds the
// state lock, so no write of ours is under way; the age spares a writer that does not take it.
// Returns how many were removed.
int removeStaleTemporaries(const std::filesystem::path& dataHome,
                           std::chrono::system_clock::duration minAge);

// Writes an object file of the state directory ("throttle.json", "protect-mode.json",
// "managed.json", the checker's own records) atomically, pretty-printed.
Expected<void> saveObject(const std::filesystem::path& dataHome, std::string_view name,
                          const nlohmann::json& object);

} // namespace StateStore
} // namespace vorlix::checker
