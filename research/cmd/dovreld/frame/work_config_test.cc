/*
 * Loads settings from small in-memory environments and compares the results, messages and log
 * lines exactly. The fixture supplies a real team root and home directory, because the loader
 * checks that both exist, and a fixed account name in place of the user database. Most tests start
 * from Minimal(), change a few variables and load again, so a difference in the result comes from
 * those changes. Between them they cover the three outcomes of loading: off with a reason, an
 * error that names its variable, and settings with their defaults and derived values.
 */
#include "research/cmd/dovreld/frame/work_config.h"

#include <chrono>

#include <gtest/gtest.h>

#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::MapLookup;

// Keeps the results independent of the user who runs the tests. The capitals and the space make
// the derived short name differ from the account name, so the conversion is seen to happen.
base::Result<std::string> Account() { return std::string("Zhang San"); }

class WorkConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    // A fatal failure in SetUp keeps the test body from running, so no test loads against a
    // half-made root.
    ASSERT_TRUE(testkit::teamroot::Make(root_).has_value());
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
  }

  // The smallest environment with work copies on.
  Env Minimal() const {
    return {{"LUMBRANT_ROOT", root_},
            {"DOVREL_SERVICE_KEY", "svc-key"},
            {"DOVREL_WORKSPACE_SLUG", "lab"},
            {"HOME", home_},
            {"DOVREL_ENTRY_URL", "http://127.0.0.1:8080"}};
  }

  // Goes through the two-argument form, so the user database is not consulted. Tests that need
  // another account call loadWorkConfig themselves.
  base::Result<Loaded<workConfig>> Load(const Env& env) const { return loadWorkConfig(MapLookup(env), Account); }

  testing::TempDir tmp_;
  std::string root_, home_;
};

TEST_F(WorkConfigTest, OffNamesExactlyTheMissingVariables) {
  struct Case {
    Env env;
    std::string reason;
  };
  // These environments also lack HOME and DOVREL_ENTRY_URL, which would be errors once the feature
  // is on; getting a reason instead shows that the missing variables are checked first. Names come
  // in a fixed order, the root is named as a pair, and a root of blanks counts as missing.
  const Case cases[] = {
      {{}, "work copies disabled: LUMBRANT_ROOT (or TEAM_ROOT), DOVREL_SERVICE_KEY, DOVREL_WORKSPACE_SLUG not set"},
      {{{"TEAM_ROOT", root_}, {"DOVREL_SERVICE_KEY", "k"}}, "work copies disabled: DOVREL_WORKSPACE_SLUG not set"},
      {{{"LUMBRANT_ROOT", "  "}, {"DOVREL_SERVICE_KEY", "k"}, {"DOVREL_WORKSPACE_SLUG", "s"}},
       "work copies disabled: LUMBRANT_ROOT (or TEAM_ROOT) not set"},
      {{{"LUMBRANT_ROOT", root_}, {"DOVREL_WORKSPACE_SLUG", "s"}}, "work copies disabled: DOVREL_SERVICE_KEY not set"},
  };
  for (const Case& c : cases) {
    auto got = Load(c.env);
    // Off is a success without settings, so the result must hold a value before its reason can be
    // read.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->settings.has_value());
    EXPECT_EQ(got->reason, c.reason);
  }
}

