// Holders outlive dovreld: taking them back at start, ending the platform rows of sessions whose
// holder is gone, and letting the live sessions go at shutdown.
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;

// Limits one status call. The calls run side by side, so this also roughly bounds the whole
// probing step.
constexpr auto kProbeLimit = 2s;
// Watches are opened one after another, so each holder that hangs at this step can add this much
// to the start-up.
constexpr auto kWatchBudget = 2s;

// Only folders named as a holder run names its own are ever removed: <session id>-<nonce>.
const RE2& holderDirName() {
  // Matched with FullMatch and in lower case only, so a name with upper-case digits or extra text
  // never qualifies for removal.
  static const RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-[0-9a-f]{8}");
  return re;
}

// An error that carries no errno gives false, so adopt() treats it as a holder that did not answer
// and keeps its socket.
bool causedBy(const base::Error& err, int e) {
  const base::Errno* n = err.As<base::Errno>();
  return n != nullptr && n->value == e;
}

// Once the asking threads are joined, exactly one of st and err is set; adopt() relies on that
// when it dereferences st.
struct probe {
  std::string path;
  std::optional<dovrelapi::HolderStatus> st;
  std::optional<base::Error> err;
};

// Returns true iff path, cleaned and followed by "/", lies below dir.
bool below(const std::string& path, const std::string& dir) {
  // The added slashes make the match stop at a path component: "/r/projectsX/a/" does not start
  // with "/r/projects/", while "/r/projects" itself counts as below.
  return (base::Clean(path) + "/").starts_with(base::Clean(dir) + "/");
}

}  // namespace

// Works in three passes: collect the sockets, ask each holder for its status, then judge the
// answers in order on this thread. It must finish before reconcile(), which ends the rows of
// sessions the table does not hold.
void sessionService::adopt() {
  const std::string& dir = cfg_->SocketDir;
  if (base::Status st = ensureSocketDir(dir); !st) {
    log_.Error("session socket directory unusable; no sessions adopted", {{"dir", dir}, {"err", st.error()}});
    return;
  }
  base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
  if (!names) {
    log_.Error("cannot read the session socket directory; no sessions adopted", {{"dir", dir}, {"err", names.error()}});
    return;
  }

  std::vector<probe> probes;
  for (const std::string& name : *names) {
    const std::string entry = base::Join(dir, name);
    base::Result<struct stat> st = base::Lstat(entry);
    // An entry may vanish between the listing and this call; it is skipped.
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      const std::string sock = base::Join(entry, "sock");
      // A folder with a socket is probed whatever its name. One without is removed only if the
      // socket is truly missing, the name fits and staleSocketDir() agrees, so a freshly made
      // folder stays.
      base::Result<struct stat> ss = base::Lstat(sock);
      if (ss && S_ISSOCK(ss->st_mode)) {
        probes.push_back({.path = sock});
      } else if (!ss && ss.error().Is(base::kNotExist) && RE2::FullMatch(name, holderDirName()) && staleSocketDir(entry)) {
        (void)base::RemoveAll(entry);
      }
    } else if (S_ISSOCK(st->st_mode) && name.ends_with(".sock")) {
      probes.push_back({.path = entry});
    }
  }

  // Every holder is asked at once: a hung one costs the start-up its limit once, not per holder.
  std::vector<std::thread> asks;
  // The threads keep references into probes, so the vector must not grow from here until the
  // joins. Each thread writes only its own element.
  for (probe& p : probes) {
    auto ask = [&p] {
      base::Result<dovrelapi::HolderStatus> st = holderStatus(p.path, kProbeLimit);
      if (st) {
        p.st = std::move(*st);
      } else {
        p.err = st.error();
      }
    };
    try {
      asks.emplace_back(ask);
    } catch (const std::system_error&) {
      // Without a thread the question is asked right here, which is slower but still fills st or
      // err.
      ask();
    }
  }
  for (std::thread& t : asks) t.join();

  int64_t adopted = 0;
  for (probe& p : probes) {
    if (p.err) {
      // A refused connection means the socket file is there but nobody listens, so its holder is
      // gone. Other failures, such as a timeout, prove nothing and leave the socket in place.
      if (causedBy(*p.err, ECONNREFUSED)) {
        if (base::Status st = base::Remove(p.path); !st && !st.error().Is(base::kNotExist)) {
          log_.Warn("cannot remove stale holder socket", {{"path", p.path}, {"err", st.error()}});
          continue;
        }
        log_.Info("stale holder socket removed", {{"path", p.path}});
        // For "<dir>/other/sock" the folder name is "other", which does not match, so only the
        // socket goes.
        if (RE2::FullMatch(base::Base(base::Dir(p.path)), holderDirName())) removeSocketDir(p.path);
      } else if (!causedBy(*p.err, ENOENT)) {
        log_.Warn("session holder did not answer; left alone", {{"path", p.path}, {"err", *p.err}});
      }
      continue;
    }
    if (std::optional<dovrelapi::HolderSpec> spec = ownedHolder(*p.st, p.path)) {
      if (adoptOne(p.path, *spec)) ++adopted;
    } else {
      log_.Info("holder socket of another service left alone", {{"path", p.path}, {"session", p.st->session_id}});
    }
  }
  if (!probes.empty()) {
    log_.Info("session holders adopted", {{"count", adopted}, {"sockets", static_cast<int64_t>(probes.size())}});
  }
}

