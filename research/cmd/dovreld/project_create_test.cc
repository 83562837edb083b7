// Project creation over HTTP: the real dovreld against the stand-in platform and the Git host
// with its Gitea side, with the dvc stand-in as the DVC program.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
namespace fp = testkit::fakeplatform;

constexpr std::string_view kOrigin = "https://talvora.example";

struct createReply {
  int status = 0;
  std::string body;
  std::string code, message;
  nlohmann::json details;
};

// How a request authenticates.
struct auth {
  std::string bearer;
  std::string cookie;  // the login cookie
  std::vector<std::pair<std::string, std::string>> more;  // more cookies
  std::string origin;
};

class ProjectCreate : public ::testing::Test, protected testing::projectStage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStage());
    tokenFile_ = root_ + "/etc/gitea-token";
    login_ = platform_.AddLogin(owner_.id);
    fp::User member = platform_.AddUser("Member", "member@example.org");
    platform_.AddMember(ws_.id, member.id, "member");
    memberToken_ = platform_.AddToken(member.id);
    // An agent of the owner, whose role it shares, is still no member acting in person.
    fp::Agent agent = platform_.AddAgent(ws_.id, owner_.id, "helper");
    agentToken_ = platform_.AddTaskToken(agent.id, "task-1");

    addr_ = testing::freeAddr();
    testing::ServiceEnv env = stageEnv(addr_);
    env.more.push_back("DOVRELD_ALLOWED_ORIGINS=" + std::string(kOrigin));
    dovreld_ = std::make_unique<testing::Dovreld>(tmp_.path(), testing::programEnv(platform_, env));
    ASSERT_TRUE(dovreld_->AwaitHealthy()) << "dovreld did not answer on " << addr_ << "\n" << dovreld_->Log();
  }

  void TearDown() override {
    dovreld_.reset();
    EndStage();
  }

  auth owner() const { return {.bearer = token_}; }

  createReply create(const auth& a, std::string body) {
    base::http::ClientRequest req{.method = "POST",
                                  .url = "http://" + addr_ + "/dovrel/api/projects",
                                  .body = std::move(body)};
    req.headers.Set("Content-Type", "application/json");
    if (!a.bearer.empty()) req.headers.Set("Authorization", "Bearer " + a.bearer);
    if (!a.cookie.empty()) req.cookies.emplace_back("talvora_auth", a.cookie);
    for (const auto& c : a.more) req.cookies.push_back(c);
    if (!a.origin.empty()) req.headers.Set("Origin", a.origin);
    auto got = client_.Do(base::Context::Background(), req);
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    createReply r{.status = got->status, .body = got->body};
    if (auto v = base::ParseJSON(got->body); v && v->is_object() && v->contains("error")) {
      const auto& e = (*v)["error"];
      r.code = e.value("code", "");
      r.message = e.value("message", "");
      if (e.contains("details")) r.details = e["details"];
    }
    return r;
  }

  // Returns the trimmed output of git in a bare repository of the host.
  std::string gitIn(const std::string& owner, const std::string& repo, std::vector<std::string> args) {
    base::ProcessSpec spec{.argv = {"git"}, .env = {"PATH=/usr/bin:/bin", "HOME=" + home_}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = git_->RepoDir(owner, repo);
    spec.stdout_to = base::Output::Capture();
    auto out = base::Run(base::Context::Background().WithTimeout(1min), spec);
    return out ? std::string(base::TrimSpace(out->stdout_text)) : "<" + out.error().message() + ">";
  }

  bool exists(const std::string& path) const { return base::Lstat(path).has_value(); }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& p : platform_.Projects()) out.push_back(p.title);
    return out;
  }

  std::string tokenFile_, addr_;
  std::string memberToken_, agentToken_;
  fp::Login login_;
  std::unique_ptr<testing::Dovreld> dovreld_;
  base::http::Client client_{base::http::ClientOptions{.timeout = 2min, .env_proxy = false, .keep_alive = false}};
};

