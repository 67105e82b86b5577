#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// The raw values are the login-item service's own status codes.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

std::string_view toString(LoginItemStatus value) noexcept;

// The system's record that starts the application when the user logs in.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // None on success, else a description of the failure.
    virtual std::optional<std::string> registerApp() = 0;
    virtual std::optional<std::string> unregisterApp() = 0;

    // The running application's own login item.
    static LoginItemService& system();
};

// An XDG autostart entry "<autostartDirectory>/vorlix-menubar.desktop" that starts
// `executable`. The entry is enabled only when its program is that very file; one that starts
// another copy reads as notFound, so turning Open at Login on rewrites it.
class XdgAutostartLoginItem final : public LoginItemService {
public:
    static constexpr std::string_view entryFileName = "vorlix-menubar.desktop";

    XdgAutostartLoginItem(std::filesystem::path autostartDirectory,
                          std::filesystem::path executable);

    LoginItemStatus status() const override;
    std::optional<std::string> registerApp() override;
    std::optional<std::string> unregisterApp() override;

    std::filesystem::path entryPath() const { return autostartDirectory_ / entryFileName; }

    // "$XDG_CONFIG_HOME/autostart", or "~/.config/autostart" when the variable is unset, empty
    // or not absolute.
    static std::filesystem::path defaultAutostartDirectory();
    // The running executable, from /proc/self/exe.
    static std::filesystem::path currentExecutable();
    // The executable as one Exec argument, quoted as desktop entries require.
    static std::string quoteExecArgument(const std::string& argument);

    // Called with each descriptor the service opens, while it holds it: a worker may start the
    // checker at any such moment, so tests start a child here and look at what it inherits.
    std::function<void(int fd)> whileDescriptorOpen;

private:
    std::filesystem::path autostartDirectory_;
    std::filesystem::path executable_;
};

} // namespace vorlix
