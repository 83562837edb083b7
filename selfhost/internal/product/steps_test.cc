// Tests of the before-steps: Gitea's administrators against the Gitea stand-in, and the agent
// daemon's configuration against a scripted platform server.
#include "selfhost/internal/product/steps.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/product/environ.h"
#include "selfhost/internal/product/product_testing.h"

namespace lumbrant::product {
namespace {

using namespace std::chrono_literals;
using testing::ModeOf;
using testing::Put;
using testing::Read;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// Gitea administrator

class GiteaAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_ / "gitea";
    Put(work_ + "/custom/conf/app.ini", "[server]\nHTTP_ADDR = " + socket() + "\n");
    admin_ = GiteaAdmin{.gitea = std::string(DOVREL_BIN_DIR) + "/fakegitea",
                        .work = work_,
                        .socket = socket(),
                        .token_file = dir_ / "secrets/gitea-admin-token",
                        .check_limit = 2s};
  }
  void TearDown() override {
    if (web_) {
      (void)web_->Signal(SIGTERM);
      (void)web_->Wait();
    }
  }

  std::string socket() const { return dir_ / "gitea.sock"; }

  // Starts Gitea's web side and waits for its socket.
  void serve() {
    base::ProcessSpec spec;
    spec.argv = {admin_.gitea, "web", "--config", work_ + "/custom/conf/app.ini", "--work-path", work_};
    auto p = base::Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message();
    web_.emplace(std::move(*p));
    for (int i = 0; i < 500 && !base::Lstat(socket()); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(base::Lstat(socket()));
    (void)calls();  // the web side's own call
  }

  // Returns the Gitea commands run since the last call, their fixed arguments left out.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = Read(work_ + "/fakegitea-calls");
    (void)base::Remove(work_ + "/fakegitea-calls");
    for (auto line : base::Split(text, "\n")) {
      if (line.empty()) continue;
      // "--config <ini> --work-path <dir> admin user <verb> ..." → "<verb>"
      auto words = base::Fields(line);
      out.emplace_back(words.size() > 6 ? words[6] : line);
    }
    return out;
  }

  std::string users() { return Read(work_ + "/data/fakegitea.json"); }

  TempDir dir_;
  std::string work_;
  GiteaAdmin admin_;
  std::optional<base::Process> web_;
};

TEST_F(GiteaAdminTest, MakesBothAdministratorsAndKeepsAWorkingToken) {
  serve();
  ASSERT_TRUE(admin_.Ensure());
  EXPECT_EQ(calls(), (std::vector<std::string>{"list", "create", "create", "generate-access-token"}));
  auto j = base::ParseJSON(users());
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["lumbrant-admin"]["admin"].get<bool>());
  EXPECT_TRUE((*j)["lumbrant-owner"]["admin"].get<bool>());
  EXPECT_EQ((*j)["lumbrant-owner"]["email"], "owner@lumbrant.invalid");
  const std::string token = (*j)["lumbrant-admin"]["tokens"][0];
  EXPECT_EQ(Read(admin_.token_file), token + "\n");
  EXPECT_EQ(ModeOf(admin_.token_file), 0600);
  EXPECT_EQ(ModeOf(base::Dir(admin_.token_file)), 0700);

  // Everything in order: only the list runs, and the token file is not touched.
  struct stat before {};
  ASSERT_EQ(::stat(admin_.token_file.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(admin_.Ensure());
  EXPECT_EQ(calls(), std::vector<std::string>{"list"});
  struct stat after {};
  ASSERT_EQ(::stat(admin_.token_file.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Read(admin_.token_file), token + "\n");

  // A token Gitea no longer accepts is replaced by a new one.
  Put(admin_.token_file, "stale\n", 0600);
  ASSERT_TRUE(admin_.Ensure());
  EXPECT_EQ(calls(), (std::vector<std::string>{"list", "generate-access-token"}));
  EXPECT_NE(Read(admin_.token_file), "stale\n");
  EXPECT_TRUE(GiteaTokenWorks(socket(), std::string(base::TrimSpace(Read(admin_.token_file))), 2s));
}

TEST_F(GiteaAdminTest, GiteaThatDoesNotAnswerGetsANewToken) {
  // Gitea's web side is down: the stored token cannot be checked and is renewed.
  ASSERT_TRUE(admin_.Ensure());
  std::string first = Read(admin_.token_file);
  ASSERT_TRUE(admin_.Ensure());
  EXPECT_NE(Read(admin_.token_file), first);

  // A socket that takes the connection and never answers counts as a token that does not work.
  const std::string silent = dir_ / "silent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", silent.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_FALSE(GiteaTokenWorks(silent, "any", 200ms));
  EXPECT_FALSE(GiteaTokenWorks(socket(), "", 200ms));
  ::close(fd);
}

TEST_F(GiteaAdminTest, FailuresOfGitea) {
  // A plain user with the owner's name: Gitea refuses to create the administrator.
  serve();
  ASSERT_TRUE(base::Run(base::Context::Background(),
                        base::ProcessSpec{.argv = {admin_.gitea, "--work-path", work_, "admin", "user", "create",
                                                   "--username", "lumbrant-owner", "--email", "x@y"}}));
  auto refused = admin_.Ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "gitea admin: exit status 1: Command error: CreateUser: user already exists [name: lumbrant-owner]");

  // A token command that prints only white space leaves the token file as it was.
  (void)base::RemoveAll(work_ + "/data");
  Put(admin_.token_file, "old\n", 0600);
  Put(work_ + "/fakegitea-fault.json", R"({"generate-access-token": {"stdout": "  \n", "exit": 0}})");
  auto empty = admin_.Ensure();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "gitea gave no token");
  EXPECT_EQ(Read(admin_.token_file), "old\n");

  Put(work_ + "/fakegitea-fault.json", R"({"list": {"stdout": "database is locked\n", "exit": 1}})");
  EXPECT_EQ(admin_.Ensure().error().message(), "gitea admin: exit status 1: database is locked");
}

