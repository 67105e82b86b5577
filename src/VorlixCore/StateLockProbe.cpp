#include "VorlixCore/StateLockProbe.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorlix::StateLockProbe {

std::filesystem::path lockFile(const std::filesystem::path& dataHome) {
    return dataHome / "state" / ".lock";
}

bool heldExclusively(const std::filesystem::path& lockFile) noexcept {
    // Read-only and without O_CREAT: the probe never makes the file or the state directory.
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    int result = -1;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    const bool held = result != 0 && errno == EWOULDBLOCK;
    // Closing the only descriptor of this open file description drops the shared lock, if taken.
    ::close(fd);
    return held;
}

} // namespace vorlix::StateLockProbe
