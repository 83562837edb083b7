// What the session feature has not built yet: its handlers answer 501 not_implemented, there are
// no live sessions and its loop ends at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/sessions/terminal.h"

namespace dovrel::dovreld::sessions {

void sessionService::adopt() {}
waitFunc sessionService::startReconcile(const base::Context&) { return ended(); }
void sessionService::shutdown() {}
std::map<std::string, sessionState> sessionService::sessionStates() const { return {}; }
int64_t liveSessions::runningFor(std::string_view) const { return 0; }
// No live sessions yet, so no process lies in one. With the live table: a holder whose unit is a
// running session's holder unit, or (process units) whose parents include that unit's supervisor
// with the pid file's start time, answers that session's id.
std::optional<std::string> sessionService::sessionOfHolder(const portown::Holder&, const portown::Finder&) const {
  return std::nullopt;
}

Answer sessionService::handleCreate(Request&) { return pending(); }
Answer sessionService::handleList(Request&) { return pending(); }
Answer sessionService::handleClaudeSetup(Request&) { return pending(); }
Answer sessionService::handleClaudeSetupTerminal(Request&) { return pending(); }
Answer sessionService::handleSetupProxy(Request&) { return pending(); }
Answer sessionService::handleNetSettings(Request&) { return pending(); }
Answer sessionService::handlePutNetSettings(Request&) { return pending(); }
Answer sessionService::handleGet(Request&) { return pending(); }
Answer sessionService::handleContinue(Request&) { return pending(); }
Answer sessionService::handleEnd(Request&) { return pending(); }
// Needs the live table (get, running, currentClaudeID, switchClaudeID), loadSession and
// requireSessionOwner, the platform's session patch (add_claude_session_id) and holderMeta; the
// payload and path checks are transcript::HookPayloadFromJSON, ValidID and CheckPath.
Answer sessionService::handleClaudeSession(Request&) { return pending(); }
Answer sessionService::handleActivity(Request&) { return pending(); }
Answer sessionService::handleEndCheck(Request&) { return pending(); }
Answer sessionService::handleSessionContext(Request&) { return pending(); }
// Needs loadSession (the row: id, member_name, start_dir, claude_session_ids) and the live
// table's running; the rest is transcript::ParsePaging, transcript::ReadRecord and messagesBody.
Answer sessionService::handleMessages(Request&) { return pending(); }
Answer sessionService::handleUpload(Request&) { return pending(); }
// No live table yet, so no session runs here. With it: loadSession, requireSessionOwner, then the
// live session's get, which must be running.
base::Result<std::shared_ptr<termSession>> sessionService::liveTerminal(Request&, const dovrelapi::Caller&) {
  return base::Fail(apiErr(409, "session_not_running", "这个会话没有在运行，请先继续会话。"));
}
void sessionService::handleSetupWS(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }

}  // namespace dovrel::dovreld::sessions
