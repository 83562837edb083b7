// Terminal sessions: the session service (live sessions in their holders, adoption at start,
// reconciliation with the platform, the detach at shutdown), the browser terminal's WebSockets,
// Claude Code set-up, the network settings and the project list for new sessions.
//
// The session service is built when the terminal is configured. It reads runs through the run
// service when runs are on; the home feed reads its live states through stateSource.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/sessions/holder_client.h"
#include "research/cmd/dovreld/sessions/home.h"
#include "research/cmd/dovreld/sessions/live.h"
#include "research/cmd/dovreld/sessions/startfiles.h"
#include "research/cmd/dovreld/sessions/network.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/portown/portown.h"
#include "research/internal/transcript/record.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {


// The display state of one live session, as the home feed reads it.
struct sessionState {
  std::string OwnerID;
  std::string State;
  std::string Reason;
  base::Time Since = base::kZeroTime;
  std::string Msg;
  std::string Tool;
};

// What the home feed reads of the live sessions.
class stateSource {
 public:
  virtual ~stateSource() = default;
  // Returns the states of the live sessions keyed by the lower-cased session id.
  virtual std::map<std::string, sessionState> sessionStates() const = 0;
};

// One running session as the session list and the home feed see it.
struct sessionStateRow {
  std::string id;
  std::string ownerID;
  std::string claudeSessionID;
  base::Time startedAt = base::kZeroTime;
  base::Time activityAt = base::kZeroTime;
  std::string state;  // "" without a display state
  std::string kind;
  std::optional<int64_t> progress;
  std::string title;
  std::string msg;
  std::string tool;
  base::Time since = base::kZeroTime;  // the zero time without a display state

  // Returns id, owner_id, claude_session_id (when set), started_at, activity_at, state, kind,
  // progress, title, msg, tool (each when set) and since; times in UTC.
  JSON toJSON() const;
};

// What the doc spaces learn of a session's hook reports. The doc-space feature provides it; until
// it does, the reports reach only the display state and the holder.
class spaceActivity {
 public:
  virtual ~spaceActivity() = default;
  // Takes one busy or idle report of a session's agent as the hook sent it (path cleaned).
  virtual void activity(const std::string& sessionID, const std::string& member, const std::string& state,
                        const std::string& event, const std::string& tool, const std::string& path,
                        const std::string& summary) = 0;
};

// The runs of a project as the end check reads them. The run feature provides it; without it the
// end check lists no runs.
class sessionRuns {
 public:
  virtual ~sessionRuns() = default;
  // Returns every run of project with its run directory; unreadable manifests are left out.
  virtual std::vector<std::pair<dovrelapi::Manifest, std::string>> listManifests(const std::string& project) = 0;
  // Returns the live state of a run: "starting", "running", "finished", "lost", ...
  virtual std::string state(const base::Context& ctx, const std::string& dir, const dovrelapi::Manifest& m) = 0;
};

// The fixed durations of sessions. They are not settings of the service; tests shorten them.
struct sessionTimings {
  base::Duration endWait = std::chrono::seconds(5);        // holder's end wait; end_wait_ms
  base::Duration shutdownWait = std::chrono::seconds(2);   // stops refused by the table; shutdown_wait_ms
  base::Duration startGrace = std::chrono::milliseconds(500);  // start_grace_ms
  base::Duration touchEvery = std::chrono::minutes(5);     // least time between two row touches
  base::Duration repaintDelay = std::chrono::milliseconds(50);  // repaint_delay_ms
  base::Duration pingTimeout = std::chrono::seconds(120);  // browser terminal read deadline
  base::Duration pingEvery = std::chrono::seconds(30);     // browser terminal pings
  base::Duration nudgeWindow = std::chrono::seconds(2);    // nudge_window_ms
  base::Duration groupWait = std::chrono::seconds(1);      // group_wait_ms; part of stop's bound
  base::Duration retryEvery = std::chrono::seconds(10);    // start-up reconciliation retry
  base::Duration retryFor = std::chrono::minutes(10);      // start-up reconciliation give-up
  base::Duration detachWait = std::chrono::seconds(2);     // shutdown's wait for browser clients
  base::Duration busyQuiet = std::chrono::seconds(15);     // end check
  base::Duration busySettle = std::chrono::milliseconds(500);
  base::Duration busyWatch = std::chrono::seconds(2);
  base::Duration busyPoll = std::chrono::milliseconds(250);
  base::Duration flowTick = std::chrono::seconds(1);       // terminal flow control tick
  // Limits of the launch and the end record.
  base::Duration watchBudget = std::chrono::seconds(5);    // a new holder must answer within this
  base::Duration unitStop = std::chrono::seconds(90);      // one stop of a holder's unit
  base::Duration patchLimit = std::chrono::seconds(15);    // one end patch or touch of the row
  base::Duration endRetryFirst = std::chrono::seconds(5);  // first wait before a failed end patch is retried
  base::Duration endRetryMax = std::chrono::minutes(5);    // the wait doubles up to this
  base::Duration versionLimit = std::chrono::seconds(10);  // claude --version
  base::Duration versionRetry = std::chrono::seconds(60);  // an unknown version is read again after this
};

