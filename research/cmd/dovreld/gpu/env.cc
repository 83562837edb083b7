// The environment of a machine: one set-up per machine and recipe hash, remembered by a marker
// file on the machine and by the hash in the machine's row.
#include "base/duration.h"
#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/internal/fsperm/fsperm.h"

namespace dovrel::dovreld::gpu {

namespace {

// Sets up a leased machine's environment from the recipe found in the work copy. loadRecipe has to
// run first, as envSetup works from call.recipe. envSetup looks on the machine for a .ok marker
// named after the recipe hash and returns early if it is there; otherwise it runs the set-up
// command with its output streamed, copies the log back and writes the marker only after exit
// status 0. A failed run therefore starts again on the next call. markEnv copies the hash to the
// row, but the marker alone decides.
constexpr auto kShortLimit = std::chrono::seconds(60);
constexpr std::string_view kEnvDir = "/root/.dovrel/env";
constexpr std::string_view kVenv = "/root/.dovrel/venv";

std::string q(std::string_view s) { return sshx::ShellQuote({std::string(s)}); }

}  // namespace

// When the recipe cannot be read it is left empty. envSetup then finds no files and returns Ok, so
// the call goes on without a set-up.
void gpuService::loadRecipe(remoteCall& call) const {
  base::Result<envrecipe::Loaded> r = envrecipe::Load(call.wcPath, call.gpu.EnvSetup);
  if (!r) {
    log_.Warn("gpu: cannot read the environment recipe", {{"work_copy", call.wc.id}, {"err", r.error()}});
    call.recipe = {};
    return;
  }
  call.recipe = std::move(r->recipe);
  call.envNotes.insert(call.envNotes.end(), r->warnings.begin(), r->warnings.end());
}

// Gives each small command its own 60 second limit, so one that hangs cannot hold up the call.
sshx::CommandResult gpuService::shortCommand(const base::Context& ctx, remoteCall& call, const std::string& cmd,
                                             long limit) const {
  base::Context c = ctx.WithTimeout(kShortLimit);
  sshx::CommandResult r = ssh_->Output(c, *call.conn, cmd, limit);
  c.Cancel();
  return r;
}

base::Status gpuService::envSetup(const base::Context& ctx, remoteCall& call, core::stream& s) {
  const envrecipe::Recipe& rec = call.recipe;
  // Clears the results of an earlier run. envNotes is kept, because loadRecipe has already put its
  // warnings there.
  call.envRan = false;
  call.envHash = rec.Hash;
  call.envLogWritten.clear();
  call.envLockFiles.clear();
  std::vector<std::string> lockFiles;
  // The script is listed among the files too and is taken out here. Files requirements.txt and
  // setup.sh with Script setup.sh leave one lock file.
  for (const envrecipe::File& f : rec.Files) {
    if (f.Path != rec.Script) lockFiles.push_back(f.Path);
  }
  call.envLockFiles = lockFiles;
  for (const std::string& n : call.envNotes) s.phase("env", "{}", n);
  // Shows a note and keeps it in the call. The loop above has to run first, or notes added here
  // would be shown twice.
  auto note = [&](std::string text) {
    s.phase("env", "{}", text);
    call.envNotes.push_back(std::move(text));
  };
  if (!call.gpu.EnvSetup.empty() && rec.Script.empty()) {
    note(rec.Files.empty()
             ? fmt::format("project.yaml 指定了 env_setup {}，但工作副本里没有这个文件，跳过环境同步。", call.gpu.EnvSetup)
             : fmt::format("project.yaml 指定了 env_setup {}，但工作副本里没有这个文件；按锁文件内置方式同步。",
                           call.gpu.EnvSetup));
  }
  if (rec.Files.empty()) return base::Ok();

  // Common stem of the files for one recipe: hash abc gives abc.ok, abc.recipe and abc.log in
  // kEnvDir.
  const std::string base = std::string(kEnvDir) + "/" + rec.Hash;
  sshx::CommandResult marker = shortCommand(ctx, call, "test -f " + q(base + ".ok"), 256);
  // Only a connection error stops here; a non-zero status just means there is no marker yet.
  if (marker.err) return base::Fail(connectionLost(ctx, *marker.err));
  if (marker.status == 0) {
    markEnv(ctx, call, rec.Hash, false);
    return base::Ok();
  }

  std::string summary = fmt::format("{} 个锁文件", lockFiles.size());
  if (!rec.Script.empty()) summary += "，脚本 " + rec.Script;
  s.phase("env", "正在同步环境（配方 {}：{}；每台机器、每个配方只做一次）…", rec.Hash.substr(0, 8), summary);
  envrecipe::Kind kind = rec.Kind();
  if (kind == envrecipe::Kind::kUnsupported) {
    note(fmt::format("锁文件 {} 没有内置的安装方式，请在 project.yaml 的 gpu.env_setup 指定安装脚本；本次没有安装任何东西。",
                     base::Join(lockFiles, "、")));
    // The marker is written although nothing was installed, so later calls with this recipe return
    // early. A changed recipe has another hash and is looked at afresh.
    sshx::CommandResult w =
        shortCommand(ctx, call, "mkdir -p " + q(kEnvDir) + " && printf 'noop\\n' > " + q(base + ".ok"), 256);
    if (w.err) return base::Fail(connectionLost(ctx, *w.err));
    if (w.status != 0) {
      log_.Warn("gpu: cannot write env marker", {{"instance", call.inst.name}, {"status", int64_t{w.status}}});
    }
    markEnv(ctx, call, rec.Hash, false);
    return base::Ok();
  }

  // The recipe goes as a quoted printf argument: its text never becomes shell syntax.
  sshx::CommandResult w = shortCommand(
      ctx, call, "mkdir -p " + q(kEnvDir) + " && printf '%s' " + q(rec.Text()) + " > " + q(base + ".recipe"), 256);
  if (w.err) return base::Fail(connectionLost(ctx, *w.err));

  std::string cache;
  if (!cfg_->CacheRoot.empty()) {
    std::string c = q(cfg_->CacheRoot);
    // The cache is used only if the directory exists or can be made, is writable and is not on the
    // root file system. Column 6 of the second df -P line is the mount point: /data passes, while
    // / gives a non-zero status and leaves cache empty.
    sshx::CommandResult t = shortCommand(
        ctx, call,
        fmt::format("{{ test -d {0} || mkdir -p {0}; }} 2>/dev/null && test -w {0} && [ \"$(df -P {0} | awk 'NR==2{{print $6}}')\" != / ]",
                    c),
        1024);
    if (t.err) return base::Fail(connectionLost(ctx, *t.err));
    if (t.status == 0) cache = cfg_->CacheRoot;
  }
  // Extra repeats the PATH of runCommand, so the set-up and later commands look for programs in
  // the same order.
  std::string cmd = rec.Command({.CodeDir = "/root/workspace/" + call.wc.project + "/code/" + call.wc.dir_name,
                                 .EnvDir = std::string(kEnvDir),
                                 .Venv = std::string(kVenv),
                                 .CacheDir = cache,
                                 .Extra = "export PATH=/root/.dovrel/venv/bin:/root/miniconda3/bin:$PATH"});

  base::Time started = core_->now();
  base::Context ectx = ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(cfg_->EnvTimeout));
  core::outputWriter out = s.output();
  sshx::CommandResult r = ssh_->Exec(ectx, *call.conn,
                                     {.Cmd = "bash -c " + q(cmd), .Cols = call.cols, .Rows = call.rows},
                                     [&out](std::string_view data) {
                                       out.Write(data);
                                       return true;
                                     });
  // True when only the set-up's own limit ran out. It has to be worked out before ectx.Cancel(),
  // after which ectx would count as ended in any case. If ctx ended as well, connectionLost
  // reports that instead.
  bool timedOut = r.err && !ctx.Done() && ectx.Done();
  ectx.Cancel();
  if (r.err && !timedOut) return base::Fail(connectionLost(ctx, *r.err));

