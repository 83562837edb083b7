// Tests of an install's checks and preparation: the release's files, PostgreSQL, the data tree,
// the secrets and Gitea's configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "selfhost/internal/product/product.h"
#include "selfhost/internal/product/product_testing.h"
#include "testkit/pgsql/pgsql.h"

namespace lumbrant::product {
namespace {

using testing::ModeOf;
using testing::Put;
using testing::Read;
using testing::Script;
using testing::TempDir;

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes asked for pass through the creation mask; fix it so the results are known.
    old_mask_ = ::umask(022);
    layout_ = Layout{.Home = dir_ / "home", .Data = dir_ / "data", .Run = dir_ / "run"};
    testing::MakeRelease(layout_.Home);
    config_.port = 18080;
    env_ = Environ({{"USER", "someone"}, {"HOME", dir_ / "user"}});
  }
  // The mask belongs to the whole process, so it must be put back for the tests that follow.
  void TearDown() override { ::umask(old_mask_); }

  // Returns the path of a secret's file, not its content.
  std::string secret(std::string_view name) { return layout_.Sys({"secrets", name}); }

  TempDir dir_;
  Layout layout_;
  Config config_;
  Environ env_;
  mode_t old_mask_ = 0;
};

// Starts from a complete release and breaks it file by file.
TEST_F(PrepareTest, MissingListsWhatIsNotARegularFile) {
  EXPECT_TRUE(layout_.Missing().empty());

  ASSERT_TRUE(base::Remove(layout_.Home + "/frp/frpc"));
  EXPECT_EQ(layout_.Missing(), std::vector<std::string>{layout_.Home + "/frp/frpc"});

  // A link to a regular file is present; a directory or a dangling link is not.
  ASSERT_TRUE(base::Remove(layout_.Home + "/bin/lab"));
  ASSERT_TRUE(base::Mkdir(layout_.Home + "/bin/lab", 0755));
  ASSERT_TRUE(base::Remove(layout_.Home + "/bin/migrate"));
  // The link's target is relative to bin/, so it leads to bin/server and migrate counts as
  // present.
  ASSERT_EQ(::symlink("server", (layout_.Home + "/bin/migrate").c_str()), 0);
  ASSERT_TRUE(base::Remove(layout_.Home + "/gitea/gitea"));
  ASSERT_EQ(::symlink("nowhere", (layout_.Home + "/gitea/gitea").c_str()), 0);
  // The order is the fixed one of Missing, not the order of the damage: frpc was removed first but
  // comes last.
  EXPECT_EQ(layout_.Missing(), (std::vector<std::string>{layout_.Home + "/bin/lab", layout_.Home + "/gitea/gitea",
                                                         layout_.Home + "/frp/frpc"}));
}

