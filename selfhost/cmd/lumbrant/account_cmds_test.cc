// Tests of the commands that bind the machine and switch what depends on the account: link,
// remote, telemetry and the relay client's configuration, against the account-site stand-in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"
#include "selfhost/internal/remote/cert.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/tlstest/tlstest.h"

namespace lumbrant::cli {
namespace {

using testing::kBin;

using namespace std::chrono_literals;
using product::testing::Put;
using product::testing::Read;
using testing::FakeDaemon;
using testing::statusOf;
using testing::TestApp;

// Before any thread: the test authority is what this process and its children trust.
const std::string& kTrust = testkit::tlstest::TrustDirForProcess();

// Most tests call commands in this process through TestApp::run, while program() starts the built
// binary. Each test has its own account site and temporary home, so bindings, faults and saved
// configuration do not carry over. The certificate authority alone is shared by the suite.
class AccountCmds : public ::testing::Test {
 protected:
  // release() gives up ownership to a plain static pointer, so TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { ca_ = testkit::tlstest::CA::Make(kTrust)->release(); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    // The site has to be up first, because its URL goes into the configuration below.
    ASSERT_TRUE(site_.Start());
    site_.SetCA(ca_);
    site_.AddPairingToken("lbpair1_good-token");
    // Not running unless a test says so: tier B, the socket directory of the test.
    config_ = product::Config{.name = "box", .data = t_.dir / "data", .site = site_.URL(), .tier = "B"};
    t_.config(config_);
  }

