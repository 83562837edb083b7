// The run watcher: once at start and then every interval it reads every run, keeps the platform's
// index current, and follows each live remote run on its machine (one connection per machine per
// cycle): new results are pulled while it runs, it is finished when its program ended, and lost
// when its machine is gone or stays unreachable too long. Its memory says which machines carry
// live runs, and its per-run slot keeps a step, a pull and a stop of one run apart.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 30s;
constexpr auto kTouchLimit = 15s;
constexpr long kProbeOutput = 4096;

const char kGone[] = "实例已关机或释放";

base::Context::Clock::duration steady(base::Duration d) {
  return std::chrono::duration_cast<base::Context::Clock::duration>(d);
}

// Returns the time of a run record's text, or none.
std::optional<base::Time> parsedTime(const std::optional<std::string>& text) {
  // A missing, empty or unparsable time all give none, so callers that compare ages skip their
  // decision instead of working with a zero time.
  if (!text || text->empty()) return std::nullopt;
  base::Result<base::ZonedTime> t = base::ParseRFC3339(*text);
  if (!t) return std::nullopt;
  return t->time;
}

bool isLive(const std::string& state) { return state == "starting" || state == "running"; }

}  // namespace

// The watcher's memory.

runWatch::runWatch(base::Logger log) : log_(std::move(log)) {}

// Until the first store, every id counts as busy, because no cycle has yet read which runs exist.
// After that a machine is busy through the last cycle's map or through a start noted since.
bool runWatch::busyInstance(std::string_view id) const {
  std::lock_guard lock(mu_);
  return !cycled_ || runsOn_.contains(id) || noted_.contains(id);
}

// Unlike busyInstance, this answers false before the first cycle for a machine that has no note,
// so it reports known runs and not possible ones.
bool runWatch::hasRun(std::string_view id) const {
  std::lock_guard lock(mu_);
  return runsOn_.contains(id) || noted_.contains(id);
}

// Returns a copy made under the lock. Machines known only through noteRunning give an empty list,
// since a note holds no run id.
std::vector<std::string> runWatch::activeRunsOn(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = runsOn_.find(id);
  return it != runsOn_.end() ? it->second : std::vector<std::string>{};
}

// Between beginStart and endStart a run may sit in "starting" without a pid for longer than the
// start deadline; watchRun asks inProgress before it calls such a start interrupted.
void runWatch::beginStart(const std::string& run) {
  std::lock_guard lock(mu_);
  starts_.insert(run);
}

void runWatch::endStart(const std::string& run) {
  std::lock_guard lock(mu_);
  starts_.erase(run);
}

bool runWatch::inProgress(const std::string& run) const {
  std::lock_guard lock(mu_);
  return starts_.contains(run);
}

// Covers the gap between a start and the next cycle's store. The time matters: store compares it
// with its cycle's start to decide whether that cycle can already have seen the run.
void runWatch::noteRunning(const std::string& id, base::Time now) {
  std::lock_guard lock(mu_);
  noted_[id] = now;
}

base::Result<runWatch::releaseFunc> runWatch::acquire(const base::Context& ctx, const std::string& run) {
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.token();
  // The wait ends when the slot is free or the context stops. It yields the predicate's value, so
  // a stop that arrives while the slot is free still takes it, and only a slot still held gives
  // the error.
  if (!changed_.wait(lock, stop, [&] { return !held_.contains(run); })) {
    return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  }
  held_.insert(run);
  // The callable keeps a bare pointer to this object, which therefore has to outlive it. Until it
  // is called the run stays in held_, and tryAcquire refuses the run.
  return releaseFunc([this, run] { release(run); });
}

std::optional<runWatch::releaseFunc> runWatch::tryAcquire(const std::string& run) {
  std::lock_guard lock(mu_);
  if (!held_.insert(run).second) return std::nullopt;
  return releaseFunc([this, run] { release(run); });
}

void runWatch::release(const std::string& run) {
  std::lock_guard lock(mu_);
  held_.erase(run);
  // The condition variable is shared by waiters for different runs and by wait(), so all are
  // woken; waking just one could pick a waiter whose condition is still false and leave the right
  // one asleep.
  changed_.notify_all();
}

