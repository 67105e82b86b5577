/*
 * Holds the parts of the worker code that need no template: one process-wide count of workers, the
 * start of a detached thread and the scoped busy cursor.
 */
#include "VorlixMenuBar/Checker/ActionWorker.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>

namespace vorlix::ActionWorker {

namespace detail {

std::atomic<int>& runningCount() {
    static std::atomic<int> count{0};
    return count;
}

bool startThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        // The caller turns this false into a default result, so a failed start still gets an
        // answer.
        return false;
    }
}

BusyCursor::BusyCursor() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
        // Remembered because Qt stacks override cursors: each restore must match one set.
        set_ = true;
    }
}

BusyCursor::~BusyCursor() {
    if (set_) {
        QGuiApplication::restoreOverrideCursor();
    }
}

} // namespace detail

int running() {
    return detail::runningCount().load();
}

} // namespace vorlix::ActionWorker
