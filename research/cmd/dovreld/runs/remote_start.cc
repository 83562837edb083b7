// The remote run start: a run created here as every run is, then started on a GPU machine by a
// thread of its own that outlives the request. The answer is a stream that ends with the run (or
// the failure); a client that leaves only stops the answer.
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::runs {

namespace {

using namespace std::chrono_literals;

constexpr auto kLineLimit = 60s;       // each remote shell line of the start
constexpr auto kStartExtra = 15min;    // a start's limit beyond the machine's own limits
constexpr auto kRecordFailure = 15s;   // recording a failed start after its context ended

const char kFallbackNote[] =
    "GPU 实例上的 /root/autodl-fs 不是网盘挂载点（该地区的文件存储未初始化），运行目录放在实例本地盘 "
    "/root/autodl-tmp：实例释放后远端副本会丢失，大文件请及时 lab run pull 拉回。";
const char kInterruptedText[] = "启动过程被打断（协作服务停止或超过时限）。";
// Prints exactly one of the two paths. Field 6 of the second `df -P` line is the mount point; `/`
// there means the folder is only a directory on the system disk, so a writable but unmounted
// /root/autodl-fs still gives /root/autodl-tmp.
const char kRootProbe[] =
    "if test -d /root/autodl-fs && test -w /root/autodl-fs && [ \"$(df -P /root/autodl-fs | awk 'NR==2{print $6}')\" "
    "!= / ]; then echo /root/autodl-fs; else echo /root/autodl-tmp; fi";
// `$PATH` is meant for the remote shell: wrapperScript writes this value without quotes so that it
// expands there. In env.json it stays as literal text.
const char kMachinePath[] = "/root/.dovrel/venv/bin:/root/miniconda3/bin:$PATH";

apiError interruptedError() { return apiErr(504, "run_start_failed", "{}", kInterruptedText); }

// A failed remote shell line of the start: the context's own error once it ended (the failure
// then reads as an interruption), else 502 run_start_failed with the cause's text.
base::Error startError(const base::Context& ctx, std::string_view message, std::optional<base::Error> cause) {
  // The context's error is no apiError, which is how failStart comes to report it as an
  // interruption. A line that ran but exited non-zero has no cause, and then the message stands
  // alone.
  if (ctx.Done()) return ctx.Err().value_or(base::Error("context canceled"));
  if (!cause) return apiErr(502, "run_start_failed", "{}", message);
  return apiErr(502, "run_start_failed", "{}：{}", message, limitNote(cause->message())).because(*cause);
}

// The variables a remote run's program gets from run.sh, in its order; .env.sh comes on top.
std::vector<std::pair<std::string, std::string>> remoteExports(const dovrelapi::WorkCopy& wc,
                                                                const std::string& dataRoot, const std::string& runID,
                                                                const std::string& dir,
                                                                const std::map<std::string, std::string>& usesVars,
                                                                const std::vector<std::string>& usesPaths) {
  // Callers that put these into a map let the later entry win, so a name in usesVars replaces a
  // fixed one of the same name, just as the later export does in run.sh.
  std::vector<std::pair<std::string, std::string>> out = {
      {"PATH", kMachinePath},        {"OUTPUT_ROOT", dir},          {"DATA_ROOT", dataRoot},
      {"DOVREL_RUN_ID", runID},      {"DOVREL_RUN_DIR", dir},       {"DOVREL_REMOTE", "1"},
      {"DOVREL_MEMBER", wc.owner_name}, {"DOVREL_ISSUE", wc.issue_identifier}, {"DOVREL_PROJECT", wc.project},
      {"DOVREL_SUBPROJECT", wc.subproject}};
  for (const auto& [k, v] : usesVars) out.emplace_back(k, v);  // a map: ascending names
  if (!usesPaths.empty()) out.emplace_back("PYTHONPATH", base::Join(usesPaths, ":"));
  return out;
}

// The longest text the machine's shell takes as its one command line: Linux hands a program no
// single argument over 32 pages (with its closing NUL), and the SSH server passes the whole line
// to the shell as one.
constexpr size_t kMaxLine = 32 * 4096 - 1;
// The longer of the two roots that "auto" may choose.
const char kLongestAutoRoot[] = "/root/autodl-tmp";

}  // namespace

// Builds one `&&` chain, so a failed write stops the line and shows in its status. The script's
// own quotes are quoted once more here, each `'` growing to four characters, which is why
// scriptsFit measures this line and not the bare script.
std::string scriptsLine(const std::string& dir, const std::map<std::string, std::string>& env,
                        const std::string& script) {
  // Both files are created readable by their owner alone, since .env.sh holds the unredacted
  // values; only run.sh is opened up afterwards by chmod.
  std::string line = "umask 077";
  // With no variables no .env.sh is written, and run.sh skips it through its `-f` test. `printf
  // '%s'` keeps backslashes and percent signs in the text as they are.
  if (!env.empty()) line += " && printf '%s' " + singleQuote(envScript(env)) + " > " + singleQuote(dir + "/.env.sh");
  const std::string runSh = singleQuote(dir + "/run.sh");
  return line + " && printf '%s' " + singleQuote(script) + " > " + runSh + " && chmod 755 " + runSh;
}

// Makes one shell word of any text without a NUL. A quote cannot be escaped inside single quotes,
// so it closes them, adds an escaped quote and opens them again: `it's` becomes `'it'\''s'`, and
// empty text becomes `''`.
std::string singleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns the text of run.sh, which leaves its traces in dir: .heartbeat while the program runs,
// output.log, and .exit-code at the end. The TERM trap runs a no-op instead of ignoring the
// signal, because an ignored signal would be inherited by the program, while a trapped one goes
// back to its default there.
std::string wrapperScript(const std::string& dir, const std::string& dataRoot, const std::string& runID,
                          const dovrelapi::WorkCopy& wc, const std::string& cwd, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& usesVars,
                          const std::vector<std::string>& usesPaths) {
  auto q = singleQuote;
  std::string s = "#!/bin/bash\n";
  // A TERM sent to the process group must not end the wrapper: it still records the status.
  s += "trap : TERM\n";
  s += fmt::format("export PATH={}\n", kMachinePath);
  s += fmt::format("export OUTPUT_ROOT={} DATA_ROOT={}\n", q(dir), q(dataRoot));
  s += fmt::format("export DOVREL_RUN_ID={} DOVREL_RUN_DIR={} DOVREL_REMOTE=1\n", q(runID), q(dir));
  s += fmt::format("export DOVREL_MEMBER={} DOVREL_ISSUE={} DOVREL_PROJECT={} DOVREL_SUBPROJECT={}\n", q(wc.owner_name),
                   q(wc.issue_identifier), q(wc.project), q(wc.subproject));
  if (!usesVars.empty()) {
    s += "export";
    for (const auto& [k, v] : usesVars) s += " " + k + "=" + q(v);
    s += "\n";
  }
  if (!usesPaths.empty()) {
    // The inherited value is added with its colon only if it is set and not empty: `/a:/b` alone,
    // or `/a:/b:/old`. A bare trailing colon would give Python an empty entry, which it reads as
    // the current directory.
    s += "export PYTHONPATH=" + q(base::Join(usesPaths, ":")) + "\"${PYTHONPATH:+:$PYTHONPATH}\"\n";
  }
  const std::string env = q(dir + "/.env.sh"), exitFile = q(dir + "/.exit-code");
  // Sourced after the exports above, so a variable given for this run replaces one of the same
  // name.
  s += fmt::format("[ -f {} ] && . {}\n", env, env);
  // A missing working directory still leaves an exit code, 97, so the run reads as ended and not
  // as silent. The doubled braces are fmt's escapes for single ones.
  s += fmt::format("cd {} || {{ echo 97 > {}; exit 97; }}\n", q(cwd), exitFile);
  // A background loop overwrites the file with the current epoch seconds once a minute; its pid is
  // kept in `hb` so it can be stopped below.
  s += fmt::format("( while :; do date +%s > {}; sleep 60; done ) & hb=$!\n", q(dir + "/.heartbeat"));
  // The inner parentheses are a subshell: a command such as `exit 3` ends only that, and the lines
  // that record the status still run.
  s += fmt::format("( {} ) > {} 2>&1\n", sshx::ShellQuote(argv), q(dir + "/output.log"));
  // Must follow the program directly, as the `kill` below would overwrite `$?`.
  s += "rc=$?\n";
  // Without this the heartbeat loop would outlive the wrapper and go on marking an ended run as
  // alive.
  s += "kill \"$hb\" 2>/dev/null\n";
  // Written only after the program has ended, so a number in this file means that the run is over.
  // remoteStart's early look relies on that.
  s += fmt::format("echo \"$rc\" > {}\n", exitFile);
  s += "exit \"$rc\"\n";
  return s;
}

// Gives one export line per variable, in ascending order of names. Only the values are quoted; a
// name is written as it stands and so has to be a valid shell identifier.
std::string envScript(const std::map<std::string, std::string>& env) {
  std::string s;
  for (const auto& [k, v] : env) s += fmt::format("export {}={}\n", k, singleQuote(v));
  return s;
}

// `setsid` and `nohup` free the wrapper from the SSH session, and the three redirections keep it
// from holding the session's channel open. `$!` is the wrapper's pid; it is stored in .pid and
// printed by `cat` as the line's only output, which remoteStart parses.
std::string startCmd(const std::string& dir) {
  const std::string pid = singleQuote(dir + "/.pid");
  return fmt::format("cd {} && {{ setsid nohup bash run.sh >/dev/null 2>&1 </dev/null & echo $! > {}; }}; cat {}",
                     singleQuote(dir), pid, pid);
}

// What the start thread works on; shared with the request until the request is gone.
struct runService::startState {
  std::shared_ptr<core::stream> s;
  // Set before the start thread exists and closed by remoteStart when it returns, whichever way it
  // ends.
  std::unique_ptr<runMachine> machine;
  runPrep p;
  // The manifest as last written: remoteStart replaces it after each successful update, so later
  // steps and frames see what is on disk.
  dovrelapi::Manifest m;
  // The run directory on this host, not the one on the GPU machine, which is chosen only during
  // the start.
  std::string dir;
};

namespace {

// Returns env.json of a remote run: the redacted remote environment, the exports set over it.
nlohmann::ordered_json remoteEnvJSON(const std::map<std::string, std::string>& env, const dovrelapi::WorkCopy& wc,
                                     const std::string& dataRoot, const std::string& runID, const std::string& dir,
                                     runMachine& machine) {
  // Redaction is applied to the caller's variables only, before the exports are merged in. The map
  // also puts the keys of the file in ascending order.
  std::map<std::string, std::string> all = redactEnv(env);
  auto [vars, paths] = machine.usesEnv();
  for (auto& [k, v] : remoteExports(wc, dataRoot, runID, dir, vars, paths)) all[k] = v;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : all) out[k] = v;
  return out;
}

}  // namespace

