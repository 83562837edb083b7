// Package sessions: terminal sessions. The session service (live sessions in their holders, their
// launch, adoption at start, reconciliation with the platform, the detach at shutdown) and the
// route groups over it, one per concern: starting, continuing and ending sessions (one start
// workflow), what the agent is doing (hook reports, the end check), conversations, the browser
// terminal's WebSockets, the Claude Code set-up terminal, the network proxy, pasted images and
// the project list.
//
// The feature is built when the terminal is configured, as one `terminal`. What it needs of other
// features (a new session's work copy and doc space, the runs of the end check, the doc spaces'
// side of hook reports) comes through the interfaces below, which the server gives at
// construction; the home feed, the previews and the context route read it through interfaces of
// their own that the server implements over the service.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/sessions/holder_client.h"
#include "research/cmd/dovreld/sessions/home.h"
#include "research/cmd/dovreld/sessions/live.h"
#include "research/cmd/dovreld/sessions/network.h"
#include "research/cmd/dovreld/sessions/startfiles.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/portown/portown.h"
#include "research/internal/transcript/record.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {


using core::caller;
using core::noInput;
using core::resolved;
using core::routeKit;
using core::routeList;
using core::terminalMember;
using core::waitFunc;

// What sessions ask of other features; the server gives them at construction.

// What the doc spaces learn of a session's hook reports. Until the doc-space feature provides it,
// the reports reach only the display state and the holder.
class spaceActivity {
 public:
  virtual ~spaceActivity() = default;
  // Takes one busy or idle report of a session's agent as the hook sent it (path cleaned).
  virtual void activity(const std::string& sessionID, const std::string& member, const std::string& state,
                        const std::string& event, const std::string& tool, const std::string& path,
                        const std::string& summary) = 0;
};

// The runs of a project as the end check reads them; given only while runs are on.
class sessionRuns {
 public:
  virtual ~sessionRuns() = default;
  // Returns every run of project with its run directory; unreadable manifests are left out.
  virtual std::vector<std::pair<dovrelapi::Manifest, std::string>> listManifests(const std::string& project) const = 0;
  // Returns the live state of a run: "starting", "running", "finished", "lost", ... A local run
  // found finished on disk replaces m by the fresh manifest.
  virtual std::string state(const base::Context& ctx, const std::string& dir, dovrelapi::Manifest& m) const = 0;
};

// Where a new session works: the work copies feature.
class workCopies {
 public:
  virtual ~workCopies() = default;
  // Returns the caller's default work copy of a resolved issue, made when missing.
  virtual base::Result<dovrelapi::WorkCopy> defaultCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                        const resolved& res) = 0;
  // Makes the issue project's doc space ready (and its issue folder); none for an issue of no
  // managed project. Never fails: failures are logged.
  virtual std::optional<workcopy::SpaceSpec> prepareSpace(const base::Context& ctx, const resolved& res) = 0;
};

// The research notes an agent's new session starts with: the lineage feature.
class researchNotes {
 public:
  virtual ~researchNotes() = default;
  // Returns the rendered notes of the thread of issue (empty when the issue is in no thread);
  // the lineage's refusals.
  virtual base::Result<std::string> sessionContext(const base::Context& ctx, const core::caller& c,
                                                   const std::string& issueID) const = 0;
};

// The other features a session service works with. copies is always given; runs, spaces and
// notes are null while their features are off.
struct sessionParts {
  workCopies* copies = nullptr;
  const sessionRuns* runs = nullptr;
  spaceActivity* spaces = nullptr;
  const researchNotes* notes = nullptr;
};

// The display state of one live session, as the home feed reads it.
struct sessionState {
  std::string OwnerID;
  std::string State;
  std::string Reason;
  base::Time Since = base::kZeroTime;
  std::string Msg;
  std::string Tool;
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
  std::optional<base::Time> until;  // none: valid while the key matches
};

