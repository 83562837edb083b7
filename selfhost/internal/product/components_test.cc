// Tests of the instance builder: whole instance files for the usual configurations, the failures,
// and the generated scripts with a data root whose path a shell would misread.
#include <functional>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/product/product.h"
#include "selfhost/internal/product/product_testing.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::product {
namespace {

using testing::Put;
using testing::Read;
using testing::Script;
using testing::TempDir;

// Each value is filled with its own character, so one used in another's place would be visible in
// the output that carries it.
const std::string kJWT(64, '1');
const std::string kServiceKey(64, '2');
const std::string kEntryKey(64, 'e');

// Compares text with the file testdata/<name>, with the test's directory written as /TEST.
// LUMBRANT_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& text) {
  // The golden files lie in the source tree, not in the test's temporary directory, so an update
  // run edits the sources themselves.
  std::string path = std::string(DOVREL_SOURCE_DIR) + "/selfhost/internal/product/testdata/" + name;
  // Only the first character of the variable counts: "1" updates, while "0", an empty value or no
  // variable at all compares. An update run returns before the comparison, so it passes whatever
  // the text is; read the changed files afterwards.
  if (const char* update = std::getenv("LUMBRANT_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
    return;
  }
  EXPECT_EQ(text, Read(path)) << "golden file " << path;
}

// Setting these credentials on the inputs is what makes an instance bound to an account; remote
// access is refused without them.
account::Credentials credentials() {
  account::Credentials c;
  c.site = "https://account.example";
  c.api_key = "key-1";
  c.account_sub = "sub-1";
  c.user.email = "owner@example.com";
  c.machine.id = "machine-1";
  return c;
}

// Gives each test its own directory and a set of inputs that builds a valid, unbound instance. A
// test changes only the fields it is about and then calls built() for a golden comparison, or
// Instance directly to look at single parts or errors.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = Layout{.Home = dir_ / "home", .Data = dir_ / "data", .Run = dir_ / "run"};
    // Both secrets are in place with fixed values before Instance runs, so the built text does not
    // depend on freshly made ones.
    Put(layout_.Sys({"secrets", "jwt"}), kJWT + "\n", 0600);
    Put(layout_.Sys({"secrets", "dovrel-service-key"}), kServiceKey + "\n", 0600);
    // The "/ignored" values are markers: if the builder copied PATH or LUMBRANT_ROOT from the
    // caller's environment, they would turn up in the built file.
    env_ = Environ({{"HOME", "/home/owner"}, {"USER", "owner"}, {"PATH", "/ignored"}, {"LUMBRANT_ROOT", "/ignored"}});
    in_.config.name = "box";
    in_.config.port = kDefaultBasePort;
    in_.config.site = "https://account.example";
    in_.config.workspace = "lumbrant";
    in_.entry_key = kEntryKey;
    in_.host_name = "box";
  }

  // Returns the built file as it is saved, with the test's directory written as /TEST and the
  // build's default account site as @DEFAULT_SITE@.
  std::string built() {
    auto f = layout_.Instance(env_, in_);
    if (!f) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // a string; the failure is recorded here and an empty text handed back.
      ADD_FAILURE() << f.error().message();
      return "";
    }
    std::string text = *base::MarshalJSON(instance::ToJSON(*f), base::kJSONFile);
    // The directory differs between runs and the default site between builds, so both are replaced
    // by fixed marks, directory first. The replacement works on the whole JSON text, wherever the
    // two strings occur.
    return base::ReplaceAll(base::ReplaceAll(text, dir_.path(), "/TEST"), version::DefaultSite(), "@DEFAULT_SITE@");
  }

  TempDir dir_;
  Layout layout_;
  Environ env_;
  InstanceInputs in_;
};

TEST_F(InstanceTest, Unbound) {
  // No USER: three base entries. A site with trailing slashes still gives one "/" before the path.
  env_.Unset("USER");
  in_.config.site = "https://account.example//";
  expectGolden("instance-unbound.json", built());
}

TEST_F(InstanceTest, BoundOnTheLan) {
  in_.credentials = credentials();
  in_.config.lan = true;
  // One address of each family: an IPv6 address, unlike an IPv4 one, needs brackets before a port
  // can follow it in a URL.
  in_.config.lan_ips = {"192.168.1.20", "fd00::20"};
  in_.config.telemetry_off = true;
  in_.entry_origins = {"https://app.example", "https://other.example"};
  in_.dev_login_code = "246810";
  expectGolden("instance-bound.json", built());
}

