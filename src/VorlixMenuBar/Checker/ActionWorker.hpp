#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

// Work that waits for a child process runs here, off the thread that owns the window, and hands
// its result back to that thread through the event loop. The work gets only plain values: it
// never touches the objects of the window's thread.
namespace vorlix::ActionWorker {

namespace detail {

// Where a worker's result is posted. A worker may finish after its receiver is gone: the
// anchor's destructor clears `anchor` under the lock, so a worker that finds it set while
// holding the lock can post to it, and a post still queued when the anchor goes is dropped by
// Qt with the anchor's other posted events.
struct Link {
    std::mutex mutex;
    QObject* anchor = nullptr;
};

class Anchor final : public QObject {
public:
    explicit Anchor(QObject* parent) : QObject(parent), link(std::make_shared<Link>()) {
        link->anchor = this;
    }
    ~Anchor() override {
        std::lock_guard lock(link->mutex);
        link->anchor = nullptr;
    }
    Anchor(const Anchor&) = delete;
    Anchor& operator=(const Anchor&) = delete;

    const std::shared_ptr<Link> link;
};

std::atomic<int>& runningCount();

// Starts `body` on a detached thread (not the global pool: the application object waits for
// the pool's tasks when it is destroyed, and a child that never exits would keep the app from
// quitting). False when no thread could be made.
bool startThread(std::function<void()> body);

// The busy cursor for as long as it lives, where there is a cursor to change.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    bool set_ = false;
};

} // namespace detail

// Runs `work` on a worker thread; `done` gets its result on `context`'s thread, unless `context`
// is gone by then. Without a thread `done` gets a default Result at once.
template <class Result>
void run(QObject* context, std::function<Result()> work, std::function<void(Result)> done) {
    auto* anchor = new detail::Anchor(context);
    std::shared_ptr<detail::Link> link = anchor->link;
    QPointer<QObject> anchorAlive(anchor);
    auto deliver = [anchorAlive, done = std::move(done)](Result result) mutable {
        done(std::move(result));
        // `done` may have destroyed the context, and the anchor with it.
        if (anchorAlive) {
            anchorAlive->deleteLater();
        }
    };
    ++detail::runningCount();
    const bool started = detail::startThread([link, work = std::move(work), deliver]() mutable {
        Result result = work();
        {
            std::lock_guard lock(link->mutex);
            if (link->anchor != nullptr) {
                QMetaObject::invokeMethod(
                    link->anchor,
                    [deliver = std::move(deliver), result = std::move(result)]() mutable {
                        deliver(std::move(result));
                    },
                    Qt::QueuedConnection);
            }
        }
        --detail::runningCount();
    });
    if (!started) {
        --detail::runningCount();
        deliver(Result{});
    }
}

// Runs `work` on a worker thread and waits for it with the event loop turning (timers fire,
// windows repaint), under the busy cursor. None when the wait was ended from outside, as the
// application quits; the late result is then dropped.
template <class Result> std::optional<Result> runAndWait(std::function<Result()> work) {
    // Declared before the scope, so the scope (and a result still queued on it) goes first.
    QEventLoop loop;
    QObject scope;
    std::optional<Result> result;
    detail::BusyCursor cursor;
    run<Result>(&scope, std::move(work), [&result, &loop](Result value) {
        result = std::move(value);
        loop.quit();
    });
    // The result comes as a posted call, never before the loop runs (unless there was no
    // thread). exec also returns when the application quits: that ends every running loop and
    // makes new ones return at once.
    if (!result) {
        loop.exec();
    }
    return result;
}

// How many workers have not yet handed back their result: for tests that must know that a
// worker came back before they look at what it left.
int running();

} // namespace vorlix::ActionWorker
