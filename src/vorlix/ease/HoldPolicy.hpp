#pragma once

#include <chrono>

// How far a hold may go, shared by the check (which decides when to ease) and the easing (which
// acts, and must enforce the cap even when no check runs). Each number with its reason.
namespace vorlix::checker::HoldPolicy {

// The lowest CPU priority; the servers keep running on idle cycles.
inline constexpr int slowNice = 19;
// A held server is let go after at most this long, whatever the load: holding is meant to get
// the user through a burst, not to stop the AI's work for good.
inline constexpr std::chrono::minutes maxHold{15};
// After the cap let it go, the server is not held again for as long as it was held: otherwise
// the cap would only be a one-minute gap in a hold that never ends. It stays slowed meanwhile,
// so under a lasting overload the AI gets at least half the wall time at low priority.
inline constexpr std::chrono::minutes holdCoolOff{15};
// A system service is held on a lease: the root-side helper thaws it unless the agent renews
// the lease in time, so a service held by an agent that died, a session that ended or a package
// that went runs again within this long, whatever polkit would say by then. 80 s keeps that
// under a minute and a half with the timer's second of accuracy and the thaw's own time, and
// still lets one renewal go missing.
inline constexpr std::chrono::seconds leaseLength{80};
// The agent renews well inside the lease, so one slow or missed renewal does not let go.
inline constexpr std::chrono::seconds leaseRenewEvery{30};

} // namespace vorlix::checker::HoldPolicy