  // Uses ctx because ectx has ended by now. The log is fetched after success, failure and timeout
  // alike.
  std::string logPath = copyEnvLog(ctx, call, base);
  JSON details{{"exit_status", r.status}, {"hash", rec.Hash}, {"log", logPath}};
  if (timedOut) {
    log_.Warn("gpu env sync failed", {{"instance", call.inst.name},
                                      {"hash", rec.Hash},
                                      {"exit_status", int64_t{r.status}},
                                      {"log", logPath},
                                      {"timeout", cfg_->EnvTimeout}});
    return base::Fail(apiErr(504, "env_setup_failed", "环境同步超过 {} 没有结束，已中止。",
                             base::FormatDuration(cfg_->EnvTimeout))
                          .with(details));
  }
  if (r.status == 0) {
    // If the marker cannot be written the set-up still counts as done, and the next call runs it
    // again.
    sshx::CommandResult t = shortCommand(ctx, call, "touch " + q(base + ".ok"), 256);
    if (t.err || t.status != 0) {
      log_.Warn("gpu: cannot write env marker", {{"instance", call.inst.name},
                                                 {"err", t.err ? t.err->message() : ""},
                                                 {"status", int64_t{t.status}}});
    }
    // Forced, so the sync is recorded again even when the row already holds this hash.
    markEnv(ctx, call, rec.Hash, true);
    call.envRan = true;
    log_.Info("gpu env synced", {{"instance", call.inst.name},
                                 {"hash", rec.Hash},
                                 {"kind", envrecipe::KindText(kind)},
                                 {"duration", std::chrono::round<std::chrono::seconds>(core_->now() - started)}});
    return base::Ok();
  }
  log_.Warn("gpu env sync failed",
            {{"instance", call.inst.name}, {"hash", rec.Hash}, {"exit_status", int64_t{r.status}}, {"log", logPath}});
  if (logPath.empty()) {
    return base::Fail(
        apiErr(422, "env_setup_failed", "环境同步失败（退出状态 {}），见上方输出。", r.status).with(details));
  }
  // The directory holding the log names the run: for outputs/r7/env-setup.log this gives r7.
  return base::Fail(apiErr(422, "env_setup_failed", "环境同步失败（退出状态 {}），完整日志在 outputs/{}/env-setup.log。",
                           r.status, base::Base(base::Dir(call.envLog)))
                        .with(details));
}