// The official Claude Code install script; DOVREL_CLAUDE_INSTALL_URL replaces it (https only).
inline constexpr std::string_view kClaudeInstallURL = "https://claude.ai/install.sh";

// How the service runs, where tests differ from the program: its timings and the launcher of its
// holders (by default `lab session-hold` in units as the settings say).
struct sessionOptions {
  sessionTimings timings;
  std::shared_ptr<launcher> holders;
};

// Which person each Claude Code conversation belongs to: the person of the session that first
// reported it (the oldest session row that lists it). The rows are read from the platform at the
// first question, then every new conversation of a session of this service is tied as it is
// recorded. Safe from any thread.
class conversationTies {
 public:
  // Ties conversation id to the person userID unless it is tied already, in one step, and returns
  // the user id (lower case) of the person it is tied to; a failed read of the rows is the
  // platform's error, answered as mapped.
  base::Result<std::string> claim(const base::Context& ctx, const dovrelapi::Client& api, std::string_view id,
                                  std::string_view userID);
  // Ties id to the person userID unless it is tied already.
  void tie(std::string_view id, std::string_view userID);

 private:
  std::mutex mu_;
  bool loaded_ = false;                           // guarded by mu_
  std::map<std::string, std::string> persons_;    // conversation id -> user id, lower case; guarded by mu_
};

// The spine of the terminal: the live sessions of this process in their holders, the launch of
// holders, the service's background tasks, adoption at start, reconciliation, the shutdown, and
// the checks that every route group shares. The route groups below hold it.
class sessionService {
 public:
  // addr is dovreld's own listen address (sessions call it back); table is the live table the
  // server built before the features that count sessions. Reads no file and starts no task.
  sessionService(const termConfig& cfg, std::string addr, core::workService& core, const talvoraClient& talvora,
                 liveSessions& table, sessionParts parts, base::Logger log, sessionOptions opts = {});
  // Cancels the background tasks (unit stops, end retries) and waits for every task, watch tasks
  // included, so call shutdown() first for running holders.
  ~sessionService();
  sessionService(const sessionService&) = delete;
  sessionService& operator=(const sessionService&) = delete;

  // Settings and parts.
  const termConfig& settings() const { return *cfg_; }
  const sessionTimings& timings() const { return timings_; }
  core::workService& core() const { return *core_; }
  const sessionParts& parts() const { return parts_; }
  const base::Logger& log() const { return log_; }
  base::Time now() const { return core_->now(); }
  // The member's home preparation of session starts.
  const homePrep& home() const { return home_; }
  // The saved network proxy (the owner's, used by every session).
  netSettings& net() { return *net_; }
  // Which person each conversation belongs to.
  conversationTies& conversations() { return conversations_; }
  // Refuses a conversation that belongs to a person other than the session row's: 403 not_owner.
  // One that belongs to nobody yet becomes the row's person's.
  base::Status requireOwnConversation(const base::Context& ctx, const dovrelapi::Session& row, std::string_view id);

  // The live table.
  liveSessions& table() { return *table_; }
  std::shared_ptr<liveSession> get(std::string_view id) const { return table_->get(id); }
  base::Result<reservation> reserve(std::string_view userID) { return table_->reserve(userID); }
  bool addLive(const std::shared_ptr<liveSession>& live, reservation& res) { return table_->addLive(live, res); }

  // Holders (launch.cc).

