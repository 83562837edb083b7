// What sessions report turned into change records and busy marks, the turn end of a session and
// the periodic sweep over every space.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"

namespace dovrel::dovreld::docspaces {

void spaceService::activity(const std::string& session, const std::string& member, const std::string& state,
                            const std::string& event, const std::string&, const std::string& path,
                            const std::string&) {
  if (state == "busy") {
    setBusy(session, true);
    if (event == "PreToolUse" && !path.empty()) record(session, member, path);
    return;
  }
  if (state != "idle") return;
  setBusy(session, false);
  if (!spacesOf(session).empty()) startTurnEnd(session);
}

void spaceService::startTurnEnd(const std::string& session) {
  {
    std::lock_guard lock(taskMu_);
    ++tasks_;
  }
  // The task's deadline depends neither on the request nor on the service's loops; only the
  // service's end cuts it short.
  base::Context ctx = stop_.WithTimeout(lim_.turnEndLimit);
  try {
    std::thread([this, ctx, session] {
      turnEnd(ctx, session);
      ctx.Cancel();
      std::lock_guard lock(taskMu_);
      if (--tasks_ == 0) taskDone_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the records stay; the sweep commits them once the session is idle.
    ctx.Cancel();
    log_.Warn("doc space: cannot start the turn-end commit", {{"session", session}, {"err", e.what()}});
    std::lock_guard lock(taskMu_);
    if (--tasks_ == 0) taskDone_.notify_all();
  }
}

void spaceService::awaitTasks() {
  std::unique_lock lock(taskMu_);
  taskDone_.wait(lock, [this] { return tasks_ == 0; });
}

void spaceService::turnEnd(const base::Context& ctx, const std::string& session) {
  for (const std::string& path : spacesOf(session)) {
    std::optional<workcopy::SpaceSpec> space;
    for (const workcopy::SpaceSpec& s : spaces()) {
      if (s.Path == path) space = s;
    }
    if (!space) continue;  // no longer a project: its records stay
    auto held = locks_.lock(space->Path);
    if (base::Status st = ensureLocked(ctx, *space); !st) {
      held.unlock();
      log_.Warn("doc space: cannot clone, the sweep will retry", {{"space", space->Path}, {"err", spaceErr(st.error())}});
      continue;
    }
    roundResult round = commitRound(ctx, session, *space);
    if (round.err) {
      log_.Warn("doc space: turn-end commit failed",
                {{"space", space->Path}, {"session", session}, {"err", spaceErr(*round.err)}});
    }
    pushIfDue(ctx, *space);
  }
}

void spaceService::sweep(const base::Context& ctx) {
  std::vector<workcopy::SpaceSpec> list = loadSpaces();
  {
    std::lock_guard lock(mu_);
    specs_ = list;
    specsAt_ = ws_->now();
  }
  const bool anySpace = std::any_of(list.begin(), list.end(), [](const auto& s) { return core::isDir(s.Path); });
  if (anySpace && token().empty()) {
    log_.Warn("doc spaces: pushing is off, no Gitea token", {{"token_file", cfg_.TokenFile}});
  }
  for (const workcopy::SpaceSpec& space : list) {
    if (ctx.Done()) return;
    if (!core::isDir(space.Path)) continue;
    auto held = locks_.tryLock(space.Path);
    if (!held.owns_lock()) {
      log_.Debug("doc space busy, skipped this round", {{"space", space.Path}});
      continue;
    }
    sweepLocked(ctx, space);
  }
}

void spaceService::sweepLocked(const base::Context& ctx, const workcopy::SpaceSpec& space) {
  if (base::Status st = ensureLocked(ctx, space); !st) {
    log_.Warn("doc space: cannot clone, will retry next round", {{"space", space.Path}, {"err", spaceErr(st.error())}});
    return;
  }
  roundResult round = commitRound(ctx, "", space);
  if (round.err) log_.Warn("doc space: commit failed", {{"space", space.Path}, {"err", spaceErr(*round.err)}});
  // A space whose Git did not answer in time waits for the next round: the other spaces go first.
  if (round.err && workcopy::GitTimedOut(*round.err)) return;
  pushIfDue(ctx, space);
}

}  // namespace dovrel::dovreld::docspaces
