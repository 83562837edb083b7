// The lab program end to end: the real dovreld against the stand-in platform, sessions held by
// lab with the agent stand-in, and the hook commands run as Claude Code runs them, from the
// settings the session got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/lab/hook.h"
#include "research/cmd/lab/lab_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/holdclient/holdclient.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::lab {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using JSON = nlohmann::json;
namespace fp = testkit::fakeplatform;

// The directory comes in at build time. The tests start lab and echoserver from it by full path,
// so PATH never decides which build runs.
const std::string kBin = DOVREL_BIN_DIR;

// Makes one connection attempt on the loopback address and closes it at once. It doesn't wait, so
// callers poll it.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    // The team root must exist before the work copy's directory is made below it and before
    // dovreld is started with it.
    ASSERT_TRUE(testkit::teamroot::Make(root_));
    ASSERT_TRUE(base::MkdirAll(dir_ + "/u", 0700));
    ASSERT_TRUE(fake_.Start());
    ws_ = fake_.AddWorkspace("lab", "DEV");
    owner_ = fake_.AddUser("Zhang Wei", "zhang@example.test");
    // The owner's sessions run in the owner's own home below the service's.
    ownerHome_ = home_ + "/.dovrel/homes/" + base::ToLower(owner_.id);
    ASSERT_TRUE(base::MkdirAll(ownerHome_ + "/.fakeagent/starts", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(ownerHome_ + "/.fakeagent/args", "--commands\n", 0644));
    fake_.AddMember(ws_.id, owner_.id, "owner");
    member_ = fake_.AddUser("Mira Member", "mira@example.test");
    // The owner is added without the last two arguments. For this member, the whoami test compares
    // the full text, down to the line with the name on Gitea.
    fake_.AddMember(ws_.id, member_.id, "member", "mira", "mira");
    agent_ = fake_.AddAgent(ws_.id, owner_.id, "helper");
    alpha_ = fake_.AddProject(ws_.id, "Alpha");  // the fixture's projects/alpha
    issue_ = fake_.AddIssue(ws_.id, "Smaller model", alpha_.id);
    // This issue never gets a work copy, which the status test needs for its "no copy yet" answer.
    bare_ = fake_.AddIssue(ws_.id, "Larger model", alpha_.id);
    ownerToken_ = fake_.AddToken(owner_.id);
    memberToken_ = fake_.AddToken(member_.id);
    // An agent's token belongs to one task. whoami is expected to name both the agent and this
    // task.
    agentToken_ = fake_.AddTaskToken(agent_.id, "task-1");
    copyDir_ = root_ + "/projects/alpha/code/dev-1";
    ASSERT_TRUE(base::MkdirAll(copyDir_, 0755));
    copyID_ = base::NewUUID();
    // The row and the directory are both needed: the service finds the copy by the row's path, and
    // lab is run with that directory as its working directory. Only the owner has a copy, so the
    // same issue gives the member a different answer.
    fake_.PutWorkCopy(nlohmann::ordered_json{{"id", copyID_},
                                             {"workspace_id", ws_.id},
                                             {"issue_id", issue_.id},
                                             {"issue_identifier", issue_.identifier},
                                             {"project", "alpha"},
                                             {"owner_user_id", owner_.id},
                                             {"owner_name", "zhang"},
                                             {"dir_name", "dev-1"},
                                             {"path", copyDir_},
                                             {"branch", "exp/dev-1"},
                                             {"status", "active"},
                                             {"state", "active"}});

    // The address is chosen before anything runs, because dovreld's environment and every caller's
    // DOVRELD_URL must agree on it.
    addr_ = dovreld::testing::freeAddr();
    dovreld::testing::ServiceEnv env = dovreld::testing::sessionEnv(addr_, root_, home_, dir_);
    env.runs = "";
    env.debug = false;
    env.more.insert(env.more.end(), {"DOVREL_PUBLIC_URL=https://lab.example.test", "DOVREL_PREVIEW_DOMAIN=p.test"});
    dovreld_ = std::make_unique<dovreld::testing::Dovreld>(dir_, dovreld::testing::programEnv(fake_, env));
    ASSERT_TRUE(dovreld_->AwaitHealthy()) << dovreld_->Log();
  }

  void TearDown() override {
    // Holders outlive dovreld: end every session a test started.
    for (const std::string& id : sessions_) {
      // Ending a session goes through dovreld, so this loop must come before the reset. EXPECT
      // rather than ASSERT lets it go on to the remaining sessions when one fails.
      EXPECT_EQ(http("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_).status, 200);
    }
    dovreld_.reset();
  }

  // An empty token sends no Authorization header at all. A request that fails in transport returns
  // a default response, so the caller's check of the status reports it.
  base::http::ClientResponse http(const std::string& method, const std::string& path, const std::string& token,
                                  const std::optional<JSON>& body = std::nullopt) {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr_ + path};
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    if (body) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body->dump();
    }
    auto got = client_.Do(base::Context::Background(), req);
    return got ? *got : base::http::ClientResponse{};
  }

  // The environment of a member (or agent) who calls lab with token.
  std::vector<std::string> callerEnv(const std::string& token) const {
    // These four variables are the whole environment, so settings of the machine that runs the
    // tests cannot change the result. An empty token leaves TALVORA_TOKEN present but empty.
    return {"DOVRELD_URL=http://" + addr_, "TALVORA_TOKEN=" + token, "HOME=" + home_, "PATH=/usr/bin:/bin"};
  }

  // Runs a program to its end with exactly env, in dir, with input on its standard input.
  static testing::ran runProgram(std::vector<std::string> argv, std::vector<std::string> env, const std::string& dir,
                                 std::optional<std::string> input = std::nullopt) {
    base::ProcessSpec spec{.argv = std::move(argv), .env = std::move(env), .dir = dir};
    if (input) spec.stdin_from = base::Input::String(*input);
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    base::Result<base::ProcessResult> got = base::Run(base::Context::Background().WithTimeout(60s), spec);
    // A non-zero exit arrives as an error that carries the process result, and tests want its code
    // and output. Only an error without a result is a test failure here, and it returns the
    // default code -1.
    const base::ProcessResult* res = got ? &*got : got.error().As<base::ProcessResult>();
    if (res == nullptr) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    return {res->exit.code, res->stdout_text, res->stderr_text};
  }

  // The default directory lies outside every work copy, so a command that finds its copy by the
  // working directory needs dir to be given.
  testing::ran lab(std::vector<std::string> args, const std::string& token, const std::string& dir = "/") {
    args.insert(args.begin(), kBin + "/lab");
    return runProgram(std::move(args), callerEnv(token), dir);
  }

  // Opens a session of the owner on the copy and returns its id.
  std::string openSession() {
    auto made = http("POST", "/dovrel/api/sessions", ownerToken_,
                     JSON{{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
    EXPECT_EQ(made.status, 201) << made.body << dovreld_->Log();
    std::string id = base::ParseJSON(made.body).value_or(JSON::object())["session"].value("id", "");
    // The id is noted before the caller sees it, so TearDown ends the session even when the test
    // fails right afterwards.
    if (!id.empty()) sessions_.push_back(id);
    return id;
  }

  // Types a line into the agent of a running session.
  void type(const std::string& session, const std::string& line) {
    // The holder's directory is named after the session id in lower case, a dash and a part the
    // test doesn't know, so it is found by its prefix. Without a match the path stays empty and
    // the dial below reports it.
    std::string sock;
    for (const std::string& name : base::ReadDirNames(dir_ + "/s").value_or(std::vector<std::string>{})) {
      if (name.starts_with(base::ToLower(session) + "-")) sock = dir_ + "/s/" + name + "/sock";
    }
    auto hc = testkit::holdclient::Client::Dial(sock);
    ASSERT_TRUE(hc) << sock << ": " << hc.error().message();
    // The order matters: attach first, then read the holder's hello, and only then send input. The
    // hello shows that the attach was accepted.
    ASSERT_TRUE(hc->Send({.op = "attach", .proto = dovrelapi::kHolderProto, .cols = 80, .rows = 24}));
    auto hello = hc->ReadEvent();
    ASSERT_TRUE(hello && hello->type == "hello") << (hello ? hello->type : hello.error().message());
    // A carriage return is what the Enter key sends on a terminal, so the agent takes the line as
    // finished.
    ASSERT_TRUE(hc->SendInput(line + "\r"));
  }

  testing::TempDir tmp_;
  std::string dir_, root_, home_, ownerHome_, addr_, copyDir_, copyID_;
  fp::Platform fake_;
  fp::Workspace ws_;
  fp::User owner_, member_;
  fp::Agent agent_;
  fp::Project alpha_;
  fp::Issue issue_, bare_;
  std::string ownerToken_, memberToken_, agentToken_;
  std::vector<std::string> sessions_;
  // Proxy variables of the test machine are ignored, since they could divert these loopback calls,
  // and each request uses its own connection.
  base::http::Client client_{base::http::ClientOptions{.timeout = 60s, .env_proxy = false, .keep_alive = false}};
  std::unique_ptr<dovreld::testing::Dovreld> dovreld_;
};

// The same program in the same environment is run with three tokens, so the token alone decides
// who it reports and in which role.
TEST_F(Program, WhoamiAsOwnerMemberAndAgent) {
  testing::ran owner = lab({"whoami"}, ownerToken_);
  EXPECT_EQ(owner.code, 0) << owner.err;
  EXPECT_THAT(owner.out, StartsWith("zhang  Zhang Wei <zhang@example.test>\n工作区 lab（issue 前缀 DEV），角色 owner\n"
                                    "身份：本人\n"));

  testing::ran member = lab({"whoami"}, memberToken_);
  EXPECT_EQ(member.code, 0) << member.err;
  EXPECT_EQ(member.out,
            "mira  Mira Member <mira@example.test>\n工作区 lab（issue 前缀 DEV），角色 member\n身份：本人\n"
            "Gitea 用户 mira\n");

  testing::ran agent = lab({"whoami"}, agentToken_);
  EXPECT_EQ(agent.code, 0) << agent.err;
  EXPECT_THAT(agent.out, HasSubstr("\n身份：agent helper（owner zhang）\n任务 task-1\n"));

  testing::ran raw = lab({"whoami", "--json"}, agentToken_);
  EXPECT_EQ(raw.code, 0);
  JSON who = base::ParseJSON(raw.out).value_or(JSON());
  EXPECT_EQ(who["caller"]["actor"]["agent_name"], "helper") << raw.out;

  // An agent's environment without its token never falls back to the member's file.
  std::vector<std::string> env = callerEnv("");
  // The token is present but empty here, and the task id marks the environment as an agent's. lab
  // has to stop with one line instead of looking for another identity.
  env.push_back("TALVORA_TASK_ID=task-1");
  testing::ran none = runProgram({kBin + "/lab", "whoami"}, env, "/");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "lab: 在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）\n");
}

TEST_F(Program, StatusAndCheckout) {
  // An issue without a copy of the caller.
  testing::ran none = lab({"status", "--issue", bare_.identifier}, ownerToken_);
  // Having no copy is an ordinary answer and not a failure: code 0, the text on standard output
  // and nothing on standard error.
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_THAT(none.out, StartsWith("你在 " + bare_.identifier + " 上还没有工作副本（lab checkout --issue " +
                                   bare_.identifier + " 创建）。\n"));
  EXPECT_EQ(none.err, "");

  // The copy of the working directory.
  testing::ran here = lab({"status"}, ownerToken_, copyDir_);
  EXPECT_EQ(here.code, 0) << here.err;
  // No issue is named here. The service finds the copy from the working directory, and the row's
  // "active" state is shown as 进行中.
  EXPECT_THAT(here.out, StartsWith(issue_.identifier + "  " + copyDir_ + "  [进行中]\n  分支 exp/dev-1\n"));

  // The member has no copy there; outside every copy the service refuses.
  testing::ran other = lab({"status", "--issue", issue_.identifier}, memberToken_);
  EXPECT_THAT(other.out, StartsWith("你在 " + issue_.identifier + " 上还没有工作副本"));
  // This directory is the parent of the team root, so it contains the copy but is not inside it.
  testing::ran outside = lab({"status"}, ownerToken_, dir_);
  EXPECT_EQ(outside.code, 1);
  EXPECT_THAT(outside.err, StartsWith("lab: "));

  testing::ran refused = lab({"checkout"}, ownerToken_, dir_);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("lab: "));
  EXPECT_THAT(refused.err, HasSubstr("--issue"));
  // Exactly one newline means that the refusal is a single line, without a usage text after it.
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
}

