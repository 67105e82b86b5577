#include "vorlix/check/Check.hpp"

#include "vorlix/CommandSupport.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/PressureTriggers.hpp"

#include "VorlixCore/system/TestSeams.hpp"
#include "vorlix/check/CheckEngine.hpp"
#include "vorlix/check/GpuContention.hpp"
#include "vorlix/check/GpuMeasure.hpp"
#include "vorlix/check/Thresholds.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>
#include <sstream>
#include <unistd.h>

namespace vorlix::checker::Check {
namespace {

namespace T = Thresholds;

// The figures a quiet step looks at: the level a check would find, when it is below the hot mark
// and swap is not critical and no GPU is contended; a step at that level changes nothing the app
// shows while nothing is hot or eased. None when a full check must look. The AI's CPU share is
// not known without the table, so memory cannot excuse a high load here; a full check then
// decides.
std::optional<Decision::LoadLevel> quietLevel(const Measurements& m,
                                              const std::optional<PressureSample>& previous,
                                              const std::optional<GpuFigures>& gpu) {
    const PressureShares shares = MeasurementReader::sharesSince(previous, m);
    Decision::Reading reading;
    reading.load1 = m.load1;
    reading.cpuCount = std::max<std::int64_t>(m.cpuCount, 1);
    reading.cpuSome = shares.cpuSome;
    reading.memorySome = shares.memorySome;
    reading.memoryFull = shares.memoryFull;
    reading.swapPct = m.swapPct;
    reading.gpu = GpuContention::find(gpu);
    const Decision::LoadLevel level = Decision::levelOf(reading);
    if (level == Decision::LoadLevel::overloaded || Decision::isSwapCritical(reading)) {
        return std::nullopt;
    }
    return level;
}

// Says in the state directory how this agent waits between steps, for `vorlix status`. Written
// at start and when it changes; a file that cannot be written only leaves status without it.
void recordWait(const std::filesystem::path& dataHome, const PressureTriggers& triggers) {
    nlohmann::json record = {{"pid", static_cast<std::int64_t>(::getpid())},
                             {"wakes", triggers.armed() ? "pressure-triggers" : "sampling"},
                             {"description", triggers.describe()}};
    std::error_code code;
    std::filesystem::create_directories(StateStore::stateDirectory(dataHome), code);
    (void)StateStore::writeAtomically(StateStore::stateDirectory(dataHome) / agentWaitFile,
                                      record.dump() + "\n");
}

// The real machine's seams. In a build for tests, VORLIX_TEST_FAIL_MID_CHECK makes the
// measurement (taken under the state lock) throw as an allocation would when memory runs out.
CheckEngine::Seams realSeams() {
    CheckEngine::Seams seams = CheckEngine::systemSeams();
    if constexpr (TestSeams::enabled) {
        if (const char* fail = std::getenv("VORLIX_TEST_FAIL_MID_CHECK"); fail && *fail) {
            seams.measure = []() -> std::optional<Measurements> { throw std::bad_alloc(); };
        }
    }
    return seams;
}

} // namespace

int run(const std::filesystem::path& dataHome, const Options& options, std::ostream& err) {
    return CheckEngine::run(dataHome, options, realSeams(), err);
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

// What a calm agent kept only in memory goes to disk before it stops.
static void flushHistory(const std::filesystem::path& dataHome, KeptHistory& kept,
                         std::ostream& err) {
    std::error_code code;
    if (!kept.unsavedSince ||
        !std::filesystem::exists(StateStore::stateDirectory(dataHome), code)) {
        return; // the lock would make a directory an uninstall just removed
    }
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return;
    }
    if (Expected<void> saved = CheckHistoryFile::flush(dataHome, kept); !saved) {
        err << "vorlix: " << saved.error() << "\n";
    }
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

    KeptHistory kept;
    CheckEngine::Seams step = seams.step;
    step.keptHistory = &kept;
    step.previousPressure = [&] { return previous; };
    step.previousVerdict = [&]() -> std::optional<Decision::Previous> {
        if (!known) {
            return std::nullopt;
        }
        return Decision::Previous{last.hot, last.hotStreak, last.coolStreak};
    };

    Wake woke = Wake::timeout;
    for (;;) {
        const auto begin = seams.steady();
        bool full = true;
        // The heat state on disk decides when the next refresh is due, whoever wrote it.
        const auto wall = seams.step.clock();
        const bool fresh = known && last.heatUpdatedAt && wall >= *last.heatUpdatedAt &&
                           wall - *last.heatUpdatedAt < refreshAfter;
        // A listed server runs on a GPU: the quiet steps look at it too.
        const bool onGpu = known && !last.gpuServers.empty();
        if (fresh && !last.hot && last.hotStreak == 0 && !last.easing &&
            (!onGpu || seams.measureGpu)) {
            if (std::optional<Measurements> m = seams.measureMachine()) {
                const std::optional<GpuFigures> gpu =
                    onGpu ? seams.measureGpu(last.gpuServers, m->clockSeconds) : std::nullopt;
                if (std::optional<Decision::LoadLevel> level = quietLevel(*m, previous, gpu)) {
                    // A calm or warm step, counted as a full check would have counted it.
                    full = false;
                    last.gpuSuspected = GpuContention::suspected(gpu);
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
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(seams.steady() - begin);
        auto after = [&](std::chrono::milliseconds interval) {
            return spent < interval ? interval - spent : std::chrono::milliseconds(0);
        };
        // The next wait. An overload building up to the hold, the first look after the kernel
        // woke us, and the second look at a GPU that seemed crowded go quickly; a calm or warm
        // machine with nothing eased sleeps on the triggers until the heat state is due; the rest
        // keeps the plain cadence.
        const bool building = known && last.level == Decision::LoadLevel::overloaded &&
                              last.hotStreak <= T::hotAfterChecks;
        const bool restful = known && !last.hot && last.hotStreak == 0 && !last.easing;
        std::chrono::milliseconds next = after(T::stepInterval);
        bool onPressure = false;
        if (building || woke == Wake::pressure || (known && last.gpuSuspected)) {
            next = after(T::pressureStep);
        } else if (seams.pressureTriggers && restful && last.heatUpdatedAt) {
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(
                *last.heatUpdatedAt + refreshAfter - seams.step.clock());
            next = std::clamp<std::chrono::milliseconds>(due, T::pressureStep, T::heatRefresh);
            if (known && !last.gpuServers.empty()) {
                // No trigger sees a GPU: a server crowding out another client is seen within a
                // step, while the triggers still wake on the processors.
                next = std::min(next, after(T::stepInterval));
            }
            onPressure = true;
        }
        woke = seams.wait(next, onPressure);
        if (woke == Wake::stop) {
            break;
        }
    }
    flushHistory(dataHome, kept, err);
    std::ostringstream ignored;
    return releaseAll(dataHome, seams.step.clock(), ignored, err) ? 0 : 1;
}

int watch(const std::filesystem::path& dataHome, const Options& options, std::ostream& err,
          const std::filesystem::path& pressureDirectory) {
    // The stop signals are taken in turn by the wait between steps, so a step is never cut off
    // half-way and the holds are let go after the last one.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    PressureTriggers triggers =
        PressureTriggers::arm(pressureDirectory, PressureTriggers::standard());
    recordWait(dataHome, triggers);

    WatchSeams seams;
    seams.measureMachine = [] { return MeasurementReader::measureMachine(); };
    seams.measureGpu = [](const std::vector<Gpu::ServerProcesses>& servers, double clock) {
        return GpuMeasure::read(servers, clock);
    };
    seams.step = realSeams();
    seams.pressureTriggers = triggers.armed();
    seams.wait = [&](std::chrono::milliseconds duration, bool onPressure) {
        const bool wasArmed = triggers.armed();
        Wake woke = Wake::timeout;
        switch (triggers.wait(duration, onPressure)) {
        case PressureTriggers::Wake::timeout:
            break;
        case PressureTriggers::Wake::pressure:
            woke = Wake::pressure;
            break;
        case PressureTriggers::Wake::stop:
            return Wake::stop;
        }
        if (wasArmed && !triggers.armed()) {
            // The kernel ended a trigger: sample from now on, and say so.
            seams.pressureTriggers = false;
            recordWait(dataHome, triggers);
            err << "vorlix: Sampling from now on: " << triggers.why() << ".\n";
            err.flush();
        }
        return woke;
    };
    const int status = watch(dataHome, options, seams, err);
    std::error_code ignored;
    std::filesystem::remove(StateStore::stateDirectory(dataHome) / agentWaitFile, ignored);
    return status;
}

} // namespace vorlix::checker::Check