TEST_F(PrepareTest, PrepareMakesTheDataTreeWithItsModes) {
  ASSERT_TRUE(layout_.Prepare(env_, config_));

  EXPECT_EQ(ModeOf(layout_.Run), 0700);
  EXPECT_EQ(ModeOf(layout_.Data), 0755);
  EXPECT_EQ(ModeOf(layout_.Data + "/projects"), 0755);
  for (auto dir : {"", "secrets", "log", "pids", "units", "uploads", "agents", "gitea", "gitea/custom/conf",
                   "gitea/data", "gitea/repositories", "gitea/secrets"}) {
    // Prepare never names "gitea" itself; it appears as the parent of gitea/custom/conf and must
    // be just as private.
    EXPECT_EQ(ModeOf(layout_.Sys({dir})), 0700) << dir;
  }
  // Nothing else of the team root, and no database directory yet.
  EXPECT_EQ(*base::ReadDirNames(layout_.Data), (std::vector<std::string>{".system", "projects"}));
  // The database directory must not exist yet, not even empty.
  EXPECT_FALSE(base::Stat(layout_.Sys({"pg"})));

  for (auto name : {"jwt", "dovrel-service-key"}) {
    std::string text = Read(secret(name));
    // 64 hex digits and a newline make 65 bytes, so the first character that isn't a hex digit
    // stands at index 64.
    EXPECT_EQ(text.size(), 65u) << name;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u) << name;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ModeOf(secret(name)), 0600);
  }
  // Prepare leaves the entry key to RotateEntryKey, which the start calls on its own.
  EXPECT_FALSE(base::Stat(secret("entry-key")));

  std::string ini = layout_.Sys({"gitea/custom/conf/app.ini"});
  EXPECT_EQ(ModeOf(ini), 0600);
  // Comparing the whole file covers both spellings of a variable, $NAME and ${NAME}, and the NOTE
  // line shows that a "$" without a name survives.
  EXPECT_EQ(Read(ini), "RUN_USER = " + UserName(env_) + "\n" +
                           "WORK_PATH = " + layout_.Data + "/.system/gitea\n" +
                           "[server]\n"
                           "PROTOCOL = http+unix\n"
                           "HTTP_ADDR = " + layout_.Run + "/gitea.sock\n" +
                           "UNIX_SOCKET_PERMISSION = 600\n"
                           "ROOT_URL = http://127.0.0.1:18080/gitea/\n"
                           "DOMAIN = 127.0.0.1\n"
                           "[webhook]\n"
                           "ALLOWED_HOST_LIST = 127.0.0.1\n"
                           "[security]\n"
                           "INTERNAL_TOKEN_URI = file:" + layout_.Data + "/.system/gitea/secrets/internal_token\n" +
                           "NOTE = costs 5$ or $ more\n");

  // Gitea's secrets as it printed them, without the blanks and without a newline.
  for (auto [file, name] : {std::pair{"internal_token", "INTERNAL_TOKEN"}, {"secret_key", "SECRET_KEY"},
                            {"jwt_secret", "JWT_SECRET"}}) {
    std::string path = layout_.Sys({"gitea/secrets", file});
    EXPECT_EQ(Read(path), std::string("secret-of-") + name);
    EXPECT_EQ(ModeOf(path), 0600);
  }
  EXPECT_EQ(Read(layout_.Home + "/gitea-calls"),
            "generate secret INTERNAL_TOKEN\ngenerate secret SECRET_KEY\ngenerate secret JWT_SECRET\n");
}

