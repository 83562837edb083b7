/*
 * Builds the session feature's route table and the field tables of its request and answer types.
 * Each route ties a method and path to the shared gate, a group object inside the terminal and one
 * of that group's handlers; typed routes also name an access rule. The recordOf overloads map JSON
 * names to struct members.
 */
#include "research/cmd/dovreld/sessions/sessions.h"

#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::sessions {

// The list has the same entries whether or not t is null, so a feature that is off still owns its
// paths. Groups are passed as addresses inside *t, so the terminal must stay in place for as long
// as the routes are served.
routeList routes(const routeKit& k, terminal* t) {
  const core::gate& g = k.gates().term;
  // Every route of a feature that is off answers its gate: no group is reached then.
  sessionStarts* starts = t ? &t->starts : nullptr;
  // Each address needs its own null test: forming &t->activity from a null t is undefined and need
  // not give null.
  sessionActivity* activity = t ? &t->activity : nullptr;
  sessionRecords* records = t ? &t->records : nullptr;
  terminalRoutes* relay = t ? &t->relay : nullptr;
  setupTerminal* setup = t ? &t->setup : nullptr;
  networkRoutes* network = t ? &t->network : nullptr;
  pasteRoute* paste = t ? &t->paste : nullptr;
  projectRoute* projects = t ? &t->projects : nullptr;
  // Each handler must belong to the type of the group passed beside it. Create takes
  // credentialOnly, unlike the other typed session routes; the tests expect 403
  // agent_not_supported for an agent's token and 401 not_logged_in without one.
  return {
      k.typed("POST /dovrel/api/sessions", g, core::credentialOnly, starts, &sessionStarts::handleCreate),
      k.typed("GET /dovrel/api/sessions", g, terminalMember, starts, &sessionStarts::handleList),
      k.typed("GET /dovrel/api/setup/claude", g, terminalMember, setup, &setupTerminal::handleClaudeSetup),
      k.typed("POST /dovrel/api/setup/claude/terminal", g, terminalMember, setup, &setupTerminal::handleClaudeSetupTerminal),
      k.gated("PUT /dovrel/api/setup/claude/proxy", g, network, &networkRoutes::handleSetupProxy),
      k.gatedRaw("GET /dovrel/api/setup/terminal/{id}/ws", g, relay, &terminalRoutes::handleSetupWS),
      k.typed("GET /dovrel/api/settings/network", g, memberAtHome, network, &networkRoutes::handleNetSettings),
      k.typed("PUT /dovrel/api/settings/network", g, memberAtHome, network, &networkRoutes::handlePutNetSettings),
      k.typed("GET /dovrel/api/sessions/{id}", g, terminalMember, starts, &sessionStarts::handleGet),
      k.typed("POST /dovrel/api/sessions/{id}/continue", g, terminalMember, starts, &sessionStarts::handleContinue),
      k.typed("POST /dovrel/api/sessions/{id}/end", g, terminalMember, starts, &sessionStarts::handleEnd),
      k.gatedRaw("GET /dovrel/api/sessions/{id}/ws", g, relay, &terminalRoutes::handleSessionWS),
      k.gated("POST /dovrel/api/sessions/{id}/claude-sessions", g, records, &sessionRecords::handleClaudeSession),
      k.gated("POST /dovrel/api/sessions/{id}/activity", g, activity, &sessionActivity::handleActivity),
      k.typed("GET /dovrel/api/sessions/{id}/end-check", g, terminalMember, activity, &sessionActivity::handleEndCheck),
      k.typed("GET /dovrel/api/sessions/{id}/context", g, terminalMember, records, &sessionRecords::handleSessionContext),
      k.typed("GET /dovrel/api/sessions/{id}/messages", g, terminalMember, records, &sessionRecords::handleMessages),
      k.typed("GET /dovrel/api/projects", g, terminalMember, projects, &projectRoute::handleProjects),
      k.gated("POST /dovrel/api/sessions/{id}/files", g, paste, &pasteRoute::handleUpload),
  };
}

// The unnamed pointer only selects the overload by type and is never read. The static is built
// once, on the first call, so the returned reference stays valid. Only issue is marked required.
const base::Record& recordOf(const createIn*) {
  static const base::Record r("session request", {
      {"issue", &createIn::issue, dovrelapi::kRequired},
      {"work_copy_id", &createIn::work_copy_id},
      {"renderer", &createIn::renderer},
  });
  return r;
}

// Renderer must stay optional: the tests continue a session both with no body and with
// {"renderer": "fullscreen"}.
const base::Record& recordOf(const continueIn*) {
  static const base::Record r("continue request", {{"id", &continueIn::id}, {"renderer", &continueIn::renderer}});
  return r;
}

const base::Record& recordOf(const sessionIn*) {
  static const base::Record r("session", {{"id", &sessionIn::id}});
  return r;
}

// Since and limit are optional; a test asks for messages without a query and expects not_owner,
// not invalid_request.
const base::Record& recordOf(const messagesIn*) {
  static const base::Record r("messages query", {
      {"id", &messagesIn::id},
      {"since", &messagesIn::since},
      {"limit", &messagesIn::limit},
  });
  return r;
}

const base::Record& recordOf(const netIn*) {
  static const base::Record r("network settings", {{"proxy", &netIn::proxy}, {"password", &netIn::password}});
  return r;
}

// Describes an answer, not input: "text" is the key clients see, so renaming it changes the API.
const base::Record& recordOf(const contextAnswer*) {
  static const base::Record r("session context", {{"text", &contextAnswer::text}});
  return r;
}

}  // namespace dovrel::dovreld::sessions
