/*
 * Runs loadConfig, logLevel and the run, GPU, preview and home loaders on environments built in
 * the tests as maps and passed through MapLookup. The loaders have three outcomes here: an error
 * whose text names a bad variable, a success without settings but with a reason the feature is
 * off, or a success with settings. The fixture supplies what they look for on disk: a team root, a
 * token file and a directory of programs. Messages are mostly compared in full, so rewording one
 * in a loader breaks a test here. Tests that need a program or a token create it first, and some
 * load before and after to show the switch.
 */
#include "research/cmd/dovreld/frame/config.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/files.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::MapLookup;

// A team root, a home, and a directory of stand-in programs to put on PATH.
class ConfigTest : public ::testing::Test {
 protected:
  // Runs before each test, so a program or token made in one test is not there in the next. The
  // tools directory starts empty, and the tests about missing programs depend on that.
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    tools_ = tmp_.path() + "/tools";
    ASSERT_TRUE(testkit::teamroot::Make(root_).has_value());
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(tools_, 0755).has_value());
  }

  // Puts an executable stand-in named name on the tools PATH.
  void Tool(const std::string& name) {
    ASSERT_TRUE(base::WriteFileAtomic(tools_ + "/" + name, "#!/bin/sh\n", 0755).has_value());
  }

  // Replaces the whole token file, so a test can call it again to change the token. The path is
  // the one the GPU loader uses when DOVREL_AUTODL_TOKEN_FILE is not set. Until this is called a
  // default load finds no token there, which RunModeFollowsTheGPUFeature relies on.
  void Token(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/autodl-token", text, 0600).has_value());
  }

  // The service's own variables and the smallest set that turns work copies on.
  Env WorkOn() const {
    // PATH holds the tools directory alone. With the machine's own directories on it, an installed
    // rsync or ssh could be found and the results would depend on the host.
    return {{"DOVRELD_ADDR", "127.0.0.1:8090"},
            {"TALVORA_BACKEND", "http://127.0.0.1:8080"},
            {"LUMBRANT_ROOT", root_},
            {"DOVREL_SERVICE_KEY", "svc-key"},
            {"DOVREL_WORKSPACE_SLUG", "lab"},
            {"DOVREL_OWNER", "zhang"},
            {"HOME", home_},
            {"DOVREL_ENTRY_URL", "http://127.0.0.1:8080"},
            {"PATH", tools_}};
  }

  // Takes env by value, so the caller's map stays as it was. On a key present in both, the value
  // from more wins.
  Env Merge(Env env, const Env& more) const {
    for (const auto& [k, v] : more) env[k] = v;
    return env;
  }

  // Loads work settings for the loaders that take them by pointer. A function that returns a value
  // cannot use ASSERT, so a failed load is recorded by EXPECT and an empty workConfig is returned;
  // the test then goes on and may report follow-up failures.
  workConfig Work(const Env& env) const {
    auto w = loadWorkConfig(MapLookup(env));
    EXPECT_TRUE(w.has_value() && w->settings.has_value()) << (w ? w->reason : w.error().message());
    return w && w->settings ? *w->settings : workConfig{};
  }

  testing::TempDir tmp_;
  std::string root_, home_, tools_;
};

