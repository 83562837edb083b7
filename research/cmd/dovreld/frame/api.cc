/*
 * Builds the error values of JSON handlers, turns them and successful values into HTTP responses,
 * and reads JSON request bodies. A failure travels as a base::Error that wraps an apiError;
 * writeError digs that apiError out again, picks the log level and sends the body through the same
 * writer as a success. decodeBody goes the other way: it reads, parses and checks the body's
 * shape, then hands the object to a callback, and each of its failures becomes a 400 without a
 * cause. The id patterns at the end stand apart from this flow.
 */
#include "research/cmd/dovreld/frame/api.h"

#include "base/json.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/errors.h"

namespace dovrel::dovreld {

apiError& apiError::with(JSON details) & {
  Details = std::move(details);
  return *this;
}

// The rvalue overload returns by value, so a chain such as apiErr(...).with(...) yields an object
// of its own and not a reference to a temporary that is about to die.
apiError apiError::with(JSON details) && {
  Details = std::move(details);
  return std::move(*this);
}

apiError& apiError::because(base::Error cause) & {
  Cause = std::move(cause);
  return *this;
}

apiError apiError::because(base::Error cause) && {
  Cause = std::move(cause);
  return std::move(*this);
}

std::string apiError::text() const {
  if (Cause) return fmt::format("{}: {}: {}", Code, Message, Cause->message());
  return fmt::format("{}: {}", Code, Message);
}

// The text is composed here, so the message of the resulting base::Error already holds the cause.
// The payload is what lets As<apiError>() recover status and details later.
apiError::operator base::Error() const {
  base::Error e(text(), Code);
  if (Cause) e = e.WithCause(*Cause);
  return e.WithPayload(*this);
}

apiError errDisabled() { return apiErr(503, "disabled", "协作服务没有配置工作副本功能。"); }

apiError errTerminalDisabled() { return apiErr(503, "terminal_disabled", "协作服务没有配置网页终端。"); }

apiError errRunsDisabled() { return apiErr(503, "runs_disabled", "协作服务没有启用 lab run。"); }

// Unlike `disabled` and `terminal_disabled`, this code is not exempted in writeError, so answering
// with it logs a warning.
apiError errGPUDisabled() { return apiErr(503, "gpu_disabled", "协作服务没有启用 GPU 功能。"); }

apiError errPreviewDisabled() {
  return apiErr(503, "preview_disabled", "协作服务没有配置端口预览（DOVREL_PREVIEW_DOMAIN）。");
}

apiError errFSDisabled() { return apiErr(503, "disabled", "协作服务没有配置文件页。"); }

namespace {

// Writes an encoded JSON answer, or only its status when the value could not be encoded.
void writeJSONText(base::http::ResponseWriter& w, int status, const base::Result<std::string>& text) {
  // Headers go first: once WriteHeader has sent the status, later changes to them would not reach
  // the client.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  if (text) (void)w.Write(*text);
}

}  // namespace

void writeJSON(base::http::ResponseWriter& w, int status, const JSON& value) {
  writeJSONText(w, status, base::MarshalJSON(value, base::kJSONLine));
}

void writeJSON(base::http::ResponseWriter& w, int status, JSON&& value) {
  // Encoding has to precede the move below, which empties value; the inner block then destroys the
  // tree before the possibly slow write begins.
  const base::Result<std::string> text = base::MarshalJSON(value, base::kJSONLine);
  { JSON gone = std::move(value); }
  writeJSONText(w, status, text);
}

void writeError(const base::Logger& log, base::http::ResponseWriter& w, const base::http::Request& r,
                const base::Error& err) {
  apiError e;
  if (const apiError* found = err.As<apiError>()) {
    e = *found;
  } else {
    e = apiErr(500, "internal_error", "协作服务内部错误。").because(err);
  }
  // "Not configured" is the normal state of an instance without a feature, not a failure.
  bool off = e.Code == "disabled" || e.Code == "terminal_disabled";
  // Examples: 503 `disabled` goes to debug, 503 `gpu_disabled` to warn, and a 403 with a cause to
  // warn, since the cause would otherwise be lost: the client never sees it.
  if ((e.Status >= 500 && !off) || e.Cause) {
    log.Warn("api error", {{"method", r.method()},
                           {"path", r.path()},
                           {"code", e.Code},
                           {"status", e.Status},
                           {"err", e.text()}});
  } else {
    log.Debug("api refused", {{"method", r.method()}, {"path", r.path()}, {"code", e.Code}});
  }
  dovrelapi::ErrorBody body{.error = {.Code = e.Code, .Message = e.Message, .Details = e.Details}};
  writeJSON(w, e.Status, body.ToJSON());
}

namespace {

// A type in the words of a JSON type error ("string", "int64", "[]string", a record's name) as
// people call it.
std::string wantedKind(std::string_view want) {
  if (want == "string") return "文本";
  if (want == "bool") return "true 或 false";
  if (want == "float64" || want == "float32") return "数字";
  if (want.starts_with("int") || want.starts_with("uint")) return "整数";
  if (want == "time") return "时间文本（RFC 3339）";
  // Must come before the general "[]" test, which would otherwise call bytes a list.
  if (want == "[]byte") return "Base64 文本";
  if (want.starts_with("[]")) return "列表";
  return "对象";
}

// What a member held, in the words of a JSON type error ("number 1.5", "string", "bool", ...).
std::string foundKind(std::string_view found) {
  // "number " is seven characters long, so "number 1.5" becomes " 1.5".
  if (found.starts_with("number ")) return " " + std::string(found.substr(7));  // a space before Latin text
  if (found == "number") return "数字";
  if (found == "string") return "文本";
  if (found == "bool") return "布尔值";
  if (found == "array") return "列表";
  if (found == "object") return "对象";
  return std::string(found);
}

}  // namespace

apiError invalidBody(const base::Error& err, std::string_view invalid) {
  const base::JSONFieldError* f = err.As<base::JSONFieldError>();
  if (f == nullptr) return apiErr(400, "invalid_request", "{}", invalid);
  return apiErr(400, "invalid_request", "请求内容不是有效的 JSON：字段 {} 应为{}，收到的是{}。", f->field,
                wantedKind(f->want), foundKind(f->found));
}

base::Status decodeBody(base::http::Request& r, const std::function<base::Status(const nlohmann::json&)>& fill) {
  base::Result<std::string> body = r.ReadBody(kMaxBody);
  if (!body) return base::Fail(apiErr(400, "invalid_request", "无法读取请求内容。"));
  // An empty text is not valid JSON, so this case has to leave before the parser sees it.
  if (base::TrimSpace(*body).empty()) return base::Ok();
  base::Result<nlohmann::json> v = base::ParseJSON(*body);
  if (!v) return base::Fail(invalidBody(v.error()));
  if (v->is_null()) return base::Ok();
  if (!v->is_object()) return base::Fail(invalidBody(base::Error("not an object")));
  // Whatever fill returns is answered as the caller's mistake (400), and its original text is
  // dropped unless it is a JSONFieldError.
  if (base::Status st = fill(*v); !st) return base::Fail(invalidBody(st.error()));
  return base::Ok();
}

const RE2& uuidPattern() {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}

const RE2& issueKeyPattern() {
  // One letter plus at most nine more characters: a prefix of ten passes, one of eleven does not.
  static const RE2 re("^[A-Za-z][A-Za-z0-9]{0,9}-[0-9]+$");
  return re;
}

bool validIssueRef(std::string_view text) {
  return RE2::FullMatch(text, uuidPattern()) || RE2::FullMatch(text, issueKeyPattern());
}

}  // namespace dovrel::dovreld