  // Loads the file again, so that assertions see what a command wrote and not the fixture's own
  // config_.
  product::Config saved() { return *product::LoadConfig(t_.layout().ConfigPath()); }
  // Binds the machine directly; returns its key.
  std::string bind() {
    // The key is known on both sides: the site registers it and the credentials file holds it.
    // Commands can then authenticate without going through a pairing exchange.
    const std::string key = site_.AddMachine("machine-1");
    EXPECT_TRUE(account::SaveCredentials(t_.layout().CredentialsPath(),
                                         {.site = site_.URL(), .api_key = key, .account_sub = "account-1",
                                          .user = {.name = "Owner"}, .machine = {.id = "machine-1"}}));
    return key;
  }
  // Runs the real program with the test's environment and no terminal; returns status and output.
  std::pair<int, std::string> program(const std::vector<std::string>& args) {
    base::ProcessSpec spec;
    spec.argv = {kBin + "/lumbrant"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = t_.app.env.Entries();
    // The child gets only the entries listed here, so it has to be told explicitly where the test
    // authority's root certificate is.
    spec.env.push_back("SSL_CERT_FILE=" + kTrust + "/roots.pem");
    spec.stdout_to = base::Output::Combined();
    spec.stderr_to = base::Output::Combined();
    auto r = base::Run(base::Context::Background(), spec);
    if (r) return {0, r->combined};
    // A failing exit arrives as an error that carries the process result. When there is no such
    // result, the status is -1 and the text is the error's own message.
    const auto* res = r.error().As<base::ProcessResult>();
    return {res ? res->exit.code : -1, res ? res->combined : r.error().message()};
  }

  static testkit::tlstest::CA* ca_;
  TestApp t_;
  testkit::accountsite::Site site_;
  product::Config config_;
};
testkit::tlstest::CA* AccountCmds::ca_ = nullptr;

TEST_F(AccountCmds, LinkBindsAndTurnsRemoteAccessOn) {
  // Refused before anything is sent.
  EXPECT_EQ(t_.run({"link", "--auth", "badtoken"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: --auth 要的是账号站“连接机器”给的 lbpair1_… 令牌\n");
  // The missing lbpair1_ prefix is noticed locally. The next token has the prefix, so it does
  // reach the site and comes back as a 400.
  EXPECT_TRUE(site_.Requests().empty());
  EXPECT_EQ(t_.run({"link", "--auth", "lbpair1_used-up"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 配对令牌无效或已过期（account site: invalid_token (400)）\n");

  ASSERT_EQ(t_.run({"link", "--auth", "lbpair1_good-token"}), 0) << t_.err.str();
  const std::string out = t_.out.str();
  EXPECT_NE(out.find("✓ 已绑定到 Owner\n"), std::string::npos) << out;
  EXPECT_NE(out.find("已打开远程访问：https://m-"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("下次 lumbrant start 起生效。\n")) << out;
  auto creds = account::LoadCredentials(t_.layout().CredentialsPath());
  ASSERT_TRUE(creds);
  // The id sent to the site, the one in the credentials and the one in the machine id file have to
  // be the same. Trimming drops white space around the stored id.
  EXPECT_EQ(creds->machine.id, std::string(base::TrimSpace(Read(t_.layout().MachineIDPath()))));
  // The whole body is compared, including field order; machine_name is the configuration's name,
  // "box".
  EXPECT_EQ(site_.RequestsTo("POST /api/pairing/exchange").back().body,
            R"({"token":"lbpair1_good-token","machine_id":")" + creds->machine.id + R"(","machine_name":"box"})");
  product::Config c = saved();
  EXPECT_TRUE(c.remote);
  EXPECT_EQ(c.remote_relays.size(), 1u);
  EXPECT_TRUE(remote::CertIn(t_.layout().System()).Usable({base::ToLower(c.remote_url.substr(8))}, base::Now()));

  // Linking again replaces the binding; the owner's "remote off" is kept.
  c.remote = false;
  // remote alone would not keep access off: it was also false before the first link, which turned
  // it on. remote_off is what records the owner's choice.
  c.remote_off = true;
  t_.config(c);
  site_.AddPairingToken("lbpair1_second");
  ASSERT_EQ(t_.run({"link", "--auth", "lbpair1_second"}), 0) << t_.err.str();
  // A different key shows that the second pairing really replaced the stored credentials.
  EXPECT_NE(account::LoadCredentials(t_.layout().CredentialsPath())->api_key, creds->api_key);
  EXPECT_NE(t_.out.str().find("远程访问是你用 lumbrant remote off 关掉的"), std::string::npos);
  EXPECT_FALSE(saved().remote);
}

TEST_F(AccountCmds, LinkByDeviceLogin) {
  // Without a terminal there is no code to show.
  auto [status, out] = program({"link"});
  // The child has no terminal, so it stops with advice instead of printing a code nobody could
  // read.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "lumbrant: 没有终端可以显示绑定代码；在终端里运行 lumbrant link，或用 --auth <配对令牌>\n");

  // Output goes to a string here, so the terminal check has to be overridden for the device login
  // to go ahead.
  t_.app.env.Set("LUMBRANT_FORCE_TTY", "1");
  // The 61 seconds come out as "2 分钟", so the remaining time is rounded up. The code is shown as
  // WXYZ-ABCD, while the link carries it as the site sent it.
  site_.SetDeviceCode("wxyzabcd", 1, 61);
  // Only the first poll is scripted as pending; the next one gets the site's normal answer and
  // succeeds. That makes the two token requests counted below.
  site_.ScriptTokens({{"authorization_pending"}});
  ASSERT_EQ(t_.run({"link"}), 0) << t_.err.str();
  const std::string text = t_.out.str();
  EXPECT_TRUE(text.starts_with("正在申请绑定代码…\n\n绑定账号\n  在任何设备打开 " + site_.URL() +
                               "/device?code=wxyzabcd\n  输入代码 WXYZ-ABCD（2 分钟内有效）\n\n等待确认…\n✓ 已绑定到 Owner\n"))
      << text;
  EXPECT_EQ(site_.RequestsTo("POST /api/device/token").size(), 2u);
  // Registration uses the access token from the login, not a machine key. "Bearer " is 7
  // characters and "at_" is 3, hence the 10.
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/register").back().Header("Authorization").substr(0, 10), "Bearer at_");

  site_.ScriptTokens({{"access_denied"}});
  EXPECT_EQ(t_.run({"link"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 绑定被拒绝\n");
}

TEST_F(AccountCmds, LinkRestartsARunningInstanceAndFailsWithIt) {
  // A daemon answering on the control socket with "running" is what makes link attempt a restart.
  FakeDaemon daemon(t_.layout().Control());
  daemon.set(statusOf("running"));
  // The start that follows cannot run here (this home holds no release): link says so by its
  // status, after the start has told why.
  EXPECT_EQ(t_.run({"link", "--auth", "lbpair1_good-token"}), 1);
  EXPECT_TRUE(daemon.stopAsked());
  EXPECT_NE(t_.out.str().find("重新启动 lumbrant 以使用新的绑定…\n"), std::string::npos);
  // The new binding survives the failed restart, so a later start can use it without pairing
  // again.
  EXPECT_TRUE(account::LoadCredentials(t_.layout().CredentialsPath()));
}

TEST_F(AccountCmds, RemoteOnOffAndStatus) {
  // A missing word, an unknown word and an extra word are all usage errors with status 2, unlike
  // the 1 of a command that ran and failed.
  for (auto args : {std::vector<std::string>{"remote"}, {"remote", "up"}, {"remote", "on", "off"}}) {
    EXPECT_EQ(t_.run(args), 2);
  }
  // Status answers without a binding, whereas turning access on needs one.
  EXPECT_EQ(t_.run({"remote", "status"}), 0);
  EXPECT_EQ(t_.out.str(), "远程访问：关\n");
  EXPECT_EQ(t_.run({"remote", "on"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 这台机器没有绑定账号：先 lumbrant link\n");

  bind();
  // The first relay has capitals, a port and a trailing slash in its URL; the second has neither
  // name nor region. Together they cover how hosts and missing names are derived.
  site_.SetTunnel({{"relays",
                    {{{"name", "hk"}, {"region", "香港"}, {"server", "hk.example"}, {"port", 7000},
                      {"subdomain", "m1"}, {"url", "https://M1.hk.relay.test:8443/"}},
                     {{"server", "sg.example"}, {"port", 7000}, {"subdomain", "m1"}, {"url", "https://m1.sg.relay.test"}}}}});
  ASSERT_EQ(t_.run({"remote", "on"}), 0) << t_.err.str();
  EXPECT_EQ(t_.out.str(),
            "正在为 m1.hk.relay.test、m1.sg.relay.test 申请证书（要几十秒）…\n"
            "远程访问已开：https://M1.hk.relay.test:8443/\n"
            "  远程开着时本机地址也要登录；登录都用 lumbrant 账号。建议在账号站开启两步验证（TOTP）。\n"
            "  每次经远程地址登录，收件箱里都会有一条记录。大文件（50 MB 以上）请用本机或内网地址传。\n");
  product::Config c = saved();
  EXPECT_TRUE(c.remote && !c.remote_off);
  ASSERT_EQ(c.remote_relays.size(), 2u);
  // A relay without a name is named after its position, counted from one: index 1 becomes
  // "relay2".
  EXPECT_EQ(c.remote_relays[1].name, "relay2");
  EXPECT_EQ(c.remote_relays[0].region, "香港");
  ASSERT_EQ(t_.run({"remote", "on"}), 0);  // the certificate is good: no new one
  // Still one request after two runs of remote on.
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/me/cert").size(), 1u);

  ASSERT_EQ(t_.run({"remote", "status"}), 0);
  EXPECT_EQ(t_.out.str(), "远程访问：开（https://M1.hk.relay.test:8443/）\n");
  {
    // The daemon lives only in this block, so the checks after it run with no instance to ask.
    FakeDaemon daemon(t_.layout().Control());
    control::Status s = statusOf("running");
    s.remote = {.enabled = true, .state = "starting"};
    daemon.set(s);
    ASSERT_EQ(t_.run({"remote", "status"}), 0);
    EXPECT_EQ(t_.out.str(), "远程访问：开（https://M1.hk.relay.test:8443/），隧道正在连接\n");
    // The tunnel's error replaces the progress text, yet the command still exits with 0, since
    // reporting a broken tunnel is not a failure of status.
    s.remote = {.enabled = true, .state = "error", .error = "token expired"};
    daemon.set(s);
    ASSERT_EQ(t_.run({"remote", "status"}), 0);
    EXPECT_EQ(t_.out.str(), "远程访问：开（https://M1.hk.relay.test:8443/），但用不了：token expired\n");
    EXPECT_FALSE(daemon.stopAsked());  // status restarts nothing
  }
  // The configuration still says remote is on. With the credentials file gone and no daemon,
  // status has to work out from the missing file that the address is unusable.
  ASSERT_TRUE(base::Remove(t_.layout().CredentialsPath()));
  ASSERT_EQ(t_.run({"remote", "status"}), 0);
  EXPECT_EQ(t_.out.str(),
            "远程访问：开（https://M1.hk.relay.test:8443/），但这台机器的凭据已失效（被吊销或凭据文件不在了），远程地址用不了："
            "lumbrant remote off 恢复本机免登录，或 lumbrant link 重新绑定\n");

  // Off: the relay clients' files go, the binding stays, nothing is restarted.
  Put(t_.layout().Sys({"frpc-hk.toml"}), "x", 0600);
  // The file is named after the derived relay name seen above, so cleanup has to cover nameless
  // relays as well.
  Put(t_.layout().Sys({"frpc-relay2.toml"}), "x", 0600);
  // The credentials were removed above; they are put back so that the last check can show that off
  // leaves them alone.
  bind();
  ASSERT_EQ(t_.run({"remote", "off"}), 0);
  EXPECT_EQ(t_.out.str(), "远程访问已关，只有本机和内网地址可用。\n");
  c = saved();
  // The address and relays are forgotten too, and remote_off stays set so that a later link does
  // not reopen access.
  EXPECT_TRUE(!c.remote && c.remote_off && c.remote_url.empty() && c.remote_relays.empty());
  EXPECT_FALSE(base::Stat(t_.layout().Sys({"frpc-hk.toml"})));
  EXPECT_FALSE(base::Stat(t_.layout().Sys({"frpc-relay2.toml"})));
  EXPECT_TRUE(account::LoadCredentials(t_.layout().CredentialsPath()));
}

// Returns the control characters of text other than line feeds, as code points.
std::vector<char32_t> controls(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    if (d.rune != '\n' && base::IsControl(d.rune)) out.push_back(d.rune);
    // Moves on by at least one byte, so a decoded size of zero cannot make the loop run forever.
    text.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

// What the account site sends reaches the terminal without its control characters: the address
// lines, the remote status and a failure that quotes the site's answer.
TEST_F(AccountCmds, SiteTextsLoseTheirControlCharacters) {
  const std::string key = site_.AddMachine("machine-1");
  // Saved by hand instead of with bind(), because the email has to contain control characters. The
  // literal is split after \x07 because the following "e" is a hex digit and would be read as part
  // of the escape.
  ASSERT_TRUE(account::SaveCredentials(t_.layout().CredentialsPath(),
                                       {.site = site_.URL(), .api_key = key, .account_sub = "account-1",
                                        .user = {.email = "own\x1b]0;title\x07" "er@example.test"},
                                        .machine = {.id = "machine-1"}}));
  config_.remote = true;
  config_.remote_url = "https://m1.relay.test/\x1b[2J";
  t_.config(config_);
  FakeDaemon daemon(t_.layout().Control());
  control::Status s = statusOf("running");
  s.remote = {.enabled = true, .state = "error", .error = "token\x1b[31m expired\r"};
  // The bytes c2 9b are the UTF-8 form of U+009B, a control character above the ASCII range. Two
  // relays are needed because the address block lists them only from two up.
  s.remote.relays = {{.name = "hk\x1b[1m", .url = "https://m1.hk.test/\xc2\x9b" "1m", .state = "error", .error = "refused\x07"},
                     {.name = "sg", .url = "https://m1.sg.test", .state = "on"}};
  daemon.set(s);
  // In the quoted answer the line feed goes as well: "busy\r\nnow" is expected as "busynow".
  // controls() ignores line feeds, so only the expected text below checks this.
  site_.SetFault("GET /api/machines/me/tunnel", {.status = 500, .body = "\x1b[2Jbusy\r\nnow"});
  // Only the control character itself is dropped. The printable rest of a sequence, such as "[2J",
  // stays as ordinary text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shows;
  } cases[] = {
      {{"status"}, 0,
       {"https://m1.relay.test/[2J", "用不了：token[31m expired\n", "中继 hk[1m", "https://m1.hk.test/1m：refused\n",
        "已绑定 own]0;titleer@example.test（"}},
      {{"remote", "status"}, 0, {"远程访问：开（https://m1.relay.test/[2J），但用不了：token[31m expired\n"}},
      {{"internal", "tunnel-config", "--out", t_.dir / "frpc.toml"}, 1,
       {"lumbrant: 取隧道参数失败：account site: HTTP 500 [2Jbusynow\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    EXPECT_EQ(t_.run(c.args), c.status) << t_.err.str();
    // Both streams are joined, since the failing command reports on the error stream and the
    // others on standard output.
    const std::string text = t_.out.str() + t_.err.str();
    EXPECT_EQ(controls(text), std::vector<char32_t>{}) << text;
    for (const auto& want : c.shows) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST_F(AccountCmds, RemoteOnWhenTheSiteFails) {
  bind();
  ASSERT_EQ(t_.run({"remote", "on"}), 0) << t_.err.str();
  // This first run succeeds and leaves a certificate and a remembered tunnel, which the outage
  // cases below rely on. The exact bytes are kept for comparison.
  const std::string on = Read(t_.layout().ConfigPath());

  struct Case {
    testkit::accountsite::Fault fault;
    int status;
    std::string text;
  } cases[] = {
      // Down, with a usable certificate and a remembered tunnel: it stays as it was.
      {{.status = 502, .body = "<html>"}, 0, "账号站暂时出了问题（HTTP 502），过一会儿再试，隧道会自动重试；本机和内网地址照常可用。\n"},
      {{.unreachable = true}, 0, ""},
      {{.status = 403, .body = R"({"error":"machine_revoked"})"}, 1,
       "lumbrant: 这台机器在账号站上已被吊销或登录失效：lumbrant link\n"},
  };
  for (const auto& c : cases) {
    site_.SetFault("GET /api/machines/me/tunnel", c.fault);
    EXPECT_EQ(t_.run({"remote", "on"}), c.status) << t_.err.str();
    // On success the text need only begin the output, as more lines may follow; on failure it has
    // to be the whole error. An empty text skips the comparison.
    if (!c.text.empty()) {
      EXPECT_EQ(c.status == 0 ? t_.out.str().substr(0, c.text.size()) : t_.err.str(), c.text);
    }
    // Only the opening is compared, leaving out the reason given in the brackets.
    if (c.fault.unreachable) {
      EXPECT_TRUE(t_.out.str().starts_with("账号站暂时连不上（")) << t_.out.str();
    }
    EXPECT_EQ(Read(t_.layout().ConfigPath()), on);
  }

  // A remembered relay whose name could not be one is not used.
  product::Config c = saved();
  // Relay names become part of file names such as frpc-hk.toml, so one with a path in it must not
  // be accepted from the configuration either.
  c.remote_relays[0].name = "../x";
  t_.config(c);
  site_.SetFault("GET /api/machines/me/tunnel", {.status = 404, .body = R"({"error":"tunnel_unavailable"})"});
  EXPECT_EQ(t_.run({"remote", "on"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 账号站现在还没有可用的中继\n");
  site_.ClearFaults();

  // A certificate that cannot be renewed: the usable one serves on; without one, no remote access.
  c.remote_relays[0].name = "default";
  t_.config(c);
  site_.SetFault("POST /api/machines/me/cert", {.status = 503, .body = "busy"});
  // The new address is on a host that the certificate obtained earlier does not cover, so the
  // refused request leaves nothing to serve with.
  site_.SetTunnel({{"server", "s"}, {"port", 1}, {"subdomain", "m"}, {"url", "https://other.relay.test"}});
  EXPECT_EQ(t_.run({"remote", "on"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 申请证书失败：账号站暂时出了问题（HTTP 503），过一会儿再试\n");
  // Ten days of validity left is enough to go on serving but also close enough to expiry that a
  // new certificate is requested. That is what brings up the warning below.
  ASSERT_TRUE(base::WriteFileAtomic(t_.layout().Sys({"remote-cert.json"}), R"({"hosts":["other.relay.test"],"not_after":")" +
                                        base::FormatRFC3339(base::Now() + 24h * 10, base::Zone::kUTC) + R"("})",
                                    0600));
  site_.ClearFaults();
  site_.SetFault("POST /api/machines/me/cert", {.status = 503, .body = "busy"});
  site_.SetTunnel(nullptr);
  EXPECT_EQ(t_.run({"remote", "on"}), 0) << t_.err.str();
  EXPECT_NE(t_.out.str().find("申请新证书失败（账号站暂时出了问题（HTTP 503），过一会儿再试），先用现有的证书，之后自动重试。\n"),
            std::string::npos)
      << t_.out.str();
}

TEST_F(AccountCmds, TunnelConfigWritesOneRelaysFile) {
  const std::string out = t_.dir / "sys/frpc-default.toml";
  // Runs tunnel-config with the flags common to all cases; extra adds what a single case needs,
  // such as --relay.
  auto step = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"internal", "tunnel-config", "--out", out, "--local-port", "18085", "--log", "/l.log"};
    args.insert(args.end(), extra.begin(), extra.end());
    return t_.run(args);
  };
  EXPECT_EQ(step({}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 没有绑定账号：open " + t_.layout().CredentialsPath() + ": no such file or directory\n");
  bind();
  ASSERT_EQ(step({}), 0) << t_.err.str();
  const std::string text = Read(out);
  EXPECT_NE(text.find("transport.tcpMux = true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("localPort = 18085\n"), std::string::npos);
  EXPECT_NE(text.find("log.to = \"/l.log\"\n"), std::string::npos);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(base::Stat(out)->st_mode & 0777, 0600u);

  site_.SetTunnel({{"relays", {{{"name", "a"}, {"server", "a.example"}, {"port", 7000}, {"subdomain", "m"}, {"url", "https://m.a.test"}},
                               {{"name", "b"}, {"server", "b.example"}, {"port", 7001}, {"subdomain", "m"}, {"url", "https://m.b.test"}}}}});
  // Picks the relay by name and not by position: b is second in the list, and its own server and
  // port 7001 have to appear.
  ASSERT_EQ(step({"--relay", "b"}), 0);
  EXPECT_NE(Read(out).find("serverAddr = \"b.example\"\nserverPort = 7001\n"), std::string::npos);
  const std::string kept = Read(out);
  EXPECT_EQ(step({"--relay", "gone"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 账号站现在没有叫 gone 的中继（lumbrant remote on 重新取一遍）\n");
  // An unknown relay fails without touching the earlier file, so b's settings are still complete.
  EXPECT_EQ(Read(out), kept);
  site_.SetFault("GET /api/machines/me/tunnel", {.status = 404, .body = R"({"error":"tunnel_unavailable"})"});
  EXPECT_EQ(step({}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 取隧道参数失败：account site: tunnel_unavailable (404)\n");
}

TEST_F(AccountCmds, Telemetry) {
  for (auto args : {std::vector<std::string>{"telemetry"}, {"telemetry", "maybe"}, {"telemetry", "on", "off"}}) {
    EXPECT_EQ(t_.run(args), 2);
  }
  ASSERT_EQ(t_.run({"telemetry", "status"}), 0);
  EXPECT_EQ(t_.out.str(), "匿名统计：开（每天一次，内容见手册 4.6；关：lumbrant telemetry off）\n");
  // Status only announces the effect of the variable; nothing has been switched off yet.
  t_.app.env.Set("DO_NOT_TRACK", "1");
  ASSERT_EQ(t_.run({"telemetry", "status"}), 0);
  EXPECT_NE(t_.out.str().find("  这个环境里设着 DO_NOT_TRACK：下次 lumbrant start 会把它关掉。\n"), std::string::npos);
  const std::string before = Read(t_.layout().ConfigPath());
  EXPECT_EQ(t_.run({"telemetry", "on"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 这个环境里设着 DO_NOT_TRACK，这是你明确的选择；先 unset DO_NOT_TRACK，再 lumbrant telemetry on。\n");
  // The refusal comes without any write to the configuration.
  EXPECT_EQ(Read(t_.layout().ConfigPath()), before);
  // "0" counts as not set, so the command goes ahead and finds statistics already on, which is the
  // default.
  t_.app.env.Set("DO_NOT_TRACK", "0");
  ASSERT_EQ(t_.run({"telemetry", "on"}), 0);
  EXPECT_EQ(t_.out.str(), "匿名统计本来就是开的。\n");

  ASSERT_EQ(t_.run({"telemetry", "off"}), 0);
  EXPECT_EQ(t_.out.str(), "匿名统计已关；lumbrant 现在没在运行，下次 lumbrant start 起不发送。\n");
  EXPECT_TRUE(saved().telemetry_off);
  const std::string off = Read(t_.layout().ConfigPath());
  ASSERT_EQ(t_.run({"telemetry", "off"}), 0);
  EXPECT_EQ(t_.out.str(), "匿名统计本来就是关的。\n");
  EXPECT_EQ(Read(t_.layout().ConfigPath()), off);

  // A running instance whose file still sends statistics is stale: the same command restarts it
  // without saving (here the restart fails, and says so).
  instance::File f;
  f.state_dir = t_.layout().System();
  f.entry = {.listen = {"127.0.0.1:1"}, .backend = "127.0.0.1:2", .frontend = "127.0.0.1:3", .dovreld = "127.0.0.1:4"};
  super::Component backend;
  backend.name = "backend";
  backend.argv = {"/bin/true"};
  // This variable in the backend's environment marks the running instance as still sending,
  // although the configuration already says off.
  backend.env = std::vector<std::string>{"LUMBRANT_TELEMETRY_URL=https://site/v1/telemetry/events"};
  f.components = {backend};
  ASSERT_TRUE(instance::Save(t_.layout().InstancePath(), f));
  FakeDaemon daemon(t_.layout().Control());
  daemon.set(statusOf("running"));
  ASSERT_EQ(t_.run({"telemetry", "status"}), 0);
  // The first line comes from the configuration, the second from comparing it with the instance
  // file while the daemon reports running.
  EXPECT_EQ(t_.out.str(), "匿名统计：关（不发送）\n  正在运行的 lumbrant 还是旧设置：再敲一次 lumbrant telemetry off 会重新启动它。\n");
  EXPECT_EQ(t_.run({"telemetry", "off"}), 1);
  EXPECT_TRUE(daemon.stopAsked());
  EXPECT_TRUE(t_.err.str().starts_with("lumbrant: 匿名统计在 config.json 里已经设成关，但重新启动没有成功：lumbrant start: exit status 1\n"
                                       "  正在运行的（如果还在）仍是旧设置。再敲一次 lumbrant telemetry off 会重新启动"))
      << t_.err.str();
  // Even the failed restart leaves the configuration byte for byte as it was, so repeating the
  // command tries the restart again.
  EXPECT_EQ(Read(t_.layout().ConfigPath()), off);
}

}  // namespace
}  // namespace lumbrant::cli
