// The toolkit against a real OpenSSH server standing in for a GPU machine.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/inject.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/sshx/sshx.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::sshx {
namespace {

using namespace std::chrono_literals;
using testkit::sshmachine::Machine;

mode_t permsOf(const std::string& path) {
  auto st = base::Stat(path);
  return st ? (st->st_mode & 07777) : 0;
}

// Host keys kept in memory, counting the pins.
class MemoryKeys : public HostKeyStore {
 public:
  base::Result<std::string> Get(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (fail_get_) return base::Fail("store down");
    return keys_[id];
  }
  base::Status Set(const base::Context&, const std::string& id, const std::string& key) override {
    std::lock_guard lock(mu_);
    if (fail_set_) return base::Fail("store read-only");
    sets_++;
    keys_[id] = key;
    return base::Ok();
  }
  void put(const std::string& id, const std::string& key) {
    std::lock_guard lock(mu_);
    keys_[id] = key;
  }
  std::string key(const std::string& id) {
    std::lock_guard lock(mu_);
    return keys_[id];
  }
  int sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  void failGet() { fail_get_ = true; }
  void failSet() { fail_set_ = true; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
  int sets_ = 0;
  bool fail_get_ = false;
  bool fail_set_ = false;
};

// A loopback port that refuses every connection while it lives: bound, never listening, so no
// one else can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testkit::sshmachine::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto m = Machine::Start(options());
    ASSERT_TRUE(m) << m.error().message();
    machine_ = std::move(*m);
    auto dir = base::MakeTempDir("", "sshx-machine-test-*");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto pair = EnsureKeypair(dir_ + "/gpu");
    ASSERT_TRUE(pair) << pair.error().message();
    keys_ = *pair;
    target_ = Target{"inst-1", machine_->Host(), machine_->Port()};
  }
  void TearDown() override {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  virtual testkit::sshmachine::Options options() { return {}; }

  Dialer dialer(DialerOptions o = {}) { return Dialer(keys_.signer, store_, o); }
  // Authorises the service key on the machine and dials with it.
  std::unique_ptr<Conn> dialKey(DialerOptions o = {}) {
    EXPECT_TRUE(machine_->Authorize(keys_.public_line));
    auto c = dialer(o).DialKey(ctx_, target_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::string onMachine(const std::string& script) {
    auto out = machine_->Run(ctx_, script);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Machine> machine_;
  std::string dir_;
  Keypair keys_;
  MemoryKeys store_;
  Target target_;
};

TEST_F(MachineTest, FirstDialPinsAndLaterDialsKeepThePin) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->HostKey(), machine_->HostKey());
  EXPECT_EQ(store_.key("inst-1"), machine_->HostKey());
  EXPECT_EQ(store_.sets(), 1);
  conn.reset();

  // A pinned key written with a comment still matches; a matching dial writes nothing.
  store_.put("inst-1", machine_->HostKey() + " pinned-by-hand");
  auto again = dialer().DialKey(ctx_, target_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(store_.sets(), 1);

  // A key that cannot be pinned is no connection.
  store_.put("inst-1", "");
  store_.failSet();
  auto unpinned = dialer().DialKey(ctx_, target_);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(), "sshx: host key store set inst-1: store read-only");
}

TEST_F(MachineTest, RekeyedMachineIsRefusedUntilAPasswordDialRepins) {
  ASSERT_TRUE(dialKey());
  std::string old_key = machine_->HostKey();
  ASSERT_TRUE(machine_->Rekey());
  ASSERT_NE(machine_->HostKey(), old_key);

  auto refused = dialer().DialKey(ctx_, target_);
  ASSERT_FALSE(refused);
  const HostKeyMismatch* m = refused.error().As<HostKeyMismatch>();
  ASSERT_NE(m, nullptr) << refused.error().message();
  EXPECT_EQ(m->Want, old_key);
  EXPECT_EQ(m->Got, machine_->HostKey());
  EXPECT_EQ(m->Addr, target_.Addr());
  // The key was never offered: the machine saw no login attempt.
  EXPECT_EQ(machine_->Log().find("Accepted publickey"), machine_->Log().rfind("Accepted publickey"));
  EXPECT_EQ(store_.key("inst-1"), old_key);
  // The password fallback after a refused key keeps the pin: the password is not sent.
  auto keeping = dialer().DialPassword(ctx_, target_, machine_->Password(), Dialer::Pin::kKeep);
  ASSERT_FALSE(keeping);
  EXPECT_TRUE(keeping.error().Is(kHostKeyMismatch));
  EXPECT_EQ(machine_->Log().find("Accepted password"), std::string::npos);

  auto by_password = dialer().DialPassword(ctx_, target_, machine_->Password());
  ASSERT_TRUE(by_password) << by_password.error().message();
  EXPECT_EQ(store_.key("inst-1"), machine_->HostKey());
  auto by_key = dialer().DialKey(ctx_, target_);
  EXPECT_TRUE(by_key) << by_key.error().message();
}

TEST_F(MachineTest, RefusedCredentialsAreAuthFailures) {
  // The service key is not authorised yet.
  auto key = dialer().DialKey(ctx_, target_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(kAuth)) << key.error().message();
  EXPECT_FALSE(key.error().Is(kTransport));
  EXPECT_TRUE(key.error().message().starts_with("sshx: root@" + target_.Addr() + ": "));

  auto pw = dialer().DialPassword(ctx_, target_, "wrong");
  ASSERT_FALSE(pw);
  EXPECT_TRUE(pw.error().Is(kAuth)) << pw.error().message();

  auto no_signer = Dialer(nullptr, store_).DialKey(ctx_, target_);
  ASSERT_FALSE(no_signer);
  EXPECT_EQ(no_signer.error().message(), "sshx: DialKey without a signer");

  store_.failGet();
  auto no_store = dialer().DialKey(ctx_, target_);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().message(), "sshx: host key store get inst-1: store down");
}

TEST_F(MachineTest, UnreachableAndSilentMachinesAreTransportFailures) {
  // A frozen machine's port still accepts, but nothing answers: the set-up limit ends the
  // handshake.
  ASSERT_TRUE(machine_->Freeze());
  auto silent = dialer({.Timeout = 300ms}).DialKey(ctx_, target_);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(kTransport));
  EXPECT_TRUE(silent.error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(silent.error().message(), "sshx: handshake " + target_.Addr() +
                                          ": context deadline exceeded (sshx: transport failure)");

  // The caller giving up shows as the caller's own error.
  base::Context ctx = ctx_.WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto cancelled = dialer().DialKey(ctx, target_);
  cancel.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
  EXPECT_TRUE(cancelled.error().Is(kTransport));
  EXPECT_EQ(store_.sets(), 0);

  // A stopped machine is a transport failure. Its port may still complete a connection for a
  // moment after the server is gone (then reset), so only the kind of failure is certain here.
  ASSERT_TRUE(machine_->Thaw());
  ASSERT_TRUE(machine_->Stop());
  auto stopped = dialer().DialKey(ctx_, target_);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kTransport)) << stopped.error().message();

  // Where nothing listens, the dial itself is refused.
  ClosedPort closed;
  Target nowhere{"inst-1", "127.0.0.1", closed.port()};
  auto refused = dialer().DialKey(ctx_, nowhere);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTransport));
  EXPECT_EQ(refused.error().message(),
            "sshx: dial " + nowhere.Addr() + ": connection refused: sshx: transport failure");
  EXPECT_EQ(store_.sets(), 0);
}

