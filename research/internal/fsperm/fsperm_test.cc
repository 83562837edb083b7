/*
 * Runs the Applier against a real temporary directory and checks modes, groups, inodes, contents
 * and error texts on disk. The fixture gives each test its own directory and a zero umask, and
 * puts the old umask back afterwards. The tests adapt to the account that runs them: as root they
 * hand entries to another user or fork a child that drops its rights, otherwise they work with
 * what an ordinary user may do. The umask belongs to the whole process, so these tests must not
 * share a process with threads that create files.
 */
#include "research/internal/fsperm/fsperm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace dovrel::fsperm {
namespace {

namespace fs = std::filesystem;

// Serves as uid and as gid in the chown, setgid and setuid calls below.
constexpr uid_t kNobody = 65534;

class FsPerm : public ::testing::Test {
 protected:
  // mkdtemp makes the directory 0700; it is opened to 0777 so that the child started by asNobody
  // can reach and write into it.
  void SetUp() override {
    char tmpl[] = "/tmp/fsperm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);
    // With a zero umask the modes that the tests pass to mkdir and mkfifo arrive unchanged. umask
    // returns the previous mask, which TearDown needs.
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Uses lstat, so a symbolic link is judged itself and not its target. The mask 07777 drops the
  // file type and keeps the special bits with the nine permission bits.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static struct stat statOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in dir_ other than the given ones (temporary files left behind show up here).
  std::vector<std::string> leftovers(std::initializer_list<std::string> known) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
  }
  // Runs fn in a child process as user nobody (root can write anywhere, so permission failures
  // only show for an ordinary user); returns fn's answer.
  static bool asNobody(const std::function<bool()>& fn) {
    if (::getuid() != 0) return fn();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group must go first: once the uid is dropped, the process no longer has the right to
      // change its gid. Leaving by _exit keeps the child from running the test program's exit
      // handlers or flushing output buffers copied from the parent.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as false, as does exit code 3 from a failed change of
    // user.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

// The value 9 lies outside the enum and must get Shared's modes and group rule, but the name
// "unknown".
TEST_F(FsPerm, KindTable) {
  struct Case {
    Kind kind;
    std::string name;
    mode_t dir, file;
    bool group;
  } cases[] = {
      {Kind::Shared, "shared", 02755, 0644, true},
      {Kind::Personal, "personal", 02770, 0660, true},
      {Kind::Private, "private", 02770, 0660, true},
      {Kind::AdminOnly, "admin-only", 0700, 0600, false},
      {Kind::GroupRead, "group-read", 02755, 0640, true},
      {Kind::PersonalSticky, "personal-sticky", 03770, 0660, true},
      {static_cast<Kind>(9), "unknown", 02755, 0644, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.kind), c.name);
    EXPECT_EQ(DirMode(c.kind), c.dir) << c.name;
    EXPECT_EQ(FileMode(c.kind), c.file) << c.name;
    EXPECT_EQ(UsesGroup(c.kind), c.group) << c.name;
  }
  EXPECT_EQ(ModeString(02770), "grwxrwx---");
  // 03770 is 02000 (g) plus 01000 (t) plus 0770, so two letters precede the permissions and no "-"
  // stands in for them.
  EXPECT_EQ(ModeString(03770), "gtrwxrwx---");
  EXPECT_EQ(ModeString(0600), "-rw-------");
}

TEST_F(FsPerm, EnsureDirGivesModeWhateverTheUmask) {
  const bool root = ::getuid() == 0;
  // Only root may give an entry to a group it does not belong to, so other accounts run with
  // groups left alone.
  Applier a{.Gid = root ? static_cast<long>(kNobody) : -1};
  gid_t ownGroup = statOf(dir_).st_gid;
  int n = 0;
  // Mask 0277 also takes the owner's write bit: a plain mkdir with 0700 would yield 0500. The
  // expected modes therefore need a mode set after creation.
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0277)}) {
    ::umask(mask);
    for (Kind k : {Kind::Personal, Kind::AdminOnly, Kind::PersonalSticky, Kind::GroupRead}) {
      std::string p = path("d" + std::to_string(n++));
      auto changed = a.EnsureDir(p, k);
      ASSERT_TRUE(changed.has_value()) << changed.error().message();
      EXPECT_TRUE(*changed);
      EXPECT_EQ(modeOf(p), DirMode(k)) << String(k) << " umask " << mask;
      if (root) {
        EXPECT_EQ(statOf(p).st_gid, k == Kind::AdminOnly ? ownGroup : kNobody) << String(k);
      }
    }
  }
}

