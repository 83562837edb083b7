// The toolkit's pure parts: quoting, command lines, key texts, authorized keys, rsync command
// lines and errors, known-hosts files and the key pair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/inject.h"
#include "research/internal/sshx/rsync.h"
#include "research/internal/sshx/sshx.h"

namespace dovrel::sshx {
namespace {

using namespace std::chrono_literals;

// A path that cannot be read gives 0, which equals none of the modes expected below, so a missing
// file fails the comparison. The mask strips the file type and keeps the setuid, setgid and sticky
// bits with the permissions.
mode_t modeOf(const std::string& path) {
  auto st = base::Stat(path);
  return st ? (st->st_mode & 07777) : 0;
}

// The caller owns the directory and removes it at the end of its test.
std::string tempDir() {
  auto d = base::MakeTempDir("", "sshx-test-*");
  EXPECT_TRUE(d) << d.error().message();
  return *d;
}

TEST(Target, Addr) {
  // An IPv6 host gets brackets, since its own colons would otherwise run into the one before the
  // port.
  EXPECT_EQ((Target{"i", "fe80::1", 2222}).Addr(), "[fe80::1]:2222");
  EXPECT_EQ((Target{"i", "10.0.0.5", 22}).Addr(), "10.0.0.5:22");
}

TEST(Keys, NormalizeKeyDropsCommentAndBlanks) {
  EXPECT_EQ(normalizeKey("ssh-ed25519 AAAAC3 dovreld@host"), "ssh-ed25519 AAAAC3");
  EXPECT_EQ(normalizeKey("  ssh-ed25519\t AAAAC3  \n"), "ssh-ed25519 AAAAC3");
  // A text of one word has no key body to pair with its type, so it comes back merely trimmed.
  EXPECT_EQ(normalizeKey("  lonely \n"), "lonely");
}

TEST(Keys, MismatchTextShortensLongKeys) {
  // The stored key body is 52 characters long. The message keeps its first 8 and last 12 with an
  // ellipsis between, while the short one is shown whole.
  HostKeyMismatch m{"inst-1", "10.0.0.5:22", "ssh-ed25519 " + std::string(40, 'A') + "wantwantwant",
                    "ssh-ed25519 short"};
  base::Error err = m.ToError();
  EXPECT_EQ(err.message(),
            "sshx: host key mismatch for instance inst-1 at 10.0.0.5:22: stored "
            "ssh-ed25519 AAAAAAAA…wantwantwant, got ssh-ed25519 short");
  // The error matches the sentinel and also carries the struct, so callers can read the full keys
  // that the message shortens.
  EXPECT_TRUE(err.Is(kHostKeyMismatch));
  ASSERT_NE(err.As<HostKeyMismatch>(), nullptr);
  EXPECT_EQ(err.As<HostKeyMismatch>()->Got, "ssh-ed25519 short");
}

TEST(ShellQuote, Words) {
  // Words made only of plain characters stay bare; blanks, shell characters and non-ASCII bytes
  // bring single quotes. No arguments give an empty text, but one empty argument must survive as
  // ''. A quote inside a word closes the quoting, adds an escaped quote and reopens it.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{""}, "''"},
      {{"a b"}, "'a b'"},
      {{"it's"}, "'it'\\''s'"},
      {{"/data/x.pt", "A=1"}, "/data/x.pt A=1"},
      {{"数据"}, "'数据'"},
      {{"$HOME", "*.pt", "~"}, "'$HOME' '*.pt' '~'"},
      {{"a@b%c+d:e,f.g/h-i_j"}, "a@b%c+d:e,f.g/h-i_j"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.args), c.want);
}

TEST(CommandLine, ExportsSortedQuotedVariables) {
  ExecOpts o{.Cmd = "run"};
  EXPECT_EQ(*commandLine(o), "run");
  // B is listed first and A is exported first, so the line does not depend on the order in which
  // the caller wrote the variables.
  o.Env = {{"B", "x y"}, {"A", "1"}};
  EXPECT_EQ(*commandLine(o), "export A=1 B='x y'; run");
  // One bad name fails the whole line, even beside a good one: a leading digit, a hyphen and an
  // empty name are each refused.
  for (std::string bad : {"1A", "A-B", ""}) {
    o.Env = {{"A", "1"}, {bad, "v"}};
    auto line = commandLine(o);
    ASSERT_FALSE(line) << bad;
    EXPECT_EQ(line.error().message(), "sshx: invalid environment name \"" + bad + "\"");
  }
}

TEST(Writers, LimitBufferKeepsThePrefixAndNeverFails) {
  // With a limit of 10, the 7 a's leave room for 3 of the 93 b's. The second write still reports
  // 93, so the writer sees no short write.
  limitBuffer b(10);
  EXPECT_EQ(b.Write(std::string(7, 'a')), 7u);
  EXPECT_EQ(b.Write(std::string(93, 'b')), 93u);
  EXPECT_EQ(b.String(), "aaaaaaabbb");
  // A limit of 0 means no limit.
  limitBuffer all(0);
  all.Write(std::string(5000, 'x'));
  EXPECT_EQ(all.String().size(), 5000u);
}

TEST(Writers, GateDropsAfterSinkFailureAndAfterShut) {
  std::string got;
  int calls = 0;
  // The sink accepts the first call and refuses the second, as calls is then 2. From there the
  // gate reports full writes but no longer calls the sink, so "three" is dropped.
  gateWriter g([&](std::string_view d) {
    calls++;
    got += d;
    return calls < 2;
  });
  EXPECT_EQ(g.Write("one "), 4u);
  EXPECT_EQ(g.Write("two "), 4u);  // the sink fails here
  EXPECT_EQ(g.Write("three"), 5u);
  EXPECT_EQ(got, "one two ");
  EXPECT_EQ(calls, 2);

  std::string late;
  gateWriter h([&](std::string_view d) {
    late += d;
    return true;
  });
  h.Write("a");
  h.shut();
  h.Write("b");
  EXPECT_EQ(late, "a");
}

TEST(AuthorizedKeys, MergeKeepsOrderDropsNoiseAndRepeats) {
  // Covers a CRLF ending, a comment, an empty line and a repeat that shows only after trimming.
  // The new key goes last, or nowhere if its trimmed text is already present.
  std::string old = "k1\r\n# a comment\n\n  k1  \nk2";
  EXPECT_EQ(mergeAuthorizedKeys(old, "k3"), "k1\nk2\nk3\n");
  EXPECT_EQ(mergeAuthorizedKeys(old, " k2 \n"), "k1\nk2\n");
  EXPECT_EQ(mergeAuthorizedKeys("", "k1"), "k1\n");
}

// Src and Dst stay empty for each test to fill in; the refusal test relies on that when it leaves
// out Dst.
RsyncOpts pushOpts() {
  RsyncOpts o;
  o.IdentityFile = "/state/id_ed25519";
  o.KnownHostsFile = "/state/known_hosts/i-1";
  o.Target = {"i-1", "10.0.0.5", 2222};
  return o;
}

TEST(RsyncArgs, PushAndPull) {
  RsyncOpts o = pushOpts();
  o.Delete = true;
  o.Excludes = {".git", "*.pt"};
  o.Src = "/w/code";
  o.Dst = "/root/code";
  std::string ssh =
      "ssh -i /state/id_ed25519 -p 2222 -o StrictHostKeyChecking=yes -o "
      "UserKnownHostsFile=/state/known_hosts/i-1 -o BatchMode=yes -o IdentitiesOnly=yes -o "
      "ConnectTimeout=20";
  EXPECT_EQ(o.sshCommand(), ssh);
  // Both directories gain a trailing slash; on the source it makes rsync copy the contents and not
  // the directory itself. The whole ssh command is a single argument after -e.
  EXPECT_EQ(o.argv(), (std::vector<std::string>{"rsync", "-az", "--delete", "--partial",
                                                "--timeout=600", "--stats", "-e", ssh,
                                                "--exclude=.git", "--exclude=*.pt", "/w/code/",
                                                "root@10.0.0.5:/root/code/"}));

  RsyncOpts p = pushOpts();
  p.Pull = true;
  p.CopyLinks = true;
  // rsync splits the -e text into words itself, so a program path with a blank has to be quoted
  // within it.
  p.SSHBin = "/opt/my ssh";
  p.Src = "/root/runs/a";
  p.Dst = "/out/a/";
  auto argv = p.argv();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"rsync", "-az", "-L", "--safe-links"}));
  EXPECT_TRUE(p.sshCommand().starts_with("'/opt/my ssh' -i "));
  // In a pull the remote side is the source, so the root@ prefix moves to the argument before
  // last. Dst already ends in a slash and gets no second one.
  EXPECT_EQ(argv[argv.size() - 2], "root@10.0.0.5:/root/runs/a/");
  EXPECT_EQ(argv.back(), "/out/a/");
}