std::optional<dovrelapi::HolderSpec> sessionService::ownedHolder(const dovrelapi::HolderStatus& st,
                                                                 const std::string& socket) const {
  // The id and member come from the holder's answer and may become part of a path below, so both
  // are checked first.
  if (st.proto != 1 || !RE2::FullMatch(st.session_id, uuidPattern())) return std::nullopt;
  if (!workcopy::ValidShortName(st.member)) return std::nullopt;
  // While the workspace is still unknown this test is skipped, and the spec and folder checks
  // decide alone.
  if (const std::string ws = core_->workspace().get().first; !ws.empty() && !base::EqualFold(st.workspace_id, ws)) {
    return std::nullopt;
  }
  // A socket directly in the socket directory has no folder of its own, so its spec is read from
  // the session's directory.
  const bool oldLayout = base::Clean(base::Dir(socket)) == base::Clean(cfg_->SocketDir);
  const std::string specPath = oldLayout ? base::Join(sessionDir(st.member, st.session_id), "holder.json")
                                         : holderSpecPath(socket);
  base::Result<std::string> text = base::ReadRegularFile(specPath);
  if (!text) return std::nullopt;
  base::Result<dovrelapi::HolderSpec> spec = dovrelapi::DecodeHolderSpec(*text);
  if (!spec) return std::nullopt;
  // The spec on disk must name the same nonce and socket as the holder that answered; a leftover
  // spec from another run fails here.
  if (spec->nonce != st.nonce || base::Clean(spec->socket) != base::Clean(socket)) return std::nullopt;
  if (!below(spec->dir, base::Join(core_->settings().TeamRoot, "projects"))) return std::nullopt;
  return std::move(*spec);
}

bool sessionService::adoptOne(const std::string& socket, const dovrelapi::HolderSpec& spec) {
  base::Result<watchOpened> w = openWatch(socket, kWatchBudget);
  if (!w) {
    log_.Warn("cannot watch session holder; left alone", {{"path", socket}, {"err", w.error()}});
    return false;
  }
  const dovrelapi::HolderStatus& st = w->status;
  const base::Duration idle = spec.idle_s > 0 ? base::Duration(std::chrono::seconds(spec.idle_s)) : cfg_->Idle;
  dovrelapi::HolderStatus from = st;
  // The holder's own answer wins; the spec only fills the gap.
  if (from.claude_session_id.empty()) from.claude_session_id = spec.claude_session_id;
  std::shared_ptr<liveSession> l =
      newLive(from, socket, base::Join(sessionDir(st.member, st.session_id), "exit.json"), idle, false, w->conn);
  if (st.started) l->markStarted();

  if (std::shared_ptr<liveSession> older = table_->adoptLive(l)) {
    log_.Warn("two holders for one session; ending the older one", {{"session", l->id}, {"unit", older->unit}});
    const base::Duration wait = timings_.shutdownWait;
    // Stopping may take up to the wait, so it runs apart from the adoption. The captured pointer
    // keeps the session alive until then.
    spawn([older, wait] { older->stop("service_restart", wait); });
  }
  l->startWatch();
  log_.Info("session adopted", {{"session", l->id}, {"member", l->member}, {"unit", l->unit}, {"running", st.running}});
  if (base::Clean(base::Dir(socket)) == base::Clean(cfg_->SocketDir)) {
    log_.Info("session holder uses the old socket layout (socket directly in the socket directory)",
              {{"session", l->id}, {"member", l->member}});
  }
  return true;
}

