/*
 * Carries a request from its caller check to its written answer. checkCaller splits the common
 * checks into a credential, a whoami call and a closing step, so that the whoami call can be
 * awaited; other checks run as plain functions. readLargeBody and readTexts then fill the input
 * record, and writeAnswer ends a JSON route. The routeKit methods bind handlers when the table is
 * built, copying the logger and any gate error into them, so a handler does not refer back to the
 * kit.
 */
#include "research/cmd/dovreld/core/routes.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace dovrel::dovreld::core {

// Does not ask whoami, so the Caller member keeps its default value and must not be relied on. A
// bearer credential gets no CSRF values.
base::Result<caller> credentialOnly(workService& core, const Request& r) {
  base::Result<dovrelapi::Credential> cred = core.credential(r);
  if (!cred) return base::Fail(cred.error());
  caller out{.Credential = std::move(*cred)};
  if (!out.Credential.IsBearer()) out.CSRF = csrfValues(r);
  return out;
}

base::Result<caller> anyCaller(workService& core, const Request& r) { return core.authenticate(r); }

base::Result<caller> writingCaller(workService& core, const Request& r) { return core.csrfCaller(r); }

namespace {

constexpr std::string_view kMemberOnly = "agent 不能使用这个功能，请由成员本人操作。";
constexpr std::string_view kTerminalMemberOnly = "agent 不能使用网页终端，请由成员本人操作。";

// A check that already failed passes through unchanged, so a caller who could not be authenticated
// gets that error and not the 403 meant for agents.
base::Result<caller> inPerson(base::Result<caller> c, std::string_view refusal) {
  if (c && c->Caller.IsAgent()) return base::Fail(apiErr(403, "agent_not_supported", "{}", refusal));
  return c;
}

// What a caller check that asks the platform's whoami does with authenticate's outcome.
using afterWhoami = std::function<base::Result<caller>(base::Result<caller>)>;

// Returns the whoami step of the common checks: the credential and whoami (authenticate), then
// this; nothing for another check.
std::optional<afterWhoami> whoamiStepOf(const callerCheck& check) {
  using checkFn = base::Result<caller> (*)(workService&, const Request&);
  // target gives null unless the check holds a plain function pointer of exactly this type. A
  // lambda that merely calls anyCaller is therefore not recognised and runs as an ordinary,
  // blocking check.
  const checkFn* f = check.target<checkFn>();
  if (f == nullptr) return std::nullopt;
  if (*f == &anyCaller) return [](base::Result<caller> c) { return c; };
  if (*f == &writingCaller) return &withWriteCSRF;
  // Must give the same outcome as memberCaller below. checkCaller compares that function's address
  // and never calls it, so a rule added only there would not reach the routes; the same holds for
  // the other three.
  if (*f == &memberCaller) return [](base::Result<caller> c) { return inPerson(std::move(c), kMemberOnly); };
  if (*f == &terminalMember) return [](base::Result<caller> c) { return inPerson(std::move(c), kTerminalMemberOnly); };
  // credentialOnly ends here: it is a plain function, but it asks no whoami and has nothing to
  // await.
  return std::nullopt;
}

}  // namespace

base::Result<caller> memberCaller(workService& core, const Request& r) {
  return inPerson(core.authenticate(r), kMemberOnly);
}

base::Result<caller> terminalMember(workService& core, const Request& r) {
  return inPerson(core.authenticate(r), kTerminalMemberOnly);
}

// Calls rest once on each path, with an error as well as with a caller, so rest must handle both.
// core is held by reference across the wait and must outlive the request.
void checkCaller(workService& core, const callerCheck& check, Request& r, ResponseWriter& w, checkedRest rest) {
  std::optional<afterWhoami> after = whoamiStepOf(check);
  if (!after) return rest(r, w, check(core, r));
  base::Result<dovrelapi::Credential> cred = core.credential(r);
  if (!cred) return rest(r, w, base::Fail(cred.error()));
  const base::Context ctx = r.context();
  // The lambdas below capture cr by value, which copies the credential itself; they may run after
  // this frame and cred are gone.
  const dovrelapi::Credential& cr = *cred;
  if (auto answer = core.takeVouched(cr)) {
    // The server checked the credential just before the request ran: that answer is this one's.
    base::Result<dovrelapi::Caller> who = core.whoamiAnswered(ctx, cr, std::move(*answer));
    return rest(r, w, (*after)(core.authenticated(r, cr, std::move(who))));
  }
  await<base::Result<dovrelapi::Caller>>(
      r, w, [&core, ctx, cr](auto done) { core.api().StartWhoami(ctx, cr, std::move(done)); },
      [&core, ctx, cr] { return core.api().Whoami(ctx, cr); },
      [&core, cr, after = std::move(*after), rest = std::move(rest)](Request& r, ResponseWriter& w,
                                                                     base::Result<dovrelapi::Caller> answer) {
        base::Result<dovrelapi::Caller> who = core.whoamiAnswered(r.context(), cr, std::move(answer));
        rest(r, w, after(core.authenticated(r, cr, std::move(who))));
      });
}