void runWatch::store(std::map<std::string, std::vector<std::string>> runsOn, base::Time cycleStart) {
  std::lock_guard lock(mu_);
  runsOn_.clear();
  // The entries are copied over one by one because runsOn_ is searched by string_view and so has
  // another comparator type than the parameter. Only the lists can be moved, as map keys are
  // const.
  for (auto& [id, runs] : runsOn) runsOn_.emplace(id, std::move(runs));
  cycled_ = true;
  // Notes from before the cycle began are dropped, and later ones stay because the cycle may have
  // read the disk too early to see their run. With a cycle begun at 12:00:00, a note of 11:59:58
  // goes and one of 12:00:03 stays for the next store.
  std::erase_if(noted_, [&](const auto& e) { return e.second < cycleStart; });
}

void runWatch::freeInstance(const std::string& id, const std::string& run) {
  std::lock_guard lock(mu_);
  noted_.erase(id);
  auto it = runsOn_.find(id);
  if (it == runsOn_.end()) return;
  std::erase(it->second, run);
  // An emptied list has to go together with its key, since busyInstance and hasRun test only
  // whether the key is there.
  if (it->second.empty()) runsOn_.erase(it);
}

// Only machines named in the argument are touched. An empty list means that none of the machine's
// runs is live any more, which removes both its entry and its note.
void runWatch::keepLive(const std::map<std::string, std::vector<std::string>>& live) {
  std::lock_guard lock(mu_);
  for (const auto& [id, runs] : live) {
    if (runs.empty()) {
      runsOn_.erase(id);
      if (auto n = noted_.find(id); n != noted_.end()) noted_.erase(n);
    } else {
      runsOn_.insert_or_assign(id, runs);
    }
  }
}

void runWatch::addTask() {
  std::lock_guard lock(mu_);
  ++tasks_;
}

void runWatch::doneTask() {
  std::lock_guard lock(mu_);
  --tasks_;
  changed_.notify_all();
}

// Blocks without a time limit until every addTask has been matched by a doneTask.
void runWatch::wait() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return tasks_ == 0; });
}

// Texts of the watcher.

std::string aliveCmd(int64_t pid) {
  // Signal 0 delivers nothing and only tests that the process exists. A zombie still passes that
  // test, so its state is read too. Where the status file cannot be read, grep fails quietly and
  // the negation lets the process count as alive.
  return fmt::format("kill -0 {0} 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' /proc/{0}/status && echo alive",
                     pid);
}

std::string probeCmd(const std::string& remoteDir, int64_t pid) {
  // Liveness is looked at before the exit code: the wrapper writes its code and then ends, so a
  // process found gone has left its code for the read that follows.
  return fmt::format("a=$({}); cat {} 2>/dev/null; echo ::; cat {} 2>/dev/null; echo ::; echo \"$a\"", aliveCmd(pid),
                     singleQuote(remoteDir + "/.exit-code"), singleQuote(remoteDir + "/.heartbeat"));
}

probeResult parseProbe(std::string_view output) {
  std::vector<std::string_view> parts = base::SplitN(output, "::", 3);
  // Output with fewer separators is filled up with empty views, so the indexing below stays in
  // range and each missing part reads as nothing: no code, no heartbeat, not alive.
  parts.resize(3);
  probeResult r;
  if (base::Result<int64_t> n = base::ParseInt(base::TrimSpace(parts[0]), 10, 64); n) r.exit = *n;
  // A heartbeat of zero or less is treated as absent, which makes step measure the age from the
  // start of the run instead.
  if (base::Result<int64_t> n = base::ParseInt(base::TrimSpace(parts[1]), 10, 64); n && *n > 0) r.heartbeat = *n;
  r.alive = base::TrimSpace(parts[2]) == "alive";
  return r;
}

std::string durationText(base::Duration d) {
  // Whole minutes are written as minutes even beyond an hour, so two hours become 120; 90 seconds
  // or anything under a minute goes to the general format.
  if (d >= 1min && d % 1min == base::Duration::zero()) return fmt::format("{} 分钟", d / 1min);
  return base::FormatDuration(d);
}

