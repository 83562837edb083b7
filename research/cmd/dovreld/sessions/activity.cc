// What the agent of a running session is doing: the hooks' busy and idle reports, and the check
// of what ending the session now would interrupt.
#include <algorithm>

#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;

// Limit passed with each status request to the holder, so that a report or an end check does not
// hang on a holder that is slow to answer.
constexpr auto kStatusLimit = 2s;

// Trims before cutting, so leading blanks do not use up the limit, which counts runes and not
// bytes.
std::string cutTrimmed(std::string_view text, size_t runes) {
  return std::string(base::CutRunes(base::TrimSpace(text), runes));
}

// One look at the holder for the still check: its last terminal activity and last hook time,
// taken only while it has a terminal activity and reports busy.
struct sample {
  // The two times are compared for equality only: a change in either one means that something
  // happened between two looks.
  base::Time active;
  base::Time hook;
};

// Returns nullopt when the holder fails to answer, has no terminal activity yet or no longer
// reports busy. The still check takes each of these as "not still".
std::optional<sample> takeSample(const liveSession& live) {
  base::Result<dovrelapi::HolderStatus> st = holderStatus(live.socket, kStatusLimit);
  if (!st || base::IsZero(st->last_active)) return std::nullopt;
  base::Result<dovrelapi::HolderWork> work = holderWork(live.socket);
  if (!work || !work->busy) return std::nullopt;
  // A missing hook time becomes the zero time, so two looks without a hook compare equal, while a
  // first hook between them shows as a change.
  return sample{st->last_active, work->last_hook_at.value_or(base::kZeroTime)};
}

}  // namespace

Answer sessionActivity::handleActivity(Request& r) {
  // Comes before the body is decoded, so a session that is not running here is refused even when
  // the body is malformed.
  base::Result<sessionService::ownRunning> own = s_->runningOwnSession(r);
  if (!own) return base::Fail(own.error());
  // row and live refer into own, which therefore has to stay in scope for the rest of the method.
  const dovrelapi::Session* row = &own->row;
  const std::shared_ptr<liveSession>& live = own->live;

  dovrelapi::SessionActivity in;
  if (base::Status st = decodeBody(r, &in); !st) return base::Fail(st.error());
  if (in.state != "busy" && in.state != "idle") {
    return base::Fail(apiErr(400, "invalid_request", "state 只能是 busy 或 idle。"));
  }
  const bool busy = in.state == "busy";
  // The trimmed copies serve the comparison, the holder and the log. A name sent as "  PreToolUse
  // " thus still matches below.
  const std::string event = cutTrimmed(in.hook_event_name, 64);
  const std::string tool = cutTrimmed(in.tool_name, 64);
  const std::string path = cutTrimmed(in.path, 4096);

  // The doc spaces get the names as the hook sent them.
  if (spaceActivity* spaces = s_->parts().spaces) {
    spaces->activity(row->id, live->member, in.state, in.hook_event_name, in.tool_name, path, in.summary);
  }
  // Noted before the holder is asked, so the tool is remembered even if the holder then refuses
  // the report.
  if (event == "PreToolUse" || event == "PermissionRequest") live->noteTool(event, tool, in.summary);

  if (base::Status st = holderActivity(live->socket, busy, event); !st) {
    // True for the first failure of this session only, which keeps a holder that fails on each
    // hook from filling the log.
    if (live->firstUnsupportedActivity()) {
      s_->log().Warn("session holder did not take a busy report (holder from before step 9.5?); not logged again for this session",
                {{"session", row->id}, {"member", live->member}, {"err", st.error()}});
    }
    // A holder failure is no HTTP error: the hook gets 200 with ok false, and busy repeats what it
    // reported.
    return Reply{200, JSON{{"ok", false}, {"busy", busy}}};
  }
  s_->log().Debug("session activity", {{"session", row->id}, {"state", in.state}, {"event", event}, {"tool", tool}});
  return Reply{200, JSON{{"ok", true}, {"busy", busy}}};
}

// Measures quiet from the later of the last terminal activity and the last hook. With activity at
// 10:00:00, a hook at 10:00:20 and now 10:01:00, quiet is 40s. The flag is false if the holder
// gives no activity time.
std::pair<base::Duration, bool> sessionActivity::terminalQuiet(const liveSession& live,
                                                              const dovrelapi::HolderWork& work) const {
  base::Result<dovrelapi::HolderStatus> st = holderStatus(live.socket, kStatusLimit);
  if (!st || base::IsZero(st->last_active)) return {base::Duration::zero(), false};
  base::Time last = st->last_active;
  if (work.last_hook_at && *work.last_hook_at > last) last = *work.last_hook_at;
  const base::Duration quiet = s_->now() - last;
  return {quiet, quiet >= s_->timings().busyQuiet};
}