// Checking stops at the first bad value, so a case must give good values to the variables checked
// before the one it is about. The cases with a bad DOVRELD_ADDR and no TALVORA_BACKEND also show
// the order: the address is reported, not the absent backend.
TEST_F(ConfigTest, ServiceVariablesFailNamingTheVariable) {
  struct Case {
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{{"TALVORA_BACKEND", "x:1"}}, "DOVRELD_ADDR is required"},
      {{{"DOVRELD_ADDR", "   "}, {"TALVORA_BACKEND", "x:1"}}, "DOVRELD_ADDR is required"},
      {{{"DOVRELD_ADDR", "localhost:8090"}}, "DOVRELD_ADDR \"localhost:8090\" must be a loopback IP address"},
      {{{"DOVRELD_ADDR", ":8090"}}, "DOVRELD_ADDR \":8090\" must be a loopback IP address"},
      {{{"DOVRELD_ADDR", "192.0.2.10:8090"}}, "DOVRELD_ADDR \"192.0.2.10:8090\" must be a loopback IP address"},
      {{{"DOVRELD_ADDR", "127.0.0.1"}},
       "DOVRELD_ADDR \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {{{"DOVRELD_ADDR", "127.0.0.1:8090"}}, "TALVORA_BACKEND is required"},
      {{{"DOVRELD_ADDR", "127.0.0.1:8090"}, {"TALVORA_BACKEND", "ftp://x"}},
       "TALVORA_BACKEND \"ftp://x\" is not a valid http(s) address"},
      {{{"DOVRELD_ADDR", "127.0.0.1:8090"}, {"TALVORA_BACKEND", "/just/a/path"}},
       "TALVORA_BACKEND \"http:///just/a/path\" is not a valid http(s) address"},
      {{{"DOVRELD_ADDR", "[::1]:1"}, {"TALVORA_BACKEND", "x:1"}, {"DOVRELD_UPSTREAM_TIMEOUT", "0s"}},
       "DOVRELD_UPSTREAM_TIMEOUT \"0s\" is not a positive duration"},
      {{{"DOVRELD_ADDR", "[::1]:1"}, {"TALVORA_BACKEND", "x:1"}, {"DOVRELD_UPSTREAM_TIMEOUT", "-1s"}},
       "DOVRELD_UPSTREAM_TIMEOUT \"-1s\" is not a positive duration"},
      {{{"DOVRELD_ADDR", "[::1]:1"}, {"TALVORA_BACKEND", "x:1"}, {"DOVRELD_UPSTREAM_TIMEOUT", "5"}},
       "DOVRELD_UPSTREAM_TIMEOUT \"5\" is not a positive duration"},
      {{{"DOVRELD_ADDR", "[::1]:1"}, {"TALVORA_BACKEND", "x:1"}, {"DOVRELD_HANDLER_SHARE", "0"}},
       "DOVRELD_HANDLER_SHARE \"0\" is not a positive number"},
      {{{"DOVRELD_ADDR", "[::1]:1"}, {"TALVORA_BACKEND", "x:1"}, {"DOVRELD_WRITE_TIMEOUT", "0s"}},
       "DOVRELD_WRITE_TIMEOUT \"0s\" is not a positive duration"},
  };
  // The ASSERT must come before error() is read, since a load that succeeded has no error to show.
  // It prints the expected text to identify the case.
  for (const Case& c : cases) {
    auto got = loadConfig(MapLookup(c.env));
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST_F(ConfigTest, ServiceVariablesAreNormalised) {
  // Blanks around the address are dropped and the missing scheme is added. The timeouts are left
  // unset here, so the values below are the defaults.
  Env env = {{"DOVRELD_ADDR", " [::1]:8090 "}, {"TALVORA_BACKEND", "127.0.0.1:8080"}};
  auto c = loadConfig(MapLookup(env));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Addr, "[::1]:8090");
  EXPECT_EQ(c->TalvoraBackend.String(), "http://127.0.0.1:8080");
  EXPECT_EQ(c->UpstreamTimeout, 5s);
  EXPECT_EQ(c->WriteTimeout, 60s);
  EXPECT_EQ(c->LoginPath, "/login");

  // The scheme is lowered and both trailing slashes go, while the path /api stays. One nanosecond
  // is accepted as an upstream timeout: the rule is "positive", with no lower bound such as the
  // feature loaders put on their intervals.
  env = {{"DOVRELD_ADDR", "127.0.0.1:8090"},
         {"TALVORA_BACKEND", "HTTPS://platform.test/api//"},
         {"DOVRELD_UPSTREAM_TIMEOUT", "1ns"},
         {"DOVRELD_WRITE_TIMEOUT", "2s"}};
  c = loadConfig(MapLookup(env));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->TalvoraBackend.String(), "https://platform.test/api");
  EXPECT_EQ(c->UpstreamTimeout, 1ns);
  EXPECT_EQ(c->WriteTimeout, 2s);
}

