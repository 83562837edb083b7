// lab's client of dovreld and the work-copy and identity commands, against the scripted dovreld.
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/lab/lab_testing.h"
#include "research/cmd/lab/workcopies.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::ordered_json;
using testing::Answer;
using testing::Lab;

using testing::TempDir;

// The token comes from the first source that yields one: TALVORA_TOKEN, then the config.json under
// TALVORA_TASK_CONFIG_ROOT, then the one under HOME. A blank variable counts as unset. An agent
// id, a task id or a daemon port marks an agent environment, where the search stops at the
// variable.
TEST(Token, WhereItComesFrom) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home", root = tmp.path() + "/task";
  ASSERT_TRUE(base::MkdirAll(home + "/.talvora", 0700));
  ASSERT_TRUE(base::MkdirAll(root, 0700));
  // The spaces around this token are deliberate: the cases expect "from-home", so a token read
  // from a file is trimmed just as the variable is. The extra key must not disturb the reading.
  std::ofstream(home + "/.talvora/config.json") << R"({"token":" from-home ","server_url":"x"})";
  std::ofstream(root + "/config.json") << R"({"token":"from-task"})";
  const std::string homeFile = home + "/.talvora/config.json";
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string token;  // or the error
    bool fails = false;
  };
  // The agent cases without a token still have a usable file within reach through HOME or the task
  // root, so they fail unless the agent refusal comes before the file lookup. The "no file" case
  // takes the temporary folder itself as HOME, because the token files written above lie one level
  // deeper.
  const std::vector<Case> cases = {
      {"variable", {{"TALVORA_TOKEN", "  t1 \n"}, {"HOME", home}}, "t1"},
      {"blank variable", {{"TALVORA_TOKEN", " \t"}, {"HOME", home}}, "from-home"},
      {"home file", {{"HOME", home}}, "from-home"},
      {"task config root first", {{"HOME", home}, {"TALVORA_TASK_CONFIG_ROOT", root}}, "from-task"},
      {"agent with its token", {{"TALVORA_TOKEN", "task-tok"}, {"TALVORA_AGENT_ID", "a"}}, "task-tok"},
      {"agent id", {{"TALVORA_AGENT_ID", "a"}, {"HOME", home}}, "在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）", true},
      {"task id", {{"TALVORA_TASK_ID", "t"}, {"HOME", home}}, "在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）", true},
      {"daemon port", {{"TALVORA_DAEMON_PORT", "8"}, {"TALVORA_TASK_CONFIG_ROOT", root}},
       "在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）", true},
      {"nothing", {}, "没有 TALVORA_TOKEN，也没有 HOME，找不到 Talvora 令牌", true},
      {"no file", {{"HOME", tmp.path()}},
       "找不到 Talvora 令牌：没有设置 TALVORA_TOKEN，" + tmp.path() + "/.talvora/config.json 也不存在（运行 talvora login）",
       true},
  };
  for (const Case& c : cases) {
    // Answers "" for a name that the case leaves out, which is how env::getenv reports an unset
    // variable.
    auto getenv = [&](std::string_view n) {
      auto it = c.vars.find(std::string(n));
      return it == c.vars.end() ? std::string() : it->second;
    };
    base::Result<std::string> got = resolveToken(getenv);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.token) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.token) << c.name;
    }
  }
}

// A file that exists but gives no token falls into one of two messages. Valid JSON with a blank or
// absent token, a bare null included, means "no token, log in". A token that is not a string, a
// top level that is not an object, or text that does not parse means "not valid JSON", followed by
// the cause.
TEST(Token, BadFiles) {
  TempDir tmp;
  const std::string file = tmp.path() + "/.talvora/config.json";
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/.talvora", 0700));
  auto getenv = [&](std::string_view n) { return n == "HOME" ? tmp.path() : std::string(); };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"token\": \"  \"}", file + " 里没有令牌（运行 talvora login）"},
      {"{}", file + " 里没有令牌（运行 talvora login）"},
      {"null", file + " 里没有令牌（运行 talvora login）"},
      {"{\"token\": 5}", file + " 不是有效的 JSON："},
      {"[\"token\"]", file + " 不是有效的 JSON："},
      {"token=x", file + " 不是有效的 JSON："},
  };
  for (const Case& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // resolveToken reads the file. Truncation keeps the tail of a longer earlier case out of a
    // shorter one.
    std::ofstream(file, std::ios::trunc) << c.text;
    base::Result<std::string> got = resolveToken(getenv);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.text;
  }
  // The file has to go first, since a folder cannot be made under a name that is taken. The path
  // then exists but cannot be read as a file, which must give the "cannot read" message with its
  // cause and not the "does not exist" one.
  ASSERT_TRUE(base::Remove(file));
  ASSERT_TRUE(base::MkdirAll(file, 0700));  // a folder where the file should be
  base::Result<std::string> got = resolveToken(getenv);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("读不了 " + file + "："));
}