TEST_F(InstanceTest, RemoteWithTwoRelays) {
  in_.credentials = credentials();
  in_.config.lan = true;
  in_.config.lan_ips = {"10.0.0.5"};
  in_.remote = true;
  in_.tunnel = account::Tunnel{.url = "https://ignored.example"};
  // The relays differ on purpose: a has an upper-case letter in its host, a path and a trailing
  // slash, while b has a port and no region.
  in_.tunnel->relays = {
      {.name = "a", .region = "eu", .url = "https://M1.relay-a.example/base/"},
      {.name = "b", .url = "https://m1.relay-b.example:8443"},
      {.name = "c", .url = "//relay-c.example/no-scheme"},  // a host but no scheme: no origin
  };
  expectGolden("instance-remote.json", built());
}

TEST_F(InstanceTest, WithClaudeCode) {
  in_.claude_bin = "/opt/claude/bin/claude";
  // With no machine name in the settings, host_name is still "box"; the golden file fixes what the
  // instance is called then.
  in_.config.name = "";
  expectGolden("instance-claude.json", built());
}

TEST_F(InstanceTest, TunnelWithoutRelaysIsOneDefaultRelay) {
  in_.credentials = credentials();
  in_.remote = true;
  in_.tunnel = account::Tunnel{.url = "https://m1.relay.example"};
  auto f = layout_.Instance(env_, in_);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->remote);
  // The size is asserted, not just expected, because the next check indexes the first relay.
  ASSERT_EQ(f->remote->relays.size(), 1u);
  // The tunnel's own url becomes a relay called "default", and that name carries through to the
  // log file and the component name. The region stays empty.
  EXPECT_EQ(f->remote->relays[0], (instance::RemoteRelay{.name = "default",
                                                         .url = "https://m1.relay.example",
                                                         .log = layout_.Sys({"log/frpc-default.log"})}));
  EXPECT_EQ(f->remote->hosts, std::vector<std::string>{"m1.relay.example"});
  EXPECT_EQ(f->components.back().name, "tunnel-default");
  EXPECT_EQ(f->components.size(), 6u);
}

TEST_F(InstanceTest, Refusals) {
  // Every case starts from valid inputs and spoils them through change, so the expected message
  // can only come from that change. Messages are compared whole.
  struct Case {
    std::string name;
    std::function<void(InstanceInputs&)> change;
    std::string message;
  } cases[] = {
      {"no entry key", [](InstanceInputs& in) { in.entry_key = ""; }, "no entry key"},
      {"remote while unbound",
       [](InstanceInputs& in) {
         in.remote = true;
         in.tunnel = account::Tunnel{.url = "https://m1.relay.example"};
       },
       "remote access needs the account binding and the tunnel"},
      {"remote without a tunnel",
       [](InstanceInputs& in) {
         in.remote = true;
         in.credentials = credentials();
       },
       "remote access needs the account binding and the tunnel"},
      {"relay without a host",
       [](InstanceInputs& in) {
         in.remote = true;
         in.credentials = credentials();
         in.tunnel = account::Tunnel{.relays = {{.name = "x", .url = "https://"}}};
       },
       "relay x: tunnel url \"https://\" has no host"},
  };
  for (auto& c : cases) {
    // Each case works on a copy; otherwise the cleared entry key of the first case would make all
    // later ones fail with its message.
    InstanceInputs in = in_;
    c.change(in);
    auto f = layout_.Instance(env_, in);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
  }

  // Without an entry key nothing is made, not even the secrets.
  Layout empty{.Home = dir_ / "home", .Data = dir_ / "empty", .Run = dir_ / "run"};
  in_.entry_key = "";
  ASSERT_FALSE(empty.Instance(env_, in_));
  // SetUp already put secrets into the fixture's own layout, so this part uses a data root that
  // does not exist yet. That it is still missing shows the key is checked before any directory is
  // made.
  EXPECT_FALSE(base::Stat(empty.Data));
}

TEST_F(InstanceTest, SavedFileLoadsBackEqual) {
  in_.credentials = credentials();
  // The Claude program and remote access are both switched on so that the optional parts of the
  // file go through the round trip too.
  in_.claude_bin = "/opt/claude/bin/claude";
  in_.remote = true;
  in_.tunnel = account::Tunnel{.url = "https://m1.relay.example"};
  auto f = layout_.Instance(env_, in_);
  ASSERT_TRUE(f);
  ASSERT_TRUE(instance::Save(layout_.InstancePath(), *f));
  auto back = instance::Load(layout_.InstancePath());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *f);
  EXPECT_EQ(back->ControlPath(), layout_.Run + "/lumbrantd.sock");
}

