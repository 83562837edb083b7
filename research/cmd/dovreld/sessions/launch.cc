// The session service's own record and tasks, and the launch of holders.
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/workcopy/uses.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;

// Returns a variable of env, or def when it is unset or empty.
std::string envOr(const Lookup& env, std::string_view name, std::string_view def = "") {
  std::optional<std::string> v = env(name);
  return v && !v->empty() ? *v : std::string(def);
}

// Rounds toward zero, so a duration below one millisecond becomes 0.
int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Proc is filled in just when the work settings carry one; otherwise the runner keeps its default
// for it.
sysrun::Runner runnerOf(const termConfig& cfg, const workConfig& work) {
  sysrun::Runner r{.SystemdRun = cfg.SystemdRun, .Systemctl = cfg.Systemctl};
  if (work.Units.Proc) r.Proc = sysrun::Proc{.Dir = work.Units.Proc->Dir, .Supervisor = work.Units.Proc->Supervisor};
  return r;
}

}  // namespace

// cfg, core and table are kept as pointers, so they must outlive the service. The logger parameter
// is moved into log_, which is why the later members are built from log_ and not from log. Without
// holders in opts, holders are launched as units through unitLauncher.
sessionService::sessionService(const termConfig& cfg, std::string addr, core::workService& core,
                               const talvoraClient& talvora, liveSessions& table, sessionParts parts, base::Logger log,
                               sessionOptions opts)
    : cfg_(&cfg),
      addr_(std::move(addr)),
      core_(&core),
      table_(&table),
      parts_(parts),
      log_(std::move(log)),
      timings_(opts.timings),
      launcher_(opts.holders ? std::move(opts.holders)
                             : std::make_shared<unitLauncher>(runnerOf(cfg, core.settings()), cfg.LabBin())),
      net_(std::make_unique<netSettings>(
          core.settings().TeamRoot.empty() ? "" : base::Join({core.settings().TeamRoot, "var", "network.json"}), log_)),
      installURL_(envOr(core.env(), "DOVREL_CLAUDE_INSTALL_URL", kClaudeInstallURL)),
      claudeBin_(cfg.ClaudeBin),
      bg_(base::Context::Background().WithCancel()),
      home_(core, talvora, log_) {
  // Every holder's socket and holder.json lie there: no person's program may reach them.
  core.hideFromSandboxes(cfg.SocketDir);
}

// The order matters. Detaching shuts the watch connections, so the watches end without recording
// an end; cancelling bg_ then cuts short sleeps and platform calls; the wait comes last, because
// the tasks use this object until they finish.
sessionService::~sessionService() {
  // Sessions still watched are let go (their holders keep running), so their watch tasks end.
  std::vector<std::weak_ptr<liveSession>> made;
  {
    // The list is taken out under the lock and walked without it: detach() runs callbacks and ends
    // watches, and those may call spawn(), which takes tasksMu_ itself.
    std::lock_guard lock(tasksMu_);
    made.swap(made_);
  }
  for (const std::weak_ptr<liveSession>& w : made) {
    if (std::shared_ptr<liveSession> l = w.lock()) (void)l->detach();
  }
  bg_.Cancel();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
}

// Runs fn on a detached thread that the destructor waits for. If no thread can be created, fn runs
// right here, so a caller must not hold a lock that fn takes, and may be blocked for as long as fn
// lasts.
void sessionService::spawn(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  {
    // Counted before the thread exists, so the destructor cannot see zero while a task is about to
    // start.
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  auto finished = [this] {
    std::lock_guard lock(tasksMu_);
    // Notified with the lock still held: the destructor cannot wake, return and destroy the
    // condition variable before this call is through.
    if (--tasks_ == 0) tasksCv_.notify_all();
  };
  try {
    std::thread([task, finished] {
      (*task)();
      finished();
    }).detach();
  } catch (const std::system_error&) {
    (*task)();
    finished();
  }
}

// Counts as a running task for as long as a copy of the result lives. The pointer itself is null,
// yet its deleter still runs when the last copy goes. Testing the result as a bool therefore says
// nothing; only holding it matters.
std::shared_ptr<void> sessionService::holdTask() {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  });
}

