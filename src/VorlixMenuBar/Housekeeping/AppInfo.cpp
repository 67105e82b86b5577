/*
 * Fills one map from build-time macros and answers lookups on whichever map the caller passes,
 * keeping a missing key distinct from an empty value.
 */
#include "VorlixMenuBar/Housekeeping/AppInfo.hpp"

namespace vorlix::AppInfo {

const InfoList& bundle() {
    static const InfoList list = {
        {shortVersionKey, VORLIX_VERSION},
        {feedURLKey, VORLIX_UPDATE_FEED_URL},
        {publicKeyKey, VORLIX_UPDATE_PUBLIC_KEY},
        {updateSiteDomainKey, VORLIX_UPDATE_SITE_DOMAIN},
        {supportAddressKey, VORLIX_SUPPORT_ADDRESS},
        {supportPageKey, VORLIX_SUPPORT_PAGE},
    };
    return list;
}

std::optional<std::string> value(const InfoList& info, const std::string& key) {
    if (auto it = info.find(key); it != info.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string> shortVersion(const InfoList& info) {
    auto version = value(info, shortVersionKey);
    // An empty version counts as none, so a caller's fallback applies: value_or("?") gives "?"
    // rather than an empty string.
    if (version && version->empty()) {
        return std::nullopt;
    }
    return version;
}

} // namespace vorlix::AppInfo