// Validates, snapshots the work copy and writes the first record while the request waits, then
// hands the state to a thread. Until beginStream a failure is an ordinary error answer and removes
// the directory made; after it the outcome travels as stream frames and this method returns Ok.
base::Status runService::serveRemoteCreate(const Request& r, const caller& c, const createIn& in,
                                           ResponseWriter& w) {
  const dovrelapi::CreateRunRequest& req = in.run;
  base::Result<runPrep> p = validateCreate(r.context(), c, req);
  if (!p) return base::Fail(p.error());
  base::Result<std::unique_ptr<runMachine>> machine =
      gpu_->newRun(r.context(), c, p->wc, p->wcPath,
                   {.cwd = req.cwd,
                    .argv = req.argv,
                    .sessionID = req.session_id,
                    .gpu = req.gpu,
                    .env = req.remote_env,
                    .cols = static_cast<int>(req.cols),
                    .rows = static_cast<int>(req.rows)});
  if (!machine) return base::Fail(machine.error());

  auto st = std::make_shared<startState>();
  st->machine = std::move(*machine);
  st->p = *p;
  {
    // The preparation ends with its request (see handleCreate); the start goes on from there.
    base::Result<prepared> prep = [&] {
      core::cancelOnExit asked(core_->requestContext(r.context(), core_->opTimeout()));
      return snapshotRun(asked.ctx, *p, true);
    }();
    if (!prep) return base::Fail(prep.error());
    // The snapshot may succeed just as the client leaves. No machine work has begun yet, so
    // dropping the directory undoes everything.
    if (auto gone = r.context().Err()) {
      (void)workcopy::RemoveTree(prep->dir);
      return base::Fail(apiErr(422, "run_start_failed", "请求在运行启动前结束了，没有启动运行。").because(*gone));
    }
    base::Context op = core_->opContext(r.context());
    core::cancelOnExit cancel(op);
    st->m = std::move(prep->m);
    st->dir = std::move(prep->dir);
    dovrelapi::Manifest& m = st->m;
    // Must come before scriptsFit and env.json, as both read the variables and paths of these uses
    // through usesEnv.
    st->machine->setUses(m.uses);
    if (base::Status fits = scriptsFit(*st); !fits) {
      (void)workcopy::RemoveTree(st->dir);
      return fits;
    }
    // From here on each way out owes an endStart: the failed write below calls it, otherwise the
    // start thread does. The size check comes earlier, so its return owes none.
    watch_->beginStart(m.run_id);

    const workcopy::Projects projects = core_->layout().LoadProjects();
    const project::Project* proj = projects.ByName(p->wc.project);
    m.state = "starting";
    m.unit.clear();
    m.mode = "remote";
    m.machine = {};
    m.env = redactEnv(req.remote_env);
    m.env_setup = st->machine->recipe();
    // The project's own exclude list is used when it has a GPU section; an unknown project, or one
    // without that section, gets the defaults.
    m.pull = dovrelapi::RunPull{.mode = req.pull_all ? "all" : "default",
                                .exclude = proj != nullptr && proj->GPU ? proj->GPU->PullExcludes() : project::DefaultPullExcludes(),
                                .state = "pending"};
    m.watch = dovrelapi::RunWatch{};
    m.Normalize();
    // The remote directory is not chosen yet, so OUTPUT_ROOT and DOVREL_RUN_DIR are empty here.
    // remoteStart writes the file again once it knows them.
    base::Status written = writeRunFile(
        base::Join(st->dir, "env.json"),
        remoteEnvJSON(req.remote_env, p->wc, cfg_->DataRoot, m.run_id, "", *st->machine));
    if (written) written = lookup_->writeManifest(st->dir, m);
    if (!written) {
      watch_->endStart(m.run_id);
      (void)workcopy::RemoveTree(st->dir);
      return base::Fail(
          apiErr(500, "run_dir_failed", "无法写入运行目录：{}", written.error().message()).because(written.error()));
    }
    // The result is not looked at: a platform that does not take the row must not stop the start.
    lookup_->index(op, m, st->dir, "starting", true);
  }

  core::beginStream(w);
  st->s = std::make_shared<core::stream>(w, core_->clock());
  // The id goes out first, so a client that leaves early can still find its run.
  st->s->phase("run_id", "{}", st->m.run_id);

  // The start outlives the request; only its own limit and the service's end stop it.
  base::Context start = r.context().Detached().WithTimeout(
      std::chrono::duration_cast<base::Context::Clock::duration>(gpu_->prepareLimit() + kStartExtra));
  // The registration must live as long as the start, or the end of the service would no longer
  // cancel it; the thread therefore takes it over and drops it when done.
  base::Context::Registration shutdown = life_.OnDone([start] { start.Cancel(); });
  base::Context done = base::Context::Background().WithCancel();
  // Counted before the thread exists, so there is no moment in which a started thread is missing
  // from the count.
  watch_->addTask();
  // The thread is detached and holds the state by shared pointer, since the request may return
  // first. The order at its end matters: `done` wakes the waiting request, and doneTask comes last
  // because the thread uses nothing of this service after it.
  std::thread([this, st, start, done, reg = std::make_shared<base::Context::Registration>(std::move(shutdown))] {
    remoteStart(start, *st);
    watch_->endStart(st->m.run_id);
    start.Cancel();
    *reg = {};
    done.Cancel();
    watch_->doneTask();
  }).detach();

  base::Context ping = r.context().WithCancel();
  // Captures locals by reference, so it has to be cancelled and joined before this method returns.
  std::thread pinger([&] { st->s->pinger(ping, gpu_->pingEvery()); });
  // Ends with whichever comes first, the request or the start. `done` alone would keep a request
  // waiting whose client has left.
  base::Context either = r.context().WithCancel();
  base::Context::Registration finished = done.OnDone([either] { either.Cancel(); });
  either.Wait();
  ping.Cancel();
  pinger.join();
  // The start thread may still send to this stream after the client has gone, while the writer
  // belongs to the request; the tie is cut before returning.
  st->s->detach();
  return base::Ok();
}

