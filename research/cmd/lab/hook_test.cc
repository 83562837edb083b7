// The hook commands against the scripted dovreld: what they report, what they print, and that
// they always end with 0 and at most one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "research/cmd/lab/hook.h"
#include "research/internal/dovrelapi/redact.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using JSON = nlohmann::json;
using testing::Answer;

class Hooks : public testing::Lab {
 protected:
  void SetUp() override {
    Lab::SetUp();
    vars_["DOVREL_SESSION_ID"] = " s-1 ";
    on("POST", "/dovrel/api/sessions/s-1/activity", 200, {{"ok", true}, {"busy", true}});
  }

  // Runs `lab hook busy` with input and returns the report the service got.
  JSON report(const std::string& input, testing::ran* r = nullptr) {
    srv_.ClearRequests();
    testing::ran got = lab({"hook", "busy"}, input);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "");
    if (r != nullptr) *r = got;
    auto sent = requests();
    EXPECT_EQ(sent.size(), 1u) << input;
    if (sent.empty()) return nullptr;
    EXPECT_EQ(sent[0].path, "/dovrel/api/sessions/s-1/activity");
    return base::ParseJSON(sent[0].body).value_or(JSON("unparsable"));
  }
};

TEST_F(Hooks, WhatAReportCarries) {
  struct Case {
    std::string name;
    std::string input;
    JSON sent;
  };
  const std::vector<Case> cases = {
      {"relative path, absolute cwd",
       R"({"hook_event_name":"PreToolUse","tool_name":"Write","cwd":"/home/m/code/x","tool_input":{"file_path":"notes/a.md","content":"x"}})",
       {{"state", "busy"},
        {"hook_event_name", "PreToolUse"},
        {"tool_name", "Write"},
        {"path", "/home/m/code/x/notes/a.md"},
        {"summary", "notes/a.md"}}},
      {"relative cwd",
       R"({"hook_event_name":"PreToolUse","tool_name":"Edit","cwd":"code/x","tool_input":{"file_path":"a.md"}})",
       {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Edit"}, {"summary", "a.md"}}},
      {"dot-dot step, no cwd: the working directory",
       R"({"hook_event_name":"PreToolUse","tool_name":"MultiEdit","tool_input":{"file_path":"../y//b.md"}})",
       {{"state", "busy"},
        {"hook_event_name", "PreToolUse"},
        {"tool_name", "MultiEdit"},
        {"path", "/home/m/code/y/b.md"},
        {"summary", "../y//b.md"}}},
      {"notebook",
       R"({"hook_event_name":"PreToolUse","tool_name":"NotebookEdit","tool_input":{"notebook_path":"/a/./n.ipynb"}})",
       {{"state", "busy"},
        {"hook_event_name", "PreToolUse"},
        {"tool_name", "NotebookEdit"},
        {"path", "/a/n.ipynb"},
        {"summary", "/a/./n.ipynb"}}},
      {"a tool that writes nothing",
       R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"a.md"}})",
       {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Read"}, {"summary", "a.md"}}},
      {"command before description",
       R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"description":"list","command":"ls -la\nmore"}})",
       {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"summary", "ls -la"}}},
      {"empty command",
       R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"","description":"list files"}})",
       {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"summary", "list files"}}},
      {"secrets masked",
       R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"curl -H 'Authorization: Bearer abcdefghijklmnop1234' x"}})",
       {{"state", "busy"},
        {"hook_event_name", "PreToolUse"},
        {"tool_name", "Bash"},
        {"summary", dovrelapi::DisplayLine("curl -H 'Authorization: Bearer abcdefghijklmnop1234' x")}}},
      {"permission request: no path",
       R"({"hook_event_name":"PermissionRequest","tool_name":"Write","cwd":"/w","tool_input":{"file_path":"a.md"}})",
       {{"state", "busy"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Write"}, {"summary", "a.md"}}},
      {"a question",
       R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which one?"}],"description":"d"}})",
       {{"state", "busy"},
        {"hook_event_name", "PermissionRequest"},
        {"tool_name", "AskUserQuestion"},
        {"summary", "Which one?"}}},
      {"a question without text",
       R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{}],"description":"d"}})",
       {{"state", "busy"}, {"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}}},
      {"prompt: event only",
       R"({"hook_event_name":"UserPromptSubmit","prompt":"do it","tool_name":"Write","tool_input":{"file_path":"/a"}})",
       {{"state", "busy"}, {"hook_event_name", "UserPromptSubmit"}}},
      {"names of another type", R"({"hook_event_name":5,"tool_name":"Write"})", {{"state", "busy"}, {"hook_event_name", ""}}},
  };
  for (const Case& c : cases) {
    testing::ran r;
    EXPECT_EQ(report(c.input, &r), c.sent) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(Hooks, PathsThatAreNotReported) {
  const std::string tooLong(4097, 'a');
  for (const std::string& path : {std::string(""), std::string("a\\u0000b"), tooLong}) {
    JSON sent = report(R"({"hook_event_name":"PreToolUse","tool_name":"Write","cwd":"/w","tool_input":{"file_path":")" +
                       path + "\"}}");
    EXPECT_FALSE(sent.contains("path")) << path.substr(0, 20);
  }
  EXPECT_EQ(report(R"({"hook_event_name":"PreToolUse","tool_name":"Write","cwd":"/w","tool_input":{"file_path":")" +
                   std::string(4096, 'b') + "\"}}")["path"],
            "/w/" + std::string(4096, 'b'));
  wd_.clear();  // no working directory either
  EXPECT_FALSE(report(R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"a"}})")
                   .contains("path"));
}

