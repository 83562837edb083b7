// Remote access of the real lumbrantd program: the TLS listener behind the relay tunnels' PROXY
// headers (our own client and Debian's haproxy), the tunnels' state in the status, the
// heartbeat's first beat, and what the account site's refusal of the machine takes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/test_util.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/cmd/lumbrantd/instance_testing.h"
#include "selfhost/cmd/lumbrantd/lumbrantd_testing.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"
#include "selfhost/internal/remote/cert.h"
#include "selfhost/internal/version/version.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/tlstest/tlstest.h"

namespace lumbrant::lumbrantd {
namespace {

using namespace std::chrono_literals;
using base::http::testing::RawConn;
using base::http::testing::RawListener;

using testing::kBin;
// Before any thread: the test authority is what this process and its children trust.
const std::string& kTrust = testkit::tlstest::TrustDirForProcess();
const std::string kHost = "m1.relay.test";

using testing::FreePort;

using testing::readFile;

// A process the test started, stopped at the end.
struct Child {
  // Empty until a start succeeds, and the destructor then has nothing to stop.
  std::optional<base::Process> p;
  ~Child() {
    // A TryWait that fails counts as still running, so the process is signalled and waited for.
    // One that has already exited is not signalled.
    if (p && !p->TryWait().value_or(std::nullopt)) {
      (void)p->Signal(SIGTERM);
      if (auto h = base::PidHandle::Open(p->pid())) h->WaitExit(60s);
      (void)p->Wait();
    }
  }
};

// Fixture that gives each test its own directory, account site, certificate and instance file.
// SetUp only fills file_ in memory; start() writes it out and runs lumbrantd on it, so a test can
// still change file_, add a tunnel or script the site before it calls start().
class Remote : public ::testing::Test {
 protected:
  // One authority serves the whole suite, since kTrust is one directory for the whole process.
  // release() leaves the pointer owned by ca_ until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { ca_ = testkit::tlstest::CA::Make(kTrust)->release(); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    dir_ = *base::MakeTempDir("", "remote-test-*");
    // Opens the directory to other users: the haproxy that runs as uid 65534 has to reach its
    // configuration file in here.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(site_.Start());
    site_.AddKey("k1");
    // The authority must be set before Obtain below, which gets the machine's certificate through
    // this site.
    site_.SetCA(ca_);
    const std::string key = site_.AddMachine("machine-1");
    creds_ = dir_ + "/home/credentials.json";
    ASSERT_TRUE(account::SaveCredentials(creds_, account::Credentials{.site = site_.URL(),
                                                                      .api_key = key,
                                                                      .account_sub = "account-1",
                                                                      .machine = {.id = "machine-1"}}));
    const std::string sys = dir_ + "/data/.system";
    const remote::Cert cert = remote::CertIn(sys);
    // The certificate has to be on disk before lumbrantd starts, as a start without the chain file
    // fails. The paths of this same Cert go into file_.remote further down.
    ASSERT_TRUE(cert.Obtain(base::Context::Background(), account::Client{.site = site_.URL(), .api_key = key}, {kHost}));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/service-key", "the-service-key\n", 0600));

