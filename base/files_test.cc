/*
 * Checks the path and file functions of base on Linux-style paths and on real files. The Paths
 * tests are tables of inputs and expected results and touch no file. The Files tests build small
 * trees in a fresh temporary directory per test and compare names, modes, contents and inode
 * numbers afterwards. The fixture itself uses MakeTempDir, WriteFileAtomic and RemoveAll, so a
 * fault in one of those can fail tests about something else. Some tests change the umask, working
 * directory, file-size limit or a signal handler for the whole process, and put them back before
 * asserting on the result.
 */
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Paths, Clean) {
  // A ".." cancels the element before it, is dropped at the root, and is kept once a relative path
  // has nothing left to cancel. So "abc/def/../../../ghi/jkl/../../../mno" leaves ".." after the
  // first three, then ghi and jkl cancel, one more ".." stays, and the result is "../../mno".
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"},
      {"", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"/", "/"},
      {"abc/", "abc"},
      {"../", ".."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Paths, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: error
  };
  // Elements are compared whole, not as string prefixes: "ab/cd" to "ab/cde" shares only "ab" and
  // gives "../cde". From ".." to "a" there is no answer, since that needs the name of the current
  // directory.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/", "/a/b", "a/b"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // Not answerable by lexical processing alone.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want) {
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is when r holds a value.
      ASSERT_FALSE(r) << c.base << " " << c.target << " gave " << *r;
      EXPECT_EQ(r.error().message(),
                std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    }
  }
}

TEST(Paths, JoinBaseDirIsAbs) {
  EXPECT_EQ(Join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join("/", "x"), "/x");
  // Base strips trailing slashes first but Dir does not: in "/a/b/" Dir takes the empty text after
  // the last slash as the last element, so it keeps "/a/b".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // path, Base, Dir
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a", "a", "."},
      {"/a/b/", "b", "/a/b"},
      {"/a/b", "b", "/a"},
      {"a/b//c", "c", "a/b"},
  };
  for (const auto& [path, base, dir] : cases) {
    EXPECT_EQ(Base(path), base) << path;
    EXPECT_EQ(Dir(path), dir) << path;
  }
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Paths, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 bad pattern
  };
  const Case cases[] = {
      {"abc", "abc", 1},
      {"*", "abc", 1},
      {"*c", "abc", 1},
      {"a*", "ab/c", 0},
      {"a*/b", "abc/b", 1},
      {"a*/b", "a/c/b", 0},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", 0},
      {"a*b?c*x", "abxbbxdbxebxczzx", 1},
      {"a*b?c*x", "abxbbxdbxebxczzy", 0},
      {"ab[b-d]", "abc", 1},
      {"ab[^b-d]", "abc", 0},
      {"ab[^e-g]", "abc", 1},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "ab", 0},
      {"a?b", "a☺b", 1},
      {"a???b", "a☺b", 0},
      {"[a-ζ]*", "α", 1},
      {"a?b", "a/b", 0},
      {"a*b", "a/b", 0},
      {"[\\]a]", "]", 1},
      {"[x\\-]", "-", 1},
      {"[\\-x]", "a", 0},
      {"*x", "xxx", 1},
      {"sess-*.service", "sess-1.service", 1},
      // Malformed patterns are reported whatever the name.
      {"[]a]", "]", -1},
      {"[-]", "-", -1},
      {"[x-]", "z", -1},
      {"\\", "a", -1},
      {"[a-b-c]", "a", -1},
      {"[^bc", "a", -1},
      {"a[", "x", -1},
      {"a/b[", "x", -1},
      {"*x[", "yyy", -1},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_TRUE(r.error().Is(kBadPattern));
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern;
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

// Gives each test its own directory, created before the body and deleted after it. The helpers
// take names relative to that directory.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("", "files-test-*"); }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }
  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  void Touch(std::string_view rel) { ASSERT_TRUE(WriteFileAtomic(P(rel), "x", 0644)); }
  // The target is stored in the link as given, so a relative one is resolved from the directory
  // holding the link, not from dir_.
  void Link(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), P(rel).c_str()), 0);
  }
  std::string dir_;
};