// A feature that is not configured does not fail the load. Terminal, runs and GPU give the missing
// work copies as their reason, but previews name their own domain variable, because that is looked
// at before the work settings. Home has no off state and simply takes its defaults.
TEST_F(ConfigTest, OnlyThePlatformConfiguredLeavesEveryFeatureOffWithItsReason) {
  auto c = loadConfig(MapLookup({{"DOVRELD_ADDR", "127.0.0.1:8090"}, {"TALVORA_BACKEND", "x:1"}}));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->Work || c->Term || c->Runs || c->Gpu || c->Preview);
  EXPECT_EQ(c->WorkDisabled,
            "work copies disabled: LUMBRANT_ROOT (or TEAM_ROOT), DOVREL_SERVICE_KEY, DOVREL_WORKSPACE_SLUG not set");
  EXPECT_EQ(c->TermDisabled, "terminal disabled: work copies not configured");
  EXPECT_EQ(c->RunsDisabled, "runs disabled: work copies not configured");
  EXPECT_EQ(c->GpuDisabled, "gpu disabled: work copies not configured");
  EXPECT_EQ(c->PreviewDisabled, "previews disabled: DOVREL_PREVIEW_DOMAIN not set");
  EXPECT_EQ(c->Home.GPUIdle, 45min);
}

TEST_F(ConfigTest, RunModeFollowsTheGPUFeature) {
  Tool("systemd-run");
  Tool("rsync");
  Tool("ssh");
  // The trailing slash is deliberate input: it is trimmed, and DataRoot below comes out as
  // "/data/sets". An inner double slash, as in "/data//sets", is an error instead.
  Env env = Merge(WorkOn(), {{"DOVREL_GPU_DATA_ROOT", "/data/sets/"}});

  auto c = loadConfig(MapLookup(env));  // no token file yet: GPU machines off
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->Runs.has_value()) << c->RunsDisabled;
  EXPECT_EQ(c->Runs->Mode, "local");
  EXPECT_EQ(c->RunsModeNote, "");

  // Asking for remote runs while the GPU feature is off is neither an error nor a reason to switch
  // runs off. The mode falls back to local and RunsModeNote carries the warning.
  c = loadConfig(MapLookup(Merge(env, {{"DOVREL_RUNS_MODE", "remote"}})));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Runs->Mode, "local");
  EXPECT_EQ(c->RunsModeNote, "DOVREL_RUNS_MODE=remote but the gpu feature is disabled; new runs are local");

  // The environment is the same as in the first load; the token file is the one thing that
  // changed. So the step from local to remote comes from the GPU feature turning on, with
  // DOVREL_RUNS_MODE unset.
  Token("tok\n");
  c = loadConfig(MapLookup(env));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->Gpu.has_value()) << c->GpuDisabled;
  EXPECT_EQ(c->Runs->Mode, "remote");
  EXPECT_EQ(c->Runs->DataRoot, "/data/sets");
}