// The member is ignored: the folder depends on the session id alone, in lower case, so "AB1" gives
// .dovrel/sessions/ab1 under the service's home.
std::string sessionService::sessionDir(const std::string&, const std::string& id) const {
  return base::Join({core_->settings().Home, ".dovrel", "sessions", base::ToLower(id)});
}

// Builds the environment as NAME=value strings. Order carries meaning, since holderSpec() folds
// the list into a map in which a later entry replaces an earlier one of the same name.
std::vector<std::string> sessionService::sessionEnv(const std::string& home, const std::string& member,
                                                    const std::string& id, const std::string& renderer, const std::string& project,
                                                    const std::string& workDir) const {
  const workConfig& w = core_->settings();
  // The service's own programs are found first, then the team's opt/bin if that folder exists,
  // then whatever the service's PATH offers, or a plain default when that is unset or empty.
  std::string path = cfg_->BinDir + ":";
  if (const std::string opt = base::Join({w.TeamRoot, "opt", "bin"}); core::isDir(opt)) path += opt + ":";
  path += envOr(core_->env(), "PATH", "/usr/local/bin:/usr/bin:/bin");

  std::vector<std::string> env = {
      "HOME=" + (home.empty() ? w.Home : home),
      "USER=" + member,
      "LOGNAME=" + member,
      "SHELL=/bin/bash",
      "PATH=" + path,
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "GIT_CEILING_DIRECTORIES=/tmp:/var/tmp:/dev/shm",
  };
  if (std::string tmp = envOr(core_->env(), "TMPDIR"); !tmp.empty()) env.push_back("TMPDIR=" + tmp);
  // Address and token are set together, so a session without a gateway gets neither.
  if (!cfg_->GatewayURL.empty()) {
    env.push_back("ANTHROPIC_BASE_URL=" + cfg_->GatewayURL);
    env.push_back("ANTHROPIC_AUTH_TOKEN=" + cfg_->GatewayToken);
  }
  env.push_back("DISABLE_AUTOUPDATER=1");
  env.push_back("DOVRELD_URL=http://" + addr_);
  env.push_back("TALVORA_APP_URL=" + w.PublicURL);
  env.push_back("DOVREL_SESSION_ID=" + id);
  if (renderer == "classic") env.push_back("CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN=1");
  for (std::string& e : devEnv(w.TeamRoot)) env.push_back(std::move(e));
  // Without a project there is no working copy to derive these variables from, so they are left
  // out.
  if (!project.empty()) {
    const workcopy::Projects projects = core_->layout().LoadProjects();
    workcopy::UsesEnv uses = workcopy::ServerUsesEnv(core_->layout(), projects, projects.ByName(project), workDir);
    for (std::string& e : workcopy::UsesEnvList(uses)) env.push_back(std::move(e));
  }
  // Last, so that these reach Claude Code and everything it starts.
  for (std::string& e : proxyEnv()) env.push_back(std::move(e));
  return env;
}

