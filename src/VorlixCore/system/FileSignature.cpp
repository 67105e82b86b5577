/*
 * Reduces one stat call to a plain value that can be compared with an earlier one; any failure of
 * the call gives the default signature, whatever the reason.
 */
#include "VorlixCore/system/FileSignature.hpp"

#include <sys/stat.h>

namespace vorlix {

FileSignature FileSignature::of(const std::filesystem::path& file) noexcept {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return {};
    }
    auto nanoseconds = [](const timespec& t) {
        // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    FileSignature signature;
    signature.present = true;
    signature.device = static_cast<std::uint64_t>(info.st_dev);
    signature.inode = static_cast<std::uint64_t>(info.st_ino);
    signature.mode = static_cast<std::uint32_t>(info.st_mode);
    signature.size = static_cast<std::int64_t>(info.st_size);
#ifdef __APPLE__
    // Apple's stat names its timespec fields differently from Linux.
    signature.modifiedNs = nanoseconds(info.st_mtimespec);
    signature.changedNs = nanoseconds(info.st_ctimespec);
#else
    signature.modifiedNs = nanoseconds(info.st_mtim);
    signature.changedNs = nanoseconds(info.st_ctim);
#endif
    return signature;
}

} // namespace vorlix
