#pragma once

#include <filesystem>

// Whether the checker is at work, learned from the lock it holds while it works: every checker
// command takes an exclusive flock on "<data home>/state/.lock" for as long as it reads and
// writes the state, and a check holds it from its first measurement to its last write.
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

} // namespace vorlix::StateLockProbe
