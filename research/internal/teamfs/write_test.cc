/*
 * Exercises saving, making, moving, removing and placing files through FS in a real temporary
 * folder, and the lock order on its own. The fixture's helpers write and read below copy directly,
 * without FS, so they serve both to check results and to play another process that changes files.
 * Bodies are closures that Save calls until they return an empty view; a hook on the first read
 * lands a change between Save's first check and the one it repeats under the lock. Paths given to
 * FS start below the projects folder, while helper paths start at p/code/c.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/walk_testing.h"
#include "research/internal/teamfs/fs.h"

namespace dovrel::teamfs {
namespace {

// A save's body read from a text, with something done before the first read.
ReadFunc bodyOf(const std::string& text, std::function<void()> first = nullptr) {
  // The position lives behind a pointer because the closure is not mutable and copies of a
  // ReadFunc must share their progress.
  auto pos = std::make_shared<size_t>(0);
  return [text, pos, first](char* buf, size_t n) -> base::Result<std::string_view> {
    if (*pos == 0 && first) first();
    // With "new" the first read returns 3 bytes and the second min(n, 0) = 0, the empty view that
    // Save takes as the end of the body.
    size_t k = std::min(n, text.size() - *pos);
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return std::string_view(buf, k);
  };
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "teamfs-write-*");
    ASSERT_TRUE(dir);
    tmp = *dir;
    root = tmp + "/root";
    copy = root + "/projects/p/code/c";
    // copy starts with the single empty folder a, which the expected name lists below count in.
    for (const char* d : {"projects/p/code/c/a", "projects/p/code/d", "dvc"}) {
      ASSERT_TRUE(base::MkdirAll(root + "/" + d, 0755));
    }
    auto opened = FS::Open(root);
    ASSERT_TRUE(opened) << opened.error().message();
    fs = std::move(*opened);
  }
  // Runs before the members are destroyed, so fs still holds its folder open while the tree is
  // removed.
  void TearDown() override { (void)base::RemoveAll(tmp); }

  // The chmod makes the mode exact whatever the umask. A failed ASSERT here leaves this helper but
  // not the test that called it.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    std::ofstream(copy + "/" + rel, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod((copy + "/" + rel).c_str(), mode), 0);
  }
  // A missing file reads as "", so an expected "" does not prove that the file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(copy + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Uses lstat, so a link is reported as a link; the type bits are included, and callers mask with
  // 07777 for the permissions.
  mode_t mode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((copy + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode;
  }
  // Returns the names in the copy's folder rel.
  std::vector<std::string> names(const std::string& rel = "") {
    auto list = base::ReadDirNames(copy + (rel.empty() ? "" : "/" + rel));
    EXPECT_TRUE(list);
    std::vector<std::string> out = list ? *list : std::vector<std::string>{};
    // A folder lists its names in no fixed order, so they are sorted to compare with literal
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Result<Written> save(const std::string& rel, const std::string& text, std::string_view ifMatch = "",
                             bool create = false) {
    return fs->Save("p/code/c/" + rel, bodyOf(text), ifMatch, create);
  }

  std::string tmp, root, copy;
  std::unique_ptr<FS> fs;
};

TEST_F(WriteTest, WritesNeverPassALinkOrANonFolderAmongTheParents) {
  // Followed, l would lead back into copy and la into copy/a, so a write that passed either link
  // would show up in the folders checked at the end.
  ASSERT_EQ(::symlink(copy.c_str(), (root + "/projects/p/code/l").c_str()), 0);
  ASSERT_EQ(::symlink("a", (copy + "/la").c_str()), 0);
  write("f", "file");
  // The first five fail while openParent walks the folders before the last segment; the last three
  // are refused from the path's text, before a folder is opened.
  struct {
    std::string path;
    std::string_view code;
  } cases[] = {
      {"p/code/l/x", kLinkInPath},  {"p/code/c/la/x", kLinkInPath}, {"p/code/l/a/x", kLinkInPath},
      {"p/code/c/f/x", kNotDir},    {"p/code/c/none/x", base::kNotExist},
      {"", kNotClean},              {"p/code/c/../d/x", kNotClean}, {"p/code/c/.git/x", kGitPath},
  };
  for (const auto& c : cases) {
    auto saved = fs->Save(c.path, bodyOf("x"), "", false);
    ASSERT_FALSE(saved) << c.path;
    EXPECT_TRUE(saved.error().Is(c.code)) << c.path << ": " << saved.error().message();
    auto made = fs->Mkdir(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_TRUE(made.error().Is(c.code)) << c.path << ": " << made.error().message();
    EXPECT_FALSE(fs->Remove(c.path)) << c.path;
    // The source f exists, so the refusal comes from the destination; the read of f below shows
    // that it stayed in place.
    EXPECT_FALSE(fs->Move("p/code/c/f", c.path)) << c.path;
  }
  EXPECT_EQ(names("a"), std::vector<std::string>{});
  EXPECT_EQ(read("f"), "file");
}

TEST_F(WriteTest, SaveThroughALinkChecksItsTargetAndReplacesTheLinkItself) {
  // 0600 differs from kFileMode, so the mode check below can tell whether the new file took the
  // default or the mode of the link's target.
  write("real.txt", "real", 0600);
  ASSERT_EQ(::symlink("real.txt", (copy + "/link.txt").c_str()), 0);
  auto target = fs->Stat("p/code/c/real.txt");
  ASSERT_TRUE(target);

  auto stale = save("link.txt", "new", "\"1-4\"");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kChanged));
  // checkSave compares the tag with what the link leads to, hence the tag of real.txt fits a save
  // to link.txt.
  auto saved = save("link.txt", "new", ETag(target->info));
  ASSERT_TRUE(saved) << saved.error().message();
  // Something already stood at the name, even though it was a link, so this counts as a
  // replacement.
  EXPECT_FALSE(saved->created);
  EXPECT_TRUE(S_ISREG(mode("link.txt")));
  EXPECT_EQ(mode("link.txt") & 07777, kFileMode);
  EXPECT_EQ(read("link.txt"), "new");
  EXPECT_EQ(read("real.txt"), "real");
}

TEST_F(WriteTest, SaveWritesPiecesItsReaderHoldsAndPiecesItReadsIntoTheBuffer) {
  // A body that arrived whole is handed over where it lies, however large; one that streams is
  // read into the save's buffer. Both may come in one body.
  const std::string large(200 * 1024, 'h');
  struct piece {
    std::string_view text;
    bool held;
  } pieces[] = {{large, true}, {"-read-", false}, {"held again", true}};
  size_t next = 0;
  // The held piece of 200 KiB is larger than Save's 64 KiB buffer, so this works only if Save
  // writes from the returned view and not from buf.
  ReadFunc body = [&](char* buf, size_t n) -> base::Result<std::string_view> {
    if (next == std::size(pieces)) return std::string_view();
    const piece& p = pieces[next++];
    if (p.held) return p.text;
    EXPECT_GE(n, p.text.size());
    std::copy_n(p.text.data(), p.text.size(), buf);
    return std::string_view(buf, p.text.size());
  };
  auto saved = fs->Save("p/code/c/pieces.bin", body, "", false);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(read("pieces.bin"), large + "-read-held again");
  // 16 is "-read-" (6) plus "held again" (10).
  EXPECT_EQ(saved->info.st_size, static_cast<off_t>(large.size() + 16));
}

TEST_F(WriteTest, ModesAreKeptOrSetWhateverTheUmask) {
  // Under this mask a file created with 0660 would end up 0600; the expected modes hold because FS
  // sets them with fchmod on the open descriptor.
  const mode_t old = ::umask(077);
  write("kept.txt", "old", 0640);
  auto kept = save("kept.txt", "new");
  auto made = save("new.txt", "new");
  auto folder = fs->Mkdir("p/code/c/folder");
  ::umask(old);
  // Checked after the umask is restored: it belongs to the whole process, and an ASSERT that
  // returned earlier would leave it set for later tests.
  ASSERT_TRUE(kept && made && folder);
  EXPECT_EQ(mode("kept.txt") & 07777, 0640u);
  EXPECT_EQ(mode("new.txt") & 07777, 0660u);
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->info.st_size, 3);
  // The leading 2 is the set-group-ID bit, which makes entries created inside take the folder's
  // group.
  EXPECT_EQ(mode("folder") & 07777, 02770u);
}

TEST_F(WriteTest, SaveNeverOverwritesWhatItWasNotToldTo) {
  write("old.txt", "old");
  auto now = fs->Stat("p/code/c/old.txt");
  ASSERT_TRUE(now);

  // A session writes the new file while the page's save is still reading its body.
  auto raced = fs->Save("p/code/c/race.txt", bodyOf("page", [&] { write("race.txt", "session"); }), "", false);
  // The first check saw no race.txt; the one under the lock finds the session's file and refuses,
  // although neither create nor ifMatch was given.
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().Is(kExists)) << raced.error().message();
  EXPECT_EQ(read("race.txt"), "session");

  // A body that breaks off half way.
  int calls = 0;
  // One byte arrives before the error, so the temporary file already has content when Save must
  // remove it.
  ReadFunc broken = [&](char* buf, size_t) -> base::Result<std::string_view> {
    if (calls++ > 0) return base::Fail(base::Error("connection reset"));
    buf[0] = 'x';
    return std::string_view(buf, 1);
  };
  auto cut = fs->Save("p/code/c/old.txt", broken, "", false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "connection reset");

  // Existence is tested before the type: a gives kExists with create and kIsDir without. A tag for
  // a missing file gives kChanged, since the version it names is gone.
  struct {
    std::string rel, ifMatch;
    bool create;
    std::string_view code;
  } refused[] = {
      {"old.txt", "", true, kExists},
      {"a", "", true, kExists},
      {"a", "", false, kIsDir},
      {"old.txt", ETag(now->info).substr(1), false, kChanged},
      {"gone.txt", ETag(now->info), false, kChanged},
  };
  for (const auto& c : refused) {
    auto s = save(c.rel, "new", c.ifMatch, c.create);
    ASSERT_FALSE(s) << c.rel;
    EXPECT_TRUE(s.error().Is(c.code)) << c.rel << ": " << s.error().message();
  }
  EXPECT_EQ(read("old.txt"), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "old.txt", "race.txt"}));  // no temporary file left

  // The tag dates from before the refused saves and still matches, so none of them touched
  // old.txt.
  auto matched = save("old.txt", "new", ETag(now->info));
  ASSERT_TRUE(matched) << matched.error().message();
  EXPECT_EQ(read("old.txt"), "new");
}

TEST_F(WriteTest, SaveChecksItsTargetAgainOnceTheBodyIsIn) {
  // What a session does to t.txt ("old", 0644) while the page's save reads its body.
  auto removed = [&] { ASSERT_EQ(::unlink((copy + "/t.txt").c_str()), 0); };
  // The tagged cases fail on the version. Without a tag, "removed" becomes a plain creation with
  // kFileMode, and "mode changed" is saved after Save swaps the 0644 it first chose for the 0600
  // now on the file.
  struct {
    std::string name;
    std::function<void()> meanwhile;
    bool withETag;
    std::string_view code;  // empty: saved
    std::string after;      // t.txt's text afterwards ("" when it is no file)
    mode_t mode;            // and its permission bits
    bool created;
  } cases[] = {
      {"edited", [&] { write("t.txt", "session"); }, true, kChanged, "session", 0644, false},
      {"removed, with an ETag", removed, true, kChanged, "", 0, false},
      {"made a folder",
       [&] {
         // The file must go first, as a folder cannot be made over it. Save then finds a folder
         // where it first saw a file, so the answer is kIsDir and not kExists.
         removed();
         ASSERT_TRUE(base::MkdirAll(copy + "/t.txt", 0755));
       },
       false, kIsDir, "", 0, false},
      {"removed", removed, false, "", "new", kFileMode, true},
      {"mode changed", [&] { ASSERT_EQ(::chmod((copy + "/t.txt").c_str(), 0600), 0); }, false, "", "new", 0600, false},
  };
  // The cases share one name, and an earlier one may leave a folder there, so the round begins
  // with a recursive removal.
  for (const auto& c : cases) {
    (void)base::RemoveAll(copy + "/t.txt");
    write("t.txt", "old");
    auto before = fs->Stat("p/code/c/t.txt");
    ASSERT_TRUE(before);
    // The tag comes from before the body is read, so the hook's change makes it stale.
    auto saved = fs->Save("p/code/c/t.txt", bodyOf("new", c.meanwhile), c.withETag ? ETag(before->info) : "", false);
    if (c.code.empty()) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
      EXPECT_EQ(saved->created, c.created) << c.name;
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_TRUE(saved.error().Is(c.code)) << c.name << ": " << saved.error().message();
    }
    if (!c.after.empty()) {
      EXPECT_EQ(read("t.txt"), c.after) << c.name;
      EXPECT_EQ(mode("t.txt") & 07777, c.mode) << c.name;
    }
    // Holds for saved and refused cases alike: a rename or unlink takes the temporary name away on
    // success, and the fail path unlinks it otherwise.
    for (const std::string& name : names()) EXPECT_FALSE(name.ends_with(".dovrel-tmp")) << c.name;
  }
}

TEST_F(WriteTest, ASaveRefusedByItsTargetReadsNoBody) {
  write("old.txt", "old");
  int reads = 0;
  // Returns an empty body, so a save that wrongly got this far would end at once and show up in
  // the count.
  ReadFunc counted = [&](char* buf, size_t) -> base::Result<std::string_view> {
    ++reads;
    return std::string_view(buf, 0);
  };
  struct {
    std::string path, ifMatch;
    bool create;
  } cases[] = {{"p/code/c/old.txt", "", true}, {"p/code/c/old.txt", "\"1-1\"", false}, {"p/code/c/a", "", false}};
  for (const auto& c : cases) EXPECT_FALSE(fs->Save(c.path, counted, c.ifMatch, c.create)) << c.path;
  EXPECT_EQ(reads, 0);
}

TEST_F(WriteTest, MoveNeverReplacesAndRefusesAFolderIntoItself) {
  write("f", "f");
  write("a/inner", "i");
  ASSERT_TRUE(fs->Mkdir("p/code/c/empty"));
  // Moving empty onto itself would succeed as a no-op with a plain rename; RENAME_NOREPLACE makes
  // it kExists. For a/inner/deeper the kIntoItself test comes before the parent is opened, which
  // would fail with kNotDir because inner is a file.
  struct {
    std::string from, to;
    std::string_view code;
  } cases[] = {
      {"p/code/c/a", "p/code/c/f", kExists},
      {"p/code/c/f", "p/code/c/empty", kExists},
      {"p/code/c/f", "p/code/c/a", kExists},
      {"p/code/c/none", "p/code/c/x", base::kNotExist},
      {"p/code/c/a", "p/code/c/a/sub", kIntoItself},
      {"p/code/c/a", "p/code/c/a/inner/deeper", kIntoItself},
      {"p/code/c/empty", "p/code/c/empty", kExists},
  };
  for (const auto& c : cases) {
    auto st = fs->Move(c.from, c.to);
    ASSERT_FALSE(st) << c.from << " -> " << c.to;
    EXPECT_TRUE(st.error().Is(c.code)) << c.from << " -> " << c.to << ": " << st.error().message();
  }
  // "ab" starts with "a", but the next character is 'b' and not '/', so this is a sibling and not
  // a move into itself.
  EXPECT_TRUE(fs->Move("p/code/c/a", "p/code/c/ab"));
  EXPECT_EQ(read("ab/inner"), "i");
  EXPECT_TRUE(fs->Move("p/code/c/f", "p/code/c/ab/f"));
  EXPECT_EQ(names(), (std::vector<std::string>{"ab", "empty"}));
  EXPECT_TRUE(fs->Mkdir("p/code/c/empty").error().Is(kExists));
}

TEST_F(WriteTest, RemoveTakesLinksAndTreesDownTo256Levels) {
  ASSERT_EQ(::symlink("a", (copy + "/to-a").c_str()), 0);
  write("a/keep", "k");
  // The target is examined without following it, so the link is unlinked as a plain name and the
  // folder a keeps its file.
  ASSERT_TRUE(fs->Remove("p/code/c/to-a"));
  EXPECT_EQ(read("a/keep"), "k");
  EXPECT_TRUE(fs->Remove("p/code/c/gone").error().Is(base::kNotExist));

  // Folders nested level by level below "deep" (level 0) and "deeper", with a file beside each.
  auto nest = [&](const std::string& top, int levels) {
    std::string path = copy + "/" + top;
    ASSERT_TRUE(base::MkdirAll(path, 0755));
    // Round i puts a file in the current folder and then makes d at level i, so 256 levels just
    // reach the limit and 257 pass it by one.
    for (int i = 1; i <= levels; ++i) {
      std::ofstream(path + "/f") << i;
      path += "/d";
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << i;
    }
  };
  nest("deep", 256);
  nest("deeper", 257);
  {
    base::testing::FdHog hog(40);  // far fewer descriptors than levels
    base::Status removed = fs->Remove("p/code/c/deep");
    EXPECT_TRUE(removed) << removed.error().message();
  }
  auto refused = fs->Remove("p/code/c/deeper");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "folder nested too deep to remove");
  std::string deepest = copy + "/deeper";
  for (int i = 1; i <= 257; ++i) deepest += "/d";
  // The walk stops on visiting level 257, before leaving the folders above it, so the whole chain
  // of d folders survives.
  EXPECT_TRUE(base::Stat(deepest)) << "the branch below the limit stays";
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "deeper"}));
}

TEST_F(WriteTest, PlaceMovesTheStagedFileByName) {
  auto stagingAt = [&](const std::string& dir) {
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    return base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  auto stage = [&](const base::UniqueFd& dir, const std::string& text) {
    int fd = ::openat(dir.get(), "u.part", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(base::WriteAll(fd, text));
    return base::UniqueFd(fd);
  };
  base::UniqueFd staging = stagingAt(tmp + "/home/staging");
  write("old.txt", "old", 0640);

  // A refused Place leaves the staged file where it was, so the same descriptor and name serve the
  // next call.
  base::UniqueFd part = stage(staging, "new");
  auto refused = fs->Place(part.get(), staging.get(), "u.part", "p/code/c/old.txt", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kExists));
  auto replaced = fs->Place(part.get(), staging.get(), "u.part", "p/code/c/old.txt", true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read("old.txt"), "new");
  EXPECT_EQ(mode("old.txt") & 07777, 0640u);
  // Replacing is a rename, which takes the staged name away; the fresh file below is hard-linked
  // first and its staged name unlinked afterwards.
  EXPECT_FALSE(base::Stat(tmp + "/home/staging/u.part"));

  part = stage(staging, "fresh");
  auto placed = fs->Place(part.get(), staging.get(), "u.part", "p/code/c/a/fresh.txt", false);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->st_size, 5);
  EXPECT_EQ(mode("a/fresh.txt") & 07777, kFileMode);
  EXPECT_FALSE(base::Stat(tmp + "/home/staging/u.part"));
  // Overwrite does not extend to folders. The refusal comes before the staged name is used, so it
  // does not matter that u.part has already gone.
  EXPECT_TRUE(fs->Place(part.get(), staging.get(), "u.part", "p/code/c/a", true).error().Is(kIsDir));

  // Staged on another file system: nothing moves.
  auto other = base::MakeTempDir("/dev/shm", "teamfs-staging-*");
  // Relies on /dev/shm being a different file system from the one that holds tmp; the hard link
  // then fails with EXDEV, which Place reports as kOtherDevice.
  ASSERT_TRUE(other);
  base::UniqueFd far = stagingAt(*other);
  part = stage(far, "far");
  auto crossed = fs->Place(part.get(), far.get(), "u.part", "p/code/c/far.txt", false);
  EXPECT_TRUE(!crossed && crossed.error().Is(kOtherDevice));
  EXPECT_TRUE(base::Stat(*other + "/u.part"));
  EXPECT_FALSE(base::Stat(copy + "/far.txt"));
  (void)base::RemoveAll(*other);
}

TEST(LockOrder, AscendingAndEachMutexOnce) {
  // Find paths whose mutexes are 5 and 3.
  std::string five, three;
  // Tries names until one falls on each wanted mutex, so the test needs no precomputed paths.
  for (int i = 0; five.empty() || three.empty(); ++i) {
    std::string p = "p/code/c/f" + std::to_string(i);
    size_t n = lockOrder({p})[0];
    if (n == 5 && five.empty()) five = p;
    if (n == 3 && three.empty()) three = p;
  }
  // Both argument orders must agree: two opposite moves that locked in their own order could each
  // hold one mutex and wait for the other.
  EXPECT_EQ(lockOrder({five, three}), (std::vector<size_t>{3, 5}));
  EXPECT_EQ(lockOrder({three, five}), (std::vector<size_t>{3, 5}));
  // Two paths on one mutex must yield it once, since a thread may not lock a std::mutex it already
  // holds.
  EXPECT_EQ(lockOrder({five, five}), (std::vector<size_t>{5}));
  // The published FNV-1a: "" hashes to 0x811c9dc5 and "a" to 0xe40c292c.
  EXPECT_EQ(lockOrder({""}), (std::vector<size_t>{0x811c9dc5 & 63}));
  // The low six bits pick the mutex: 0x2c is 44 here, and 0xc5 & 63 is 5 above.
  EXPECT_EQ(lockOrder({"a"}), (std::vector<size_t>{0xe40c292c & 63}));
}

}  // namespace
}  // namespace dovrel::teamfs
