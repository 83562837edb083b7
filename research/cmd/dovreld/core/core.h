// Package core: what every feature of dovreld stands on and no feature owns.
//
// workService (the name the service has always had: the owner of the platform client, the locks
// and the caches) is built once when work copies are configured; without it every feature is
// off. It offers:
//   - the settings, the team-root layout, the one platform client, the environment lookup, the
//     clock and the logger;
//   - who calls: credential (the request's bearer token or login cookie), whoami, authenticate
//     (credential + whoami), csrfCaller (a cookie caller's credential also carries the browser's
//     CSRF value, for platform writes), issueContext; every caller check feeds the workspace
//     cache and registers the owner's short name once;
//   - where an issue's work lives: resolve (issue, caller and the issue's project), issueSlug;
//   - whose a registered work copy is: loadWorkCopy, requireOwner, requireActor, requireCreator
//     and checkedPath, the only source of a registered copy's directory;
//   - one writer per directory: locks() (lock waits, tryLock skips a busy one);
//   - work that outlives its request: opContext, cloneContext;
//   - Git: git(), gitFor(caller), giteaToken(), dvcBin() and gitFailed, the one answer for a
//     failed command;
//   - the member's home files that sessions and agent placements share (home.h).
//
// Features take the workService and, for what another feature does for them, a narrow interface
// that they declare themselves and that the server gives them at construction.
//
// The service is shared by every request thread; each of its parts guards its own state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/frame/settings.h"
#include "research/cmd/dovreld/frame/work_config.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/client.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/fsperm/fsperm.h"
#include "research/internal/project/project.h"
#include "research/internal/workcopy/git.h"
#include "research/internal/workcopy/layout.h"
#include "research/internal/workcopy/projects_cache.h"

namespace dovrel::dovreld::core {

using base::http::Request;

class pathLocks;

// Holds one directory's lock of a pathLocks table until it is destroyed or unlocked. A guard
// made empty (a busy tryLock, a moved-from guard) owns nothing.
class pathLock {
 public:
  pathLock() = default;
  pathLock(pathLock&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)) {}
  pathLock& operator=(pathLock&& o) noexcept;
  pathLock(const pathLock&) = delete;
  pathLock& operator=(const pathLock&) = delete;
  ~pathLock() { unlock(); }

  // Returns true iff this guard holds its directory's lock.
  bool owns_lock() const { return table_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  // Releases the lock now; nothing when the guard owns none.
  void unlock();

 private:
  friend class pathLocks;
  pathLock(pathLocks* table, std::string key) : table_(table), key_(std::move(key)) {}

  pathLocks* table_ = nullptr;
  std::string key_;
};

// A table of locks keyed by text, one per key. Work on one directory is serialised by the lock of
// its path. Keys compare byte for byte, so every user of a directory must spell it the same way
// (ExpDir or checkedPath). A wait ends with its context: a request whose client left, whose
// deadline passed or whose service stops does not wait on, and so does not start, work queued
// behind another request's.
class pathLocks {
 public:
  pathLocks() = default;
  pathLocks(const pathLocks&) = delete;
  pathLocks& operator=(const pathLocks&) = delete;

  // Takes key's lock, waiting until it is free or ctx ends; fails with ctx's error then, and at
  // once when ctx has already ended.
  base::Result<pathLock> lock(const base::Context& ctx, const std::string& key);
  // Takes key's lock, waiting as long as needed (background work with nobody to leave).
  pathLock lock(const std::string& key);
  // Takes key's lock only if it is free right now; the guard owns nothing when it was busy.
  pathLock tryLock(const std::string& key);

 private:
  friend class pathLock;
  void release(const std::string& key);