// ---------------------------------------------------------------------------------------------
// Agent daemon configuration

// A platform server whose answers the test scripts.
class ScriptedServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string set_cookie;
  };
  // What a request names: "METHOD path", and for GET /api/me how it authenticates
  // ("GET /api/me bearer <token>" or "GET /api/me loopback <key>").
  using Script = std::function<Answer(const std::string& call)>;

  ScriptedServer() : server_([this](base::http::Request& r, base::http::ResponseWriter& w) { serve(r, w); }) {
    url_ = "http://" + server_.Listen("127.0.0.1:0").value();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ScriptedServer() {
    server_.Close();
    thread_.join();
  }

  const std::string& url() const { return url_; }
  void script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
    calls_.clear();
  }
  // Returns the requests received since the last script, with their bodies after a blank.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void serve(base::http::Request& r, base::http::ResponseWriter& w) {
    std::string call = r.method() + " " + r.path();
    if (r.path() == "/api/me") {
      if (std::string auth = r.Header("Authorization"); !auth.empty()) {
        call += " bearer " + std::string(base::TrimPrefix(auth, "Bearer "));
      } else {
        call += " loopback " + r.Header("X-Lumbrant-Client");
      }
    }
    if (r.path() == "/api/tokens") call += " " + r.Header("Authorization");
    if (r.path().ends_with("/daemon-token")) call += " key=" + r.Header("X-Dovrel-Service-Key");
    std::string body = r.ReadBody(1 << 20).value_or("");
    Script s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(body.empty() ? call : call + " " + body);
      s = script_;
    }
    Answer a = s ? s(call) : Answer{404, "no script"};
    if (!a.set_cookie.empty()) w.header().Add("Set-Cookie", a.set_cookie);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  base::http::Server server_;
  std::thread thread_;
  std::string url_;
  std::mutex mu_;
  Script script_;                   // guarded by mu_
  std::vector<std::string> calls_;  // guarded by mu_
};

class DaemonSetupTest : public ::testing::Test {
 protected:
  DaemonSetup setup(std::string service_key = "sk", std::string entry_key = "") {
    return DaemonSetup{.ConfigPath = dir_ / "profiles/lumbrant/config.json",
                       .ServerURL = server_.url() + "/",
                       .AppURL = "http://127.0.0.1:18080",
                       .EntryKey = std::move(entry_key),
                       .ServiceKey = std::move(service_key),
                       .WorkspacesRoot = "/data/.system/agents",
                       .RuntimeName = "box"};
  }
  std::string config() { return Read(dir_ / "profiles/lumbrant/config.json"); }
  nlohmann::json configJSON() { return base::ParseJSON(config()).value_or(nlohmann::json()); }
  void putConfig(const std::string& text) { Put(dir_ / "profiles/lumbrant/config.json", text, 0600); }

  // Answers: /api/me accepts `good` only (others get refused); the service-key route answers
  // minted.
  static ScriptedServer::Script platform(std::string good, ScriptedServer::Answer minted, int refused = 401) {
    return [good, minted, refused](const std::string& call) -> ScriptedServer::Answer {
      if (call.starts_with("GET /api/me bearer ")) return {call.ends_with(" " + good) ? 200 : refused, "{}"};
      if (call.starts_with("POST /api/dovrel/internal/lumbrant/daemon-token")) return minted;
      if (call.starts_with("GET /api/me loopback key1")) {
        return {200, "{}", "talvora_auth=sess1; Path=/; HttpOnly"};
      }
      if (call == "POST /api/tokens Bearer sess1") return {201, R"({"token":"tlp_loop"})"};
      return {404, "unexpected"};
    };
  }

  TempDir dir_;
  ScriptedServer server_;
};