TEST_F(FsPerm, EnsureDirFixesExistingOnceAndRefusesOthers) {
  Applier a;
  std::string d = path("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  EXPECT_EQ(a.EnsureDir(d, Kind::Personal).value(), true);
  EXPECT_EQ(modeOf(d), 02770u);
  // The second call finds mode 02770 already in place and must report no change.
  EXPECT_EQ(a.EnsureDir(d, Kind::Personal).value(), false);

  auto noParent = a.EnsureDir(path("missing/d"), Kind::Personal);
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(noParent.error().Is(base::kNotExist));

  write(path("f"), "x");
  ASSERT_EQ(::symlink(d.c_str(), path("link").c_str()), 0);
  // The link leads to a proper directory, yet it is refused like the plain file because EnsureDir
  // does not follow it.
  for (std::string name : {"f", "link"}) {
    auto r = a.EnsureDir(path(name), Kind::Personal);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), path(name) + " exists and is not a directory");
  }
}

// Unlike EnsureDir, CreateDir accepts a link to a directory, and it keeps the 0755 although
// Personal asks for 02770.
TEST_F(FsPerm, CreateDirLeavesExistingAlone) {
  Applier a;
  std::string d = path("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(d.c_str(), path("link").c_str()), 0);
  EXPECT_EQ(a.CreateDir(d, Kind::Personal).value(), false);
  EXPECT_EQ(a.CreateDir(path("link"), Kind::Personal).value(), false);
  EXPECT_EQ(modeOf(d), 0755u);

  EXPECT_EQ(a.CreateDir(path("new"), Kind::Private).value(), true);
  EXPECT_EQ(modeOf(path("new")), 02770u);

  write(path("f"), "x");
  auto r = a.CreateDir(path("f"), Kind::Personal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), path("f") + " exists and is not a directory");
}

TEST_F(FsPerm, WriteFileReplacesOnlyChangedContent) {
  Applier a;
  for (Kind k : {Kind::Personal, Kind::AdminOnly, Kind::GroupRead}) {
    std::string f = path(std::string(String(k)));
    EXPECT_EQ(a.WriteFile(f, "one\n", k).value(), true);
    EXPECT_EQ(read(f), "one\n");
    EXPECT_EQ(modeOf(f), FileMode(k)) << String(k);
  }

  std::string f = path("personal");
  ::chmod(f.c_str(), 0644);
  // The inode number tells the two ways of changing a file apart: a chmod keeps it, a rename over
  // the file brings a new one. The old file still exists while its replacement is written, so the
  // number cannot be reused in between.
  ino_t inode = statOf(f).st_ino;
  EXPECT_EQ(a.WriteFile(f, "one\n", Kind::Personal).value(), true);  // mode only
  EXPECT_EQ(statOf(f).st_ino, inode);
  EXPECT_EQ(modeOf(f), 0660u);
  EXPECT_EQ(a.WriteFile(f, "one\n", Kind::Personal).value(), false);

  EXPECT_EQ(a.WriteFile(f, "two\n", Kind::Personal).value(), true);
  EXPECT_NE(statOf(f).st_ino, inode);
  EXPECT_EQ(read(f), "two\n");
  EXPECT_EQ(modeOf(f), 0660u);
  EXPECT_TRUE(leftovers({"personal", "admin-only", "group-read"}).empty());
}