TEST_F(Files, EvalSymlinks) {
  ASSERT_TRUE(MkdirAll(P("real/sub"), 0755));
  Touch("real/sub/file");
  Link("real", "rel");                // relative link
  Link(P("real/sub"), "abs");         // absolute link
  Link("rel/sub", "chain");           // link through a link
  Link("../real/sub/file", "real/up");  // relative link going up
  Link("loop", "loop");
  struct Case {
    std::string in, want;
  };
  // The temporary directory itself may sit behind a link.
  std::string root = *EvalSymlinks(dir_);
  // Links are resolved before ".." is applied: "chain" leads to real/sub, ".." then goes up to
  // real, and "sub/file" follows. Cleaning the text first would give "sub/file" directly under
  // dir_, which does not exist.
  const Case cases[] = {
      {P("rel/sub/file"), root + "/real/sub/file"},
      {P("abs/file"), root + "/real/sub/file"},
      {P("chain/../sub/./file"), root + "/real/sub/file"},
      {P("real/up"), root + "/real/sub/file"},
      {P("rel/"), root + "/real"},
  };
  for (const auto& c : cases) {
    auto r = EvalSymlinks(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(EvalSymlinks(P("rel/missing")).error().Is(kNotExist));
  EXPECT_FALSE(EvalSymlinks(P("real/sub/file/x")));
  // A link to itself must end in an error, not in an endless loop.
  EXPECT_FALSE(EvalSymlinks(P("loop")));

  // A relative path stays relative.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto rel = EvalSymlinks("chain/file");
  // Going back comes before the assertions, so a failed one cannot leave the process inside the
  // directory that TearDown deletes.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel);
  // "chain" reads as "rel/sub" and "rel" as "real", so both links are replaced without an absolute
  // prefix appearing.
  EXPECT_EQ(*rel, "real/sub/file");
}

TEST_F(Files, WriteFileAtomicSetsTheModeWhateverTheUmask) {
  // Each pair is umask and wanted mode. Creating the file with the mode alone would not do: 0644
  // under 077 would come out as 0600, and 0660 under 022 as 0640.
  const std::pair<mode_t, mode_t> cases[] = {{077, 0644}, {0, 0600}, {022, 0660}};
  for (const auto& [mask, mode] : cases) {
    mode_t old = ::umask(mask);
    auto s = WriteFileAtomic(P("f"), "data " + std::to_string(mode), mode);
    ::umask(old);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Stat(P("f"))->st_mode & 07777, mode);
    EXPECT_EQ(*ReadRegularFile(P("f")), "data " + std::to_string(mode));
  }
  // Three replacements leave one name, so no temporary file stays behind.
  EXPECT_EQ(*ReadDirNames(dir_), std::vector<std::string>{"f"});
}

TEST_F(Files, WriteFileAtomicRefusesNonRegularTargets) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(Mkdir(P("dir"), 0755));
  for (const char* name : {"fifo", "dir"}) {
    auto s = WriteFileAtomic(P(name), "x", 0644);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), "write " + P(name) + ": not a regular file");
  }
  // Lstat shows the refused target is still the same kind of file; a rename over it would have
  // left a regular one.
  EXPECT_TRUE(S_ISFIFO(Lstat(P("fifo"))->st_mode));
  EXPECT_EQ(*ReadDirNames(dir_), (std::vector<std::string>{"dir", "fifo"}));
}

TEST_F(Files, WriteFileAtomicFailureLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteFileAtomic(P("f"), "old", 0644));
  // A file-size limit makes the write itself fail half-way.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ kills the process; when it is ignored, the write returns an
  // error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit goes down, so an unprivileged process may raise it again. The 27 bytes
  // written below exceed 4.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto s = WriteFileAtomic(P("f"), "much longer than four bytes", 0644);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // system's error text open.
  EXPECT_EQ(s.error().message().rfind("write " + P("f") + ": ", 0), 0u) << s.error().message();
  EXPECT_EQ(*ReadRegularFile(P("f")), "old");
  EXPECT_EQ(*ReadDirNames(dir_), std::vector<std::string>{"f"});
}

TEST_F(Files, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0750));
  EXPECT_TRUE(S_ISDIR(Stat(P("a/b/c"))->st_mode));
  EXPECT_TRUE(MkdirAll(P("a/b"), 0750));  // existing is fine
  Touch("a/file");
  auto s = MkdirAll(P("a/file/x"), 0750);
  ASSERT_FALSE(s);
  // The error names the element that is in the way, "a/file", not the longer path that was asked
  // for.
  EXPECT_EQ(s.error().message(), "mkdir " + P("a/file") + ": not a directory");
}

TEST_F(Files, RemoveAllNeverFollowsLinks) {
  ASSERT_TRUE(MkdirAll(P("outside/keep"), 0755));
  Touch("outside/keep/file");
  ASSERT_TRUE(MkdirAll(P("tree/d1/d2"), 0755));
  Touch("tree/d1/d2/f");
  Link(P("outside"), "tree/d1/to-outside");
  Link(P("outside"), "root-link");

  ASSERT_TRUE(RemoveAll(P("tree")));
  EXPECT_TRUE(Lstat(P("tree")).error().Is(kNotExist));
  // A link given as the path itself is removed as a link.
  ASSERT_TRUE(RemoveAll(P("root-link")));
  EXPECT_TRUE(Lstat(P("root-link")).error().Is(kNotExist));
  // Both the link inside the tree and the one given directly pointed at "outside", whose file must
  // survive.
  EXPECT_TRUE(Stat(P("outside/keep/file")));
  EXPECT_TRUE(RemoveAll(P("missing/deeper")));
}

