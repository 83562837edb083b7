// Runs the real dovreld program for tests: a free loopback port, the settings the program tests
// share, one run of build/bin/dovreld with its standard error in a file, which the tests wait for
// until it answers its health route, and JSON calls to it as a member.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::testing {

using Clock = std::chrono::steady_clock;

// A listening loopback socket on a port the kernel chose; closing it frees the port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Returns a loopback address that nothing uses right now, for a dovreld to listen on. The port is
// drawn below the kernel's ephemeral range (32768 and up): every other server of the tests binds
// port 0 and every outgoing connection takes an ephemeral port, so none of them can take this one
// between the check here and dovreld's own bind. The range below it is shared out: 10000-14999
// for the GPU machine stand-in (testkit/sshmachine), 15000-17999 for the lumbrantd tests,
// 18000-19999 for the preview registry's held ports, 20000-27999 here, 28000-29999 for the
// installer's start tests, 30000-32767 for the newcomer's road (make run), so that a test that
// starts dovreld again and again cannot take a port the others chose.
inline std::string freeAddr() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (int i = 0; i < 8000; ++i) {
    const int port = 20000 + static_cast<int>(next.fetch_add(1) % 8000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return "127.0.0.1:" + std::to_string(port);
  }
  ADD_FAILURE() << "no free loopback port below the ephemeral range";
  return "127.0.0.1:1";
}

// The settings a program test starts dovreld with, against the stand-in platform: workspace lab,
// units run as plain processes, the team root and the service's home of the test's own.
struct ServiceEnv {
  std::string addr;     // where it listens
  std::string root;     // the team root
  std::string home;     // the service's home
  std::string sockets;  // where session holders put their sockets
  std::string owner = "zhang";
  std::string entry = "http://127.0.0.1:9";
  std::string path = "/usr/bin:/bin";
  std::string runs = "false";  // DOVREL_RUNS_ENABLED; empty leaves it to the program
  bool debug = true;           // logs at debug level
  std::vector<std::string> more;  // further NAME=value settings, after the common ones
};

// Returns the environment of a dovreld over platform with the settings s.
inline std::vector<std::string> programEnv(const testkit::fakeplatform::Platform& platform, const ServiceEnv& s) {
  std::vector<std::string> env = {"DOVRELD_ADDR=" + s.addr,
                                  "TALVORA_BACKEND=" + platform.URL(),
                                  "PATH=" + s.path,
                                  "LUMBRANT_ROOT=" + s.root,
                                  "DOVREL_SERVICE_KEY=" + platform.service_key(),
                                  "DOVREL_WORKSPACE_SLUG=lab",
                                  "DOVREL_OWNER=" + s.owner,
                                  "HOME=" + s.home,
                                  "DOVREL_ENTRY_URL=" + s.entry,
                                  "DOVREL_UNITS=proc",
                                  "DOVREL_SESSION_SOCKET_DIR=" + s.sockets};
  if (s.debug) env.push_back("DOVRELD_LOG_LEVEL=debug");
  if (!s.runs.empty()) env.push_back("DOVREL_RUNS_ENABLED=" + s.runs);
  env.insert(env.end(), s.more.begin(), s.more.end());
  return env;
}

// Returns the settings of a dovreld that opens sessions with the agent stand-in: the units'
// folders under dir/u, the holders' sockets under dir/s, the entry on port 8080.
inline ServiceEnv sessionEnv(const std::string& addr, const std::string& root, const std::string& home,
                             const std::string& dir) {
  return {.addr = addr,
          .root = root,
          .home = home,
          .sockets = dir + "/s",
          .entry = "http://127.0.0.1:8080",
          .more = {"DOVREL_UNITS_DIR=" + dir + "/u", "DOVREL_BIN_DIR=" DOVREL_BIN_DIR,
                   "DOVREL_CLAUDE_BIN=" DOVREL_BIN_DIR "/fakeagent"}};
}