// Used both for measuring and for the real write, so scriptsFit judges the same script that
// remoteStart sends.
std::string runService::runScript(const startState& st, const std::string& rdir, const std::string& rcwd) const {
  auto [vars, paths] = st.machine->usesEnv();
  return wrapperScript(rdir, cfg_->DataRoot, st.m.run_id, st.p.wc, rcwd, st.p.req.argv, vars, paths);
}

base::Status runService::scriptsFit(const startState& st) const {
  // The scripts travel inside one shell line; one that the machine could not take would fail the
  // start only after a machine was leased, booted and synced. The line is measured with the
  // longest root the start may choose.
  const std::string root = cfg_->RemoteRoot == "auto" ? kLongestAutoRoot : cfg_->RemoteRoot;
  // Has to be built like the path in remoteStart. The directory occurs many times in the script,
  // so each character of the root counts more than once: /root/autodl-tmp has 16, /root/autodl-fs
  // 15.
  const std::string rdir = base::Clean(root + "/dovrel/runs/" + st.m.project + "/" + st.m.run_id);
  const size_t n = scriptsLine(rdir, st.p.req.remote_env, runScript(st, rdir, st.machine->remoteCwd())).size();
  // The limit is 32 * 4096 - 1 = 131071 bytes; a line of exactly that length still passes.
  if (n <= kMaxLine) return base::Ok();
  return base::Fail(apiErr(400, "invalid_request",
                           "命令和 --env 合起来太长：写到 GPU 实例上要 {} 字节，一条远端命令行最多 {} 字节。", n, kMaxLine));
}

