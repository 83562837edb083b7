// Live sessions: the holders this dovreld watches, the table they live in, and the places that
// starts in progress reserve under the per-member session limit.
//
// A liveSession is dovreld's record of one running holder. It is made by launch (a new holder)
// or by adoption (a holder left by an earlier dovreld), sits in the live table from addLive until
// its finish calls removeLive, and ends in one of two ways: finished (the end is recorded on the
// platform row and the holder's folder removed) or detached (dovreld stops; the holder keeps
// running and no end is recorded).
//
// Locks: the table's mutex comes before a live session's mu; neither is held across a socket,
// platform or file operation. A browser client's own locks come after the session's mu.
#pragma once

#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/event.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/sessions/holder_client.h"
#include "research/internal/dovrelapi/holder.h"
#include "research/internal/dovrelapi/session.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {

class sessionService;
class liveSessions;

// A browser terminal attached to a live session, as the session sees it. The browser terminal
// implements it; the live session only counts its clients and lets them go when it detaches.
class sessionClient {
 public:
  virtual ~sessionClient() = default;
  // Lets go of the client because its session is detached: marks it leaving, closes its output
  // queue without a final message and its holder connection. Called with the session's lock held.
  // Returns the signal that is set once the client's tasks have ended.
  virtual std::shared_ptr<base::Event> detachLocked() = 0;
  // Lets go of the client because its session ended: final follows what is queued. Called with
  // the session's lock held, only for a client of the session.
  virtual void finishLocked(std::optional<std::string> final) = 0;
  // Queues a state message (a text message) outside the client's byte budget; a client that has
  // left ignores it. Called without the session's mu.
  virtual void pushState(const std::string& message) = 0;
};

// One hook report of a tool use.
struct toolUse {
  std::string name;
  std::string summary;
  base::Time at = base::kZeroTime;
};

// What a start hands to launch.
struct launchRequest {
  dovrelapi::Session session;   // the platform row: id, workspace_id and member_user_id are used
  std::string member;           // the member's short name
  std::string claudeID;         // the Claude Code conversation to start or resume
  bool resume = false;          // resume claudeID instead of starting it
  std::string startDir;         // the agent's working directory
  std::vector<std::string> addDirs;  // further directories the agent may use
  std::string name;             // the conversation's name in Claude Code
  std::string renderer = "classic";  // "classic" or "fullscreen"
  std::optional<dovrelapi::WorkCopy> wc;  // the work copy the session works in
  std::optional<std::vector<std::string>> argv;  // a whole command line instead of Claude Code's
  base::Duration idle{0};       // idle limit; 0 or less takes the configured one
  bool setup = false;           // the Claude Code setup terminal
  std::string setupKey;         // that terminal's one-time key
  std::string systemPromptFile; // the session's system.md
  std::string settingsFile;     // the session's hook settings; may be empty
  std::string home;             // the person's own home, the session's HOME; empty: the service's
  std::vector<std::string> sandbox;  // the command-line prefix of the person's sandbox; empty: none
};

// The display state of a live session.
struct stateInfo {
  std::string state;
  std::string kind;
  std::optional<int64_t> progress;
  std::string title;
  std::string msg;
  std::string tool;
  base::Time since = base::kZeroTime;

  // Returns the JSON form: state, kind, progress, title, msg, tool (the empty ones left out),
  // since.
  JSON toJSON() const;
};

// The live part of a session answer.
struct liveInfo {
  bool running = false;
  int64_t attached = 0;
  int64_t cols = 0;
  int64_t rows = 0;
  base::Time startedAt = base::kZeroTime;
  base::Time idleSince = base::kZeroTime;
  int64_t idleLimitSeconds = 0;
  std::optional<bool> resumed;  // set only by the continue route
  std::string claudeSessionID;
  std::string renderer;
  std::optional<stateInfo> state;

  // Returns running, attached, cols, rows, started_at, idle_since, idle_limit_seconds, resumed
  // (when set), claude_session_id (when not empty), renderer, state (when any); times in UTC.
  JSON toJSON() const;
};

// How the wait for a new session's start ended (liveSession::awaitStart).
enum class startOutcome { started, exited, detached, cancelled };

