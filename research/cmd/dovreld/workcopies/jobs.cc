// The work-copy jobs (autopush, cleanup, and the start of the publishing and doc-space jobs) and
// the status route that shows their figures.
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/workcopy/names.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::workcopies {

// Runs the periodic work on the copies and keeps the figures of the latest rounds behind a mutex,
// from which the status route takes one copy. An autopush round gives each free copy a thread and
// waits a bounded time for it; a push that takes longer keeps its path lock, goes on in the
// background and leaves its result in carried_ for a later round to count. A cleanup round deletes
// merged copies past their retention, then scans the code directories for entries that no record
// explains. Threads still running are joined by the function that start returns, or by the
// destructor.
jobFigures jobStats::snapshot() const {
  std::lock_guard lock(mu_);
  return figures_;
}

// Replaces the whole round under one lock, so a reader never gets the time of one round with the
// counts of another. The counts are those of the last round, not running totals.
void jobStats::setAutopush(jobFigures::autopushRound round) {
  std::lock_guard lock(mu_);
  figures_.autopush = round;
}

// One pass produces both results, so they change together.
void jobStats::setCleanup(jobFigures::cleanupRound round, jobFigures::scanRound scan) {
  std::lock_guard lock(mu_);
  figures_.cleanup = round;
  figures_.scan = std::move(scan);
}

namespace {

// The longest an autopush round waits for one copy's sync before it leaves the sync to go on in
// the background (shorter when the Git deadline is).
constexpr base::Duration kRoundWait = std::chrono::seconds(10);

std::string timeText(const std::optional<base::Time>& t) {
  return t ? base::FormatRFC3339Nano(*t, base::Zone::kLocal) : std::string();
}

// A job that has not completed a round yet shows null rather than an empty string.
JSON timeJSON(const std::optional<base::Time>& t) { return t ? JSON(timeText(t)) : JSON(nullptr); }

}  // namespace

base::Result<core::reply> copyService::handleStatus(const base::Context&, const caller&, const noInput&) {
  // The lock is held for the copy alone; the JSON is built from one consistent moment without
  // holding up the jobs.
  jobFigures f = stats_.snapshot();
  JSON autopush = JSON::object();
  autopush["last_run_at"] = timeJSON(f.autopush.lastRunAt);
  // The cast cuts off fractions: an interval of 90.5 seconds is shown as 90.
  autopush["interval_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(cfg_->AutopushInterval).count();
  autopush["pushed"] = f.autopush.pushed;
  autopush["errors"] = f.autopush.errors;
  JSON cleanup = JSON::object();
  cleanup["last_run_at"] = timeJSON(f.cleanup.lastRunAt);
  cleanup["removed"] = f.cleanup.removed;
  cleanup["kept_local_changes"] = f.cleanup.keptLocalChanges;
  JSON unregistered = JSON::array();
  for (const unregisteredDir& u : f.scan.unregistered) {
    JSON e = JSON::object();
    e["path"] = u.path;
    e["reason"] = u.reason;
    unregistered.push_back(std::move(e));
  }
  JSON scan = JSON::object();
  scan["last_run_at"] = timeJSON(f.scan.lastRunAt);
  scan["unregistered"] = std::move(unregistered);
  JSON v = JSON::object();
  v["enabled"] = true;
  v["autopush"] = std::move(autopush);
  v["cleanup"] = std::move(cleanup);
  v["scan"] = std::move(scan);
  return core::reply{200, std::move(v)};
}

// Keeps a pointer to the service, which must outlive this object. The upload cleanup and both
// steps may be empty: the cleanup is then skipped, and start puts an idle step in place of the
// others.
jobs::jobs(copyService& work, std::function<void()> uploadCleanup, base::Logger log, Step publish, Step sweep)
    : work_(&work),
      uploadCleanup_(std::move(uploadCleanup)),
      log_(std::move(log)),
      publish_(std::move(publish)),
      sweep_(std::move(sweep)) {}

// Destroying a thread that is still joinable ends the process, and the push threads use this
// object, so all of them are joined first.
jobs::~jobs() { reapTasks(true); }

// Starts the loops and returns the function that waits for them. That function uses this object,
// so it must be called while the object lives, and it returns only once the loops have ended.
waitFunc jobs::start(const base::Context& loops) {
  runner_ = std::make_unique<worksync::Jobs>(log_);
  const workConfig& c = work_->core().settings();
  runner_->Start(loops, "autopush", c.AutopushInterval, [this](const base::Context& ctx) { autopushOnce(ctx); });
  runner_->Start(loops, "cleanup", c.CleanupInterval, [this](const base::Context& ctx) { cleanupOnce(ctx); });
  // The publishing and doc-space steps belong to their features; until they are given, the jobs
  // keep their period and do nothing.
  auto idle = [](const base::Context&) {};
  // Zero or a negative interval turns the job off; the same holds for the sweep below.
  if (c.Publish.Interval <= base::Duration::zero()) {
    log_.Info("publish linking job disabled (DOVREL_PUBLISH_INTERVAL=0)");
  } else {
    log_.Info("publish job enabled", {{"interval", c.Publish.Interval}, {"dvc", work_->core().dvcBin()}});
    runner_->Start(loops, "publish", c.Publish.Interval, publish_ ? publish_ : Step(idle));
  }
  if (c.Space.Sweep <= base::Duration::zero()) {
    log_.Info("doc space commit job disabled (DOVRELD_SPACE_SWEEP=0)");
  } else {
    log_.Info("doc space commit job enabled", {{"interval", c.Space.Sweep}, {"token_file", c.Space.TokenFile}});
    runner_->Start(loops, "space-sweep", c.Space.Sweep, sweep_ ? sweep_ : Step(idle));
  }
  // The pushes left running in the background end with the loops' context too.
  return [this] {
    // The loops end first, because a running round could still add a push after the last reap.
    runner_->Wait();
    reapTasks(true);
  };
}

void jobs::autopushOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  // Joins the threads of pushes that have ended, without waiting for those still going.
  reapTasks(false);
  auto list = work_->core().api().ListWorkCopies(ctx, false);
  if (!list) {
    log_.Warn("autopush: cannot list work copies", {{"err", list.error()}});
    // Without a list the round does not count: the status keeps the previous figures, and carried
    // results stay for the next round.
    return;
  }
  int64_t pushed = 0, errors = 0, tagFailures = 0;
  std::string lastTagError;
  // A push that ended in the background has logged its failure already.
  auto count = [&](const copyPush& p, bool logFailure) {
    // A copy can add more than one error: a failed sync that also reports two problems adds three.
    if (p.sync.error) {
      if (logFailure) log_.Warn("autopush: work copy failed", {{"path", p.path}, {"err", *p.sync.error}});
      ++errors;
    }
    pushed += p.sync.pushed;
    errors += p.sync.problems;
    if (!p.tagError.empty()) {
      // Kept apart from errors, so a tag that fails to go shows in the log but not in the status
      // figures.
      ++tagFailures;
      lastTagError = p.tagError;
    }
  };
  for (const dovrelapi::WorkCopy& copy : work_->core().ours(*list)) {
    // A cancelled round ends without setting figures.
    if (ctx.Done()) return;
    auto path = work_->core().checkedPath(copy);
    if (!path) continue;
    // Does not wait, so one busy copy cannot hold up the rest. A push left over from an earlier
    // round still holds this lock, which keeps a second push of the same copy from starting beside
    // it.
    auto held = work_->core().locks().tryLock(*path);
    if (!held.owns_lock()) {
      log_.Debug("autopush: work copy busy, skipped this round", {{"path", *path}});
      continue;
    }
    // The lock goes with the push. No result means it is still running and will be counted through
    // carried_.
    if (std::optional<copyPush> done = pushWithin(ctx, copy, std::move(held))) count(*done, true);
  }
  std::vector<copyPush> carried;
  {
    // Taken after the loop, so pushes that ended in the background during this round are counted
    // as well. Swapping empties the list, and so each result is counted once.
    std::lock_guard lock(tasksMu_);
    carried.swap(carried_);
  }
  for (const copyPush& p : carried) count(p, false);
  work_->figures().setAutopush({
      .lastRunAt = work_->core().now(),
      .pushed = pushed,
      .errors = errors,
  });
  if (pushed > 0 || errors > 0) log_.Info("autopush done", {{"pushed", pushed}, {"errors", errors}});
  if (tagFailures > 0) {
    log_.Warn("autopush: run tags not pushed", {{"repos", tagFailures}, {"last_error", lastTagError}});
  }
}

jobs::copyPush jobs::pushCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy) {
  copyPush out{.path = copy.path};
  out.sync = autopushOne(ctx, copy.id);
  // A copy whose Git did not answer within its limit is left as it stands: its run tags would
  // wait as long again.
  const bool stuck = out.sync.error && workcopy::GitTimedOut(*out.sync.error);
  if (!stuck) out.tagError = pushRunTags(ctx, copy);
  return out;
}