TEST_F(Program, APreviewOpenedListedAndRemoved) {
  const std::string id = openSession();
  ASSERT_FALSE(id.empty());
  const std::string addr = dovreld::testing::freeAddr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // A web program of the agent's, kept alive by the pipe it reads.
  type(id, "spawn sleep 600 | " + kBin + "/echoserver " + addr);
  // Typing the line only asks the agent to start the server. Without this wait the preview request
  // could arrive before the port is open.
  ASSERT_TRUE(base::Eventually([&] { return listening(port); }));

  const std::string url = "https://" + std::to_string(port) + ".p.test/";
  testing::ran opened = lab({"preview", std::to_string(port)}, ownerToken_);
  // The listing and the removal below need the preview to exist, so a failure here ends the test
  // and shows the service's log with it.
  ASSERT_EQ(opened.code, 0) << opened.err << dovreld_->Log();
  EXPECT_THAT(opened.out, StartsWith("预览地址：" + url + "\n"));
  EXPECT_THAT(opened.out, HasSubstr("一次性登录地址"));

  testing::ran listed = lab({"preview", "list"}, ownerToken_);
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Compared as a whole, so the padding between the columns is part of what is checked, and so is
  // the absence of a second preview.
  EXPECT_EQ(listed.out, "可用        zhang（你）    " + std::to_string(port) + "  " + url + "\n");

  testing::ran removed = lab({"preview", "rm", std::to_string(port)}, ownerToken_);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "已删除预览 " + std::to_string(port) + "。\n");
  EXPECT_EQ(lab({"preview", "list"}, ownerToken_).out, "没有预览。在会话里起好服务后运行 lab preview <端口>。\n");
  // This test started nothing on the next port, so the request must be refused, and the message
  // has to name that port.
  testing::ran gone = lab({"preview", std::to_string(port + 1)}, ownerToken_);
  EXPECT_EQ(gone.code, 1);
  EXPECT_THAT(gone.err, HasSubstr(std::to_string(port + 1)));
}

