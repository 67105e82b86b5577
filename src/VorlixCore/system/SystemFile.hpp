#pragma once

#include <cstddef>
#include <string>

namespace vorlix::SystemFile {

// The start of a small system file (/proc, /sys), at most `maxBytes`, read with plain reads
// because such files report a size of 0. Empty when it cannot be opened.
std::string readSmall(const char* path, std::size_t maxBytes);

} // namespace vorlix::SystemFile