// The before-steps that go through the shell, on a layout whose every path holds a quote, a
// blank and ";": they must run the install's programs with exactly these paths.
TEST_F(InstanceTest, ScriptsKeepOddPathsWhole) {
  // Each path breaks differently if quoted badly. The ";" in Data would end the command and start
  // "touch pwned", whose file the last checks look for; "$x" in Run would vanish if the shell
  // expanded it.
  layout_ = Layout{.Home = dir_ / "it's home; x", .Data = dir_ / "da'ta dir;touch pwned", .Run = dir_ / "run $x"};
  // The layout has just been replaced, so the secrets from SetUp are no longer where it looks for
  // them.
  Put(layout_.Sys({"secrets", "jwt"}), kJWT + "\n", 0600);
  Put(layout_.Sys({"secrets", "dovrel-service-key"}), kServiceKey + "\n", 0600);
  const std::string bin = layout_.Home + "/pgsql/bin";
  // This path stays outside the odd directories because the recorder puts it between plain single
  // quotes.
  const std::string calls = dir_ / "calls";
  // Each stand-in writes its name and then each argument on a line of its own.
  auto recorder = [&](const std::string& path, std::string_view extra = "") {
    // With one argument to a line, a path split at a blank shows up as extra lines. The extra text
    // runs after the recording, so it can add output or set the exit status without losing the
    // record.
    Script(path, "{ echo \"== $(basename \"$0\")\"; for a in \"$@\"; do echo \"$a\"; done; } >> '" + calls + "'\n" +
                     std::string(extra));
  };
  recorder(bin + "/initdb");
  recorder(bin + "/psql");
  recorder(bin + "/createdb");
  recorder(layout_.Home + "/bin/migrate");
  ASSERT_TRUE(base::MkdirAll(layout_.System(), 0700));

  auto f = layout_.Instance(env_, in_);
  ASSERT_TRUE(f) << f.error().message();
  // Runs the component's first before-step with its own environment and directory, and returns
  // what the recorders wrote. The record is removed after each run, so every result covers one run
  // only; "" means that no program was called.
  auto step = [&](const super::Component& c) {
    base::ProcessSpec spec;
    spec.argv = c.before.at(0);
    spec.env = *c.env;
    spec.dir = c.dir;
    spec.stdout_to = base::Output::Combined();
    spec.stderr_to = base::Output::Combined();
    auto r = base::Run(base::Context::Background(), spec);
    std::string out = r ? r->combined : r.error().message();
    std::string seen = Read(calls);
    (void)base::Remove(calls);
    return r ? seen : "failed: " + out;
  };
  const std::string pg = layout_.Sys({"pg"});
  const std::string run = layout_.Run;

  EXPECT_EQ(step(f->components[0]),
            "== initdb\n-D\n" + pg + "\n-U\nlumbrant\n--auth=trust\n-E\nUTF8\n--locale=C.UTF-8\n");
  // The recorder in place of initdb makes no cluster, so the test writes the version file that a
  // real one would leave behind.
  Put(pg + "/PG_VERSION", "15\n");
  EXPECT_EQ(step(f->components[0]), "") << "a cluster is made only once";

  // This psql prints nothing, which reads as "no such database", so createdb must run between the
  // query and the migration.
  EXPECT_EQ(step(f->components[1]),
            "== psql\n-h\n" + run + "\n-p\n5432\n-U\nlumbrant\n-d\npostgres\n-tAc\n"
            "SELECT 1 FROM pg_database WHERE datname = 'lumbrant'\n"
            "== createdb\n-h\n" + run + "\n-p\n5432\n-U\nlumbrant\nlumbrant\n"
            "== migrate\nup\n");
  // Now psql answers "1", as the query does for an existing database, and the createdb block must
  // disappear from the record.
  recorder(bin + "/psql", "echo 1\n");
  EXPECT_EQ(step(f->components[1]),
            "== psql\n-h\n" + run + "\n-p\n5432\n-U\nlumbrant\n-d\npostgres\n-tAc\n"
            "SELECT 1 FROM pg_database WHERE datname = 'lumbrant'\n== migrate\nup\n")
      << "an existing database is not made again";
  // The database still counts as present, so the exit status 3 of migrate is the only thing that
  // can fail the step.
  recorder(layout_.Home + "/bin/migrate", "exit 3\n");
  EXPECT_TRUE(step(f->components[1]).starts_with("failed: ")) << "a failed migration fails the step";

  // The name given to touch is relative, so the file would land in the shell's working directory;
  // two likely places are checked.
  EXPECT_FALSE(base::Stat(layout_.System() + "/pwned"));
  EXPECT_FALSE(base::Stat(dir_ / "pwned"));
}

}  // namespace
}  // namespace lumbrant::product
