// Results of remote runs: pulling the remote run directory back with rsync, listing what stayed on
// the machine, the pull route, the pull before a read, and the stop of a remote run (TERM to its
// process group, KILL after the wait). Each holds the run's slot while it works.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/dvcstage/dvcfiles.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::runs {

namespace {

using namespace std::chrono_literals;

// Limits for the remote listing, for one short command of a stop, and for the pull made before a
// read. Each also ends when the context it is derived from ends.
constexpr auto kInventoryLimit = 60s;
// 16 << 20 is 16,777,216: a listing has one line for each remote file, while the commands of a
// stop print a word at most and get 4096.
constexpr long kInventoryOutput = 16 << 20;
constexpr size_t kMaxRemoteOnly = 1000;
constexpr auto kCommandLimit = 30s;
constexpr long kCommandOutput = 4096;
constexpr auto kPullNowLimit = 60s;

// With (?m) the ^ matches at the start of each line, so the figure is found anywhere in rsync's
// statistics. The group takes commas too, which statsNumber strips.
const char kFilesPattern[] = R"((?m)^Number of regular files transferred:\s*([0-9,]+))";
const char kBytesPattern[] = R"((?m)^Total transferred file size:\s*([0-9,]+))";

// WithTimeout wants the context clock's own duration type. The configured limits are
// base::Duration and are added up before this cast.
base::Context::Clock::duration steadyOf(base::Duration d) {
  return std::chrono::duration_cast<base::Context::Clock::duration>(d);
}

// Compares the whole path relative to the run directory, so ".pid" matches and "sub/.pid" does
// not. These names are excluded from every pull, and without this test inventory would report them
// as left behind each time.
bool neverRemoteOnly(std::string_view path) { return path == ".env.sh" || path == ".heartbeat" || path == ".pid"; }

// Returns the manifest text as an answer's value, numbers kept as written.
nlohmann::ordered_json manifestValue(std::string_view raw) {
  // Text that does not parse gives JSON null, so a damaged manifest does not fail the answer.
  return base::ParseJSON<nlohmann::ordered_json>(raw, {.keep_number_text = true}).value_or(nullptr);
}

}  // namespace

// The leading slash ties a rule to the top of the transfer: "/.pid" leaves "sub/.pid" alone.
// manifest.json is on the list because updateManifest edits the local copy, and a pull must not
// overwrite it.
const std::vector<std::string>& fixedPullExcludes() {
  static const std::vector<std::string> rules = {"/.env.sh", "/.heartbeat", "/.pid", "/manifest.json", "/env.json"};
  return rules;
}

// Prefers the last line of rsync's stderr, marked as a timeout when the limit ended it. Other
// errors, and an rsync error without stderr, give their own message.
std::string pullErrorText(const base::Error& err) {
  if (const sshx::RsyncError* re = err.As<sshx::RsyncError>(); re != nullptr && !re->StderrTail.empty()) {
    std::string line = dvcstage::LastLine(re->StderrTail);
    return re->TimedOut ? "超时：" + line : line;
  }
  return err.message();
}

// Expects a pattern with one capture group. "Number of regular files transferred: 1,234" matches
// "1,234", loses its comma and gives 1234. No match or an unreadable number gives 0, so odd
// statistics never fail a pull that worked.
int64_t statsNumber(std::string_view pattern, std::string_view text) {
  RE2 re(pattern);
  std::string n;
  if (!RE2::PartialMatch(text, re, &n)) return 0;
  std::erase(n, ',');
  return base::ParseInt(n, 10, 64).value_or(0);
}

// Runs one transfer into dir and returns rsync's text, which handlePull later searches for its
// counts. The caller must hold the run's slot.
base::Result<std::string> runService::pullStats(const base::Context& ctx, const sshx::Target& t,
                                                const dovrelapi::GpuInstance& row, const dovrelapi::Manifest& m,
                                                const std::string& dir, const std::vector<std::string>& excludes) {
  base::Result<std::string> out = gpu_->pull(ctx, t, row, m.remote ? m.remote->dir : "", dir, excludes,
                                             cfg_->PullTimeout);
  // Comes before the result is looked at, because a transfer that broke off may still have left
  // files that need the group and mode.
  fixPulled(dir);
  if (!out) {
    log_.Warn("run pull failed", {{"run", m.run_id}, {"err", pullErrorText(out.error())}});
    return out;
  }
  return out;
}