  std::mutex mu_;
  std::condition_variable_any freed_;  // notified whenever a lock is released
  std::set<std::string, std::less<>> held_;  // guarded by mu_
};

// Holds a context made for work that outlives its request (opContext, cloneContext, a detached
// step of its own) and cancels it when the scope that made it ends, on every way out.
struct cancelOnExit {
  explicit cancelOnExit(base::Context c) : ctx(std::move(c)) {}
  ~cancelOnExit() { ctx.Cancel(); }
  cancelOnExit(const cancelOnExit&) = delete;
  cancelOnExit& operator=(const cancelOnExit&) = delete;
  base::Context ctx;
};

// The workspace id and issue prefix the platform last answered. The jobs read it to tell the
// registered copies of this instance's workspace from others in the same team root.
class workspaceCache {
 public:
  // Keeps id and prefix, each only when not empty; the slug is not kept.
  void learn(std::string_view id, std::string_view slug, std::string_view prefix);
  // Returns the id and the prefix; both empty before the first answer.
  std::pair<std::string, std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::string id_;      // guarded by mu_
  std::string prefix_;  // guarded by mu_
};

// How an issue maps onto the team root.
struct mapping {
  bool Managed = false;
  std::string Reason;   // when not managed: "no_project" or "project_not_managed"
  std::string Message;  // when not managed: the explanation for people
  std::shared_ptr<const project::Project> Project;  // when managed
  workcopy::RepoSpec Repo;                           // when managed: the project's code repository
};

// A caller together with an issue and where the issue's work lives; made per request.
struct resolved {
  dovrelapi::Caller Caller;  // short_name already set to the person's name (personName)
  dovrelapi::IssueInfo Issue;
  mapping Map;
  workcopy::Projects Projects;  // every project file of the team root, read by this request
};

// Who called, as a route's caller check established it.
struct caller {
  dovrelapi::Credential Credential;  // as the request brought it (with the CSRF value for writes)
  // The platform's answer with short_name set to the person's name (personName); empty when the
  // route checked the credential only.
  dovrelapi::Caller Caller;
  // The values of the browser's CSRF cookies, in the order they are tried (none for a bearer).
  std::vector<std::string> CSRF;
};

// The names of the browser's CSRF cookies, in the order they are tried.
inline constexpr std::string_view kCSRFCookies[] = {"talvora_csrf_session", "talvora_csrf"};

// Returns the values of the request's CSRF cookies that are not blank, trimmed, in the order of
// kCSRFCookies (the first cookie of each name).
std::vector<std::string> csrfValues(const Request& r);

// Gives a cookie caller's credential the first of its CSRF values (csrfCaller).
base::Result<caller> withWriteCSRF(base::Result<caller> c);

// Where a person's program runs in their sandbox, besides what every sandbox of theirs holds.
struct sandboxPlace {
  std::string home;                   // the person's home (personHome), writable
  std::string dir;                    // where the program starts
  std::vector<std::string> writable;  // further writable paths: the copy it starts in, a run's folder
  std::vector<std::string> readOnly;  // further read-only paths: the session's own files, programs
  std::vector<std::string> hidden;    // further hidden paths: the session socket folder, secrets in a writable place
};

class workService {
 public:
  // platform is the platform server's base URL; http is the client shared by every call to it,
  // bounded by the upstream time limit; env reads dovreld's environment (programs are looked up
  // on its PATH). The Gitea token file is checked here; a missing or open file is logged.
  workService(const workConfig& cfg, const base::URL& platform, std::shared_ptr<const base::http::Client> http,
              base::Logger log, Lookup env, const base::Clock& clock = base::SystemClock());
  workService(const workService&) = delete;
  workService& operator=(const workService&) = delete;

  // The work-copy settings.
  const workConfig& settings() const { return *cfg_; }
  // The team root; every path of a project or work copy comes from it.
  const workcopy::Layout& layout() const { return layout_; }
  // The team root's projects as layout().LoadProjects() answers them, read again only when the
  // project files changed.
  workcopy::Projects projects() const { return projects_.Load(); }
  // The one platform client of dovreld, shared by every feature.
  const dovrelapi::Client& api() const { return api_; }
  const base::Logger& log() const { return log_; }
  // Reads a variable of dovreld's environment.
  const Lookup& env() const { return env_; }
  // The clock of every feature.
  const base::Clock& clock() const { return *clock_; }
  base::Time now() const { return clock_->Now(); }
  // The locks of directories, keyed by the directory as ExpDir spells it.
  pathLocks& locks() { return locks_; }
  // The workspace the platform last answered.
  const workspaceCache& workspace() const { return ws_; }
  // The same, for code that learns the workspace from a row of its own (a run's work copy).
  workspaceCache& workspace() { return ws_; }

  // Callers.