TEST(Address, DOVRELD_URL) {
  struct Case {
    std::string value;
    std::string base;  // or "" when refused
  };
  // Outer spaces and then all trailing slashes are cut, while a path prefix stays, so a service
  // may live below the root of its host. The refused values lack either an http(s) scheme or a
  // host; "localhost:9000" looks like an address, but what stands before its colon is no http
  // scheme.
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:8090"},
      {"  http://127.0.0.1:9000/// ", "http://127.0.0.1:9000"},
      {"https://lab.example.test/prefix/", "https://lab.example.test/prefix"},
      {"ftp://127.0.0.1:9000", ""},
      {"127.0.0.1:9000", ""},
      {"localhost:9000", ""},
      {"http://", ""},
      {"http:///path", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = serviceBase(c.value);
    if (c.base.empty()) {
      ASSERT_FALSE(got) << c.value;
      // The refusal quotes the value after spaces and trailing slashes are cut, not as it was
      // typed, so the expected text has to go through the same trimming.
      const std::string shown(base::TrimRight(base::TrimSpace(c.value), "/"));
      EXPECT_EQ(got.error().message(), "DOVRELD_URL " + base::Quote(shown) + " 不是有效的 http 地址") << c.value;
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.base);
    }
  }
}

// The details are loosely typed, and the explanation takes what it can use. A count of 1.0 reads
// as 1, spec_display wins over spec, a gpu_amount of 0 shows as ×1, and an empty run id is
// dropped. A machine may be a bare string, which is its name; entries without a name, such as "",
// the one with only a spec and the number 7, give no line.
TEST(Explain, MachinesAndRepositories) {
  const json details = json::parse(R"({
    "stderr": "fatal: one\nfatal: two\n\n",
    "repos": [{"repo_dir": ".", "dirty": true, "unpushed": 2}, {"repo_dir": "lib", "dirty": false, "unpushed": 1.0}],
    "machines": [
      {"name": "gpu-a", "spec_display": "A100", "spec": "a100", "gpu_amount": 2, "runs": ["r1", ""], "calls": 1},
      {"name": "gpu-b", "spec": "4090", "gpu_amount": 0, "busy_by": "zhang 的会话"},
      {"name": "gpu-c"},
      "gpu-d", "", {"spec": "A100"}, 7
    ]})");
  EXPECT_EQ(explainError("gpu_all_busy", "都在忙。", details),
            "都在忙。\ngit 输出：\n  fatal: one\n  fatal: two\n"
            "  有未提交的改动，2 个提交未推送\n  1 个提交未推送\n"
            "  gpu-a  A100×2  在跑 r1，调用中\n  gpu-b  4090×1  zhang 的会话\n  gpu-c\n  gpu-d");
  // Without details the message stands alone, with no trailing newline. The same holds below for
  // an empty stderr and for a repos value of the wrong type: they add neither a heading nor a
  // line, and they cause no failure.
  EXPECT_EQ(explainError("x", "只有消息。", nullptr), "只有消息。");
  EXPECT_EQ(explainError("x", "消息。", json{{"stderr", ""}, {"repos", "not a list"}, {"machines", {}}}), "消息。");
}

