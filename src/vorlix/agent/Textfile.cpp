/*
 * Puts rendered text into a file, once or repeatedly from a background thread. The mutex guards
 * the stop flag, which the destructor sets before joining the loop.
 */
#include "vorlix/agent/Textfile.hpp"

#include "vorlix/StateStore.hpp"

#include <csignal>
#include <pthread.h>

namespace vorlix::checker::Textfile {

Expected<void> write(const std::filesystem::path& directory, std::string_view text) {
    std::error_code error;
    // A missing directory is refused, not created.
    if (!std::filesystem::is_directory(directory, error)) {
        return Unexpected("The textfile directory " + directory.string() + " does not exist.");
    }
    return StateStore::writeAtomically(directory / fileName, text);
}

Writer::Writer(std::filesystem::path directory, std::function<std::string()> render,
               std::chrono::milliseconds interval, std::ostream& err)
    : directory_(std::move(directory)), render_(std::move(render)), interval_(interval), err_(err) {
    // Blocked before the thread exists, so it starts with them blocked.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    thread_ = std::thread([this] { loop(); });
    // Restores the caller's exact mask, including signals it had already blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Writer::~Writer() {
    {
        // Without the lock, the notification could fall between the loop's check and its sleep,
        // delaying the join by an interval.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Writer::loop() {
    bool failing = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // Unlocked so that rendering and writing never hold up setting the flag.
        lock.unlock();
        Expected<void> written = write(directory_, render_());
        lock.lock();
        if (!written && !failing) {
            err_ << "vorlix watch: " << written.error() << "\n";
            err_.flush();
        }
        // Fail, fail, success, fail prints two messages.
        failing = !written;
        wake_.wait_for(lock, interval_, [this] { return stop_; });
    }
}

} // namespace vorlix::checker::Textfile