// Lists the remote regular files and keeps those without a local match. The bool in the result
// tells that the list was cut to kMaxRemoteOnly entries.
base::Result<std::pair<std::vector<dovrelapi::RemoteOnlyFile>, bool>> runService::inventory(
    const base::Context& ctx, sshx::Conn& conn, const std::string& remoteDir, const std::string& dir) {
  base::Context lctx = ctx.WithTimeout(kInventoryLimit);
  // %P prints the path without the starting directory, so it can be joined to dir directly. A line
  // reads like "ckpt/a.pt", a tab, then "1024". The directory is quoted because the text goes
  // through a remote shell.
  sshx::CommandResult out =
      gpu_->output(lctx, conn, "find " + singleQuote(remoteDir) + " -type f -printf '%P\\t%s\\n'", kInventoryOutput);
  lctx.Cancel();
  if (out.err) return base::Fail(*out.err);
  // find also exits nonzero when only part of the tree could not be read. What it did print is
  // still used, and only a failure with no output is an error.
  if (out.status != 0 && base::TrimSpace(out.text).empty()) {
    return base::Fail(base::Error(fmt::format("find exited {}", out.status)));
  }
  std::vector<dovrelapi::RemoteOnlyFile> files;
  for (std::string_view line : base::Split(out.text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto [path, size, tab] = base::Cut(line, "\t");
    // Lines without a tab or a path are passed over, as are those whose size does not parse below,
    // instead of failing the whole listing.
    if (!tab || path.empty() || neverRemoteOnly(path)) continue;
    base::Result<int64_t> n = base::ParseInt(base::TrimSpace(size), 10, 64);
    if (!n) continue;
    // A file came back when the same regular file of the same size is here; links, folders and
    // other kinds never count as the file.
    struct stat st;
    const std::string local = base::Join(dir, std::string(path));
    if (::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == *n) continue;
    files.push_back({.path = std::string(path), .size = *n});
  }
  // Sorted before the cut, so the entries kept are the first 1000 by path and do not depend on the
  // order in which find walked the tree.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  bool truncated = files.size() > kMaxRemoteOnly;
  if (truncated) files.resize(kMaxRemoteOnly);
  return std::pair{std::move(files), truncated};
}

// Tells two cases apart: an error means the list of instances could not be fetched, while an empty
// optional means the manifest names no instance or its row is gone. Callers treat the empty case
// like a released instance.
base::Result<std::optional<dovrelapi::GpuInstance>> runService::instanceRow(const base::Context& ctx,
                                                                           const dovrelapi::Manifest& m) const {
  if (!m.instance || m.instance->id.empty()) return std::optional<dovrelapi::GpuInstance>();
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, true);
  if (!rows) return base::Fail(serverError(rows.error()));
  for (dovrelapi::GpuInstance& r : *rows) {
    if (r.id == m.instance->id) return std::optional(std::move(r));
  }
  return std::optional<dovrelapi::GpuInstance>();
}

