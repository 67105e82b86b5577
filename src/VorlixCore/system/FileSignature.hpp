#pragma once

#include <cstdint>
#include <filesystem>

namespace vorlix {

// What stat says of a file, enough to tell that it was not touched since the last look: the
// checker replaces its files by rename (a new inode), and an in-place write changes the size or
// the modification and change times, which the kernel keeps in nanoseconds. A file that cannot
// be stat'ed (missing, or its directory not searchable) has the signature with `present` false.
struct FileSignature {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileSignature&) const = default;

    // One stat, following links as an open does.
    static FileSignature of(const std::filesystem::path& file) noexcept;
};

} // namespace vorlix
