// Tests of the settings file and the path rules: install home, data root, account sites, socket
// directory, private directories and files, the Claude Code program and the entry's origins.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "selfhost/internal/product/config.h"
#include "selfhost/internal/product/product_testing.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::product {
namespace {

using testing::ModeOf;
using testing::Put;
using testing::Read;
using testing::TempDir;

TEST(ConfigTest, SavedWholeInKeyOrderWithEmptyOptionalKeysLeftOut) {
  TempDir dir;
  std::string path = dir / "home/config.json";
  // The port is left at zero to show that it is written all the same, while lan, tier and the
  // other optional keys disappear.
  Config c{.name = "box", .data = "/srv/data", .site = "https://account.example", .workspace = "lumbrant"};
  ASSERT_TRUE(SaveConfig(path, c));
  EXPECT_EQ(Read(path),
            "{\n  \"name\": \"box\",\n  \"data\": \"/srv/data\",\n  \"port\": 0,\n"
            "  \"site\": \"https://account.example\",\n  \"workspace\": \"lumbrant\"\n}\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir / "home"), 0700);
  // The temporary file has been renamed, not copied, so nothing may remain under its name.
  EXPECT_FALSE(base::Stat(path + ".tmp"));

  c.port = 18080;
  c.lan = true;
  c.lan_ips = {"192.168.1.2"};
  c.tier = "B";
  c.remote = true;
  c.remote_url = "https://m.relay.example";
  // One relay without a region and one with it, so that the omission rule is tested inside a list
  // element as well.
  c.remote_relays = {{.name = "a", .url = "https://m.relay.example"}, {.name = "b", .region = "eu", .url = "u"}};
  c.entry_origins = {"https://app.example"};
  c.telemetry_off = true;
  ASSERT_TRUE(SaveConfig(path, c));
  auto back = LoadConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // In the text of relay a, "url" must follow "name" directly, which proves that its empty region
  // was left out rather than written as "".
  EXPECT_NE(Read(path).find("\"remote_relays\": [\n    {\n      \"name\": \"a\",\n      \"url\""), std::string::npos);
}

TEST(ConfigTest, LoadTellsMissingFromDamaged) {
  TempDir dir;
  auto missing = LoadConfig(dir / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));

  // An empty file exists but is not JSON. It must not look like a missing one, or a caller could
  // take damaged settings for a first start.
  Put(dir / "config.json", "");
  auto empty = LoadConfig(dir / "config.json");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().Is(base::kNotExist));
  EXPECT_EQ(empty.error().message(), dir / "config.json" + ": unexpected end of JSON input");

  // Unknown keys (from a newer lumbrant) are ignored.
  Put(dir / "config.json", R"({"port": 18090, "future": {"x": 1}})");
  auto later = LoadConfig(dir / "config.json");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->port, 18090);
}

TEST(ConfigTest, InstallHome) {
  TempDir dir;
  // An install whose bin/ holds lumbrantd, and a folder of programs that does not.
  Put(dir / "inst/bin/lumbrant", "", 0755);
  Put(dir / "inst/bin/lumbrantd", "", 0755);
  Put(dir / "loose/bin/lumbrant", "", 0755);
  ASSERT_TRUE(base::MkdirAll(dir / "links", 0755));
  // The link's own directory is not called bin and holds no lumbrantd, so the install is found
  // only if the link is resolved first.
  ASSERT_EQ(::symlink((dir / "inst/bin/lumbrant").c_str(), (dir / "links/lumbrant").c_str()), 0);
  Environ env({{"HOME", "/home/owner"}});
  // Cleaning joins the double slash, cancels "x/.." and drops the last slash, which leaves
  // "rel/home". The path stays relative.
  Environ set({{"HOME", "/home/owner"}, {"LUMBRANT_HOME", "rel//x/../home/"}});

  // The variable wins even though the program given here would lead to a complete install.
  EXPECT_EQ(DefaultHome(set, dir / "links/lumbrant"), "rel/home");
  EXPECT_EQ(DefaultHome(env, dir / "links/lumbrant"), dir / "inst");
  EXPECT_EQ(DefaultHome(env, dir / "loose/bin/lumbrant"), "/home/owner/.lumbrant");
  EXPECT_EQ(DefaultHome(env, ""), "/home/owner/.lumbrant");
}

TEST(ConfigTest, DataRoot) {
  EXPECT_EQ(DefaultData(Environ({{"HOME", "/home/owner"}, {"LUMBRANT_ROOT", "/srv//team/"}})), "/srv/team");
  // A variable set to nothing counts as unset here, unlike LUMBRANT_ENTRY_ORIGINS, where the two
  // differ.
  EXPECT_EQ(DefaultData(Environ({{"HOME", "/home/owner"}, {"LUMBRANT_ROOT", ""}})), "/home/owner/lumbrant");
}

TEST(ConfigTest, LegacySites) {
  const std::string def = version::DefaultSite();
  Environ none;
  EXPECT_EQ(LegacyTarget(none, version::FormerSite() + "/"), def);
  // The default site is a target and not a former site, so it has no replacement of its own.
  EXPECT_EQ(LegacyTarget(none, def), std::nullopt);

  // The entries cover one rule each: blanks around both sides and an empty new side, an empty old
  // side that is dropped, an old site given twice with the later target winning, an entry without
  // "=", and a new target for the built-in former site.
  Environ env({{"LUMBRANT_LEGACY_SITES",
                " https://old.example/ =  ,=https://x.example, https://older.example//= https://new.example/ ,"
                "noequals.example,https://older.example=https://newer.example," + version::FormerSite() +
                    "=https://own.example"}});
  auto sites = LegacySites(env);
  EXPECT_EQ(sites, (std::map<std::string, std::string>{{"https://old.example", def},
                                                       {"https://older.example", "https://newer.example"},
                                                       {"noequals.example", def},
                                                       {version::FormerSite(), "https://own.example"}}));
  EXPECT_EQ(LegacyTarget(env, "https://old.example/"), def);
  EXPECT_EQ(LegacyTarget(env, "https://OLD.example"), std::nullopt) << "looked up exactly";
}

