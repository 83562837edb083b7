// The route table: how a feature hands its routes to the server.
//
// A route is one line of its feature's routes function (`routes(const routeKit&, <services>)`)
// plus one function. The usual line is typed:
//
//   k.typed("POST /dovrel/api/work-copies/{id}/push", g, anyCaller, s, &copyService::handlePush)
//
// with the function
//
//   base::Result<copyAnswer> copyService::handlePush(const base::Context&, const core::caller&, const copyIn&);
//
// The line names the pattern, the feature's gate (its 503 while the feature is off), the caller
// check, and the function. Its adapter runs, in this order: the gate; the caller check, before
// anything of the request is read (a refused caller learns nothing about its input); the input,
// read into the function's record (the JSON body when the record sets kFromBody, through its own
// readBody when it has one, else the query,
// then the path's wildcards: each fills the text members that bear its keys); the function; and
// the answer,
// written through writeJSON with the line's status (200 unless given), or the one error shape
// through writeError. Tests call the function itself, without HTTP.
//
// A route that writes its own answer (an NDJSON stream, a file) is k.stream, with the request for
// its headers; routes that upgrade or proxy keep a raw handler (k.raw, k.gatedRaw); a handler
// whose checks interleave with reading the request in an order of its own stays a JSON handler
// (k.gated).
//
// A feature that is off has no service: its routes function is given null and every gated line
// answers the gate's refusal, so no handler ever tests for its own service.
//
// Built once before the listener opens; the handlers are shared by all request threads.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/record.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/frame/api.h"

namespace dovrel::dovreld::core {

using base::http::ResponseWriter;

// Returned by the start of a background loop: returns once that loop (or group) has ended.
using waitFunc = std::function<void()>;

// One line of the route table: "METHOD /path/{id}" (or a method-less subtree "/path/"), the
// handler bound to it, and how much of a request body the server reads before the handler runs
// (base::http::Router::ReadAhead): for most routes the most the handler reads, so a client that
// stops sending holds no handler and none of its locks. A handler that takes more (an upload
// chunk, a save over 1 MiB) reads the rest itself while it runs, within its caller's share of
// handlers, and takes no lock until the body is in.
struct route {
  std::string pattern;
  base::http::Handler handler;
  // The record the route reads its request into (query and path texts, or a JSON body when
  // json_body), or null for a handler that reads the request itself. docs/API.md is checked
  // against it.
  const base::Record* input = nullptr;
  bool json_body = false;
  // The record a typed route answers with, or null for one that writes its answer itself or
  // picks its value at run time (a reply). docs/API.md's answer fields are checked against it.
  const base::Record* output = nullptr;
  size_t body = base::http::Router::kDefaultBodyLimit;