TEST_F(MachineTest, OutputCollectsBoundedOutputAndStatuses) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  struct Case {
    std::string cmd;
    long limit;
    std::string text;
    int status;
  } cases[] = {
      {"printf '%0100d' 0", 10, "0000000000", 0},
      {"echo err >&2; exit 2", 0, "err\n", 2},
      {"echo bye; exit 3", 0, "bye\n", 3},
      {"kill -KILL $$", 0, "", 137},
      {"kill -TERM $$", 0, "", 143},
      {"nvidia-smi -L", 0, "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-00000000-0000-0000-0000-000000000000)\n", 0},
  };
  for (const auto& c : cases) {
    CommandResult r = Output(ctx_, *conn, c.cmd, c.limit);
    EXPECT_FALSE(r.err) << c.cmd << ": " << r.err->message();
    EXPECT_EQ(r.text, c.text) << c.cmd;
    EXPECT_EQ(r.status, c.status) << c.cmd;
  }
  EXPECT_TRUE(Probe(ctx_, *conn));
}

TEST_F(MachineTest, ProbeRefusesAChattyShell) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(base::WriteFileAtomic(machine_->RootDir() + "/.bashrc", "echo welcome\n", 0644));
  auto s = Probe(ctx_, *conn);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "sshx: probe " + target_.Addr() + ": status 0, output \"welcome\\nok\\n\"");
}