TEST(LogLevelTest, NamesOffsetsAndFallback) {
  struct Case {
    std::string text;
    base::Level want;
  };
  // Neighbouring levels are four apart, so "warn+4" is error and "info-4" is debug. A malformed
  // offset discards the whole text: "warn+x" gives info, not warn.
  const Case cases[] = {
      {"", base::Level::kInfo},           {"loud", base::Level::kInfo},
      {"debug", base::Level::kDebug},     {"DEBUG", base::Level::kDebug},
      {"Warn", base::Level::kWarn},       {"warn+4", base::Level::kError},
      {"info-4", base::Level::kDebug},    {"error", base::Level::kError},
      {"warn+x", base::Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(logLevel(c.text), c.want) << c.text;
}

// Each feature loader: the reason it is off, or the error that names the bad variable.
struct LoaderCase {
  Env env;
  std::string want;  // the reason, or the error text
  // True: the load must fail with want as its message. False: the load must succeed with no
  // settings and want as the reason.
  bool error;
};

TEST_F(ConfigTest, RunLoaderReasonsAndErrors) {
  // With systemd-run left out, the empty environment ends in "systemd-run not found". The cases
  // with a bad value still expect an error, so a missing program must not hide a wrong setting.
  Tool("rsync");
  workConfig work = Work(WorkOn());
  // DOVREL_RUNS_ENABLED=false is decided first, so the bad watch interval beside it goes
  // unreported. DOVREL_RUN_REMOTE_ROOT is strict: "AUTO" in capitals and a trailing slash are both
  // refused. The last case enables runs explicitly, so that the absent systemd-run cannot be the
  // answer in place of the bad directory.
  const LoaderCase cases[] = {
      {{{"DOVREL_RUNS_ENABLED", "false"}, {"DOVREL_RUN_WATCH_INTERVAL", "bad"}}, "runs disabled: DOVREL_RUNS_ENABLED=false",
       false},
      {{{"DOVREL_RUNS_ENABLED", "yes"}}, "DOVREL_RUNS_ENABLED \"yes\" is not a boolean", true},
      {{}, "runs disabled: systemd-run not found", false},
      {{{"DOVREL_SYSTEMD_RUN", "/no/such/systemd-run"}}, "runs disabled: /no/such/systemd-run not found", false},
      {{{"DOVREL_RUN_WATCH_INTERVAL", "500ms"}}, "DOVREL_RUN_WATCH_INTERVAL \"500ms\" is not a duration of at least 1s",
       true},
      {{{"DOVREL_RUN_PULL_TIMEOUT", "soon"}}, "DOVREL_RUN_PULL_TIMEOUT \"soon\" is not a duration of at least 1s", true},
      {{{"DOVREL_RUN_REMOTE_ROOT", "/"}}, "DOVREL_RUN_REMOTE_ROOT \"/\" must be auto or a clean absolute path", true},
      {{{"DOVREL_RUN_REMOTE_ROOT", "/srv/runs/"}}, "DOVREL_RUN_REMOTE_ROOT \"/srv/runs/\" must be auto or a clean absolute path",
       true},
      {{{"DOVREL_RUN_REMOTE_ROOT", "AUTO"}}, "DOVREL_RUN_REMOTE_ROOT \"AUTO\" must be auto or a clean absolute path", true},
      {{{"DOVREL_GPU_DATA_ROOT", "/data//sets"}}, "DOVREL_GPU_DATA_ROOT \"/data//sets\" must be a clean absolute path", true},
      {{{"DOVREL_SNAPSHOT_MAX_FILE", "1e6"}}, "DOVREL_SNAPSHOT_MAX_FILE \"1e6\" is not a positive number of bytes", true},
      {{{"DOVREL_SNAPSHOT_MAX_FILE", "0"}}, "DOVREL_SNAPSHOT_MAX_FILE \"0\" is not a positive number of bytes", true},
      {{{"DOVREL_RUNS_MODE", "cloud"}}, "DOVREL_RUNS_MODE \"cloud\" must be remote or local", true},
      {{{"DOVREL_BIN_DIR", "bin"}, {"DOVREL_RUNS_ENABLED", "1"}}, "DOVREL_BIN_DIR \"bin\" must be an absolute path", true},
  };
  for (const LoaderCase& c : cases) {
    Env env = Merge({{"PATH", tools_}}, c.env);
    auto got = loadRunConfig(MapLookup(env), &work);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->settings.has_value()) << c.want;
      EXPECT_EQ(got->reason, c.want);
    }
  }
  // A null work pointer means work copies are off. It gives a reason, not an error.
  auto off = loadRunConfig(MapLookup({}), nullptr);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->reason, "runs disabled: work copies not configured");
}

