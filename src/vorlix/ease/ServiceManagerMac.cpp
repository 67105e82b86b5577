/*
 * Answers the same calls as the systemd side without starting a process or reading a file. The
 * managers come with no tool paths and are marked absent, so a caller that checks either stops
 * early. Questions give none, an empty list or false, and the freezer calls give a firm no.
 */
#include "vorlix/ease/ServiceManager.hpp"

// launchd has no resource control of this kind: every answer is "not here", and the easing
// falls back to signals and priorities.
namespace vorlix::checker::ServiceManager {

// The three empty values are the tool paths and the final false is `present`; the values must stay
// in the order of Manager's fields.
Manager user(const Subprocess::Environment& environment) {
    return {Scope::user, environment, {}, {}, {}, std::chrono::milliseconds(10'000), false};
}
Manager system(const Subprocess::Environment& environment) {
    return {Scope::system, environment, {}, {}, {}, std::chrono::milliseconds(10'000), false};
}
std::optional<Place> placeOf(pid_t) {
    return std::nullopt;
}
std::vector<pid_t> processesIn(const std::string&) {
    return {};
}
std::filesystem::path cgroup2Mount() {
    return {};
}

bool owns(const Manager&, const Place&) {
    return false;
}
std::optional<std::string> property(const Manager&, const std::string&, const std::string&) {
    return std::nullopt;
}
bool setWeights(const Manager&, const std::string&, const std::string&, const std::string&) {
    return false;
}
bool weightsTakeEffect(const std::string&) {
    return false;
}
bool weightsCanApply(const std::string&) {
    return false;
}
// No and not unknown: nothing was tried, so nothing can have been frozen.
Answer freeze(const Manager&, const std::string&) {
    return Answer::no;
}
Answer thaw(const Manager&, const std::string&) {
    return Answer::no;
}
Answer isFrozen(const Manager&, const std::string&) {
    return Answer::no;
}
bool startScope(const Manager&, const std::string&, const std::vector<pid_t>&) {
    return false;
}
bool scheduleThaw(const Manager&, const std::string&, std::chrono::seconds) {
    return false;
}
void cancelThaw(const Manager&, const std::string&) {}
// The unit's name goes in unchanged, since no timer is made from it here.
std::string thawTimerName(const std::string& unit) {
    return "vorlix-thaw-" + unit;
}
bool scheduleRun(const Manager&, const std::string&, std::chrono::seconds,
                 const std::vector<std::string>&,
                 const std::vector<std::pair<std::string, std::string>>&) {
    return false;
}
void cancelRun(const Manager&, const std::string&) {}
bool unifiedHierarchy() {
    return false;
}

} // namespace vorlix::checker::ServiceManager