// Runs one push on its own thread. The result comes back either as the return value or through
// carried_, never both; done and left, both guarded by the task's mutex, decide which.
std::optional<jobs::copyPush> jobs::pushWithin(const base::Context& ctx, const dovrelapi::WorkCopy& copy,
                                               core::pathLock held) {
  // Shared by the thread, the list of tasks and this call, whichever lasts longest.
  auto task = std::make_shared<pushTask>();
  // Held by the task, so it is released when the push ends and not when the round stops waiting.
  task->lock = std::move(held);
  // The push's own limit bounds it wherever it ends; Git that stops moving ends at the Git
  // deadline within it.
  auto run = [this, ctx, copy, task] {
    core::cancelOnExit own(ctx.WithTimeout(work_->core().pushTimeout()));
    copyPush out = pushCopy(own.ctx, copy);
    // Released before done is set, so whoever sees the push as done also finds the path free.
    task->lock.unlock();
    bool left;
    {
      // Setting done and reading left under one lock closes the gap between them: either the round
      // sees done and takes the result, or it has already set left and the result is filed below.
      std::lock_guard l(task->mu);
      task->done = true;
      task->out = out;
      left = task->left;
    }
    task->cv.notify_all();
    if (!left) return;
    {
      // The task's mutex has been released by now. reapTasks takes the two the other way round,
      // tasksMu_ first, so holding both here could deadlock.
      std::lock_guard l(tasksMu_);
      // Filed before the log line, so once that line appears the next round will find the result.
      carried_.push_back(out);
    }
    if (out.sync.error) {
      log_.Warn("autopush: work copy failed", {{"path", out.path}, {"err", *out.sync.error}});
    } else if (out.sync.pushed > 0) {
      log_.Info("autopush: work copy pushed in the background", {{"path", out.path}, {"pushed", out.sync.pushed}});
    }
  };
  try {
    task->thread = std::thread(run);
  } catch (const std::system_error&) {
    // No thread to be had: the push runs here (the task still holds the lock), and the round
    // waits for it.
    return pushCopy(ctx, copy);
  }
  {
    // Tasks that end in time are listed too; a later reap joins their threads.
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(task);
  }
  // A sync that has nothing large to move is done by then; the others (a large commit over a
  // slow link, Git that waits for nothing until the Git deadline ends it) would hold up every
  // copy after them.
  const base::Duration wait = std::min(work_->core().gitDeadline(), kRoundWait);
  std::unique_lock lock(task->mu);
  // The condition is tested before waiting, so a push that has already ended returns at once. The
  // wait is the shorter of the two limits: a Git deadline of 1 second gives 1 second, one of a
  // minute gives 10.
  if (task->cv.wait_for(lock, wait, [&] { return task->done; })) return task->out;
  // Still going: the round goes on.
  task->left = true;
  log_.Info("autopush: work copy still syncing, left to go on in the background", {{"path", copy.path}});
  return std::nullopt;
}