// The Claude Code version cache entry of one program file.
struct claudeVersion {
  int ver[3] = {0, 0, 0};
  std::optional<std::chrono::steady_clock::time_point> until;  // none: valid while the key matches
};

// The official Claude Code install script; DOVREL_CLAUDE_INSTALL_URL replaces it (https only).
inline constexpr std::string_view kClaudeInstallURL = "https://claude.ai/install.sh";

class sessionService final : public stateSource {
 public:
  // addr is dovreld's own listen address (sessions call it back); table is the live table the
  // server built for the work-copy service; runs is the run service, or null while runs are off.
  // Builds the unit runner of holders from the terminal and unit settings; reads no file and
  // starts no task.
  sessionService(const termConfig& cfg, std::string addr, workcopies::workService& work, const talvoraClient& talvora,
                 liveSessions& table, runs::runService* runs, base::Logger log);
  // Cancels the background tasks (unit stops, end retries) and waits for every task, watch tasks
  // included, so call shutdown() first for running holders.
  ~sessionService() override;
  sessionService(const sessionService&) = delete;
  sessionService& operator=(const sessionService&) = delete;

  // The live table (get, all, runningFor, reserve, addLive, removeLive).
  liveSessions& table() { return *table_; }
  std::shared_ptr<liveSession> get(std::string_view id) const { return table_->get(id); }
  base::Result<reservation> reserve(std::string_view userID) { return table_->reserve(userID); }
  bool addLive(const std::shared_ptr<liveSession>& live, reservation& res) { return table_->addLive(live, res); }
  void removeLive(const std::shared_ptr<liveSession>& live) { table_->removeLive(live); }

  // Starts a holder for req: writes holder.json beside its socket, starts its unit and waits
  // (watchBudget) until it answers. Answers the live session, watched by a task of its own; a
  // holder that finished before it answered gives a live session whose end is being recorded.
  // The caller puts it in the table with addLive. Errors are plain errors (no apiError).
  base::Result<std::shared_ptr<liveSession>> launch(const base::Context& ctx, const launchRequest& req);
  // Returns the holder spec of a launch (see holder.json).
  dovrelapi::HolderSpec holderSpec(const std::string& nonce, const std::string& exitFile, const launchRequest& req);
  // Returns the environment of a session's agent as NAME=value entries, in order.
  std::vector<std::string> sessionEnv(const std::string& member, const std::string& id, const std::string& renderer,
                                      const std::string& project, const std::string& workDir) const;
  // Returns the proxy part of a session's environment (the saved proxy, else dovreld's own).
  std::vector<std::string> proxyEnv() const;
  // The saved network proxy.
  netSettings& net() { return *net_; }
  // Returns the folder of a session's files in the member's home: <HOME>/.dovrel/sessions/<id lc>.
  std::string sessionDir(const std::string& member, const std::string& id) const;
  // Returns a live session made from a holder's status (a launch or an adoption).
  std::shared_ptr<liveSession> newLive(const dovrelapi::HolderStatus& st, const std::string& socket,
                                       const std::string& exitFile, base::Duration idleLimit);
  // Stops a holder's unit (unitStop of its own); a failure is logged.
  void stopUnit(const std::string& unit);
  // Removes the folder of a holder's socket with everything in it (not the socket dir itself).
  void removeSocketDir(const std::string& socket);
  // Keeps the row's last activity current; failures are logged only.
  void touch(const std::string& id);
  // Records the end of session id on its row in the background after a failed patch: retried
  // after endRetryFirst, then at doubling intervals up to endRetryMax, until the platform takes
  // it (the exit file is then removed), the row is gone (404), a newer holder of the session is
  // live, or the service ends.
  void recordEndLater(const std::string& id, const std::string& reason, const std::string& exitFile);
  // Runs fn on a task of its own that the service waits for when it is destroyed (on this
  // thread when no thread can be started).
  void spawn(std::function<void()> fn);
  // The service's background context: ends when the service is destroyed.
  const base::Context& background() const { return bg_; }

