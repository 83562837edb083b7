// lumbrantd's reports to the account site: the heartbeat task and the live sessions it counts.
//
// A bound instance beats at once and then every 30 s with its live terminal sessions, its
// version and its addresses; a beat that fails for want of an answer (or with a 5xx) is tried
// once more after 5 s. When the site refuses the machine (revoked, 401 or 403) the credentials
// file is deleted (while it still holds the refused key), the daemon is told, and the task ends;
// so it does when the credentials cannot be read.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "selfhost/internal/instance/instance.h"

namespace lumbrant::lumbrantd {

// The heartbeat's timing; fields so that tests need not wait as long.
struct HeartbeatTimings {
  base::Duration period = std::chrono::seconds(30);  // between two beats
  base::Duration retry = std::chrono::seconds(5);    // before the one retry of a failed beat
  base::Duration limit = std::chrono::seconds(15);   // for one beat
};

// Runs the heartbeat of the account section until ctx ends, the credentials cannot be read or
// the site refuses the machine (then refused runs first). offer receives the offered version
// ("" for none) after every successful beat.
void Heartbeat(const base::Context& ctx, const instance::Account& account, const base::Logger& log,
               const std::function<void()>& refused, const std::function<void(const std::string&)>& offer,
               const HeartbeatTimings& timings = {});

// Returns the number of live terminal sessions: the dovrel-session-*.pid files of units_dir
// whose process still has the start time the file records. 0 for an empty units_dir.
int Sessions(const std::string& units_dir);

}  // namespace lumbrant::lumbrantd
