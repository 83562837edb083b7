// Creating a project end to end: the request checks, the run under the provisioning lock, the
// clean-up of a failed run, and the errors the route answers.
#include "research/internal/ops/create.h"

#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "research/internal/ops/ops_testing.h"

namespace dovrel::ops {
namespace {

class Create : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    login = platform.AddLogin(owner.id);
  }

  CreateSettings settings() {
    CreateSettings s;
    s.TeamRoot = root;
    s.EntryURL = "http://127.0.0.1:1";
    std::string url = git->URL();
    s.GiteaURL = url.substr(0, url.size() - 1);  // as configured: without the trailing slash
    s.TalvoraURL = platform.URL();
    s.Workspace = ws.slug;
    s.Owner = "owner";
    s.DVCBin = DOVREL_BIN_DIR "/dvc";
    s.GiteaToken = [this]() -> base::Result<std::string> {
      tokenReads++;
      return giteaToken;
    };
    s.LockPoll = std::chrono::milliseconds(5);
    s.Log = base::Logger(base::Logger::Options{
        .level = base::Level::kDebug, .sink = [this](std::string_view line) {
          std::lock_guard lock(logMu);
          serviceLog += line;
        }});
    return s;
  }

  // The owner, calling from the browser with the login cookie and its CSRF value.
  Creator ownerCaller() const {
    return Creator{"user", "owner", "owner@example.org",
                   dovrelapi::Credential{.Cookie = login.cookie, .CSRF = login.csrf}};
  }

  // Returns the CreateError of a failed creation, or a 0 status when it did not fail so.
  static CreateError refusal(const base::Result<Created>& got) {
    if (got.has_value()) return CreateError{0, "", "", nullptr};
    const CreateError* e = got.error().As<CreateError>();
    return e != nullptr ? *e : CreateError{-1, "", got.error().message(), nullptr};
  }

  // Returns true iff the Git host was asked to make anything.
  bool gitWrites() const {
    for (const auto& r : git->Requests()) {
      if (!r.starts_with("GET ")) return true;
    }
    return false;
  }

  std::string logText() {
    std::lock_guard lock(logMu);
    return serviceLog;
  }

  testkit::fakeplatform::Login login;
  int tokenReads = 0;
  std::mutex logMu;
  std::string serviceLog;
};

TEST_F(Create, OnlyTheOwnerOrAnAdminOfTheWorkspace) {
  struct Case {
    std::string actor, role;
    int status;
    std::string code, message;
  } cases[] = {
      {"agent", "admin", 403, "agent_not_supported", "agent 不能使用这个功能，请由成员本人操作。"},
      {"user", "member", 403, "forbidden", "只有工作区的 owner 或管理员能建项目。"},
      {"user", "Owner", 403, "forbidden", "只有工作区的 owner 或管理员能建项目。"},
      {"user", "owner", 0, "", ""},
      {"user", "admin", 0, "", ""},
  };
  for (const auto& tc : cases) {
    Creator who{tc.actor, tc.role, "x@example.org", {}};
    auto s = CheckCreator(who);
    EXPECT_EQ(s.has_value(), tc.status == 0);
    if (s) continue;
    const CreateError* e = s.error().As<CreateError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, tc.status);
    EXPECT_EQ(e->Code, tc.code);
    EXPECT_EQ(e->Message, tc.message);
    // CreateProject refuses the same way, before it looks at the request.
    EXPECT_EQ(refusal(CreateProject(ctx(), who, settings(), {.Name = "Bad Name"})).Code, tc.code);
  }
}