// Checks the request, finds the run, takes its slot, transfers, then records the outcome in the
// manifest before answering. The checks that need no remote machine come first, so a refused
// request neither waits for the slot nor dials.
base::Result<pullAnswer> runService::handlePull(const base::Context& reqCtx, const caller& c, const pullIn& in) {
  const dovrelapi::PullRunRequest& req = in.pull;
  for (const std::string& pat : req.include) {
    // Each pattern becomes one filter rule, so line breaks and NUL are refused. The length 3 is
    // given because a plain C string would end at the leading NUL.
    if (base::TrimSpace(pat).empty() || pat.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return base::Fail(apiErr(400, "invalid_request", "--include 的模式 {} 无效。", base::Quote(pat)));
    }
  }
  if (req.all && !req.include.empty()) return base::Fail(apiErr(400, "invalid_request", "--all 和 --include 只能用一个。"));
  base::Result<runScope> sc = lookup_->scope(reqCtx, c, req.locator);
  if (!sc) return base::Fail(sc.error());
  base::Result<foundRun> f = lookup_->find(*sc, in.id);
  if (!f) return base::Fail(f.error());
  // A pull changes the run's record and files, so it asks for the same right as a stop.
  if (base::Status may = mayStopRun(c.Caller, f->m); !may) return base::Fail(may.error());
  if (!f->m.IsRemote()) {
    return base::Fail(apiErr(409, "run_not_remote", "运行 {} 在本机运行，输出已经在 {}，不需要拉取。", in.id, f->dir));
  }
  if (gpu_ == nullptr) return base::Fail(apiErr(503, "gpu_disabled", "协作服务没有启用 GPU 功能。"));
  if (!f->m.remote || f->m.remote->dir.empty()) {
    return base::Fail(apiErr(409, "run_not_running", "运行 {} 还在准备，远端还没有文件。", in.id));
  }
  // The transfer goes on its own limit instead of the request's. The 2 minutes above PullTimeout
  // leave room for finding the instance, waiting for the slot, dialling and listing.
  base::Context ctx = reqCtx.Detached().WithTimeout(steadyOf(cfg_->PullTimeout + 2min));
  core::cancelOnExit cancel(ctx);
  base::Result<std::optional<dovrelapi::GpuInstance>> row = instanceRow(ctx, f->m);
  if (!row) return base::Fail(row.error());
  if (!*row || (*row)->state == "released") {
    return base::Fail(apiErr(409, "instance_released", "实例已释放，远端副本不在了。"));
  }
  base::Result<runWatch::releaseFunc> slot = watch_->acquire(ctx, in.id);
  if (!slot) return base::Fail(apiErr(504, "pull_failed", "运行 {} 正忙（正在拉取或停止），请稍后再试。", in.id));
  // Every return from here on releases both holds: first the instance's pull mark, if there is
  // one, then the run's slot. The connection is declared later and so is destroyed earlier, which
  // means it is closed before another holder can start.
  struct releaseAtEnd {
    std::function<void()> a, b;
    ~releaseAtEnd() {
      if (b) b();
      a();
    }
  } held{*slot, gpu_->beginPull((*row)->id)};

  sshx::Target t;
  base::Result<std::unique_ptr<sshx::Conn>> conn = dial(ctx, **row, &t);
  if (!conn) {
    return base::Fail(apiErr(502, "pull_failed", "连不上实例 {}：{}", (*row)->name, limitNote(conn.error().message()))
                          .with(JSON{{"stderr", conn.error().message()}})
                          .because(conn.error()));
  }
  std::vector<std::string> excludes = fixedPullExcludes();
  if (!req.include.empty()) {
    excludes.push_back("+ */");
    for (const std::string& pat : req.include) excludes.push_back("+ " + pat);
    excludes.push_back("- *");
  } else if (!req.all && f->m.pull) {
    excludes.insert(excludes.end(), f->m.pull->exclude.begin(), f->m.pull->exclude.end());
  }
  base::Result<std::string> pulled = pullStats(ctx, t, **row, f->m, f->dir, excludes);
  // While a run is still writing, files missing here would say little, so the listing waits for a
  // state past starting and running.
  const bool final = f->m.state != "starting" && f->m.state != "running";
  std::optional<base::Result<std::pair<std::vector<dovrelapi::RemoteOnlyFile>, bool>>> files;
  if (pulled && final) files = inventory(ctx, **conn, f->m.remote->dir, f->dir);
  const base::Time now = core_->now();
  // Changes the manifest as it stands on disk now, not the copy in f, which was read before the
  // transfer and may be out of date.
  base::Result<dovrelapi::Manifest> m = lookup_->updateManifest(f->dir, [&](dovrelapi::Manifest& rec) {
    if (!rec.pull) rec.pull = dovrelapi::RunPull{.mode = "default", .state = "pending"};
    dovrelapi::RunPull& p = *rec.pull;
    // A failed pull records just its error. The count, time, state and list of the last good pull
    // stay as they were.
    if (!pulled) {
      p.error = limitNote(pullErrorText(pulled.error()));
      return true;
    }
    ++p.count;
    p.last_at = runTime(now);
    p.error.clear();
    // Only a finished run can have a complete pull. Success is settled here too: exit status 0 and
    // no signal gives true, while a missing status counts as -1 and gives false.
    if (rec.state == "finished") {
      p.state = "complete";
      rec.success = rec.exit_status.value_or(-1) == 0 && rec.signal.empty();
    } else if (p.state == "pending") {
      p.state = "partial";
    }
    // Left alone when no listing was made or it failed, so an earlier list is not replaced by an
    // empty one.
    if (files && *files) {
      p.remote_only = (*files)->first;
      p.remote_only_truncated = (*files)->second;
    }
    return true;
  });
  if (!m) return base::Fail(apiErr(500, "internal_error", "运行 {} 的清单无法更新。", in.id).because(m.error()));
  // Done before the failure is returned, so the platform's row is brought up to date after a
  // failed pull too.
  lookup_->index(ctx, *m, f->dir, m->state, false);
  if (!pulled) {
    const std::string text = pullErrorText(pulled.error());
    return base::Fail(apiErr(502, "pull_failed", "拉取失败：{}", limitNote(text))
                          .with(JSON{{"stderr", text}})
                          .because(pulled.error()));
  }
  log_.Info("run pulled", {{"run", in.id},
                           {"member", c.Caller.short_name},
                           {"all", req.all},
                           {"include", static_cast<int64_t>(req.include.size())}});
  pullAnswer out{.run = runOf(*m, f->dir, m->state),
                 .pulled = {.files = statsNumber(kFilesPattern, *pulled), .bytes = statsNumber(kBytesPattern, *pulled)}};
  // Read back from disk so that the answer shows the text as stored, including keys the typed
  // manifest lacks.
  if (base::Result<std::string> raw = base::ReadRegularFile(base::Join(f->dir, "manifest.json")); raw) {
    out.run.manifest = manifestValue(*raw);
  }
  return out;
}

