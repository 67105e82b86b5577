#pragma once

#include <string>

namespace vorlix {

// What the app asks of the desktop environment. Behind one interface so tests can record the
// requests instead of opening a browser.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Opens the address in the user's default browser or handler; true when the request was
    // handed to the desktop.
    virtual bool openUrl(const std::string& url) = 0;

    // The real desktop (QDesktopServices); lives for the whole run.
    static Desktop& system();
};

} // namespace vorlix