TEST_F(MachineTest, ExecRunsOnATerminalWithVariables) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  std::string out;
  CommandResult r = Exec(ctx_, *conn, {.Cmd = "stty size; tty >/dev/null && echo tty; echo \"$A|$B\"",
                                       .Env = {{"A", "1"}, {"B", "x y"}}},
                         [&](std::string_view d) {
                           out += d;
                           return true;
                         });
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out, "24 80\r\ntty\r\n1|x y\r\n");

  out.clear();
  r = Exec(ctx_, *conn, {.Cmd = "stty size; exit 4", .Cols = 132, .Rows = 50}, [&](std::string_view d) {
    out += d;
    return true;
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(out, "50 132\r\n");

  r = Exec(ctx_, *conn, {.Cmd = "true", .Env = {{"A-B", "x"}}}, [](std::string_view) { return true; });
  EXPECT_EQ(r.status, 255);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "sshx: invalid environment name \"A-B\"");
}

// Cancels ctx once started() holds.
std::thread cancelWhen(base::Context ctx, std::function<bool()> started) {
  return std::thread([ctx, started] {
    while (!started()) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
}

TEST_F(MachineTest, CancellingHangsUpTheRemoteCommand) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  base::Context ctx = ctx_.WithCancel();
  std::atomic<bool> started{false};
  std::thread cancel = cancelWhen(ctx, [&] { return started.load(); });
  auto begun = std::chrono::steady_clock::now();
  CommandResult r = Exec(ctx, *conn,
                         {.Cmd = "trap 'echo hup > /root/hup; exit 1' HUP; echo started; "
                                 "while :; do sleep 0.1; done"},
                         [&](std::string_view d) {
                           if (d.find("started") != std::string_view::npos) started = true;
                           return true;
                         });
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(r.status, 255);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(base::kCanceled));
  EXPECT_EQ(onMachine("for i in $(seq 50); do test -f /root/hup && break; sleep 0.1; done; cat /root/hup"),
            "hup\n");

  // Without a terminal the call gives up the same way. (OpenSSH refuses signal requests in
  // root sessions, so only the closed session tells such a command.)
  ctx = ctx_.WithCancel();
  cancel = cancelWhen(ctx, [&] { return base::Stat(machine_->RootDir() + "/started").has_value(); });
  r = Output(ctx, *conn, "touch /root/started; sleep 1", 0);
  cancel.join();
  EXPECT_EQ(r.status, 255);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(base::kCanceled));
  // The connection stays usable.
  EXPECT_EQ(Output(ctx_, *conn, "echo still", 0).text, "still\n");
}

TEST_F(MachineTest, ManyCommandsShareOneConnection) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      std::string want = "n" + std::to_string(i) + "\n";
      CommandResult r = Output(ctx_, *conn, "sleep 0.2; echo n" + std::to_string(i), 0);
      if (!r.err && r.status == 0 && r.text == want) good++;
    });
  }
  // Output larger than any window on the way arrives whole.
  CommandResult big = Output(ctx_, *conn, "head -c 5000000 /dev/zero | tr '\\0' x", 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.text, std::string(5000000, 'x'));
}

TEST_F(MachineTest, ClosingTheConnectionFailsWhatRunsOnIt) {
  auto conn = dialKey();
  ASSERT_TRUE(conn);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    conn->Close();
  });
  CommandResult r = Exec(ctx_, *conn, {.Cmd = "sleep 30"}, [](std::string_view) { return true; });
  closer.join();
  EXPECT_EQ(r.status, 255);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(kTransport)) << r.err->message();
  EXPECT_TRUE(conn->Closed());

  CommandResult after = Output(ctx_, *conn, "true", 0);
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(after.err->Is(kTransport));
  EXPECT_TRUE(after.err->message().starts_with("sshx: session on " + target_.Addr() + ": "));
}

TEST_F(MachineTest, KeepAliveHoldsALiveConnectionAndDropsAFrozenOne) {
  const DialerOptions fast{.KeepAlive = 200ms};
  auto conn = dialKey(fast);
  ASSERT_TRUE(conn);
  // Idle for many periods: every request is answered, so nothing closes.
  EXPECT_FALSE(conn->WaitClosed(1500ms));

  ASSERT_TRUE(machine_->Freeze());
  std::optional<CommandResult> pending;
  std::thread waiter([&] { pending = Output(ctx_, *conn, "sleep 60", 0); });
  EXPECT_TRUE(conn->WaitClosed(10s));
  waiter.join();
  ASSERT_TRUE(machine_->Thaw());
  ASSERT_TRUE(conn->CloseReason());
  EXPECT_NE(conn->CloseReason()->message().find("keep-alive"), std::string::npos);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, 255);
  ASSERT_TRUE(pending->err);
  EXPECT_TRUE(pending->err->Is(kTransport));
}

