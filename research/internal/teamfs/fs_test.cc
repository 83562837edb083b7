/*
 * Checks the reading side of FS (resolving, opening, listing, walking) against real folder trees
 * made on disk. The fixture builds a small area in a temporary folder; a test adds its own links
 * and files to it, opens the area and compares what FS answers with the tree it made. Some trees
 * are extended after the area was opened, since look-ups see the disk as it is at that moment. The
 * last two tests measure or limit file descriptors, so they depend on the state of the whole
 * process, not only on the tree.
 */
#include "research/internal/teamfs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/walk_testing.h"

namespace dovrel::teamfs {
namespace {

// The team root is a subfolder of the temporary folder, so a test can put things beside it that
// lie outside the area yet are still removed at the end.
class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "teamfs-*");
    ASSERT_TRUE(dir);
    tmp = *dir;
    root = tmp + "/root";
    // The depth of p/code/c matters: relative link targets in the tests count their ".." steps
    // from there, three of them reaching the projects folder.
    for (const char* d : {"projects/p/code/main/src", "projects/p/code/c/a/b", "projects/p/docs/x", "dvc/files/md5/ab",
                          "projects/q/chain"}) {
      ASSERT_TRUE(base::MkdirAll(root + "/" + d, 0755));
    }
    write("projects/p/docs/x/notes.md", "notes");
    // The six bytes and the single file in md5/ab are what later checks on size and Items count
    // on.
    write("dvc/files/md5/ab/cdef", "cached");
  }
  void TearDown() override { (void)base::RemoveAll(tmp); }

  // The parent folder must exist already, as a failed open goes unnoticed here. The temporary
  // stream closes at the end of the statement, so the text is in the file before the next step.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root + "/" + rel) << text; }
  // The target is stored as given and need not exist, while rel is taken below the team root. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  // EXPECT is used because ASSERT needs a function returning void; after a failure the caller gets
  // null.
  std::unique_ptr<FS> open(const std::string& teamRoot = "") {
    auto fs = FS::Open(teamRoot.empty() ? root : teamRoot);
    EXPECT_TRUE(fs) << fs.error().message();
    return fs ? std::move(*fs) : nullptr;
  }

  std::string tmp, root;
};

TEST_F(AreaTest, ResolveFollowsLinksOnlyInsideTheArea) {
  link("../../docs/x", "projects/p/code/c/docs");
  // From p/code/c three steps up reach the projects folder and the fourth would climb above it, so
  // this is refused even if something named x lay there.
  link("../../../../x", "projects/p/code/c/up");
  link(root + "/dvc/files", "projects/p/code/c/data");
  link("/etc", "projects/p/code/c/etc");
  // No .git exists in docs/x, so the expected kGitPath shows that the name itself is refused
  // before its absence could be reported.
  link("../../docs/x/.git/config", "projects/p/code/c/git");
  link("self", "projects/p/code/c/self");
  link(root + "/projects/q", "projects/p/code/c/abs");
  // A chain of 40 links ends at a file; one more link in front makes 41.
  write("projects/q/chain/f", "end");
  // l1 leads to l2 and so on until l40 leads to f, so starting at l1 follows exactly 40 links, the
  // limit, and starting at l0 follows 41.
  for (int i = 1; i <= 40; ++i) {
    link(i == 40 ? "f" : "l" + std::to_string(i + 1), "projects/q/chain/l" + std::to_string(i));
  }
  link("l1", "projects/q/chain/l0");
  auto fs = open();
  ASSERT_TRUE(fs);

  auto top = fs->Resolve("");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->rel, ".");
  EXPECT_FALSE(top->inCache);

  auto docs = fs->Resolve("p/code/c/docs/notes.md");
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(docs->rel, "p/docs/x/notes.md");
  EXPECT_FALSE(docs->inCache);

  auto data = fs->Stat("p/code/c/data/md5/ab/cdef");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(data->where.inCache);
  // The path is counted from the top of the cache, not from the projects folder or the link.
  EXPECT_EQ(data->where.rel, "files/md5/ab/cdef");
  EXPECT_EQ(data->info.st_size, 6);
  auto listed = fs->ReadDir("p/code/c/data/md5", 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].Items, 1);

  auto abs = fs->Resolve("p/code/c/abs/chain/f");
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_EQ(abs->rel, "q/chain/f");
  auto forty = fs->Resolve("q/chain/l1");
  ASSERT_TRUE(forty) << forty.error().message();
  EXPECT_EQ(forty->rel, "q/chain/f");

  // A name below a file counts as not existing, and "p/../q" is refused for its form although
  // projects/q exists.
  struct {
    std::string path;
    std::string_view code;
  } refused[] = {
      {"p/code/c/up", kOutside},          {"p/code/c/etc", kOutside},
      {"p/code/c/etc/passwd", kOutside},  {"p/code/c/git", kGitPath},
      {"p/code/c/self", kTooManyLinks},   {"q/chain/l0", kTooManyLinks},
      {"p/code/c/missing", base::kNotExist}, {"p/docs/x/notes.md/y", base::kNotExist},
      {"p/../q", kNotClean},
  };
  for (const auto& c : refused) {
    auto r = fs->Resolve(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Is(c.code)) << c.path << ": " << r.error().message();
  }

  EXPECT_EQ(*fs->LocalPath("p/code/c/docs"), root + "/projects/p/docs/x");
  EXPECT_EQ(*fs->LocalPath(""), root + "/projects");
  // The link resolves well, but LocalPath answers only for the projects tree.
  auto local = fs->LocalPath("p/code/c/data");
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().Is(kOutside));
}