// Runs Prepare twice with changes in between, to tell apart what lasts, what is repaired and what
// is rewritten.
TEST_F(PrepareTest, PrepareAgainKeepsWhatIsMadeAndFollowsThePort) {
  ASSERT_TRUE(layout_.Prepare(env_, config_));
  std::string jwt = Read(secret("jwt"));
  std::string service = Read(secret("dovrel-service-key"));
  // A directory made earlier keeps the mode the owner gave it; the socket directory does not.
  ASSERT_EQ(::chmod(layout_.Data.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(layout_.Run.c_str(), 0755), 0);
  // A Gitea secret that went missing is made anew; the others are kept.
  ASSERT_TRUE(base::Remove(layout_.Sys({"gitea/secrets/secret_key"})));
  // The new port has to show up in app.ini, though the secrets around it stay the same.
  config_.port = 18090;

  ASSERT_TRUE(layout_.Prepare(env_, config_));
  EXPECT_EQ(Read(secret("jwt")), jwt);
  EXPECT_EQ(Read(secret("dovrel-service-key")), service);
  EXPECT_EQ(ModeOf(layout_.Data), 0750);
  EXPECT_EQ(ModeOf(layout_.Run), 0700);
  EXPECT_NE(Read(layout_.Sys({"gitea/custom/conf/app.ini"})).find("ROOT_URL = http://127.0.0.1:18090/gitea/\n"),
            std::string::npos);
  // The log spans both runs: three calls from the first, then a single one for the secret that was
  // removed.
  EXPECT_EQ(Read(layout_.Home + "/gitea-calls"),
            "generate secret INTERNAL_TOKEN\ngenerate secret SECRET_KEY\ngenerate secret JWT_SECRET\n"
            "generate secret SECRET_KEY\n");
}

TEST_F(PrepareTest, PrepareRefusesAnUnknownTemplateVariableAndKeepsTheOldFile) {
  ASSERT_TRUE(layout_.Prepare(env_, config_));
  std::string ini = layout_.Sys({"gitea/custom/conf/app.ini"});
  std::string before = Read(ini);
  // GITEA_USER is known and GITEA_HOME is not. The unknown one is written without braces here, yet
  // the message shows it with them, because expand writes it back that way.
  Put(layout_.Home + "/share/gitea-app.ini.tmpl", "A = ${GITEA_USER}\nB = $GITEA_HOME/custom/conf and more text\n");

  auto s = layout_.Prepare(env_, config_);
  ASSERT_FALSE(s);
  // The quote holds 30 characters from the "${" on: 13 for the name with its braces, 12 for
  // "/custom/conf" and 5 for " and ".
  EXPECT_EQ(s.error().message(), "gitea template: unknown variable near \"${GITEA_HOME}/custom/conf and \"");
  // The first run's file must survive byte for byte, since the refusal comes before the write.
  EXPECT_EQ(Read(ini), before);
}

// Covers two ways to fail: a nonzero exit, and a clean exit that prints only blanks. The first
// stored nothing, so the second run asks for INTERNAL_TOKEN again.
TEST_F(PrepareTest, PrepareFailsWhenGiteaCannotMakeASecret) {
  Script(layout_.Home + "/gitea/gitea", "exit 4\n");
  auto s = layout_.Prepare(env_, config_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gitea generate secret INTERNAL_TOKEN: exit status 4");

  Script(layout_.Home + "/gitea/gitea", "echo '   '\n");
  s = layout_.Prepare(env_, config_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gitea generate secret INTERNAL_TOKEN: no output");
  // No file may be left behind, or the next start would take it for a finished secret.
  EXPECT_FALSE(base::Stat(layout_.Sys({"gitea/secrets/internal_token"})));
}

TEST_F(PrepareTest, PrepareStopsAtASocketDirectoryItCannotTrust) {
  // A directory of another account: made by root for "nobody", or an existing one of root.
  std::string foreign = "/";
  // Root owns "/", so for root it would not be foreign. Root can change owners, though, and makes
  // a directory for account 65534 instead.
  if (::getuid() == 0) {
    foreign = dir_ / "foreign";
    ASSERT_TRUE(base::Mkdir(foreign, 0700));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  layout_.Run = foreign;
  auto s = layout_.Prepare(env_, config_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), foreign + " belongs to another account");
  // The missing data root shows that the socket directory is checked before anything else is made.
  EXPECT_FALSE(base::Stat(layout_.Data));

  ASSERT_TRUE(base::Mkdir(dir_ / "real", 0700));
  // The target belongs to this account and has mode 0700, so being a link is the only reason left
  // to refuse it.
  ASSERT_EQ(::symlink("real", (dir_ / "link").c_str()), 0);
  layout_.Run = dir_ / "link";
  s = layout_.Prepare(env_, config_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), layout_.Run + " is not a directory");
  EXPECT_FALSE(base::Stat(layout_.Data));
}

// Surrounding blanks don't count as damage: the value is returned trimmed while the file stays
// exactly as it was.
TEST_F(PrepareTest, SecretKeepsAGoodValueAndReplacesABlankOne) {
  std::string digits(64, 'a');
  Put(secret("jwt"), "\n  " + digits + "  \n\n", 0600);
  auto v = layout_.Secret("jwt");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, digits);
  EXPECT_EQ(Read(secret("jwt")), "\n  " + digits + "  \n\n");

  // The blank file starts with mode 0644 to show that the replacement gets 0600 and doesn't take
  // over the old mode.
  Put(secret("jwt"), " \n\t\n", 0644);
  v = layout_.Secret("jwt");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 64u);
  EXPECT_EQ(Read(secret("jwt")), *v + "\n");
  EXPECT_EQ(ModeOf(secret("jwt")), 0600);
}

TEST_F(PrepareTest, SecretThatCannotBeReadIsAnErrorNotANewValue) {
  // A directory in the file's place makes the read fail with something other than "not found",
  // which must not lead to a new value.
  ASSERT_TRUE(base::MkdirAll(secret("dovrel-service-key"), 0700));
  auto v = layout_.Secret("dovrel-service-key");
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Stat(secret("dovrel-service-key")));
  // No temporary file next to it either, so no write was begun.
  EXPECT_FALSE(base::Stat(secret("dovrel-service-key") + ".tmp"));
}

// Plays two starts in a row, each with Prepare followed by RotateEntryKey, the order in which the
// secrets directory exists before the key is written.
TEST_F(PrepareTest, EveryStartGetsANewEntryKeyAndKeepsTheLastingSecrets) {
  std::vector<std::string> entry, jwt, service;
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(layout_.Prepare(env_, config_));
    auto key = layout_.RotateEntryKey();
    ASSERT_TRUE(key);
    entry.push_back(*key);
    jwt.push_back(*layout_.Secret("jwt"));
    service.push_back(*layout_.Secret("dovrel-service-key"));
    EXPECT_EQ(Read(secret("entry-key")), *key + "\n");
  }
  EXPECT_NE(entry[0], entry[1]);
  EXPECT_EQ(jwt[0], jwt[1]);
  EXPECT_EQ(service[0], service[1]);
  // The two lasting secrets are generated separately and must not share a value.
  EXPECT_NE(jwt[0], service[0]);
}

