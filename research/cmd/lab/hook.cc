#include "research/cmd/lab/hook.h"

#include <signal.h>

#include <ostream>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/answers.h"
#include "research/cmd/lab/cli.h"
#include "research/internal/dovrelapi/redact.h"
#include "research/internal/dovrelapi/session.h"

namespace dovrel::lab {
namespace {

using Clock = std::chrono::steady_clock;

// The tool_input keys tried for a summary, in this order.
constexpr std::string_view kToolSummaryKeys[] = {"command", "file_path", "notebook_path", "pattern", "path",
                                                 "url",     "query",     "prompt",        "description", "plan"};

// The key that names the file of each writing tool.
std::string_view writtenKey(std::string_view tool) {
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit") return "file_path";
  if (tool == "NotebookEdit") return "notebook_path";
  return "";
}

// Returns the string member key of obj, or nullptr.
const std::string* stringAt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string sessionID(const env& e) { return std::string(base::TrimSpace(e.getenv("DOVREL_SESSION_ID"))); }

}  // namespace

base::Result<hookInput> readHookStdin(const env& e) {
  if (!e.in) return base::Fail("没有标准输入");
  std::string raw(kHookInputMax + 1, '\0');
  size_t have = 0;
  while (have < raw.size()) {
    base::Result<size_t> n = e.in(raw.data() + have, raw.size() - have);
    if (!n) return base::Fail("读取标准输入失败：" + n.error().message());
    if (*n == 0) break;
    have += *n;
  }
  if (have > kHookInputMax) return base::Fail("标准输入超过 " + std::to_string(kHookInputMax) + " 字节");
  raw.resize(have);
  base::Result<nlohmann::json> v = base::ParseJSON(raw);
  if (!v) return base::Fail("标准输入不是 JSON 对象：" + v.error().message());
  if (base::Status st = base::ExpectObject(*v, "the hook input"); !st) {
    return base::Fail("标准输入不是 JSON 对象：" + st.error().message());
  }
  return hookInput{std::move(raw), std::move(*v)};
}

base::Result<std::string> hookCall(const env& e, std::chrono::milliseconds budget, std::string_view method,
                                   const std::string& session, std::string_view suffix,
                                   const std::optional<std::string>& body) {
  base::Result<client> c = newClient(e);
  if (!c) return base::Fail(c.error());
  base::http::ClientRequest req{
      .method = std::string(method),
      .url = c->base() + "/dovrel/api/sessions/" + base::PathEscape(session) + "/" + std::string(suffix)};
  req.headers.Set("Authorization", "Bearer " + c->token());
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.Set("Accept", "application/json");
  req.max_body = 1 << 20;
  // A client of its own: the budget bounds the whole request, connecting included.
  const base::http::Client http(base::http::ClientOptions{.timeout = budget, .keep_alive = false});
  base::Result<base::http::ClientResponse> got = http.Do(base::Context::Background(), req);
  if (!got) return base::Fail("连不上协作服务 " + c->base() + "：" + got.error().message());
  if (got->status >= 200 && got->status < 300) return std::move(got->body);
  if (std::optional<errorAnswer> a = DecodeError(got->body)) return base::Fail(a->message + "（" + a->code + "）");
  return base::Fail("协作服务返回 " + std::to_string(got->status));
}

base::Status sessionStartHook(const env& e) {
  const std::string session = sessionID(e);
  if (session.empty()) return base::Ok();
  base::Result<hookInput> in = readHookStdin(e);
  if (!in) return base::Fail(in.error());
  const Clock::time_point began = Clock::now();
  base::Result<std::string> reported = hookCall(e, kClaudeSessionBudget, "POST", session, "claude-sessions", in->raw);
  if (!reported) return base::Fail(reported.error());
  // The two requests share one budget, but the notes get at least a moment.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kContextBudget - (Clock::now() - began));
  if (left < kContextAtLeast) left = kContextAtLeast;
  base::Result<std::string> answer = hookCall(e, left, "GET", session, "context", std::nullopt);
  if (!answer) return base::Fail(answer.error());
  base::Result<nlohmann::json> v = base::ParseJSON(*answer);
  base::Result<contextAnswer> context =
      v ? base::ReadRecord<contextAnswer>(*v) : base::Result<contextAnswer>(base::Fail(v.error()));
  if (!context) return base::Fail("读不懂研究笔记的回答：" + context.error().message());
  std::string_view text = base::TrimSpace(context->text);
  if (!text.empty()) *e.out << text << '\n';
  return base::Ok();
}

base::Status activityHook(const env& e, std::string_view state) {
  const std::string session = sessionID(e);
  if (session.empty()) return base::Ok();
  dovrelapi::SessionActivity report{.state = std::string(state)};
  base::Result<hookInput> in = readHookStdin(e);
  if (in) {
    const nlohmann::json& input = in->object;
    if (const std::string* event = stringAt(input, "hook_event_name")) report.hook_event_name = *event;
    if (report.hook_event_name == "PreToolUse" || report.hook_event_name == "PermissionRequest") {
      if (const std::string* tool = stringAt(input, "tool_name")) report.tool_name = *tool;
      if (report.hook_event_name == "PreToolUse") report.path = writtenPath(e, input, report.tool_name);
      auto toolInput = input.find("tool_input");
      report.summary = toolSummary(report.tool_name, toolInput == input.end() ? nullptr : &*toolInput);
    }
  }
  // The state goes out even when the input could not be read: busy and idle matter most.
  base::Result<std::string> body = base::MarshalJSON(base::WriteRecord(report));
  base::Result<std::string> sent = body ? hookCall(e, kActivityBudget, "POST", session, "activity", *body)
                                        : base::Result<std::string>(base::Fail(body.error()));
  if (!in && !sent) return base::Fail(in.error().message() + "；" + sent.error().message());
  if (!in) return base::Fail(in.error());
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

std::string writtenPath(const env& e, const nlohmann::json& input, std::string_view tool) {
  std::string_view key = writtenKey(tool);
  if (key.empty()) return "";
  auto toolInput = input.find("tool_input");
  if (toolInput == input.end()) return "";
  const std::string* value = stringAt(*toolInput, key);
  if (value == nullptr || value->empty() || value->find('\0') != std::string::npos || value->size() > 4096) return "";
  if (value->starts_with("/")) return base::Clean(*value);
  std::string dir;
  if (const std::string* cwd = stringAt(input, "cwd"); cwd != nullptr && !cwd->empty()) {
    dir = *cwd;
  } else if (base::Result<std::string> wd = e.getwd()) {
    dir = *wd;
  }
  if (!dir.starts_with("/")) return "";
  return base::Clean(dir + "/" + *value);
}

std::string toolSummary(std::string_view tool, const nlohmann::json* toolInput) {
  if (toolInput == nullptr || !toolInput->is_object()) return "";
  if (tool == "AskUserQuestion") {
    // The question is what the person has to answer; the other keys say nothing of it.
    auto questions = toolInput->find("questions");
    if (questions == toolInput->end() || !questions->is_array() || questions->empty()) return "";
    const std::string* question = stringAt(questions->front(), "question");
    return question == nullptr || question->empty() ? "" : dovrelapi::DisplayLine(*question);
  }
  for (std::string_view key : kToolSummaryKeys) {
    if (const std::string* v = stringAt(*toolInput, key); v != nullptr && !v->empty()) {
      return dovrelapi::DisplayLine(*v);
    }
  }
  return "";
}

int runHook(const std::vector<std::string>& args, const env& e) {
  // A hook that dies of a closed pipe would disturb the agent more than a lost line.
  ::signal(SIGPIPE, SIG_IGN);
  base::Status done = base::Ok();
  if (args.size() == 1 && args[0] == "session-start") {
    done = sessionStartHook(e);
  } else if (args.size() == 1 && (args[0] == "busy" || args[0] == "idle")) {
    done = activityHook(e, args[0]);
  } else {
    *e.err << "lab hook: unknown hook event\n";
    return 0;
  }
  if (!done) *e.err << "lab hook: " << base::ReplaceAll(done.error().message(), "\n", " ") << '\n';
  return 0;
}

}  // namespace dovrel::lab