// Takes the ended tasks off the list and joins them; with wait set it takes them all and blocks
// until the last one ends.
void jobs::reapTasks(bool wait) {
  std::vector<std::shared_ptr<pushTask>> ended;
  {
    std::lock_guard lock(tasksMu_);
    // Tasks for which this returns true stay at the front; the rest, from still onwards, are moved
    // out and erased.
    auto still = std::stable_partition(tasks_.begin(), tasks_.end(), [&](const std::shared_ptr<pushTask>& t) {
      std::lock_guard l(t->mu);
      return !wait && !t->done;
    });
    ended.assign(std::make_move_iterator(still), std::make_move_iterator(tasks_.end()));
    tasks_.erase(still, tasks_.end());
  }
  // Joined without tasksMu_, because a push that was left needs that mutex to file its result
  // before its thread can end; holding it here would block both for good.
  for (const std::shared_ptr<pushTask>& t : ended) {
    if (t->thread.joinable()) t->thread.join();
  }
}

// Fetches the copy afresh, since the list may be out of date by the time its turn comes. One that
// is gone or no longer active gives an outcome without an error, which adds nothing to the
// figures.
worksync::SyncOutcome jobs::autopushOne(const base::Context& ctx, const std::string& id) {
  auto copy = work_->core().api().GetWorkCopy(ctx, id);
  if (!copy) {
    const dovrelapi::APIError* e = dovrelapi::FindAPIError(copy.error());
    if (e != nullptr && e->Status == 404) return {};  // it went away since the list
    return {.error = copy.error()};
  }
  if (copy->status != "active") return {.copy = *copy};
  return work_->syncWorkCopy(ctx, *copy, false);
}