  // Starts a holder for req: writes holder.json beside its socket, starts its unit and waits
  // (watchBudget) until it answers. Answers the live session, watched by a task of its own; a
  // holder that finished before it answered gives a live session whose end is being recorded.
  // The caller puts it in the table with addLive. Errors are plain errors (no apiError).
  base::Result<std::shared_ptr<liveSession>> launch(const base::Context& ctx, const launchRequest& req);
  // Returns the holder spec of a launch (see holder.json).
  dovrelapi::HolderSpec holderSpec(const std::string& nonce, const std::string& exitFile, const launchRequest& req);
  // Returns the environment of a session's agent as NAME=value entries, in order; HOME is home,
  // the person's own (the service's when empty). Built whole here: nothing of dovreld's own
  // environment passes but PATH and TMPDIR.
  std::vector<std::string> sessionEnv(const std::string& home, const std::string& member, const std::string& id,
                                      const std::string& renderer,
                                      const std::string& project, const std::string& workDir) const;
  // Returns the proxy part of a session's environment (the saved proxy, else dovreld's own).
  std::vector<std::string> proxyEnv() const;
  // Returns the folder of a session's files in the member's home: <HOME>/.dovrel/sessions/<id lc>.
  std::string sessionDir(const std::string& member, const std::string& id) const;
  // Returns a live session made from a holder's status (a launch or an adoption), watched through
  // watch (none for a holder that already finished).
  std::shared_ptr<liveSession> newLive(const dovrelapi::HolderStatus& st, const std::string& socket,
                                       const std::string& exitFile, base::Duration idleLimit, bool setup,
                                       std::shared_ptr<holderConn> watch);
  // Stops a holder's unit (unitStop of its own); a failure is logged.
  void stopUnit(const std::string& unit);
  // Removes the folder of a holder's socket with everything in it (not the socket dir itself).
  void removeSocketDir(const std::string& socket);
  // Keeps the row's last activity current; failures are logged only.
  void touch(const std::string& id);
  // Records the end of session id on its row in the background after a failed patch: retried
  // after endRetryFirst, then at doubling intervals up to endRetryMax (on the service's clock),
  // until the platform takes it (the exit file is then removed), the row is gone (404), a newer
  // holder of the session is live, or the service ends.
  void recordEndLater(const std::string& id, const std::string& reason, const std::string& exitFile);
  // Runs fn on a task of its own that the service waits for when it is destroyed (on this
  // thread when no thread can be started).
  void spawn(std::function<void()> fn);
  // Counts one more running task until the answered token is dropped: work that waits on the
  // event loops instead of a thread of its own.
  std::shared_ptr<void> holdTask();
  // The service's background context: ends when the service is destroyed.
  const base::Context& background() const { return bg_; }

  // Claude Code (claude.cc).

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

  // Rows (records.cc).

  // Returns the platform row of session id in the caller's workspace. An id that is no UUID (no
  // platform call), a missing row and a row of another workspace are 404 not_found; other
  // failures as serverError answers them.
  base::Result<dovrelapi::Session> loadSession(const base::Context& ctx, const dovrelapi::Caller& caller,
                                               std::string_view id) const;
  // Passes the member who owns the session (user ids compared ignoring case); else 403 not_owner.
  static base::Status requireSessionOwner(const dovrelapi::Caller& caller, const dovrelapi::Session& session);
  // The caller's own running session named by the path's id, for the hook and upload routes:
  // its row and its live session.
  struct ownRunning {
    dovrelapi::Session row;
    std::shared_ptr<liveSession> live;
  };
  // Checks the caller (a member in person), the row and its owner, then answers 409
  // session_not_running when no holder of the session runs here.
  base::Result<ownRunning> runningOwnSession(Request& r);
  // Returns true iff the member's home holds a transcript of the Claude Code conversation
  // claudeID (a UUID): <HOME>/.claude/projects/*/<claudeID>.jsonl.
  bool transcriptExists(const std::string& home, std::string_view claudeID) const;
  // Returns the record of a session's conversations: every conversation id of the row, the
  // messages after since within budget bytes.
  transcript::Record readRecord(const dovrelapi::Session& row, int64_t since, int64_t budget) const;

  // Restart (adopt.cc).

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
  // Starts the start-up reconciliation task: passes retried every retryEvery (on the service's
  // clock) until one succeeds, retryFor has passed or loops ends. Answers a function that waits
  // for the task.
  waitFunc startReconcile(const base::Context& loops);
  // Refuses new sessions and detaches every live session (their holders keep running), waiting at
  // most detachWait in all for their browser clients to go.
  void shutdown();