TEST_F(Hooks, InputLimitsAndBadInput) {
  // Exactly 65,536 bytes is one whole object.
  std::string head = R"({"hook_event_name":"Stop","pad":")";
  std::string whole = head + std::string(kHookInputMax - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(whole.size(), kHookInputMax);
  testing::ran r;
  EXPECT_EQ(report(whole, &r), JSON({{"state", "busy"}, {"hook_event_name", "Stop"}}));
  EXPECT_EQ(r.err, "");

  // One more, and anything that is no object: the state still goes out, with one line.
  struct Case {
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {whole + " ", "lab hook: 标准输入超过 65536 字节\n"},
      {"", "lab hook: 标准输入不是 JSON 对象：unexpected end of JSON input\n"},
      {"[1]", "lab hook: 标准输入不是 JSON 对象："},
      {"null", "lab hook: 标准输入不是 JSON 对象："},
      {"{} {}", "lab hook: 标准输入不是 JSON 对象："},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report(c.input, &r), JSON({{"state", "busy"}, {"hook_event_name", ""}})) << c.input.substr(0, 10);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Hooks, OneLineAndZeroWhateverHappens) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Answer answer;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no event", {"hook"}, {}, "{}", "lab hook: unknown hook event\n"},
      {"two events", {"hook", "busy", "idle"}, {}, "{}", "lab hook: unknown hook event\n"},
      {"unknown event", {"hook", "start"}, {}, "{}", "lab hook: unknown hook event\n"},
      {"not running",
       {"hook", "idle"},
       Answer::Error(409, "session_not_running", "这个会话没有在运行。"),
       R"({"hook_event_name":"Stop"})",
       "lab hook: 这个会话没有在运行。（session_not_running）\n"},
      {"details are not shown",
       {"hook", "idle"},
       Answer::Error(502, "git_failed", "第一行\n第二行", R"({"stderr":"x"})"),
       R"({"hook_event_name":"Stop"})",
       "lab hook: 第一行 第二行（git_failed）\n"},
      {"no error shape",
       {"hook", "busy"},
       Answer{.status = 500, .content_type = "text/plain", .body = {{{}, "boom"}}},
       "{}",
       "lab hook: 协作服务返回 500\n"},
      {"bad input and a refusal", {"hook", "busy"}, Answer::Error(403, "not_owner", "不是你的。"), "x",
       "lab hook: 标准输入不是 JSON 对象：invalid character 'x' looking for beginning of value；不是你的。（not_owner）\n"},
  };
  for (const Case& c : cases) {
    srv_.On("POST", "/dovrel/api/sessions/s-1/activity", c.answer);
    testing::ran r = lab(c.args, c.input);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }

  // No session: nothing is read, nothing is sent.
  vars_.erase("DOVREL_SESSION_ID");
  srv_.ClearRequests();
  stdinRead_ = false;
  for (const std::string event : {"busy", "idle", "session-start"}) {
    testing::ran r = lab({"hook", event}, "{}");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_FALSE(stdinRead_);
  EXPECT_TRUE(requests().empty());

  // No token, and the session escaped as one path segment.
  vars_["DOVREL_SESSION_ID"] = "a/b";
  vars_.erase("TALVORA_TOKEN");
  vars_["TALVORA_TASK_ID"] = "t";
  testing::ran r = lab({"hook", "busy"}, "{}");
  EXPECT_EQ(r.err, "lab hook: 在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）\n");
  vars_["TALVORA_TOKEN"] = "tok";
  r = lab({"hook", "busy"}, "{}");
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests().back().path, "/dovrel/api/sessions/a/b/activity");
  EXPECT_EQ(r.err, "lab hook: 没有这个接口。（not_found）\n");
}