// The hooks of a live session, run as Claude Code runs them: each command of the session's
// settings through a shell, with the agent's own environment, in the work copy. A recorder in
// front of dovreld shows what reached it and what it answered.
class LiveHooks : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code would go on with no running service.
    if (HasFatalFailure()) return;
    id_ = openSession();
    ASSERT_FALSE(id_.empty());
    // Opening the session wrote this file. Reading the commands from it tests the settings a real
    // session gets, not a copy of them kept in the test.
    auto settings = base::ParseJSON(
        base::ReadRegularFile(ownerHome_ + "/.dovrel/sessions/" + base::ToLower(id_) + "/settings.json").value_or(""));
    ASSERT_TRUE(settings && settings->is_object());
    settings_ = *settings;
    // The agent's environment as it started.
    const std::string started = base::ReadRegularFile(ownerHome_ + "/.fakeagent/starts/1").value_or("");
    for (std::string_view line : base::Split(started, "\n")) {
      // Environment lines of the start record begin with "env ", so "env HOME=/x" yields
      // "HOME=/x". Other lines of the record are skipped.
      if (line.starts_with("env ")) agentEnv_.emplace_back(line.substr(4));
    }
    ASSERT_FALSE(agentEnv_.empty());
    ASSERT_TRUE(recorder_.Start());
    // Requests are passed on to the real dovreld, so the recorded statuses and answers are the
    // service's own.
    recorder_.Forward("http://" + addr_);
  }

  // Runs the hook command of event with input; url replaces the service's address.
  testing::ran hook(const std::string& event, const std::string& input, std::string url = "") {
    const std::string command = settings_["hooks"][event][0]["hooks"][0].value("command", "");
    EXPECT_THAT(command, HasSubstr("lab hook "));
    if (url.empty()) url = recorder_.URL();
    std::vector<std::string> env;
    for (const std::string& kv : agentEnv_) {
      // The old address is left out instead of being followed by a second one, because which of
      // two equal names wins depends on the program that reads them.
      if (!kv.starts_with("DOVRELD_URL=")) env.push_back(kv);
    }
    env.push_back("DOVRELD_URL=" + url);
    // Earlier requests are dropped, so only() and Requests() afterwards show just what this one
    // hook sent.
    recorder_.ClearRequests();
    return runProgram({"/bin/sh", "-c", command}, env, copyDir_, input);
  }

  // Returns the only request that reached the recorder.
  testkit::fakedovreld::Request only() {
    auto got = recorder_.Requests();
    // An unexpected count is reported without ending the test, and an empty list yields a default
    // request, so the caller's comparisons fail instead of reading past the end.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? testkit::fakedovreld::Request{} : got[0];
  }

  std::string id_;
  JSON settings_;
  std::vector<std::string> agentEnv_;
  testkit::fakedovreld::Server recorder_;
};