    file_.state_dir = sys;
    // Set before the gate and the account, which build their local origin and local URL from
    // listen[0].
    file_.entry.listen = {"127.0.0.1:" + std::to_string(FreePort())};
    file_.entry.backend = upstream("backend", "/health");
    file_.entry.frontend = upstream("frontend", "/health");
    file_.entry.dovreld = upstream("dovreld", "/dovrel/healthz");
    file_.entry.entry_key = "the-entry-key";
    file_.entry.loopback_key = "the-loopback-key";
    file_.gate = instance::Gate{.issuer = site_.URL(),
                                .audience = "machine-1",
                                .subject = "account-1",
                                .origins = {"https://app.example.test"},
                                .local_origin = "http://" + file_.entry.listen[0],
                                .service_key_file = dir_ + "/service-key"};
    file_.account = instance::Account{.credentials = creds_,
                                      .local_url = "http://" + file_.entry.listen[0],
                                      .units_dir = dir_ + "/data/.system/units",
                                      .remote_url = "https://" + kHost};
    remote_ = "127.0.0.1:" + std::to_string(FreePort());
    file_.remote = instance::Remote{.listen = remote_,
                                    .url = "https://" + kHost,
                                    .hosts = {kHost},
                                    .cert_chain = cert.ChainPath,
                                    .cert_key = cert.KeyPath,
                                    .cert_meta = cert.MetaPath,
                                    .service_key_file = dir_ + "/service-key",
                                    .workspace_slug = "team",
                                    .lan_hint = ""};
    // Two relays: one whose client gets in (its relay is a listener of ours), one refused.
    const int port = std::stoi(relay_.addr().substr(relay_.addr().rfind(':') + 1));
    // Both relays share one address and port and differ by token. The text after "deny:" is what
    // the status later gives as the error of r2.
    auto relay = [&](std::string name, std::string token) {
      return nlohmann::ordered_json{{"name", name}, {"server", "127.0.0.1"}, {"port", port}, {"token", token},
                                    {"subdomain", "m1"}, {"url", "https://" + kHost}};
    };
    // The site must know the relays before the start, because each tunnel's before-step asks it
    // for the tunnel answer.
    site_.SetTunnel({{"relays", {relay("r1", "frp-token"), relay("r2", "deny:token expired")}}});
    // The order of these calls fixes the indexes the tests use: r1 is relays[0] and components[3],
    // r2 is relays[1] and components[4], after the three upstreams.
    tunnel("r1");
    tunnel("r2");
  }
  void TearDown() override {
    // Stops lumbrantd and waits for it through Child's destructor, so that it no longer uses the
    // directory when that is removed.
    lumbrantd_.reset();
    (void)base::RemoveAll(dir_);
  }

  std::string upstream(const std::string& name, const std::string& probe) {
    return testing::addUpstream(file_, kBin, name, "127.0.0.1:" + std::to_string(FreePort()), probe);
  }
  // Adds the tunnel component of a relay as an install has it: its configuration is written by
  // lumbrant's before-step from the site's tunnel answer, then the relay client runs on it.
  void tunnel(const std::string& name) {
    // The same path goes to the relay's entry and to the tunnel-config command, since the status
    // reads the relay's state from the log its client writes.
    const std::string log = file_.state_dir + "/log/frpc-" + name + ".log";
    const std::string toml = file_.state_dir + "/frpc-" + name + ".toml";
    file_.remote->relays.push_back({.name = name, .url = "https://" + kHost, .log = log});
    super::Component c;
    c.name = instance::TunnelComponent(name);
    c.argv = {kBin + "/frpc", "-c", toml};
    // LUMBRANT_HOME is the directory that holds credentials.json, which the before-step needs to
    // ask the site as this machine.
    c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_, "LUMBRANT_HOME=" + dir_ + "/home"};
    c.before = {{kBin + "/lumbrant", "internal", "tunnel-config", "--relay", name, "--out", toml, "--local-port",
                 remote_.substr(10), "--log", log}};
    // A tunnel that cannot start must not fail the whole start: with the unknown relay r3 the
    // phase still becomes "running".
    c.optional = true;
    file_.components.push_back(c);
  }