// One run of build/bin/dovreld with its standard error in a file. It never outlives the test: the
// destructor kills its process group, and should the test process die first (a crash, an abort
// under a sanitizer), the kernel kills dovreld (setpriv --pdeathsig), so no run is left behind.
class Dovreld {
 public:
  // Starts the program with exactly env (its DOVRELD_ADDR is where AwaitHealthy asks).
  Dovreld(const std::string& dir, std::vector<std::string> env) : log_path_(dir + "/dovreld.log") {
    for (const std::string& e : env) {
      if (e.starts_with("DOVRELD_ADDR=")) addr_ = e.substr(std::string_view("DOVRELD_ADDR=").size());
    }
    base::Result<base::UniqueFd> out = base::Open(log_path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(out.has_value());
    base::ProcessSpec spec{.argv = {"setpriv", "--pdeathsig", "KILL", "--", DOVREL_BIN_DIR "/dovreld"},
                           .program = "/usr/bin/setpriv",
                           .env = std::move(env),
                           .new_group = true};
    spec.stderr_to = base::Output::Fd(out->get());
    base::Result<base::Process> p = base::Process::Start(spec);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (p) proc_.emplace(std::move(*p));
  }
  ~Dovreld() {
    if (proc_ && !status_) {
      (void)proc_->SignalGroup(SIGKILL);
      (void)proc_->Wait();
    }
  }
  Dovreld(const Dovreld&) = delete;
  Dovreld& operator=(const Dovreld&) = delete;

  // Waits until the program answers GET /dovrel/healthz with 200; false when it ends first or
  // does not answer within limit.
  bool AwaitHealthy(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    base::http::Client client(base::http::ClientOptions{.timeout = std::chrono::seconds(5), .env_proxy = false,
                                                        .keep_alive = false});
    const std::string url = "http://" + addr_ + "/dovrel/healthz";
    bool healthy = base::Eventually(
        [&] {
          if (reaped()) return true;
          base::Result<base::http::ClientResponse> r = client.Get(base::Context::Background(), url);
          return r && r->status == 200;
        },
        limit);
    return healthy && !status_;
  }

  // Returns how the process ended, or nullopt when it still runs after limit.
  std::optional<base::ExitStatus> WaitExit(std::chrono::milliseconds limit) {
    (void)base::Eventually([&] { return !proc_ || reaped(); }, limit);
    return status_;
  }

  void Signal(int sig) { ASSERT_TRUE(proc_->Signal(sig).has_value()); }

  // Returns the program's process id (setpriv executes it in place).
  pid_t Pid() const { return proc_ ? proc_->pid() : 0; }

  std::string Log() const { return base::ReadRegularFile(log_path_).value_or(""); }

  // Returns the log lines that hold text.
  std::vector<std::string> Lines(std::string_view text) const {
    std::vector<std::string> out;
    const std::string log = Log();  // the lines are views into it
    for (std::string_view line : base::Split(log, "\n")) {
      if (line.find(text) != std::string_view::npos) out.emplace_back(line);
    }
    return out;
  }

 private:
  // Returns true once the process has ended (its status kept).
  bool reaped() {
    if (!status_ && proc_) {
      base::Result<std::optional<base::ExitStatus>> st = proc_->TryWait();
      if (st && *st) status_ = **st;
    }
    return status_.has_value();
  }

  std::string log_path_;
  std::string addr_;  // where the program listens
  std::optional<base::Process> proc_;
  std::optional<base::ExitStatus> status_;  // once it ended
};

// One JSON answer of the program: its status and its body, parsed, or as a string when it is no
// JSON.
struct jsonReply {
  int status = 0;
  nlohmann::json body;
};

// Sends method path to the program at addr, with token as bearer unless it is empty and body as
// JSON unless it is null (a POST without one sends an empty body).
inline jsonReply callJSON(base::http::Client& client, const std::string& addr, const std::string& token,
                          const std::string& method, const std::string& path,
                          const nlohmann::json& body = nullptr) {
  base::http::ClientRequest req{.method = method, .url = "http://" + addr + path};
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!body.is_null()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body.dump();
  } else if (method == "POST") {
    req.body = "";
  }
  base::Result<base::http::ClientResponse> got = client.Do(base::Context::Background(), req);
  EXPECT_TRUE(got) << method << " " << path << ": " << got.error().message();
  if (!got) return {};
  return {got->status, base::ParseJSON(got->body).value_or(nlohmann::json(got->body))};
}