TEST_F(Create, RefusedRequestsLeaveNothingBehind) {
  ASSERT_TRUE(base::MkdirAll(root + "/projects/taken", 0755).has_value());
  struct Case {
    ProjectCreateRequest req;
    int status;
    std::string code, message;
  } cases[] = {
      {{.Name = " Alpha "}, 422, "bad_name",
       "项目名 \" Alpha \" 只能用小写字母、数字和单个连字符，以字母开头，最长 40 个字符。"},
      {{.Name = std::string(41, 'a')}, 422, "bad_name",
       "项目名 \"" + std::string(41, 'a') + "\" 只能用小写字母、数字和单个连字符，以字母开头，最长 40 个字符。"},
      {{.Name = " api "}, 422, "bad_name", "项目名 \"api\" 被 Gitea 保留了，换一个。"},
      {{.Name = "alpha", .TalvoraProjectID = " DEV-12 "}, 422, "bad_project",
       "talvora_project_id \" DEV-12 \" 不是项目 id。"},
      {{.Name = "alpha", .ImportURL = "--upload-pack=touch /tmp/x"}, 400, "invalid_request",
       "导入地址 \"--upload-pack=touch /tmp/x\" 不是 git 仓库的地址或路径。"},
      {{.Name = "alpha", .ImportURL = "/etc"}, 400, "invalid_request",
       "导入地址 \"/etc\" 不能用：只能从 https://、http://、ssh://、git:// 或 user@host:path 形式的地址导入。"},
      {{.Name = "alpha", .ImportURL = "file://" + git->RepoDir("up", "tool")}, 400, "invalid_request",
       "导入地址 \"file://" + git->RepoDir("up", "tool") +
           "\" 不能用：只能从 https://、http://、ssh://、git:// 或 user@host:path 形式的地址导入。"},
      {{.Name = "alpha", .ImportURL = "ext::sh -c touch% " + dir + "/pwned"}, 400, "invalid_request",
       "导入地址 \"ext::sh -c touch% " + dir +
           "/pwned\" 不能用：只能从 https://、http://、ssh://、git:// 或 user@host:path 形式的地址导入。"},
      {{.Name = "alpha", .ImportURL = "ftp://u:hunter22@example.org/r"}, 400, "invalid_request",
       "导入地址 \"ftp://u:xxxxx@example.org/r\" 不能用：只能从 https://、http://、ssh://、git:// 或 user@host:path 形式的地址导入。"},
      {{.Name = "taken"}, 409, "exists", "项目 taken 已经有了（" + root + "/projects/taken）。"},
  };
  for (const auto& tc : cases) {
    auto got = CreateProject(ctx(), ownerCaller(), settings(), tc.req);
    CreateError e = refusal(got);
    EXPECT_EQ(e.Status, tc.status) << tc.req.Name << " " << tc.req.ImportURL << ": " << e.Message;
    EXPECT_EQ(e.Code, tc.code);
    EXPECT_EQ(e.Message, tc.message);
  }
  EXPECT_EQ(tokenReads, 0);
  EXPECT_EQ(names(root + "/projects"), std::vector<std::string>{"taken"});
  EXPECT_TRUE(git->Requests().empty());
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_FALSE(exists(dir + "/pwned"));
}

