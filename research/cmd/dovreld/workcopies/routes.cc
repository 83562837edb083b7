/*
 * Builds the feature's route table and describes the JSON shape of its inputs and answers.
 * routes() ties each URL pattern to a copyService method through the routeKit's wrappers, most of
 * them behind the work gate, and swaps in fixed "off" answers for three patterns when there is no
 * service. The recordOf overloads pair field names with struct members, so a key renamed here
 * changes what clients send or receive. The service keeps pointers to the core and its settings,
 * so the core must outlive it.
 */
#include "research/cmd/dovreld/workcopies/workcopies.h"

#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::workcopies {

using core::anyCaller;
using core::credentialOnly;

namespace {

// The answer of the identity and status routes while work copies are off: a client can tell
// "off" from "refused" without a credential.
Answer workCopiesOff(Request&) {
  JSON v = JSON::object();
  v["enabled"] = false;
  return Reply{200, std::move(v)};
}

}  // namespace

// Both callbacks may be empty: prepareSpace and handleProjectCreate test theirs before calling it.
copyService::copyService(core::workService& core, const termConfig* term, const sessionCount* sessions,
                         std::string listenAddr, ensureSpaceFunc spaceHook, std::function<void()> forgetSpaces)
    : core_(&core),
      cfg_(&core.settings()),
      term_(term),
      sessions_(sessions),
      listenAddr_(std::move(listenAddr)),
      spaceHook_(std::move(spaceHook)),
      forgetSpaces_(std::move(forgetSpaces)) {}

// s may be null, which means work copies are off; gitea is always needed, and its address is
// captured by a handler, so it must live as long as the returned routes.
routeList routes(const routeKit& k, copyService* s, giteaAuth& gitea) {
  using W = copyService;
  const core::gate& g = k.gates().work;
  routeList out{
      {"GET /dovrel/internal/gitea-auth", [a = &gitea](Request& r, ResponseWriter& w) { a->handleGiteaAuth(r, w); }},
  };
  // Both branches register the same three patterns, so each appears once in the table whichever
  // way the feature is set.
  if (s == nullptr) {
    for (std::string pattern : {"GET /dovrel/api/context", "GET /dovrel/api/whoami", "GET /dovrel/api/status"}) {
      out.push_back(k.json(pattern, workCopiesOff));
    }
  } else {
    out.push_back(k.awaiting("GET /dovrel/api/context", g, credentialOnly, s, &W::handleContext, &W::serveContext));
    out.push_back(k.typed("GET /dovrel/api/whoami", g, anyCaller, s, &W::handleWhoami));
    out.push_back(k.typed("GET /dovrel/api/status", g, anyCaller, s, &W::handleStatus));
  }
  // These patterns are added in both cases, with s handed on as it is, null included. The set of
  // patterns is therefore the same whether work copies are on or off.
  core::appendRoutes(out, {
      k.typed("GET /dovrel/api/work-copies", g, credentialOnly, s, &W::handleList),
      k.typed("GET /dovrel/api/docs-space", g, credentialOnly, s, &W::handleSpaceStatus),
      k.typed("POST /dovrel/api/work-copies", g, credentialOnly, s, &W::handleCreate),
      k.typed("GET /dovrel/api/work-copies/lookup", g, anyCaller, s, &W::handleLookup),
      k.typed("POST /dovrel/api/work-copies/{id}/push", g, anyCaller, s, &W::handlePush),
      k.typed("DELETE /dovrel/api/work-copies/{id}", g, anyCaller, s, &W::handleDelete),
      k.gated("POST /dovrel/api/placements", g, s, &W::handlePlacement),
      k.gated("POST /dovrel/api/projects", g, s, &W::handleProjectCreate),
  });
  return out;
}

// The pointer parameter has no name and is never read; its type alone selects the overload. The
// static record is built on the first call, which C++ makes thread-safe, and the returned
// reference stays valid afterwards. The overloads below work the same way.
const base::Record& recordOf(const contextIn*) {
  static const base::Record r("context query", {{"issue", &contextIn::issue, dovrelapi::kRequired}});
  return r;
}

// include_removed arrives as text and is turned into a boolean by handleList.
const base::Record& recordOf(const listIn*) {
  static const base::Record r("work-copy list query", {
      {"issue", &listIn::issue, dovrelapi::kRequired},
      {"include_removed", &listIn::include_removed},
  });
  return r;
}

// issue and cwd are marked kOneOf, not kRequired, so a body that holds only issue is accepted.
const base::Record& recordOf(const createIn*) {
  static const base::Record r("createRequest", {
      {"issue", &createIn::issue, dovrelapi::kOneOf},
      {"cwd", &createIn::cwd, dovrelapi::kOneOf},
      {"label", &createIn::label},
      {"base", &createIn::base},
      {"slug", &createIn::slug},
  });
  return r;
}

const base::Record& recordOf(const lookupIn*) {
  static const base::Record r("lookup query", {{"cwd", &lookupIn::cwd, dovrelapi::kRequired}});
  return r;
}

// force stays text so that handleDelete can tell an absent value, which means false, from an
// unreadable one, which it refuses.
const base::Record& recordOf(const copyIn*) {
  static const base::Record r("work copy", {{"id", &copyIn::id}, {"force", &copyIn::force}});
  return r;
}

const base::Record& recordOf(const spaceIn*) {
  static const base::Record r("docs-space query", {{"issue", &spaceIn::issue, dovrelapi::kRequired}});
  return r;
}

// changed stays 0 when git_repo is false, because Git is not run then. Otherwise it counts paths:
// two modified files and one untracked file give 3.
const base::Record& recordOf(const spaceStatus*) {
  static const base::Record r("spaceStatus", {
      {"path", &spaceStatus::path},
      {"issue_dir", &spaceStatus::issue_dir},
      {"exists", &spaceStatus::exists},
      {"git_repo", &spaceStatus::git_repo},
      {"changed", &spaceStatus::changed},
  });
  return r;
}

// An unset docs_space is written as null, which is the answer for an issue without a managed
// project.
const base::Record& recordOf(const spaceAnswer*) {
  static const base::Record r("docs-space answer", {{"docs_space", &spaceAnswer::docs_space}});
  return r;
}

// Deletion and lookup both answer with this shape, so a change to the key reaches both.
const base::Record& recordOf(const copyAnswer*) {
  static const base::Record r("work-copy answer", {{"work_copy", &copyAnswer::work_copy}});
  return r;
}

const base::Record& recordOf(const copyList*) {
  static const base::Record r("work-copy list", {{"work_copies", &copyList::work_copies}});
  return r;
}

// enabled is the same key workCopiesOff writes, so a client can read it whether the feature is on
// or off.
const base::Record& recordOf(const whoamiAnswer*) {
  static const base::Record r("whoami answer", {{"enabled", &whoamiAnswer::enabled}, {"caller", &whoamiAnswer::caller}});
  return r;
}

}  // namespace dovrel::dovreld::workcopies