  // Returns the route with its body limit set to limit: that much and one byte more is read
  // ahead, so that a handler that reads no more tells a longer body by that byte; a body that
  // declares more than a limit above the default is not read ahead at all (its handler refuses
  // it by the declared length, or reads it itself).
  route reads(size_t limit) && {
    body = limit;
    return std::move(*this);
  }
};

using routeList = std::vector<route>;

// A feature's gate: the error its routes answer while the feature is off, or nothing while on.
using gate = std::optional<apiError>;

// The gates of the route table, as the server sets them from the features it built. With work
// copies off every feature is off, and the runs and GPU gates answer `disabled` rather than
// their own codes; the terminal, file-page and preview gates keep theirs.
struct gateSet {
  gate work;     // 503 disabled: work copies, lineage, cards, results, home, publishing
  gate term;     // 503 terminal_disabled
  gate runs;     // 503 disabled, or runs_disabled with work copies on
  gate gpu;      // 503 disabled, or gpu_disabled with work copies on
  gate fs;       // 503 disabled with the file page's own message
  gate preview;  // 503 preview_disabled
};

// A route's caller check: who calls, established before anything else of the request is read.
// The common ones are below; a feature may bind one of its own (the file page's, say).
using callerCheck = std::function<base::Result<caller>(workService& core, const Request& r)>;

// The credential alone; the work asks the platform with it (together with an issue, say).
base::Result<caller> credentialOnly(workService& core, const Request& r);
// The credential and the platform's whoami (workService::authenticate).
base::Result<caller> anyCaller(workService& core, const Request& r);
// As anyCaller, with the CSRF value that lets a cookie caller write on the platform.
base::Result<caller> writingCaller(workService& core, const Request& r);
// As anyCaller, for a route that only a member in person may call: an agent is refused with 403
// agent_not_supported.
base::Result<caller> memberCaller(workService& core, const Request& r);
// As memberCaller, for the routes of the member's web terminal (its sessions, and the card
// regeneration that types into one): the refusal tells the agent that the terminal is not its.
base::Result<caller> terminalMember(workService& core, const Request& r);

// Runs one platform call without a thread waiting for it: start begins the call and hands its
// outcome to the function it is given, the handler is suspended meanwhile, and then(r, w,
// outcome) runs as the rest of the handler (it may block, answer, or await again). Where the
// writer cannot be suspended (a test's recorder), wait (the same call, waited for) runs here.
template <typename T>
void await(Request& r, ResponseWriter& w, const std::function<void(std::function<void(T)>)>& start,
           const std::function<T()>& wait, std::function<void(Request&, ResponseWriter&, T)> then) {
  auto s = base::http::Suspend(w);
  if (!s) return then(r, w, wait());
  start([s = std::move(*s), then = std::move(then)](T got) mutable {
    s->Resume([then = std::move(then), got = std::make_shared<T>(std::move(got))](Request& r, ResponseWriter& w) {
      then(r, w, std::move(*got));
    });
  });
}

// What follows a route's caller check: the rest of the handler, given the check's outcome.
using checkedRest = std::function<void(Request&, ResponseWriter&, base::Result<caller>)>;

// Runs check, then rest with its outcome. The common checks that ask the platform's whoami
// (anyCaller, writingCaller, memberCaller, terminalMember) do so without a thread waiting (await).
void checkCaller(workService& core, const callerCheck& check, Request& r, ResponseWriter& w, checkedRest rest);

// Writes a JSON route's answer: its reply, or its error in the one error shape.
void writeAnswer(const base::Logger& log, ResponseWriter& w, const Request& r, Answer a);

// The input of a function that reads nothing of the request but its caller.
struct noInput {};
const base::Record& recordOf(const noInput*);

// An input record that is read from the request's JSON body (before its query and path texts).
template <typename T>
concept bodyInput = requires {
  { T::kFromBody } -> std::convertible_to<bool>;
} && T::kFromBody;

// Returns rt with In named as its input record.
template <base::Described In>
route withInput(route rt) {
  rt.input = &recordOf(static_cast<const In*>(nullptr));
  rt.json_body = bodyInput<In>;
  return rt;
}

// The answer of a JSON route that chooses its status itself, or whose value is not a record.
using reply = Reply;

// Returns rt with In named as its input record and Out, when it is a record, as its answer's.
template <base::Described In, typename Out>
route withRecords(route rt) {
  rt = withInput<In>(std::move(rt));
  if constexpr (base::Described<Out>) rt.output = &recordOf(static_cast<const Out*>(nullptr));
  return rt;
}

// Reads the texts of the pattern's wildcards and, when query, of r's query into the string members
// of rec that bear their keys (the first value of a repeated query key; every value for a member
// that is a list of strings).
void readTexts(const base::Record& desc, void* rec, const Request& r, const std::vector<std::string>& wildcards,
               bool query);

// Returns the wildcard names of a pattern: "GET /a/{id}/{rest...}" gives id and rest.
std::vector<std::string> wildcardsOf(std::string_view pattern);

// A body input that reads its body itself (a larger limit, refusals of its own):
// `static base::Status readBody(Request&, T*)`, with its limit as `static constexpr size_t
// kBodyLimit` when it is larger than decodeBody's.
template <typename T>
concept ownBody = bodyInput<T> && requires(Request& r, T* t) {
  { T::readBody(r, t) } -> std::same_as<base::Status>;
};

// Returns the most a route whose input is In reads of a body.
template <typename In>
constexpr size_t bodyLimitOf() {
  if constexpr (requires { In::kBodyLimit; }) {
    return In::kBodyLimit;
  } else {
    return base::http::Router::kDefaultBodyLimit;
  }
}

// For an ownBody input whose body may be larger than decodeBody's 64 KiB (a run's or a remote
// command's argv and environment): reads at most limit bytes of JSON and gives them to fill. The
// refusals are 400 invalid_request: a body that cannot be read, one longer than limit (by its
// declared length, without reading it), and one that is no JSON or that fill rejects (with the
// text invalid).
base::Status readLargeBody(Request& r, size_t limit, const std::function<base::Status(const nlohmann::json&)>& fill,
                           std::string_view invalid = kInvalidJSONBody);

// readLargeBody into a described record by its field list.
template <base::Described T>
base::Status readLargeBody(Request& r, size_t limit, T* record, std::string_view invalid = kInvalidJSONBody) {
  return readLargeBody(r, limit, [record](const nlohmann::json& v) { return base::ReadRecordInto(v, record); }, invalid);
}

// Reads a route's input record from the request.
template <base::Described In>
base::Status readInput(Request& r, const std::vector<std::string>& wildcards, In* in) {
  if constexpr (ownBody<In>) {
    if (base::Status st = In::readBody(r, in); !st) return st;
  } else if constexpr (bodyInput<In>) {
    if (base::Status st = decodeBody(r, in); !st) return st;
  }
  readTexts(recordOf(static_cast<const In*>(in)), in, r, wildcards, !bodyInput<In>);
  return base::Ok();
}

// Returns the answer of a typed function's result.
template <typename Out>
Reply replyOf(Out&& out, int status) {
  if constexpr (std::is_same_v<std::decay_t<Out>, Reply>) {
    return std::forward<Out>(out);
  } else {
    return Reply{status, base::WriteRecord(out)};
  }
}

// Binds handlers to patterns for one route table: the JSON adapter, the gates, the caller checks
// (through the core, null while work copies are off) and the logger that writes errors.
class routeKit {
 public:
  routeKit(base::Logger log, gateSet g, workService* core)
      : log_(std::move(log)), gates_(std::move(g)), core_(core) {}

