/*
 * Turns an action and a unit into the instance name that carries both to the helper, and back
 * again. instanceUnit builds the name for the asking side and parseInstance reads it on the other;
 * both hold the stem to plainStem, so a name that one makes is a name the other accepts.
 */
#include "vorlix/ease/SystemHelper.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vorlix::checker::SystemHelper {
namespace {

// Both directions read this table. An action without a row here would be refused by parseAction
// and printed as "thaw" by toString.
constexpr std::array<std::pair<Action, std::string_view>, 5> actionNames{{
    {Action::slow, "slow"},
    {Action::restore, "restore"},
    {Action::freeze, "freeze"},
    {Action::thaw, "thaw"},
    {Action::renew, "renew"},
}};

constexpr std::string_view serviceSuffix = ".service";

// A unit stem the instance can carry as it stands: no escaping, so what the journal shows is
// what was asked, and nothing that could reach another unit or a path.
bool plainStem(std::string_view stem) {
    // 200 characters leave room for the prefix, the action and the suffix within systemd's limit
    // of 255. A leading dash could be taken for an option.
    if (stem.empty() || stem.size() > 200 || stem.front() == '-' || stem.front() == '.') {
        return false;
    }
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

} // namespace

std::string_view toString(Action action) {
    for (const auto& [a, name] : actionNames) {
        if (a == action) {
            return name;
        }
    }
    return "thaw";
}

std::optional<Action> parseAction(std::string_view text) {
    for (const auto& [a, name] : actionNames) {
        if (name == text) {
            return a;
        }
    }
    return std::nullopt;
}

std::optional<std::string> instanceUnit(Action action, std::string_view unit) {
    // Turns away a bare ".service" and keeps the subtraction from wrapping on shorter text.
    if (unit.size() <= serviceSuffix.size() ||
        unit.substr(unit.size() - serviceSuffix.size()) != serviceSuffix) {
        return std::nullopt;
    }
    const std::string_view stem = unit.substr(0, unit.size() - serviceSuffix.size());
    if (!plainStem(stem)) {
        return std::nullopt;
    }
    return std::string(templatePrefix) + std::string(toString(action)) + ":" + std::string(stem) +
           std::string(serviceSuffix);
}

std::optional<Request> parseInstance(std::string_view instance) {
    const std::size_t colon = instance.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<Action> action = parseAction(instance.substr(0, colon));
    const std::string_view stem = instance.substr(colon + 1);
    if (!action || !plainStem(stem)) {
        return std::nullopt;
    }
    return Request{*action, std::string(stem) + std::string(serviceSuffix)};
}

} // namespace vorlix::checker::SystemHelper
