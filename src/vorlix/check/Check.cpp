#include "vorlix/check/Check.hpp"

#include "vorlix/CommandSupport.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/CheckEngine.hpp"
#include "vorlix/check/Thresholds.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sstream>

namespace vorlix::checker::Check {
namespace {

namespace T = Thresholds;

// The figures a quiet step looks at: the level a check would find, when it is below the hot mark
// and swap is not critical; a step at that level changes nothing the app shows while nothing is
// hot or eased. None when a full check must look. The AI's CPU share is not known without the
// table, so memory cannot excuse a high load here; a full check then decides.
std::optional<Decision::LoadLevel> quietLevel(const Measurements& m,
                                              const std::optional<PressureSample>& previous) {
    const PressureShares shares = MeasurementReader::sharesSince(previous, m);
    Decision::Reading reading;
    reading.load1 = m.load1;
    reading.cpuCount = std::max<std::int64_t>(m.cpuCount, 1);
    reading.cpuSome = shares.cpuSome;
    reading.memorySome = shares.memorySome;
    reading.memoryFull = shares.memoryFull;
    reading.swapPct = m.swapPct;
    const Decision::LoadLevel level = Decision::levelOf(reading);
    if (level == Decision::LoadLevel::overloaded || Decision::isSwapCritical(reading)) {
        return std::nullopt;
    }
    return level;
}

} // namespace

int run(const std::filesystem::path& dataHome, const Options& options, std::ostream& err) {
    return CheckEngine::run(dataHome, options, CheckEngine::systemSeams(), err);
}

bool releaseAll(const std::filesystem::path& dataHome, std::chrono::system_clock::time_point now,
                std::ostream& out, std::ostream& err) {
    std::error_code code;
    if (!std::filesystem::exists(StateStore::stateDirectory(dataHome), code)) {
        return true; // nothing was ever held here, and the lock would make a directory
    }
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    return lock && CommandSupport::releaseAll(dataHome, now, out, err);
}

int watch(const std::filesystem::path& dataHome, const Options& given, const WatchSeams& seams,
          std::ostream& err) {
    Options options = given;
    options.resident = true;
    // The last full step, when it succeeded.
    bool known = false;
    CheckEngine::StepSummary last;
    std::optional<PressureSample> previous;
    std::string lastError;
    const auto refreshAfter = T::heatRefresh - T::stepInterval / 2;

    CheckEngine::Seams step = seams.step;
    step.previousPressure = [&] { return previous; };
    step.previousVerdict = [&]() -> std::optional<Decision::Previous> {
        if (!known) {
            return std::nullopt;
        }
        return Decision::Previous{last.hot, last.hotStreak, last.coolStreak};
    };

    for (;;) {
        const auto begin = seams.steady();
        bool full = true;
        // The heat state on disk decides when the next refresh is due, whoever wrote it.
        const auto wall = seams.step.clock();
        const bool fresh = known && last.heatUpdatedAt && wall >= *last.heatUpdatedAt &&
                           wall - *last.heatUpdatedAt < refreshAfter;
        if (fresh && !last.hot && last.hotStreak == 0 && !last.easing) {
            if (std::optional<Measurements> m = seams.measureMachine()) {
                if (std::optional<Decision::LoadLevel> level = quietLevel(*m, previous)) {
                    // A calm or warm step, counted as a full check would have counted it.
                    full = false;
                    previous = m->pressureSample();
                    last.level = *level;
                    last.coolStreak = *level == Decision::LoadLevel::calm ? last.coolStreak + 1 : 0;
                }
            }
        }
        if (full) {
            std::ostringstream notes;
            CheckEngine::StepSummary summary;
            const int status = CheckEngine::run(dataHome, options, step, notes, summary);
            if (status == 0) {
                known = true;
                last = summary;
                previous = summary.pressure;
            } else {
                // Look closely again next time.
                known = false;
            }
            // The same trouble every five seconds would drown the journal: say it when it
            // changes.
            const std::string text = notes.str();
            if (text != lastError) {
                err << text;
                err.flush();
                lastError = text;
            }
        }
        const auto spent = seams.steady() - begin;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            spent < T::stepInterval ? T::stepInterval - spent : std::chrono::milliseconds(0));
        if (!seams.wait(left)) {
            break;
        }
    }
    std::ostringstream ignored;
    return releaseAll(dataHome, seams.step.clock(), ignored, err) ? 0 : 1;
}

int watch(const std::filesystem::path& dataHome, const Options& options, std::ostream& err) {
    // The stop signals are taken in turn by the wait between steps, so a step is never cut off
    // half-way and the holds are let go after the last one.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    WatchSeams seams;
    seams.measureMachine = [] { return MeasurementReader::measureMachine(); };
    seams.step = CheckEngine::systemSeams();
    seams.wait = [&stops](std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        for (;;) {
            const auto left = std::max(until - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                             static_cast<long>(ns % 1'000'000'000)};
            const int got = sigtimedwait(&stops, nullptr, &timeout);
            if (got > 0) {
                return false;
            }
            if (errno == EAGAIN) {
                return true;
            }
            // EINTR: another signal; wait out the rest.
        }
    };
    return watch(dataHome, options, seams, err);
}

} // namespace vorlix::checker::Check