// The fixed facts of one holder run: what launch or adoption learned of it.
struct holderRun {
  std::string id;           // as the row or the holder gives it; the table key is its lower case
  std::string nonce;        // 8 lower-case hex digits
  std::string unit;         // the holder's unit
  std::string socket;       // <socket dir>/<id>-<nonce>/sock
  std::string exitFile;     // the holder's exit.json
  std::string ownerID;      // platform user id of the owning member
  std::string member;       // the member's short name
  std::string workspaceID;
  std::string renderer;
  base::Time startedAt = base::kZeroTime;
  base::Duration idleLimit{0};
  bool setup = false;       // the Claude Code setup terminal
  base::Time lastActive = base::kZeroTime;  // the holder's last terminal activity, if it said
};

// How a live session ended, once its end is recorded.
struct endRecord {
  bool started = false;     // the agent had counted as started
  std::string reason;       // the end reason
  std::string requested;    // the reason of the first end asked through stop, or ""
  int64_t code = -1;        // the agent's exit code
  std::string tail;         // the last lines the agent printed
  std::optional<dovrelapi::Session> row;  // the row the end patch answered, when it succeeded
  std::string exitMsg;      // the last text message for browsers
};

// One running holder as dovreld sees it. Made only by sessionService::newLive and shared by
// pointer. The facts of the holder run are fixed (public, read-only); everything that changes is
// private, guarded by the session's lock, and reached through the methods below.
class liveSession : public std::enable_shared_from_this<liveSession> {
 public:
  // watch is the open watch connection, or null for a holder that already finished.
  liveSession(sessionService* ss, const holderRun& run, std::shared_ptr<holderConn> watch, base::Time now);
  liveSession(const liveSession&) = delete;
  liveSession& operator=(const liveSession&) = delete;

  sessionService* const ss;
  const std::string id;
  const std::string nonce;
  const std::string unit;
  const std::string socket;
  const std::string exitFile;
  const std::string ownerID;
  const std::string member;
  const std::string workspaceID;
  const std::string renderer;
  const base::Time startedAt;
  const base::Duration idleLimit;
  const bool setup;

  // The life of the holder.

  // Waits until the agent counts as started, the session ended, it was detached, or ctx ended,
  // and says which (an ended session is reported as exited even when it had started; the caller
  // then waits for its end record).
  startOutcome awaitStart(const base::Context& ctx);
  // Watches the holder on the event loops (no thread waits meanwhile) until it reports the end
  // or the connection breaks, then records the end (finish) on a task of the service unless the
  // session was detached. Counts as one of the service's tasks until then.
  void startWatch();
  // Marks the agent's end: the session no longer runs; its end record follows in finish.
  void markExited();
  // Records the end: the platform row is patched to ended (retried in the background until
  // recorded when it fails), the holder's folder removed and the session taken out of the table.
  // Runs once per live session. A session made without a service records it for its browsers
  // alone.
  void finish(std::string reason, int64_t code, std::string tail);
  // Marks the agent started; later calls do nothing.
  void markStarted();
  // Records activity at `at`; touches the platform row at most once per touchEvery.
  void activity(base::Time at);
  // Asks the holder to end the session with reason, giving the agent wait to leave. Returns once
  // the holder reported the end, refused it or cannot be reached (its unit is then stopped); the
  // end itself is recorded by the watch task, so a caller that needs it waits with awaitSettled.
  void stop(const std::string& reason, base::Duration wait);
  // Returns how long stop(reason, wait) may take at most when the holder answers.
  base::Duration stopBound(base::Duration wait) const;
  // Lets go of the session on shutdown: the holder keeps running, no end is recorded. Returns
  // the signals of the browser clients' tasks (empty when already detached).
  std::vector<std::shared_ptr<base::Event>> detach();
  // Waits until the session's end is recorded or it was detached, at most until deadline; false
  // when neither came in time.
  bool awaitSettled(std::chrono::steady_clock::time_point deadline) const;
  // Returns how the session ended, or none until its end is recorded.
  std::optional<endRecord> ended() const;
  // Returns true iff the agent counts as started.
  bool hasStarted() const;
  // Returns the reason of the first end asked through stop, or "".
  std::string requested() const;
  // Returns true until the session has ended.
  bool running() const;
  // Returns true while browsers may attach: not ended, not detached.
  bool attachable() const;
  // Returns true once the session was let go at shutdown.
  bool isDetached() const;