void writeAnswer(const base::Logger& log, ResponseWriter& w, const Request& r, Answer a) {
  // The error is written here and the function returns, since an Answer without a value has no
  // status to read.
  if (!a) return dovreld::writeError(log, w, r, a.error());
  writeJSON(w, a->Status, std::move(a->Value));
}

// The checks run from cheap to costly: declared length, bytes read, syntax, then fill. fill sees
// only a complete, parsed document.
base::Status readLargeBody(Request& r, size_t limit, const std::function<base::Status(const nlohmann::json&)>& fill,
                           std::string_view invalid) {
  // A body that says it is too long is not read (the server has not read it ahead either).
  const apiError tooLarge = apiErr(400, "invalid_request", "请求内容太大。");
  // The sign is tested before the cast because a negative length would turn into a huge unsigned
  // number. A length of zero or below goes on to the read, where the size is checked again.
  if (r.content_length() > 0 && static_cast<uint64_t>(r.content_length()) > limit) return base::Fail(tooLarge);
  // One byte past the limit tells a body that is too long from one that fills it exactly.
  base::Result<std::string> body = r.ReadBody(limit + 1);
  if (!body) return base::Fail(apiErr(400, "invalid_request", "无法读取请求内容。").because(body.error()));
  if (body->size() > limit) return base::Fail(tooLarge);
  base::Result<nlohmann::json> v = base::ParseJSON(*body);
  if (!v) return base::Fail(invalidBody(v.error(), invalid).because(v.error()));
  if (base::Status st = fill(*v); !st) return base::Fail(invalidBody(st.error(), invalid).because(st.error()));
  return base::Ok();
}

// Static because routes keep a pointer to the record. The argument only selects the overload and
// may be null.
const base::Record& recordOf(const noInput*) {
  static const base::Record r("no input", {});
  return r;
}

// For "GET /a/{id}/{rest...}" the segments are "GET ", "a", "{id}" and "{rest...}", which gives id
// and rest. The end marker {$} names nothing and is skipped.
std::vector<std::string> wildcardsOf(std::string_view pattern) {
  std::vector<std::string> out;
  for (std::string_view seg : base::Split(pattern, "/")) {
    if (!seg.starts_with('{') || !seg.ends_with('}')) continue;
    seg = seg.substr(1, seg.size() - 2);
    if (seg.ends_with("...")) seg.remove_suffix(3);
    if (!seg.empty() && seg != "$") out.emplace_back(seg);
  }
  return out;
}

// Writes through raw offsets, so desc must describe the very type that rec points to.
void readTexts(const base::Record& desc, void* rec, const Request& r, const std::vector<std::string>& wildcards,
               bool query) {
  // Field types are compared by address; the null pointers only select the type.
  const base::FieldType* text = &base::FieldTypeOf(static_cast<const std::string*>(nullptr));
  const base::FieldType* texts = &base::FieldTypeOf(static_cast<const std::vector<std::string>*>(nullptr));
  for (const base::Field& f : desc.fields()) {
    // A list member is always overwritten, with an empty list when the key is absent.
    if (f.type == texts && query) {
      *reinterpret_cast<std::vector<std::string>*>(static_cast<char*>(rec) + f.offset) = r.QueryValues(f.key);
      continue;
    }
    if (f.type != text) continue;
    std::string* member = reinterpret_cast<std::string*>(static_cast<char*>(rec) + f.offset);
    // The path wins over the query: with {id} in the pattern, ?id=x does not replace the path's
    // value. It also replaces a value the JSON body gave.
    if (std::find(wildcards.begin(), wildcards.end(), f.key) != wildcards.end()) {
      *member = r.PathValue(f.key);
      continue;
    }
    // For a body input the remaining members keep what the body set.
    if (!query) continue;
    std::vector<std::string> values = r.QueryValues(f.key);
    // Without the key the member keeps its default.
    if (!values.empty()) *member = std::move(values.front());
  }
}

base::http::Handler routeKit::adapt(JSONHandler h) const {
  return [log = log_, h = std::move(h)](Request& r, ResponseWriter& w) { writeAnswer(log, w, r, h(r)); };
}

void routeKit::writeError(ResponseWriter& w, const Request& r, const base::Error& err) const {
  dovreld::writeError(log_, w, r, err);
}

route routeKit::json(std::string pattern, JSONHandler h) const { return route{std::move(pattern), adapt(std::move(h))}; }

route routeKit::json(std::string pattern, const gate& g, JSONHandler h) const {
  // The gate is looked at once, when the route is built, and its error is copied into the handler.
  // h is dropped, so it may be null while the gate is closed.
  if (g) return json(std::move(pattern), [e = *g](Request&) -> Answer { return base::Fail(e); });
  return json(std::move(pattern), std::move(h));
}

route routeKit::raw(std::string pattern, base::http::Handler h) const { return route{std::move(pattern), std::move(h)}; }

route routeKit::raw(std::string pattern, const gate& g, base::http::Handler h) const {
  if (g) {
    return raw(std::move(pattern),
               [log = log_, e = *g](Request& r, ResponseWriter& w) { dovreld::writeError(log, w, r, e); });
  }
  return raw(std::move(pattern), std::move(h));
}

void appendRoutes(routeList& to, routeList from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

waitFunc ended() {
  return [] {};
}

}  // namespace dovrel::dovreld::core