  // Claude Code.

  // Returns the Claude Code program: the configured one when executable, else the first
  // executable "claude" on dovreld's PATH (absolute entries) or in <HOME>/.local/bin, which then
  // replaces the configured one. nullopt when none is found.
  std::optional<std::string> claudePath();
  // Returns claudePath(), or the configured program when none is found.
  std::string claudeBin();
  // Passes when Claude Code is found; else 409 claude_missing.
  base::Status requireClaude();
  // Returns true iff the installed Claude Code is known to be at least major.minor.patch. The
  // version is read with --version once per program file (path, size, modification time); an
  // unreadable one is read again after versionRetry.
  bool claudeAtLeast(int major, int minor, int patch);

  // Callers and rows.

  // Returns the caller (credential, then the platform's whoami, acting as the served member);
  // agents are refused with 403 agent_not_supported.
  base::Result<dovrelapi::Caller> authenticate(Request& r) const;
  // Returns the platform row of session id in the caller's workspace. An id that is no UUID (no
  // platform call), a missing row and a row of another workspace are 404 not_found; other
  // failures as serverError answers them.
  base::Result<dovrelapi::Session> loadSession(const base::Context& ctx, const dovrelapi::Caller& caller,
                                               std::string_view id) const;
  // Passes a member (authenticate) whose home directory exists (422 home_missing otherwise).
  base::Status authenticateMember(Request& r) const;
  // Returns the running set-up terminal that holds key (compared in constant time), or null.
  std::shared_ptr<liveSession> setupByKey(std::string_view key) const;
  // Returns the running set-up terminal of the member with this user id (any case), or null.
  std::shared_ptr<liveSession> setupFor(std::string_view userID) const;
  // Starts a set-up terminal for the caller (its own place under the session limit).
  base::Result<std::shared_ptr<liveSession>> startSetup(Request& r, const dovrelapi::Caller& caller);
  // The caller's own running session named by the path's id, for the hook and upload routes:
  // its row and its live session.
  struct ownRunning {
    dovrelapi::Session row;
    std::shared_ptr<liveSession> live;
  };
  // Checks the caller, the row and its owner, then answers 409 session_not_running when no holder
  // of the session runs here.
  base::Result<ownRunning> runningOwnSession(Request& r);
  // Passes the member who owns the session (user ids compared ignoring case); else 403 not_owner.
  static base::Status requireSessionOwner(const dovrelapi::Caller& caller, const dovrelapi::Session& session);
  // Returns the record of a session's conversations (readRecord): every conversation id of the
  // row, the messages after since within budget bytes.
  transcript::Record readRecord(const dovrelapi::Session& row, int64_t since, int64_t budget) const;

  // Settings and seams.
  const termConfig& settings() const { return *cfg_; }
  const sessionTimings& timings() const { return timings_; }
  workcopies::workService& work() { return *work_; }
  const base::Logger& log() const { return log_; }
  base::Time now() const { return now_(); }
  // Replaces the timings, the clock, the launcher or dovreld's PATH; tests only, before use.
  void setTimings(const sessionTimings& t) { timings_ = t; }
  void setClock(std::function<base::Time()> now) { now_ = std::move(now); }
  void setLauncher(std::unique_ptr<launcher> l) { launcher_ = std::move(l); }
  void setSearchPath(std::string path) { claudeSearchPath_ = std::move(path); }
  // Gives the doc spaces' and the runs' sides of the activity route and the end check; those
  // features set them when they are built, tests at will, before use.
  void setSpaces(spaceActivity* s) { spaces_ = s; }
  void setRunSource(sessionRuns* r) { runSource_ = r; }
  // Replaces what the service reads of dovreld's environment (proxy variables); tests only.
  void setEnv(envLookup env) { env_ = std::move(env); }
  // Replaces the address of the official Claude Code install script; tests only.
  void setInstallURL(std::string url) { installURL_ = std::move(url); }

  // Session starts (start.cc).