// Watches the terminal for busyWatch and returns true only if each look equals the first. It
// blocks its caller for busySettle plus busyWatch when nothing changes.
bool sessionActivity::terminalStill(const base::Context& ctx, const liveSession& live) const {
  const sessionTimings& t = s_->timings();
  const base::Clock& clock = s_->core().clock();
  const base::Duration watchFor = t.busyWatch;
  if (watchFor <= base::Duration::zero()) return false;
  // The pause lets output that is already under way finish before the first look, against which
  // the later ones are compared.
  if (clock.Sleep(ctx, t.busySettle)) return false;
  std::optional<sample> first = takeSample(live);
  if (!first) return false;
  base::Duration poll = t.busyPoll;
  // A zero or negative poll would never bring left down to zero, and the loop would not end.
  if (poll <= base::Duration::zero() || poll > watchFor) poll = watchFor;
  for (base::Duration left = watchFor;; left -= poll) {
    if (left <= base::Duration::zero()) return true;
    // The last sleep is shortened to what is left: a watch of 300ms with a poll of 200ms sleeps
    // 200ms, then 100ms.
    if (clock.Sleep(ctx, std::min(left, poll))) return false;
    std::optional<sample> next = takeSample(live);
    if (!next || next->active != first->active || next->hook != first->hook) return false;
  }
}

std::vector<dovrelapi::Run> sessionActivity::activeRuns(const base::Context& ctx, const dovrelapi::Session& row) const {
  std::vector<dovrelapi::Run> out;
  const sessionRuns* runs = s_->parts().runs;
  // Without a run service or a valid member name the list is empty, which is no error for the end
  // check.
  if (runs == nullptr || !workcopy::ValidShortName(row.member_name)) return out;
  // The elements are bound as non-const because state() takes the manifest by mutable reference.
  for (auto& [m, dir] : runs->listManifests(row.project)) {
    // Case is ignored, since a manifest may spell the session id in another case than the row.
    if (!base::EqualFold(m.session_id, row.id)) continue;
    std::string state = runs->state(ctx, dir, m);
    if (state != "running" && state != "starting") continue;
    out.push_back(dovrelapi::RunFromManifest(m, dir, state));
  }
  std::stable_sort(out.begin(), out.end(), [](const dovrelapi::Run& a, const dovrelapi::Run& b) {
    // Compares instants, not text: 10:00:00+08:00 is 02:00:00Z and so sorts before 03:00:00Z.
    base::Result<base::ZonedTime> ta = base::ParseRFC3339(a.started_at);
    base::Result<base::ZonedTime> tb = base::ParseRFC3339(b.started_at);
    if (ta && tb) return ta->time < tb->time;
    return a.started_at < b.started_at;
  });
  return out;
}

base::Result<core::reply> sessionActivity::handleEndCheck(const base::Context& ctx, const caller& c,
                                                         const sessionIn& in) {
  base::Result<dovrelapi::Session> row = s_->loadSession(ctx, c.Caller, in.id);
  if (!row) return base::Fail(row.error());
  // Ownership is settled before the holder or the runs are consulted, so another member learns
  // nothing about them.
  if (base::Status st = sessionService::requireSessionOwner(c.Caller, *row); !st) return base::Fail(st.error());

  dovrelapi::SessionEndCheck check;
  check.session_id = row->id;
  std::shared_ptr<liveSession> live = s_->get(row->id);
  if (live && live->running()) {
    check.running = true;
    base::Result<dovrelapi::HolderWork> work = holderWork(live->socket);
    if (!work) {
      s_->log().Warn("end check: the session holder did not answer work (holder from before step 9.5?)",
                {{"session", row->id}, {"err", work.error()}});
    } else {
      // Set only once the holder has answered. With checked false, busy false means unknown and
      // not idle.
      check.checked = true;
      check.busy = work->busy;
      check.busy_since = work->busy_since;
      check.background_processes = work->processes;
      if (work->busy) {
        const std::string since = work->busy_since ? base::FormatRFC3339Nano(*work->busy_since, base::Zone::kUTC) : "";
        // The quiet test needs one look and goes first; the still watch, which sleeps, runs only
        // if quiet does not already outweigh the report.
        if (auto [quiet, isQuiet] = terminalQuiet(*live, *work); isQuiet) {
          s_->log().Info("end check: busy report ignored, terminal quiet",
                    {{"session", row->id},
                     {"quiet", std::chrono::duration_cast<base::Duration>(std::chrono::round<std::chrono::seconds>(quiet))},
                     {"busy_since", since}});
          // Both fields are cleared together, so the answer never gives a start time for a session
          // it calls idle. The background processes stay listed.
          check.busy = false;
          check.busy_since.reset();
        } else if (terminalStill(ctx, *live)) {
          s_->log().Info("end check: busy report ignored, terminal still",
                         {{"session", row->id}, {"watched", s_->timings().busyWatch}, {"busy_since", since}});
          check.busy = false;
          check.busy_since.reset();
        }
      }
    }
  }
  // Runs outside the live branch, so active runs are reported even if the session itself is no
  // longer running here.
  check.active_runs = activeRuns(ctx, *row);
  return core::reply{200, base::WriteRecord(check)};
}

}  // namespace dovrel::dovreld::sessions
