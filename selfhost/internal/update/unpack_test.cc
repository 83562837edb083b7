/*
 * Builds small archives and checks what Unpack lays down and what it refuses, then tests CopyFile
 * and Lock. Refusals are held to their exact message and to a listing of the surrounding folder
 * taken before and after, so that a stray write shows even when the error is right. The helpers
 * look at links themselves and not at their targets.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "selfhost/internal/update/update.h"
#include "selfhost/internal/update/update_testing.h"

namespace lumbrant::update {
namespace {

using testing::Put;
using testing::Read;
using testing::TempDir;
using E = testkit::releases::Entry;

// A missing path gives 0, which is no file type, so S_ISDIR is false for it.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Returns every path below dir (links not followed), sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    std::string p = base::Join(dir, n);
    out.push_back(p);
    // A link is listed but not entered; one that points to its own folder would otherwise recurse
    // without end.
    if (S_ISDIR(modeOf(p))) {
      auto below = tree(p);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

// The entry that begins with "./" shows that the name is cleaned before its top folder is cut off;
// otherwise "." would be taken for the top folder.
TEST(Unpack, LaysDownTheTreeBelowItsTopFolder) {
  TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  ASSERT_TRUE(testkit::releases::WriteArchive(
      archive, {E::Dir("lumbrant-0.2.0/"), E::File("lumbrant-0.2.0/bin/lumbrant", "#!/bin/sh\n", 04755),
                E::File("lumbrant-0.2.0/share/readme", "hello"), E::File("./lumbrant-0.2.0/share/ro", "r", 0444),
                E::Dir("lumbrant-0.2.0/empty/"),
                // One level up and down into share stays inside; so does a hard link.
                E::Symlink("lumbrant-0.2.0/bin/readme", "../share/readme"),
                E::Hardlink("lumbrant-0.2.0/bin/same", "lumbrant-0.2.0/share/readme")}));
  const std::string dest = dir / "home.new";
  ASSERT_TRUE(base::Mkdir(dest, 0755));
  auto s = Unpack(archive, dest);
  ASSERT_TRUE(s) << s.error().message();
  // The entry carries 04755. Masking with 07777 instead of 0777 lets a set-id bit that was kept
  // show up here.
  EXPECT_EQ(modeOf(dest + "/bin/lumbrant") & 07777, 0755u);
  // Unpack creates this file with 0444 | 0200 = 0644 and sets 0444 once the data is in.
  EXPECT_EQ(modeOf(dest + "/share/ro") & 07777, 0444u);
  EXPECT_EQ(Read(dest + "/share/ro"), "r");
  EXPECT_EQ(Read(dest + "/bin/readme"), "hello");
  // A hard link names its target by the path in the archive, so the top folder has to be cut from
  // the target as well.
  EXPECT_EQ(Read(dest + "/bin/same"), "hello");
  EXPECT_TRUE(S_ISDIR(modeOf(dest + "/empty")));
  EXPECT_FALSE(base::Stat(dest + "/lumbrant-0.2.0"));
}

// The link cases turn on following links instead of reading text. For top/d/y the walk starts in
// d, the first ".." reaches the root, each x leads back to the root, and the next ".." has nothing
// left to leave. By its text alone the same target would end at x, inside the tree. In the "later"
// case the first entry is already refused, because a part that is missing now could become a link
// afterwards.
TEST(Unpack, RefusesWhatLeadsOutside) {
  struct Case {
    const char* name;
    std::vector<E> entries;
    std::string error;
  } cases[] = {
      {"dot-dot", {E::File("top/../../evil", "x")}, R"(包里的路径 "top/../../evil" 在目录之外)"},
      {"absolute", {E::File("/tmp/evil", "x")}, R"(包里的路径 "/tmp/evil" 在目录之外)"},
      {"top-level file", {E::File("evil", "x")}, R"(包里有顶层文件 "evil"（应该都在一个目录下）)"},
      {"link three levels up", {E::Symlink("top/bin/up", "../../../evil")},
       R"(包里的链接 "top/bin/up" 指到目录之外（../../../evil）)"},
      {"absolute link", {E::Symlink("top/etc", "/etc")}, R"(包里的链接 "top/etc" 指到目录之外（/etc）)"},
      // Targets that read as inside by their text, but lead out through a link laid down before.
      {"up through a link to the tree", {E::Symlink("top/a", "."), E::Symlink("top/b", "a/..")},
       R"(包里的链接 "top/b" 指到目录之外（a/..）)"},
      {"down a link, then up twice", {E::Symlink("top/x", "."), E::Symlink("top/d/y", "../x/x/x/../..")},
       R"(包里的链接 "top/d/y" 指到目录之外（../x/x/x/../..）)"},
      {"through a link in a folder", {E::Symlink("top/bin/self", "."), E::Symlink("top/bin/out", "self/self/../..")},
       R"(包里的链接 "top/bin/out" 指到目录之外（self/self/../..）)"},
      {"a link's own folder is a link", {E::Symlink("top/s", "."), E::Symlink("top/s/up", "..")},
       R"(包里的链接 "top/s/up" 指到目录之外（..）)"},
      {"up from a part not there yet", {E::Symlink("top/z", "later/.."), E::Symlink("top/later", ".")},
       R"(包里的链接 "top/z" 指到目录之外（later/..）)"},
      {"hard link to an absolute path", {E::Hardlink("top/passwd", "/etc/passwd")},
       R"(包里的硬链接 "top/passwd" 指到目录之外（/etc/passwd）)"},
      {"hard link up", {E::Hardlink("top/passwd", "top/../../evil")},
       R"(包里的硬链接 "top/passwd" 指到目录之外（top/../../evil）)"},
      {"device", {E{.name = "top/null", .type = E::Type::kCharDevice}}, R"(包里有不认识的文件类型 "top/null"（3）)"},
      {"fifo", {E{.name = "top/fifo", .type = E::Type::kFifo}}, R"(包里有不认识的文件类型 "top/fifo"（6）)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string archive = dir / "p.tar.gz";
    ASSERT_TRUE(testkit::releases::WriteArchive(archive, c.entries));
    Put(dir / "outside/keep", "keep");
    const std::string dest = dir / "home.new";
    // Taken after the archive and the bystander file are written, so both belong to the expected
    // listing.
    auto before = tree(dir.path());
    auto s = Unpack(archive, dest);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
    // Nothing outside the destination changed (the destination itself may be new).
    auto after = tree(dir.path());
    // The "/" after dest keeps a sibling whose name merely begins with home.new in the comparison.
    std::erase_if(after, [&](const std::string& p) { return p == dest || p.starts_with(dest + "/"); });
    EXPECT_EQ(after, before) << c.name;
    // The listing holds paths only, so an overwritten file would pass it; the content is read for
    // that reason.
    EXPECT_EQ(Read(dir / "outside/keep"), "keep");
  }
}

// For bin/readme the walk goes from bin up to the root, through lib into share, up again and
// through lib to share/readme. The link bin/later is laid down before etc exists, which is allowed
// because no ".." follows the missing part.
TEST(Unpack, LinksThatStayInsideAreLaidDown) {
  // Followed through the links before them, these stay in the tree.
  TempDir dir;
  const std::string archive = dir / "p.tar.gz";
  ASSERT_TRUE(testkit::releases::WriteArchive(
      archive, {E::File("top/share/readme", "hello"), E::Symlink("top/lib", "share"),
                E::Symlink("top/bin/readme", "../lib/../lib/readme"), E::Symlink("top/bin/later", "../etc/conf"),
                E::File("top/etc/conf", "conf")}));
  const std::string dest = dir / "home.new";
  auto s = Unpack(archive, dest);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Read(dest + "/bin/readme"), "hello");
  EXPECT_EQ(Read(dest + "/bin/later"), "conf");
}

TEST(Unpack, WritesNeverFollowALinkOut) {
  // A link that leads out and was there before the unpack: a file written through it must not
  // get to the tree's parent.
  TempDir dir;
  Put(dir / "keep", "keep");
  const std::string dest = dir / "home.new";
  ASSERT_TRUE(base::Mkdir(dest, 0755));
  // Made directly, since Unpack would refuse to lay down such a link itself.
  ASSERT_EQ(::symlink("..", (dest + "/b").c_str()), 0);
  const std::string archive = dir / "p.tar.gz";
  ASSERT_TRUE(testkit::releases::WriteArchive(archive, {E::File("top/b/keep", "evil")}));
  auto s = Unpack(archive, dest);
  ASSERT_FALSE(s);
  // Making the parent b finds the name taken, which is tolerated, but opening it beneath the root
  // then fails, so the file is never created. This wording comes from openat2; the fallback that
  // walks part by part follows no link and fails with a different error.
  EXPECT_EQ(s.error().message(), "top/b/keep: openat b: path escapes from parent");
  EXPECT_EQ(Read(dir / "keep"), "keep");
}

// The first two bytes are checked before the archive reader starts, so the message is Unpack's own
// and not the library's.
TEST(Unpack, NotGzip) {
  TempDir dir;
  Put(dir / "p.tar.gz", "plain text, not an archive");
  auto s = Unpack(dir / "p.tar.gz", dir / "home.new");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gzip: invalid header");
}

// The limit is inclusive: entry 200000 passes and entry 200001 fails. Entries are counted as they
// are read, not as distinct paths, so one folder repeated is enough to reach it.
TEST(Unpack, EntryLimit) {
  TempDir dir;
  ASSERT_TRUE(testkit::releases::WriteRepeatedDir(dir / "ok.tar.gz", "top/d/", 200000));
  auto ok = Unpack(dir / "ok.tar.gz", dir / "a");
  EXPECT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(testkit::releases::WriteRepeatedDir(dir / "many.tar.gz", "top/d/", 200001));
  auto many = Unpack(dir / "many.tar.gz", dir / "b");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "包里的文件太多");
}

TEST(CopyFile, PrivateAndNeverThroughALink) {
  TempDir dir;
  Put(dir / "src", "new");
  Put(dir / "elsewhere", "elsewhere", 0644);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  // The FIFO has nobody at its other end. Opened for reading without blocking it succeeds at once,
  // and the file type check refuses it; opened for writing it fails in the open itself. Hence the
  // two different messages, and a blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string source, destination;
    std::string error;  // its beginning; "" for success
    mode_t before = 0;  // of an existing destination
  } cases[] = {
      {"src", "fresh", ""},
      // An existing file is truncated and made private, whatever its mode was.
      {"src", "old", "", 0644},
      {"link", "from-link", "open " + dir / "link" + ": too many levels of symbolic links"},
      {"src", "link", "open " + dir / "link" + ": too many levels of symbolic links"},
      {"fifo", "from-fifo", "read " + dir / "fifo" + ": not a regular file"},
      {"src", "fifo", "open " + dir / "fifo" + ": no such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    // The old text is longer than "new", so a missing truncation would leave "new and longer".
    if (c.before != 0) Put(dir / c.destination, "old and longer", c.before);
    auto s = CopyFile(dir / c.source, dir / c.destination);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(Read(dir / c.destination), "new");
      EXPECT_EQ(modeOf(dir / c.destination) & 07777, 0600u);
    } else {
      ASSERT_FALSE(s);
      // Only the beginning is compared, so the expected text need not spell out the whole message.
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    }
  }
  // Nothing reached the file behind the link, nor its mode.
  EXPECT_EQ(Read(dir / "elsewhere"), "elsewhere");
  EXPECT_EQ(modeOf(dir / "elsewhere") & 07777, 0644u);
  // The kind of error must survive, so that a caller can tell a missing source from other
  // failures.
  EXPECT_TRUE(CopyFile(dir / "missing", dir / "x").error().Is(base::kNotExist));
}

TEST(Lock, OneUpdaterPerHome) {
  TempDir dir;
  // The trailing slash is cleaned away, so "home/" and "home" ask for the same lock file, which
  // lies beside the home folder and not in it.
  auto first = Lock(dir / "home/");
  ASSERT_TRUE(first);
  auto second = Lock(dir / "home");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "另一个更新正在进行（网页上点的，或另一个终端里的）");
  first->Unlock();
  EXPECT_TRUE(Lock(dir / "home"));
  // Unlocking leaves the file in place; its mode can still be checked here.
  EXPECT_EQ(modeOf(dir / "home.update.lock") & 0777, 0600u);
}

}  // namespace
}  // namespace lumbrant::update