// Returns the local path, or an empty string when no copy was made. Its problems are only logged,
// so they never change the outcome of the set-up. The read limit is 4 << 20, or 4194304.
std::string gpuService::copyEnvLog(const base::Context& ctx, remoteCall& call, const std::string& base) {
  if (call.envLog.empty() || ctx.Done()) return "";
  sshx::CommandResult r = shortCommand(ctx, call, "cat " + q(base + ".log"), 4 << 20);
  if (r.err || r.status != 0) {
    log_.Warn("gpu: cannot read the env log", {{"instance", call.inst.name},
                                               {"err", r.err ? r.err->message() : ""},
                                               {"status", int64_t{r.status}}});
    return "";
  }
  if (base::Result<bool> w = fsperm::Applier{}.WriteFile(call.envLog, r.text, fsperm::Kind::Personal); !w) {
    log_.Warn("gpu: cannot write the env log", {{"path", call.envLog}, {"err", w.error()}});
    return "";
  }
  call.envLogWritten = "env-setup.log";
  return call.envLog;
}

// Without force, a row that already has this hash and a sync time is left alone, which saves a
// write on each early return. A failed patch is only logged, since the marker on the machine is
// what counts.
void gpuService::markEnv(const base::Context& ctx, remoteCall& call, const std::string& hash, bool force) {
  if (!force && call.inst.env_hash == hash && call.inst.env_synced_at) return;
  auto r = core_->api().PatchGpuInstance(ctx, call.inst.id, {.env_hash = hash, .env_synced = true});
  if (!r) {
    log_.Warn("gpu: cannot record the env hash", {{"instance", call.inst.name}, {"err", r.error()}});
    return;
  }
  call.inst = std::move(*r);
}

}  // namespace dovrel::dovreld::gpu