// CheckPostgres runs the real PostgreSQL of the machine as the packaged one.
class PostgresTest : public PrepareTest {
 protected:
  void SetUp() override {
    PrepareTest::SetUp();
    bin_ = testkit::pgsql::BinDir();
    // A skip in SetUp also keeps the test's body from running, so the members below are set
    // whenever a body runs.
    if (bin_.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    postgres_ = layout_.Home + "/pgsql/bin/postgres";
    ASSERT_TRUE(base::Remove(postgres_));
    ASSERT_EQ(::symlink((bin_ + "/postgres").c_str(), postgres_.c_str()), 0);
    // The version is read from the path: "/usr/lib/postgresql/16/bin" gives "16".
    major_ = base::Base(base::Dir(bin_));  // /usr/lib/postgresql/<major>/bin
  }

  std::string bin_, postgres_, major_;
};

TEST_F(PostgresTest, DatabaseMustBeOfThePackagedMajorVersion) {
  // No PG_VERSION file exists at this point, so only the program's own answer is checked.
  EXPECT_TRUE(layout_.CheckPostgres()) << "no database yet";

  std::string pg = layout_.Sys({"pg"});
  Put(pg + "/PG_VERSION", major_ + "\n");
  EXPECT_TRUE(layout_.CheckPostgres());

  // One major version less is enough for a refusal, and the message must name both versions.
  std::string older = std::to_string(std::stoi(major_) - 1);
  Put(pg + "/PG_VERSION", older + "\n");
  auto s = layout_.CheckPostgres();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "数据库目录 " + pg + " 是 PostgreSQL " + older + " 建的，包里的是 PostgreSQL " + major_ +
                "，起不来；lumbrant 不会自动改动数据。\n  换回 PostgreSQL " + older +
                " 的包，或者用旧版本导出（pg_dumpall）后删掉这个目录、用新包重建再导入。");
}

// Shell scripts play the packaged program here, so no real PostgreSQL is needed.
TEST_F(PrepareTest, PostgresThatDoesNotRunOrAnswerIsExplained) {
  std::string postgres = layout_.Home + "/pgsql/bin/postgres";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"echo \"postgres: /lib/libc.so.6: version \\`GLIBC_2.34' not found\" >&2\necho second line >&2\nexit 1\n",
       "这台机器的 glibc 太旧，包里的 PostgreSQL 起不来：要 glibc ≥ 2.34（Ubuntu 22.04+、Debian 12、RHEL 9 及以上）。\n"
       "  postgres: /lib/libc.so.6: version `GLIBC_2.34' not found"},
      {"echo '  broken  '\nexit 2\n", "包里的 PostgreSQL 不能运行：exit status 2 broken"},
      {"echo 'postgres (PostgreSQL) unknown'\necho '(PostgreSQL) none'\n",
       "看不懂 postgres --version 的回答：postgres (PostgreSQL) unknown"},
      // Only PATH and the package's library directory reach it.
      {"[ \"$PATH|$LD_LIBRARY_PATH|$HOME\" = \"/usr/bin:/bin|" + layout_.Home + "/pgsql/lib|\" ] || exit 9\n"
       "echo 'postgres (PostgreSQL) 99.1'\n",
       ""},
  };
  for (const auto& c : cases) {
    Script(postgres, c.body);
    auto s = layout_.CheckPostgres();
    // An empty expected message stands for success. The first case prints two lines, but only the
    // first may reach the user.
    EXPECT_EQ(s ? "" : s.error().message(), c.message);
  }
  ASSERT_TRUE(base::Remove(postgres));
  auto s = layout_.CheckPostgres();
  ASSERT_FALSE(s);
  // With the program gone the rest of the message is the system's own wording, so only the
  // beginning is compared.
  EXPECT_TRUE(s.error().message().starts_with("包里的 PostgreSQL 不能运行：")) << s.error().message();
}

}  // namespace
}  // namespace lumbrant::product
