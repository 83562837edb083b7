/*
 * Carries lab's requests to the collaboration service. newClient takes a token and a base address
 * from the environment, and client::call sends them with a request, prints the raw answer when
 * asked and turns any status outside 200 to 299 into an error. me, mine and lookup build on call
 * and decode its answer into typed values. For a refused request, DecodeError reads the error body
 * and explainError adds the details worth showing. Failures are returned to the caller, which does
 * the reporting.
 */
#include "research/cmd/lab/client.h"

#include <chrono>
#include <ostream>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/answers.h"
#include "research/internal/dovrelapi/errors.h"

namespace dovrel::lab {
namespace {

using ojson = nlohmann::ordered_json;

// The platform's token file: only "token" is read.
struct tokenFile {
  std::string token;
};

// The pointer is never read: its type alone selects this overload for tokenFile.
const base::Record& recordOf(const tokenFile*) {
  static const base::Record r("tokenFile", {{"token", &tokenFile::token}});
  return r;
}

// Trimming makes a variable that holds nothing but spaces count as unset.
std::string trimmed(const std::function<std::string(std::string_view)>& getenv, std::string_view name) {
  return std::string(base::TrimSpace(getenv(name)));
}

// Returns the member key of v when v is an object, else nullptr.
const ojson* member(const ojson& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  // The pointer leads into v, so it is valid only while v lives unchanged.
  return it == v.end() ? nullptr : &*it;
}

// Returns the non-empty string at key, or "".
std::string nonEmptyString(const ojson& v, std::string_view key) {
  const ojson* m = member(v, key);
  // A missing key, a value of another type and an empty string look the same to callers, which
  // then leave that part out.
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

// Returns the number at key as an integer (cut toward zero), or nullopt when it is no number.
std::optional<int64_t> integer(const ojson& v, std::string_view key) {
  const ojson* m = member(v, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  // The stored kind is checked so that get reads the matching type; 2.9 becomes 2.
  if (m->is_number_float()) return static_cast<int64_t>(m->get<double>());
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  return m->get<int64_t>();
}

}  // namespace

// Keeps the address of e, so the env must outlive the client. The HTTP client sits behind a shared
// pointer, and a request may take up to 30 minutes.
client::client(const env& e, std::string base, std::string token)
    : e_(&e),
      base_(std::move(base)),
      token_(std::move(token)),
      http_(std::make_shared<const base::http::Client>(
          base::http::ClientOptions{.timeout = std::chrono::minutes(30)})) {}

// Tries TALVORA_TOKEN, then one configuration file. The agent check sits between the two, so an
// agent without a token of its own fails before any file is read.
base::Result<std::string> resolveToken(const std::function<std::string(std::string_view)>& getenv) {
  if (std::string token = trimmed(getenv, "TALVORA_TOKEN"); !token.empty()) return token;
  // One of these variables being set is enough to count as an agent environment.
  for (std::string_view name : {"TALVORA_AGENT_ID", "TALVORA_TASK_ID", "TALVORA_DAEMON_PORT"}) {
    // An agent runs with its task token; a token file there would be its member's.
    if (!trimmed(getenv, name).empty()) return base::Fail("在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）");
  }
  std::string path;
  // The configured root wins over HOME outright: when its config.json is missing, the file under
  // HOME is not tried.
  if (std::string root = trimmed(getenv, "TALVORA_TASK_CONFIG_ROOT"); !root.empty()) {
    path = base::Join(root, "config.json");
  } else if (std::string home = trimmed(getenv, "HOME"); !home.empty()) {
    path = base::Join(home, ".talvora/config.json");
  } else {
    return base::Fail("没有 TALVORA_TOKEN，也没有 HOME，找不到 Talvora 令牌");
  }
  base::Result<std::string> text = base::ReadRegularFile(path);
  if (!text) {
    // A missing file gets the advice to log in; other read errors, such as missing permission,
    // keep their own message.
    if (text.error().Is(base::kNotExist)) {
      return base::Fail("找不到 Talvora 令牌：没有设置 TALVORA_TOKEN，" + path + " 也不存在（运行 talvora login）");
    }
    return base::Fail("读不了 " + path + "：" + text.error().message());
  }
  base::Result<nlohmann::json> v = base::ParseJSON(*text);
  // Folds a parse failure and a failed record read into one result, so the check below reports
  // both the same way.
  base::Result<tokenFile> file = v ? base::ReadRecord<tokenFile>(*v) : base::Result<tokenFile>(base::Fail(v.error()));
  if (!file) return base::Fail(path + " 不是有效的 JSON：" + file.error().message());
  std::string token(base::TrimSpace(file->token));
  if (token.empty()) return base::Fail(path + " 里没有令牌（运行 talvora login）");
  return token;
}

base::Result<std::string> serviceBase(std::string_view value) {
  // Request paths begin with "/", so a slash left at the end of the base would be doubled.
  std::string out(base::TrimRight(base::TrimSpace(value), "/"));
  // A value that is unset, blank or just a slash ends up here, and the default then passes through
  // the same check as a given address.
  if (out.empty()) out = kDefaultURL;
  base::Result<base::URL> u = base::URL::Parse(out);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return base::Fail("DOVRELD_URL " + base::Quote(out) + " 不是有效的 http 地址");
  }
  return out;
}

// The token is resolved before the address, so when both are unusable the token's error is the one
// shown.
base::Result<client> newClient(const env& e) {
  base::Result<std::string> token = resolveToken(e.getenv);
  if (!token) return base::Fail(token.error());
  base::Result<std::string> addr = serviceBase(e.getenv("DOVRELD_URL"));
  if (!addr) return base::Fail(addr.error());
  return client(e, std::move(*addr), std::move(*token));
}

// Sends one request and returns the body of a successful answer. The path must start with "/" and
// have its query values escaped already, because it is appended to the base as it stands.
base::Result<std::string> client::call(std::string_view method, const std::string& path,
                                       const nlohmann::ordered_json* body, const opts& o) const {
  base::http::ClientRequest req{.method = std::string(method), .url = base_ + path};
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("Accept", "application/json");
  // A null body sends neither content nor a Content-Type header, which is how the GET requests
  // here use it.
  if (body != nullptr) {
    base::Result<std::string> text = base::MarshalJSON(*body);
    if (!text) return base::Fail(text.error());
    req.body = std::move(*text);
    req.headers.Set("Content-Type", "application/json");
  }
  // One byte past the cap is never needed: an answer that long is cut and fails to decode.
  req.max_body = kMaxAnswer;
  base::Result<base::http::ClientResponse> got = http_->Do(base::Context::Background(), req);
  if (!got) return base::Fail("连不上协作服务 " + base_ + "：" + got.error().message());
  // Printed before the status is looked at, so --json shows error answers too. It also has to
  // precede the next line, which moves the body away.
  if (o.json) *e_->out << base::TrimRight(got->body, "\n") << '\n';
  if (got->status >= 200 && got->status < 300) return std::move(got->body);
  // An answer in the service's own error format is explained; anything else, such as a proxy's
  // HTML page, falls through to the bare status and text.
  if (std::optional<errorAnswer> a = DecodeError(got->body)) {
    return base::Fail(explainError(a->code, a->message, a->details));
  }
  return base::Fail("协作服务返回 " + std::to_string(got->status) + "：" + std::string(base::TrimSpace(got->body)));
}

base::Result<std::string> client::cwd() const {
  base::Result<std::string> dir = e_->getwd();
  if (!dir) return base::Fail("无法确定当前目录：" + dir.error().message());
  return dir;
}

base::Result<dovrelapi::Caller> client::me() const {
  // Uses default options on purpose of the output: a command run with --json does not print this
  // helper request's answer as well.
  base::Result<std::string> answer = call("GET", "/dovrel/api/whoami", nullptr, opts{});
  if (!answer) return base::Fail(answer.error());
  // Checked before decoding, so a service with the feature switched off gives that reason and not
  // a complaint about the answer's shape.
  if (base::Status st = checkEnabled(*answer); !st) return base::Fail(st.error());
  base::Result<whoamiAnswer> who = decode<whoamiAnswer>(*answer);
  if (!who) return base::Fail(who.error());
  return std::move(who->caller);
}

// Asks who the caller is, lists the issue's work copies and keeps the caller's active ones. With
// --json the printed list is the service's full answer, before this filtering.
base::Result<std::vector<dovrelapi::WorkCopy>> client::mine(const std::string& issue, const opts& o) const {
  base::Result<dovrelapi::Caller> caller = me();
  if (!caller) return base::Fail(caller.error());
  base::Result<std::string> answer = call("GET", "/dovrel/api/work-copies?issue=" + base::QueryEscape(issue), nullptr, o);
  if (!answer) return base::Fail(answer.error());
  base::Result<workCopiesAnswer> list = decode<workCopiesAnswer>(*answer);
  if (!list) return base::Fail(list.error());
  std::vector<dovrelapi::WorkCopy> out;
  for (dovrelapi::WorkCopy& c : list->work_copies) {
    // Ids are compared without regard to case, and copies in a state such as "merged" are dropped.
    if (!base::EqualFold(c.owner_user_id, caller->user.id) || c.status != "active") continue;
    // An agent and its person share the owner id, so the owner alone can't tell their copies
    // apart. An agent keeps copies carrying its own agent id; a person keeps those with no agent
    // name.
    if (caller->IsAgent()) {
      if (!c.agent_id || !base::EqualFold(*c.agent_id, caller->actor.agent_id)) continue;
    } else if (!c.agent_name.empty()) {
      continue;  // a copy of one of the person's agents
    }
    // Moving is fine because the decoded list is not used after the loop.
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<dovrelapi::WorkCopy> client::lookup(const opts& o) const {
  base::Result<std::string> dir = cwd();
  if (!dir) return base::Fail(dir.error());
  // The service decides which copy the directory belongs to; the path is escaped because it may
  // hold spaces or Chinese characters.
  base::Result<std::string> answer = call("GET", "/dovrel/api/work-copies/lookup?cwd=" + base::QueryEscape(*dir), nullptr, o);
  if (!answer) return base::Fail(answer.error());
  base::Result<lookupAnswer> found = decode<lookupAnswer>(*answer);
  if (!found) return base::Fail(found.error());
  return std::move(found->work_copy);
}

// Returns nullopt for text that is not JSON, has another shape or carries an empty code, and call
// then shows the raw answer.
std::optional<errorAnswer> DecodeError(std::string_view answer) {
  base::Result<nlohmann::json> v = base::ParseJSON(answer);
  if (!v) return std::nullopt;
  base::Result<dovrelapi::ErrorBody> body = base::ReadRecord<dovrelapi::ErrorBody>(*v);
  if (!body || body->error.Code.empty()) return std::nullopt;
  return errorAnswer{body->error.Code, body->error.Message, body->error.Details};
}

// Starts from the service's message and appends git output, repository findings and machines, in
// that order. Details of an unexpected type are skipped, so the message itself survives odd input.
std::string explainError(const std::string& code, const std::string& message, const nlohmann::ordered_json& details) {
  (void)code;  // the details decide the text, whatever the code
  std::string out = message;
  if (std::string err = nonEmptyString(details, "stderr"); !err.empty()) {
    // The heading says git whichever program wrote the output: git is the usual one.
    out += "\ngit 输出：\n" + indent(err, "  ");
  }
  if (const ojson* repos = member(details, "repos"); repos != nullptr && repos->is_array()) {
    // A repository with dirty true and unpushed 3 gives "  有未提交的改动，3 个提交未推送".
    for (const ojson& r : *repos) {
      std::vector<std::string> findings;
      if (const ojson* dirty = member(r, "dirty"); dirty != nullptr && dirty->is_boolean() && dirty->get<bool>()) {
        findings.emplace_back("有未提交的改动");
      }
      if (const ojson* n = member(r, "unpushed"); n != nullptr && n->is_number() && n->get<double>() > 0) {
        findings.push_back(std::to_string(integer(r, "unpushed").value_or(0)) + " 个提交未推送");
      }
      out += "\n  " + base::Join(findings, "，");
    }
  }
  // The joining newline is added only when there are machines, so other messages don't end in an
  // empty line.
  if (std::vector<std::string> lines = machineListing(details); !lines.empty()) {
    out += "\n" + base::Join(lines, "\n");
  }
  return out;
}

// Accepts a machine as a plain name or as an object. Name "a", spec "X", gpu_amount 2, runs "r1"
// and "r2" and calls 1 give "  a  X×2  在跑 r1、r2，调用中".
std::vector<std::string> machineListing(const nlohmann::ordered_json& details) {
  std::vector<std::string> lines;
  const ojson* machines = member(details, "machines");
  if (machines == nullptr || !machines->is_array()) return lines;
  for (const ojson& m : *machines) {
    if (m.is_string()) {
      if (!m.get<std::string>().empty()) lines.push_back("  " + m.get<std::string>());
      continue;
    }
    // An entry that is neither string nor object also yields an empty name here, so it is skipped
    // with the nameless ones.
    std::string name = nonEmptyString(m, "name");
    if (name.empty()) continue;
    std::string line = "  " + name;
    std::string spec = nonEmptyString(m, "spec_display");
    // The display form of the spec is preferred; with neither form present, the card count is left
    // out too.
    if (spec.empty()) spec = nonEmptyString(m, "spec");
    if (!spec.empty()) {
      // A missing count, zero or a negative number shows as 1.
      int64_t amount = integer(m, "gpu_amount").value_or(1);
      line += "  " + spec + "×" + std::to_string(amount < 1 ? 1 : amount);
    }
    std::vector<std::string> findings;
    std::vector<std::string> runs;
    if (const ojson* r = member(m, "runs"); r != nullptr && r->is_array()) {
      for (const ojson& id : *r) {
        if (id.is_string() && !id.get<std::string>().empty()) runs.push_back(id.get<std::string>());
      }
    }
    if (!runs.empty()) findings.push_back("在跑 " + base::Join(runs, "、"));
    // The number of calls is not shown, just that there are some.
    if (const ojson* calls = member(m, "calls"); calls != nullptr && calls->is_number() && calls->get<double>() > 0) {
      findings.emplace_back("调用中");
    }
    if (std::string by = nonEmptyString(m, "busy_by"); !by.empty()) findings.push_back(std::move(by));
    if (!findings.empty()) line += "  " + base::Join(findings, "，");
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string indent(std::string_view text, std::string_view prefix) {
  std::vector<std::string> lines;
  // Trailing newlines go first, or the split would add an empty last line holding nothing but the
  // prefix. "a\nb\n" with two spaces gives "  a\n  b", and blank lines inside the text are
  // prefixed too.
  for (std::string_view line : base::Split(base::TrimRight(text, "\n"), "\n")) {
    lines.push_back(std::string(prefix) + std::string(line));
  }
  return base::Join(lines, "\n");
}

base::Error undecodable(const base::Error& cause) { return base::Error("协作服务的响应无法解析：" + cause.message()); }

// Fails solely on an explicit enabled: false. Text that is not JSON or lacks the key passes, which
// leaves it to the decoding step in me to report a bad answer.
base::Status checkEnabled(std::string_view answer) {
  base::Result<nlohmann::json> v = base::ParseJSON(answer);
  if (!v) return base::Ok();
  const nlohmann::json* enabled = base::FindKeyFold(*v, "enabled");
  if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
    return base::Fail("协作服务没有启用工作副本功能");
  }
  return base::Ok();
}

// The width counts characters and not terminal columns: "标签" padded to 4 gets two spaces. Text
// already that long comes back uncut.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = base::RuneCount(s); n < width; ++n) out += ' ';
  return out;
}

}  // namespace dovrel::lab