// Turns a launch request into the complete description that a holder is started from. It touches
// no socket and starts nothing; launch() writes the result to disk and hands it on.
dovrelapi::HolderSpec sessionService::holderSpec(const std::string& nonce, const std::string& exitFile,
                                                 const launchRequest& req) {
  std::string project, workDir;
  if (req.wc) {
    project = req.wc->project;
    workDir = core_->layout().ExpDir(req.wc->project, req.wc->dir_name);
  }
  const std::string& id = req.session.id;
  const std::string lower = base::ToLower(id);

  dovrelapi::HolderSpec spec;
  spec.proto = dovrelapi::kHolderProto;
  spec.session_id = id;
  spec.nonce = nonce;
  // The nonce keeps two launches of one session apart. Session "AB1" with nonce "x9" gets the unit
  // dovrel-session-ab1-x9.service and the socket ab1-x9/sock under SocketDir. newLive() rebuilds
  // the same unit name when a status lacks it, so both must change together.
  spec.unit = "dovrel-session-" + lower + "-" + nonce + ".service";
  spec.socket = base::Join({cfg_->SocketDir, lower + "-" + nonce, "sock"});
  spec.exit_file = exitFile;
  for (const std::string& e : sessionEnv(req.home, req.member, id, req.renderer, project, workDir)) {
    // Cut at the first equals sign, so "A=b=c" gives the name A and the value "b=c". An entry
    // without one is skipped.
    base::CutResult kv = base::Cut(e, "=");
    if (!kv.found) continue;
    spec.env[std::string(kv.before)] = std::string(kv.after);  // a later entry wins
  }
  if (req.setup && !req.setupKey.empty()) spec.env["DOVREL_SETUP_KEY"] = req.setupKey;

  const base::Duration idle = req.idle > base::Duration::zero() ? req.idle : cfg_->Idle;
  // Whole seconds and at least 1: an idle limit of 500 ms would otherwise be rounded down to 0.
  spec.idle_s = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count());

  // A given argv replaces the whole command line; the prompt file, settings, name and extra
  // folders of the request are then not used.
  if (req.argv) {
    spec.argv = *req.argv;
  } else {
    spec.argv = {claudeBin()};
    // The same id either continues an earlier conversation or names a new one.
    spec.argv.insert(spec.argv.end(), {req.resume ? "--resume" : "--session-id", req.claudeID});
    spec.argv.insert(spec.argv.end(), {"--permission-mode", "auto"});
    spec.argv.insert(spec.argv.end(), {"--append-system-prompt-file", req.systemPromptFile});
    if (!req.settingsFile.empty()) spec.argv.insert(spec.argv.end(), {"--settings", req.settingsFile});
    spec.argv.insert(spec.argv.end(), {"--name", req.name});
    for (const std::string& d : req.addDirs) spec.argv.insert(spec.argv.end(), {"--add-dir", d});
  }
  if (!req.sandbox.empty() && !spec.argv.empty()) {
    // The program's own path: a link to it may lie in a folder the sandbox hides.
    if (base::Result<std::string> real = base::EvalSymlinks(spec.argv[0]); real && base::IsAbs(spec.argv[0])) {
      spec.argv[0] = *real;
    }
    // The sandbox command goes in front, so the program and its arguments become arguments of the
    // sandbox. This has to come after argv[0] was resolved, since that index then belongs to the
    // sandbox.
    spec.argv.insert(spec.argv.begin(), req.sandbox.begin(), req.sandbox.end());
  }
  spec.dir = req.startDir;
  spec.buffer = cfg_->Buffer;
  spec.client_queue = cfg_->ClientQueue;
  spec.start_grace_ms = millis(timings_.startGrace);
  spec.end_wait_ms = millis(timings_.endWait);
  spec.shutdown_wait_ms = millis(timings_.shutdownWait);
  spec.group_wait_ms = millis(timings_.groupWait);
  spec.nudge_window_ms = millis(timings_.nudgeWindow);
  spec.repaint_delay_ms = millis(timings_.repaintDelay);
  spec.member = req.member;
  spec.owner_id = req.session.member_user_id;
  spec.workspace_id = req.session.workspace_id;
  spec.renderer = req.renderer;
  spec.claude_session_id = req.claudeID;
  return spec;
}

// Makes the live session from a holder's status. watch is null when the holder has already
// finished; startWatch() must not be called on such a session, as it reads from the watch.
std::shared_ptr<liveSession> sessionService::newLive(const dovrelapi::HolderStatus& st, const std::string& socket,
                                                     const std::string& exitFile, base::Duration idleLimit, bool setup,
                                                     std::shared_ptr<holderConn> watch) {
  const base::Time now = core_->now();
  holderRun run{
      .id = st.session_id,
      .nonce = st.nonce,
      .unit = st.unit.empty() ? "dovrel-session-" + base::ToLower(st.session_id) + "-" + st.nonce + ".service" : st.unit,
      .socket = socket,
      .exitFile = exitFile,
      .ownerID = st.owner_id,
      .member = st.member,
      .workspaceID = st.workspace_id,
      .renderer = st.renderer,
      .startedAt = base::IsZero(st.started_at) ? now : st.started_at,
      .idleLimit = idleLimit,
      .setup = setup,
      .lastActive = st.last_active,
  };
  auto l = std::make_shared<liveSession>(this, run, std::move(watch), now);
  (void)l->switchClaudeID(st.claude_session_id);
  l->setSize(st.cols, st.rows);
  if (st.state) l->setState(st.state);
  {
    std::lock_guard lock(tasksMu_);
    // Expired entries are dropped at each addition, so the list does not grow with every session
    // ever made. The entries are weak, so the list keeps no session alive; it is there for the
    // destructor to detach what is left.
    std::erase_if(made_, [](const std::weak_ptr<liveSession>& w) { return w.expired(); });
    made_.push_back(l);
  }
  return l;
}

