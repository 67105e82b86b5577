#pragma once

#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"

#include <optional>
#include <string>

// Stand-ins for the desktop and the login-item service, so a benchmark neither opens a browser
// nor touches the user's autostart entries.
namespace vorlix::bench {

class NullDesktop final : public Desktop {
public:
    bool openUrl(const std::string&) override { return true; }
};

class NoLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return LoginItemStatus::enabled; }
    std::optional<std::string> registerApp() override { return std::nullopt; }
    std::optional<std::string> unregisterApp() override { return std::nullopt; }
};

} // namespace vorlix::bench
