#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Whether the checker is at work, learned from the lock it holds while it works: every checker
// command that changes the state takes an exclusive flock on "<data home>/state/.lock" for as
// long as it reads and writes the state, and a check holds it from its first measurement to its
// last write.
namespace vorlix::StateLockProbe {

// "<dataHome>/state/.lock".
std::filesystem::path lockFile(const std::filesystem::path& dataHome);

// True when some other open file description holds an exclusive flock on the file.
//
// Asked with a non-blocking shared flock on a descriptor of its own, dropped at once by closing
// it: a checker that asks for the lock in that instant waits for two system calls, and nothing
// that waits for the lock can be refused by it (no holder takes it without waiting). A missing or
// unopenable file, or a file system without flock, counts as not held: no checker holds a lock
// on a file that is not there.
bool heldExclusively(const std::filesystem::path& lockFile) noexcept;

// The process holding an exclusive flock on the file, as the kernel lists it in /proc/locks
// (`procLocks`); none when the list cannot be read (no such file: not Linux), names no such
// lock, or gives no process id (a holder outside this pid namespace).
std::optional<pid_t> exclusiveHolder(const std::filesystem::path& lockFile,
                                     const std::filesystem::path& procLocks = "/proc/locks");

// The same, in the text of such a list, for the file with this device and inode. Lines of
// waiters ("-> ...") hold nothing and are skipped.
std::optional<pid_t> exclusiveHolderIn(std::string_view procLocks, std::uint64_t device,
                                       std::uint64_t inode);

// Whether a command line is a checker command that takes the lock for something other than a
// check: the switch, the agent's set-up, an acknowledgement, the uninstall, the unload. The
// checker runs as ".../vorlix <command>" or, in its script form, "node .../vorlix.mjs
// <command>". A check, the resident agent and anything not recognised answer false.
bool isNonCheckCommand(std::string_view commandLine);

} // namespace vorlix::StateLockProbe