void applyPull(dovrelapi::Manifest& m, const std::optional<base::Error>& err, bool final, base::Time now) {
  if (!m.pull) m.pull = dovrelapi::RunPull{.mode = "default", .state = "pending"};
  dovrelapi::RunPull& p = *m.pull;
  // A failed pull keeps the count and time of the last good one and adds only the error text. The
  // state changes only if this was the final pull, because a later cycle can still make up for an
  // earlier failure.
  if (err) {
    p.error = limitNote(pullErrorText(*err));
    if (final) p.state = "failed";
    return;
  }
  ++p.count;
  p.last_at = runTime(now);
  p.error.clear();
  // For example, a pending record becomes "partial" with count 1 after its first good pull, keeps
  // that state through a failed one, and ends as "complete" with count 2 after a good final pull,
  // its error cleared.
  if (final) {
    p.state = "complete";
  } else if (p.state == "pending" || p.state.empty()) {
    p.state = "partial";
  }
}

// The loop.

waitFunc runService::startWatch(const base::Context& loops) {
  life_ = loops;
  // Counted before the thread exists, so that a wait called right after this function returns
  // cannot see zero tasks and come back early.
  watch_->addTask();
  std::thread([this, loops] {
    // Cycles keep the interval from start to start; one that outlasts it is followed at once,
    // and the ticks it missed are not made up.
    for (;;) {
      const base::Time began = core_->now();
      cycle(loops);
      // With an interval of 60s, a cycle of 20s leaves 40s to sleep, and one of 75s gives -15s,
      // raised to zero. Sleep is called even then, as its result is the loop's only way out.
      base::Duration left = began + cfg_->WatchInterval - core_->now();
      if (core_->clock().Sleep(loops, std::max(left, base::Duration::zero()))) break;
    }
    log_.Info("job stopped", {{"job", "run-watch"}});
    // This comes last because the thread uses the service through a bare this; once the count
    // drops, whoever waits may go on to tear the service down.
    watch_->doneTask();
  }).detach();
  return [w = watch_] { w->wait(); };
}

base::Duration runService::startDeadline() const {
  // A start may include booting a machine, so the deadline lies five minutes beyond the boot
  // limit: a limit of 10 minutes gives 15. Without the gpu feature there is no such limit to ask
  // for.
  if (gpu_ == nullptr) return 20min;
  return gpu_->bootLimit() + 5min;
}

void runService::cycle(const base::Context& ctx) {
  if (ctx.Done()) return;
  // Taken before any manifest is read, because store uses it as the line between notes this cycle
  // must have seen and notes it may have missed.
  const base::Time now = core_->now();
  runScope all;
  for (const auto& p : core_->layout().LoadProjects().List) all.projects.push_back(p->Name);
  std::vector<std::string> order;
  std::map<std::string, std::vector<manifestDir>> groups;
  // Runs that ended and were indexed are read again only when their manifest changed, and no
  // more than one manifest is held at a time but those of live remote runs.
  std::map<std::string, fileStamp> settled;
  // The ids of the runs on disk: a directory's name, and the id its manifest gives when read.
  std::set<std::string, std::less<>> found;
  for (runLookup::runFile& f : lookup_->runFiles(all, ctx)) {
    // Each step completes what it writes; a stop only keeps the next one from starting.
    if (ctx.Done()) return;
    // Added before the manifest is read, so a run whose manifest cannot be read now is still in
    // the set given to keepIndexed.
    found.insert(base::Base(f.dir));
    if (auto it = settled_.find(f.dir); it != settled_.end() && it->second == f.stamp) {
      settled.insert(settled_.extract(it));
      continue;
    }
    base::Result<dovrelapi::Manifest> m = readManifest(f.dir);
    if (!m) {
      if (!m.error().Is(base::kNotExist)) log_.Warn("runs: manifest skipped", {{"dir", f.dir}, {"err", m.error()}});
      continue;
    }
    found.insert(m->run_id);
    if (watchRun(ctx, manifestDir{std::move(*m), f.dir}, now, groups, order)) {
      // The stamp is the one listed before the read, not a fresh one, so a change made after the
      // listing is not mistaken for something already read.
      settled.emplace_hint(settled.end(), std::move(f.dir), f.stamp);
    }
  }
  // Directories not met in this cycle are left behind with the old map, so the memory does not
  // grow with runs that have been removed.
  settled_ = std::move(settled);
  lookup_->keepIndexed(found);
  std::map<std::string, std::vector<std::string>> runsOn;
  for (const auto& [id, group] : groups) {
    for (const manifestDir& r : group) runsOn[id].push_back(r.m.run_id);
  }
  // Stored before any machine is contacted, so the busy answers do not wait for slow connections.
  // It also runs when no remote run is live, which clears the previous cycle's machines.
  watch_->store(runsOn, now);
  if (groups.empty()) return;
  if (gpu_ == nullptr) {
    log_.Warn("run watch: remote runs found but the gpu feature is disabled",
              {{"instances", static_cast<int64_t>(groups.size())}});
    return;
  }
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, true);
  // Without the list nothing is judged: a machine with no row counts as gone, so going on would
  // mark every live remote run lost because of one failed request.
  if (!rows) {
    log_.Warn("run watch: cannot list instances", {{"err", rows.error()}});
    return;
  }
  for (const std::string& id : order) {
    if (ctx.Done()) return;
    std::optional<dovrelapi::GpuInstance> row;
    for (const dovrelapi::GpuInstance& r : *rows) {
      if (r.id == id) row = r;
    }
    watchInstance(ctx, row, groups[id]);
  }
  // Runs that ended during the visits free their machines now, not a cycle later.
  std::map<std::string, std::vector<std::string>> live;
  for (const std::string& id : order) {
    // The lookup creates the entry even when no run of the machine stays live; that empty list is
    // what tells keepLive to free the machine.
    std::vector<std::string>& ids = live[id];
    for (const manifestDir& r : groups[id]) {
      base::Result<dovrelapi::Manifest> m = readManifest(r.dir);
      // A manifest that cannot be read counts as live, so a read error never frees a machine that
      // may still be working.
      if (!m || isLive(m->state)) ids.push_back(r.m.run_id);
    }
  }
  watch_->keepLive(live);
}