TEST_F(AreaTest, LinksIntoTheCacheNeedOneAndSpellingsIncludeTheResolvedRoot) {
  // The team root is reached through a link; a link naming the real path is accepted too.
  ASSERT_EQ(::symlink(root.c_str(), (tmp + "/via").c_str()), 0);
  // The area is opened below as tmp/via, so this target spells the projects folder differently
  // from the path given to Open; the next link uses the given spelling.
  link(root + "/projects/p/docs", "projects/p/code/c/real");
  link(tmp + "/via/projects/p/docs", "projects/p/code/c/linked");
  link(tmp + "/via/dvc/files", "projects/p/code/c/data");
  auto fs = open(tmp + "/via");
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->Resolve("p/code/c/real/x")->rel, "p/docs/x");
  EXPECT_EQ(fs->Resolve("p/code/c/linked/x")->rel, "p/docs/x");
  EXPECT_TRUE(fs->Resolve("p/code/c/data")->inCache);

  ASSERT_TRUE(base::RemoveAll(root + "/dvc"));
  // The cache is looked for only when an area is opened, so its absence needs a second FS.
  auto noCache = open();
  ASSERT_TRUE(noCache);
  EXPECT_FALSE(noCache->hasCache());
  auto r = noCache->Resolve("p/code/c/data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kOutside));
}

TEST_F(AreaTest, OpenReadTakesRegularFilesOnly) {
  write("projects/p/code/c/f.txt", "0123456789");
  // A plain blocking open of a pipe for reading waits for a writer, so an OpenRead that did this
  // would hang here rather than fail.
  ASSERT_EQ(::mkfifo((root + "/projects/p/code/c/pipe").c_str(), 0644), 0);
  link("f.txt", "projects/p/code/c/lf");
  auto fs = open();
  auto f = fs->OpenRead("p/code/c/lf");
  ASSERT_TRUE(f) << f.error().message();
  char buf[16];
  EXPECT_EQ(::read(f->fd.get(), buf, sizeof buf), 10);
  EXPECT_TRUE(fs->OpenRead("p/code/c").error().Is(kIsDir));
  EXPECT_TRUE(fs->OpenRead("p/code/c/pipe").error().Is(kNotRegular));
  EXPECT_TRUE(fs->OpenRead("p/code/c/none").error().Is(base::kNotExist));

  // A second name of a file of the account outside the area is refused; a read-only file of the
  // data cache linked into a copy is served.
  const std::string secret = tmp + "/token";
  std::ofstream(secret) << "secret";
  ::chmod(secret.c_str(), 0600);
  // Both names now share one file with a link count of 2 and mode 0600, which makes it writable
  // with more than one name.
  ASSERT_EQ(::link(secret.c_str(), (root + "/projects/p/code/c/hard").c_str()), 0);
  EXPECT_TRUE(fs->OpenRead("p/code/c/hard").error().Is(kHardLinked));
  ::chmod((root + "/dvc/files/md5/ab/cdef").c_str(), 0444);
  // This file has two names as well; only its missing write permission sets it apart from the
  // refused one.
  ASSERT_EQ(::link((root + "/dvc/files/md5/ab/cdef").c_str(), (root + "/projects/p/code/c/data").c_str()), 0);
  EXPECT_TRUE(fs->OpenRead("p/code/c/data").has_value());

  struct stat st = f->info;
  // For a time of 5 s and 7 ns and ten bytes the tag would be "5000000007-10", quotes included.
  std::string want = "\"" + std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) + "-10\"";
  EXPECT_EQ(ETag(st), want);
  // The access time is left alone and the size stays 10, so only the modification time can change
  // the tag.
  timespec later[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/projects/p/code/c/f.txt").c_str(), later, 0), 0);
  auto again = fs->Stat("p/code/c/f.txt");
  EXPECT_NE(ETag(again->info), want);
  EXPECT_EQ(ETag(again->info), ETag(fs->Stat("p/code/c/lf")->info));
}