TEST_F(LiveHooks, SessionStartRecordsTheConversation) {
  // A fresh id each time means that finding it in the session's row later can only be the work of
  // this hook.
  const std::string conversation = base::NewUUID();
  const JSON input = {{"session_id", conversation},
                      {"transcript_path", ownerHome_ + "/.claude/projects/x/" + conversation + ".jsonl"},
                      {"cwd", copyDir_},
                      {"hook_event_name", "SessionStart"},
                      {"source", "startup"}};
  testing::ran r = hook("SessionStart", input.dump());
  EXPECT_EQ(r.code, 0);
  // The notes of an issue without a thread are empty: nothing on stdout, at most one line on stderr.
  EXPECT_EQ(r.out, "");
  EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  if (!r.err.empty()) {
    EXPECT_THAT(r.err, StartsWith("lab hook: "));
  }
  auto sent = recorder_.Requests();
  // The hook may send further requests after its report, so only the first one is pinned down.
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/dovrel/api/sessions/" + id_ + "/claude-sessions");
  // The service must receive the hook's input byte for byte, not a version that was parsed and
  // written again.
  EXPECT_EQ(sent[0].body, input.dump());
  EXPECT_EQ(sent[0].status, 200) << sent[0].answer;
  bool recorded = false;
  for (const auto& row : fake_.Rows("sessions")) {
    // The whole row is searched as text, so the check holds whichever field stores the
    // conversation.
    if (row["id"] == id_) recorded = base::MarshalJSON(row).value_or("").find(conversation) != std::string::npos;
  }
  EXPECT_TRUE(recorded);
}