TEST_F(Lab, ErrorAnswersComeOutForPeople) {
  struct Case {
    std::string name;
    Answer answer;
    std::string err;
  };
  // An answer is explained only when it has the error shape. An empty code or details that are an
  // array break that shape, so those two cases fall back to the status with the raw body, as the
  // plain text 500 does; its body "  boom\n" is shown trimmed as "boom".
  const std::vector<Case> cases = {
      {"plain 500", Answer{.status = 500, .content_type = "text/plain", .body = {{{}, "  boom\n"}}},
       "lab: 协作服务返回 500：boom\n"},
      {"busy machine",
       Answer::Error(409, "gpu_all_busy", "你的 GPU 机器都在忙。",
                     R"({"machines":[{"name":"m1","spec_display":"A100","gpu_amount":2,"runs":["r1",""],"calls":1}]})"),
       "lab: 你的 GPU 机器都在忙。\n  m1  A100×2  在跑 r1，调用中\n"},
      {"git output", Answer::Error(502, "git_failed", "推送失败。", R"({"stderr":"rejected\nhint: pull"})"),
       "lab: 推送失败。\ngit 输出：\n  rejected\n  hint: pull\n"},
      {"empty code", Answer::JSON(409, R"({"error":{"code":"","message":"m"}})"),
       "lab: 协作服务返回 409：{\"error\":{\"code\":\"\",\"message\":\"m\"}}\n"},
      {"details not an object", Answer::JSON(400, R"({"error":{"code":"c","message":"m","details":[1]}})"),
       "lab: 协作服务返回 400：{\"error\":{\"code\":\"c\",\"message\":\"m\",\"details\":[1]}}\n"},
      {"undecodable success", Answer::JSON(200, "{\"caller\": 5}"), "lab: 协作服务的响应无法解析："},
  };
  for (const Case& c : cases) {
    // Each pass scripts the same route again, so the loop relies on the latest answer replacing
    // the one before it.
    srv_.On("GET", "/dovrel/api/whoami", c.answer);
    testing::ran r = lab({"whoami"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // An expected text that ends in a newline is the whole of standard error. One without it is a
    // prefix, used where the message goes on with the decoder's own description of the fault.
    if (c.err.ends_with("\n")) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      EXPECT_THAT(r.err, ::testing::StartsWith(c.err)) << c.name;
    }
  }
}

TEST_F(Lab, JSONPrintsTheRawAnswerEvenOfAnError) {
  srv_.On("GET", "/dovrel/api/whoami", Answer::Error(401, "not_logged_in", "请先登录。"));
  testing::ran r = lab({"whoami", "--json"});
  EXPECT_EQ(r.code, 1);
  // The body is written before the status is judged, so a script reading standard output gets the
  // service's error object, while the explanation goes to standard error and the exit code still
  // tells of the failure.
  EXPECT_EQ(r.out, "{\"error\":{\"code\":\"not_logged_in\",\"message\":\"请先登录。\"}}\n");
  EXPECT_EQ(r.err, "lab: 请先登录。\n");

  // A service without work copies: the raw answer, and still a failure.
  srv_.On("GET", "/dovrel/api/whoami", Answer::JSON(200, "{\"enabled\":false}\n\n\n"));
  r = lab({"whoami", "--json"});
  EXPECT_EQ(r.code, 1);
  // The three newlines that end the answer come out as one, so the output is a single line however
  // the service ends its body.
  EXPECT_EQ(r.out, "{\"enabled\":false}\n");
  EXPECT_EQ(r.err, "lab: 协作服务没有启用工作副本功能\n");
}

TEST_F(Lab, RequestsCarryTheTokenAndNoBodyWhenThereIsNone) {
  // The trailing slash must be cut from the address: joined as it stands, it would give
  // "//dovrel/api/whoami", which is not the path scripted below.
  vars_["DOVRELD_URL"] = srv_.URL() + "/";
  vars_["TALVORA_TOKEN"] = " secret ";
  on("GET", "/dovrel/api/whoami", 200, {{"caller", {{"role", "owner"}}}});
  ASSERT_EQ(lab({"whoami"}).code, 0);
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Type"), "");
}

TEST_F(Lab, AnUnreachableServiceIsNamed) {
  vars_["DOVRELD_URL"] = "http://127.0.0.1:1";
  testing::ran r = lab({"whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("lab: 连不上协作服务 http://127.0.0.1:1："));
  // The cause after the colon depends on the system, so its text is left open, but the whole
  // message must stay on one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(Lab, Whoami) {
  struct Case {
    std::string name;
    json caller;
    std::string out;
  };
  // Missing fields do not stop the command. An absent short name shows as （未知） both in the first
  // column and as the agent's owner, and other absent fields leave their place empty. The Gitea
  // line and the task line appear only when the answer has the matching field.
  const std::vector<Case> cases = {
      {"person",
       {{"user", {{"id", "u1"}, {"name", "Zhang Wei"}, {"email", "zhang@example.test"}}},
        {"workspace", {{"slug", "lab"}, {"issue_prefix", "DEV"}}},
        {"role", "owner"},
        {"short_name", "zhang"},
        {"gitea_user", "zhang"},
        {"actor", {{"type", "user"}}}},
       "zhang  Zhang Wei <zhang@example.test>\n工作区 lab（issue 前缀 DEV），角色 owner\n身份：本人\nGitea 用户 zhang\n"},
      {"agent without task",
       {{"user", {{"name", "Zhang Wei"}, {"email", "zhang@example.test"}}},
        {"workspace", {{"slug", "lab"}, {"issue_prefix", "DEV"}}},
        {"role", "member"},
        {"actor", {{"type", "agent"}, {"agent_id", "a1"}, {"agent_name", "helper"}}}},
       "（未知）  Zhang Wei <zhang@example.test>\n工作区 lab（issue 前缀 DEV），角色 member\n"
       "身份：agent helper（owner （未知））\n"},
      {"agent with task",
       {{"short_name", "zhang"}, {"actor", {{"type", "agent"}, {"agent_name", "helper"}, {"task_id", "t-9"}}}},
       "zhang   <>\n工作区 （issue 前缀 ），角色 \n身份：agent helper（owner zhang）\n任务 t-9\n"},
  };
  for (const Case& c : cases) {
    on("GET", "/dovrel/api/whoami", 200, {{"enabled", true}, {"caller", c.caller}});
    testing::ran r = lab({"whoami"});
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Builds a work copy as the service sends it. The agent id is a JSON value so that nullptr can
// become null, which marks a copy that belongs to a person. Status decides whether the copy is
// still listed, while state is what the listing shows in brackets.
json copy(const std::string& id, const std::string& owner, const std::string& status, json agentID,
          const std::string& agentName) {
  return {{"id", id},
          {"issue_id", "iss-1"},
          {"issue_identifier", "DEV-12"},
          {"owner_user_id", owner},
          {"agent_id", agentID},
          {"agent_name", agentName},
          {"path", "/team/projects/p/code/" + id},
          {"branch", "exp/" + id},
          {"status", status},
          {"state", "active"}};
}

TEST_F(Lab, StatusKeepsOnlyTheCallersOwnActiveCopies) {
  // The ids differ in case from the caller's on purpose: "U1" must match "u1", and "A1" must match
  // "a1". The other three copies each miss on one point for the agent or the person: another
  // owner, a removed copy, or another agent of the same owner.
  on("GET", "/dovrel/api/work-copies", 200,
     {{"work_copies",
       {copy("other", "u2", "active", nullptr, ""), copy("gone", "u1", "removed", nullptr, ""),
        copy("agents", "U1", "active", "A1", "helper"), copy("mine", "U1", "active", nullptr, ""),
        copy("second-agent", "u1", "active", "a2", "other")}}});
  struct Case {
    std::string name;
    json actor;
    std::string shown;  // the one copy listed
  };
  const std::vector<Case> cases = {
      {"person", {{"type", "user"}}, "mine"},
      {"agent", {{"type", "agent"}, {"agent_id", "a1"}, {"agent_name", "helper"}}, "agents"},
  };
  for (const Case& c : cases) {
    on("GET", "/dovrel/api/whoami", 200, {{"caller", {{"user", {{"id", "u1"}}}, {"actor", c.actor}}}});
    testing::ran r = lab({"status", "--issue", "DEV-12"});
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "DEV-12  /team/projects/p/code/" + c.shown + "  [进行中]\n  分支 exp/" + c.shown + "\n") << c.name;
  }
  // With --json the whole answer, unfiltered, and nothing else.
  testing::ran r = lab({"status", "--issue", "DEV-12", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("\"other\""));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST_F(Lab, StatusWithoutACopyStillShowsTheDocSpace) {
  on("GET", "/dovrel/api/whoami", 200, {{"caller", {{"user", {{"id", "u1"}}}}}});
  on("GET", "/dovrel/api/work-copies", 200, json::object());
  on("GET", "/dovrel/api/docs-space", 200,
     {{"docs_space", {{"path", "/team/projects/p/docs"}, {"exists", true}, {"git_repo", true}, {"changed", 3}}}});
  testing::ran r = lab({"status", "--issue", "DEV-12"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "你在 DEV-12 上还没有工作副本（lab checkout --issue DEV-12 创建）。\n"
            "\n文档空间  /team/projects/p/docs  3 个路径有改动、还没提交（每个回合结束后自动提交）\n");
  // With no copy to supply an issue id, the doc space is asked for with the identifier from the
  // command line.
  EXPECT_EQ(requests().back().raw_query, "issue=DEV-12");
}

TEST_F(Lab, StatusOfTheWorkingDirectory) {
  // The space in the path tests the query encoding: "/" has to arrive as %2F and the space as "+".
  wd_ = "/team/projects/p/code/dev 12";
  json c = copy("dev-12", "u1", "active", nullptr, "");
  c["state"] = "frozen";
  c["repos"] = {{{"dir", "."}, {"base_branch", "main"}}, {{"dir", "lib"}}, {{"dir", "data"}}};
  // Findings are matched to repositories by their dir. "data" has no entry and so counts as not
  // yet checked, which differs from an entry that reports nothing wrong. The head is cut to ten
  // characters.
  c["sync"] = {{".", {{"head", "abcdef0123456789"}, {"ahead", 2}, {"dirty", true}}},
               {"lib", {{"error", "diverged"}}}};
  c["pull_requests"] = {{{"number", 7}, {"state", "open"}, {"html_url", "http://gitea/p/pulls/7"}}};
  on("GET", "/dovrel/api/work-copies/lookup", 200, {{"work_copy", c}});
  on("GET", "/dovrel/api/docs-space", 200, {{"docs_space", nullptr}});
  testing::ran r = lab({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "DEV-12  /team/projects/p/code/dev-12  [frozen]\n"
            "  分支 exp/dev-12\n"
            "  abcdef0123  2 个提交未推送，有未提交的改动\n"
            "  与 Gitea 上的分支分叉，没有推送（平台不会强推，请先合并或变基）\n"
            "  尚未检查\n"
            "  PR #7 open  http://gitea/p/pulls/7\n");
  auto got = requests();
  // The directory alone identifies the copy, so whoami is not asked; the two requests are the
  // lookup and then the doc space, which needs the issue id from the lookup's answer.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].raw_query, "cwd=%2Fteam%2Fprojects%2Fp%2Fcode%2Fdev+12");
  EXPECT_EQ(got[1].raw_query, "issue=iss-1");  // the doc space of the copy's issue

  // Outside every work copy the service's refusal is the message.
  srv_.On("GET", "/dovrel/api/work-copies/lookup",
          Answer::Error(404, "not_found", "/tmp 不在任何工作副本里。"));
  r = lab({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: /tmp 不在任何工作副本里。\n");

  // An empty working directory makes the fixture's getwd fail, as it would for a directory that
  // has been deleted.
  wd_.clear();
  r = lab({"status"});
  EXPECT_EQ(r.err, "lab: 无法确定当前目录：getwd: no such file or directory\n");
}

TEST(SyncText, Findings) {
  struct Case {
    std::optional<dovrelapi::RepoSync> sync;
    std::string text;
  };
  // The head comes first, then an error, unpushed commits and uncommitted changes, joined by "，";
  // 已同步 appears when there is none of these three. "missing" has wording of its own, while an
  // unfamiliar error such as "timeout" is shown as it came.
  const std::vector<Case> cases = {
      {std::nullopt, "尚未检查"},
      {dovrelapi::RepoSync{}, "已同步"},
      {dovrelapi::RepoSync{.head = "0123456789abcdef"}, "0123456789  已同步"},
      {dovrelapi::RepoSync{.head = "abc", .ahead = 1}, "abc  1 个提交未推送"},
      {dovrelapi::RepoSync{.dirty = false, .error = "missing"}, "目录不存在"},
      {dovrelapi::RepoSync{.head = "h", .ahead = 3, .dirty = true, .error = "timeout"},
       "h  同步出错：timeout，3 个提交未推送，有未提交的改动"},
  };
  for (const Case& c : cases) EXPECT_EQ(syncText(c.sync), c.text);
}

TEST_F(Lab, DocSpaceLine) {
  on("GET", "/dovrel/api/whoami", 200, {{"caller", {{"user", {{"id", "u1"}}}}}});
  on("GET", "/dovrel/api/work-copies", 200, json::object());
  const std::string none = "你在 DEV-1 上还没有工作副本（lab checkout --issue DEV-1 创建）。\n";
  struct Case {
    Answer answer;
    std::string line;
  };
  auto space = [](bool exists, bool git, int changed) {
    json s = {{"path", "/d"}, {"exists", exists}, {"git_repo", git}, {"changed", changed}};
    return Answer::JSON(200, base::MarshalJSON(json{{"docs_space", s}}).value());
  };
  // The checks go from the most basic fact on: a missing folder is reported first, then a folder
  // that is no Git repository, even with 2 changes counted, and only then the number of changes. A
  // refusal or an answer that does not decode drops the line without an error, because the doc
  // space is an extra to the status.
  const std::vector<Case> cases = {
      {space(false, false, 0), "\n文档空间  /d  目录还不存在\n"},
      {space(true, true, 0), "\n文档空间  /d  没有未提交的改动\n"},
      {space(true, false, 2), "\n文档空间  /d  还不是 git 仓库（平台首次提交时建立）\n"},
      {Answer::Error(501, "not_implemented", "还没有实现。"), ""},
      {Answer::JSON(200, "{\"docs_space\": []}"), ""},
  };
  for (const Case& c : cases) {
    srv_.On("GET", "/dovrel/api/docs-space", c.answer);
    testing::ran r = lab({"status", "--issue", "DEV-1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, none + c.line);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Lab, Checkout) {
  json c = copy("dev-12", "u1", "active", nullptr, "");
  c["repos"] = {{{"dir", "."}, {"base_branch", "release"}}};
  on("POST", "/dovrel/api/work-copies", 201, {{"work_copy", c}, {"created", true}, {"notes", {"甲", "乙"}}});
  testing::ran r = lab({"checkout", "--issue", "DEV-12", "--label", "two"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "已创建工作副本 /team/projects/p/code/dev-12\n分支：exp/dev-12\n基准分支：release\n注意：甲\n注意：乙\n"
            "在这个目录里改代码并提交；已提交的内容每 5 分钟自动推送到 Gitea。\n");
  // Label and base are sent even when empty, but the issue and the working directory exclude each
  // other: with --issue there is no cwd key. Comparing parsed objects keeps the order of the keys
  // out of the test.
  EXPECT_EQ(onlyBody(), nlohmann::json({{"label", "two"}, {"base", ""}, {"issue", "DEV-12"}}));

  // Without --issue the working directory goes; a copy without repositories has no base line.
  srv_.ClearRequests();
  c["repos"] = json::array();
  on("POST", "/dovrel/api/work-copies", 200, {{"work_copy", c}, {"created", false}});
  r = lab({"checkout", "--base", "dev"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "工作副本已存在：/team/projects/p/code/dev-12\n分支：exp/dev-12\n"
            "在这个目录里改代码并提交；已提交的内容每 5 分钟自动推送到 Gitea。\n");
  EXPECT_EQ(onlyBody(), nlohmann::json({{"label", ""}, {"base", "dev"}, {"cwd", "/home/m/code/x"}}));
}

}  // namespace
}  // namespace dovrel::lab