TEST_F(AreaTest, ReadDirOrdersCountsAndCaps) {
  const std::string d = "projects/p/code/c/list";
  // The .git folder must not count, so Items for "three" is 3 and not 4.
  ASSERT_TRUE(base::MkdirAll(root + "/" + d + "/three/.git", 0755));
  for (const char* f : {"a", "b", "c"}) write(d + "/three/" + f, "x");
  ASSERT_TRUE(base::MkdirAll(root + "/" + d + "/many", 0755));
  // Well past the cap, so that Items reads 1001 whatever the real number is.
  for (int i = 0; i < 5000; ++i) write(d + "/many/f" + std::to_string(i), "");
  write(d + "/file10", "0123456789");
  write(d + "/file2", "01");
  link("three", d + "/link-to-dir");
  link("missing", d + "/broken");
  ASSERT_TRUE(base::MkdirAll(root + "/" + d + "/.git", 0755));
  auto fs = open();

  auto l = fs->ReadDir("p/code/c/list", 100);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_FALSE(l->truncated);
  std::vector<std::string> names;
  for (const Entry& e : l->entries) names.push_back(e.Name + ":" + e.Type + ":" + std::to_string(e.Items));
  // The link to a folder sorts among the folders and takes its target's count, while the broken
  // one sorts among the files. Natural order puts file2 before file10; byte order would do the
  // opposite.
  EXPECT_EQ(names, (std::vector<std::string>{"link-to-dir:dir:3", "many:dir:1001", "three:dir:3", "broken:link:-1",
                                             "file2:file:-1", "file10:file:-1"}));
  const Entry& broken = l->entries[3];
  EXPECT_EQ(broken.Size, 0);
  EXPECT_TRUE(base::IsZero(broken.ModTime));
  EXPECT_EQ(l->entries[5].Size, 10);
  EXPECT_FALSE(base::IsZero(l->entries[5].ModTime));

  auto three = fs->ReadDir("p/code/c/list/three", 100);
  EXPECT_EQ(three->entries.size(), 3u);

  // The cap keeps real folders first: a link to a folder counts as no folder until it is listed.
  ASSERT_TRUE(base::MkdirAll(root + "/projects/p/code/c/cap/y", 0755));
  write("projects/p/code/c/cap/x", "");
  link("y", "projects/p/code/c/cap/z");
  // By their own types y is the only folder and x and z follow by name, so z is cut. Had z been
  // followed before the cut, it would have sorted as a folder and pushed out x.
  auto capped = fs->ReadDir("p/code/c/cap", 2);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->truncated);
  ASSERT_EQ(capped->entries.size(), 2u);
  EXPECT_EQ(capped->entries[0].Name, "y");
  EXPECT_EQ(capped->entries[1].Name, "x");

  ASSERT_TRUE(base::MkdirAll(root + "/projects/p/code/c/empty", 0755));
  auto empty = fs->ReadDir("p/code/c/empty", 2);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_FALSE(empty->truncated);
  EXPECT_TRUE(fs->ReadDir("p/code/c/list/file2", 2).error().Is(kNotDir));

  // The empty path lists the projects folder, so p and q appear but dvc, which lies beside it,
  // does not.
  auto projects = fs->ReadDir("", 10);
  ASSERT_EQ(projects->entries.size(), 2u);
  EXPECT_EQ(projects->entries[0].Name, "p");
}