TEST(Rsync, RefusesIncompleteOptionsBeforeRunning) {
  RsyncOpts o = pushOpts();
  // This program does not exist, so a run would fail with a start error; the exact messages below
  // show that the options are checked first.
  o.RsyncBin = "/nonexistent/rsync";
  o.Src = "/a";
  o.Dst = "/b";
  o.KnownHostsFile.clear();
  auto r = Rsync(base::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sshx: rsync needs IdentityFile and KnownHostsFile");
  o = pushOpts();
  o.RsyncBin = "/nonexistent/rsync";
  o.Src = "/a";
  r = Rsync(base::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sshx: rsync needs Src, Dst, Target.Host and Target.Port");
  o.Dst = "/b";
  // Everything else is filled in by now, so only the host can be refused. A leading dash would
  // make it look like an option, and the others hold blanks or shell characters.
  for (std::string host : {"-oProxyCommand=touch /tmp/x", "host name", "h;rm", "h$(x)"}) {
    o.Target.Host = host;
    r = Rsync(base::Context::Background(), o);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message(), "sshx: rsync: bad host " + base::Quote(host));
  }
}

// A stand-in rsync: 25 numbered lines on standard error, then it exits or hangs as told.
std::string fakeRsync(const std::string& dir, const std::string& then) {
  std::string path = dir + "/rsync";
  std::string script = "#!/bin/sh\nfor i in $(seq 1 25); do echo \"line $i\" >&2; done\n" + then + "\n";
  EXPECT_TRUE(base::WriteFileAtomic(path, script, 0755));
  return path;
}

TEST(Rsync, FailuresCarryTheTailAndTheCause) {
  std::string dir = tempDir();
  std::string tail;
  for (int i = 6; i <= 25; i++) tail += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);

  RsyncOpts o = pushOpts();
  o.Src = "/a";
  o.Dst = "/b";

  o.RsyncBin = fakeRsync(dir, "exit 23");
  auto r = Rsync(base::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sshx: rsync exit status 23:\n" + tail);
  ASSERT_NE(r.error().As<RsyncError>(), nullptr);
  EXPECT_FALSE(r.error().As<RsyncError>()->TimedOut);
  EXPECT_EQ(r.error().As<RsyncError>()->Argv, o.argv());

  // With exec, sleep takes over the shell's process, so ending that one pid ends it. As a child it
  // could outlive the shell and hold standard error open.
  o.RsyncBin = fakeRsync(dir, "exec sleep 30");
  o.Timeout = 300ms;
  r = Rsync(base::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sshx: rsync timed out (context deadline exceeded):\n" + tail);
  EXPECT_TRUE(r.error().As<RsyncError>()->TimedOut);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));

  // A zero Timeout does not expire at once: the run lasts until the cancel 200 ms later, and the
  // error is then a cancellation and not a timeout.
  o.Timeout = 0s;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  r = Rsync(ctx, o);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_FALSE(r.error().As<RsyncError>()->TimedOut);
  EXPECT_TRUE(r.error().message().starts_with("sshx: rsync context canceled:\n")) << r.error().message();
  (void)base::RemoveAll(dir);
}