bool sessionService::ours(const dovrelapi::Session& row) const {
  // A known workspace decides alone, even for a row whose folder lies in the project tree.
  if (const std::string ws = core_->workspace().get().first; !ws.empty()) return base::EqualFold(row.workspace_id, ws);
  return below(row.start_dir, base::Join(core_->settings().TeamRoot, "projects"));
}

base::Status sessionService::reconcile(const base::Context& ctx) {
  base::Result<std::vector<dovrelapi::Session>> rows = core_->api().ListSessions(ctx, false);
  if (!rows) return base::Fail(rows.error());
  int64_t count = 0;
  for (const dovrelapi::Session& row : *rows) {
    // Sessions held in the table, or already ended by this process, are not patched again.
    if (row.status != "running" || !ours(row) || get(row.id) || table_->endedHere(row.id)) continue;
    std::string reason = "service_restart";
    int64_t code = -1;
    std::string exitFile;
    if (workcopy::ValidShortName(row.member_name)) {
      exitFile = base::Join(sessionDir(row.member_name, row.id), "exit.json");
      // An exit file counts only if it belongs to this session; otherwise the reason stays
      // service_restart with code -1.
      if (auto [file, valid] = readExitFile(exitFile, row.id); valid) {
        reason = file.reason;
        code = file.code;
      }
    }
    base::Result<dovrelapi::Session> patched =
        core_->api().PatchSession(ctx, row.id, {.status = "ended", .ended_reason = reason});
    // Returning before the exit file is removed lets the next pass still find the real reason.
    // Rows already patched are no longer running, so that pass skips them.
    if (!patched) return base::Fail(patched.error());
    if (!exitFile.empty()) {
      if (base::Status st = base::Remove(exitFile); !st && !st.error().Is(base::kNotExist)) {
        log_.Warn("cannot remove exit file", {{"session", row.id}, {"err", st.error()}});
      }
    }
    log_.Info("session ended", {{"session", row.id}, {"member", row.member_name}, {"reason", reason}, {"code", code}});
    ++count;
  }
  if (count > 0) log_.Info("sessions without a holder marked ended", {{"count", count}});
  return base::Ok();
}

waitFunc sessionService::startReconcile(const base::Context& loops) {
  auto finished = std::make_shared<base::Event>();
  spawn([this, loops, finished] {
    const base::Time deadline = now() + timings_.retryFor;
    for (;;) {
      base::Status st = reconcile(loops);
      if (st) break;
      // Checked only after a failed pass, so even a retryFor of zero gives one attempt.
      if (now() >= deadline) {
        log_.Warn("startup session reconciliation gave up", {{"err", st.error()}});
        break;
      }
      log_.Warn("startup session reconciliation failed; retrying", {{"err", st.error()}});
      // A cancelled context ends the wait and the loop, without the give-up line.
      if (core_->clock().Sleep(loops, timings_.retryEvery)) break;
    }
    finished->Set();
  });
  // The event is shared, so the caller may wait at any time, even after the loop has ended, or
  // drop the function.
  return [finished] { finished->Wait(); };
}

void sessionService::shutdown() {
  // Closing the table first makes later reservations fail, so no session is added behind this
  // list.
  std::vector<std::shared_ptr<liveSession>> all = table_->close();
  std::vector<std::shared_ptr<base::Event>> gone;
  for (const std::shared_ptr<liveSession>& l : all) {
    for (std::shared_ptr<base::Event>& g : l->detach()) gone.push_back(std::move(g));
  }
  // One deadline covers all clients together; once it passes, the remaining ones are not waited
  // for.
  const auto deadline = std::chrono::steady_clock::now() + timings_.detachWait;
  for (const std::shared_ptr<base::Event>& g : gone) {
    if (!g->WaitUntil(deadline)) break;
  }
  if (!all.empty()) log_.Info("sessions left running for the next dovreld", {{"count", static_cast<int64_t>(all.size())}});
}

}  // namespace dovrel::dovreld::sessions
