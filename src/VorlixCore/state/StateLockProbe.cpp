/*
 * Two independent questions about the lock file are answered here: whether someone holds it
 * exclusively, by trying a shared lock, and which process does, by matching the file's device and
 * inode against the kernel's lock list. A separate test on a command line tells whether a process
 * runs one of the program's other subcommands. The parsing works on text passed in, apart from the
 * functions that touch the system.
 */
#include "VorlixCore/state/StateLockProbe.hpp"

#include "VorlixCore/system/SystemFile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

namespace vorlix::StateLockProbe {

std::filesystem::path lockFile(const std::filesystem::path& dataHome) {
    return dataHome / "state" / ".lock";
}

// A shared lock is compatible with other shared locks, so the attempt is refused only while an
// exclusive one exists. LOCK_NB makes it return at once instead of waiting for the holder.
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
    // Only EWOULDBLOCK proves a holder; any other failure, like a file that cannot be opened,
    // reads as not held.
    const bool held = result != 0 && errno == EWOULDBLOCK;
    // Closing the only descriptor of this open file description drops the shared lock, if taken.
    ::close(fd);
    return held;
}

namespace {

// Runs of blanks count as one separator, so padded columns yield no empty fields. The views point
// into the line, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        // The last word has no blank after it; min turns the npos result into the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// The whole text must be consumed, so "12x" is refused, as is an empty field.
template <typename Number> bool parse(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

// In the sample line below, fe:00:10954695 gives major 254, minor 0 and inode 10954695, so a file
// with those numbers yields pid 16843. Lines that do not parse are skipped, and the first match
// decides.
std::optional<pid_t> exclusiveHolderIn(std::string_view procLocks, std::uint64_t device,
                                       std::uint64_t inode) {
#ifdef __linux__
    const std::uint64_t wantedMajor = major(static_cast<dev_t>(device));
    const std::uint64_t wantedMinor = minor(static_cast<dev_t>(device));
#else
    const std::uint64_t wantedMajor = (device >> 24) & 0xff;
    const std::uint64_t wantedMinor = device & 0xffffff;
#endif
    // "1: FLOCK  ADVISORY  WRITE 16843 fe:00:10954695 0 EOF": id, type, mode, access, pid,
    // major:minor:inode (the device numbers in hexadecimal), range.
    std::size_t at = 0;
    while (at < procLocks.size()) {
        const std::size_t end = std::min(procLocks.find('\n', at), procLocks.size());
        const std::vector<std::string_view> f = fields(procLocks.substr(at, end - at));
        // Steps past the newline; after a last line without one, this lies beyond the size and
        // ends the loop.
        at = end + 1;
        // A blocked waiter's line has "->" as its second field, which shifts the others by one; it
        // waits for the lock and does not hold it. The size test must come first, as it guards the
        // indexing.
        if (f.size() < 6 || f[1] == "->" || f[1] != "FLOCK" || f[3] != "WRITE") {
            continue;
        }
        const std::string_view id = f[5];
        const std::size_t first = id.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : id.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        std::uint64_t fileMajor = 0;
        std::uint64_t fileMinor = 0;
        std::uint64_t fileInode = 0;
        pid_t pid = 0;
        if (!parse(id.substr(0, first), fileMajor, 16) ||
            !parse(id.substr(first + 1, second - first - 1), fileMinor, 16) ||
            !parse(id.substr(second + 1), fileInode) || !parse(f[4], pid)) {
            continue;
        }
        if (fileMajor == wantedMajor && fileMinor == wantedMinor && fileInode == inode) {
            // The lock matches but names no usable process, so the holder stays unknown.
            if (pid <= 0) {
                return std::nullopt;
            }
            return pid;
        }
    }
    return std::nullopt;
}

std::optional<pid_t> exclusiveHolder(const std::filesystem::path& lockFile,
                                     const std::filesystem::path& procLocks) {
    // The file is identified by device and inode because the lock list carries no paths.
    struct stat info {};
    if (::stat(lockFile.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // The list has one line per lock of the whole system: a megabyte is tens of thousands.
    const std::string text = SystemFile::readSmall(procLocks.c_str(), 1024 * 1024);
    return exclusiveHolderIn(text, static_cast<std::uint64_t>(info.st_dev),
                             static_cast<std::uint64_t>(info.st_ino));
}

// Finds the first word whose last path component is a program name and tests the word after it:
// "node /opt/vorlix.mjs serve" gives true. An unlisted next word gives false.
bool isNonCheckCommand(std::string_view commandLine) {
    static constexpr std::array<std::string_view, 9> others = {
        "enable",    "disable",       "install-agent", "remove-agent", "quarantine",
        "uninstall", "unload-listed", "status",        "serve"};
    const std::vector<std::string_view> words = fields(commandLine);
    // Stops one word early, so words[i + 1] exists; a program name in last place has no subcommand
    // and gives false.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        std::string_view name = words[i];
        if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
            name = name.substr(slash + 1);
        }
        if (name == "vorlix" || name == "vorlix.mjs" || name == "vorlix.ts") {
            return std::find(others.begin(), others.end(), words[i + 1]) != others.end();
        }
    }
    return false;
}

} // namespace vorlix::StateLockProbe