// Runs the whole start in order: prepare the machine, sync, choose the root, write the scripts,
// launch, record. Up to the launch a failed step goes through `fail`, which records the run as
// finished and sends the closing error frame; once a pid is known, the run must no longer be
// marked as failed.
void runService::remoteStart(const base::Context& ctx, startState& st) {
  core::stream& s = *st.s;
  runMachine& machine = *st.machine;
  dovrelapi::Manifest& m = st.m;
  struct closeAtEnd {
    runMachine& m;
    ~closeAtEnd() { m.close(); }
  } closer{machine};
  auto fail = [&](const base::Error& err) { s.send(failStart(ctx, st, err)); };
  // Every manifest change of the start goes through the directory's one writer.
  auto record = [&](const std::function<bool(dovrelapi::Manifest&)>& change) -> base::Status {
    // On failure `m` keeps its old content, so it never runs ahead of the file.
    base::Result<dovrelapi::Manifest> out = lookup_->updateManifest(st.dir, change);
    if (!out) {
      return base::Fail(
          apiErr(500, "run_dir_failed", "无法写入运行目录：{}", out.error().message()).because(out.error()));
    }
    m = std::move(*out);
    return base::Ok();
  };
  // Gives each line its own time limit below the start's, so one hanging command cannot use up the
  // whole start.
  auto line = [&](const std::string& text, long limit) {
    base::Context lctx = ctx.WithTimeout(kLineLimit);
    sshx::CommandResult out = machine.output(lctx, text, limit);
    lctx.Cancel();
    return out;
  };

  if (base::Status ok = machine.prepare(ctx, s); !ok) return fail(ok.error());
  const dovrelapi::RunInstance inst = machine.instance();
  if (base::Status ok = record([&](dovrelapi::Manifest& rec) {
        rec.instance = inst;
        rec.machine = {.hostname = inst.name, .gpus = inst.gpus};
        return true;
      });
      !ok) {
    return fail(ok.error());
  }

  runMachine::synced sy = machine.sync(ctx, s, base::Join(st.dir, "env-setup.log"));
  // Recorded before the sync's error is looked at: a failed sync still leaves its notes and its
  // log in the manifest. If both fail, the sync's error is the one reported.
  base::Status noted = record([&](dovrelapi::Manifest& rec) {
    rec.notes.insert(rec.notes.end(), sy.notes.begin(), sy.notes.end());
    if (rec.env_setup) {
      rec.env_setup->ran = sy.envRan;
      rec.env_setup->lock_files = sy.envLockFiles;
      rec.env_setup->log = sy.envLog;
      if (!sy.envHash.empty()) rec.env_setup->hash = sy.envHash;
    }
    return true;
  });
  if (sy.err) return fail(*sy.err);
  if (!noted) return fail(noted.error());
  machine.touch(ctx);

  std::string root = cfg_->RemoteRoot;
  if (root == "auto") {
    sshx::CommandResult probe = line(kRootProbe, 1024);
    if (probe.err) return fail(startError(ctx, "无法在 GPU 实例上确定运行目录", probe.err));
    // Anything but the exact path, empty output included, takes the local disk.
    if (base::TrimSpace(probe.text) == "/root/autodl-fs") {
      root = "/root/autodl-fs";
    } else {
      s.phase("run", "{}", kFallbackNote);
      // The note is worth keeping but not worth failing for, so a write error is only logged and
      // the start goes on.
      if (base::Status ok = record([](dovrelapi::Manifest& rec) {
            rec.notes.push_back(kFallbackNote);
            return true;
          });
          !ok) {
        log_.Warn("runs: cannot record the root fallback", {{"run", m.run_id}, {"err", ok.error()}});
      }
      root = "/root/autodl-tmp";
    }
  }
  // For example /root/autodl-tmp/dovrel/runs/alpha/20261215-101500-0a0a for project alpha.
  const std::string rdir = base::Clean(root + "/dovrel/runs/" + m.project + "/" + m.run_id);
  const std::string rcwd = machine.remoteCwd();
  s.phase("run", "正在启动运行（远端目录 {}）…", rdir);

  sshx::CommandResult mk = line("mkdir -p " + singleQuote(rdir), 4096);
  if (mk.err || mk.status != 0) {
    return fail(startError(ctx, "无法在 GPU 实例上建立运行目录 " + rdir, mk.err));
  }
  sshx::CommandResult wr = line(scriptsLine(rdir, st.p.req.remote_env, runScript(st, rdir, rcwd)), 4096);
  if (wr.err || wr.status != 0) return fail(startError(ctx, "无法在 GPU 实例上写入 run.sh", wr.err));

  sshx::CommandResult started = line(startCmd(rdir), 4096);
  base::Result<int64_t> pid = base::ParseInt(base::TrimSpace(started.text), 10, 64);
  // Empty or non-numeric output fails the parse, and 0, negative numbers and 1 (init) cannot be
  // the wrapper's pid.
  if (started.err || started.status != 0 || !pid || *pid <= 1) {
    std::optional<base::Error> cause = started.err;
    if (!cause) {
      // With no transport error the cause is made from what the line printed, as in `no pid ("",
      // status 1)`.
      cause = base::Error(fmt::format("no pid ({}, status {})", base::Quote(limitNote(started.text)), started.status));
    }
    return fail(startError(ctx, "无法在 GPU 实例上启动程序", cause));
  }

  const std::string at = runTime(core_->now());
  // Now with the real remote directory. The program is already running, so a failed write only
  // gives a warning.
  if (base::Status ok = writeRunFile(base::Join(st.dir, "env.json"),
                                     remoteEnvJSON(st.p.req.remote_env, st.p.wc, cfg_->DataRoot, m.run_id, rdir, machine));
      !ok) {
    log_.Warn("runs: cannot rewrite env.json", {{"dir", st.dir}, {"err", ok.error()}});
  }
  base::Status running = record([&](dovrelapi::Manifest& rec) {
    rec.remote = dovrelapi::RunRemote{.root = root, .dir = rdir, .cwd = rcwd, .pid = *pid, .started_at = at};
    rec.pid = *pid;
    rec.state = "running";
    return true;
  });
  // Does not use `fail`: that would record a finished run while its program is still at work. The
  // client gets the error with the run id, and the log keeps pid and directory.
  if (!running) {
    log_.Error("runs: remote program started but the manifest cannot be written",
               {{"run", m.run_id}, {"pid", *pid}, {"dir", rdir}, {"err", running.error()}});
    s.send({.type = "error",
            .error = dovrelapi::Error{.Code = "run_dir_failed",
                                      .Message = "程序已在 GPU 实例上启动，但运行记录写不进去：" +
                                                 limitNote(running.error().message()),
                                      .Details = {{"run_id", m.run_id}}}});
    return;
  }
  watch_->noteRunning(inst.id, core_->now());
  lookup_->index(ctx, m, st.dir, "running", false);
  machine.touch(ctx);
  log_.Info("run started", {{"member", st.p.wc.owner_name},
                            {"agent", m.initiator.agent_name},
                            {"issue", m.issue.identifier},
                            {"run", m.run_id},
                            {"mode", "remote"},
                            {"instance", inst.name},
                            {"remote_dir", rdir},
                            {"pid", *pid},
                            {"holder", machine.holder()}});

  // A program that ended at once is finished here rather than a cycle later.
  if (!core_->clock().Sleep(ctx, timings_.peekDelay)) {
    // Fetches both files in one call, with `::` on a line between them; a program that failed at
    // once gives something like `Traceback …`, `::`, `1`.
    sshx::CommandResult peek = line(fmt::format("head -n 20 {} 2>/dev/null; echo ::; cat {} 2>/dev/null",
                                                singleQuote(rdir + "/output.log"), singleQuote(rdir + "/.exit-code")),
                                    65536);
    if (!peek.err) {
      auto [head, rest, found] = base::Cut(peek.text, "::");
      // While the program runs there is no .exit-code, the part after the separator is empty and
      // the parse fails, so nothing is finished here.
      base::Result<int64_t> code = base::ParseInt(base::TrimSpace(rest), 10, 64);
      if (found && code) {
        std::string note = fmt::format("程序启动后很快就结束了（退出状态 {}）", *code);
        if (std::string_view h = base::TrimSpace(head); !h.empty()) note += "，output.log 开头：\n" + std::string(h);
        base::Status ok = record([&](dovrelapi::Manifest& rec) {
          rec.notes.push_back(note);
          return true;
        });
        if (ok) {
          // If the run is already held elsewhere, no step is made here and the last frame shows
          // the state as recorded.
          if (std::optional<runWatch::releaseFunc> release = watch_->tryAcquire(m.run_id)) {
            dovrelapi::GpuInstance row = machine.row();
            step(ctx, machine.conn(), row, st.dir, machine.target());
            (*release)();
          }
        }
      }
    }
  }
  // step may have rewritten the manifest, so the last frame is built from the file; if that cannot
  // be read, the copy in memory serves.
  if (base::Result<dovrelapi::Manifest> fresh = readManifest(st.dir); fresh) m = std::move(*fresh);
  dovrelapi::RemoteFrame last{.type = "run", .run = runOf(m, st.dir, m.state)};
  machine.unclaim();
  s.send(last);
}