// Best effort for handleGet: it returns nothing, and the read goes on with what is there. Only
// running remote runs qualify.
void runService::pullNow(const base::Context& reqCtx, const dovrelapi::Manifest& m, const std::string& dir) {
  if (gpu_ == nullptr || !m.IsRemote() || m.state != "running" || !m.remote) return;
  base::Context ctx = reqCtx.Detached().WithTimeout(kPullNowLimit);
  core::cancelOnExit cancel(ctx);
  base::Result<std::optional<dovrelapi::GpuInstance>> row = instanceRow(ctx, m);
  if (!row || !*row || (*row)->state == "released") return;
  base::Result<runWatch::releaseFunc> slot = watch_->acquire(ctx, m.run_id);
  if (!slot) return;
  sshx::Target t;
  base::Result<std::unique_ptr<sshx::Conn>> conn = dial(ctx, **row, &t);
  // No guard object holds the slot in this method, so each return after acquire has to release it
  // by hand.
  if (!conn) {
    (*slot)();
    return;
  }
  std::vector<std::string> excludes = fixedPullExcludes();
  if (m.pull) excludes.insert(excludes.end(), m.pull->exclude.begin(), m.pull->exclude.end());
  base::Result<std::string> pulled = pullStats(ctx, t, **row, m, dir, excludes);
  std::optional<base::Error> err;
  if (!pulled) err = pulled.error();
  const base::Time now = core_->now();
  base::Result<dovrelapi::Manifest> out = lookup_->updateManifest(dir, [&](dovrelapi::Manifest& rec) {
    // The run may have ended during the transfer. Its record then belongs to whoever wrote that
    // end, and returning false leaves the file untouched.
    if (rec.state != "running") return false;
    applyPull(rec, err, false, now);
    return true;
  });
  if (!out) log_.Warn("runs: cannot record pull", {{"dir", dir}, {"err", out.error()}});
  // The connection is closed before the slot is given up, so the next holder does not overlap with
  // it.
  conn->reset();
  (*slot)();
}

