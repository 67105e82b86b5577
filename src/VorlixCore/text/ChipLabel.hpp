#pragma once

#include <string>
#include <string_view>

namespace vorlix {
class HostInfo;
}

// The short machine label shown by the menu, e.g. "M2 Pro Mac mini".
namespace vorlix::ChipLabel {

// normalizeChip(brand) + " " + modelFamily(model), leaving out an empty part.
std::string machineChipLabel(const HostInfo& host);
std::string machineChipLabel();

// Removes "Apple ", "(R)", "(TM)", " CPU", " Processor" (in that order), then trims.
std::string normalizeChip(std::string_view brand);

// The product family for a hardware model identifier ("Macmini9,1" -> "Mac mini").
std::string modelFamily(std::string_view model);

// Runs "/bin/sh" "-c" commandLine; its standard output trimmed of white space at both ends, or
// the empty string when it cannot be started or the output is not valid UTF-8.
std::string shell(const std::string& commandLine);

} // namespace vorlix::ChipLabel
