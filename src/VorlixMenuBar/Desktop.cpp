/*
 * Plain Qt defaults for the desktop requests: the policy is merely recorded, the other calls go
 * straight to Qt.
 */
#include "VorlixMenuBar/Desktop.hpp"

#include <QCoreApplication>
#include <QWidget>

namespace vorlix {

std::string_view toString(ActivationPolicy policy) noexcept {
    switch (policy) {
    case ActivationPolicy::regular:
        return "regular";
    case ActivationPolicy::accessory:
        return "accessory";
    }
    // Reached only by a value outside the enumerators.
    return "regular";
}

void Desktop::setActivationPolicy(ActivationPolicy policy) {
    activationPolicy_ = policy;
}

void Desktop::bringToFront(QWidget& window) {
    window.raise();
    window.activateWindow();
}

void Desktop::quit() {
    QCoreApplication::quit();
}

} // namespace vorlix