// Called by handleStop after the ownership check. Sends TERM, waits, sends KILL if needed, and
// then answers from the manifest as step left it.
base::Result<runAnswer> runService::stopRemote(const base::Context& reqCtx, const caller& c, const foundRun& f) {
  const std::string& id = f.m.run_id;
  if (f.m.state == "starting") {
    return base::Fail(apiErr(409, "run_not_running", "运行 {} 还在准备（starting），开始运行后才能停止。", id));
  }
  if (f.m.state != "running") return base::Fail(apiErr(409, "run_not_running", "运行 {} 没有在运行。", id));
  if (gpu_ == nullptr) return base::Fail(apiErr(503, "gpu_disabled", "协作服务没有启用 GPU 功能。"));
  // Signals go to the process group of the recorded pid: 1 or less would mean every process
  // of the machine, or the wrong group.
  const int64_t pid = f.m.remote ? f.m.remote->pid : 0;
  if (pid <= 1) return base::Fail(apiErr(409, "run_not_running", "运行 {} 没有记录远端进程，无法停止。", id));
  base::Context ctx = reqCtx.Detached().WithTimeout(steadyOf(cfg_->PullTimeout + timings_.stopWait + 3min));
  core::cancelOnExit cancel(ctx);
  base::Result<std::optional<dovrelapi::GpuInstance>> found = instanceRow(ctx, f.m);
  if (!found) return base::Fail(found.error());
  if (!*found || (*found)->state == "released") {
    return base::Fail(apiErr(409, "instance_released", "实例已释放，远端副本不在了。"));
  }
  dovrelapi::GpuInstance row = **found;
  base::Result<runWatch::releaseFunc> slot = watch_->acquire(ctx, id);
  if (!slot) return base::Fail(apiErr(504, "internal_error", "运行 {} 正忙，请稍后再试。", id));
  // Declared before the connection, so on every return the connection closes first and the slot is
  // released after it.
  struct releaseAtEnd {
    std::function<void()> f;
    ~releaseAtEnd() { f(); }
  } held{*slot};
  sshx::Target t;
  base::Result<std::unique_ptr<sshx::Conn>> conn = dial(ctx, row, &t);
  if (!conn) {
    return base::Fail(apiErr(502, "gpu_ssh_failed", "连不上 GPU 实例 {}，没有停止：{}", row.name,
                             limitNote(conn.error().message()))
                          .because(conn.error()));
  }
  // Gives each remote command its own 30 seconds within ctx, so one hanging command cannot use up
  // the whole time of the stop.
  auto command = [&](const std::string& line) {
    base::Context l = ctx.WithTimeout(kCommandLimit);
    sshx::CommandResult out = gpu_->output(l, **conn, line, kCommandOutput);
    l.Cancel();
    return out;
  };
  // Failing to write the record is only logged, since stopping the process matters more than the
  // note about it.
  auto recordSignal = [&](const char* sig) {
    base::Result<dovrelapi::Manifest> out = lookup_->updateManifest(f.dir, [&](dovrelapi::Manifest& rec) {
      if (!rec.watch) rec.watch = dovrelapi::RunWatch{};
      rec.watch->stop_signal = sig;
      return true;
    });
    if (!out) log_.Warn("runs: cannot record stop signal", {{"dir", f.dir}, {"err", out.error()}});
  };
  // Recorded before the signal is sent, so whoever sees the process gone can already find the
  // reason in the manifest.
  recordSignal("SIGTERM");
  // The minus before the number addresses the group: pid 4321 gives "kill -TERM -- -4321". The
  // closing true makes a group that has already gone count as success.
  if (sshx::CommandResult term = command(fmt::format("kill -TERM -- -{} 2>/dev/null; true", pid)); term.err) {
    return base::Fail(apiErr(502, "gpu_ssh_failed", "停止运行 {} 失败：{}", id, limitNote(term.err->message()))
                          .because(*term.err));
  }
  // Polls until the process group's leader is gone (true), or until the time is up or the request
  // ends (false).
  auto awaitGone = [&](base::Duration within) {
    const base::Time deadline = core_->now() + within;
    for (;;) {
      sshx::CommandResult check = command(aliveCmd(pid));
      // A check that could not run proves nothing and counts as still alive. It comes before the
      // deadline test, so at least one check is made even with a wait of zero.
      if (!check.err && base::TrimSpace(check.text) != "alive") return true;
      if (core_->now() >= deadline) return false;
      if (!gpu_->sleep(ctx, timings_.stopPoll)) return false;
    }
  };
  std::string signal = "SIGTERM";
  // awaitGone also returns false when ctx ends, and the second test keeps that from being taken
  // for a process that ignored TERM.
  if (!awaitGone(timings_.stopWait) && !ctx.Done()) {
    recordSignal("SIGKILL");
    // Only logged, because the process may have ended anyway; the wait below finds out.
    if (sshx::CommandResult kill = command(fmt::format("kill -KILL -- -{} 2>/dev/null; true", pid)); kill.err) {
      log_.Warn("runs: kill failed", {{"run", id}, {"err", *kill.err}});
    }
    signal = "SIGKILL";
    // A killed process ends some time after kill returns: looked at before that, the run would
    // still read as running in the answer.
    if (!awaitGone(timings_.stopWait)) log_.Warn("runs: run still alive after SIGKILL", {{"run", id}});
  }
  log_.Info("run stopped", {{"member", c.Caller.short_name},
                            {"agent", c.Caller.IsAgent() ? workcopy::AgentShortName(c.Caller.actor.agent_name,
                                                                                   c.Caller.actor.agent_id)
                                                         : std::string()},
                            {"run", id},
                            {"mode", "remote"},
                            {"signal", signal}});
  // Run while the slot and the connection are still held. The manifest is read afterwards, because
  // f.m dates from before the stop.
  step(ctx, **conn, row, f.dir, t);
  base::Result<std::string> raw = base::ReadRegularFile(base::Join(f.dir, "manifest.json"));
  base::Result<dovrelapi::Manifest> m = raw ? decodeManifest(*raw) : base::Fail(raw.error());
  if (!m) return base::Fail(apiErr(500, "internal_error", "运行 {} 的清单无法读取。", id).because(m.error()));
  runAnswer out{runOf(*m, f.dir, m->state)};
  out.run.manifest = manifestValue(*raw);
  return out;
}

}  // namespace dovrel::dovreld::runs
