/*
 * Provides the macOS side of the wait between the agent's steps. arm() ignores its arguments and
 * hands back an object that carries nothing but a reason, so armed() stays false and describe()
 * puts that reason after the sampling interval. wait() polls the pending signals up to a deadline,
 * which works only while the caller keeps the stop signals blocked.
 */
#include "vorlix/check/PressureTriggers.hpp"

#include "vorlix/check/Thresholds.hpp"

#include <algorithm>
#include <signal.h>
#include <thread>

// macOS has no pressure triggers: the agent samples on its own cadence, and the wait looks for
// the blocked stop signals every tenth of a second.
namespace vorlix::checker {

std::string PressureTrigger::text() const {
    return "some " + std::to_string(stall.count()) + " " + std::to_string(window.count());
}

std::vector<PressureTrigger> PressureTriggers::standard() {
    return {};
}

PressureTriggers PressureTriggers::arm(const std::filesystem::path&,
                                       const std::vector<PressureTrigger>&) {
    PressureTriggers none;
    none.why_ = "this system has no pressure triggers";
    return none;
}

PressureTriggers::PressureTriggers(PressureTriggers&& other) noexcept
    : why_(std::move(other.why_)) {}

PressureTriggers& PressureTriggers::operator=(PressureTriggers&& other) noexcept {
    why_ = std::move(other.why_);
    return *this;
}

PressureTriggers::~PressureTriggers() = default;

void PressureTriggers::close() noexcept {}

std::string PressureTriggers::describe() const {
    return "sampling every " + std::to_string(Thresholds::stepInterval.count()) + " s (" + why_ +
           ")";
}

PressureTriggers::Wake PressureTriggers::wait(std::chrono::milliseconds timeout, bool) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        sigset_t pending;
        sigpending(&pending);
        for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
            if (sigismember(&pending, stop)) {
                // sigwait() takes the signal off the pending set; left there, it would end the
                // next wait at once. The set holds just the signal already found pending.
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, stop);
                int taken = 0;
                sigwait(&one, &taken);
                return Wake::stop;
            }
        }
        // The deadline is tested after the signals, so even a zero timeout reports a pending stop.
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return Wake::timeout;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(100)));
    }
}

} // namespace vorlix::checker