TEST_F(Hooks, AStalledServiceIsLeftWithinTheBudget) {
  srv_.On("POST", "/dovrel/api/sessions/s-1/activity", Answer::JSON(200, "{}", std::chrono::seconds(10)));
  testing::ran r = lab({"hook", "busy"}, "{}");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, StartsWith("lab hook: 连不上协作服务 " + srv_.URL() + "："));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(Hooks, SessionStart) {
  const std::string input = R"({"session_id":"c0ffee00-0000-4000-8000-000000000001","source":"startup"} )";
  on("POST", "/dovrel/api/sessions/s-1/claude-sessions", 200, {{"session", {{"id", "s-1"}}}});
  struct Case {
    std::string name;
    Answer context;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"notes", Answer::JSON(200, R"({"text":"\n  线 A：先试小模型。\n\n"})"), "线 A：先试小模型。\n", ""},
      {"empty notes", Answer::JSON(200, R"({"text":" \n\t"})"), "", ""},
      {"no notes key", Answer::JSON(200, "{}"), "", ""},
      {"not JSON", Answer::JSON(200, "<html>"), "",
       "lab hook: 读不懂研究笔记的回答：invalid character '<' looking for beginning of value\n"},
      {"refused", Answer::Error(403, "not_owner", "不是你的会话。"), "", "lab hook: 不是你的会话。（not_owner）\n"},
  };
  for (const Case& c : cases) {
    srv_.ClearRequests();
    srv_.On("GET", "/dovrel/api/sessions/s-1/context", c.context);
    testing::ran r = lab({"hook", "session-start"}, input);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].body, input);  // forwarded byte for byte
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].body, "");
  }

  // A failed report fetches no notes; bad input sends nothing.
  srv_.ClearRequests();
  srv_.On("POST", "/dovrel/api/sessions/s-1/claude-sessions",
          Answer::Error(400, "invalid_request", "session_id 必须是 UUID。"));
  testing::ran r = lab({"hook", "session-start"}, input);
  EXPECT_EQ(r.err, "lab hook: session_id 必须是 UUID。（invalid_request）\n");
  EXPECT_EQ(requests().size(), 1u);
  srv_.ClearRequests();
  r = lab({"hook", "session-start"}, "[]");
  EXPECT_THAT(r.err, StartsWith("lab hook: 标准输入不是 JSON 对象："));
  EXPECT_TRUE(requests().empty());
  r = lab({"hook", "session-start"});
  EXPECT_EQ(r.err, "lab hook: 没有标准输入\n");
}

TEST(ToolSummary, KeysInOrder) {
  const JSON input = {{"plan", "p"}, {"url", "https://x.test/a"}, {"pattern", "*.py"}, {"query", "q"}};
  EXPECT_EQ(toolSummary("Grep", &input), "*.py");
  EXPECT_EQ(toolSummary("Grep", nullptr), "");
  const JSON notObject = "ls";
  EXPECT_EQ(toolSummary("Bash", &notObject), "");
  const JSON blanks = {{"command", ""}, {"path", 5}, {"prompt", "find it"}};
  EXPECT_EQ(toolSummary("Task", &blanks), "find it");
}

}  // namespace
}  // namespace dovrel::lab
