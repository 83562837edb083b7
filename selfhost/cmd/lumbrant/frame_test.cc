// Tests of the lumbrant frame: the real program's usage and version, failures and flags, the
// settings every command starts from, and the block of addresses.
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"
#include "selfhost/cmd/lumbrant/frame.h"
#include "selfhost/internal/product/product_testing.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::cli {
namespace {

using testing::Ran;

using product::testing::Put;
using product::testing::Read;
using product::testing::TempDir;

// Runs the real program with args and nothing of this process's environment.
Ran lumbrant(const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv = {std::string(DOVREL_BIN_DIR) + "/lumbrant"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The child sees PATH alone, so a HOME or LUMBRANT_* setting of whoever runs the tests cannot
  // change what it prints.
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto r = base::Run(base::Context::Background(), spec);
  // An error may still carry a ProcessResult, and its exit code and texts are then read from
  // there. A failure without one yields a default Ran, which the callers' comparisons of status
  // and text have to catch.
  const base::ProcessResult* res = r ? &*r : r.error().As<base::ProcessResult>();
  if (res == nullptr) return {};
  return {res->exit.code, res->stdout_text, res->stderr_text};
}

TEST(ProgramTest, UsageForNoOrAnUnknownCommand) {
  const std::string usage =
      "用法：\n"
      "  lumbrant start [--name 机器名] [--data 目录] [--port 端口] [--lan] [--auth lbpair1_…]\n"
      "                 [--skip-auth-check] [--tier A|B] [--no-autostart] [--foreground]\n"
      "  lumbrant stop [--all]                 停止（--all：连同会话和运行）\n"
      "  lumbrant status [--json]              地址、账号、常驻方式、各组件\n"
      "  lumbrant logs [组件] [-n 行数] [-f]\n"
      "  lumbrant link [--auth lbpair1_…]      绑定（或重新绑定）账号\n"
      "  lumbrant remote on|off|status         远程访问（经中继，用账号登录）\n"
      "  lumbrant telemetry on|off|status      每天一次的匿名统计（也可以在环境里设 DO_NOT_TRACK=1 再 lumbrant start）\n"
      "  lumbrant update [--check]             升级到账号站上的最新版本（会话和训练不受影响）\n"
      "  lumbrant version\n";
  // Command names match whole and by case: "Start" is not start, and "-version" with one dash is
  // not the table's "--version". Each of these must fail like an empty command line, with the
  // usage text on stderr only.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"Start"}, {"-version"}}) {
    Ran r = lumbrant(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProgramTest, Version) {
  Ran word = lumbrant({"version"});
  Ran flag = lumbrant({"--version"});
  EXPECT_EQ(word.status, 0);
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(word.out, flag.out);
  EXPECT_EQ(word.err, "");
  // "lumbrant <n.n.n> (<10 hex digits>)": three numbers, then the revision.
  std::string_view v = word.out;
  // A build that adds the extra release key notice ends its line in "]" and fails here, before the
  // slicing below relies on the shape.
  ASSERT_TRUE(v.starts_with("lumbrant ") && v.ends_with(")\n")) << v;
  // Drops the 9 characters of "lumbrant " and the 2 of ")\n", 11 in all, which leaves "1.2.3
  // (0123456789" for a version 1.2.3. The opening bracket stays with the revision, hence its
  // expected size of 11: the bracket and ten digits.
  v = v.substr(9, v.size() - 11);
  auto [number, revision] = std::pair{v.substr(0, v.find(' ')), v.substr(v.find(' ') + 1)};
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << v;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string_view::npos) << v;
  EXPECT_EQ(revision.size(), 11u) << v;
  EXPECT_EQ(revision.substr(0, 1), "(") << v;
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef", 1), std::string_view::npos) << v;
}

TEST(FrameTest, FailuresAndFlags) {
  std::ostringstream out, err;
  App app{.out = &out, .err = &err};
  EXPECT_EQ(Finish(app, base::Ok()), 0);
  EXPECT_EQ(Finish(app, base::Fail("读不了 x")), 1);
  EXPECT_EQ(err.str(), "lumbrant: 读不了 x\n");
  err.str("");
  // Stays set for the rest of the test, so the Exit(2) check below also shows that a status of its
  // own suppresses the notice that the instance is down.
  app.stopped = true;
  EXPECT_EQ(Finish(app, base::Fail("boom")), 1);
  EXPECT_EQ(err.str(), "lumbrant: boom\nlumbrant 现在停着；修好后运行 lumbrant start\n");
  err.str("");
  EXPECT_EQ(Finish(app, base::Fail(Exit(2))), 2);
  EXPECT_EQ(err.str(), "") << "whoever asked for the status has said why";

  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    bool lan;
  } cases[] = {
      {{"--lan"}, -1, true},
      {{"-lan=false", "rest"}, -1, false},
      {{"--nope"}, 2, false},
      {{"--port", "x"}, 2, false},
      {{"-h"}, 0, false},
      {{"--help"}, 0, false},
  };
  for (const auto& c : cases) {
    base::FlagSet flags("start");
    bool lan = false;
    int64_t port = 0;
    flags.BoolVar(&lan, "lan", false, "also on the LAN");
    flags.IntVar(&port, "port", 0, "entry port");
    // The stream is shared by all cases; without clearing it, the flag list of an earlier case
    // could satisfy the search below.
    err.str("");
    auto s = ParseFlags(app, flags, c.args);
    // A parsed case never reaches Finish and is marked -1, which no expected exit status uses. The
    // others go through Finish, so the ExitCode made by ParseFlags is checked as the status a user
    // would get.
    EXPECT_EQ(s ? -1 : Finish(app, s), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(lan, c.lan);
    // Help with status 0 and a bad flag with status 2 both print the flag list, so one check on
    // the "-port int" entry covers them.
    if (c.status >= 0) {
      EXPECT_NE(err.str().find("-port int"), std::string::npos) << "the flag list: " << err.str();
    }
  }
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders lie under the temporary directory, so load finds no real install. Neither is
    // created here, which the fresh install test depends on.
    app_.env = product::Environ({{"HOME", dir_ / "user"}, {"LUMBRANT_HOME", dir_ / "home"}});
  }
  std::string config() const { return dir_ / "home/config.json"; }

  TempDir dir_;
  std::ostringstream out_, err_;
  App app_{.out = &out_, .err = &err_};
};

TEST_F(LoadTest, FreshInstallTakesTheDefaultsAndWritesNothing) {
  auto l = load(app_);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->fresh);
  EXPECT_EQ(l->layout, (product::Layout{.Home = dir_ / "home", .Data = dir_ / "user/lumbrant"}));
  // Compares the whole Config: a new default filled in by load has to be added here, or this
  // fails.
  EXPECT_EQ(l->config, (product::Config{.name = product::HostName(),
                                        .data = dir_ / "user/lumbrant",
                                        .site = version::DefaultSite(),
                                        .workspace = "lumbrant"}));
  EXPECT_FALSE(base::Stat(dir_ / "home"));