  // Returns the caller's credential (credentialReader::credential).
  base::Result<dovrelapi::Credential> credential(const Request& r) const { return credentials_.credential(r); }
  // Returns true iff a browser origin may act with the login cookie.
  bool originAllowed(std::string_view origin) const { return credentials_.originAllowed(origin); }
  // Returns a name of r's credential once whoami has answered it as good, else "" (the HTTP
  // server's share of bodies read ahead; credentialReader::checkedCaller).
  std::string checkedCaller(const Request& r) const { return credentials_.checkedCaller(r); }
  // Checks r's credential with the platform without a thread waiting, for the HTTP server
  // before the request takes a handler (base::http::ServerOptions::vouch): false when r brings
  // no credential to check; else (with done set) starts whoami, notes its answer as whoami does
  // (learn, or forget on a 401 or 403) and calls done. Runs on an event loop: it never blocks.
  bool vouch(const Request& r, std::function<void()> done);
  // Returns the platform's answer that vouch got for cred a moment ago (at most kVouchedFor), once:
  // the request's own caller check uses it rather than ask the platform a second time.
  std::optional<base::Result<dovrelapi::Caller>> takeVouched(const dovrelapi::Credential& cred);
  static constexpr std::chrono::seconds kVouchedFor{5};
  // Returns who the credential belongs to. Feeds the workspace cache, registers the owner's
  // short name once when the owner calls, and sets short_name to the person's name (personName).
  // A platform failure is mapped by serverError (a platform 404 is 403 forbidden).
  base::Result<dovrelapi::Caller> whoami(const base::Context& ctx, const dovrelapi::Credential& cred);
  // What whoami makes of the platform's answer to Whoami (given by a call started elsewhere).
  base::Result<dovrelapi::Caller> whoamiAnswered(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                 base::Result<dovrelapi::Caller> answer);
  // Reads the request's credential and asks whoami with it: the common caller check of the API.
  base::Result<caller> authenticate(const Request& r);
  // What authenticate makes of the request, its credential and whoami's answer.
  base::Result<caller> authenticated(const Request& r, dovrelapi::Credential cred,
                                     base::Result<dovrelapi::Caller> who) const;
  // As authenticate, but a cookie caller's credential also carries the first CSRF value of the
  // request's cookies, so that the platform accepts writes made with the login cookie.
  base::Result<caller> csrfCaller(const Request& r);
  // Returns the caller together with the issue named by ref (an id or a key); an unknown issue
  // is 404 not_found "这个工作区里没有 issue <ref>。".
  base::Result<dovrelapi::IssueContext> issueContext(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                     std::string_view ref);
  // What issueContext makes of the platform's answer to IssueContext.
  base::Result<dovrelapi::IssueContext> issueContextAnswered(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                             std::string_view ref,
                                                             base::Result<dovrelapi::IssueContext> answer);
  // issueContext, then the project files of the team root read afresh and the issue mapped
  // onto them.
  base::Result<resolved> resolve(const base::Context& ctx, const dovrelapi::Credential& cred, std::string_view ref);
  // What resolve makes of the platform's answer to IssueContext.
  base::Result<resolved> resolveAnswered(const base::Context& ctx, const dovrelapi::Credential& cred,
                                         std::string_view ref, base::Result<dovrelapi::IssueContext> answer);
  // Returns the slug that names an issue's work-copy directory: the lineage slug of an
  // experiment issue when the platform gives a valid one, else the issue key in lower case.
  // Never fails; a failed question is logged.
  std::string issueSlug(const base::Context& ctx, const dovrelapi::IssueInfo& issue) const;
  // What issueSlug makes of the platform's answer to LineageSlug (asked only for an issue with an
  // id).
  std::string issueSlugAnswered(const dovrelapi::IssueInfo& issue,
                                base::Result<std::pair<std::string, std::string>> answer) const;

  // Ownership.

  // Returns true iff the caller is the owner this service serves, or one of the owner's agents:
  // the workspace's member of role "owner" (the one registerOwner names).
  static bool isOwner(const dovrelapi::Caller& caller);
  // Returns the name the caller's person works under here, which names its copies, sessions and
  // runs: the configured owner for the owner (and its agents), else the short name the platform
  // registered for the member (for an agent, the person it works for). "" when the member has
  // none, or one that is no valid short name or is the owner's.
  std::string personName(const dovrelapi::Caller& caller) const;
  // Refuses work in the member's name while the member has no name (personName, already set as
  // the caller's short_name): 422 no_short_name; or while the member's home is missing: 422
  // home_missing.
  base::Status requireCreator(const dovrelapi::Caller& caller) const;
  // Returns the registered copy id of the caller's workspace. Anything else (an id that is no
  // UUID, a missing copy, another workspace's copy) is 404 not_found "找不到这个工作副本。".
  base::Result<dovrelapi::WorkCopy> loadWorkCopy(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                 std::string_view id) const;
  // Passes the member who owns the copy; else 403 not_owner.
  static base::Status requireOwner(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy);
  // requireOwner, and an agent must be the copy's own agent; else 403 not_owner.
  static base::Status requireActor(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy);
  // Returns the directory of a registered copy: ExpDir of its project and dir_name, when its
  // registered path cleans to exactly that. Otherwise a plain error (not an apiError) naming
  // both paths; each caller chooses its answer.
  base::Result<std::string> checkedPath(const dovrelapi::WorkCopy& copy) const;
  // Returns the active work copy of the caller's workspace whose directory holds cwd (through
  // links), with its checked path; it need not be the caller's own (workcopy_at.cc). A cwd that
  // is not a clean absolute path is 400 invalid_request, no such copy 404 not_found with message,
  // a registered path that breaks the naming rule 500 internal_error, a failed list as mapped.
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context& ctx,
                                                                       const dovrelapi::Caller& caller,
                                                                       const std::string& cwd,
                                                                       const std::string& message) const;
  // Returns the copies of list that belong to this instance, in order: of the cached workspace
  // (every one before the first caller) and with a path that checkedPath accepts.
  std::vector<dovrelapi::WorkCopy> ours(const std::vector<dovrelapi::WorkCopy>& list) const;

