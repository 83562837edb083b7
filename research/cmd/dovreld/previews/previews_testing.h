// A dovreld with previews on, served over real loopback HTTP, beside the platform's stand-in and
// small programs that listen on ports of their own, for the tests of the preview service.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/lines.h"
#include "base/process.h"
#include "base/strconv.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/frame/config.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/previews/previews.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::previews::testing {

using dovreld::testing::Env;
using dovreld::testing::TempDir;

// A test program that listens on ports: it prints them, then "ready", and ends with its input.
class Child {
 public:
  // Starts build/bin/<program> with args and waits until it is ready.
  static base::Result<std::unique_ptr<Child>> Start(const std::string& program, std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {std::string(DOVREL_BIN_DIR) + "/" + program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_from = base::Input{base::Input::Kind::kPipe};
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Inherit();
    auto p = base::Process::Start(spec);
    if (!p) return base::Fail(p.error());
    auto c = std::unique_ptr<Child>(new Child(std::move(*p)));
    base::LineReader r(c->process_.stdout_pipe().get());
    for (;;) {
      std::string_view line;
      auto more = r.Next(&line);
      if (!more || !*more) return base::Fail(program + " ended before it was ready");
      if (line == "ready") return c;
      if (auto port = base::Atoi(line)) c->ports_.push_back(static_cast<int>(*port));
    }
  }
  ~Child() { End(); }

  pid_t pid() const { return process_.pid(); }
  int port() const { return ports_.at(0); }

  // Ends the program and waits for it: its ports are free afterwards.
  void End() {
    if (ended_) return;
    ended_ = true;
    process_.stdin_pipe().reset();
    (void)process_.Wait();
  }

 private:
  explicit Child(base::Process p) : process_(std::move(p)) {}
  base::Process process_;
  std::vector<int> ports_;
  bool ended_ = false;
};

inline bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The preview feature of dovreld (owner "zhang", public URL http://lab.test, preview domain
// p.test, a clock that moves only with clock_.Advance) over the core, served on a loopback port.
// The processes of the programs started with echo and holder count as lying in session "s-1";
// nothing else lies in a session, dovreld's own process included.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(platform_, "lab", "LAB");
    std::string root = tmp_.path() + "/root", home = tmp_.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root));
    ASSERT_TRUE(base::MkdirAll(home, 0755));
    Env env = {{"DOVRELD_ADDR", "127.0.0.1:8090"},
               {"TALVORA_BACKEND", platform_.URL()},
               {"LUMBRANT_ROOT", root},
               {"DOVREL_SERVICE_KEY", platform_.service_key()},
               {"DOVREL_WORKSPACE_SLUG", "lab"},
               {"DOVREL_OWNER", "zhang"},
               {"HOME", home},
               {"DOVREL_ENTRY_URL", "http://lab.test"},
               {"DOVREL_PREVIEW_DOMAIN", "p.test"},
               {"PATH", tmp_.path()}};
    auto cfg = loadConfig(dovreld::testing::MapLookup(env));
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    ASSERT_TRUE(cfg_.Work && cfg_.Preview);
    core_ = std::make_unique<core::workService>(*cfg_.Work, cfg_.TalvoraBackend, httpClient_, lines_.log(),
                                                dovreld::testing::MapLookup(env_), clock_);
    // The test's programs lie in session s-1 of the owner (whose agent the seed's is).
    auto inSession = [this](const portown::Holder& h, const portown::Finder&) -> std::optional<heldSession> {
      std::lock_guard lock(mu_);
      for (pid_t p : inSession_) {
        if (h.pid == p) return heldSession{"s-1", seed_.owner.id};
      }
      return std::nullopt;
    };
    svc_owner_ = std::make_unique<previewService>(*cfg_.Preview, *core_, inSession, cfg_.LoginPath, lines_.log(), clock_);
    svc_ = svc_owner_.get();
    core::gateSet gates;
    gates.work = errDisabled();  // only the preview routes are served
    router_ = dovreld::testing::routerOf(routes(core::routeKit(lines_.log(), gates, core_.get()), svc_));
    http_ = std::make_unique<base::http::Server>(withPreviewHosts(*svc_, router_->AsHandler()));
    auto addr = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    addr_ = *addr;
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }

  void TearDown() override {
    if (http_) http_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Starts an echo server on addr inside the session.
  std::unique_ptr<Child> echo(const std::string& addr = "127.0.0.1:0") { return held("echoserver", {addr}); }
  // Holds bare sockets on addrs inside the session.
  std::unique_ptr<Child> holder(std::vector<std::string> addrs) { return held("portholder", std::move(addrs)); }

  std::unique_ptr<Child> held(const std::string& program, std::vector<std::string> args) {
    auto c = Child::Start(program, std::move(args));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    std::lock_guard lock(mu_);
    inSession_.push_back((*c)->pid());
    return std::move(*c);
  }

  // Sends a request to dovreld with a member's bearer token (none when token is empty).
  base::http::ClientResponse call(const std::string& method, const std::string& path, const std::string& token,
                                  std::optional<std::string> body = std::nullopt) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + path;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("X-Workspace-Slug", "lab");
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto got = client_.Do(base::Context::Background().WithTimeout(std::chrono::seconds(30)), req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : base::http::ClientResponse{};
  }

  // Sends a request for host (a preview host) to dovreld.
  base::http::ClientResponse onHost(const std::string& host, const std::string& target,
                                    const base::http::Headers& headers = {}) {
    base::http::ClientRequest req;
    req.url = "http://" + addr_ + target;
    req.headers = headers;
    req.headers.Set("Host", host);
    auto got = client_.Do(base::Context::Background().WithTimeout(std::chrono::seconds(30)), req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : base::http::ClientResponse{};
  }

  static nlohmann::json parse(const base::http::ClientResponse& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  testkit::fakeplatform::Platform platform_;
  testkit::fakeplatform::Seeded seed_;
  TempDir tmp_;
  dovreld::testing::CapturedLog lines_;
  config cfg_;
  dovreld::testing::Env env_{{"PATH", "/usr/bin:/bin"}};
  std::shared_ptr<base::http::Client> httpClient_ =
      std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  base::ManualClock clock_{base::Now()};  // the service's clock: it moves only when a test moves it
  std::unique_ptr<core::workService> core_;
  std::unique_ptr<previewService> svc_owner_;
  previewService* svc_ = nullptr;
  std::shared_ptr<base::http::Router> router_;
  std::unique_ptr<base::http::Server> http_;
  std::thread serving_;
  std::string addr_;
  base::http::Client client_{base::http::ClientOptions{.env_proxy = false, .keep_alive = false}};
  std::mutex mu_;
  std::vector<pid_t> inSession_;
};

}  // namespace dovrel::dovreld::previews::testing