// Turns an error into the closing frame and records the run as finished. Problems with the record
// are only logged, so the client gets its error frame either way.
dovrelapi::RemoteFrame runService::failStart(const base::Context& ctx, startState& st, const base::Error& err) {
  const apiError* found = err.As<apiError>();
  apiError e;
  if (found != nullptr) {
    // A step's own error keeps its code, also once the start's context has ended.
    e = *found;
  } else if (ctx.Done()) {
    e = interruptedError();
  } else {
    e = apiErr(500, "internal_error", "协作服务内部错误：{}", limitNote(err.message())).because(err);
  }
  // Once the service stops or the start runs out of time, an error without a meaning of its
  // own is the interruption, and so is a step's error that the ending itself caused (a platform
  // call or SSH line cut off by it reads as no answer, which is not what happened).
  if (ctx.Done() && (e.Code == "internal_error" || err.Is(base::kCanceled) || err.Is(base::kDeadlineExceeded))) {
    e = interruptedError();
  }

  // The start's own context may be the very thing that ended, and work under it would be cut off
  // at once; the index row gets a fresh 15 seconds.
  base::Context fresh = base::Context::Background().WithTimeout(kRecordFailure);
  const base::Time now = core_->now();
  base::Result<dovrelapi::Manifest> out = lookup_->updateManifest(st.dir, [&](dovrelapi::Manifest& rec) {
    // Only a run still starting is closed here. Returning false leaves the file alone, and the
    // manifest as read is still returned and indexed.
    if (rec.state != "starting") return false;
    finishFailed(rec, e.Message, now);
    return true;
  });
  if (!out) {
    log_.Warn("runs: cannot record start failure", {{"dir", st.dir}, {"err", out.error()}});
  } else {
    st.m = std::move(*out);
    lookup_->index(fresh, st.m, st.dir, st.m.state, false);
  }
  fresh.Cancel();
  // Details that are no object, such as null, are replaced by an empty one so that the run id can
  // be added as a key.
  nlohmann::ordered_json details = e.Details.is_object() ? nlohmann::ordered_json(e.Details)
                                                         : nlohmann::ordered_json::object();
  details["run_id"] = st.m.run_id;
  log_.Warn("run start failed", {{"run", st.m.run_id},
                                 {"member", st.p.wc.owner_name},
                                 {"holder", st.machine->holder()},
                                 {"code", e.Code},
                                 {"err", e.text()}});
  return {.type = "error", .error = dovrelapi::Error{.Code = e.Code, .Message = e.Message, .Details = details}};
}

// Changes only the record in memory; writing it is the caller's part. The exit status of -1 stands
// for a program that gave none, and being non-zero it also reads as a failure.
void finishFailed(dovrelapi::Manifest& m, std::string_view note, base::Time now) {
  m.state = "finished";
  m.finished_at = runTime(now);
  m.exit_status = -1;
  m.signal = "";
  m.success = false;
  m.notes.push_back(limitNote(note));
}

}  // namespace dovrel::dovreld::runs