  // The trailing slash is dropped from a data root taken from the environment.
  app_.env.Set("LUMBRANT_ROOT", "/srv/team/");
  EXPECT_EQ(load(app_)->config.data, "/srv/team");
}

TEST_F(LoadTest, SettingsFromTheFileAndTheEnvironment) {
  // The former site is written with a trailing slash, so it must be recognised in that form too
  // before it is replaced by the default one.
  Put(config(), R"({"name":"box","data":"/srv/data","port":18090,"site":")" + version::FormerSite() + R"(/"})");
  auto l = load(app_);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->fresh);
  EXPECT_EQ(l->layout.Data, "/srv/data");
  EXPECT_EQ(l->config.name, "box");
  EXPECT_EQ(l->config.port, 18090);
  EXPECT_EQ(l->config.site, version::DefaultSite()) << "the former site is sent on";

  // The two variables rank differently against the file: LUMBRANT_ROOT loses to a data root
  // already written there, while LUMBRANT_ACCOUNT_SITE wins over the file's site and loses both of
  // its trailing slashes.
  app_.env.Set("LUMBRANT_ROOT", "/ignored");
  app_.env.Set("LUMBRANT_ACCOUNT_SITE", "http://127.0.0.1:9999//");
  l = load(app_);
  EXPECT_EQ(l->config.site, "http://127.0.0.1:9999");
  EXPECT_EQ(l->config.data, "/srv/data") << "a data root once written stays";
}

TEST_F(LoadTest, DamagedSettingsAreAnError) {
  // An empty file exists, so it must not pass for a fresh install: defaults would then silently
  // replace settings that were damaged.
  Put(config(), "");
  auto l = load(app_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), config() + ": unexpected end of JSON input");
  EXPECT_EQ(Read(config()), "");
}

TEST_F(LoadTest, AnInstallWithACertificateCountsAsRemoteTurnedOff) {
  const std::string chain = dir_ / "data/.system/remote-cert.pem";
  // The certificate stays in the data root for all three cases; only config.json changes.
  // remote_off is inferred when that file exists without a "remote" setting. An explicit true
  // leaves it false, and so does a missing config.json, even with the certificate there.
  Put(chain, "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    std::string file;  // "" leaves config.json out
    bool remote_off;
  } cases[] = {
      {R"({"data":")" + dir_ / "data" + R"("})", true},
      {R"({"data":")" + dir_ / "data" + R"(","remote":true})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    (void)base::Remove(config());
    if (!c.file.empty()) Put(config(), c.file);
    // Needed by the case without config.json, which names no data root of its own: it must still
    // look at the folder that holds the certificate.
    app_.env.Set("LUMBRANT_ROOT", dir_ / "data");
    auto l = load(app_);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->config.remote_off, c.remote_off) << c.file;
  }
}

TEST(RunDirTest, RememberedOrByTier) {
  std::ostringstream out, err;
  App app{.out = &out, .err = &err, .env = product::Environ({{"XDG_RUNTIME_DIR", "/run/user/1000"}})};
  EXPECT_EQ(*runDir(app, product::Config{.tier = "A"}), "/run/user/1000/lumbrant");
  // A remembered run_dir wins over the tier, even though XDG_RUNTIME_DIR is set.
  EXPECT_EQ(*runDir(app, product::Config{.tier = "A", .run_dir = "/tmp/x"}), "/tmp/x");
  EXPECT_TRUE(runDir(app, product::Config{.tier = "B"})->starts_with("/tmp/lumbrant-"));
}