TEST_F(AreaTest, WalkGoesDepthFirstInByteOrderAndObeysSkips) {
  const std::string w = "projects/p/code/w";
  // The .git and backslash folders have contents of their own, so a walk that only hid the names
  // but still went inside would show up in the results.
  for (const char* d : {"a/b", "a/.git/objects", "Z", "bad\\name/deep"}) ASSERT_TRUE(base::MkdirAll(root + "/" + w + "/" + d, 0755));
  write(w + "/a/b/f", "");
  write(w + "/a/c", "");
  write(w + "/z", "");
  write(w + "/\xff", "");
  link("a", w + "/la");
  auto fs = open();

  // The path is recorded before fn answers, so an entry that triggers a skip is still in the list.
  // A folder ends in "/" and a link in "@"; a null fn lets the walk go on.
  auto walk = [&](std::function<base::Status(const std::string&, const DirEntry&)> fn) {
    std::vector<std::string> seen;
    base::Status s = fs->Walk("p/code/w", [&](const std::string& path, const DirEntry& e) {
      seen.push_back(path + (e.isDir() ? "/" : e.isLink() ? "@" : ""));
      return fn ? fn(path, e) : base::Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
    return seen;
  };
  // In byte order "Z" (0x5A) comes before "a" (0x61). The link la is reported, but nothing below
  // it.
  EXPECT_EQ(walk(nullptr), (std::vector<std::string>{"p/code/w/Z/", "p/code/w/a/", "p/code/w/a/b/",
                                                     "p/code/w/a/b/f", "p/code/w/a/c", "p/code/w/la@",
                                                     "p/code/w/z"}));
  EXPECT_EQ(walk([](const std::string& p, const DirEntry&) {
              return p == "p/code/w/a" ? base::Status(base::Fail(SkipDir())) : base::Ok();
            }),
            (std::vector<std::string>{"p/code/w/Z/", "p/code/w/a/", "p/code/w/la@", "p/code/w/z"}));
  // On an entry that is no folder, SkipDir drops the rest of the folder holding it, here z.
  EXPECT_EQ(walk([](const std::string& p, const DirEntry&) {
              return p == "p/code/w/la" ? base::Status(base::Fail(SkipDir())) : base::Ok();
            }),
            (std::vector<std::string>{"p/code/w/Z/", "p/code/w/a/", "p/code/w/a/b/", "p/code/w/a/b/f",
                                      "p/code/w/a/c", "p/code/w/la@"}));
  EXPECT_EQ(walk([](const std::string& p, const DirEntry&) {
              return p == "p/code/w/a/b" ? base::Status(base::Fail(SkipAll())) : base::Ok();
            }),
            (std::vector<std::string>{"p/code/w/Z/", "p/code/w/a/", "p/code/w/a/b/"}));

  base::Status failed = fs->Walk("p/code/w", [](const std::string&, const DirEntry&) {
    return base::Status(base::Fail("stop here"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stop here");
  EXPECT_TRUE(fs->Walk("p/code/w/z", nullptr).error().Is(kNotDir));
  EXPECT_TRUE(fs->Walk("p/code/none", nullptr).error().Is(base::kNotExist));
}

TEST_F(AreaTest, ADeepTreeIsWalkedAndReadWithFewDescriptors) {
  constexpr int kDepth = 3000;
  ASSERT_TRUE(base::MkdirAll(root + "/projects/p/code/deep", 0755));
  ASSERT_TRUE(base::testing::MakeChain(root + "/projects/p/code/deep", kDepth, "bottom"));
  // Since "d" sorts before "g", the walk meets this file only after coming back up from the
  // bottom, which tests that upper folders can still be read then.
  write("projects/p/code/deep/d/g", "near the top");
  auto fs = open();
  // Taken after the area is open, so its own handles belong to the baseline.
  const size_t before = base::testing::CountOpenFds();
  size_t most = 0, entries = 0;
  std::vector<std::string> files;
  base::Status s = fs->Walk("p/code/deep", [&](const std::string& path, const DirEntry& e) {
    if (++entries % 101 == 0) most = std::max(most, base::testing::CountOpenFds());
    if (!e.isRegular()) return base::Ok();
    // A descriptor's number tells how many were open at once while it was made.
    auto byEntry = e.open();
    // With at least two characters a level, the bottom file's path exceeds 6000 characters, more
    // than Linux takes in one call (4096), so it must be opened in steps.
    auto byPath = fs->OpenRead(path);
    EXPECT_TRUE(byEntry && byPath) << path;
    if (byEntry && byPath) {
      // The system hands out the lowest free number, so a high one means that the lower ones were
      // in use at that moment.
      most = std::max({most, static_cast<size_t>(byEntry->fd.get()), static_cast<size_t>(byPath->fd.get())});
    }
    files.push_back(path.substr(path.size() - 3));
    return base::Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  // The 3000 folders plus the files f and g.
  EXPECT_EQ(entries, static_cast<size_t>(kDepth + 2));
  EXPECT_EQ(files, (std::vector<std::string>{"d/f", "d/g"}));
  EXPECT_LE(most, before + 40);
  EXPECT_EQ(base::testing::CountOpenFds(), before);
}

TEST_F(AreaTest, AWalkOutOfDescriptorsFailsInsteadOfSkipping) {
  ASSERT_TRUE(base::MkdirAll(root + "/projects/p/code/deep", 0755));
  ASSERT_TRUE(base::testing::MakeChain(root + "/projects/p/code/deep", 60));
  auto fs = open();
  size_t entries = 0;
  // Declared outside the block so that the result can be checked once the hog is destroyed and
  // descriptors are no longer held back.
  base::Status s = base::Ok();
  {
    base::testing::FdHog hog(4);
    s = fs->Walk("p/code/deep", [&](const std::string&, const DirEntry&) {
      ++entries;
      return base::Ok();
    });
  }
  ASSERT_FALSE(s) << "a walk of " << entries << " of 61 entries passed for whole";
  // The text ties the failure to the descriptor limit, so a walk that broke off for another reason
  // does not pass.
  EXPECT_NE(s.error().message().find("too many open files"), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace dovrel::teamfs
