/*
 * Reads a file in chunks up to a byte limit, retrying after signals; an error midway ends the loop
 * and keeps what had already arrived.
 */
#include "VorlixCore/system/SystemFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorlix::SystemFile {

std::string readSmall(const char* path, std::size_t maxBytes) {
    std::string content;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    char buffer[8192];
    while (content.size() < maxBytes) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // The last read can overshoot: with a limit of 100, one read may bring up to 8192 bytes.
    if (content.size() > maxBytes) {
        content.resize(maxBytes);
    }
    return content;
}

} // namespace vorlix::SystemFile