base::Result<std::unique_ptr<sshx::Conn>> runService::dial(const base::Context& ctx, dovrelapi::GpuInstance& row,
                                                           sshx::Target* t) {
  *t = {.InstanceID = row.id, .Host = row.ssh_host, .Port = static_cast<int>(row.ssh_port)};
  // The target is filled in before this check. A machine without an address fails like a failed
  // connection, so the caller sends it through unreachable and its platform status is still looked
  // at.
  if (row.ssh_host.empty() || row.ssh_port <= 0) {
    return base::Fail(base::Error(fmt::format("instance {} has no ssh address", row.name)));
  }
  // The time limit covers only making the connection; later commands on it bring their own limits.
  base::Context d = ctx.WithTimeout(steady(timings_.dialTimeout));
  base::Result<std::unique_ptr<sshx::Conn>> c = gpu_->dial(d, row, *t);
  d.Cancel();
  return c;
}

bool runService::watchRun(const base::Context& ctx, manifestDir r, base::Time now,
                          std::map<std::string, std::vector<manifestDir>>& groups, std::vector<std::string>& order) {
  dovrelapi::Manifest& m = r.m;
  // For the caller, a true result means the manifest need not be read again until its stamp
  // changes; every path that leaves a run live returns false.
  if (!m.IsRemote()) {
    const std::string live = state(ctx, r.dir, m);
    // Both the state worked out now and the recorded one must have ended. A run found dead while
    // its record still says "running" is therefore read again next cycle.
    return lookup_->index(ctx, m, r.dir, live, false) && !isLive(live) && !isLive(m.state);
  }
  const bool hasPid = m.remote && m.remote->pid > 0;
  if (m.state == "starting" && !hasPid) {
    std::optional<base::Time> started = parsedTime(m.started_at);
    // All three conditions are needed: no start under way in this process, a readable start time,
    // and an age past the deadline. With a 20 minute deadline, an unattended start 25 minutes old
    // is closed and one 10 minutes old is only indexed.
    if (!watch_->inProgress(m.run_id) && started && now - *started > startDeadline()) {
      interrupted(ctx, r.dir);
    } else {
      lookup_->index(ctx, m, r.dir, m.state, false);
    }
    return false;
  }
  if (isLive(m.state)) {
    if (!m.instance || m.instance->id.empty()) {
      lose(ctx, r.dir, "运行记录里没有 GPU 实例信息，无法查看");
      return false;
    }
    // Copied because m refers into r, which is moved into the group below.
    const std::string id = m.instance->id;
    // The map sorts by id, so this list keeps the order in which machines were first met, and
    // cycle visits them in that order.
    if (!groups.contains(id)) order.push_back(id);
    groups[id].push_back(std::move(r));
    return false;
  }
  return lookup_->index(ctx, m, r.dir, m.state, false);
}