// The fixture team root and a home in a temporary folder, the stand-in platform seeded with
// workspace lab and project Alpha (the fixture's projects/alpha), and, once started, a dovreld
// over them that the owner calls.
struct fixtureService {
  // Lays out the root and starts the platform; the caller wraps it in ASSERT_NO_FATAL_FAILURE.
  void Prepare() {
    ASSERT_TRUE(testkit::teamroot::Make(root).has_value());
    ASSERT_TRUE(base::MkdirAll(home, 0755).has_value());
    ASSERT_TRUE(fake.Start().has_value());
    seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
    alpha = fake.AddProject(seed.workspace.id, "Alpha");
  }
  // Starts dovreld with runs off and waits until it answers.
  void Start() {
    d.emplace(tmp.path(), programEnv(fake, {.addr = addr, .root = root, .home = home, .sockets = tmp.path()}));
    ASSERT_TRUE(d->AwaitHealthy()) << d->Log();
  }
  // Sends method path as the owner, with body as JSON unless it is empty.
  base::http::ClientResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + path};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body;
    }
    base::Result<base::http::ClientResponse> r = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::http::ClientResponse{};
  }

  TempDir tmp;
  const std::string root = tmp.path() + "/root", home = tmp.path() + "/home";
  const std::string addr = freeAddr();
  testkit::fakeplatform::Platform fake;
  testkit::fakeplatform::Seeded seed;
  testkit::fakeplatform::Project alpha;
  std::optional<Dovreld> d;
  base::http::Client client{base::http::ClientOptions{.timeout = std::chrono::seconds(20), .env_proxy = false,
                                                      .keep_alive = false}};
};

// What dovreld needs to make projects through its route, in a temporary folder: a team root with
// the Gitea admin token in etc/gitea-token, a home whose dvc stand-in records its calls, the Git
// host, and the stand-in platform with workspace lab (LAB) and its owner. Fixtures take it as a
// base next to ::testing::Test.
class projectStage {
 protected:
  static constexpr std::string_view kGiteaToken = "gitea-admin-token";