  // What the session shows.

  // Returns the live part of the session's answer; asks the holder for its window size first.
  liveInfo live();
  // Returns the conversation id in use.
  std::string currentClaudeID() const;
  // Sets the conversation id in use and returns the previous one.
  std::string switchClaudeID(const std::string& id);
  // Records the terminal's window size.
  void setSize(int64_t cols, int64_t rows);
  // Returns the terminal's window size as last recorded: columns and rows.
  std::pair<int64_t, int64_t> windowSize() const;
  // The last terminal activity and the last touch of the row.
  base::Time lastActivity() const;
  base::Time lastTouched() const;
  // Returns true the first time the holder refused a busy report, so that it is logged once.
  bool firstUnsupportedActivity();
  // Stores the holder's status report (none clears it) and sends the display state to every
  // browser client.
  void setState(std::optional<dovrelapi::SessionState> s);
  // Returns the display state: the holder's report with its texts made one safe line each and,
  // while blocked, the tool that waits and what the agent asks (from the recent hook reports), or
  // none.
  std::optional<stateInfo> displayState() const;
  // Records a hook's tool report ("PermissionRequest" goes to the last permission request, any
  // other event to the last tool) at the service's now; the browsers get the state again when its
  // message changed.
  void noteTool(std::string_view event, std::string_view name, std::string_view summary);
  // Returns the last tool report that was no permission request.
  toolUse lastTool() const;
  // Sends the current state message to one client, only when there is a display state.
  void sendState(const std::shared_ptr<sessionClient>& client);

  // Browser clients. Their own locks come after the session's.

  // Adds a client; false (nothing added) once the session ended or was detached.
  bool addClient(const std::shared_ptr<sessionClient>& c);
  // Runs f with the session's lock held when c is one of its clients; returns whether it was.
  bool withClient(const sessionClient* c, const std::function<void()>& f);
  // Takes c out of the clients (the lock held, as inside withClient); false when it was not in.
  bool eraseClientLocked(const sessionClient* c);
  // Returns true iff c is one of the clients.
  bool hasClient(const sessionClient* c) const;
  // Returns how many clients are attached.
  int64_t attached() const;
  // Hands c the session's final exit message as the end of its stream, when c is still a client.
  void finishClient(const sessionClient* c);
  // Calls fn once the session's end is recorded or it was detached (at once, on this thread, when
  // that has happened already); fn runs without the session's lock.
  void whenSettled(std::function<void()> fn);

 private:
  friend class liveSessions;  // the table's flag `removed`

  // Returns the display state; the caller holds mu_.
  std::optional<stateInfo> displayStateLocked() const;
  // Sends the current state message to every browser client (none clears their display).
  void broadcastState();
  // Calls and forgets the settled callbacks; the caller holds no lock.
  void runSettled();
  // The watch's end: records it unless the session was detached (end is the holder's exit event).
  void watchEnded(std::optional<dovrelapi::HolderEvent> end);

  std::shared_ptr<holderConn> watch_;  // the watch connection, or null

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // notified whenever a field below changes state
  // Guarded by mu_.
  std::string claudeID_;
  std::set<std::shared_ptr<sessionClient>> clients_;
  int64_t cols_ = 0;
  int64_t rows_ = 0;
  bool started_ = false;
  bool exited_ = false;
  bool detached_ = false;
  std::string requested_;  // the reason of the first end asked through stop
  std::optional<endRecord> end_;  // set by finish
  std::optional<dovrelapi::SessionState> state_;  // the holder's last status report
  toolUse lastTool_, lastPermit_;
  std::vector<std::function<void()>> settled_;  // run once end_ is set or detached_
  // Guarded by the table's mutex: taken out of the live table.
  bool removed_ = false;

  std::atomic<int64_t> lastActive_{0};  // Unix nanoseconds
  std::atomic<int64_t> lastTouch_{0};   // Unix nanoseconds
  std::atomic<bool> activityUnsupported_{false};
};

