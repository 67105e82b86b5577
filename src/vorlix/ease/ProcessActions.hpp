#pragma once

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// The few things the checker does to another process: signal it, lower or restore its CPU and
// I/O priority. Each first makes sure the pid still names the process that was recorded (same
// start time) and that it runs as the checker's own real user, also when the checker runs as
// root. One implementation per OS (ProcessActionsLinux.cpp).
namespace vorlix::checker::ProcessActions {

// Names one process for good: a reused pid comes with a later start time.
struct Identity {
    pid_t pid = 0;
    std::uint64_t startTime = 0;

    bool operator==(const Identity&) const = default;
};

// Why an action was not done. Callers tell a process that is simply not acted on (gone, not
// ours: skipped, nothing to say) from a real failure (a sentence for the user).
enum class Outcome {
    // The process has ended, or its pid now belongs to another process.
    gone,
    // It runs as another user.
    notOurs,
    failed,
};

struct ActionError {
    Outcome outcome = Outcome::failed;
    // A sentence when it failed; empty when the process was gone or not ours.
    std::string sentence{};
};

// Done, or why not.
using Result = Expected<void, ActionError>;

inline Unexpected<ActionError> notDone(Outcome outcome, std::string sentence = {}) {
    return Unexpected(ActionError{outcome, std::move(sentence)});
}

// The action failed outright, rather than finding the process gone or another user's.
inline bool failed(const Result& result) {
    return !result && result.error().outcome == Outcome::failed;
}

// The process as it is now, when it is still the one named and runs as the checker's user.
std::optional<ProcessInfo> current(const Identity& who);

// Sends the signal, race-free against pid reuse where the system allows (a pidfd opened before
// the identity is checked).
Result signal(const Identity& who, int signalNumber);

// Sets the nice value of every thread. With `onlyFrom`, a thread is changed only while its nice
// value is still that one, so a priority someone else chose meanwhile stands.
Result setNice(const Identity& who, int nice, std::optional<int> onlyFrom = std::nullopt);

// The I/O priority of the process's main thread as the system reports it; none when unknown.
std::optional<int> ioPriority(pid_t pid);
// Sets the I/O priority of every thread; `onlyFrom` as for setNice.
Result setIoPriority(const Identity& who, int value, std::optional<int> onlyFrom = std::nullopt);

// The idle I/O class: the process gets the disk only when nobody else wants it.
int idleIoPriority() noexcept;

} // namespace vorlix::checker::ProcessActions