TEST_F(Create, OwnerCreatesAProject) {
  // The client went away at once: the work goes on regardless.
  auto gone = base::Context::Background().WithCancel();
  gone.Cancel();
  auto got = CreateProject(gone, ownerCaller(), settings(), {.Name = " alpha ", .Title = " Alpha "});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(base::MarshalJSON(got->ToJSON()).value(),
            R"({"name":"alpha","path":")" + root + R"(/projects/alpha"})");
  EXPECT_EQ(tokenReads, 1);

  std::string pd = root + "/projects/alpha";
  for (std::string f : {"/project.yaml", "/CLAUDE.md", "/code/main/.git", "/docs/.git", "/outputs"}) {
    EXPECT_TRUE(exists(pd + f)) << f;
  }
  EXPECT_EQ(project::Parse(read(pd + "/project.yaml"))->TalvoraProject, "Alpha");
  for (std::string r : {"alpha-code", "alpha-docs"}) {
    EXPECT_TRUE(git->Repo("alpha", r)->is_private);
    EXPECT_EQ(subject("alpha", r), "chore: initial content from dovrel template");
  }
  EXPECT_EQ(gitOut(git->RepoDir("alpha", "alpha-code"), {"log", "-1", "--format=%an <%ae>"}),
            "owner <owner@example.org>");
  EXPECT_TRUE(exists(root + "/projects/datasets/code/main/.dvc"));
  EXPECT_EQ(testkit::dvc::Calls(home).size(), 1u);

  // The platform project was made with the member's own login, not with a token of the service.
  auto posts = platform.RequestsTo("POST /api/projects");
  ASSERT_EQ(posts.size(), 2u);  // Alpha and datasets
  EXPECT_EQ(posts[0].body, R"({"title":"Alpha"})");
  EXPECT_EQ(posts[0].Cookie("talvora_auth"), login.cookie);
  EXPECT_EQ(posts[0].Header("X-CSRF-Token"), login.csrf);
  EXPECT_EQ(posts[0].Header("Authorization"), "");
  EXPECT_EQ(posts[0].Header("X-Workspace-ID"), ws.id);

  std::string logged = logText();
  EXPECT_NE(logged.find("msg=\"project create\" name=alpha talvora_project=Alpha import=\"\" err=\"\" changes="),
            std::string::npos)
      << logged;

  // A second creation of the name is refused.
  auto again = CreateProject(ctx(), ownerCaller(), settings(), {.Name = "alpha"});
  EXPECT_EQ(refusal(again).Code, "exists");
  EXPECT_EQ(refusal(again).Status, 409);
}

TEST_F(Create, ExistingPlatformProjectByIdAndAnImport) {
  auto existing = platform.AddProject(ws.id, "Existing");
  std::string upper = base::ToUpper(existing.id);
  Creator admin{"user", "admin", "admin@example.org", {.Bearer = ownerToken}};

  auto unknown = CreateProject(ctx(), admin, settings(),
                               {.Name = "alpha", .TalvoraProjectID = "0f8fad5b-d9cb-469f-a165-70867728950e"});
  EXPECT_EQ(refusal(unknown).Status, 422);
  EXPECT_EQ(refusal(unknown).Message, "这个工作区里没有 id 为 0f8fad5b-d9cb-469f-a165-70867728950e 的项目。");
  EXPECT_TRUE(git->Requests().empty());

  platform.SetFault("GET /api/workspaces", {.status = 500, .body = R"({"error":"down"})", .times = 1});
  auto down = CreateProject(ctx(), admin, settings(), {.Name = "alpha", .TalvoraProjectID = upper});
  EXPECT_EQ(refusal(down).Status, 502);
  EXPECT_EQ(refusal(down).Code, "server_unavailable");
  EXPECT_EQ(refusal(down).Message, "暂时无法连接 Talvora 服务端，请稍后再试。");
  ASSERT_NE(down.error().cause(), nullptr);
  EXPECT_EQ(down.error().cause()->message(), "talvora GET /api/workspaces: 500 down");

  // An id in upper case matches in any case; the id wins over a title; the engine gets it lowered.
  // The code of an upstream repository without main comes along, main taken from its default.
  haveDatasets();
  std::string url = upstream();
  auto got = CreateProject(ctx(), admin, settings(),
                           {.Name = "alpha", .TalvoraProjectID = upper, .Title = "Ignored", .ImportURL = url});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(project::Parse(read(root + "/projects/alpha/project.yaml"))->TalvoraProject, existing.id);
  EXPECT_EQ(platform.Projects().size(), 1u);  // nothing made
  EXPECT_EQ(subject("alpha", "alpha-code"), "the tool");
  EXPECT_EQ(read(root + "/projects/alpha/code/main/tool.py"), "print('tool')\n");
}