  // Work that outlives its request.

  // Returns a context for work that must finish after its client went away: it keeps none of
  // ctx's cancellation and ends after opTimeout(). Hold it in a cancelOnExit.
  base::Context opContext(const base::Context& ctx) const { return ctx.Detached().WithTimeout(opTimeout()); }
  // Time limit of operations that outlive their request: the setting, 30 minutes unless configured.
  base::Duration opTimeout() const {
    return cfg_->OpTimeout > base::Duration::zero() ? cfg_->OpTimeout : std::chrono::minutes(30);
  }
  // Deadline of a route's Git work in a work copy where the route names no other (the lock wait
  // included), and how long a command of git() may go without progress: the setting, 60 s
  // unless configured.
  base::Duration gitDeadline() const;
  // Time limit of a work copy's push (on request, or one that autopush leaves running in the
  // background) and of any one command of git(): the setting, 2 hours unless configured.
  base::Duration pushTimeout() const;
  // Returns ctx bounded by limit: work that ends with its request, when its client leaves, the
  // limit passes or the service stops (git children with it). Hold it in a cancelOnExit.
  base::Context requestContext(const base::Context& ctx, base::Duration limit) const { return ctx.WithTimeout(limit); }
  // Time limit of one work-copy creation: 10 minutes.
  base::Duration cloneTimeout() const { return std::chrono::minutes(10); }
  // Returns ctx without its cancellation, bounded by cloneTimeout(): a clone that has begun
  // finishes even when its client leaves. Hold it in a cancelOnExit.
  base::Context cloneContext(const base::Context& ctx) const { return ctx.Detached().WithTimeout(cloneTimeout()); }

  // Git.

  // Returns the Git runner of work copies: the member's home, commands in process groups of
  // their own, each ended when it makes no progress for gitDeadline() and bounded as a whole by
  // pushTimeout(), and the credential helper that reads the Gitea token file for clone-base URLs.
  workcopy::Git git() const;
  // As git(), with the caller's name and e-mail as commit identity when the caller has an e-mail.
  workcopy::Git gitFor(const dovrelapi::Caller* caller) const;
  // Returns the Gitea token, trimmed; 502 gitea_failed when the file is unreadable or empty.
  base::Result<std::string> giteaToken() const;
  // Returns the absolute path of the DVC program, or "" when none is found: the configured one (a
  // bare name is looked up on the search path), else dvc in the service's program directory, else
  // dvc on the search path. Looked up afresh on every call.
  std::string dvcBin() const;

  // Each person's own home and sandbox (sandbox.cc).

  // Returns the home of one person: <service home>/.dovrel/homes/<user id in lower case>. Their
  // sessions and runs use it as HOME: their platform token for lab, Claude Code's login,
  // transcripts and settings.
  std::string personHome(std::string_view userID) const;
  // Makes personHome (0700, and .dovrel/homes 0700) when missing and answers it. A user id that
  // is not a plain name (letters, digits, '-' and '_') is 400 invalid_request; a folder that
  // cannot be made is 500 internal_error.
  base::Result<std::string> makePersonHome(std::string_view userID) const;
  // Returns the command-line prefix that runs a person's program in their sandbox (see
  // sandboxPlace), or an empty prefix for the owner when bubblewrap cannot run (logged once).
  // Anyone else is then refused: 503 sandbox_unavailable naming what is missing
  // (details.missing). Inside: the root read-only; the service's home, the team root and the
  // Gitea token file hidden, and place.hidden; the team root's projects, opt and dvc folders
  // read-only; the person's active copies writable (an administrator's: every project folder
  // except the main checkouts, as the file page lets them write); place.home and place.writable
  // writable.
  base::Result<std::vector<std::string>> sandboxFor(const base::Context& ctx, const dovrelapi::Caller& who,
                                                    const sandboxPlace& place) const;
  // The refusal of sandboxFor alone, asked before work that a refusal would waste.
  base::Status sandboxReady(const dovrelapi::Caller& who) const;
  // Hides path in every sandbox from now on: a feature's own state, such as the session socket
  // folder with every holder's socket and holder.json. Safe from any thread.
  void hideFromSandboxes(std::string path);