  const gateSet& gates() const { return gates_; }
  const base::Logger& log() const { return log_; }

  // A typed route: the caller check, the input record, then fn (see the top of this file).
  template <typename S, typename In, typename Out>
  route typed(std::string pattern, const gate& g, callerCheck check, S* s,
              base::Result<Out> (S::*fn)(const base::Context&, const caller&, const In&), int status = 200) const {
    if (g) return withRecords<In, Out>(json(std::move(pattern), g, nullptr));
    std::vector<std::string> wildcards = wildcardsOf(pattern);
    checkedRest rest = [log = log_, s, fn, status, wildcards](Request& r, ResponseWriter& w, base::Result<caller> c) {
      writeAnswer(log, w, r, [&]() -> Answer {
        if (!c) return base::Fail(c.error());
        In in{};
        if (base::Status st = readInput(r, wildcards, &in); !st) return base::Fail(st.error());
        base::Result<Out> out = (s->*fn)(r.context(), *c, in);
        if (!out) return base::Fail(out.error());
        return replyOf(std::move(*out), status);
      }());
    };
    return withRecords<In, Out>(raw(std::move(pattern), [core = core_, check, rest](Request& r, ResponseWriter& w) {
                           checkCaller(*core, check, r, w, rest);
                         }).reads(bodyLimitOf<In>()));
  }

