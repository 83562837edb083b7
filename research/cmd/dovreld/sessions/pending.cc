// What the session feature has not built yet: its handlers answer 501 not_implemented, there are
// no live sessions and its loop ends at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

void sessionService::adopt() {}
waitFunc sessionService::startReconcile(const base::Context&) { return ended(); }
void sessionService::shutdown() {}
std::map<std::string, sessionState> sessionService::sessionStates() const { return {}; }
Answer sessionService::handleCreate(Request&) { return pending(); }
Answer sessionService::handleList(Request&) { return pending(); }
Answer sessionService::handleGet(Request&) { return pending(); }
Answer sessionService::handleContinue(Request&) { return pending(); }
Answer sessionService::handleEnd(Request&) { return pending(); }
Answer sessionService::handleActivity(Request&) { return pending(); }
Answer sessionService::handleEndCheck(Request&) { return pending(); }
Answer sessionService::handleSessionContext(Request&) { return pending(); }
void sessionService::handleSessionWS(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }
void sessionService::handleSetupWS(Request& r, ResponseWriter& w) { pendingRaw(log_, w, r); }

}  // namespace dovrel::dovreld::sessions