  // What others read (state.cc, holders.cc).

  // Returns the running sessions (setup terminal left out) with their display states, newest
  // first.
  std::vector<sessionStateRow> states() const;
  // Returns the display states of the live sessions that have one, keyed by lower-cased id.
  std::map<std::string, sessionState> sessionStates() const;
  // Returns the id of the running live session that a process holding a port lies in (its
  // holder's unit, or a process below the holder), or none. The port previews serve only such
  // ports; finder gives the process's parents with their start times.
  std::optional<std::string> sessionOfHolder(const portown::Holder& holder, const portown::Finder& finder) const;

  // Set-up terminals (setup.cc). Their one-time keys live here, read and cleared under one lock.

  // Returns the running set-up terminal of the member with this user id (any case), or null.
  std::shared_ptr<liveSession> setupFor(std::string_view userID) const;
  // Returns the running set-up terminal that holds key (compared in constant time), or null.
  std::shared_ptr<liveSession> setupByKey(std::string_view key) const;
  // Returns the key of set-up terminal id ("" once used or for no such terminal).
  std::string setupKeyOf(std::string_view id) const;
  // Forgets the key of set-up terminal id: one save per key.
  void forgetSetupKey(std::string_view id);

 private:
  const termConfig* cfg_;
  std::string addr_;  // dovreld's listen address
  core::workService* core_;
  liveSessions* table_;
  sessionParts parts_;
  base::Logger log_;
  sessionTimings timings_;
  std::shared_ptr<launcher> launcher_;
  std::unique_ptr<netSettings> net_;
  conversationTies conversations_;
  std::string installURL_;  // the official Claude Code install script

  mutable std::mutex setupMu_;
  std::map<std::string, std::string> setupKeys_;  // by lower-cased terminal id; guarded by setupMu_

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

  friend class setupTerminal;  // reads the install script's address
};

// core::terminalMember, and the member's home must exist (422 home_missing).
base::Result<caller> memberAtHome(core::workService& core, const Request& r);

// The inputs of the session routes.
struct createIn {  // POST /dovrel/api/sessions
  static constexpr bool kFromBody = true;
  std::string issue;
  std::string work_copy_id;
  std::string renderer;
};
struct continueIn {  // POST /dovrel/api/sessions/{id}/continue
  static constexpr bool kFromBody = true;
  std::string id;  // from the path
  std::string renderer;
};
struct sessionIn {  // a session named by the path
  std::string id;
};
struct messagesIn {  // GET /dovrel/api/sessions/{id}/messages
  std::string id;
  std::string since;
  std::string limit;
};
struct netIn {  // PUT /dovrel/api/settings/network
  static constexpr bool kFromBody = true;
  std::string proxy;
  std::string password;
};
// The session context for the agent's hooks: {"text"}.
struct contextAnswer {
  std::string text;
};
const base::Record& recordOf(const createIn*);
const base::Record& recordOf(const continueIn*);
const base::Record& recordOf(const sessionIn*);
const base::Record& recordOf(const messagesIn*);
const base::Record& recordOf(const netIn*);
const base::Record& recordOf(const contextAnswer*);

// Create, continue, end, get and list: the start of a session, one workflow for a new session
// and a continued one (start.cc, state.cc).
class sessionStarts {
 public:
  explicit sessionStarts(sessionService& s) : s_(&s) {}

  base::Result<core::reply> handleCreate(const base::Context& ctx, const caller& c, const createIn& in);
  base::Result<core::reply> handleContinue(const base::Context& ctx, const caller& c, const continueIn& in);
  base::Result<core::reply> handleEnd(const base::Context& ctx, const caller& c, const sessionIn& in);
  base::Result<core::reply> handleGet(const base::Context& ctx, const caller& c, const sessionIn& in);
  base::Result<core::reply> handleList(const base::Context& ctx, const caller& c, const noInput& in);