  // A typed route whose work awaits its platform calls instead of waiting for them: after the
  // caller check and the input, serve goes on by itself (see await) and writes its answer through
  // writeAnswer. fn is the same work, waited for, as tests call it.
  template <typename S, typename In, typename Out>
  route awaiting(std::string pattern, const gate& g, callerCheck check, S* s,
                 base::Result<Out> (S::*)(const base::Context&, const caller&, const In&),
                 void (S::*serve)(Request&, ResponseWriter&, const caller&, const In&)) const {
    if (g) return withRecords<In, Out>(json(std::move(pattern), g, nullptr));
    std::vector<std::string> wildcards = wildcardsOf(pattern);
    checkedRest rest = [log = log_, s, serve, wildcards](Request& r, ResponseWriter& w, base::Result<caller> c) {
      if (!c) return dovreld::writeError(log, w, r, c.error());
      In in{};
      if (base::Status st = readInput(r, wildcards, &in); !st) return dovreld::writeError(log, w, r, st.error());
      (s->*serve)(r, w, *c, in);
    };
    return withRecords<In, Out>(raw(std::move(pattern), [core = core_, check, rest](Request& r, ResponseWriter& w) {
                           checkCaller(*core, check, r, w, rest);
                         }).reads(bodyLimitOf<In>()));
  }

  // A typed stream: the caller check and the input as for typed, then fn writes its own answer
  // (an NDJSON stream, a file). An error fn returns is written in the one error shape, so fn
  // returns one only while it has written nothing.
  template <typename S, typename In>
  route stream(std::string pattern, const gate& g, callerCheck check, S* s,
               base::Status (S::*fn)(const Request&, const caller&, const In&, ResponseWriter&)) const {
    if (g) return withInput<In>(raw(std::move(pattern), g, nullptr));
    std::vector<std::string> wildcards = wildcardsOf(pattern);
    checkedRest rest = [log = log_, s, fn, wildcards](Request& r, ResponseWriter& w, base::Result<caller> c) {
      if (!c) return dovreld::writeError(log, w, r, c.error());
      In in{};
      if (base::Status st = readInput(r, wildcards, &in); !st) return dovreld::writeError(log, w, r, st.error());
      if (base::Status st = (s->*fn)(r, *c, in, w); !st) dovreld::writeError(log, w, r, st.error());
    };
    return withInput<In>(raw(std::move(pattern), [core = core_, check, rest](Request& r, ResponseWriter& w) {
                           checkCaller(*core, check, r, w, rest);
                         }).reads(bodyLimitOf<In>()));
  }

  // A JSON route behind the adapter alone.
  route json(std::string pattern, JSONHandler h) const;
  // A JSON route that answers g's error while it is closed, else h.
  route json(std::string pattern, const gate& g, JSONHandler h) const;
  // A raw route: h writes its whole answer.
  route raw(std::string pattern, base::http::Handler h) const;
  // A raw route that answers g's error (as JSON) while it is closed, else h.
  route raw(std::string pattern, const gate& g, base::http::Handler h) const;

  // A gated JSON route whose handler is a method of s; s may be null only while g is closed.
  template <typename S>
  route gated(std::string pattern, const gate& g, S* s, Answer (S::*m)(Request&)) const {
    if (g) return json(std::move(pattern), g, nullptr);
    return json(std::move(pattern), g, [s, m](Request& r) { return (s->*m)(r); });
  }
  // A gated raw route whose handler is a method of s; s may be null only while g is closed.
  template <typename S>
  route gatedRaw(std::string pattern, const gate& g, S* s, void (S::*m)(Request&, ResponseWriter&)) const {
    if (g) return raw(std::move(pattern), g, nullptr);
    return raw(std::move(pattern), g, [s, m](Request& r, ResponseWriter& w) { (s->*m)(r, w); });
  }

  // Returns the HTTP handler that runs h and writes its reply or its error.
  base::http::Handler adapt(JSONHandler h) const;
  // Writes err in the one error shape (writeError in api.h).
  void writeError(ResponseWriter& w, const Request& r, const base::Error& err) const;

 private:
  base::Logger log_;
  gateSet gates_;
  workService* core_;  // null while work copies are off (every typed line is gated then)
};

// Appends the routes of from to to.
void appendRoutes(routeList& to, routeList from);

// The wait function of a loop that is not built yet: it has ended.
waitFunc ended();

}  // namespace dovrel::dovreld::core