TEST_F(ProjectCreate, TheOwnerCreatesProjectsWithATokenOrTheBrowserLogin) {
  createReply r = create(owner(), R"({"name":" alpha ","title":"Alpha"})");
  ASSERT_EQ(r.status, 201) << r.body << "\n" << dovreld_->Log();
  EXPECT_EQ(r.body, R"({"name":"alpha","path":")" + root_ + "/projects/alpha\"}\n");

  EXPECT_TRUE(exists(root_ + "/projects/alpha/project.yaml"));
  EXPECT_TRUE(exists(root_ + "/projects/alpha/code/main/.git"));
  ASSERT_TRUE(git_->Repo("alpha", "alpha-code").has_value());
  EXPECT_TRUE(git_->Repo("alpha", "alpha-code")->is_private);
  // Commits carry the configured owner's name and the caller's e-mail from the platform.
  EXPECT_EQ(gitIn("alpha", "alpha-code", {"log", "-1", "--format=%an <%ae>", "main"}), "zhang <owner@example.org>");
  // The first project brings the shared datasets project along, checked out with the DVC program.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "datasets"}));
  EXPECT_FALSE(testkit::dvc::Calls(home_).empty());
  // The platform project was made with the member's own token.
  auto posts = platform_.RequestsTo("POST /api/projects");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(dovreld_->Lines("msg=\"project create\" name=alpha talvora_project=Alpha import=\"\" err=\"\"").size(),
            1u)
      << dovreld_->Log();

  // From the browser: the login cookie, an allowed origin, and the CSRF value from the first of
  // the CSRF cookies that holds one, so that the platform accepts the write. No title: the
  // project's name is the platform project's title.
  platform_.ClearRequests();
  auth browser{.cookie = login_.cookie,
               .more = {{"talvora_csrf_session", ""}, {"talvora_csrf", login_.csrf}},
               .origin = std::string(kOrigin)};
  r = create(browser, R"({"name":"beta"})");
  ASSERT_EQ(r.status, 201) << r.body << "\n" << dovreld_->Log();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "datasets", "beta"}));
  posts = platform_.RequestsTo("POST /api/projects");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("X-CSRF-Token"), login_.csrf);
  EXPECT_EQ(posts[0].Header("Authorization"), "");

  // The name is taken now.
  r = create(owner(), R"({"name":"beta"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code, "exists");
  EXPECT_EQ(r.message, "项目 beta 已经有了（" + root_ + "/projects/beta）。");
}

TEST_F(ProjectCreate, RefusalsComeBeforeAnyWork) {
  ASSERT_TRUE(base::Mkdir(root_ + "/projects/taken", 0755).has_value());
  struct Case {
    std::string what;
    auth a;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"no credential", {}, R"({"name":"alpha"})", 401, "not_logged_in"},
      {"login cookie from a foreign page", {.cookie = login_.cookie, .origin = "https://evil.example"},
       R"({"name":"alpha"})", 403, "bad_origin"},
      // The caller is refused before the body is read: a broken body makes no difference.
      {"agent of the owner", {.bearer = agentToken_}, "{", 403, "agent_not_supported"},
      {"plain member", {.bearer = memberToken_}, "{", 403, "forbidden"},
      {"body not JSON", owner(), "{", 400, "invalid_request"},
      {"name not a slug", owner(), R"({"name":"Alpha"})", 422, "bad_name"},
      {"directory already there", owner(), R"({"name":"taken"})", 409, "exists"},
  };
  for (const Case& c : cases) {
    createReply r = create(c.a, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
  EXPECT_EQ(create({.bearer = agentToken_}, "{").message, "agent 不能使用这个功能，请由成员本人操作。");
  EXPECT_TRUE(platform_.RequestsTo("POST /api/projects").empty());
  EXPECT_TRUE(platform_.RequestsTo("GET /api/workspaces").empty());
  EXPECT_TRUE(git_->Requests().empty());
  EXPECT_EQ(base::ReadDirNames(root_ + "/projects").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"taken"});
}

TEST_F(ProjectCreate, FailuresOfGiteaAndThePlatformAnswer502) {
  // The Gitea token file: missing, then empty.
  ASSERT_TRUE(base::Remove(tokenFile_).has_value());
  createReply r = create(owner(), R"({"name":"alpha"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.code, "gitea_failed");
  EXPECT_EQ(r.message, "读不了 Gitea 令牌文件 " + tokenFile_ + "。");
  ASSERT_TRUE(base::WriteFileAtomic(tokenFile_, " \n", 0600).has_value());
  r = create(owner(), R"({"name":"alpha"})");
  EXPECT_EQ(r.code, "gitea_failed");
  EXPECT_EQ(r.message, "Gitea 令牌文件 " + tokenFile_ + " 是空的。");
  ASSERT_TRUE(base::WriteFileAtomic(tokenFile_, std::string(kGiteaToken), 0600).has_value());

  // The platform cannot be reached at all: the caller cannot even be checked.
  platform_.SetFault("*", {.unreachable = true});
  r = create(owner(), R"({"name":"alpha"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.code, "server_unavailable");
  platform_.ClearFaults();

  // The workspace's project list cannot be read to check a chosen platform project.
  fp::Project existing = platform_.AddProject(ws_.id, "Existing");
  platform_.SetFault("GET /api/projects", {.unreachable = true});
  r = create(owner(), R"({"name":"alpha","talvora_project_id":")" + base::ToUpper(existing.id) + "\"}");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.code, "server_unavailable");
  platform_.ClearFaults();

  // The platform refuses to make the project: provisioning fails, the half-made directory goes,
  // and the answer carries the change log.
  platform_.SetFault("POST /api/projects", {.status = 500, .body = R"({"error":"database down"})"});
  r = create(owner(), R"({"name":"alpha","title":"Alpha"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.code, "git_failed");
  EXPECT_TRUE(r.message.starts_with("建项目 alpha 没有完成：")) << r.message;
  ASSERT_TRUE(r.details.is_object()) << r.body;
  EXPECT_FALSE(r.details.value("log", "").empty()) << r.body;
  EXPECT_FALSE(exists(root_ + "/projects/alpha"));
  EXPECT_EQ(dovreld_->Lines("msg=\"project create\" name=alpha").size(), 1u) << dovreld_->Log();
}

}  // namespace
}  // namespace dovrel::dovreld