class AddressesTest : public ::testing::Test {
 protected:
  // Leaves the disk without a credentials file. Tests choose between no binding, a binding on disk
  // through bind(), and one held by the caller through creds_.
  void SetUp() override {
    layout_ = product::Layout{.Home = dir_ / "home", .Data = dir_ / "data"};
    config_ = product::Config{.port = 18080, .site = "https://account.example"};
    creds_.site = "https://account.example";
    creds_.user.name = "Owner";
    creds_.user.email = "owner@example.com";
  }
  std::string print(const account::Credentials* creds, const control::Status* status) {
    std::ostringstream out;
    printAddresses(out, layout_, config_, creds, status);
    return out.str();
  }
  void bind() {
    // The user has a name but no email here, so the account line shows "Owner". creds_ has both,
    // and there the email is shown.
    Put(layout_.CredentialsPath(),
        R"({"site":"https://account.example","api_key":"k","account_sub":"s","user":{"name":"Owner"},"machine":{"id":"m"}})");
  }

  TempDir dir_;
  product::Layout layout_;
  product::Config config_;
  account::Credentials creds_;
};

TEST_F(AddressesTest, RemoteOff) {
  EXPECT_EQ(print(nullptr, nullptr),
            "  本机地址   http://127.0.0.1:18080           只在这台机器上用（免登录）\n"
            "  远程地址   未打开  lumbrant link 绑定账号后，就能在 https://account.example 的“机器”页打开这台机器\n"
            "  账号       未绑定：lumbrant link 绑定后可用账号登录\n");

  bind();
  config_.lan = true;
  config_.lan_ips = {"192.168.1.2", "fd00::2"};
  // The first LAN address gets the line and the others are only counted: three URLs give "另有 2 个",
  // two give "另有 1 个". The number of URLs is asked of AddressesOf, as it may differ for the same
  // settings.
  std::string lan = product::AddressesOf(config_).LanURLs.size() == 3 ? "；另有 2 个地址也可开" : "；另有 1 个地址也可开";
  EXPECT_EQ(print(nullptr, nullptr),
            "  本机地址   http://127.0.0.1:18080           只在这台机器上用（免登录）\n"
            "  远程地址   未打开  想在别的电脑上用网页打开这台机器：lumbrant remote on\n"
            "  内网地址   http://192.168.1.2:18080         同一内网可开（用 lumbrant 账号登录" +
                lan + "，见 lumbrant status --json 的 addresses）\n"
            "  账号       已绑定 Owner（https://account.example）\n");
}

TEST_F(AddressesTest, RemoteOn) {
  config_.remote = true;
  config_.remote_url = "https://m1.relay.example";
  // Shared by the three blocks below: while remote access is on, the local address asks for a
  // login too, whatever state the remote side is in.
  const std::string local = "  本机地址   http://127.0.0.1:18080           只在这台机器上用（远程开着时这里也要登录）\n";

  // No credentials held and none on disk: the binding is gone.
  EXPECT_EQ(print(nullptr, nullptr),
            "  远程地址   https://m1.relay.example         用不了：这台机器的凭据已失效（被吊销或凭据文件不在了），"
            "远程地址用不了：lumbrant remote off 恢复本机免登录，或 lumbrant link 重新绑定\n" +
                local + "  账号       未绑定：lumbrant link 绑定后可用账号登录\n");

  control::Status status;
  status.remote.state = "on";
  status.remote.relays = {{.name = "a", .url = "https://m1.relay.example", .state = "on"}};
  // With the state "on" and its one relay connected, the block lists no relays.
  EXPECT_EQ(print(&creds_, &status),
            "  远程地址   https://m1.relay.example         任何地方可开（用 lumbrant 账号登录）；"
            "大文件（50 MB 以上）不经远程地址传，见手册 3.2\n" +
                local + "  账号       已绑定 owner@example.com（https://account.example）\n");

  // The failure's own text now follows the remote address, and each relay gets a line, including
  // the one that still works.
  status.remote.state = "error";
  status.remote.error = "证书过期";
  status.remote.relays.push_back({.name = "relay-two", .url = "https://m1.b.example", .state = "error", .error = "拒绝"});
  // A relay that is "off" is neither connected nor failed, so its state column stays blank. Names
  // are padded to 11 characters here: ten blanks follow "a" and two follow "relay-two".
  status.remote.relays.push_back({.name = "c", .url = "https://m1.c.example", .state = "off"});
  EXPECT_EQ(print(&creds_, &status),
            "  远程地址   https://m1.relay.example         用不了：证书过期\n"
            "    中继 a          已连上      https://m1.relay.example\n"
            "    中继 relay-two  连不上      https://m1.b.example：拒绝\n"
            "    中继 c                   https://m1.c.example\n" +
                local + "  账号       已绑定 owner@example.com（https://account.example）\n");
}

}  // namespace
}  // namespace lumbrant::cli