TEST_F(Files, TempNamesFollowThePattern) {
  auto d = MakeTempDir(dir_, "pre-*-suf");
  ASSERT_TRUE(d);
  std::string name = Base(*d);
  // Dir returns a cleaned path, so dir_ is cleaned too before comparing.
  EXPECT_EQ(Dir(*d), Clean(dir_));
  EXPECT_EQ(name.rfind("pre-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), "-suf");
  // "pre-" and "-suf" take 8 characters, so a longer name proves something was put in place of the
  // '*'.
  EXPECT_GT(name.size(), 8u);
  EXPECT_EQ(Stat(*d)->st_mode & 0777, 0700);

  auto f = CreateTemp(dir_, "plain");
  ASSERT_TRUE(f);
  EXPECT_EQ(Base(f->path).rfind("plain", 0), 0u);
  EXPECT_GT(Base(f->path).size(), 5u);
  EXPECT_EQ(Stat(f->path)->st_mode & 0777, 0600);
  EXPECT_TRUE(f->fd.valid());

  auto bad = MakeTempDir(dir_, "a/b*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mkdirtemp a/b*: pattern contains path separator");
}

TEST_F(Files, ReadDirNamesIsSorted) {
  for (const char* n : {"b", "a", "C", ".hidden"}) Touch(n);
  // Byte order puts '.' before upper case and upper case before lower case.
  EXPECT_EQ(*ReadDirNames(dir_), (std::vector<std::string>{".hidden", "C", "a", "b"}));
  EXPECT_TRUE(ReadDirNames(P("none")).error().Is(kNotExist));
}

TEST_F(Files, FileLockExcludesOtherOpenFiles) {
  std::string path = P("ops.lock");
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(Stat(path)->st_mode & 0777, 0600);
  auto second = FileLock::TryLock(path);
  ASSERT_TRUE(second);
  // A lock held elsewhere is not an error: the Result succeeds and the optional inside is empty.
  EXPECT_FALSE(second->has_value());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = FileLock::Lock(path);
    got = l.has_value() && l->held();
  });
  std::this_thread::sleep_for(50ms);
  // While first holds the lock, got stays false however late the waiter starts, so timing cannot
  // make this check fail.
  EXPECT_FALSE(got);
  (*first)->Unlock();
  // Joining first makes got final and guarantees that the waiter's lock has been released.
  waiter.join();
  EXPECT_TRUE(got);
  // Released again when the waiter's lock went out of scope.
  auto third = FileLock::TryLock(path);
  ASSERT_TRUE(third && third->has_value());
}

TEST_F(Files, RewriteLockedLosesNoChangeOfConcurrentWriters) {
  // Every writer appends its own lines; a rewrite that read before another's rename and wrote
  // after it would drop that writer's line.
  std::string path = P("record");
  Touch("record");
  constexpr int kWriters = 4, kRounds = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; r++) {
        // The edit only appends to the bytes it is given, so each line survives only if those
        // bytes were current when the new file replaced the old.
        auto st = RewriteLocked(path, 0640, [&](const std::string& old) -> Result<std::optional<std::string>> {
          return std::optional<std::string>(old + std::to_string(w) + "." + std::to_string(r) + "\n");
        });
        ASSERT_TRUE(st) << st.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();
  std::string text = *ReadRegularFile(path);
  // Touch left an "x" without a newline, so the count is exactly 4 * 40 = 160.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kWriters * kRounds);
  for (int w = 0; w < kWriters; w++) {
    EXPECT_NE(text.find(std::to_string(w) + "." + std::to_string(kRounds - 1) + "\n"), std::string::npos);
  }
  // The file started as 0644, so 0640 shows that the rewrite sets the mode it was given.
  EXPECT_EQ(Stat(path)->st_mode & 0777, 0640);
}

TEST_F(Files, RewriteLockedRefusesMissingAndOddFilesAndKeepsOnNoChange) {
  auto missing = RewriteLocked(P("none"), 0600, [](const std::string&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("x");
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  // The failed call must not have created the file either.
  EXPECT_FALSE(Stat(P("none")));

  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  auto fifo = FileLock::LockCurrent(P("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "lock " + P("fifo") + ": not a regular file");

  Touch("same");
  ASSERT_EQ(::chmod(P("same").c_str(), 0644), 0);
  // A replacement by rename would put a different inode at the path, so an unchanged number shows
  // that nothing was written, even where the bytes would be equal.
  auto ino = Stat(P("same"))->st_ino;
  ASSERT_TRUE(RewriteLocked(P("same"), 0600, [](const std::string&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  }));
  EXPECT_EQ(Stat(P("same"))->st_ino, ino);
  auto failed = RewriteLocked(P("same"), 0600, [](const std::string&) -> Result<std::optional<std::string>> {
    return Fail("no thanks");
  });
  ASSERT_FALSE(failed);
  // The text of the edit's own error comes back without an operation or path in front.
  EXPECT_EQ(failed.error().message(), "no thanks");
  EXPECT_EQ(Stat(P("same"))->st_ino, ino);
}

}  // namespace
}  // namespace base