TEST_F(ConfigTest, RunLoaderTurnsOnWithoutSystemdWhenAskedOrWithProcessUnits) {
  workConfig work = Work(WorkOn());
  // systemd-run is still absent here. An explicit true turns runs on all the same, where an unset
  // variable would leave them off.
  auto on = loadRunConfig(MapLookup({{"PATH", tools_}, {"DOVREL_RUNS_ENABLED", "true"}}), &work);
  ASSERT_TRUE(on.has_value() && on->settings.has_value());
  EXPECT_EQ(on->settings->BinDir, root_ + "/bin");
  EXPECT_EQ(on->settings->RemoteRoot, "auto");
  EXPECT_EQ(on->settings->DataRoot, "/root/autodl-fs/dovrel/datasets");
  EXPECT_EQ(on->settings->WatchInterval, 60s);
  EXPECT_EQ(on->settings->StopWait, 30s);

  workConfig proc = Work(Merge(WorkOn(), {{"DOVREL_UNITS", "proc"}}));
  // Process units need no systemd-run, so runs turn on without being asked for. A data root of "/"
  // gives the default directory in this loader, whereas loadGPUConfig refuses the same value.
  on = loadRunConfig(MapLookup({{"PATH", tools_}, {"DOVREL_GPU_DATA_ROOT", "/"}}), &proc);
  ASSERT_TRUE(on.has_value() && on->settings.has_value());
  EXPECT_EQ(on->settings->DataRoot, "/root/autodl-fs/dovrel/datasets");

  Tool("systemd-run");
  // Once the program exists, leaving DOVREL_RUNS_ENABLED unset is enough. SystemdRun is the full
  // path found on PATH, while Systemctl stays a bare name, and its absence from the tools
  // directory does not keep runs off.
  on = loadRunConfig(MapLookup({{"PATH", tools_}}), &work);
  ASSERT_TRUE(on.has_value() && on->settings.has_value());
  EXPECT_EQ(on->settings->SystemdRun, tools_ + "/systemd-run");
  EXPECT_EQ(on->settings->Systemctl, "systemctl");
}

