// What every JSON route of dovreld shares: the error value, the one writer of answers and of
// errors, reading a request body, and the patterns several features test ids with.
//
// A JSON handler never writes to the response: it returns a Reply (status and value) or an error.
// The adapter (server::api) writes the one or the other. An error that carries an apiError
// anywhere in its chain is answered with that apiError's status, code, message and details; any
// other error is answered 500 `internal_error`, its text kept for the log only.
//
// Everything here is stateless and may be used from many request threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log.h"
#include "base/record.h"

namespace dovrel::dovreld {

using JSON = nlohmann::ordered_json;
using base::http::Request;
using base::http::ResponseWriter;

// The error of an HTTP handler. Convert it to base::Error to return it; writeError finds it again
// anywhere in a chain of wrapped errors.
struct apiError {
  int Status = 500;
  std::string Code;     // lower-case snake_case, for programs
  std::string Message;  // for people, in Chinese
  JSON Details;         // an object or null; sent only when it has members
  std::optional<base::Error> Cause;  // logged, never sent

  // Sets Details and returns the receiver.
  apiError& with(JSON details) &;
  apiError with(JSON details) &&;
  // Sets Cause and returns the receiver.
  apiError& because(base::Error cause) &;
  apiError because(base::Error cause) &&;

  // Returns "code: message", or "code: message: cause" when there is a cause.
  std::string text() const;

  // Returns an error whose text is text(), whose code is Code, which wraps Cause and which
  // carries this apiError.
  operator base::Error() const;
};

// Returns a new apiError with the message formatted from fmt and args (no details, no cause).
template <typename... Args>
apiError apiErr(int status, std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return apiError{.Status = status,
                  .Code = std::move(code),
                  .Message = fmt::format(format, std::forward<Args>(args)...)};
}

// The refusals of features that are off, and of routes whose handler is not built yet.

// Returns 503 `disabled`: work copies are not configured.
apiError errDisabled();
// Returns 503 `terminal_disabled`: the browser terminal is not configured.
apiError errTerminalDisabled();
// Returns 503 `runs_disabled`: training runs are not enabled.
apiError errRunsDisabled();
// Returns 503 `gpu_disabled`: GPU machines are not enabled.
apiError errGPUDisabled();
// Returns 503 `preview_disabled`: port previews are not configured.
apiError errPreviewDisabled();
// Returns 503 `disabled` for the file page, which can be off while work copies are on.
apiError errFSDisabled();

// What a JSON handler answers when it succeeds: a status and a value (null is written as null).
struct Reply {
  int Status = 200;
  JSON Value;
};

using Answer = base::Result<Reply>;

// A JSON route: the request in, a reply or an error out.
using JSONHandler = std::function<Answer(base::http::Request&)>;

// Writes value as JSON with one final newline, after the status and the headers Content-Type
// "application/json; charset=utf-8" and Cache-Control "no-store". `<`, `>` and `&` in strings
// are escaped. A value that cannot be encoded writes no body; nothing is reported, since the
// status is already sent.
void writeJSON(base::http::ResponseWriter& w, int status, const JSON& value);
// As above, letting value go once it is encoded: a client that reads slowly holds the text alone.
void writeJSON(base::http::ResponseWriter& w, int status, JSON&& value);

// Writes err as the error body. An error that is a failure (status 500 or more other than the
// two "not configured" codes, or any error with a cause) is logged at warn as "api error";
// anything else at debug as "api refused".
void writeError(const base::Logger& log, base::http::ResponseWriter& w, const base::http::Request& r,
                const base::Error& err);

// The most a request body may hold; what follows is neither read nor refused.
inline constexpr size_t kMaxBody = 64 << 10;

// The refusal of a body that is no JSON for its record.
inline constexpr std::string_view kInvalidJSONBody = "请求内容不是有效的 JSON。";

// Returns the 400 `invalid_request` of a body that did not read into its record because of err: a
// member of the wrong type is named, with what it takes and what came ("请求内容不是有效的 JSON：字段
// issue 应为文本，收到的是 12。"); any other failure is invalid. The error carries no cause: a bad
// body is the caller's mistake, not the service's failure.
apiError invalidBody(const base::Error& err, std::string_view invalid = kInvalidJSONBody);

// Reads the request's JSON body into a record through fill, which receives an object. A body that
// is empty, only white space or the JSON null leaves the record as it is and fill is not called.
// Anything that is not one JSON object (a body cut at kMaxBody included) fails with 400
// `invalid_request`; so does an error returned by fill (a member of the wrong type, named).
base::Status decodeBody(base::http::Request& r, const std::function<base::Status(const nlohmann::json&)>& fill);

// Reads the request's JSON body into a described record (dovrelapi/record.h) by its field list:
// what the body leaves out keeps its value; failures as above.
template <base::Described T>
base::Status decodeBody(base::http::Request& r, T* record) {
  return decodeBody(r, [record](const nlohmann::json& v) { return base::ReadRecordInto(v, record); });
}

// A UUID of any version, in either letter case.
const RE2& uuidPattern();
// An issue key such as DEV-12: a letter, up to nine more letters or digits, "-", digits.
const RE2& issueKeyPattern();

// Returns true iff the whole text is a UUID or an issue key (no trimming).
bool validIssueRef(std::string_view text);

}  // namespace dovrel::dovreld