// Starts a holder and returns its session. The order is fixed: clear the old exit file, make the
// socket folder, write the spec, launch, then connect the watch. A failure after the folder was
// made also removes it. A holder that has already finished still counts as a success and yields a
// session that ends by itself.
base::Result<std::shared_ptr<liveSession>> sessionService::launch(const base::Context& ctx, const launchRequest& req) {
  if (base::Status st = ensureSocketDir(cfg_->SocketDir); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "socket directory"));
  }
  const std::string& id = req.session.id;
  const std::string exitFile = base::Join(sessionDir(req.member, id), "exit.json");
  // An exit file left by an earlier run would be taken below for the end of the new holder.
  if (base::Status st = base::Remove(exitFile); !st && !st.error().Is(base::kNotExist)) return base::Fail(st.error());

  const std::string nonce = newNonce();
  const dovrelapi::HolderSpec spec = holderSpec(nonce, exitFile, req);
  const std::string dir = base::Dir(spec.socket);
  if (base::Status st = base::Mkdir(dir, 0700); !st) return base::Fail(base::Error::Wrap(st.error(), "socket directory"));
  const std::string specPath = holderSpecPath(spec.socket);
  if (base::Status st = writePrivateFile(specPath, dovrelapi::EncodeRecordFile(spec)); !st) {
    removeSocketDir(spec.socket);
    return base::Fail(st.error());
  }
  if (base::Status st = launcher_->Launch(ctx, spec, specPath); !st) {
    removeSocketDir(spec.socket);
    return base::Fail(base::Error(sysrun::StderrTail(st.error(), 2)).WithCause(st.error()));
  }

  const base::Duration idle = req.idle > base::Duration::zero() ? req.idle : cfg_->Idle;
  base::Result<watchOpened> w = openWatch(spec.socket, timings_.watchBudget,
                                          [&] { return readExitFile(exitFile, id).second; });
  // A holder may also finish between accepting the watch and answering it: its exit file tells.
  if (!w && (w.error().Is(kHolderFinished) || readExitFile(exitFile, id).second)) {
    auto [file, valid] = readExitFile(exitFile, id);
    // No holder is left to ask, so the status is put together from the spec it was launched with.
    dovrelapi::HolderStatus st{.session_id = spec.session_id,
                               .nonce = spec.nonce,
                               .unit = spec.unit,
                               .renderer = spec.renderer,
                               .member = spec.member,
                               .owner_id = spec.owner_id,
                               .workspace_id = spec.workspace_id,
                               .claude_session_id = spec.claude_session_id};
    std::shared_ptr<liveSession> l = newLive(st, spec.socket, exitFile, idle, req.setup, nullptr);
    // Set before finish() runs, because finish() copies the started flag into the end record.
    if (file.started) l->markStarted();
    // On a task of its own, since finish() calls the platform and launch() should return without
    // waiting for that. The captured pointer keeps the session alive until then.
    spawn([l, file = std::move(file)] { l->finish(file.reason, file.code, file.tail); });
    return l;
  }
  if (!w) {
    log_.Warn("session holder did not come up; stopping its unit",
              {{"session", id}, {"unit", spec.unit}, {"err", w.error()}});
    // The unit is stopped before its socket folder is removed, so the folder does not vanish under
    // a holder that still runs. The caller gets the error without waiting for either.
    spawn([this, unit = spec.unit, socket = spec.socket] {
      stopUnit(unit);
      removeSocketDir(socket);
    });
    return base::Fail(base::Error::Wrap(w.error(), "session holder did not come up"));
  }
  std::shared_ptr<liveSession> l = newLive(w->status, spec.socket, exitFile, idle, req.setup, w->conn);
  if (req.setup && !req.setupKey.empty()) {
    std::lock_guard lock(setupMu_);
    setupKeys_[base::ToLower(l->id)] = req.setupKey;
  }
  // Comes last: from here an exit event may arrive at any moment, so the session and its setup key
  // must be in place.
  l->startWatch();
  return l;
}