TEST_F(LiveHooks, BusyAndIdleReports) {
  // A write with a relative path reports the file it resolves to.
  const JSON write = {{"hook_event_name", "PreToolUse"},
                      {"tool_name", "Write"},
                      {"cwd", copyDir_},
                      {"tool_input", {{"file_path", "notes/../notes/a.md"}, {"content", "x"}}}};
  testing::ran r = hook("PreToolUse", write.dump());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  testkit::fakedovreld::Request got = only();
  EXPECT_EQ(got.path, "/dovrel/api/sessions/" + id_ + "/activity");
  // The path is made absolute against cwd and its ".." is resolved, so notes/../notes/a.md becomes
  // notes/a.md below the copy. The summary keeps the path as the tool gave it, and the file's
  // content is not sent.
  EXPECT_EQ(base::ParseJSON(got.body).value_or(JSON()),
            JSON({{"state", "busy"},
                  {"hook_event_name", "PreToolUse"},
                  {"tool_name", "Write"},
                  {"path", copyDir_ + "/notes/a.md"},
                  {"summary", "notes/../notes/a.md"}}));
  EXPECT_EQ(got.status, 200) << got.answer;
  EXPECT_EQ(base::ParseJSON(got.answer).value_or(JSON()), JSON({{"ok", true}, {"busy", true}}));

  // 65,536 bytes of input pass; one more still reports the state, with one line.
  const std::string head = R"({"hook_event_name":"UserPromptSubmit","prompt":")";
  // The 2 stands for the closing quote and brace. The head has 48 bytes, so 65,486 letters bring
  // the total to exactly 65,536.
  const std::string whole = head + std::string(kHookInputMax - head.size() - 2, 'p') + "\"}";
  r = hook("UserPromptSubmit", whole);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(base::ParseJSON(only().body).value_or(JSON()), JSON({{"state", "busy"}, {"hook_event_name", "UserPromptSubmit"}}));
  // The added newline leaves the JSON valid, so only the size can be the reason for the different
  // result.
  r = hook("UserPromptSubmit", whole + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lab hook: 标准输入超过 65536 字节\n");
  got = only();
  // The oversized input is not used, which leaves the event name empty, yet the state is still
  // busy and the service accepts the report.
  EXPECT_EQ(base::ParseJSON(got.body).value_or(JSON()), JSON({{"state", "busy"}, {"hook_event_name", ""}}));
  EXPECT_EQ(got.status, 200);

  r = hook("Stop", R"({"hook_event_name":"Stop","stop_hook_active":false})");
  EXPECT_EQ(r.out + r.err, "");
  got = only();
  EXPECT_EQ(base::ParseJSON(got.body).value_or(JSON()), JSON({{"state", "idle"}, {"hook_event_name", "Stop"}}));
  EXPECT_EQ(base::ParseJSON(got.answer).value_or(JSON()), JSON({{"ok", true}, {"busy", false}}));
}

TEST_F(LiveHooks, AnUnreachableServiceGivesOneLine) {
  // Taking a port and closing it again gives an address at which nothing listens, so the
  // connection is refused quickly instead of timing out.
  dovreld::testing::Listener closed;
  const std::string url = "http://" + closed.addr();
  closed.Close();
  for (const std::string event : {"PreToolUse", "Stop", "SessionStart"}) {
    testing::ran r = hook(event, R"({"hook_event_name":")" + event + "\"}", url);
    // A hook must not disturb the agent when the service is down: code 0, nothing on standard
    // output, and one line on standard error that names the address.
    EXPECT_EQ(r.code, 0) << event;
    EXPECT_EQ(r.out, "") << event;
    EXPECT_THAT(r.err, StartsWith("lab hook: 连不上协作服务 " + url + "：")) << event;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace dovrel::lab
