// The whole instance, end to end: the real lumbrant, lumbrantd, dovreld and PostgreSQL, run as an
// unprivileged user, with the stand-ins of the platform, Gitea, the front end, the agent daemon
// and the system's residency programs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/procinfo.h"
#include "base/random.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"
#include "testkit/pgsql/pgsql.h"
#include "testkit/systemd/systemd.h"

namespace lumbrant::cli {
namespace {

using testing::Ran;
using testing::kBin;

using namespace std::chrono_literals;
using product::testing::Read;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testkit::pgsql::BinDir().empty() || ::access("/usr/bin/node", X_OK) != 0) {
      GTEST_SKIP() << "PostgreSQL or Node is not installed";
    }
    // Short: the sessions' socket directory below it must stay within 56 bytes.
    root_ = base::Join("/tmp", "lb-" + base::RandomHex(4));
    ASSERT_TRUE(testkit::pgsql::UserDir(root_));
    ASSERT_EQ(asUser({kBin + "/mkinstall", root_ + "/home"}).status, 0);
    ASSERT_EQ(asUser({"/bin/mkdir", "-p", root_ + "/user", root_ + "/xdg"}).status, 0);
    env_ = {"PATH=" + kBin + "/systemd:/usr/bin:/bin", "HOME=" + root_ + "/user",
            "USER=" + (::geteuid() == 0 ? std::string("nobody") : product::UserName(product::Environ::Current())),
            "LUMBRANT_HOME=" + root_ + "/home",
            "LUMBRANT_ROOT=" + root_ + "/data", "TMPDIR=" + root_, "XDG_RUNTIME_DIR=" + root_ + "/xdg"};
    // A base port of our own, so that tests beside this one do not meet it, and below the
    // ephemeral range, from which the kernel gives out the local ports of outgoing connections:
    // 28000-29999, the part of that range the other tests that pick ports leave to these.
    port_ = product::FreePorts(28000 + static_cast<int>(::getpid() % 200) * 10, {}).value();
  }
  void TearDown() override {
    if (root_.empty()) return;
    (void)lumbrant({"stop", "--all"});
    for (pid_t pid : processesUnder()) (void)::kill(pid, SIGKILL);
    (void)base::RemoveAll(root_);
  }

  // Runs argv as the unprivileged user, with the instance's environment.
  Ran asUser(std::vector<std::string> argv) {
    base::ProcessSpec spec;
    spec.argv = testkit::pgsql::AsUser();
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.env = env_;
    spec.dir = "/";
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto r = base::Run(base::Context::Background(), spec);
    const base::ProcessResult* res = r ? &*r : r.error().As<base::ProcessResult>();
    return res == nullptr ? Ran{} : Ran{res->exit.code, res->stdout_text, res->stderr_text};
  }
  Ran lumbrant(std::vector<std::string> args) {
    args.insert(args.begin(), kBin + "/lumbrant");
    return asUser(std::move(args));
  }

  // Makes a stand-in answer, readable by the user the stand-ins run as.
  void answer(const std::string& key, const testkit::systemd::Fault& f) {
    testkit::systemd::SetFault(root_ + "/xdg", key, f);
    if (::geteuid() == 0) {
      base::ProcessSpec spec;
      spec.argv = {"/bin/chown", "-R", "65534:65534", root_ + "/xdg"};
      ASSERT_TRUE(base::Run(base::Context::Background(), spec));
    }
  }

  std::string socket() const { return root_ + "/lumbrant-" + std::to_string(::geteuid() == 0 ? 65534 : ::geteuid()) + "/lumbrantd.sock"; }

  // Returns the live processes whose command line names the test's folder.
  std::vector<pid_t> processesUnder() {
    std::vector<pid_t> out;
    for (const auto& name : base::ReadDirNames("/proc").value_or(std::vector<std::string>{})) {
      auto pid = base::Atoi(name);
      if (!pid || *pid == ::getpid()) continue;
      std::string cmdline = Read("/proc/" + name + "/cmdline");
      if (cmdline.find(root_) != std::string::npos && !base::ProcessStartTime(static_cast<pid_t>(*pid)).empty()) {
        out.push_back(static_cast<pid_t>(*pid));
      }
    }
    return out;
  }

  std::optional<control::Status> status() {
    auto s = control::GetStatus(socket());
    if (!s) return std::nullopt;
    return *s;
  }

  static std::vector<std::string> components(const control::Status& s) {
    std::vector<std::string> out;
    for (const auto& c : s.components) out.push_back(c.name + " " + c.state);
    return out;
  }

  std::string root_;
  std::vector<std::string> env_;
  int port_ = 0;
};