  // The member's home (home.cc). Each step reads what is there, changes only what is missing or
  // wrong, keeps every other key, and answers its changes as short English texts for the log.

  // Makes the home ready for an unattended Claude Code, one preparation at a time: .claude.json
  // (onboarding done, the projects directory and each trusted directory trusted), the folders
  // .claude, .dovrel, .dovrel/sessions and .talvora, and .claude/settings.json (cleanupPeriodDays
  // at least 36500). Failures are API errors: 500 internal_error "无法准备 <file>。" or
  // "无法创建目录 <dir>。".
  base::Result<std::vector<std::string>> prepareHomeFiles(const std::string& home, const fsperm::Applier& applier,
                                                          const std::vector<std::string>& trusted);
  // The .claude.json step of prepareHomeFiles: a missing file, or one that does not decode (moved
  // aside), is replaced by the template first. Errors are plain.
  base::Result<std::vector<std::string>> ensureClaudeJSON(const std::string& home, const fsperm::Applier& applier,
                                                          const std::vector<std::string>& trusted);
  // The .claude/settings.json step of prepareHomeFiles; the file is written 0600. Errors are plain.
  base::Result<std::vector<std::string>> ensureClaudeSettings(const std::string& home,
                                                              const fsperm::Applier& applier);

 private:
  // Returns the folders to bind read-only so that the programs of the ':' list path stay usable
  // in a sandbox: for each absolute entry the folder above it, or the entry itself where that is
  // a hidden place; never a hidden place itself or one that holds one, nothing in the team root
  // or the persons' homes.
  std::vector<std::string> toolDirs(std::string_view path) const;
  // Registers the configured owner's short name on the platform for the workspace's owner,
  // once per process; failures are logged (the first one only), never returned.
  void registerOwner(const base::Context& ctx, const dovrelapi::Credential& cred, const dovrelapi::Caller& caller);
  // Logs a missing Gitea token file, or one that other accounts may read.
  void checkTokenFile() const;

  const workConfig* cfg_;  // inside the server's configuration, which outlives the service
  workcopy::Layout layout_;
  mutable workcopy::ProjectsCache projects_;
  dovrelapi::Client api_;
  credentialReader credentials_;
  base::Logger log_;
  Lookup env_;
  const base::Clock* clock_;
  mutable std::atomic<bool> unsandboxedWarned_{false};
  mutable std::mutex hiddenMu_;
  std::vector<std::string> hidden_;  // guarded by hiddenMu_
  pathLocks locks_;
  std::mutex homeMu_;  // one home preparation at a time
  std::atomic<bool> ownerRegistered_{false};
  std::atomic<bool> ownerRegisterWarned_{false};
  workspaceCache ws_;
  // vouch's answers not yet taken by their requests' caller checks, by credential (with when).
  std::mutex vouchedMu_;
  std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, base::Result<dovrelapi::Caller>>>
      vouched_;
};

// Returns how an issue maps onto the loaded projects: not managed without a platform project
// ("no_project") or without a project file for it ("project_not_managed"), else managed with the
// project and its code repository.
mapping mapIssue(const workcopy::Projects& projects, const dovrelapi::IssueInfo& issue);

// Returns the one answer for a failed Git command: 502 git_failed, the message what + "。" with
// the tail of Git's standard error in details.stderr, or what + "：" + the error's text when
// Git said nothing; the error is kept as cause. what names the step, without final punctuation.
apiError gitFailed(std::string_view what, const base::Error& err);

// Returns the answer for a wait for a work copy's lock that ended first (its deadline passed, its
// client left): gitFailed of "等待 <path> 上进行中的 Git 操作没有结束".
apiError lockWaitFailed(std::string_view path, const base::Error& err);

// Returns true iff the request is a top-level page load in a browser: a GET or HEAD (by
// X-Forwarded-Method when set) that navigates (Sec-Fetch-Mode) or, without that header, accepts
// text/html. Such a request is sent to a sign-in page rather than refused.
bool isPageLoad(const Request& r);

// Returns true iff path exists, links followed, and is a directory; any error gives false.
bool isDir(std::string_view path);

// Returns the absolute path of program on the search path path (":"-separated, relative entries
// taken from the working directory), or "" when it is not there.
std::string onPath(std::string_view program, std::string_view path);

}  // namespace dovrel::dovreld::core