TEST(Rsync, TailLines) {
  // Trailing newlines go before lines are counted; otherwise the empty ones would use up the two
  // places.
  EXPECT_EQ(tailLines("a\nb\nc\n\n", 2), "b\nc");
  EXPECT_EQ(tailLines("  only  \n", 20), "only");
  EXPECT_EQ(tailLines("", 20), "");
}

TEST(KnownHosts, OneLinePerPortRule) {
  std::string dir = tempDir();
  // A real key is needed, since WriteKnownHosts refuses one that does not parse.
  auto pair = EnsureKeypair(dir + "/keys");
  ASSERT_TRUE(pair) << pair.error().message();
  std::string key = pair->signer->PublicKey();

  std::string path = dir + "/state/known_hosts/i-1";
  // The parent directories do not exist yet: the call creates them, and the modes are checked
  // below. Text after the key is dropped.
  ASSERT_TRUE(WriteKnownHosts(path, "10.0.0.5", 22, key + " a comment"));
  EXPECT_EQ(*base::ReadRegularFile(path), "10.0.0.5 " + key + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/state/known_hosts"), 0700u);
  // Port 22 is written as the bare host, any other as [host]:port. The second call replaces the
  // first line and does not add to it.
  ASSERT_TRUE(WriteKnownHosts(path, "10.0.0.5", 2222, key));
  EXPECT_EQ(*base::ReadRegularFile(path), "[10.0.0.5]:2222 " + key + "\n");

  // In turn: nothing, a type without a body, a body that is not base64, and an unknown type.
  for (std::string bad : {"", "ssh-ed25519", "ssh-ed25519 !!notbase64!!", "no-such-type AAAA"}) {
    auto s = WriteKnownHosts(path, "h", 22, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().message().starts_with("sshx: known_hosts: bad host key: ")) << bad;
  }
  (void)base::RemoveAll(dir);
}

TEST(Keypair, CreatedOnceAndFollowedByItsPublicFile) {
  std::string dir = tempDir() + "/gpu";
  // Created with 0755 on purpose, so that the 0700 below shows an existing directory being
  // tightened.
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  auto first = EnsureKeypair(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/id_ed25519"), 0600u);
  EXPECT_EQ(modeOf(dir + "/id_ed25519.pub"), 0644u);
  EXPECT_TRUE(first->public_line.starts_with("ssh-ed25519 "));
  EXPECT_EQ(first->public_line, first->signer->PublicKey() + " dovreld");
  EXPECT_EQ(*base::ReadRegularFile(dir + "/id_ed25519.pub"), first->public_line + "\n");

  // OpenSSH reads the private key we wrote, with its comment.
  base::ProcessSpec keygen;
  keygen.argv = {"ssh-keygen", "-y", "-f", dir + "/id_ed25519"};
  keygen.env = {"PATH=/usr/bin:/bin"};
  keygen.stdout_to = base::Output::Capture();
  auto derived = base::Run(base::Context::Background(), keygen);
  ASSERT_TRUE(derived) << derived.error().message();
  EXPECT_EQ(base::TrimSpace(derived->stdout_text), first->public_line);

  // The inode is kept for comparison, as a file put in place of this one would have another.
  auto before = base::Stat(dir + "/id_ed25519.pub");
  auto again = EnsureKeypair(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_line, first->public_line);
  EXPECT_EQ(base::Stat(dir + "/id_ed25519.pub")->st_ino, before->st_ino);  // not rewritten

  // The private key decides: an edited public file gets back both its text and its 0644 mode, and
  // a deleted one is written again.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/id_ed25519.pub", "edited\n", 0600));
  ASSERT_TRUE(EnsureKeypair(dir));
  EXPECT_EQ(*base::ReadRegularFile(dir + "/id_ed25519.pub"), first->public_line + "\n");
  EXPECT_EQ(modeOf(dir + "/id_ed25519.pub"), 0644u);
  ASSERT_TRUE(base::Remove(dir + "/id_ed25519.pub"));
  ASSERT_TRUE(EnsureKeypair(dir));
  EXPECT_EQ(*base::ReadRegularFile(dir + "/id_ed25519.pub"), first->public_line + "\n");

  // Without the private key the remaining public file counts for nothing; a new pair is made and
  // the file follows it.
  ASSERT_TRUE(base::Remove(dir + "/id_ed25519"));
  auto fresh = EnsureKeypair(dir);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_line, first->public_line);
  EXPECT_EQ(*base::ReadRegularFile(dir + "/id_ed25519.pub"), fresh->public_line + "\n");

  // A private key that does not parse is an error naming the file, unlike a missing one, which
  // leads to a new pair.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/id_ed25519", "garbage", 0600));
  auto broken = EnsureKeypair(dir);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("sshx: parse " + dir + "/id_ed25519: "));
  (void)base::RemoveAll(base::Dir(dir));
}

}  // namespace
}  // namespace dovrel::sshx