// An empty string means that there is no failure to report. That includes a copy whose path is
// refused, or whose directory or home is missing: its tags are skipped quietly.
std::string jobs::pushRunTags(const base::Context& ctx, const dovrelapi::WorkCopy& copy) {
  auto path = work_->core().checkedPath(copy);
  if (!path || !core::isDir(*path) || !core::isDir(work_->core().settings().Home)) return "";
  return worksync::PushRunTags(ctx, work_->core().git(), work_->core().settings().CloneBase, copy, *path);
}

void jobs::cleanupOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  // Comes before the listing, so uploads are cleaned up even when the platform does not answer.
  if (uploadCleanup_) uploadCleanup_();
  auto list = work_->core().api().ListWorkCopies(ctx, false);
  if (!list) {
    log_.Warn("cleanup: cannot list work copies", {{"err", list.error()}});
    // The scan is skipped as well: with no records to compare, every directory would look
    // unregistered.
    return;
  }
  const base::Time cutoff = work_->core().now() - work_->core().settings().Retention();
  std::set<std::string> known;
  int64_t removed = 0, kept = 0;
  for (const dovrelapi::WorkCopy& copy : work_->core().ours(*list)) {
    // The comparison is strict, so with a retention of 14 days a copy merged exactly 14 days ago
    // stays and one merged a nanosecond earlier goes. A merged copy without a time never expires.
    if (copy.state == "merged" && copy.merged_at && copy.merged_at->time < cutoff) {
      expiry outcome = removeExpired(ctx, copy);
      if (outcome == expiry::removed) {
        ++removed;
        continue;
      }
      // Copies left for another reason, such as a failed check, are in neither figure.
      if (outcome == expiry::kept) ++kept;
    }
    // Paths are cleaned so that they compare equal to the directories the scan finds. A removed
    // copy is skipped above and not added here.
    known.insert(base::Clean(copy.path));
  }
  // Active copies of other workspaces in the same team root are registered too.
  for (const dovrelapi::WorkCopy& copy : *list) {
    if (copy.status == "active") known.insert(base::Clean(copy.path));
  }

  // Read after the deletions, so directories removed in this round are not reported.
  worksync::CodeEntries entries = worksync::WorkDirs(work_->core().layout());
  std::vector<unregisteredDir> found;
  for (const std::string& dir : entries.dirs) {
    if (known.contains(dir)) continue;
    // A well-formed name without a record is told apart from a name that could not belong to a
    // copy.
    found.push_back({dir, workcopy::ValidDirName(base::Base(dir)) ? "not_registered" : "bad_name"});
  }
  for (const std::string& other : entries.others) found.push_back({other, "stray_entry"});
  for (const unregisteredDir& u : found) {
    log_.Warn("scan: unregistered entry under code/", {{"path", u.path}, {"reason", u.reason}});
  }
  const base::Time now = work_->core().now();
  // Both results carry the same time, and they are set only once the scan is complete.
  work_->figures().setCleanup({.lastRunAt = now, .removed = removed, .keptLocalChanges = kept},
                                 {.lastRunAt = now, .unregistered = std::move(found)});
}