  // What a start is: everything the workflow needs, decided by create or continue.
  struct startPlan {
    const caller* who = nullptr;    // the member, as the route checked it
    const resolved* res = nullptr;  // the issue and its project, resolved with the caller
    std::string project;            // the session's project
    placement place;                // where Claude Code starts
    std::string claudeID;           // the conversation to start or resume
    bool resume = false;
    std::string renderer;
    bool locked = false;            // the caller holds the session's lock already
    // Makes or updates the session's row, once the member's home is ready.
    std::function<base::Result<dovrelapi::Session>(const base::Context&)> row;
  };
  // The start workflow: a place under the session limit, the member's home, the row, the doc
  // space, the session's files, the holder, the live table, and the wait for the agent. A failure
  // after the row exists marks it ended (start_failed).
  base::Result<std::pair<dovrelapi::Session, std::shared_ptr<liveSession>>> startSession(const base::Context& ctx,
                                                                                           startPlan plan);

 private:
  // Placement of a new session: in the named work copy of the caller (active, of the resolved
  // issue, owned), in the caller's default work copy of the issue (made when missing), and at a
  // registered copy's checked directory.
  base::Result<placement> placeInWorkCopy(const base::Context& ctx, const resolved& res, std::string_view id) const;
  base::Result<placement> placeAt(const dovrelapi::WorkCopy& copy) const;
  // Returns the active work copy of the caller's workspace whose directory is dir, or none.
  std::optional<dovrelapi::WorkCopy> workCopyAt(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                const std::string& dir) const;
  // Writes the session's files, launches its holder, puts it in the table with res and waits
  // until the agent started. A failure before the holder runs marks the row ended.
  base::Result<std::shared_ptr<liveSession>> launchAndWait(const base::Context& ctx, reservation& res,
                                                           const dovrelapi::Session& row,
                                                           const templates::SessionData& data, launchRequest req);

  sessionService* s_;
  // Serialises create, continue and end of one session, by the lower-cased session id.
  core::pathLocks locks_;
};

// What the agent of a running session is doing: the hooks' busy and idle reports, and the check
// of what ending the session now would interrupt (activity.cc).
class sessionActivity {
 public:
  explicit sessionActivity(sessionService& s) : s_(&s) {}

  // The activity report comes in only for a session that runs here: that is checked before the
  // body is read.
  Answer handleActivity(Request& r);
  base::Result<core::reply> handleEndCheck(const base::Context& ctx, const caller& c, const sessionIn& in);

  // The end check's parts. activeRuns: the runs of the row's session that are starting or
  // running, oldest first. terminalQuiet: whether the terminal and the hooks have been quiet
  // for busyQuiet (answers the quiet time). terminalStill: whether neither moves over busyWatch
  // while the holder reports busy.
  std::vector<dovrelapi::Run> activeRuns(const base::Context& ctx, const dovrelapi::Session& row) const;
  std::pair<base::Duration, bool> terminalQuiet(const liveSession& live, const dovrelapi::HolderWork& work) const;
  bool terminalStill(const base::Context& ctx, const liveSession& live) const;

 private:
  sessionService* s_;
};

// The agent's conversations: the hook that reports a new conversation id, the messages of a
// session's record, and the session context of the agent's hooks (records.cc).
class sessionRecords {
 public:
  explicit sessionRecords(sessionService& s) : s_(&s) {}

  // Reported only for a session that runs here: checked before the body is read.
  Answer handleClaudeSession(Request& r);
  base::Result<core::reply> handleMessages(const base::Context& ctx, const caller& c, const messagesIn& in);
  base::Result<contextAnswer> handleSessionContext(const base::Context& ctx, const caller& c, const sessionIn& in);

 private:
  sessionService* s_;
};