// Blocks for at most timings_.unitStop, or less when the service goes away, because the context
// hangs on bg_. A failure is logged and not returned.
void sessionService::stopUnit(const std::string& unit) {
  base::Context ctx = bg_.WithTimeout(timings_.unitStop);
  if (base::Status st = launcher_->Stop(ctx, unit); !st) {
    log_.Warn("cannot stop session unit", {{"unit", unit}, {"err", st.error()}});
  }
  ctx.Cancel();
}

// Removes the holder's folder with everything in it. With SocketDir /run/s, the socket
// /run/s/ab1-x9/sock removes /run/s/ab1-x9, while /run/s/old.sock removes nothing; without that
// check the sockets of all holders would go.
void sessionService::removeSocketDir(const std::string& socket) {
  const std::string dir = base::Dir(socket);
  // A socket lying directly in the socket directory (older holders) has no folder of its own.
  if (base::Clean(dir) == base::Clean(cfg_->SocketDir)) return;
  if (base::Status st = base::RemoveAll(dir); !st) {
    log_.Warn("cannot remove holder socket directory", {{"dir", dir}, {"err", st.error()}});
  }
}

// Waits for the platform, so it belongs on a task, as liveSession::activity() runs it. A failure
// is just logged.
void sessionService::touch(const std::string& id) {
  base::Context ctx = bg_.WithTimeout(timings_.patchLimit);
  base::Result<dovrelapi::Session> r = core_->api().PatchSession(ctx, id, {.touch = true});
  ctx.Cancel();
  if (!r) log_.Warn("session touch failed", {{"session", id}, {"err", r.error()}});
}

void sessionService::recordEndLater(const std::string& id, const std::string& reason, const std::string& exitFile) {
  spawn([this, id, reason, exitFile] {
    base::Duration wait = timings_.endRetryFirst;
    // Counting starts at 2 because finish() made the first attempt. The pause doubles up to
    // endRetryMax: with a first pause of 1 s and a limit of 5 s, the pauses are 1, 2, 4, 5 and 5 s
    // from then on.
    for (int attempt = 2;; ++attempt) {
      if (core_->clock().Sleep(bg_, wait)) return;  // the service is going away; the exit file stays
      if (get(id)) return;            // a newer holder of this session is live now
      base::Context ctx = bg_.WithTimeout(timings_.patchLimit);
      base::Result<dovrelapi::Session> r =
          core_->api().PatchSession(ctx, id, {.status = "ended", .ended_reason = reason, .touch = true});
      ctx.Cancel();
      if (r) {
        log_.Info("session end recorded", {{"session", id}, {"reason", reason}, {"attempt", attempt}});
        if (base::Status st = base::Remove(exitFile); !st && !st.error().Is(base::kNotExist)) {
          log_.Warn("session end: cannot remove exit file", {{"session", id}, {"err", st.error()}});
        }
        return;
      }
      // A row that no longer exists cannot be patched, so trying again would never end.
      if (const dovrelapi::APIError* e = dovrelapi::FindAPIError(r.error()); e != nullptr && e->Status == 404) {
        log_.Warn("session end: row is gone", {{"session", id}});
        return;
      }
      log_.Warn("session end: cannot patch row",
                {{"session", id}, {"reason", reason}, {"attempt", attempt}, {"err", r.error()}});
      wait = std::min(2 * wait, timings_.endRetryMax);
    }
  });
}

}  // namespace dovrel::dovreld::sessions
