// Terminal sessions: the session service (live sessions in their holders, adoption at start,
// reconciliation with the platform, the detach at shutdown), the browser terminal's WebSockets,
// Claude Code set-up, the network settings and the project list for new sessions.
//
// The session service is built when the terminal is configured. It reads runs through the run
// service when runs are on; the home feed reads its live states through stateSource.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/portown/portown.h"
#include "research/internal/transcript/record.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {

class termSession;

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

// The live sessions of this process as the context route counts them. The server builds it before
// the work-copy service, which reads it.
class liveSessions final : public workcopies::sessionCount {
 public:
  int64_t runningFor(std::string_view userID) const override;
};

class sessionService final : public stateSource {
 public:
  // runs is the run service, or null while runs are off.
  sessionService(const termConfig& cfg, workcopies::workService& work, const talvoraClient& talvora,
                 runs::runService* runs, base::Logger log);
  sessionService(const sessionService&) = delete;
  sessionService& operator=(const sessionService&) = delete;

  // Takes over the holders still running from an earlier dovreld; never fails.
  void adopt();
  // Starts reconciling the live sessions with the platform's records.
  waitFunc startReconcile(const base::Context& loops);
  // Detaches every live session (their holders keep running), within two seconds.
  void shutdown();

  std::map<std::string, sessionState> sessionStates() const override;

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
  // Returns the caller (credential, then the platform's whoami, acting as the served member);
  // agents are refused with 403 agent_not_supported.
  base::Result<dovrelapi::Caller> authenticate(Request& r) const;
  // The caller check of the browser terminal, before the upgrade: the credential, an allowed
  // Origin for cookie callers, the caller (no agents), then the caller's running session.
  base::Result<std::shared_ptr<termSession>> authorizeAttach(Request& r);
  // Returns the running live session of the request's path id that the caller owns: 404
  // not_found, 403 not_owner, or 409 session_not_running when it does not run here.
  base::Result<std::shared_ptr<termSession>> liveTerminal(Request& r, const dovrelapi::Caller& caller);

  const termConfig* cfg_;
  workcopies::workService* work_;
  const talvoraClient* talvora_;
  runs::runService* runs_;  // null while runs are off
  base::Logger log_;
};

// Returns the answer of GET /dovrel/api/projects for the team's projects: {"projects": [{name,
// talvora_project_id, title, subprojects}]}. A project that names its platform project by a UUID
// answers it lower-cased as talvora_project_id and its own name as title; one that names it by
// title answers an empty id and that title.
JSON projectList(const workcopy::Projects& projects);

// Returns the answer of GET /dovrel/api/sessions/{id}/messages: {"session_id", "segments",
// "messages" (the record's JSON texts as they are), "running", "truncated"}.
JSON messagesBody(std::string_view sessionID, const transcript::Record& record, bool running);

// Returns the routes of sessions, set-up, network settings and projects; s is null while the
// terminal is off.
routeList routes(const routeKit& k, sessionService* s);

}  // namespace dovrel::dovreld::sessions