TEST_F(ConfigTest, GPULoaderReasonsAndErrors) {
  workConfig work = Work(WorkOn());
  // Both programs and a token are in place, so a case that ends in an off reason does so because
  // of the variable it sets.
  Tool("rsync");
  Tool("ssh");
  Token("  secret-token \n");
  // The three prefixes fail for different reasons: "ab-cd-efghi-" fits the pattern but has 12
  // characters, "A-" has a capital, and "abc" lacks the closing dash. The 2h remote timeout is a
  // valid duration that exceeds the default maximum of 1h. "On" is quoted back as "on" because the
  // value is lowered before it is checked.
  const LoaderCase cases[] = {
      {{{"DOVREL_GPU_NAME_PREFIX", "ab-cd-efghi-"}},
       "DOVREL_GPU_NAME_PREFIX \"ab-cd-efghi-\" must match ^[a-z][a-z0-9-]*-$ and be at most 10 characters", true},
      {{{"DOVREL_GPU_NAME_PREFIX", "A-"}},
       "DOVREL_GPU_NAME_PREFIX \"A-\" must match ^[a-z][a-z0-9-]*-$ and be at most 10 characters", true},
      {{{"DOVREL_GPU_NAME_PREFIX", "abc"}},
       "DOVREL_GPU_NAME_PREFIX \"abc\" must match ^[a-z][a-z0-9-]*-$ and be at most 10 characters", true},
      {{{"DOVREL_AUTODL_REGION", "moon"}}, "DOVREL_AUTODL_REGION \"moon\" is not a known region sign", true},
      {{{"DOVREL_AUTODL_BASE_URL", "ftp://x"}}, "DOVREL_AUTODL_BASE_URL: \"ftp://x\" is not a valid http(s) URL", true},
      {{{"DOVREL_GPU_MAX_INSTANCES", "0"}}, "DOVREL_GPU_MAX_INSTANCES \"0\" is not a positive number", true},
      {{{"DOVREL_GPU_MAX_PER_HOLDER", "0"}}, "DOVREL_GPU_MAX_PER_HOLDER \"0\" is not a valid number", true},
      {{{"DOVREL_GPU_STALE_DAYS", "-1"}}, "DOVREL_GPU_STALE_DAYS \"-1\" is not a valid number", true},
      {{{"DOVREL_GPU_FAKE_NOSTOCK", "kq-a"}},
       "DOVREL_GPU_FAKE_NOSTOCK \"kq-a\": only for an instance name with an ignored prefix (DOVREL_GPU_IGNORE_PREFIXES)",
       true},
      {{{"DOVREL_GPU_IDLE_ACTION", "sleep"}}, "DOVREL_GPU_IDLE_ACTION \"sleep\" must be power_off or release", true},
      {{{"DOVREL_GPU_IDLE", "30s"}}, "DOVREL_GPU_IDLE \"30s\" is not a duration of at least 1m0s", true},
      {{{"DOVREL_GPU_REPORT_INTERVAL", "59s"}}, "DOVREL_GPU_REPORT_INTERVAL \"59s\" is not a duration of at least 1m0s",
       true},
      {{{"DOVREL_GPU_REMOTE_TIMEOUT", "2h"}},
       "DOVREL_GPU_REMOTE_TIMEOUT 2h0m0s exceeds DOVREL_GPU_REMOTE_TIMEOUT_MAX 1h0m0s", true},
      {{{"DOVREL_GPU_BALANCE_WARN", "-5"}}, "DOVREL_GPU_BALANCE_WARN \"-5\" is not a non-negative number", true},
      {{{"DOVREL_GPU_BALANCE_WARN", "0x10"}}, "DOVREL_GPU_BALANCE_WARN \"0x10\" is not a non-negative number", true},
      {{{"DOVREL_GPU_DATA_ROOT", "/"}}, "DOVREL_GPU_DATA_ROOT \"/\" must be a clean absolute path", true},
      {{{"DOVREL_GPU_SAVE_IMAGES", "On"}}, "DOVREL_GPU_SAVE_IMAGES \"on\" must be true or false", true},
      {{{"DOVREL_GPU_CACHE_ROOT", "cache"}}, "DOVREL_GPU_CACHE_ROOT \"cache\" must be a clean absolute path or none", true},
      {{{"DOVREL_GPU_STATE_DIR", "var/gpu"}}, "DOVREL_GPU_STATE_DIR \"var/gpu\" must be an absolute path", true},
      {{{"DOVREL_AUTODL_RECORD_DIR", "rec"}}, "DOVREL_AUTODL_RECORD_DIR \"rec\" must be an absolute path", true},
      {{{"DOVREL_AUTODL_TOKEN_FILE", root_ + "/etc/none"}},
       "gpu disabled: token file " + root_ + "/etc/none not readable (DOVREL_AUTODL_TOKEN_FILE)", false},
      {{{"DOVREL_AUTODL_TOKEN_FILE", root_ + "/etc/gitea-token"}, {"DOVREL_RSYNC_BIN", "rsync3"}},
       "gpu disabled: rsync not found (DOVREL_RSYNC_BIN rsync3)", false},
      {{{"DOVREL_SSH_BIN", "/no/ssh"}}, "gpu disabled: ssh not found (DOVREL_SSH_BIN /no/ssh)", false},
  };
  for (const LoaderCase& c : cases) {
    Env env = Merge({{"PATH", tools_}}, c.env);
    auto got = loadGPUConfig(MapLookup(env), &work);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->settings.has_value()) << c.want;
      EXPECT_EQ(got->reason, c.want);
    }
  }

  // Edge values that must be accepted: 0 for the stale days, though DOVREL_GPU_MAX_PER_HOLDER
  // refuses it, and words in any case, so that "Yes" means true and "NONE" gives an empty
  // CacheRoot.
  auto on = loadGPUConfig(MapLookup({{"PATH", tools_},
                                     {"DOVREL_GPU_NAME_PREFIX", "x1-"},
                                     {"DOVREL_GPU_SAVE_IMAGES", "Yes"},
                                     {"DOVREL_GPU_STALE_DAYS", "0"},
                                     {"DOVREL_GPU_NOSTOCK_SKIP", "0"},
                                     {"DOVREL_GPU_CACHE_ROOT", "NONE"}}),
                          &work);
  ASSERT_TRUE(on.has_value() && on->settings.has_value());
  const gpuConfig& g = *on->settings;
  // The file held blanks around the token and a newline after it; the loaded token has neither.
  EXPECT_EQ(g.token, "secret-token");
  EXPECT_EQ(g.Prefix, "x1-");
  EXPECT_EQ(g.Region, "westDC3");
  EXPECT_EQ(g.Idle, 30min);
  EXPECT_EQ(g.IdleAction, "power_off");
  EXPECT_EQ(g.MaxInstances, 30);
  EXPECT_EQ(g.StaleDays, 0);
  EXPECT_TRUE(g.SaveImages);
  EXPECT_EQ(g.CacheRoot, "");
  EXPECT_EQ(g.StateDir, root_ + "/var/gpu");
  EXPECT_EQ(g.RsyncBin, tools_ + "/rsync");
  EXPECT_TRUE(g.PubKey.starts_with("ssh-ed25519 ")) << g.PubKey;
  EXPECT_NE(g.Signer, nullptr);
  EXPECT_EQ(g.KeyFile(), root_ + "/var/gpu/id_ed25519");
  const std::string id = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(g.KnownHostsFile(id).value(), root_ + "/var/gpu/known_hosts/" + id);
  EXPECT_EQ(g.PushStageDir(id).value(), root_ + "/var/gpu/push/" + id);
  // The id becomes the last part of a path. An empty id, "..", or one with a slash would name some
  // other place than the machine's own entry. "m1" is refused too, so being free of path
  // characters is not enough.
  for (const char* bad : {"", "..", "../x", "a/b", "m1"}) {
    EXPECT_FALSE(g.KnownHostsFile(bad)) << bad;
    EXPECT_FALSE(g.PushStageDir(bad)) << bad;
  }

  // A state directory where no key pair can be made switches the feature off.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/not-a-dir", "x", 0600));
  // The parent of this state directory is a regular file, so creating the directory fails whatever
  // rights the test runs with. A directory closed by its mode would not stop root.
  auto nokey = loadGPUConfig(MapLookup({{"PATH", tools_}, {"DOVREL_GPU_STATE_DIR", root_ + "/not-a-dir/gpu"}}), &work);
  ASSERT_TRUE(nokey.has_value());
  EXPECT_FALSE(nokey->settings.has_value());
  // Compares the start of the reason alone, because an error text follows the colon.
  EXPECT_TRUE(nokey->reason.starts_with("gpu disabled: state dir " + root_ + "/not-a-dir/gpu: ")) << nokey->reason;

  // A token of blanks and a newline is empty once trimmed, and has a reason of its own, apart from
  // the one for an unreadable file.
  Token(" \n");
  auto empty = loadGPUConfig(MapLookup({{"PATH", tools_}}), &work);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->reason, "gpu disabled: token file " + root_ + "/etc/autodl-token is empty");
}