// One place under the session limit, held by a start in progress. Given back by release() or by
// its destruction, or consumed by addLive; only the first of these counts.
class reservation {
 public:
  reservation() = default;
  reservation(liveSessions* table, std::string user) : table_(table), user_(std::move(user)) {}
  reservation(reservation&& o) noexcept;
  reservation& operator=(reservation&& o) noexcept;
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;
  ~reservation() { release(); }

  // Gives the place back; later calls do nothing.
  void release();
  // The lower-cased member user id.
  const std::string& user() const { return user_; }

 private:
  friend class liveSessions;
  void releaseLocked();

  liveSessions* table_ = nullptr;
  std::string user_;
  bool done_ = true;  // a default-made reservation holds nothing
};

// The live table of this process: live sessions by lower-cased id, the places reserved under
// the session limit, the ids that ended here and the closing flag. The server builds it before
// the features that count a member's sessions through it; the session service fills it. All
// methods are safe from any thread.
class liveSessions {
 public:
  // limit is the number of sessions one member may have at once (running or being started).
  explicit liveSessions(int64_t limit = 8) : limit_(limit) {}
  liveSessions(const liveSessions&) = delete;
  liveSessions& operator=(const liveSessions&) = delete;

  // Returns the live session of id (any letter case), or null.
  std::shared_ptr<liveSession> get(std::string_view id) const;
  // Returns every live session, in no particular order.
  std::vector<std::shared_ptr<liveSession>> all() const;
  // Returns how many live sessions of the member with this user id (any case) have not exited.
  int64_t runningFor(std::string_view userID) const;
  // Reserves a place for a new session of the member: 503 terminal_disabled while closing, 409
  // session_limit (details limit, running) when running plus reserved places reach the limit.
  base::Result<reservation> reserve(std::string_view userID);
  // Consumes res and puts live in the table under its lower-cased id (replacing any entry),
  // unless finish already took it out. False, without adding, once closing.
  bool addLive(const std::shared_ptr<liveSession>& live, reservation& res);
  // Puts an adopted holder's live session in the table unless the entry of its id started
  // later; answers the one of the two that lost (to be stopped), or null when there was none.
  std::shared_ptr<liveSession> adoptLive(const std::shared_ptr<liveSession>& live);
  // Takes live out of the table (only when the entry is this very session; a newer holder of the
  // same id keeps its entry) and remembers its id as ended here.
  void removeLive(const std::shared_ptr<liveSession>& live);
  // Returns true iff a live session with this id (any case) ended in this process.
  bool endedHere(std::string_view id) const;
  // Refuses new sessions from now on; returns every live session of the table.
  std::vector<std::shared_ptr<liveSession>> close();
  // Returns true once close was called.
  bool closing() const;
  // Returns the places now reserved for the member (tests).
  int64_t pendingFor(std::string_view userID) const;

 private:
  friend class reservation;
  int64_t runningLocked(std::string_view userID) const;

  const int64_t limit_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<liveSession>, std::less<>> live_;  // guarded by mu_
  std::map<std::string, int64_t, std::less<>> pending_;                    // guarded by mu_; never 0
  std::set<std::string, std::less<>> ended_;                               // guarded by mu_
  bool closing_ = false;                                                   // guarded by mu_
};

// Returns true iff a blocked state's text says nothing of its own: empty, a generic label of the
// agent's ("Permission prompt", ...) or its generic permission or input sentences.
bool genericBlockedMsg(std::string_view text);

// Returns a random version-4 UUID in lower case.
std::string newUUID();
// Returns a holder run's nonce: 8 lower-case hex digits of 4 random bytes.
std::string newNonce();
// Returns the renderer named by text (trimmed; empty is "classic"), or 400 invalid_request.
base::Result<std::string> parseRenderer(std::string_view text);
// Returns 502 start_failed for an agent that exited at once with code, details {"stderr": tail}.
base::Error errStartFailed(int64_t code, std::string_view tail);
// Returns the final exit message for browsers: {"code":<code>,"reason":<reason>,"type":"exit"}.
std::string exitMessage(int64_t code, std::string_view reason);

}  // namespace dovrel::dovreld::sessions