TEST_F(MachineTest, InjectKeyMergesAndEnablesKeyLogins) {
  std::string keys = machine_->RootDir() + "/.ssh/authorized_keys";
  ASSERT_TRUE(base::RemoveAll(machine_->RootDir() + "/.ssh"));
  auto conn = dialer().DialPassword(ctx_, target_, machine_->Password());
  ASSERT_TRUE(conn) << conn.error().message();

  auto bad = InjectKey(ctx_, **conn, "ssh-ed25519 AAAA\nssh-ed25519 BBBB");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sshx: InjectKey: pub must be one non-empty line");
  EXPECT_FALSE(base::Stat(machine_->RootDir() + "/.ssh"));

  // A missing .ssh folder is made; then existing lines are kept, cleaned and merged.
  ASSERT_TRUE(InjectKey(ctx_, **conn, "ssh-ed25519 AAAAold other@host"));
  EXPECT_EQ(machine_->AuthorizedKeys(), "ssh-ed25519 AAAAold other@host\n");
  ASSERT_TRUE(base::WriteFileAtomic(keys, "k1\r\n# note\n\nk1\n", 0644));
  ASSERT_TRUE(InjectKey(ctx_, **conn, "  " + keys_.public_line + "  \n"));
  ASSERT_TRUE(InjectKey(ctx_, **conn, keys_.public_line));
  EXPECT_EQ(machine_->AuthorizedKeys(), "k1\n" + keys_.public_line + "\n");
  EXPECT_EQ(permsOf(keys), 0600u);
  EXPECT_EQ(permsOf(machine_->RootDir() + "/.ssh"), 0700u);
  EXPECT_FALSE(base::Stat(keys + ".dovreld.tmp"));

  auto by_key = dialer().DialKey(ctx_, target_);
  EXPECT_TRUE(by_key) << by_key.error().message();
}

TEST_F(MachineTest, RsyncCopiesBothWaysOverThePinnedKey) {
  ASSERT_TRUE(machine_->Authorize(keys_.public_line));
  std::string known = dir_ + "/gpu/known_hosts/inst-1";
  ASSERT_TRUE(WriteKnownHosts(known, target_.Host, target_.Port, machine_->HostKey()));

  std::string src = dir_ + "/code";
  ASSERT_TRUE(base::MkdirAll(src + "/pkg", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/train.py", "print(1)\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/pkg/model.py", "x = 1\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/weights.pt", "big", 0644));
  onMachine("mkdir -p /root/code && echo stale > /root/code/old.txt");

  RsyncOpts push;
  push.IdentityFile = dir_ + "/gpu/id_ed25519";
  push.KnownHostsFile = known;
  push.Target = target_;
  push.Src = src;
  push.Dst = "/root/code";
  push.Excludes = {"*.pt"};
  push.Delete = true;
  auto stats = Rsync(ctx_, push);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_NE(stats->find("Number of regular files transferred: 2"), std::string::npos) << *stats;
  EXPECT_EQ(onMachine("cd /root/code && find . -type f | sort"), "./pkg/model.py\n./train.py\n");

  // A pull keeps the results but not a link that leads out of the run's folder.
  onMachine("mkdir -p /root/runs/a/ckpt && echo 0.9 > /root/runs/a/metrics.json && "
            "echo w > /root/runs/a/ckpt/last.bin && ln -s /etc/hostname /root/runs/a/escape && "
            "ln -s metrics.json /root/runs/a/inside");
  RsyncOpts pull = push;
  pull.Pull = true;
  pull.Delete = false;
  pull.Excludes.clear();
  pull.Src = "/root/runs/a";
  pull.Dst = dir_ + "/out/a";
  ASSERT_TRUE(base::MkdirAll(pull.Dst, 0755));
  auto pulled = Rsync(ctx_, pull);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(*base::ReadRegularFile(pull.Dst + "/metrics.json"), "0.9\n");
  EXPECT_EQ(*base::ReadRegularFile(pull.Dst + "/ckpt/last.bin"), "w\n");
  EXPECT_FALSE(base::Lstat(pull.Dst + "/escape"));
  EXPECT_TRUE(base::Lstat(pull.Dst + "/inside"));

  // A machine that shows another key is refused by ssh as well.
  ASSERT_TRUE(machine_->Rekey());
  auto refused = Rsync(ctx_, push);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<RsyncError>(), nullptr);
  EXPECT_NE(refused.error().As<RsyncError>()->StderrTail.find("Host key verification failed"),
            std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace dovrel::sshx