TEST(GPUConfig, IdleMinutesAndIgnoredNames) {
  // Minutes are rounded up: 61s and 90s both give 2, and 30s gives 1, so a short idle time does
  // not become 0.
  const std::pair<base::Duration, int64_t> cases[] = {{30min, 30}, {61s, 2}, {1min, 1}, {30s, 1}, {90s, 2}};
  for (auto [idle, want] : cases) EXPECT_EQ(gpuConfig{.Idle = idle}.IdleMinutes(), want) << base::FormatDuration(idle);
  // Prefixes are compared with case, so "Test-a" does not match "test-".
  gpuConfig c{.IgnorePrefixes = {"test-", "other-"}};
  EXPECT_TRUE(c.ignored("test-a"));
  EXPECT_FALSE(c.ignored("Test-a"));
  EXPECT_FALSE(c.ignored("kq-a"));
}

TEST_F(ConfigTest, PreviewLoaderReasonsAndErrors) {
  workConfig work = Work(Merge(WorkOn(), {{"DOVREL_PUBLIC_URL", "https://lab.example.com:8443"}}));
  const LoaderCase cases[] = {
      {{}, "previews disabled: DOVREL_PREVIEW_DOMAIN not set", false},
      {{{"DOVREL_PREVIEW_DOMAIN", "localhost"}}, "DOVREL_PREVIEW_DOMAIN \"localhost\" is not a DNS name", true},
      {{{"DOVREL_PREVIEW_DOMAIN", "-a.example.com"}}, "DOVREL_PREVIEW_DOMAIN \"-a.example.com\" is not a DNS name", true},
      {{{"DOVREL_PREVIEW_DOMAIN", "example.com"}},
       "DOVREL_PREVIEW_DOMAIN \"example.com\" must not contain the public host \"lab.example.com\"", true},
      {{{"DOVREL_PREVIEW_DOMAIN", "10.0.0.1"}}, "DOVREL_PREVIEW_DOMAIN \"10.0.0.1\" must be a name, not an address",
       true},
  };
  for (const LoaderCase& c : cases) {
    auto got = loadPreviewConfig(MapLookup(c.env), &work);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->reason, c.want);
    }
  }

  // Blanks, capitals and the final dot are all removed, which gives "preview.example.com" below.
  // With the domain set and no work settings, the reason moves on to the work copies.
  Env domain = {{"DOVREL_PREVIEW_DOMAIN", " Preview.Example.COM. "}};
  auto off = loadPreviewConfig(MapLookup(domain), nullptr);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->reason, "previews disabled: work copies not configured");

  auto on = loadPreviewConfig(MapLookup(domain), &work);
  ASSERT_TRUE(on.has_value() && on->settings.has_value()) << (on ? on->reason : on.error().message());
  EXPECT_EQ(on->settings->Domain, "preview.example.com");
  // The name is put in front of the domain as its first label, and port 8443 is carried over from
  // DOVREL_PUBLIC_URL.
  EXPECT_EQ(on->settings->URL("41000"), "https://41000.preview.example.com:8443/");
  EXPECT_EQ(on->settings->CookieKey.size(), 32u);
}

TEST(HomeConfigTest, GPUIdleIsAtLeastAMinute) {
  auto def = loadHomeConfig(MapLookup({}));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->GPUIdle, 45min);
  EXPECT_EQ(def->RunAge, 336h);
  EXPECT_EQ(def->NotifyEvery, 15s);
  EXPECT_EQ(loadHomeConfig(MapLookup({{"DOVREL_HOME_GPU_IDLE", "2m"}}))->GPUIdle, 2min);
  // "30s" is a proper duration below the minimum and "soon" is not a duration at all, yet both get
  // the same message. The minimum is written "1m" here but "1m0s" in the GPU loader's messages, so
  // the two texts are not interchangeable.
  for (std::string bad : {"30s", "0", "-5m", "soon"}) {
    auto got = loadHomeConfig(MapLookup({{"DOVREL_HOME_GPU_IDLE", bad}}));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "DOVREL_HOME_GPU_IDLE \"" + bad + "\" must be a duration of at least 1m");
  }
}

}  // namespace
}  // namespace dovrel::dovreld