void runService::watchInstance(const base::Context& ctx, const std::optional<dovrelapi::GpuInstance>& found,
                               const std::vector<manifestDir>& group) {
  if (!found || found->state == "released") {
    for (const manifestDir& r : group) lose(ctx, r.dir, kGone);
    return;
  }
  dovrelapi::GpuInstance row = *found;
  sshx::Target t;
  base::Result<std::unique_ptr<sshx::Conn>> conn = dial(ctx, row, &t);
  if (!conn) {
    // A connection that fails because the service is stopping says nothing about the machine, so
    // it must not start the unreachable clock.
    if (!ctx.Done()) unreachable(ctx, row, group, conn.error());
    return;
  }
  for (const manifestDir& r : group) {
    if (ctx.Done()) break;
    // Tried and not waited for, since waiting would hold up the other runs of this machine and all
    // machines after it. A skipped run gets its turn in the next cycle.
    std::optional<runWatch::releaseFunc> release = watch_->tryAcquire(r.m.run_id);
    if (!release) continue;  // a pull or a stop is at work on it
    step(ctx, **conn, row, r.dir, t);
    (*release)();
  }
}

void runService::step(const base::Context& ctx, sshx::Conn& conn, dovrelapi::GpuInstance& row,
                      const std::string& dir, const sshx::Target& t) {
  // Read anew because the group's copy dates from the start of the cycle, and a stop or a pull may
  // have ended the run since then.
  base::Result<dovrelapi::Manifest> m = readManifest(dir);
  if (!m || m->state != "running" || !m->remote || m->remote->pid <= 0) return;
  // A pid of 1 would make the probe ask about every process of the machine; such a record
  // never comes from a start, so it is left alone.
  if (m->remote->pid == 1) return;
  base::Context pctx = ctx.WithTimeout(kProbeLimit);
  sshx::CommandResult out = gpu_->output(pctx, conn, probeCmd(m->remote->dir, m->remote->pid), kProbeOutput);
  pctx.Cancel();
  if (out.err) {
    // Only this run is passed on, with its fresh manifest; the rest of the group is still probed
    // over the same connection.
    if (!ctx.Done()) unreachable(ctx, row, {{*m, dir}}, *out.err);
    return;
  }
  probeResult p = parseProbe(out.text);
  const base::Time now = core_->now();
  // Either sign is enough. An exit code counts even if the process is still seen alive, as it may
  // be caught between writing the code and ending; a vanished process without a code has ended
  // too.
  if (p.exit || !p.alive) {
    finish(ctx, conn, row, dir, *m, t, p.exit, p.heartbeat);
    return;
  }
  std::vector<std::string> excludes = fixedPullExcludes();
  if (m->pull) excludes.insert(excludes.end(), m->pull->exclude.begin(), m->pull->exclude.end());
  base::Result<std::string> pulled = pullStats(ctx, t, row, *m, dir, excludes);
  std::optional<base::Error> pullErr;
  if (!pulled) pullErr = pulled.error();
  const base::Duration stallAfter = cfg_->StallAfter;
  base::Result<dovrelapi::Manifest> updated = lookup_->updateManifest(dir, [&](dovrelapi::Manifest& rec) {
    // Checked again inside the update, because the pull before it can take long and the record may
    // have left "running" meanwhile.
    if (rec.state != "running") return false;
    if (!rec.watch) rec.watch = dovrelapi::RunWatch{};
    rec.watch->last_seen_at = runTime(now);
    rec.watch->unreachable_since.reset();
    base::Duration age{0};
    if (p.heartbeat) {
      base::Time hb{std::chrono::seconds(*p.heartbeat)};
      rec.watch->heartbeat_at = runTime(hb);
      age = now - hb;
    } else if (rec.remote) {
      if (std::optional<base::Time> started = parsedTime(rec.remote->started_at)) age = now - *started;
    }
    // With a limit of 10 minutes, a heartbeat 12 minutes old raises the suspicion and one exactly
    // 10 minutes old does not. Without a heartbeat the remote start time is used, and with neither
    // the age stays zero. The flag is only a hint and ends nothing.
    rec.watch->stalled_suspect = age > stallAfter;
    applyPull(rec, pullErr, false, now);
    return true;
  });
  if (!updated) {
    log_.Warn("run watch: cannot update manifest", {{"dir", dir}, {"err", updated.error()}});
    return;
  }
  touchLease(ctx, *updated);
  lookup_->index(ctx, *updated, dir, updated->state, false);
}

