#pragma once

#include "vorlix/ease/Answer.hpp"
#include "vorlix/ease/EaseRecords.hpp"
#include "vorlix/ease/Release.hpp"
#include "vorlix/ease/ServiceManager.hpp"

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// How a listed server is slowed, held and let go, every step undoable:
//
// - A server in a unit of its own (its unit holds nothing but listed servers): that unit's
//   CPUWeight/IOWeight are lowered (--runtime) and the unit is frozen; thawed and the weights
//   restored to let go. A transient timer of the manager thaws it at the cap by itself.
// - A server started by hand in a terminal's or an application's scope, or in a login
//   session's scope: a transient scope takes the process over first, then the same as above.
//   A server in a service it shares with other programs is never taken out of it: it is not
//   eased, and the heat state says why.
// - The system unit of a server that runs as another user: the same through the root-side
//   helper (SystemHelper), on a lease the helper thaws unless the agent renews it; without the
//   helper it is not eased at all. Another user's process is never signalled.
// - Without a service manager, or where the hierarchy cannot freeze (a hybrid cgroup layout):
//   held by SIGSTOP/SIGCONT. Slowed by nice only where this process may lower the nice value
//   again (root, or a RLIMIT_NICE that allows it); otherwise not slowed, since an unprivileged
//   process could never give the priority back.
//
// What is done to a unit is recorded once, in its UnitRecord; every question to the manager
// answers yes, no or unknown, and only a yes changes what the record says was undone.
namespace vorlix::checker::Ease {

struct Managers {
    ServiceManager::Manager user{};
    ServiceManager::Manager system{};
};
// The managers as this process's environment finds them.
Managers managers();

struct Plan {
    // "unit", "scope", "signal", or "none" (cannot be eased, see why).
    std::string method{};
    ServiceManager::Scope scope = ServiceManager::Scope::user;
    std::string unit{};
    std::string cgroup{};
    std::string why{};
    // With "none": the sentence the app shows on the server's row, why and what would help.
    std::string note{};
};

// What easing the process would use. `listed` are the pids of every listed server now running:
// a unit that holds only those is the server's own.
Plan plan(const Managers& managers, const ProcessInfo& process, const std::string& label,
          const std::vector<pid_t>& listed);

// Fills the record's method and unit before anything is done (the book goes to disk first). A
// unit gets its record in the book, with the weights it has now, read this once; a unit already
// on record keeps the weights it had before Vorlix touched it. The error says why the process
// cannot be eased at all.
Expected<void> prepare(const Managers& managers, const Plan& plan, const ProcessInfo& process,
                       EaseBook& book, EaseRecord& record);

// Slows the prepared process: its unit's weights, once per unit, or its nice value. False when
// nothing was done (the record is then dropped); notes tell of a slowing that is not possible.
bool slow(const Managers& managers, EaseBook& book, EaseRecord& record,
          std::vector<std::string>& notes);

// Freezes the unit and arms what thaws it without the checker (the user manager's timer, or the
// helper's lease). no from the user manager means it cannot freeze here: the caller holds the
// unit's processes by signal instead. On yes the record says when and until when.
Answer freeze(const Managers& managers, UnitRecord& unit,
              std::chrono::system_clock::time_point now);
// Thaws the unit; yes only once the manager reports it running, and then its backstop goes.
Answer thaw(const Managers& managers, UnitRecord& unit);
// Is it still frozen? (Thawed by its backstop or by hand: no.)
Answer frozen(const Managers& managers, const UnitRecord& unit);
// Gives the unit its recorded weights back; yes only once they read back so (or the unit is
// gone, and with it every weight Vorlix set).
Answer restoreWeights(const Managers& managers, UnitRecord& unit);
// Renews a frozen system unit's lease with the helper.
Answer renewLease(const Managers& managers, UnitRecord& unit,
                  std::chrono::system_clock::time_point now);
// Thaw and weights back, what the unit needs of the two. True when nothing is left to undo (the
// record can go); otherwise an error (still held) or a note (still slowed) says what is not.
bool undo(const Managers& managers, UnitRecord& unit, Release::Report& report);

// SIGSTOP and SIGCONT of one recorded process (a hold by signal).
ProcessActions::Result stop(EaseRecord& record);
ProcessActions::Result resume(EaseRecord& record);

// The process as recorded: same pid and start time, not ended. Another user's process (a
// system unit's) is looked up, never acted on directly.
bool stillThere(const EaseRecord& record);

// A hold by signal ends at its cap only when a check runs. Where a user manager runs, a timer
// of its own starts the checker (`program check` for this data home) just after `untilCap`, so
// it ends also when the agent is gone. cancelCapCheck drops it once nothing is held.
void scheduleCapCheck(const Managers& managers, const std::filesystem::path& program,
                      const std::filesystem::path& dataHome,
                      std::chrono::system_clock::duration untilCap);
void cancelCapCheck(const Managers& managers, const std::filesystem::path& dataHome);
std::string capCheckName(const std::filesystem::path& dataHome);

// For the heat state: one note per label of the listed servers running now that no plan can
// ease (the first process of a label that cannot be eased speaks for it). English: the app
// shows it as is.
struct Listed {
    std::string label{};
    const ProcessInfo* process = nullptr;
};
std::vector<EaseNote> refusals(const Managers& managers, const std::vector<Listed>& listed);

// For `vorlix status`: how a listed process would be eased here, and why, in a few words.
std::string describe(const Plan& plan);

// This process may lower a nice value back to `nice` (the privilege, or RLIMIT_NICE).
bool mayLowerNiceTo(int nice);

} // namespace vorlix::checker::Ease