TEST_F(InstanceTest, StartsChangesShowsAndStopsTheWholeInstance) {
  // The machine offers tier A, but the user manager cannot install the unit: tier B it is.
  answer("loginctl show-user", {.stdout_text = "yes\n", .exit = 0});
  answer("systemctl daemon-reload", {.stderr_text = "Failed to connect to bus: No medium found\n", .exit = 1});

  Ran first = lumbrant({"start", "--skip-auth-check", "--port", std::to_string(port_)});
  ASSERT_EQ(first.status, 0) << first.out << first.err << Read(root_ + "/data/.system/log/lumbrantd.log");
  const std::string& o = first.out;
  EXPECT_NE(o.find("A 档（systemd 用户单元）没装上：systemctl --user daemon-reload: exit status 1: Failed to connect to bus: "
                   "No medium found\n  改用 B 档（lumbrantd 自己常驻）继续；下次 lumbrant start 还会先试 A 档。\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("  正在启动 postgres…\n"), std::string::npos) << o;
  EXPECT_NE(o.find("lumbrant 已启动（机器名 "), std::string::npos) << o;
  EXPECT_NE(o.find("  本机地址   http://127.0.0.1:" + std::to_string(port_)), std::string::npos) << o;
  EXPECT_NE(o.find("  常驻方式   B 档：A 档没装上，退到 B 档：lumbrantd 自己常驻，注销后仍在\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("enable-linger"), std::string::npos) << o;
  EXPECT_TRUE(o.ends_with("  注意       没找到 claude：网页终端暂不可用。按 Anthropic 官方方式装到自己账号下后重新 lumbrant start。\n")) << o;
  auto config = product::LoadConfig(root_ + "/home/config.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tier, "B");
  EXPECT_EQ(config->port, port_);
  EXPECT_FALSE(base::Lstat(root_ + "/user/.config/systemd/user/lumbrant.service"));
  EXPECT_EQ(Read(testkit::systemd::StateDir(root_ + "/xdg") + "/crontab"),
            "@reboot '" + root_ + "/home/bin/lumbrant' start --quiet # lumbrant\n");

  auto running = status();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->phase, "running");
  EXPECT_EQ(components(*running), (std::vector<std::string>{"postgres running", "backend running", "gitea running",
                                                            "dovreld running", "frontend running"}));
  // The real dovreld behind the real entry.
  base::http::Client client(base::http::ClientOptions{.timeout = 10s});
  auto health = client.Get(base::Context::Background(), "http://127.0.0.1:" + std::to_string(port_) + "/dovrel/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  Ran json = lumbrant({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto j = base::ParseJSON(json.out);
  ASSERT_TRUE(j) << json.out;
  EXPECT_EQ((*j)["running"], true);
  EXPECT_EQ((*j)["status"]["pid"], running->pid);

  // Nothing changed: it runs already, and nothing is written.
  const std::string instance_file = Read(root_ + "/data/.system/instance.json");
  Ran again = lumbrant({"start"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("lumbrant 已在运行（pid " + std::to_string(running->pid) + "）。\n")) << again.out;
  EXPECT_EQ(Read(root_ + "/data/.system/instance.json"), instance_file);
  EXPECT_EQ(status()->pid, running->pid);

  // A new name and a Claude Code program found: the instance starts anew with the agent daemon.
  ASSERT_EQ(asUser({"/bin/sh", "-c", "mkdir -p ~/.local/bin && printf '#!/bin/sh\\n' > ~/.local/bin/claude && chmod 755 ~/.local/bin/claude"}).status, 0);
  Ran renamed = lumbrant({"start", "--name", "box2", "--skip-auth-check"});
  ASSERT_EQ(renamed.status, 0) << renamed.out << renamed.err;
  EXPECT_TRUE(renamed.out.starts_with("lumbrant 已在运行（pid " + std::to_string(running->pid) +
                                      "），这次的设置有变：机器名、找到了 claude。重新启动使它生效（"))
      << renamed.out;
  EXPECT_NE(renamed.out.find("lumbrant 已启动（机器名 box2，可用 --name 改）\n"), std::string::npos) << renamed.out;
  EXPECT_NE(renamed.out.find("  常驻方式   B 档：按 --tier B："), std::string::npos) << renamed.out;
  auto restarted = status();
  ASSERT_TRUE(restarted);
  EXPECT_NE(restarted->pid, running->pid);
  EXPECT_EQ(components(*restarted).back(), "daemon running");
  auto daemon_config = base::ParseJSON(Read(root_ + "/user/.talvora/profiles/lumbrant/config.json"));
  ASSERT_TRUE(daemon_config);
  EXPECT_TRUE((*daemon_config)["token"].get<std::string>().starts_with("tld_"));  // an owner token for the daemon
  EXPECT_EQ((*daemon_config)["runtime_name"], "box2");

  Ran logs = lumbrant({"logs", "gitea", "-n", "5"});
  EXPECT_EQ(logs.status, 0);
  EXPECT_NE(logs.out.find("fakegitea serving on "), std::string::npos) << logs.out;
  // A healthy instance's database log holds nothing fatal: whatever connects, readiness probes
  // included, does so as the role the database was made with.
  const std::string pg_log = Read(root_ + "/data/.system/log/postgres.log");
  EXPECT_NE(pg_log.find("database system is ready to accept connections"), std::string::npos) << pg_log;
  EXPECT_EQ(pg_log.find("FATAL"), std::string::npos) << pg_log;

  // Stop ends everything, PostgreSQL included.
  Ran stopped = lumbrant({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "lumbrant 已停止。正在跑的 agent 任务最多等 30 秒结束，没跑完的已中断。\n");
  EXPECT_FALSE(status());
  for (int i = 0; i < 500 && !processesUnder().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processesUnder().empty());

  // In the foreground lumbrant prints no report and ends when lumbrantd does.
  ASSERT_TRUE(base::Remove(testkit::systemd::StateDir(root_ + "/xdg") + "/fault.json"));
  base::ProcessSpec spec;
  spec.argv = testkit::pgsql::AsUser();
  for (std::string a : {kBin + "/lumbrant", std::string("start"), std::string("--foreground"),
                        std::string("--skip-auth-check")}) {
    spec.argv.push_back(a);
  }
  spec.env = env_;
  spec.dir = "/";
  spec.stdout_to = base::Output::Capture();
  auto fg = base::Process::Start(spec);
  ASSERT_TRUE(fg);
  std::optional<control::Status> up;
  for (int i = 0; i < 6000 && !(up && up->phase == "running"); i++) {
    std::this_thread::sleep_for(10ms);
    up = status();
  }
  ASSERT_TRUE(up && up->phase == "running");
  ASSERT_EQ(::kill(up->pid, SIGTERM), 0);
  auto fg_out = base::ReadAllLimited(fg->stdout_pipe().get(), 1 << 20);
  auto fg_status = fg->Wait();
  ASSERT_TRUE(fg_status);
  EXPECT_EQ(fg_status->code, 0);
  EXPECT_EQ(fg_out.value_or("?"), "");
}

}  // namespace
}  // namespace lumbrant::cli

namespace lumbrant::cli {
namespace {

using testing::FakeDaemon;
using testing::statusOf;
using testing::TestApp;

// A start's refusals, before anything is launched.
class StartTest : public ::testing::Test {
 protected:
  void install() {
    if (testkit::pgsql::BinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    base::ProcessSpec spec;
    spec.argv = {kBin + "/mkinstall", t_.dir / "home"};
    ASSERT_TRUE(base::Run(base::Context::Background(), spec));
  }

  TestApp t_;
};

TEST_F(StartTest, RefusesBadTiersAndIncompleteInstalls) {
  for (auto tier : {"C", "a"}) {
    EXPECT_EQ(t_.run({"start", "--tier", tier}), 1);
    EXPECT_EQ(t_.err.str(), "lumbrant: --tier 只能是 A 或 B\n");
  }
  EXPECT_FALSE(base::Lstat(t_.layout().ConfigPath()));

  EXPECT_EQ(t_.run({"start"}), 1);
  const std::string home = t_.dir / "home";
  EXPECT_TRUE(t_.err.str().starts_with("lumbrant: 安装不完整，缺少：\n  " + home + "/bin/lumbrantd\n  " + home +
                                       "/bin/server\n"))
      << t_.err.str();
  EXPECT_TRUE(t_.err.str().ends_with("（重新解开 tar 包到 " + home + "）\n")) << t_.err.str();

  install();
  t_.app.env.Set("PATH", std::string(DOVREL_BIN_DIR) + "/systemd");
  EXPECT_EQ(t_.run({"start"}), 1);
  EXPECT_TRUE(t_.err.str().starts_with("lumbrant: 这台机器上没有 git，包里的 Gitea 要用它。")) << t_.err.str();
}

TEST_F(StartTest, RefusalsWhileRunningLeaveItRunning) {
  install();
  const std::string data = t_.dir / "data";
  t_.config(product::Config{.name = "box", .data = data, .port = 18080, .tier = "B"});
  FakeDaemon daemon(t_.layout().Control());
  daemon.set(statusOf("running", {"postgres"}));

  EXPECT_EQ(t_.run({"start", "--data", t_.dir / "other"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: lumbrant 正在运行，数据目录是 " + data + "；要换数据目录，先 lumbrant stop。\n");
  EXPECT_EQ(t_.run({"start", "--data", data}), 0) << t_.err.str();
  EXPECT_TRUE(t_.out.str().starts_with("lumbrant 已在运行（pid 4321）。\n  本机地址   http://127.0.0.1:18080")) << t_.out.str();

  // A new group of ports, wholly apart from the running one, with one port taken.
  base::http::Server holder([](base::http::Request&, base::http::ResponseWriter&) {});
  auto taken = holder.Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const int port = std::stoi(taken->substr(taken->rfind(':') + 1));
  EXPECT_EQ(t_.run({"start", "--port", std::to_string(port - 1)}), 1);
  // (Other ports of that group may be taken by others meanwhile: only ours is certain.)
  EXPECT_TRUE(t_.err.str().starts_with("lumbrant: 端口被别的程序占着：")) << t_.err.str();
  EXPECT_NE(t_.err.str().find(*taken), std::string::npos) << t_.err.str();
  EXPECT_TRUE(t_.err.str().ends_with("（lumbrant 没有停）。停掉那个程序，或换一组 --port。\n")) << t_.err.str();
  EXPECT_FALSE(daemon.stopAsked());
}

TEST_F(StartTest, TierAAskedForDoesNotFallBack) {
  install();
  testkit::systemd::SetFault(t_.dir.path(), "systemctl enable", {.stderr_text = "Unit not found.\n", .exit = 1});
  EXPECT_EQ(t_.run({"start", "--tier", "A", "--skip-auth-check"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: systemctl --user enable lumbrant.service: exit status 1: Unit not found.\n");
  EXPECT_FALSE(base::Lstat(t_.dir / "user/.config/systemd/user/lumbrant.service"));
  auto calls = testkit::systemd::Calls(t_.dir.path());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(base::Join(calls.back().args, " "), "--user daemon-reload");  // RemoveUnit's last step
  EXPECT_EQ(product::LoadConfig(t_.layout().ConfigPath())->tier, "A");
}

}  // namespace
}  // namespace lumbrant::cli