  // Returns true iff the member's home holds a transcript of the Claude Code conversation
  // claudeID (a UUID): <HOME>/.claude/projects/*/<claudeID>.jsonl.
  bool transcriptExists(std::string_view member, std::string_view claudeID) const;
  // The member's home preparation of session starts.
  const homePrep& home() const { return home_; }

  // Takes over the holders still running from an earlier dovreld: every holder of this service
  // found in the socket directory joins the live table, sockets of holders that are gone are
  // removed (with their folder only when it is named <uuid>-<8 hex>), stale holder folders of
  // that name too; everything else is left alone. Never fails; logs.
  void adopt();
  // Watches one holder that answered its status and puts it in the live table; false when it
  // cannot be watched. Of two holders of one session the older is stopped.
  bool adoptOne(const std::string& socket, const dovrelapi::HolderSpec& spec);
  // Returns the spec of a holder that belongs to this service: protocol 1, a session UUID, a
  // valid member, this workspace (once known), and its holder.json naming this nonce, this socket
  // and a directory below <team root>/projects/.
  std::optional<dovrelapi::HolderSpec> ownedHolder(const dovrelapi::HolderStatus& st, const std::string& socket) const;
  // Returns true iff a platform row belongs to this service: its workspace once known, else a
  // start directory below <team root>/projects/.
  bool ours(const dovrelapi::Session& row) const;
  // Ends, on the platform, the running rows of this service's sessions that have no holder here
  // and did not end here, with the reason of their exit file (else service_restart). One pass.
  base::Status reconcile(const base::Context& ctx);
  // Starts the start-up reconciliation task: passes retried every retryEvery until one succeeds,
  // retryFor has passed or loops ends. Answers a function that waits for the task.
  waitFunc startReconcile(const base::Context& loops);
  // Refuses new sessions and detaches every live session (their holders keep running), waiting at
  // most detachWait in all for their browser clients to go.
  void shutdown();

  // Returns the running sessions (setup terminal left out) with their display states, newest
  // first.
  std::vector<sessionStateRow> states() const;
  std::map<std::string, sessionState> sessionStates() const override;

  // The end check's parts. activeRuns: the runs of the row's session that are starting or
  // running, oldest first. terminalQuiet: whether the terminal and the hooks have been quiet
  // for busyQuiet (answers the quiet time). terminalStill: whether neither moves over busyWatch
  // while the holder reports busy.
  std::vector<dovrelapi::Run> activeRuns(const base::Context& ctx, const dovrelapi::Session& row);
  std::pair<base::Duration, bool> terminalQuiet(const liveSession& live, const dovrelapi::HolderWork& work) const;
  bool terminalStill(const base::Context& ctx, const liveSession& live) const;

  // Returns the id of the running live session that a process holding a port lies in (its
  // holder's unit, or a process below the holder), or none. The port previews serve only such
  // ports; finder gives the process's parents with their start times.
  std::optional<std::string> sessionOfHolder(const portown::Holder& holder, const portown::Finder& finder) const;

  // Route handlers.
  Answer handleCreate(Request& r);
  Answer handleList(Request& r);
  Answer handleClaudeSetup(Request& r);
  Answer handleClaudeSetupTerminal(Request& r);
  Answer handleSetupProxy(Request& r);
  Answer handleNetSettings(Request& r);
  Answer handlePutNetSettings(Request& r);
  Answer handleGet(Request& r);
  Answer handleContinue(Request& r);
  Answer handleEnd(Request& r);
  Answer handleClaudeSession(Request& r);
  Answer handleActivity(Request& r);
  Answer handleEndCheck(Request& r);
  Answer handleSessionContext(Request& r);
  Answer handleMessages(Request& r);
  Answer handleProjects(Request& r);
  Answer handleUpload(Request& r);
  // The browser terminal of a session and of the set-up terminal (WebSocket upgrades).
  void handleSessionWS(Request& r, ResponseWriter& w);
  void handleSetupWS(Request& r, ResponseWriter& w);