void runService::finish(const base::Context& ctx, sshx::Conn& conn, dovrelapi::GpuInstance& row,
                        const std::string& dir, const dovrelapi::Manifest& m, const sshx::Target& t,
                        std::optional<int64_t> exit, std::optional<int64_t> heartbeat) {
  std::vector<std::string> excludes = fixedPullExcludes();
  // In mode "all" the last pull leaves out only the fixed excludes, while the pulls in step apply
  // the run's own excludes whatever the mode.
  if (m.pull && m.pull->mode != "all") excludes.insert(excludes.end(), m.pull->exclude.begin(), m.pull->exclude.end());
  base::Result<std::string> pulled = pullStats(ctx, t, row, m, dir, excludes);
  std::optional<base::Error> pullErr;
  if (!pulled) pullErr = pulled.error();
  // Taken after the last pull, so that files it brought over are already in the local directory
  // this call is given.
  auto files = inventory(ctx, conn, m.remote->dir, dir);
  const base::Time now = core_->now();
  base::Result<dovrelapi::Manifest> updated = lookup_->updateManifest(dir, [&](dovrelapi::Manifest& rec) {
    if (rec.state != "running") return false;
    rec.finished_at = runTime(now);
    if (exit) {
      rec.exit_status = *exit;
      rec.signal = signalOf(*exit);
    } else {
      // Without a code the status is -1, and SIGKILL is named only if a stop had recorded sending
      // it; otherwise the signal stays empty because the cause is unknown.
      rec.exit_status = -1;
      rec.signal = rec.watch && rec.watch->stop_signal == "SIGKILL" ? "SIGKILL" : "";
      rec.notes.push_back("进程消失，没有退出码（可能被 OOM 杀掉或实例重启）");
    }
    if (!rec.watch) rec.watch = dovrelapi::RunWatch{};
    rec.watch->last_seen_at = rec.finished_at;
    rec.watch->unreachable_since.reset();
    rec.watch->stalled_suspect = false;
    if (heartbeat) rec.watch->heartbeat_at = runTime(base::Time(std::chrono::seconds(*heartbeat)));
    // Has to come before the lines below, since it creates the pull record they dereference and
    // sets the state that success depends on.
    applyPull(rec, pullErr, true, now);
    if (files) {
      rec.pull->remote_only = files->first;
      rec.pull->remote_only_truncated = files->second;
    }
    rec.state = "finished";
    // A run that exits with 0 but whose final pull failed is finished without success, because its
    // results are not all here.
    rec.success = *rec.exit_status == 0 && rec.signal.empty() && rec.pull->state == "complete";
    return true;
  });
  if (!updated) {
    log_.Warn("run watch: cannot finish manifest", {{"dir", dir}, {"err", updated.error()}});
    return;
  }
  if (!files) log_.Warn("run watch: inventory failed", {{"run", m.run_id}, {"err", files.error()}});
  const dovrelapi::Manifest& f = *updated;
  log_.Info("run finished", {{"run", f.run_id},
                             {"member", f.initiator.member},
                             {"exit", f.exit_status.value_or(-1)},
                             {"signal", f.signal},
                             {"success", f.success.value_or(false)},
                             {"pulls", f.pull->count},
                             {"pull_state", f.pull->state},
                             {"remote_only", static_cast<int64_t>(f.pull->remote_only.size())}});
  // Frees the machine at once, where the cycle's own keepLive comes only after all machines have
  // been visited.
  if (f.instance) watch_->freeInstance(f.instance->id, f.run_id);
  touchLease(ctx, f);
  lookup_->index(ctx, f, dir, f.state, false);
}