TEST(ConfigTest, EntryOrigins) {
  EXPECT_EQ(EntryOriginsFromEnv(Environ()), (std::pair<std::vector<std::string>, bool>{{}, false}));
  EXPECT_EQ(EntryOriginsFromEnv(Environ({{"LUMBRANT_ENTRY_ORIGINS", ""}})),
            (std::pair<std::vector<std::string>, bool>{{}, true}));
  // The second piece is empty and the third loses its blank and both slashes. The last, "a", is
  // kept although it has no scheme, since pieces are trimmed but not checked.
  EXPECT_EQ(EntryOriginsFromEnv(Environ({{"LUMBRANT_ENTRY_ORIGINS", " https://a.example/ ,, https://b.example// ,a"}})),
            (std::pair<std::vector<std::string>, bool>{{"https://a.example", "https://b.example", "a"}, true}));
}

TEST(ConfigTest, SocketDirectory) {
  const std::string uid = std::to_string(::getuid());
  // TMPDIR is set but empty, so the call without tier A must fall back to /tmp. XDG_RUNTIME_DIR
  // counts only when the second argument is true.
  Environ xdg({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", ""}});
  EXPECT_EQ(*RunDir(xdg, true), "/run/user/1000/lumbrant");
  EXPECT_EQ(*RunDir(xdg, false), "/tmp/lumbrant-" + uid);
  EXPECT_EQ(*RunDir(Environ({{"TMPDIR", "/var/tmp/"}}), true), "/var/tmp/lumbrant-" + uid);

  // At most 47 bytes: a TMPDIR one byte longer than fits is refused, with no other choice.
  const std::string leaf = "/lumbrant-" + uid;
  // The filler brings the whole path to exactly 47 bytes. With user id 1000 the leaf takes 14, so
  // 32 letters and the leading slash make 33, and 33 + 14 = 47.
  std::string fits = "/" + std::string(47 - leaf.size() - 1, 't');
  EXPECT_EQ(*RunDir(Environ({{"TMPDIR", fits}}), false), fits + leaf);
  // One more letter gives 48 bytes. XDG_RUNTIME_DIR would offer a shorter path, but it is not
  // tried for this tier.
  auto refused = RunDir(Environ({{"TMPDIR", fits + "t"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "socket directory " + fits + "t" + leaf + " is too long");
}

TEST(ConfigTest, PrivateDirectory) {
  TempDir dir;
  ASSERT_TRUE(EnsurePrivateDir(dir / "a/b"));
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700);
  // The directory now exists with a wider mode, so the second call must narrow it again and not
  // only set the mode of directories it makes.
  ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(dir / "a/b"));
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700);

  // The link leads to a directory that has just passed every check, so being a link is the only
  // reason left to refuse it.
  ASSERT_EQ(::symlink("a/b", (dir / "link").c_str()), 0);
  auto s = EnsurePrivateDir(dir / "link");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), dir / "link" + " is not a directory");

  Put(dir / "file", "");
  EXPECT_FALSE(EnsurePrivateDir(dir / "file"));
}

TEST(ConfigTest, PrivateFileReplacesWhole) {
  TempDir dir;
  std::string path = dir / "x/y/secret";
  // The old content is longer than the new, so writing over it in place without cutting it would
  // leave a visible tail. Both old files are 0644, and neither mode may survive.
  Put(path, "old and longer", 0644);
  Put(path + ".tmp", "left over", 0644);
  ASSERT_TRUE(WritePrivate(path, "new"));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_FALSE(base::Stat(path + ".tmp"));

  // Two missing levels show that every parent made on the way gets 0700, not only the last.
  ASSERT_TRUE(WritePrivate(dir / "fresh/dir/file", "x"));
  EXPECT_EQ(ModeOf(dir / "fresh"), 0700);
  EXPECT_EQ(ModeOf(dir / "fresh/dir"), 0700);
}

TEST(ConfigTest, ClaudeCodeProgram) {
  TempDir dir;
  Put(dir / "first/claude", "", 0644);           // no execute bit: skipped
  ASSERT_TRUE(base::MkdirAll(dir / "second/claude", 0755));  // a directory: skipped
  Put(dir / "real/claude-1.0", "", 0755);
  ASSERT_TRUE(base::MkdirAll(dir / "third", 0755));
  ASSERT_EQ(::symlink((dir / "real/claude-1.0").c_str(), (dir / "third/claude").c_str()), 0);
  Put(dir / "home/.local/bin/claude", "", 0755);
  // The search has to pass a file that is not executable, a directory named claude and the empty
  // piece between the two colons before it reaches the link in third.
  const std::string path = dir / "first" + ":" + dir / "second" + "::" + dir / "third";

  // The result is the link's target, under its own file name, and the copy in the home directory
  // is not used while PATH has a match.
  EXPECT_EQ(ClaudeBin(Environ({{"PATH", path}, {"HOME", dir / "home"}})), dir / "real/claude-1.0");
  EXPECT_EQ(ClaudeBin(Environ({{"PATH", dir / "first"}, {"HOME", dir / "home"}})), dir / "home/.local/bin/claude");
  // No candidate on PATH passes and this home directory does not exist, so the answer is an empty
  // string rather than an error.
  EXPECT_EQ(ClaudeBin(Environ({{"PATH", dir / "first"}, {"HOME", dir / "nohome"}})), "");
}

}  // namespace
}  // namespace lumbrant::product