 private:
  // Placement of a new session (start.cc): in the named work copy of the caller (active, of the
  // resolved issue, owned), in the caller's default work copy of the issue (made when missing),
  // and at a registered copy's checked directory.
  base::Result<placement> placeInWorkCopy(const base::Context& ctx, const workcopies::resolved& res,
                                          std::string_view id) const;
  base::Result<placement> placeInDefaultWorkCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                 const workcopies::resolved& res);
  base::Result<placement> placeAt(const dovrelapi::WorkCopy& copy) const;
  // Adds the issue project's doc space, made ready, to the placement; never fails.
  void addSpace(const base::Context& ctx, const workcopies::resolved& res, placement& place);
  // Returns the active work copy of the caller's workspace whose directory is dir, or none.
  std::optional<dovrelapi::WorkCopy> workCopyAt(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                const std::string& dir) const;
  // The start path of create and continue: writes the session's files, launches its holder,
  // puts it in the live table with res and waits until the agent started. A failure before the
  // holder runs marks the row ended (start_failed).
  base::Result<std::shared_ptr<liveSession>> start(const base::Context& ctx, reservation& res,
                                                   const dovrelapi::Session& row, const templates::SessionData& data,
                                                   launchRequest req);
  // The caller check of the browser terminal, before the upgrade: the credential, an allowed
  // Origin for cookie callers, the caller (no agents), the session's row and its owner, then the
  // running live session (409 session_not_running).
  base::Result<std::shared_ptr<liveSession>> authorizeAttach(Request& r);
  // The caller check of the set-up terminal's browser terminal: the same credential, Origin and
  // caller checks, then the caller's own set-up terminal of the path's id (409
  // session_not_running once it ended, 404 not_found for any other id).
  base::Result<std::shared_ptr<liveSession>> authorizeSetupAttach(Request& r);
  // The caller of a terminal route, checked up to whoami: credential, an allowed Origin for
  // cookie callers, no agents.
  base::Result<dovrelapi::Caller> terminalCaller(Request& r);
  // Upgrades an authorised request and serves the browser terminal of live until it leaves; key
  // names the id in the log line of a failed upgrade.
  void relay(const std::shared_ptr<liveSession>& live, std::string_view key, Request& r, ResponseWriter& w);

  const termConfig* cfg_;
  std::string addr_;  // dovreld's listen address
  workcopies::workService* work_;
  const talvoraClient* talvora_;
  liveSessions* table_;
  runs::runService* runs_;  // null while runs are off
  base::Logger log_;
  std::function<base::Time()> now_;
  sessionTimings timings_;
  std::unique_ptr<launcher> launcher_;
  std::string claudeSearchPath_;  // dovreld's PATH when the service was built
  spaceActivity* spaces_ = nullptr;   // null until the doc spaces provide it
  sessionRuns* runSource_ = nullptr;  // null until the runs provide it
  envLookup env_;                 // dovreld's environment
  std::unique_ptr<netSettings> net_;
  std::string installURL_;        // the official Claude Code install script
  // Guards the setup keys of live sessions (read and cleared only under it) and makes the start of
  // a member's set-up terminal one at a time.
  mutable std::mutex setupMu_;
  std::mutex setupStartMu_;

  std::mutex claudeMu_;
  std::string claudeBin_;                          // guarded by claudeMu_
  std::map<std::string, claudeVersion> claudeVer_;  // guarded by claudeMu_

  // Background tasks: bg_ ends with the service; tasks_ counts the running ones.
  base::Context bg_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int64_t tasks_ = 0;  // guarded by tasksMu_
  std::vector<std::weak_ptr<liveSession>> made_;  // guarded by tasksMu_: detached at destruction

  homePrep home_;
  // Serialises create, continue and end of one session, by the lower-cased session id.
  workcopies::pathLocks locks_;
};

// Returns the answer of GET /dovrel/api/projects for the team's projects: {"projects": [{name,
// talvora_project_id, title, subprojects}]}. A project that names its platform project by a UUID
// answers it lower-cased as talvora_project_id and its own name as title; one that names it by
// title answers an empty id and that title.
JSON projectList(const workcopy::Projects& projects);

// Returns the answer of GET /dovrel/api/sessions/{id}/messages: {"session_id", "segments",
// "messages" (the record's JSON texts as they are), "running", "truncated"}.
JSON messagesBody(std::string_view sessionID, const transcript::Record& record, bool running);

// Returns the embedded install script of the set-up terminal.
std::string_view setupScript();
// Returns a set-up terminal's key: 32 lower-case hex digits of 16 random bytes.
std::string newSetupKey();
// Returns the answer of a set-up terminal's start: {"id", "ws"}.
JSON claudeSetupTerminal(const std::string& id);

// Returns the routes of sessions, set-up, network settings and projects; s is null while the
// terminal is off.
routeList routes(const routeKit& k, sessionService* s);

}  // namespace dovrel::dovreld::sessions