void runService::unreachable(const base::Context& ctx, dovrelapi::GpuInstance& row,
                             const std::vector<manifestDir>& group, const base::Error& dialErr) {
  const base::Time now = core_->now();
  std::vector<std::pair<const manifestDir*, base::Time>> since;
  for (const manifestDir& r : group) {
    base::Result<dovrelapi::Manifest> m = lookup_->updateManifest(r.dir, [&](dovrelapi::Manifest& rec) {
      if (!rec.watch) rec.watch = dovrelapi::RunWatch{};
      // Only the first failure sets the time, so it marks the start of the outage across cycles;
      // step and finish clear it once the machine answers again.
      if (rec.watch->unreachable_since) return false;
      rec.watch->unreachable_since = runTime(now);
      return true;
    });
    if (!m) continue;
    if (std::optional<base::Time> t = parsedTime(m->watch->unreachable_since)) since.emplace_back(&r, *t);
  }
  base::Result<std::string> status = gpu_->status(ctx, row);
  bool gone = false;
  if (!status) {
    // Any error other than absence decides nothing, and the early return also skips the time limit
    // below: no run is given up while the platform's answer is missing.
    if (!gpu_->absent(status.error())) {
      log_.Warn("run watch: instance unreachable, platform status unknown",
                {{"instance", row.name}, {"dial", dialErr}, {"err", status.error()}});
      return;
    }
    gone = true;
  } else {
    gpu_->observe(ctx, row, *status);
    // Only a machine the rental service calls stopped or released is given up: "unknown"
    // decides nothing, and a machine booting or stopping is waited for as a running one is.
    if (*status == "unknown") {
      log_.Warn("run watch: instance unreachable, platform status unknown",
                {{"instance", row.name}, {"dial", dialErr}, {"err", "status unknown"}});
      return;
    }
    gone = *status == "shutdown" || *status == "power_off" || *status == "released";
  }
  if (gone) {
    for (const manifestDir& r : group) lose(ctx, r.dir, kGone);
    gpu_->closeLost(ctx, row);
    return;
  }
  for (auto& [r, t] : since) {
    // Strictly longer than the limit: with 30 minutes and an outage since 10:00, the run is still
    // kept at 10:30 and lost at the first check after that.
    if (now - t > cfg_->LostAfter) lose(ctx, r->dir, "连不上实例超过 " + durationText(cfg_->LostAfter));
  }
  log_.Info("run watch: instance unreachable",
            {{"instance", row.name}, {"runs", static_cast<int64_t>(group.size())}, {"err", dialErr}});
}

void runService::lose(const base::Context& ctx, const std::string& dir, const std::string& reason) {
  base::Result<dovrelapi::Manifest> m = lookup_->updateManifest(dir, [&](dovrelapi::Manifest& rec) {
    // A run that ended in the meantime keeps its result, and a second call for the same run adds
    // no second note.
    if (!isLive(rec.state)) return false;
    rec.state = "lost";
    rec.success = false;
    if (rec.watch) rec.watch->stalled_suspect = false;
    rec.notes.push_back(reason);
    return true;
  });
  if (!m) {
    log_.Warn("run watch: cannot record lost run", {{"dir", dir}, {"err", m.error()}});
    return;
  }
  log_.Warn("run lost", {{"run", m->run_id}, {"member", m->initiator.member}, {"reason", reason}});
  lookup_->index(ctx, *m, dir, m->state, false);
}

void runService::interrupted(const base::Context& ctx, const std::string& dir) {
  const base::Time now = core_->now();
  base::Result<dovrelapi::Manifest> m = lookup_->updateManifest(dir, [&](dovrelapi::Manifest& rec) {
    // The start may have recorded its pid after watchRun read the manifest; such a run is left to
    // the normal following.
    if (rec.state != "starting" || (rec.remote && rec.remote->pid > 0)) return false;
    finishFailed(rec, "启动过程被打断（协作服务重启？）", now);
    return true;
  });
  if (!m) {
    log_.Warn("run watch: cannot record interrupted start", {{"dir", dir}, {"err", m.error()}});
    return;
  }
  log_.Info("run finished", {{"run", m->run_id}, {"exit", int64_t{-1}}, {"success", false}, {"reason", "start interrupted"}});
  lookup_->index(ctx, *m, dir, m->state, false);
}

void runService::touchLease(const base::Context& ctx, const dovrelapi::Manifest& m) {
  if (!m.instance || m.instance->lease_id.empty()) return;
  base::Context t = ctx.WithTimeout(kTouchLimit);
  base::Result<dovrelapi::GpuLease> r = core_->api().PatchGpuLease(t, m.instance->lease_id, {.touch = true});
  t.Cancel();
  // A failed touch leaves the run's record as it is and is only logged; the next successful step
  // tries again.
  if (!r) log_.Debug("run watch: lease touch failed", {{"lease", m.instance->lease_id}, {"err", r.error()}});
}

}  // namespace dovrel::dovreld::runs