// Deletes one expired copy, or says why not: kept when there is work in it that could be lost,
// left when its path, record, check or deletion did not allow it. What is left stays on record and
// is looked at again in a later round.
jobs::expiry jobs::removeExpired(const base::Context& ctx, const dovrelapi::WorkCopy& copy) {
  auto path = work_->core().checkedPath(copy);
  if (!path) return expiry::left;
  auto held = work_->core().locks().lock(*path);  // a push or deletion in progress finishes first
  // Asked again under the lock, because the copy may have been reopened or removed since the list
  // was made. A failed answer also leaves it alone.
  auto fresh = work_->core().api().GetWorkCopy(ctx, copy.id);
  if (!fresh || fresh->status != "active" || fresh->state != "merged") return expiry::left;

  std::string mergedAt = copy.merged_at ? base::FormatRFC3339Nano(*copy.merged_at) : "";
  // When the directory is already gone there is nothing to check, and the record goes on to be
  // marked removed.
  if (core::isDir(*path)) {
    worksync::LocalChangesResult changes = worksync::LocalChanges(ctx, work_->core().git(), *fresh, *path);
    // Not knowing whether there are changes counts against deleting.
    if (changes.error) {
      log_.Warn("cleanup: cannot check merged work copy for local changes, kept",
                {{"path", *path}, {"repo", changes.failedDir}, {"err", *changes.error}});
      return expiry::left;
    }
    // A repository can be clean on disk and still hold commits that went another way than the
    // remote branch, so the recorded sync error is checked too.
    std::vector<std::string> diverged;
    for (const dovrelapi::Repo& repo : fresh->repos) {
      auto it = fresh->sync.find(repo.dir);
      if (it != fresh->sync.end() && it->second.error == "diverged") diverged.push_back(repo.dir);
    }
    if (!changes.changes.empty() || !diverged.empty()) {
      JSON list = JSON::array();
      for (const worksync::LocalChange& c : changes.changes) list.push_back(worksync::ToJSON(c));
      log_.Info("cleanup: merged work copy kept, has local changes",
                {{"path", *path},
                 {"merged_at", mergedAt},
                 {"changes", base::MarshalJSON(list).value_or("")},
                 {"diverged", base::MarshalJSON(JSON(diverged)).value_or("")}});
      return expiry::kept;
    }
  }
  // The directory goes before the record changes: if deletion fails, the record still says active
  // and a later round tries again.
  if (auto gone = workcopy::RemoveTree(*path); !gone) {
    log_.Warn("cleanup: cannot delete merged work copy", {{"path", *path}, {"err", gone.error()}});
    return expiry::left;
  }
  dovrelapi::Patch patch{.status = "removed", .removed_reason = "merged_expired"};
  // The outcome is removed even when marking fails, because the directory is gone; the warning
  // tells that the record has not followed.
  if (auto marked = work_->core().api().PatchWorkCopy(ctx, copy.id, patch); !marked) {
    log_.Warn("cleanup: deleted merged work copy but cannot mark it removed", {{"path", *path}, {"err", marked.error()}});
  } else {
    log_.Info("cleanup: deleted merged work copy", {{"path", *path}, {"merged_at", mergedAt}});
  }
  return expiry::removed;
}

}  // namespace dovrel::dovreld::workcopies