TEST_F(Create, SecondCreationOfANameWaitsAndFindsItTaken) {
  auto e = newEnv();
  auto held = e->Lock(ctx(), false);
  ASSERT_TRUE(held.has_value() && held->has_value());

  // The token is read after the first look at the directory and before the lock.
  std::promise<void> pastFirstCheck;
  auto s = settings();
  s.GiteaToken = [&]() -> base::Result<std::string> {
    pastFirstCheck.set_value();
    return giteaToken;
  };
  base::Result<Created> got = base::Fail("not run");
  std::thread second([&] { got = CreateProject(ctx(), ownerCaller(), s, {.Name = "alpha"}); });
  pastFirstCheck.get_future().wait();
  ASSERT_TRUE(base::MkdirAll(root + "/projects/alpha", 0755).has_value());  // the winner's work
  (*held)->Unlock();
  second.join();
  EXPECT_EQ(refusal(got).Code, "exists");
  EXPECT_TRUE(exists(root + "/projects/alpha"));  // not the loser's to remove
  EXPECT_TRUE(platform.Requests().empty());
}

TEST_F(Create, FailedImportsLeaveNoProject) {
  // The upstream's password must show nowhere, even where git repeats the URL.
  std::string hostPort = git->URL().substr(7, git->URL().size() - 8);
  std::string missing = "http://lumbrant:Hunter2-secret@" + hostPort + "/up/none.git";
  auto got = CreateProject(ctx(), ownerCaller(), settings(), {.Name = "alpha", .ImportURL = missing});
  CreateError e = refusal(got);
  EXPECT_EQ(e.Status, 502);
  EXPECT_EQ(e.Code, "git_failed");
  EXPECT_TRUE(e.Message.starts_with("建项目 alpha 没有完成：import: git clone http://lumbrant:xxxxx@" + hostPort +
                                    "/up/none.git: exit status 128: "))
      << e.Message;
  EXPECT_EQ(e.Message.find("Hunter2"), std::string::npos);
  EXPECT_EQ(got.error().message().find("Hunter2"), std::string::npos);
  EXPECT_EQ(logText().find("Hunter2"), std::string::npos);
  EXPECT_NE(logText().find("import=http://lumbrant:xxxxx@"), std::string::npos) << logText();
  EXPECT_FALSE(exists(root + "/projects/alpha"));
  EXPECT_FALSE(gitWrites());

  // A push that cannot go in: the message ends with the last lines of the change log.
  haveDatasets();
  ASSERT_TRUE(git->CreateRepo("up", "tool").has_value());
  ASSERT_TRUE(git->CreateRepo("alpha", "alpha-code").has_value());
  std::string url = "http://lumbrant:" + giteaToken + "@" + hostPort + "/up/tool.git";
  got = CreateProject(ctx(), ownerCaller(), settings(), {.Name = "alpha", .ImportURL = url});
  e = refusal(got);
  EXPECT_EQ(e.Code, "git_failed");
  ASSERT_TRUE(e.Details.is_object());
  std::string changeLog = e.Details["log"].get<std::string>();
  EXPECT_EQ(e.Message, "建项目 alpha 没有完成：Gitea repo alpha/alpha-code already has content; not importing " +
                           MaskURL(url) + "。" + lastLines(changeLog, 3));
  EXPECT_NE(changeLog.find("file:    write " + root + "/projects/alpha/project.yaml"), std::string::npos);
  EXPECT_FALSE(exists(root + "/projects/alpha"));
  EXPECT_EQ(subject("alpha", "alpha-code"), "first commit");
  // What was made outside the team root stays for the next attempt to find.
  EXPECT_EQ(platform.Projects().size(), 1u);
}

TEST(LastLines, KeepsTheLastNonEmptyLines) {
  EXPECT_EQ(lastLines("\n a \n\n b\nc \n d\n\n", 3), "b；c；d");
  EXPECT_EQ(lastLines("one\n", 3), "one");
  EXPECT_EQ(lastLines(" \n", 3), "");
}

}  // namespace
}  // namespace dovrel::ops
