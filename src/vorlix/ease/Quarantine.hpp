#pragma once

#include <filesystem>
#include <ostream>
#include <string>

// The set-aside entries of the heat-state file.
namespace vorlix::checker::Quarantine {

// Marks every "quarantined" entry whose "id" is exactly `id` acknowledged, changing nothing
// else in the file. No such entry: a sentence on `err` and exit status 1.
int acknowledge(const std::filesystem::path& dataHome, const std::string& id, std::ostream& out,
                std::ostream& err);

} // namespace vorlix::checker::Quarantine