// Each bad value ends loading with a message that names its variable and quotes the value.
TEST_F(WorkConfigTest, ErrorsNameTheVariable) {
  struct Case {
    Env change;  // applied over Minimal(); an empty value removes the variable
    std::string want;
  };
  const std::string missing = tmp_.path() + "/missing";
  const Case cases[] = {
      {{{"LUMBRANT_ROOT", "rel/root"}}, "LUMBRANT_ROOT \"rel/root\" must be an absolute path"},
      // With LUMBRANT_ROOT set, TEAM_ROOT is never read, even when LUMBRANT_ROOT is no directory.
      {{{"LUMBRANT_ROOT", missing + "/x/.."}, {"TEAM_ROOT", root_}}, "LUMBRANT_ROOT \"" + missing + "\" is not a directory"},
      {{{"LUMBRANT_ROOT", ""}, {"TEAM_ROOT", root_ + "/bin/lab"}}, "TEAM_ROOT \"" + root_ + "/bin/lab\" is not a directory"},
      {{{"DOVREL_OWNER", "main"}}, "DOVREL_OWNER \"main\" is not a short name (lowercase letters, digits, single hyphens, not main)"},
      {{{"DOVREL_OWNER", "Ann"}}, "DOVREL_OWNER \"Ann\" is not a short name (lowercase letters, digits, single hyphens, not main)"},
      {{{"HOME", ""}}, "HOME \".\" is not a directory"},
      {{{"HOME", "home"}}, "HOME \"home\" is not a directory"},
      {{{"HOME", missing}}, "HOME \"" + missing + "\" is not a directory"},
      {{{"DOVREL_ENTRY_URL", ""}}, "DOVREL_ENTRY_URL is required when the work-copy feature is configured"},
      {{{"DOVREL_ENTRY_URL", "ftp://h/"}}, "DOVREL_ENTRY_URL: \"ftp://h\" is not a valid http(s) URL"},
      {{{"DOVREL_PUBLIC_URL", "example.org"}}, "DOVREL_PUBLIC_URL: \"example.org\" is not a valid http(s) URL"},
      {{{"DOVREL_GITEA_URL", "http://"}}, "DOVREL_GITEA_URL: \"http:\" is not a valid http(s) URL"},
      {{{"DOVRELD_AUTOPUSH_INTERVAL", "500ms"}}, "DOVRELD_AUTOPUSH_INTERVAL \"500ms\" is not a duration of at least 1s"},
      {{{"DOVRELD_CLEANUP_INTERVAL", "1d"}}, "DOVRELD_CLEANUP_INTERVAL \"1d\" is not a duration of at least 1s"},
      {{{"DOVREL_GIT_DEADLINE", "0"}}, "DOVREL_GIT_DEADLINE \"0\" is not a duration of at least 1s"},
      {{{"DOVREL_OP_TIMEOUT", "30"}}, "DOVREL_OP_TIMEOUT \"30\" is not a duration of at least 1s"},
      {{{"DOVREL_GIT_PUSH_TIMEOUT", "0s"}}, "DOVREL_GIT_PUSH_TIMEOUT \"0s\" is not a duration of at least 1s"},
      {{{"DOVREL_RETENTION_DAYS", "0"}}, "DOVREL_RETENTION_DAYS \"0\" is not a positive number of days"},
      {{{"DOVREL_RETENTION_DAYS", "1.5"}}, "DOVREL_RETENTION_DAYS \"1.5\" is not a positive number of days"},
      {{{"DOVRELD_UPLOAD_SHARE", "0"}}, "DOVRELD_UPLOAD_SHARE \"0\" is not a positive number"},
      {{{"DOVREL_UNITS", "Proc"}}, "DOVREL_UNITS \"Proc\" must be systemd or proc"},
      {{{"DOVREL_UNITS", "proc"}, {"DOVREL_UNITS_DIR", "var/units"}}, "DOVREL_UNITS_DIR \"var/units\" must be an absolute path"},
      {{{"DOVREL_BIN_DIR", "bin"}}, "DOVREL_BIN_DIR \"bin\" must be an absolute path"},
      {{{"DOVREL_PUBLISH_INTERVAL", "500ms"}}, "DOVREL_PUBLISH_INTERVAL \"500ms\" is not 0 or a duration of at least 1s"},
      {{{"DOVREL_PUBLISH_INTERVAL", "-1s"}}, "DOVREL_PUBLISH_INTERVAL \"-1s\" is not 0 or a duration of at least 1s"},
      {{{"DOVRELD_SPACE_SWEEP", "soon"}}, "DOVRELD_SPACE_SWEEP \"soon\" is not 0 or a duration of at least 1s"},
  };
  for (const Case& c : cases) {
    Env env = Minimal();
    // An empty text is stored as such, not erased; the loader treats it like an unset variable.
    for (const auto& [k, v] : c.change) env[k] = v;
    auto got = Load(env);
    // Prints the expected message, which tells the cases of the table apart when one loads without
    // an error.
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(WorkConfigTest, OwnerFromTheAccountName) {
  Env env = Minimal();
  // env is captured by reference, so each call loads the environment as it is at that moment,
  // including the owner set further down.
  auto named = [&](std::string name) {
    return loadWorkConfig(MapLookup(env), [name] { return base::Result<std::string>(name); });
  };
  ASSERT_TRUE(named("Zhang San").has_value());
  EXPECT_EQ(named("Zhang San")->settings->Owner, "zhang-san");
  // A name without a single usable character converts to nothing, and the message points to the
  // variable that helps.
  EXPECT_EQ(named("张三").error().message(),
            "the account name \"张三\" gives no short name (lowercase letters, digits, single hyphens); set DOVREL_OWNER");
  auto unknown = loadWorkConfig(MapLookup(env), [] { return base::Result<std::string>(base::Fail("unknown user id 4242")); });
  EXPECT_EQ(unknown.error().message(), "DOVREL_OWNER is not set and the account name is unknown: unknown user id 4242");
  // The same account name that failed above now does no harm, because a configured owner is used
  // first.
  env["DOVREL_OWNER"] = "ann";
  EXPECT_EQ(named("张三")->settings->Owner, "ann");
}

TEST_F(WorkConfigTest, DefaultsAndDerivedValues) {
  Env env = Minimal();
  // The surplus slashes here and in the entry URL must vanish from each value derived from them,
  // or the paths and URLs below would contain "//".
  env["LUMBRANT_ROOT"] = root_ + "//";
  env["DOVREL_ENTRY_URL"] = "http://127.0.0.1:8080/";
  auto got = Load(env);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const workConfig& w = *got->settings;
  EXPECT_EQ(w.TeamRoot, root_);
  EXPECT_EQ(w.Owner, "zhang-san");
  EXPECT_EQ(w.GiteaTokenFile, root_ + "/etc/gitea-token");
  EXPECT_EQ(w.EntryURL, "http://127.0.0.1:8080");
  EXPECT_EQ(w.PublicURL, "http://127.0.0.1:8080");
  EXPECT_EQ(w.GiteaURL, "http://127.0.0.1:8080/gitea");
  EXPECT_EQ(w.CloneBase, w.GiteaURL);
  EXPECT_EQ(w.GiteaWebURL, "/gitea");
  // Public and entry URL are the same here, so their origin is listed once.
  EXPECT_EQ(w.AllowedOrigins, std::vector<std::string>{"http://127.0.0.1:8080"});
  EXPECT_EQ(w.AutopushInterval, 5min);
  EXPECT_EQ(w.CleanupInterval, 1h);
  EXPECT_EQ(w.GitDeadline, 60s);
  EXPECT_EQ(w.OpTimeout, 30min);
  EXPECT_EQ(w.PushTimeout, 2h);
  EXPECT_EQ(w.Retention(), 14 * 24h);
  EXPECT_EQ(w.Units.Lab, root_ + "/bin/lab");
  EXPECT_FALSE(w.Units.Proc.has_value());
  EXPECT_EQ(w.Publish.BinDir, root_ + "/bin");
  EXPECT_EQ(w.Publish.Interval, 30s);
  EXPECT_EQ(w.Space.Sweep, 60s);
  EXPECT_EQ(w.Space.TokenFile, w.GiteaTokenFile);
  EXPECT_EQ(w.Space.Name, "zhang-san");
  // The host comes from the Gitea URL, which defaults to the entry URL with "/gitea"; its port
  // 8080 is dropped.
  EXPECT_EQ(w.Space.Email, "zhang-san@noreply.127.0.0.1");
}

TEST_F(WorkConfigTest, PublicAddresses) {
  Env env = Minimal();
  // Only the public address changes. Gitea keeps its default under the entry URL, so a link has to
  // be carried from one base to the other.
  env["DOVREL_PUBLIC_URL"] = "https://192.0.2.10";
  // The smallest period accepted, the bound that "500ms" misses in the error cases.
  env["DOVRELD_AUTOPUSH_INTERVAL"] = "1s";
  env["DOVREL_GIT_DEADLINE"] = "2s";
  env["DOVREL_OP_TIMEOUT"] = "5m";
  env["DOVREL_GIT_PUSH_TIMEOUT"] = "10m";
  // Zero is accepted with a unit here and without one in the next line, and switches the job off.
  env["DOVREL_PUBLISH_INTERVAL"] = "0s";
  env["DOVRELD_SPACE_SWEEP"] = "0";
  env["DOVREL_UNITS"] = "proc";
  auto got = Load(env);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const workConfig& w = *got->settings;
  EXPECT_EQ(w.AllowedOrigins, (std::vector<std::string>{"http://127.0.0.1:8080", "https://192.0.2.10"}));
  // Cutting GiteaURL leaves "/ann/demo/branches", and the public URL with "/gitea" goes in front.
  EXPECT_EQ(w.PublicGiteaLink("http://127.0.0.1:8080/gitea/ann/demo/branches"), "https://192.0.2.10/gitea/ann/demo/branches");
  EXPECT_EQ(w.PublicGiteaLink("http://127.0.0.1:8080/other/x"), "http://127.0.0.1:8080/other/x");
  // Shares the letters of "/gitea" but not the path segment, so it is left alone.
  EXPECT_EQ(w.PublicGiteaLink("http://127.0.0.1:8080/giteax"), "http://127.0.0.1:8080/giteax");
  EXPECT_EQ(w.AutopushInterval, 1s);
  EXPECT_EQ(w.GitDeadline, 2s);
  EXPECT_EQ(w.OpTimeout, 5min);
  EXPECT_EQ(w.PushTimeout, 10min);
  EXPECT_EQ(w.Publish.Interval, base::Duration::zero());
  EXPECT_EQ(w.Space.Sweep, base::Duration::zero());
  ASSERT_TRUE(w.Units.Proc.has_value());
  // DOVREL_UNITS_DIR is unset, so the directory falls back to one under the team root.
  EXPECT_EQ(w.Units.Proc->Dir, root_ + "/var/units");
  EXPECT_EQ(w.Units.Proc->Supervisor, root_ + "/bin/lab");

  // Gitea under the public URL only; then outside both, where links stay as they are.
  env["DOVREL_GITEA_URL"] = "https://192.0.2.10/gitea/";
  // The entry URL no longer matches, so the path comes from the public URL; the trailing slash is
  // gone before the comparison.
  EXPECT_EQ(Load(env)->settings->GiteaWebURL, "/gitea");
  env["DOVREL_GITEA_URL"] = "https://git.example.org";
  // Copied on purpose: the settings live inside the temporary that Load returns, and a reference
  // to them would dangle after this line.
  const workConfig outside = *Load(env)->settings;
  EXPECT_EQ(outside.GiteaWebURL, "https://git.example.org");
  EXPECT_EQ(outside.PublicGiteaLink("https://git.example.org/ann/demo"), "https://git.example.org/ann/demo");
  EXPECT_EQ(outside.Space.Email, "zhang-san@noreply.git.example.org");
}

TEST_F(WorkConfigTest, AllowedOriginsAsGiven) {
  Env env = Minimal();
  // Covers blanks around entries, empty entries, capitals, a trailing slash and a duplicate. The
  // duplicate stays in the result, unlike in the derived list.
  env["DOVRELD_ALLOWED_ORIGINS"] = " HTTPS://Lab.Example.org/ ,, http://127.0.0.1:8080,http://127.0.0.1:8080 ";
  EXPECT_EQ(Load(env)->settings->AllowedOrigins,
            (std::vector<std::string>{"https://lab.example.org", "http://127.0.0.1:8080", "http://127.0.0.1:8080"}));
  // The text is not empty, so the derived origins are not used although no entry remains.
  env["DOVRELD_ALLOWED_ORIGINS"] = " , ,";
  EXPECT_TRUE(Load(env)->settings->AllowedOrigins.empty());
}

TEST_F(WorkConfigTest, StartupLine) {
  Env env = Minimal();
  env["DOVREL_OWNER"] = "ann";
  testing::CapturedLog log;
  logWorkConfig(log.log(), Load(env).value());
  // An empty environment is enough for the line that gives the reason.
  logWorkConfig(log.log(), Load({}).value());
  // Whole lines are compared, so a field added to the start-up line, the service key included,
  // would fail here. Durations print with their smaller units: 5min as 5m0s and 1h as 1h0m0s.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"work copies enabled\" root=" + root_ + " owner=ann home=" + home_ +
                    " workspace=lab public=http://127.0.0.1:8080 gitea=http://127.0.0.1:8080/gitea autopush=5m0s "
                    "cleanup=1h0m0s retention_days=14",
                "level=INFO msg=\"work copies disabled: LUMBRANT_ROOT (or TEAM_ROOT), DOVREL_SERVICE_KEY, "
                "DOVREL_WORKSPACE_SLUG not set\"",
            }));
}

TEST(DefaultDocsEmail, HostWithoutPort) {
  // The brackets of the IPv6 host go together with the port. The last case has no host to find and
  // falls back to localhost.
  EXPECT_EQ(defaultDocsEmail("ann", "http://[::1]:3000/gitea"), "ann@noreply.::1");
  EXPECT_EQ(defaultDocsEmail("ann", "http://git.example.org:3000"), "ann@noreply.git.example.org");
  EXPECT_EQ(defaultDocsEmail("ann", "not a url"), "ann@noreply.localhost");
}

}  // namespace
}  // namespace dovrel::dovreld