// Opening a pipe for reading waits for a writer, so an Applier that tried to read the target would
// hang here instead of failing an expectation.
TEST_F(FsPerm, WriteFileRefusesPipesAndDirectoriesWithoutBlocking) {
  Applier a;
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  for (std::string name : {"fifo", "dir"}) {
    auto r = a.WriteFile(path(name), "data", Kind::Personal);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find(path(name)), std::string::npos);
  }
  EXPECT_TRUE(S_ISFIFO(statOf(path("fifo")).st_mode));
}

TEST_F(FsPerm, WriteFileInUnwritableDirLeavesNoTemporary) {
  std::string d = path("ro");
  ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
  // Root must succeed in handing the directory to nobody, and an ordinary user must be refused and
  // stays the owner. Either way the account that later calls WriteFile owns the directory, and
  // only the missing write bit stops it.
  ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), ::getuid() == 0 ? 0 : -1);
  // Has to happen before the chmod to 0555, after which an ordinary user could no longer create
  // the file.
  write(d + "/f", "old");
  ASSERT_EQ(::chmod(d.c_str(), 0555), 0);
  bool ok = asNobody([&] {
    Applier a;
    auto r = a.WriteFile(d + "/f", "new", Kind::Personal);
    return !r && r.error().message().find(d) != std::string::npos;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(read(d + "/f"), "old");
  // Exactly one entry, the old file, may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

TEST_F(FsPerm, FixFileOfAnotherUser) {
  std::string f = path("theirs");
  write(f, "x");
  ::chmod(f.c_str(), 0644);
  // Root could change the mode of a file of nobody, so the refusal expected below must come from
  // comparing owners, not from a failing chmod.
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
  } else {
    f = "/etc/passwd";  // root's, 0644
  }
  Applier a;
  // Shared wants 0644, which the file already has, and the default Gid leaves the group alone.
  // With nothing to change, the foreign owner is no error.
  EXPECT_EQ(a.FixFile(f, Kind::Shared).value(), false);
  auto r = a.FixFile(f, Kind::Personal);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotOwned));
  uid_t owner = statOf(f).st_uid;
  EXPECT_EQ(r.error().message(), f + " is owned by uid " + std::to_string(owner) +
                                     "; cannot set mode -rw-rw----: not owned by this account");
  EXPECT_EQ(modeOf(f), 0644u);

  auto missing = a.FixFile(path("nothing"), Kind::Personal);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
}

// Changes are answered with true as in a real run, but the disk stays as it was, so each call
// still sees the file as "old" with mode 0644.
TEST_F(FsPerm, DryRunLogsAndTouchesNothing) {
  std::vector<std::string> lines;
  Applier dry{.DryRun = true, .Logf = [&](const std::string& l) { lines.push_back(l); }};
  std::string d = path("d"), f = path("f"), g = path("g");
  write(f, "old");
  ::chmod(f.c_str(), 0644);
  EXPECT_EQ(dry.EnsureDir(d, Kind::Personal).value(), true);
  EXPECT_EQ(dry.WriteFile(g, "x", Kind::AdminOnly).value(), true);
  EXPECT_EQ(dry.WriteFile(f, "new", Kind::Personal).value(), true);
  EXPECT_EQ(dry.FixFile(f, Kind::Personal).value(), true);
  // 0644 already fits Shared, so this call logs nothing: five calls give the four lines below.
  EXPECT_EQ(dry.FixFile(f, Kind::Shared).value(), false);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(g));
  EXPECT_EQ(read(f), "old");
  EXPECT_EQ(modeOf(f), 0644u);
  std::vector<std::string> want = {
      "mkdir " + d + " (personal grwxrwx---)",
      "write " + g + " (admin-only -rw-------)",
      "update " + f,
      "chmod " + f + " -rw-rw---- (was -rw-r--r--)",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace dovrel::fsperm