  // Sets the stage up; the caller wraps it in ASSERT_NO_FATAL_FAILURE.
  void PrepareStage() {
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    ASSERT_TRUE(base::MkdirAll(root_ + "/projects", 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(root_ + "/etc", 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/gitea-token", std::string(kGiteaToken) + "\n", 0600).has_value());
    testkit::dvc::ControlDir(home_);
    auto h = testkit::githost::Host::Start(tmp_.path() + "/git", {.token = std::string(kGiteaToken)});
    ASSERT_TRUE(h.has_value()) << h.error().message();
    git_ = std::move(*h);

    ASSERT_TRUE(platform_.Start().has_value());
    ws_ = platform_.AddWorkspace("lab", "LAB");
    owner_ = platform_.AddUser("Owner", "owner@example.org");
    platform_.AddMember(ws_.id, owner_.id, "owner");
    token_ = platform_.AddToken(owner_.id);
  }

  // dovreld's settings over the stage, listening on addr, with the Git host as Gitea and the dvc
  // stand-in as DVC.
  ServiceEnv stageEnv(const std::string& addr) const {
    return {.addr = addr,
            .root = root_,
            .home = home_,
            .sockets = tmp_.path(),
            .more = {"DOVREL_GITEA_URL=" + git_->URL(), "DOVREL_DVC_BIN=" DOVREL_BIN_DIR "/dvc"}};
  }

  // Ends the Git host and the platform (dovreld goes first).
  void EndStage() {
    git_.reset();
    platform_.Stop();
  }

  TempDir tmp_;
  std::string root_, home_;
  std::string token_;  // the owner's
  std::unique_ptr<testkit::githost::Host> git_;
  testkit::fakeplatform::Platform platform_;
  testkit::fakeplatform::Workspace ws_;
  testkit::fakeplatform::User owner_;
};

// What a dovreld that opens sessions of the owner with the agent stand-in needs, in a temporary
// folder: a team root with project alpha, a home, the units' folder, and the stand-in platform with
// workspace lab (DEV), its owner, project Alpha and an issue of it. Fixtures take it as a base next
// to ::testing::Test and start dovreld into dovreld_ at addr_.
class sessionStage {
 protected:
  // Sets the stage up; the caller wraps it in ASSERT_NO_FATAL_FAILURE.
  void PrepareSessionStage() {
    dir_ = tmp_.path();
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    ASSERT_TRUE(testkit::teamroot::MakeOne(root_, "alpha", "Alpha").has_value());
    ASSERT_TRUE(base::MkdirAll(dir_ + "/u", 0700).has_value());
    ASSERT_TRUE(fake_.Start().has_value());
    ws_ = fake_.AddWorkspace("lab", "DEV");
    owner_ = fake_.AddUser("Zhang Wei", "zhang@example.test");
    fake_.AddMember(ws_.id, owner_.id, "owner");
    alpha_ = fake_.AddProject(ws_.id, "Alpha");
    issue_ = fake_.AddIssue(ws_.id, "Smaller model", alpha_.id);
    token_ = fake_.AddToken(owner_.id);
  }

  // Starts dovreld with the settings env and waits until it answers.
  void launch(const ServiceEnv& env) {
    dovreld_ = std::make_unique<Dovreld>(dir_, programEnv(fake_, env));
    ASSERT_TRUE(dovreld_->AwaitHealthy()) << "dovreld did not come up:\n" << dovreld_->Log();
  }

  using reply = jsonReply;
  // Returns the owner's own home, where the owner's sessions run (HOME; the agent stand-in's
  // options and records are there).
  std::string ownerHome() const { return home_ + "/.dovrel/homes/" + base::ToLower(owner_.id); }

  // Sends method path to dovreld as the owner.
  reply call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    return callJSON(client_, addr_, token_, method, path, body);
  }

  // Opens a session of the owner on the issue, in a registered work copy named dir; returns its
  // id, or "" when it was refused.
  std::string openSession(const std::string& dir = "dev-1") {
    const std::string copyDir = root_ + "/projects/alpha/code/" + dir;
    EXPECT_TRUE(base::MkdirAll(copyDir, 0755).has_value());
    const std::string copyID = base::NewUUID();
    fake_.PutWorkCopy(nlohmann::ordered_json{{"id", copyID},
                                             {"workspace_id", ws_.id},
                                             {"issue_id", issue_.id},
                                             {"issue_identifier", issue_.identifier},
                                             {"project", "alpha"},
                                             {"owner_user_id", owner_.id},
                                             {"owner_name", "zhang"},
                                             {"dir_name", dir},
                                             {"path", copyDir},
                                             {"branch", "exp/" + dir},
                                             {"status", "active"}});
    reply made = call("POST", "/dovrel/api/sessions", {{"issue", issue_.identifier}, {"work_copy_id", copyID}});
    EXPECT_EQ(made.status, 201) << made.body << dovreld_->Log();
    return made.status == 201 ? made.body["session"]["id"].get<std::string>() : "";
  }

  TempDir tmp_;
  std::string dir_, root_, home_, addr_;
  std::string token_;  // the owner's
  testkit::fakeplatform::Platform fake_;
  testkit::fakeplatform::Workspace ws_;
  testkit::fakeplatform::User owner_;
  testkit::fakeplatform::Project alpha_;
  testkit::fakeplatform::Issue issue_;
  std::unique_ptr<Dovreld> dovreld_;
  base::http::Client client_{base::http::ClientOptions{.timeout = std::chrono::seconds(60), .env_proxy = false,
                                                       .keep_alive = false}};
};

}  // namespace dovrel::dovreld::testing