  // Starts lumbrantd and returns its status once it runs or has failed.
  control::Status start() {
    // Saved here and not in SetUp, so that what a test changed in file_ takes effect.
    EXPECT_TRUE(instance::Save(dir_ + "/instance.json", file_));
    out_ = dir_ + "/lumbrantd.out";
    auto out = base::Open(out_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::ProcessSpec spec;
    spec.argv = {kBin + "/lumbrantd", "run", "--instance", dir_ + "/instance.json"};
    spec.inherit_env = true;
    spec.stdout_to = base::Output::Fd(out->get());
    spec.stderr_to = base::Output::Fd(out->get());
    lumbrantd_ = std::make_unique<Child>();
    auto p = base::Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    lumbrantd_->p.emplace(std::move(*p));
    // Waiting for "failed" as well hands a failed start back to the test at once, instead of after
    // the full wait.
    return waitStatus([](const control::Status& s) { return s.phase == "running" || s.phase == "failed"; });
  }
  control::Status waitStatus(const std::function<bool(const control::Status&)>& pred) {
    control::Status last;
    // 6000 rounds of 10 ms give at least 60 seconds. Rounds without an answer are skipped, as the
    // control socket may not be up yet. On a timeout the test is marked failed but goes on with
    // the last status seen, or a default one if none came.
    for (int i = 0; i < 6000; i++) {
      if (auto s = control::GetStatus(file_.ControlPath())) {
        last = *s;
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the status never came:\n" << readFile(out_);
    return last;
  }

  // Client options for a connection as a relay tunnel would deliver it: the preface is a PROXY v2
  // header naming client as the source, sent ahead of the TLS handshake.
  testkit::tlstest::ClientOptions through(std::string client) {
    return {.preface = testkit::tlstest::ProxyV2(client, remote_), .server_name = kHost, .roots = ca_->RootsPath()};
  }

  // Runs haproxy (as user when given) in front of the remote listener, sending PROXY v2 headers;
  // returns its address.
  std::string haproxy(Child& c, const std::vector<std::string>& as_user = {}) {
    const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    // The second free port is only a number that keeps the file names of two haproxies in one test
    // apart.
    const std::string cfg = dir_ + "/haproxy-" + std::to_string(FreePort()) + ".cfg";
    EXPECT_TRUE(base::WriteFileAtomic(cfg,
                                      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
                                      "  timeout server 30s\n"
                                      "frontend in\n  bind " + addr + "\n  default_backend out\n"
                                      "backend out\n  server s1 " + remote_ + " send-proxy-v2\n",
                                      0644));
    base::ProcessSpec spec;
    // as_user is a command prefix such as setpriv with its flags, which then runs haproxy. Empty,
    // it leaves the plain haproxy command.
    spec.argv = as_user;
    // -db keeps haproxy in the foreground, so the process started here is the one Child later
    // signals and waits for.
    for (auto a : {"/usr/sbin/haproxy", "-db", "-f"}) spec.argv.push_back(a);
    spec.argv.push_back(cfg);
    spec.inherit_env = true;
    auto out = base::Open(dir_ + "/haproxy.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
    spec.stdout_to = base::Output::Fd(out->get());
    spec.stderr_to = base::Output::Fd(out->get());
    auto p = base::Process::Start(spec);
    EXPECT_TRUE(p) << p.error().message();
    if (p) c.p.emplace(std::move(*p));
    // Tries to connect for about 5 seconds, since haproxy needs a moment to bind. The address is
    // returned even if that never works, and the caller's own dial then reports the failure.
    for (int i = 0; i < 500; i++) {
      RawConn probe(addr);
      if (probe.ok()) break;
      std::this_thread::sleep_for(10ms);
    }
    return addr;
  }

  static testkit::tlstest::CA* ca_;
  testkit::accountsite::Site site_;
  RawListener relay_;  // stands for the relays: the tunnel clients connect to it
  std::string dir_, creds_, remote_, out_;
  instance::File file_;
  // Declared last and so destroyed first, before the site and the relay listener that the daemon
  // talks to.
  std::unique_ptr<Child> lumbrantd_;
};
testkit::tlstest::CA* Remote::ca_ = nullptr;

TEST_F(Remote, TheListenerServesTheEntryOverTLSBehindProxyHeaders) {
  // A certificate within its renewal margin is renewed at the start.
  site_.SetCA(ca_, 24h * 20);
  // Same directory as in SetUp, so this 20-day certificate takes the place of the first one.
  const remote::Cert cert = remote::CertIn(file_.state_dir);
  ASSERT_TRUE(cert.Obtain(base::Context::Background(),
                          account::Client{.site = site_.URL(), .api_key = site_.Keys().front()}, {kHost}));
  // Set before the start, so that the certificate lumbrantd fetches itself runs for 90 days. The
  // check for more than 80 days below then tells the new one from the old one with 20.
  site_.SetCA(ca_, 24h * 90);
  // A relay the site no longer offers: its tunnel cannot start.
  tunnel("r3");
  ASSERT_EQ(start().phase, "running") << readFile(out_);
  const std::string renewed = "msg=\"remote: certificate renewed\" hosts=[m1.relay.test]";
  // The renewal may finish after the phase is "running", so the log is polled for up to about 10
  // seconds.
  for (int i = 0; i < 1000 && readFile(out_).find(renewed) == std::string::npos; i++) std::this_thread::sleep_for(10ms);
  EXPECT_NE(readFile(out_).find(renewed), std::string::npos) << readFile(out_);
  auto renewal = control::GetStatus(file_.ControlPath());
  ASSERT_TRUE(renewal && renewal->remote.cert_not_after);
  EXPECT_GT(*renewal->remote.cert_not_after, base::Now() + 24h * 80);

  auto c = testkit::tlstest::Client::Dial(remote_, through("203.0.113.50:41000"));
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->Do("GET", "/api/projects?x=1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_NE(r->body.find("backend GET /api/projects?x=1\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Forwarded-For: 203.0.113.50\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Forwarded-Proto: https\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Lumbrant-Entry: the-entry-key\n"), std::string::npos);
  EXPECT_EQ(r->body.find("X-Lumbrant-Client"), std::string::npos);  // nobody is local out there
  // Machine tokens work from outside too.
  auto ping = (*c)->Do("GET", "/api/lumbrant/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, R"({"machine_id":"machine-1","ok":true})");

  // Refused: no PROXY header, an old TLS version.
  EXPECT_TRUE(testkit::tlstest::Refused(remote_, {.server_name = kHost}));
  // The header is valid here, so the TLS version alone is the reason for the refusal.
  EXPECT_TRUE(testkit::tlstest::Refused(remote_, {.preface = through("203.0.113.50:1").preface, .max_version = TLS1_1_VERSION}));

  // A connection that sends its header slowly holds up no other.
  RawConn slow(remote_);
  // A v2 header opens with a 12-byte signature; ten bytes stop inside it, so the listener can
  // neither accept nor parse the header yet.
  slow.Send(testkit::tlstest::ProxyV2("198.51.100.1:1", remote_).substr(0, 10));
  auto other = testkit::tlstest::Client::Dial(remote_, through("198.51.100.2:2"));
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->Do("GET", "/"));
  // Neither data nor a close has arrived: the listener is still waiting for the rest of the
  // header.
  EXPECT_FALSE(slow.Readable());

  // Debian's haproxy as the relay's client: the address it reports is the client's.
  Child hp;
  const std::string front = haproxy(hp);
  auto via = testkit::tlstest::Client::Dial(front, {.server_name = kHost, .roots = ca_->RootsPath(), .source_ip = "127.0.0.2"});
  ASSERT_TRUE(via) << via.error().message() << "\n" << readFile(dir_ + "/haproxy.out");
  auto vr = (*via)->Do("GET", "/api/x");
  ASSERT_TRUE(vr) << vr.error().message();
  EXPECT_NE(vr->body.find("X-Forwarded-For: 127.0.0.2\n"), std::string::npos) << vr->body;

  // A header from a program of another user is not believed: the connection is closed.
  if (::getuid() == 0) {
    Child foreign;
    // The configuration is built as for the haproxy above, so what differs is the user that owns
    // the connection. Switching to uid 65534 takes root, hence the condition.
    const std::string theirs = haproxy(foreign, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_TRUE(testkit::tlstest::Refused(theirs, {.server_name = kHost, .source_ip = "127.0.0.3"}));
  }

  // The status tells each relay's state from its client's log; one relay up is enough.
  auto s = waitStatus([](const control::Status& s) {
    return s.remote.relays.size() == 3 && s.remote.relays[0].state == "on" && s.remote.relays[1].state == "error" &&
           s.remote.relays[2].state == "error";
  });
  EXPECT_EQ(s.remote.state, "on");
  EXPECT_EQ(s.remote.url, "https://" + kHost);
  EXPECT_EQ(s.remote.relays[1].error, "token expired");
  // tunnel("r3") was called last, so its component is at the back. Its client never ran to write a
  // log, and the error is the exit of its before-step.
  EXPECT_EQ(s.remote.relays[2].error, s.components.back().last_exit);
  EXPECT_NE(s.remote.relays[2].error.find("lumbrant: exit status 1"), std::string::npos) << s.remote.relays[2].error;
  ASSERT_TRUE(s.remote.cert_not_after);
  EXPECT_EQ(*s.remote.cert_not_after, *remote::CertIn(file_.state_dir).NotAfter());
  EXPECT_NE(readFile(out_).find("msg=\"remote access on\" url=https://" + kHost), std::string::npos);
}

TEST_F(Remote, ARefusedMachineLosesItsBindingTokensAndTunnels) {
  // A live session for the first beat to count.
  ASSERT_TRUE(base::MkdirAll(file_.account->units_dir, 0700));
  // The file holds a pid and that process's start time, which together name one process even if
  // the pid is used again. The test names itself, as it surely lives through the beat.
  ASSERT_TRUE(base::WriteFileAtomic(file_.account->units_dir + "/dovrel-session-s1-abc.pid",
                                    std::to_string(::getpid()) + " " + base::ProcessStartTime(::getpid()) + "\n",
                                    0600));
  // Scripted before the start, because the first beat follows without any further call from the
  // test.
  site_.ScriptHeartbeats({{.status = 403, .body = R"({"error":"machine_revoked"})"}});
  ASSERT_EQ(start().phase, "running") << readFile(out_);

  // Five components are the three upstreams and the two tunnels; only the tunnels, at 3 and 4,
  // have to be stopped.
  auto s = waitStatus([](const control::Status& s) {
    return s.remote.state == "error" && s.components.size() == 5 && s.components[3].state == "stopped" &&
           s.components[4].state == "stopped";
  });
  // The message names both ways out: "lumbrant remote off" for local use without a login, and
  // "lumbrant link" to bind the machine again.
  EXPECT_EQ(s.remote.error,
            "这台机器的凭据已失效（被吊销或凭据文件不在了），远程地址用不了：lumbrant remote off 恢复本机免登录，或 "
            "lumbrant link 重新绑定");
  EXPECT_FALSE(base::Stat(creds_));
  auto beat = site_.RequestsTo("POST /api/machines/heartbeat");
  ASSERT_EQ(beat.size(), 1u);
  // Compared as text, so the order of the fields counts too. The one session is the pid file
  // written above.
  EXPECT_EQ(beat[0].body, R"({"sessions":1,"version":")" + version::Number() + R"(","local_url":"http://)" +
                              file_.entry.listen[0] + R"(","remote":true,"remote_url":"https://m1.relay.test"})");
  // Each tunnel's line follows its stop, which the status may show first.
  EXPECT_TRUE(base::Eventually([&] {
    const std::string log = readFile(out_);
    return log.find("msg=\"revoked: tunnel closed\" relay=r1") != std::string::npos &&
           log.find("msg=\"revoked: tunnel closed\" relay=r2") != std::string::npos;
  })) << readFile(out_);

  // Machine tokens are refused from now on; the instance serves on for local use.
  RawConn c(file_.entry.listen[0]);
  // The token is made with the site's key k1 for the right machine and account, so the 401 comes
  // from the refusal of the machine and not from a malformed token.
  c.Send("GET /api/x HTTP/1.1\r\nHost: " + file_.entry.listen[0] + "\r\nConnection: close\r\nAuthorization: Bearer " +
         site_.MachineToken("k1", "machine-1", "account-1") + "\r\n\r\n");
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 401 "));
  EXPECT_EQ(site_.RequestsTo("POST /api/machines/heartbeat").size(), 1u);  // and no more beats
}

// Removes only the chain; the key and the other files from SetUp stay. The control socket still
// answers after the failed start, which is how start() can return the phase and the error.
TEST_F(Remote, AStartWithoutACertificateFails) {
  ASSERT_TRUE(base::Remove(file_.remote->cert_chain));
  auto s = start();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.error, "no machine certificate\nstat " + file_.remote->cert_chain + ": no such file or directory");
  EXPECT_EQ(s.remote.state, "error");
}

}  // namespace
}  // namespace lumbrant::lumbrantd
