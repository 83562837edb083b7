#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

routeList routes(const routeKit& k, sessionService* s) {
  using S = sessionService;
  const gate& g = k.gates().term;
  return {
      k.gated("POST /dovrel/api/sessions", g, s, &S::handleCreate),
      k.gated("GET /dovrel/api/sessions", g, s, &S::handleList),
      k.gated("GET /dovrel/api/setup/claude", g, s, &S::handleClaudeSetup),
      k.gated("POST /dovrel/api/setup/claude/terminal", g, s, &S::handleClaudeSetupTerminal),
      k.gated("PUT /dovrel/api/setup/claude/proxy", g, s, &S::handleSetupProxy),
      k.gatedRaw("GET /dovrel/api/setup/terminal/{id}/ws", g, s, &S::handleSetupWS),
      k.gated("GET /dovrel/api/settings/network", g, s, &S::handleNetSettings),
      k.gated("PUT /dovrel/api/settings/network", g, s, &S::handlePutNetSettings),
      k.gated("GET /dovrel/api/sessions/{id}", g, s, &S::handleGet),
      k.gated("POST /dovrel/api/sessions/{id}/continue", g, s, &S::handleContinue),
      k.gated("POST /dovrel/api/sessions/{id}/end", g, s, &S::handleEnd),
      k.gatedRaw("GET /dovrel/api/sessions/{id}/ws", g, s, &S::handleSessionWS),
      k.gated("POST /dovrel/api/sessions/{id}/claude-sessions", g, s, &S::handleClaudeSession),
      k.gated("POST /dovrel/api/sessions/{id}/activity", g, s, &S::handleActivity),
      k.gated("GET /dovrel/api/sessions/{id}/end-check", g, s, &S::handleEndCheck),
      k.gated("GET /dovrel/api/sessions/{id}/context", g, s, &S::handleSessionContext),
      k.gated("GET /dovrel/api/sessions/{id}/messages", g, s, &S::handleMessages),
      k.gated("GET /dovrel/api/projects", g, s, &S::handleProjects),
      k.gated("POST /dovrel/api/sessions/{id}/files", g, s, &S::handleUpload),
  };
}

}  // namespace dovrel::dovreld::sessions