// The browser terminal of a session and of the set-up terminal: the caller checks before the
// upgrade, then the relay (terminal_route.cc, terminal.h).
class terminalRoutes {
 public:
  explicit terminalRoutes(sessionService& s) : s_(&s) {}

  void handleSessionWS(Request& r, ResponseWriter& w);
  void handleSetupWS(Request& r, ResponseWriter& w);

 private:
  // The caller of a terminal route, checked up to whoami: credential, an allowed Origin for
  // cookie callers, no agents.
  base::Result<dovrelapi::Caller> terminalCaller(Request& r);
  // The session's row and its owner, then the running live session (409 session_not_running).
  base::Result<std::shared_ptr<liveSession>> authorizeAttach(Request& r);
  // The caller's own set-up terminal of the path's id (409 session_not_running once it ended,
  // 404 not_found for any other id).
  base::Result<std::shared_ptr<liveSession>> authorizeSetupAttach(Request& r);
  // Upgrades an authorised request and serves the browser terminal of live until it leaves; key
  // names the id in the log line of a failed upgrade.
  void relay(const std::shared_ptr<liveSession>& live, std::string_view key, Request& r, ResponseWriter& w);

  sessionService* s_;
};

// The Claude Code set-up terminal: a terminal without a platform row whose program is the
// embedded install script, one per member at a time (setup.cc).
class setupTerminal {
 public:
  explicit setupTerminal(sessionService& s) : s_(&s) {}

  base::Result<core::reply> handleClaudeSetup(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<core::reply> handleClaudeSetupTerminal(const base::Context& ctx, const caller& c, const noInput& in);
  // Starts a set-up terminal for the caller (its own place under the session limit).
  base::Result<std::shared_ptr<liveSession>> startSetup(const base::Context& ctx, const dovrelapi::Caller& caller);

 private:
  sessionService* s_;
  std::mutex startMu_;  // starts one at a time, so a member never gets two
};

// The one network proxy of every session: the settings page and the set-up terminal's save
// (network.cc).
class networkRoutes {
 public:
  explicit networkRoutes(sessionService& s) : s_(&s) {}

  base::Result<core::reply> handleNetSettings(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<core::reply> handlePutNetSettings(const base::Context& ctx, const caller& c, const netIn& in);
  // Only the set-up terminal's key may save here: that is checked before the body is read.
  Answer handleSetupProxy(Request& r);

 private:
  sessionService* s_;
};

// Images pasted into a session's browser terminal (paste.cc).
class pasteRoute {
 public:
  explicit pasteRoute(sessionService& s) : s_(&s) {}

  // The body is an image (multipart or whole), not JSON.
  Answer handleUpload(Request& r);

 private:
  sessionService* s_;
};

// The projects a member may start a session in (projects.cc).
class projectRoute {
 public:
  explicit projectRoute(sessionService& s) : s_(&s) {}

  base::Result<core::reply> handleProjects(const base::Context& ctx, const caller& c, const noInput& in);

 private:
  sessionService* s_;
};

// The terminal feature as the server builds it: the service and its route groups.
class terminal {
 public:
  terminal(const termConfig& cfg, std::string addr, core::workService& core, const talvoraClient& talvora,
           liveSessions& table, sessionParts parts, base::Logger log, sessionOptions opts = {})
      : service(cfg, std::move(addr), core, talvora, table, parts, std::move(log), std::move(opts)),
        starts(service),
        activity(service),
        records(service),
        relay(service),
        setup(service),
        network(service),
        paste(service),
        projects(service) {}

  sessionService service;
  sessionStarts starts;
  sessionActivity activity;
  sessionRecords records;
  terminalRoutes relay;
  setupTerminal setup;
  networkRoutes network;
  pasteRoute paste;
  projectRoute projects;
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

// Returns the routes of sessions, set-up, network settings and projects; t is null while the
// terminal is off.
routeList routes(const routeKit& k, terminal* t);

}  // namespace dovrel::dovreld::sessions
