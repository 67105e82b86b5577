#pragma once

#include "vorlix/ease/HoldPolicy.hpp"

#include "VorlixCore/text/MenuHelpCopy.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every number the check decides by, in one place, each with the reason it has that value.
// The resident agent (`vorlix watch`) takes one decision step every `stepInterval`; one such
// step is one "check" below, and `vorlix check` run by hand is one step too.
namespace vorlix::checker::Thresholds {

// --- Cadence -----------------------------------------------------------------------------

// A step every five seconds while something is hot or eased, and where the agent samples: five
// calm steps let the servers go within 30 s of calm. Reading the pressure files costs
// microseconds, so even a sampling agent stays far below a twentieth of a percent of a core
// while the machine is calm (bench/checker_bench.cpp, bench/checker_agent_bench.cpp).
inline constexpr std::chrono::seconds stepInterval{5};
// The heat state is rewritten when something the app shows changes, and otherwise at least this
// often so that the app, which calls a state older than 90 s overdue, always sees a live agent:
// a refresh falls due after 57.5 s, and even a step that first waits out the whole lockWait
// writes it before it is 70 s old. Each refresh is a full check and a file synced to disk, the
// bulk of what a calm agent costs, so it comes no more often than that.
inline constexpr std::chrono::seconds heatRefresh{60};
// A calm agent keeps its check history (the load samples of the pattern, the servers' CPU
// times) in memory and writes it this often, and when it stops: the history then costs one
// write every five minutes instead of one a minute, and an agent killed outright loses at most
// half the load pattern's ten samples. Anything else the history tracks is written at once.
inline constexpr std::chrono::minutes historyKeep{5};
// Where the kernel can wake it on pressure, a calm agent does not step on its own at all: it
// sleeps on the pressure triggers below and wakes by itself only when the heat state is due for
// its refresh, about twice a minute. Where no trigger can be set it samples every stepInterval,
// and so it does while a listed server runs on a GPU: no trigger sees a GPU, and a quiet step
// that reads the servers' GPU figures costs a few small files (bench/core_gpu_bench.cpp).
//
// The triggers' window: an unprivileged process may only ask for multiples of 2 s (at most 10 s)
// and the kernel checks such triggers when it updates its averages, every 2 s; the shortest
// window is the quickest wake.
inline constexpr std::chrono::microseconds pressureTriggerWindow{2'000'000};
// After a trigger has woken the agent, and while an overload builds up to the hold, the steps
// come every second: the stall counters are exact at every read, so a one-second share is a true
// figure, and the hold comes within about five seconds of the onset (two seconds until the
// kernel's wake at most, then three overloaded steps). The same quick steps follow the first
// overloaded step of an agent that samples. Once the servers are held, or when there is nothing
// to hold, the agent goes back to stepInterval, so calm still lets go after five calm steps of
// five seconds.
inline constexpr std::chrono::milliseconds pressureStep{1'000};
// A step waits this long at most for the state lock (a command holding it, an uninstall
// archiving); a step that cannot have it is skipped, and the next one tries again.
inline constexpr std::chrono::milliseconds lockWait{10'000};

// --- Overload ----------------------------------------------------------------------------

// A load of 1.0 per core means every runnable task has a core; at 1.5 per core a third of the
// runnable tasks wait at any moment, which is where the desktop starts to lag behind the user.
inline constexpr double hotLoadPerCore = 1.5;
// Calm needs the load back under one task per core: below that nobody waits for a processor.
// The gap between the two is the value hysteresis: a load that hovers near one mark cannot flip
// the verdict on every check.
inline constexpr double calmLoadPerCore = 1.0;

// CPU pressure (/proc/pressure/cpu "some"): the share of the time since the previous step in
// which at least one runnable task waited for a processor, from the stall counter ("total="),
// so it neither lags behind an onset nor outlasts the end of an overload; "avg10" stands in
// when there is no recent previous sample. Half of the time is contention a user feels. Where
// the kernel reports pressure it alone decides: the load average is a one-minute mean that
// reaches an overload late and leaves it minutes after it ended, so it is only a hint (false
// heat below, and the whole verdict on kernels without pressure figures).
inline constexpr double hotCpuSomePct = 50.0;
// Below a fifth of the time tasks hardly wait; calm needs this as well as the calm load.
inline constexpr double calmCpuSomePct = 20.0;
// The CPU trigger fires at the hot mark over its window: the kernel wakes a sleeping agent for
// a window that the verdict would call overloaded, and not for the short waits of a calm desktop.
inline constexpr std::chrono::microseconds cpuTriggerStall{
    static_cast<std::int64_t>(pressureTriggerWindow.count() * hotCpuSomePct / 100.0)};

// One overloaded step can be a page load or a link finishing; two in a row is an overload worth
// easing: the servers are slowed. A held server needs one more step that is still overloaded
// after the slowing, so a slow-down that was enough holds nothing. Woken by a trigger the steps
// are a second apart (pressureStep), so an overload is held once the kernel has seen one
// contended window and three more seconds of it followed; a burst shorter than that holds
// nothing. Where the agent samples, the first overloaded step comes at its next five-second
// step and the other two follow a second apart.
inline constexpr int hotAfterChecks = 2;
// Eased servers go back to full speed only after five calm steps in a row, 25 s of calm: a
// build's short pauses (a link, a test run) do not release and re-hold them, and with the
// value hysteresis above the verdict cannot flip on every step. The app shows the count as
// "Safety checking. k of 5 safe.": k calm steps of the five that let go.
inline constexpr int calmAfterChecks = 5;

// --- Memory ------------------------------------------------------------------------------

// Swap used above this share of swap total is critical; the app applies the same mark to its
// live reading.
inline constexpr double swapCriticalPct = MemoryReliefCopy::swapCriticalPct;
// A full swap area that nobody touches slows nobody down. Where the kernel reports memory
// pressure, critical swap also needs tasks to have waited for memory in a tenth of the last ten
// seconds ("some avg10" of /proc/pressure/memory). Without pressure figures the share alone
// decides.
inline constexpr double swapCriticalMemorySomePct = 10.0;
// The memory trigger fires at that same share over its window, so a sleeping agent learns of
// memory strain when critical swap starts to matter.
inline constexpr std::chrono::microseconds memoryTriggerStall{
    static_cast<std::int64_t>(pressureTriggerWindow.count() * swapCriticalMemorySomePct / 100.0)};

// "False heat": the load average counts tasks blocked on disk as well as those that want a
// processor, so a machine that swaps shows a high load while the processors idle. The load is
// put down to memory when swap is critical or when all non-idle tasks were stalled on memory
// at once in a tenth of the last ten seconds ("full avg10").
inline constexpr double falseHeatMemoryFullPct = 10.0;
// ...and the listed AI is not the cause: its processes used less than this share of the load
// (in cores) since the last check.
inline constexpr double falseHeatAiShareOfLoad = 0.25;

// --- Easing the listed servers -----------------------------------------------------------

// How far a hold may go (slowNice, maxHold, holdCoolOff, the system service's lease) is shared
// with the easing, which enforces it even when no check runs.
using HoldPolicy::holdCoolOff;
using HoldPolicy::maxHold;
using HoldPolicy::slowNice;

// --- Setting aside looping processes -----------------------------------------------------

// A process that used this much of one core between two checks is spinning.
inline constexpr double spinCoreFraction = 0.9;
// Three minutes of spinning under overload, step after step: longer than any model load or
// single answer keeps a core busy, short enough to matter. (At the old one-minute cadence this
// was three checks; it is a time so that the cadence does not change its meaning.)
inline constexpr std::chrono::minutes spinFor{3};
// CPU rates over a longer gap than this (the checker was not run, the machine slept) do not
// continue a streak: the checks were not "in a row".
inline constexpr std::chrono::minutes maxSampleGap{5};
// How long quarantined entries are kept is the quarantine's own (Quarantine::retention).

// --- Load pattern ------------------------------------------------------------------------

// One load sample a minute goes into the pattern, whatever the cadence of the steps.
inline constexpr std::chrono::seconds loadSampleEvery{60};
// The last ten samples (about ten minutes) of load per core are kept.
inline constexpr std::size_t loadHistorySize = 10;
// Fewer than five samples say nothing about a pattern.
inline constexpr std::size_t minPatternSamples = 5;
// A load that moved by less than a quarter of the machine over the window is flat.
inline constexpr double flatRangePerCore = 0.25;
// Steps smaller than a twentieth of the machine are jitter and do not change direction.
inline constexpr double patternStepPerCore = 0.05;
// Two or more changes of direction (up, down, up) make a loop; fewer make a trend.
inline constexpr int loopTurns = 2;

// --- GPU memory --------------------------------------------------------------------------

// VRAM at 95 % used: the next allocation of a browser, a game or the model itself fails or
// spills to system memory (on 8 GB the last 400 MB; one more context or a compositor's buffers).
inline constexpr double gpuVramFullPct = 95.0;
// A server holding less than this is not what fills the GPU, and unloading it would cost its
// next answer a reload for little room.
inline constexpr double gpuUnloadMinMB = 512.0;
// A model that is answering keeps the GPU's busiest engine busy far above this; a server at or
// under it over the time since the previous sample holds its models idle. An unknown share is
// never taken for idle: it may be answering right now.
inline constexpr double gpuIdleEnginePct = 2.0;
// An unload took effect when the GPU's used VRAM fell by at least half of what the server held
// (the driver frees the rest lazily, and other clients keep allocating).
inline constexpr double gpuReliefShare = 0.5;
// A server asked to unload is not asked again for ten minutes: a client that still wants its
// model loads it again at its next request, and asking on every step would make each of that
// client's answers pay for a reload. Twice Ollama's default keep-alive, so an idle model the
// server itself would have dropped is not what brings us back.
inline constexpr std::chrono::minutes gpuUnloadCoolOff{10};
// The story tells of the latest unload for this long; the check history keeps it longer.
inline constexpr std::chrono::minutes gpuUnloadToldFor{10};
// The check history keeps the last this many unloads it told of.
inline constexpr std::size_t gpuUnloadHistorySize = 20;

// --- GPU contention ----------------------------------------------------------------------

// A GPU is saturated at 95 % busy: nearly every submission of another client then queues behind
// work already there, where under it the GPU still has idle moments in which a frame slips
// through. amdgpu's figure is the share of time any engine had work, so a model between two
// tokens already takes it below this.
inline constexpr double gpuSaturatedBusyPct = 95.0;
// A listed server that holds 70 % of the busiest engine is what saturates it: everyone else
// shares the rest, so holding it frees most of the GPU. Under it the GPU is shared by several
// clients, and holding one server would leave the others as busy as before.
inline constexpr double gpuDominantEnginePct = 70.0;
// Another client counts as waiting for the GPU when it used more than 1 % of one of its engines
// since the previous sample: well above the trickle of an idle desktop (redrawing a clock once a
// second costs far less), and a client that wants frames gets more than this even while a
// server crowds it out. A client is looked for only under the two marks above.
inline constexpr double gpuOtherClientActivePct = 1.0;

} // namespace vorlix::checker::Thresholds