TEST_F(DaemonSetupTest, KeepsAWorkingTokenAndTheDaemonsOwnKeys) {
  putConfig(R"({"token": "tlp_ok", "poll_ms": 12345678901234567890, "workspaces_root": "/old", "app_url": "x"})");
  server_.script(platform("tlp_ok", {500, "never"}));
  DaemonSetup s = setup();
  s.WorkspacesRoot = "";
  s.AppURL = "";
  ASSERT_TRUE(s.Ensure(base::Context::Background()));
  EXPECT_EQ(server_.calls(), std::vector<std::string>{"GET /api/me bearer tlp_ok"});
  EXPECT_EQ(config(),
            "{\n"
            "  \"app_url\": \"\",\n"
            "  \"disable_auto_update\": true,\n"
            "  \"poll_ms\": 12345678901234567890,\n"
            "  \"runtime_name\": \"box\",\n"
            "  \"server_url\": \"" + server_.url() + "/\",\n"
            "  \"token\": \"tlp_ok\",\n"
            "  \"workspaces_root\": \"/old\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(dir_ / "profiles/lumbrant/config.json"), 0600);
}

TEST_F(DaemonSetupTest, ChoosesTheToken) {
  const std::string minted = R"({"token":"tlp_new"})";
  struct Case {
    std::string name;
    std::string file;              // the configuration before the run; "" for none
    std::string given;             // DaemonSetup::Token
    std::string service_key, entry_key;
    ScriptedServer::Answer mint;   // the service-key route's answer
    std::string stored_ok;         // the token /api/me accepts
    int refused;                   // how /api/me refuses the others
    std::string token;             // the token written, or
    std::string error;             // the error
    std::vector<std::string> calls;
  };
  const std::string name_body = R"({"name":"lumbrant-daemon-)" + HostName() + R"("})";
  const std::vector<Case> cases{
      {"stored token refused, minted with the service key", R"({"token":"old"})", "", "sk", "", {201, minted}, "", 401,
       "tlp_new", "",
       {"GET /api/me bearer old", "POST /api/dovrel/internal/lumbrant/daemon-token key=sk " + name_body}},
      {"stored token answered 204", R"({"token":"old"})", "", "sk", "", {200, minted}, "", 204, "tlp_new", "", {}},
      {"stored token that is a number", R"({"token":5})", "", "sk", "", {201, minted}, "", 401, "tlp_new", "",
       {"POST /api/dovrel/internal/lumbrant/daemon-token key=sk " + name_body}},
      {"a given token that works wins over the stored one", R"({"token":"old"})", "given", "sk", "", {500, ""},
       "given", 401, "given", "", {"GET /api/me bearer given"}},
      {"a given token that is refused", R"({"token":"old"})", "given", "sk", "", {201, minted}, "old", 401, "",
       "daemon token: the given token does not work (a database rebuilt under an old fixtures file?)",
       {"GET /api/me bearer given"}},
      {"no owner yet, no entry key", "", "", "sk", "", {409, "{}"}, "", 401, "",
       "daemon token: nobody has logged in to this instance yet", {}},
      {"no owner yet, loopback login", "", "", "sk", "key1", {409, "{}"}, "", 401, "tlp_loop", "",
       {"POST /api/dovrel/internal/lumbrant/daemon-token key=sk " + name_body, "GET /api/me loopback key1",
        "POST /api/tokens Bearer sess1 " + name_body}},
      {"server error", "", "", "sk", "key1", {500, "  boom \n"}, "", 401, "", "daemon token: HTTP 500: boom",
       {"POST /api/dovrel/internal/lumbrant/daemon-token key=sk " + name_body}},
      {"2xx without a token", "", "", "sk", "key1", {200, R"({"token":""})"}, "", 401, "",
       R"(daemon token: HTTP 200: {"token":""})", {}},
      {"no keys at all", R"({"token":"old"})", "", "", "", {201, minted}, "", 401, "",
       "daemon token: no entry key and no token", {"GET /api/me bearer old"}},
      {"no service key: loopback login", "", "", "", "key1", {500, ""}, "", 401, "tlp_loop", "", {}},
      {"loopback login refused", "", "", "", "key2", {500, ""}, "", 401, "",
       "daemon token: the loopback login gave no session (HTTP 404: unexpected)", {}},
      {"a file that holds an array", "[1,2]", "", "sk", "", {201, minted}, "", 401, "tlp_new", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir_ / "profiles");
    if (!c.file.empty()) putConfig(c.file);
    server_.script(platform(c.stored_ok, c.mint, c.refused));
    DaemonSetup s = setup(c.service_key, c.entry_key);
    s.Token = c.given;
    auto r = s.Ensure(base::Context::Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A failed run leaves the file as it was.
      EXPECT_EQ(config(), c.file);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      auto j = configJSON();
      EXPECT_EQ(j["token"], c.token);
      EXPECT_EQ(j["disable_auto_update"], true);
      EXPECT_EQ(j["workspaces_root"], "/data/.system/agents");
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(server_.calls(), c.calls);
    }
  }
}

TEST_F(DaemonSetupTest, UnreachableServer) {
  DaemonSetup s = setup();
  s.ServerURL = "http://127.0.0.1:1";
  auto r = s.Ensure(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("daemon token: Post \"http://127.0.0.1:1/api/dovrel/internal/lumbrant/daemon-token\": "))
      << r.error().message();
}

}  // namespace
}  // namespace lumbrant::product
