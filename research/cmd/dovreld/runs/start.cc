// The local run start: the checks of POST /dovrel/api/runs, the preparation that every start
// shares (card gate, run directory, code snapshots, main-branch commits, used projects), the
// program's environment and the unit that runs the program under the run wrapper.
#include <unistd.h>

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/frame/uses.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/snapshot/snapshot.h"
#include "research/internal/workcopy/names.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::runs {

namespace {

using namespace std::chrono_literals;

// Counted in code points of the trimmed name, not in bytes.
constexpr size_t kMaxName = 80;
// 256 << 10 is 262144 bytes. The refusal in validateRunRequest writes 256 as its own literal, so a
// new limit has to change both places.
constexpr size_t kMaxEnvBytes = 256 << 10;

// Names a program never gets from the caller's environment.
const std::set<std::string, std::less<>>& droppedRunEnv() {
  // Built once, on first use. The std::less<> comparator lets contains() take a string_view
  // without making a std::string for it.
  static const std::set<std::string, std::less<>> names = {
      "DOVREL_SESSION_ID", "DOVREL_SERVICE_KEY", "TMPDIR", "TMP", "TEMP", "TERM", "COLORTERM", "SHLVL", "PWD",
      "OLDPWD", "_", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "INVOCATION_ID", "JOURNAL_STREAM"};
  return names;
}

// Tells programEnv which of the caller's variables to leave out. PYTHONPATH is listed because
// programEnv filters that one entry by entry and sets it again itself. The prefixes are compared
// with case, and CLAUDE has no underscore: CLAUDE itself goes as well as CLAUDE_CONFIG_DIR, while
// ANTHROPIC alone would stay.
bool dropped(std::string_view name) {
  if (droppedRunEnv().contains(name) || name == "PYTHONPATH") return true;
  for (std::string_view p : {"ANTHROPIC_", "CLAUDE", "TALVORA_", "DOVREL_USES_"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool isUUID(std::string_view s) { return RE2::FullMatch(s, uuidPattern()); }

// Returns the lower-cased, trimmed id when it is a UUID, else "".
std::string uuidOrEmpty(std::string_view s) {
  // An id that is no UUID is treated as not given, so a malformed session or task id never refuses
  // a start; the manifest just holds an empty one.
  std::string_view t = base::TrimSpace(s);
  return isUUID(t) ? base::ToLower(t) : "";
}

// Returns the last line of the first Git error's output in err, else err's whole text.
std::string firstErrLine(const base::Error& err) {
  std::string line = workcopy::GitStderr(err, 1);
  // An error that carries no Git output, for which GitStderr gives an empty line, still yields a
  // readable reason.
  return line.empty() ? err.message() : line;
}

// Best effort: an unreadable file gives "", and the manifest then records an empty kernel rather
// than the start failing.
std::string kernel() {
  base::Result<std::string> text = base::ReadRegularFile("/proc/sys/kernel/osrelease");
  return text ? std::string(base::TrimSpace(*text)) : "";
}

std::string hostname() {
  // Zero-filled and passed one byte short, because gethostname need not end a truncated name with
  // NUL; the last byte stays zero in any case.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The member is the name of the work copy's owner, while the user fields come from the caller. The
// agent fields stay empty for a person's own start, which is how the manifest tells the two apart.
dovrelapi::RunInitiator runInitiator(const dovrelapi::Caller& c, const std::string& member) {
  dovrelapi::RunInitiator i{.member = member, .user_id = c.user.id, .display_name = c.user.name};
  if (c.IsAgent()) {
    i.agent_id = c.actor.agent_id;
    i.agent_name = workcopy::AgentShortName(c.actor.agent_name, c.actor.agent_id);
    i.agent_display_name = c.actor.agent_name;
  }
  return i;
}

// An agent's own task wins over the one named in the request; the request's task counts for a
// person, or for an agent whose identity carries no task, and then only when it is a UUID.
std::string runTaskID(const dovrelapi::Caller& c, std::string_view requested) {
  if (c.IsAgent() && !c.actor.task_id.empty()) return c.actor.task_id;
  return uuidOrEmpty(requested);
}

// The repositories of a run as one log text: "<dir>=<commit> pushed=<bool> excluded=<n>" each.
std::string reposText(const std::vector<dovrelapi::RunRepo>& repos) {
  std::vector<std::string> parts;
  for (const auto& r : repos) {
    // Ten characters of the commit are enough for a log line. A skipped repository with an empty
    // snapshot is harmless here, as substr(0, 10) of an empty string is empty.
    parts.push_back(fmt::format("{}={} pushed={} excluded={}", r.dir, r.snapshot.substr(0, 10), r.pushed,
                                r.excluded_files.size()));
  }
  return base::Join(parts, " ");
}

}  // namespace

base::Status createIn::readBody(Request& r, createIn* in) {
  return core::readLargeBody(r, createIn::kBodyLimit, &in->run, "请求内容不是有效的 JSON（env 的值必须是字符串）。");
}

// Checks the request alone, without looking at the disk or the platform, and answers with the
// first fault found. Only the first argument must be non-empty: {"", "x"} is refused, {"x", ""}
// passes.
base::Status validateRunRequest(const dovrelapi::CreateRunRequest& req) {
  if (req.argv.empty() || req.argv.front().empty()) return base::Fail(apiErr(400, "invalid_request", "缺少要运行的命令。"));
  for (const std::string& a : req.argv) {
    // Arguments reach a program as C strings, so one with a NUL inside would arrive cut off at it.
    if (a.find('\0') != std::string::npos) return base::Fail(apiErr(400, "invalid_request", "命令参数里不能有 NUL 字符。"));
  }
  if (base::RuneCount(base::TrimSpace(req.name)) > kMaxName) {
    return base::Fail(apiErr(400, "invalid_request", "名称最多 {} 个字符。", kMaxName));
  }
  // The size counted is the bytes of names and values plus a fixed 2 and another 6 per variable.
  // One variable A with a value of 262135 bytes gives 2 + 1 + 262135 + 6 = 262144, exactly the
  // limit, and passes; one byte more is refused.
  size_t size = 2;
  for (const auto& [k, v] : req.env) {
    // The explicit length 2 makes the NUL part of the set; from a plain literal the view would end
    // before it and look for "=" alone. A value may contain "=", since a variable is split at its
    // first one.
    if (k.empty() || k.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return base::Fail(apiErr(400, "invalid_request", "环境变量 {} 无效。", base::Quote(k)));
    }
    size += k.size() + v.size() + 6;
  }
  if (size > kMaxEnvBytes) return base::Fail(apiErr(400, "invalid_request", "环境变量太多（超过 {} KiB）。", 256));
  return base::Ok();
}

// Builds the whole environment in layers, and the order decides who wins: first the caller's
// variables that dropped() lets through, then those of the used projects, then the fixed ones,
// which overwrite whatever came before. LANG, LC_ALL and PATH are the exceptions, where the
// caller's value is kept. The function reads nothing from the service's own environment.
std::map<std::string, std::string> programEnv(const programEnvIn& in) {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : in.request) {
    if (!dropped(k)) env[k] = v;
  }
  std::vector<std::string> kept;
  // With team root /root, "/opt/x::/root/projects/a/code/main/:/root/projects/a/code/dev" keeps
  // /opt/x and /root/projects/a/code/dev: the empty entry and the main-branch directory go.
  if (auto it = in.request.find("PYTHONPATH"); it != in.request.end()) {
    const std::string projects = base::Join(in.teamRoot, "projects");
    for (std::string_view part : base::Split(it->second, ":")) {
      if (!part.empty() && !staleUsesPath(projects, part)) kept.emplace_back(part);
    }
  }
  usesEnv uses = serverUsesEnv(in.teamRoot, in.projects, in.project, in.workCopyPath);
  for (const auto& [k, v] : uses.vars) env[k] = v;
  // The used projects' paths come before the caller's, so where both hold a module of the same
  // name, Python imports the used project's.
  std::vector<std::string> path = uses.paths;
  path.insert(path.end(), kept.begin(), kept.end());
  // With no path left the variable stays unset rather than being set to an empty string.
  if (!path.empty()) env["PYTHONPATH"] = base::Join(path, ":");
  env["HOME"] = in.home;
  env["USER"] = in.member;
  env["LOGNAME"] = in.member;
  // emplace leaves an existing entry alone, so a caller's LANG stands, even an empty one. PATH
  // below differs: an empty PATH counts as missing, since a program could hardly find its commands
  // with it.
  env.emplace("LANG", "C.UTF-8");
  env.emplace("LC_ALL", "C.UTF-8");
  if (auto it = env.find("PATH"); it == env.end() || it->second.empty()) {
    env["PATH"] = in.binDir + ":/usr/local/bin:/usr/bin:/bin";
  }
  env["DOVREL_RUN_ID"] = in.runID;
  env["DOVREL_RUN_DIR"] = in.runDir;
  env["DOVRELD_URL"] = "http://" + in.addr;
  // Keeps Git, when run below one of these directories, from climbing into it in search of a
  // repository, so a stray .git in /tmp is not taken for the repository of /tmp/x.
  env["GIT_CEILING_DIRECTORIES"] = "/tmp:/var/tmp:/dev/shm";
  return env;
}

// True for a main-branch code directory of any project under projectsDir. Cleaning first makes a
// trailing slash irrelevant, and the added "/" keeps a sibling such as /root/projects2 from
// matching /root/projects. A directory below code/main does not match.
bool staleUsesPath(std::string_view projectsDir, std::string_view entry) {
  const std::string p = base::Clean(entry);
  return p.starts_with(std::string(projectsDir) + "/") && p.ends_with("/code/main");
}

// Best effort: a missing tool, a failed command or a timeout all give an empty list, and the start
// goes on. Otherwise there is one entry per non-blank output line, holding name, driver version
// and memory.
std::vector<std::string> runService::gpuInfo(const base::Context& ctx) const {
  // Looked up on the service's own PATH, not on the one the program will get.
  std::string bin = core::onPath("nvidia-smi", core_->env()("PATH").value_or(""));
  if (bin.empty() && isExecutable("/usr/lib/wsl/lib/nvidia-smi")) bin = "/usr/lib/wsl/lib/nvidia-smi";
  if (bin.empty()) return {};
  base::ProcessSpec spec{.argv = {bin, "--query-gpu=name,driver_version,memory.total", "--format=csv,noheader"},
                         .capture_limit = 1 << 20};
  spec.stdout_to = base::Output::Capture();
  // A driver that hangs costs the start ten seconds at most, not its whole operation limit.
  base::Context limited = ctx.WithTimeout(10s);
  base::Result<base::ProcessResult> res = base::Run(limited, spec);
  limited.Cancel();
  if (!res) return {};
  std::vector<std::string> out;
  for (std::string_view line : base::Split(res->stdout_text, "\n")) {
    if (std::string_view t = base::TrimSpace(line); !t.empty()) out.emplace_back(t);
  }
  return out;
}

// Makes the checks that need no run directory. Their order decides which refusal a caller sees:
// finding the copy comes first, then whether the caller may act in it, and only then the request
// itself, so another member learns that the copy is not theirs before hearing of a bad argument.
base::Result<runPrep> runService::validateCreate(const base::Context& ctx, const caller& c,
                                                 const dovrelapi::CreateRunRequest& req) const {
  // The copy is found by path, whether or not cwd exists: a missing directory inside a copy passes
  // here and is refused by the isDir check below, while a path in no copy ends here with a 404.
  base::Result<located> at = lookup_->workCopyAt(ctx, c.Caller, req.cwd);
  if (!at) return base::Fail(at.error());
  if (base::Status st = core::workService::requireActor(c.Caller, at->copy); !st) return base::Fail(st.error());
  if (base::Status st = validateRunRequest(req); !st) return base::Fail(st.error());
  if (!core::isDir(req.cwd)) return base::Fail(apiErr(400, "invalid_request", "当前目录 {} 不存在。", req.cwd));
  // This is the service's HOME, which the snapshots' Git uses. The program itself gets its
  // person's home, made later in handleCreate.
  const std::string& home = core_->settings().Home;
  if (!core::isDir(home)) return base::Fail(apiErr(422, "home_missing", "HOME 目录 {} 不存在。", home));
  // A local run's program runs in its person's sandbox: refused here, before any snapshot, where
  // none can be made for them.
  if (!cfg_->Remote() || gpu_ == nullptr) {
    if (base::Status st = core_->sandboxReady(c.Caller); !st) return base::Fail(st.error());
  }
  return runPrep{.cred = c.Credential,
                 .c = c.Caller,
                 .req = req,
                 .wc = at->copy,
                 .wcPath = at->path,
                 .member = at->copy.owner_name,
                 .home = home};
}

// Returns the gate's notes for the manifest, or the refusal that ends the start. Smoke runs,
// copies without repositories and a service without lineage pass with no notes. The gate is asked
// about the first repository only.
base::Result<std::vector<std::string>> runService::cardGate(const base::Context& ctx, const runPrep& p) const {
  if (p.req.smoke || p.wc.repos.empty() || lineage_ == nullptr) return std::vector<std::string>{};
  const workcopy::Git g{.Home = p.home, .Stall = core_->gitDeadline(), .Cmd = workcopy::Group};
  const dovrelapi::Repo& first = p.wc.repos.front();
  const std::string repo = base::Join(p.wcPath, first.dir);
  // A Git that fails has no gate to ask. One that did not answer within the deadline would not
  // answer the snapshot either: the start fails as its snapshot would.
  auto noGate = [&](const base::Error& err) -> base::Result<std::vector<std::string>> {
    // A repository without a commit takes this way out: rev-parse fails at once, no gate is asked,
    // and the snapshot later skips the repository with a note of its own.
    if (!ctx.Done() && !workcopy::GitTimedOut(err)) return std::vector<std::string>{};
    return base::Fail(apiErr(422, "snapshot_failed", "仓库 {} 无法保存快照：{}", first.dir, limitNote(firstErrLine(err)))
                          .because(err));
  };
  // The ^{commit} suffix makes the command fail on an unborn HEAD instead of printing a name that
  // leads to no commit.
  base::Result<std::string> commit = g.Run(ctx, repo, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!commit) return noGate(commit.error());
  base::Result<bool> dirty = g.Dirty(ctx, repo);
  if (!dirty) return noGate(dirty.error());
  // Git's output ends in a newline, which would otherwise become part of the commit id the gate
  // sees.
  return lineage_->cardGate(ctx, p.cred, p.wc.issue_id, std::string(base::TrimSpace(*commit)), *dirty);
}

// Returns the head commit by "<project>/code" for the project and the projects it uses, together
// with notes on those that have none. A project that is not registered (null) gives two empty
// results.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> runService::mainBranches(
    const base::Context& ctx, const workcopy::Projects& projects, const project::Project* p) const {
  std::map<std::string, std::string> out;
  std::vector<std::string> notes;
  if (p == nullptr) return {out, notes};
  std::vector<std::string> names = {p->Name};
  for (const project::Use& u : projects.Closure(p->Name)) names.push_back(u.Name);
  // This Git has no stall limit of its own, so the deadline has to come with ctx; snapshotRun
  // passes one.
  const workcopy::Git g{.Home = core_->settings().Home, .Cmd = workcopy::Trusted};
  for (const std::string& name : names) {
    const std::string dir = core_->layout().MainDir(name);
    std::string commit = snapshot::MainBranch(ctx, g, dir);
    if (commit.empty()) notes.push_back(fmt::format("主分支目录 {} 不存在或不是 git 仓库，没有记录它的提交", dir));
    // The entry is stored even when the commit is empty, so the manifest shows the directory was
    // looked at; snapshotRun relies on the empty value to refuse a remote run.
    out[name + "/code"] = std::move(commit);
  }
  return {out, notes};
}

// Turns a checked request into a run directory and a filled manifest, which is returned but not
// yet written. The gate is asked before the directory exists, so its refusal has nothing to undo;
// each refusal after that removes the directory first. The remote flag changes only how missing
// main-branch commits of used projects are treated.
base::Result<prepared> runService::snapshotRun(const base::Context& ctx, const runPrep& p, bool remote) {
  base::Result<std::vector<std::string>> gateNotes = cardGate(ctx, p);
  if (!gateNotes) return base::Fail(gateNotes.error());

  base::Result<runDir> rd = makeRunDir(core_->layout(), core_->clock(), p.wc.project);
  if (!rd) {
    return base::Fail(apiErr(500, "run_dir_failed", "无法创建运行目录：{}", rd.error().message()).because(rd.error()));
  }
  // The state is "running" from the outset, although no program exists yet; handleCreate turns it
  // to "finished" if the unit does not start.
  dovrelapi::Manifest m{
      .run_id = rd->id,
      .name = std::string(base::TrimSpace(p.req.name)),
      .state = "running",
      .initiator = runInitiator(p.c, p.member),
      .issue = {.id = p.wc.issue_id, .identifier = p.wc.issue_identifier},
      .project = p.wc.project,
      .subproject = p.wc.subproject,
      .work_copy = {.id = p.wc.id, .dir_name = p.wc.dir_name, .path = p.wcPath, .branch = p.wc.branch},
      .session_id = uuidOrEmpty(p.req.session_id),
      .task_id = runTaskID(p.c, p.req.task_id),
      .command = {.argv = p.req.argv, .cwd = p.req.cwd},
      .unit = "dovrel-run-" + rd->id + ".service",
      .started_at = runTime(core_->now()),
      .smoke = p.req.smoke,
  };
  if (!p.wc.issue_id.empty()) {
    // The title is a convenience: if the platform does not answer, it stays empty and the start
    // goes on.
    if (base::Result<dovrelapi::IssueContext> ic = core_->issueContext(ctx, p.cred, p.wc.issue_id); ic) {
      m.issue.title = ic->issue.title;
    }
  }

  // Becomes true once one repository was really saved. Skipped ones do not count, so a run whose
  // code is recorded nowhere is refused below.
  bool any = false;
  {
    // The wait for the copy's lock ends at the Git deadline, and so does a snapshot's Git that
    // makes no progress, so a copy whose Git hangs answers the start within it rather than
    // within the operation limit; the tag push goes on while it moves, within its own limit.
    base::Result<core::pathLock> lock = [&] {
      // The wait's context lives only inside this lambda, so its deadline covers getting the lock
      // and not the snapshots made under it.
      core::cancelOnExit wait(core_->requestContext(ctx, core_->gitDeadline()));
      return core_->locks().lock(wait.ctx, p.wcPath);
    }();
    if (!lock) {
      (void)workcopy::RemoveTree(rd->dir);
      return base::Fail(apiErr(422, "snapshot_failed", "工作副本 {} 上另一个 Git 操作没有结束，无法保存快照：{}", p.wcPath,
                               lock.error().message())
                            .because(lock.error()));
    }
    for (const dovrelapi::Repo& repo : p.wc.repos) {
      base::Result<snapshot::Result> r = snapshot::Take(ctx, base::Join(p.wcPath, repo.dir),
                                                        snapshot::Opts{.Home = p.home,
                                                                       .Member = p.member,
                                                                       .Issue = p.wc.issue_identifier,
                                                                       .RunID = rd->id,
                                                                       .MaxFile = cfg_->MaxFile,
                                                                       .Stall = core_->gitDeadline(),
                                                                       .Cmd = workcopy::Group,
                                                                       .PushURL = workcopy::RemoteOf(
                                                                           core_->settings().CloneBase,
                                                                           repo.gitea_owner, repo.gitea_repo),
                                                                       .PushConfig = core_->git().Config});
      // One repository that fails ends the whole start, even when others were saved before it. The
      // lock goes first, because removing the run directory does not touch the copy.
      if (!r) {
        lock->unlock();
        (void)workcopy::RemoveTree(rd->dir);
        return base::Fail(apiErr(422, "snapshot_failed", "仓库 {} 无法保存快照：{}", repo.dir,
                                 limitNote(firstErrLine(r.error())))
                              .because(r.error()));
      }
      // Take is given a joined path, so the directory relative to the copy and the platform's
      // repository name are filled in here.
      r->Repo.dir = repo.dir;
      r->Repo.gitea_repo = repo.gitea_repo;
      m.repos.push_back(std::move(r->Repo));
      // Skipped is not an error: the repository stays in the manifest, with the reason among the
      // notes.
      if (!r->Skipped.empty()) {
        m.notes.push_back(r->Skipped);
      } else {
        any = true;
      }
      if (!r->Warning.empty()) m.notes.push_back(r->Warning);
    }
  }
  // Also reached by a copy that lists no repositories, in which case the joined notes are empty.
  if (!any) {
    (void)workcopy::RemoveTree(rd->dir);
    return base::Fail(
        apiErr(422, "snapshot_failed", "工作副本里没有能保存快照的仓库：{}", base::Join(m.notes, "；")));
  }

  const workcopy::Projects projects = core_->layout().LoadProjects();
  const project::Project* proj = projects.ByName(p.wc.project);
  // One deadline covers the main directories together, so many used projects cannot add up to many
  // waits.
  core::cancelOnExit mainGit(core_->requestContext(ctx, core_->gitDeadline()));
  auto [branches, branchNotes] = mainBranches(mainGit.ctx, projects, proj);
  m.main_branches = std::move(branches);
  m.notes.insert(m.notes.end(), branchNotes.begin(), branchNotes.end());
  for (const project::Use& u : projects.Closure(p.wc.project)) {
    // For an unregistered project main_branches is empty, hence the check for end(); the use is
    // then listed without a commit.
    auto commit = m.main_branches.find(u.Name + "/code");
    m.uses.push_back(
        {.dir = u.Name, .commit = commit == m.main_branches.end() ? "" : commit->second, .how = u.How});
  }
  // A remote instance gets the used projects' code by commit, so one without a commit cannot be
  // sent. A local run reads the directories themselves and merely gets a note that they may change
  // underneath it.
  if (remote) {
    for (const dovrelapi::RunUse& u : m.uses) {
      if (u.commit.empty()) {
        (void)workcopy::RemoveTree(rd->dir);
        return base::Fail(
            apiErr(422, "uses_main_missing", "{} 的主分支目录不存在或不是 git 仓库，没法送到 GPU 实例。", u.dir));
      }
    }
  } else if (!m.uses.empty()) {
    m.notes.push_back("本机运行直接读主分支目录，运行中主分支被更新时，内容可能和这里记的提交不一致");
  }
  m.notes.insert(m.notes.end(), gateNotes->begin(), gateNotes->end());
  // Reported last, when nothing in this function can refuse the start any more. Smoke runs are
  // left out, as they are at the gate.
  if (!p.req.smoke && lineage_ != nullptr) lineage_->runStarted(ctx, p.cred, p.wc.issue_id);
  return prepared{std::move(m), rd->dir};
}

// Runs a local start from checks to answer. Until the sandbox is settled a failure removes the run
// directory and leaves no trace; a unit that does not start keeps its directory and is recorded as
// a finished run, so that the member can look it up.
base::Result<Reply> runService::handleCreate(const base::Context& reqCtx, const caller& c,
                                             const dovrelapi::CreateRunRequest& req) {
  base::Result<runPrep> p = validateCreate(reqCtx, c, req);
  if (!p) return base::Fail(p.error());
  // The preparation (card gate, the wait for the copy's lock, snapshots) ends with its request,
  // so a start queued behind a stuck one, or whose Git blocks, starts nothing once its client has
  // left. From the unit's start on, the start goes on when its client leaves: a half-made run
  // would be worse than a late answer.
  base::Result<prepared> prep = [&] {
    core::cancelOnExit asked(core_->requestContext(reqCtx, core_->opTimeout()));
    return snapshotRun(asked.ctx, *p, false);
  }();
  if (!prep) return base::Fail(prep.error());
  dovrelapi::Manifest& m = prep->m;
  const std::string& dir = prep->dir;
  // The last point at which a departed client still stops the start; the context made below no
  // longer ends with the request.
  if (auto gone = reqCtx.Err()) {
    (void)workcopy::RemoveTree(dir);
    return base::Fail(apiErr(422, "run_start_failed", "请求在运行启动前结束了，没有启动运行。").because(*gone));
  }
  base::Context ctx = core_->opContext(reqCtx);
  core::cancelOnExit cancel(ctx);

  // The program runs as its person, in their home and sandbox; an agent's with the agent's task
  // credential, its person's platform token hidden.
  base::Result<std::string> personHome = core_->makePersonHome(p->c.user.id);
  if (!personHome) {
    (void)workcopy::RemoveTree(dir);
    return base::Fail(personHome.error());
  }
  const bool agent = p->c.IsAgent();
  // The program may write to its work copy and its run directory; the service's binaries are there
  // to read.
  base::Result<std::vector<std::string>> sandbox =
      core_->sandboxFor(ctx, p->c,
                        core::sandboxPlace{.home = *personHome,
                                           .dir = req.cwd,
                                           .writable = {p->wcPath, dir},
                                           .readOnly = {cfg_->BinDir},
                                           .hidden = agent ? std::vector<std::string>{base::Join(*personHome, ".talvora")}
                                                           : std::vector<std::string>{}});
  if (!sandbox) {
    (void)workcopy::RemoveTree(dir);
    return base::Fail(sandbox.error());
  }
  const workcopy::Projects projects = core_->layout().LoadProjects();
  std::map<std::string, std::string> env = programEnv({.request = req.env,
                                                       .member = p->member,
                                                       .home = *personHome,
                                                       .runID = m.run_id,
                                                       .runDir = dir,
                                                       .workCopyPath = p->wcPath,
                                                       .teamRoot = core_->settings().TeamRoot,
                                                       .binDir = cfg_->BinDir,
                                                       .addr = addr_,
                                                       .projects = projects,
                                                       .project = projects.ByName(p->wc.project)});
  // Set after programEnv on purpose, since that function drops the TALVORA_ variables a caller
  // sends. The token is the credential this request came with.
  if (agent && p->cred.IsBearer()) env["TALVORA_TOKEN"] = p->cred.Bearer;
  m.machine = {.hostname = hostname(), .kernel = kernel(), .gpus = gpuInfo(ctx)};
  if (auto it = env.find("CUDA_VISIBLE_DEVICES"); it != env.end()) m.machine.cuda_visible_devices = it->second;
  m.Normalize();

  nlohmann::ordered_json envJSON = nlohmann::ordered_json::object();
  for (const auto& [k, v] : env) envJSON[k] = v;
  nlohmann::ordered_json sandboxJSON = {{"argv", *sandbox}};
  // All three files must be in place before the unit starts, because the wrapper is told nothing
  // but the run directory. The environment may hold a token, hence the narrower kind for env.json.
  for (auto [file, value, kind] : {std::tuple{"env.json", envJSON, fsperm::Kind::AdminOnly},
                                   std::tuple{"sandbox.json", sandboxJSON, fsperm::Kind::AdminOnly},
                                   std::tuple{"manifest.json", base::WriteRecord(m), fsperm::Kind::Personal}}) {
    if (base::Status st = writeRunFile(base::Join(dir, file), value, kind); !st) {
      return base::Fail(apiErr(500, "run_dir_failed", "无法写入运行目录：{}", st.error().message()).because(st.error()));
    }
  }

  // Must stay the manifest's unit name without ".service", or the recorded name would lead to no
  // unit.
  const std::string unit = "dovrel-run-" + m.run_id;
  // The unit's command line names the wrapper and the run directory only; the member's command is
  // in the manifest.
  base::Status started = units_.Start(ctx, sysrun::StartSpec{
                                               .Unit = unit,
                                               .Description = fmt::format("lab run {} {} {}", m.run_id,
                                                                          p->wc.issue_identifier, p->member),
                                               .WorkDir = req.cwd,
                                               .Argv = {cfg_->LabBin(), "exec", "--run-dir", dir},
                                           });
  // The directory was already written as a running one, so it is rewritten as finished with exit
  // status -1 and the reason as its last note. Otherwise the run would look alive for good.
  if (!started) {
    const std::string tail = limitNote(sysrun::StderrTail(started.error(), 2));
    m.state = "finished";
    m.finished_at = runTime(core_->now());
    m.exit_status = -1;
    m.signal = "";
    m.notes.push_back("单元启动失败：" + tail);
    // Only logged, because the caller is about to be told of the failed start, which matters more.
    if (base::Status st = writeRunFile(base::Join(dir, "manifest.json"), base::WriteRecord(m)); !st) {
      log_.Warn("runs: cannot record start failure", {{"dir", dir}, {"err", st.error()}});
    }
    lookup_->index(ctx, m, dir, "finished", true);
    // The run id and directory go along with the refusal, so a client can find the record of the
    // failed run.
    return base::Fail(apiErr(422, "run_start_failed", "无法启动运行单元：{}", tail)
                          .with(JSON{{"run_id", m.run_id}, {"dir", dir}})
                          .because(started.error()));
  }
  log_.Info("run started", {{"member", p->member},
                            {"agent", m.initiator.agent_name},
                            {"issue", m.issue.identifier},
                            {"run", m.run_id},
                            {"unit", m.unit},
                            {"repos", reposText(m.repos)},
                            {"mode", "local"}});
  lookup_->index(ctx, m, dir, "running", true);
  // The answer shows the manifest as it was before the wrapper added to it; later reads of the run
  // show more, such as the pid.
  return Reply{201, base::WriteRecord(runAnswer{dovrelapi::RunFromManifest(m, dir, "running")})};
}

base::Status runService::handleRunCreate(const Request& r, const caller& c, const createIn& in, ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  // Both conditions are needed, the same pair validateCreate tests: a service set to remote but
  // without a GPU service starts runs locally, sandbox check included.
  if (cfg_->Remote() && gpu_ != nullptr) return serveRemoteCreate(r, c, in, w);
  base::Result<Reply> out = handleCreate(r.context(), c, in.run);
  if (!out) return base::Fail(out.error());
  writeJSON(w, out->Status, out->Value);
  return base::Ok();
}

}  // namespace dovrel::dovreld::runs
