/*
 * Counts the live terminal sessions on this machine and reports them, with the version and
 * addresses, to the account site in a loop that runs on the caller's thread. Every round reads the
 * credentials again, sends a beat and sorts the outcome into refused, failed or accepted. A
 * failure is logged and the loop goes on, while a refusal clears the stored key and ends it. The
 * two callbacks run between beats, so a slow one delays the next.
 */
#include "selfhost/cmd/lumbrantd/heartbeat.h"

#include "base/files.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::lumbrantd {

int Sessions(const std::string& units_dir) {
  if (units_dir.empty()) return 0;
  auto names = base::ReadDirNames(units_dir);
  if (!names) return 0;
  int live = 0;
  for (const auto& name : *names) {
    if (!name.starts_with("dovrel-session-") || !name.ends_with(".pid")) continue;
    auto text = base::ReadFileLimited(base::Join(units_dir, name), 4096);
    if (!text) continue;
    auto fields = base::Fields(*text);
    if (fields.size() != 2) continue;
    // A malformed pid names no process.
    const int pid = static_cast<int>(base::Atoi(fields[0]).value_or(0));
    if (pid <= 0) continue;
    const std::string started = base::ProcessStartTime(pid);
    // The start time guards against a reused pid: a file holding "4242 100" stops counting once
    // pid 4242 belongs to a process started at 200.
    if (!started.empty() && started == fields[1]) live++;
  }
  return live;
}

void Heartbeat(const base::Context& ctx, const instance::Account& account, const base::Logger& log,
               const std::function<void()>& refused, const std::function<void(const std::string&)>& offer,
               const HeartbeatTimings& timings) {
  // The beats keep to the period from the start; a retry does not move them.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto creds = account::LoadCredentials(account.credentials);
    if (!creds) {
      log.Info("heartbeat: no credentials; not reporting", {{"err", creds.error()}});
      return;
    }
    account::Client site{.site = creds->site, .api_key = creds->api_key};
    account::Heartbeat beat{
        .sessions = 0,
        .version = version::Number(),
        .local_url = account.local_url,
        .lan_url = account.lan_urls.empty() ? "" : account.lan_urls.front(),
        .lan_urls = account.lan_urls,
        .remote = !account.remote_url.empty(),
        .remote_url = account.remote_url,
    };
    // Each attempt counts the sessions anew and gets a time limit of its own, so a retry never
    // sends a stale count.
    auto once = [&] {
      beat.sessions = Sessions(account.units_dir);
      return site.SendHeartbeat(ctx.WithTimeout(timings.limit), beat);
    };
    auto answer = once();
    if (!answer && account::Transient(answer.error())) {
      if (ctx.WaitFor(timings.retry)) return;
      answer = once();
    }
    if ((answer && answer->revoked) || (!answer && account::Unauthorized(answer.error()))) {
      // The key goes before the callback runs, so whatever refused() sets off already finds the
      // credentials cleared.
      account::ClearRejected(account.credentials, creds->api_key);
      refused();
      constexpr std::string_view kRefusedText = "heartbeat: the account site refused this machine (revoked?); run lumbrant link";
      if (answer) {
        log.Warn(kRefusedText);
      } else {
        log.Warn(kRefusedText, {{"err", answer.error()}});
      }
      return;
    }
    if (!answer) {
      // A beat cut short by the stop is no failure worth logging.
      if (ctx.Done()) return;
      log.Warn("heartbeat failed", {{"err", answer.error()}});
    } else {
      offer(answer->update ? answer->update->version : "");
    }
    // With the default timings a failing beat can take 15 + 5 + 15 = 35 s; the next is then
    // overdue, starts at once, and the one after is still due at 60 s.
    next += timings.period;
    const auto wait = next - std::chrono::steady_clock::now();
    if (ctx.WaitFor(wait > base::Duration::zero() ? wait : base::Duration::zero())) return;
  }
}

}  // namespace lumbrant::lumbrantd
