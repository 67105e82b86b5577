/*
 * Gives the program its one Qt-backed desktop, built on the first call to system().
 */
#include "VorlixMenuBar/Desktop/Desktop.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace vorlix {
namespace {

class QtDesktop final : public Desktop {
public:
    bool openUrl(const std::string& url) override {
        // Strict parsing rejects a malformed address instead of repairing it.
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    }
};

} // namespace

Desktop& Desktop::system() {
    static QtDesktop desktop;
    return desktop;
}

} // namespace vorlix
