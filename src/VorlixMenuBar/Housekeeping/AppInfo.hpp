#pragma once

#include <map>
#include <optional>
#include <string>

// The application's information list, compiled in from the build settings: a map from key to
// value, read like a bundle's property list.
namespace vorlix::AppInfo {

using InfoList = std::map<std::string, std::string>;

// The keys, named after the roles the update framework and the bundle give them.
inline constexpr const char* shortVersionKey = "CFBundleShortVersionString";
inline constexpr const char* feedURLKey = "SUFeedURL";
inline constexpr const char* publicKeyKey = "SUPublicEDKey";
// Settings of the product in the same place.
inline constexpr const char* updateSiteDomainKey = "VorlixUpdateSiteDomain";
inline constexpr const char* supportAddressKey = "VorlixSupportAddress";
inline constexpr const char* supportPageKey = "VorlixSupportPage";

// This build's list (the version from the project; the rest from CMake cache settings whose
// defaults are placeholders, so a default build has updates "not configured").
const InfoList& bundle();

// The value under the key, when there is one.
std::optional<std::string> value(const InfoList& info, const std::string& key);

// The short version string, when the list has one that is not empty.
std::optional<std::string> shortVersion(const InfoList& info = bundle());

} // namespace vorlix::AppInfo
