/*
 * Runs the copier over real trees in a temporary directory and checks the copies, the refusal
 * texts and the depth limit. The fixture lays out a team root with a work copy inside the
 * publishable area and a secret outside it, and its walk helper starts at the work copy's raw
 * directory. Some cases walk as an unprivileged account in a forked child, and those need the
 * tests to run as root.
 */
#include "research/internal/dvcstage/copier.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "research/internal/dvcstage/dvcfiles.h"

namespace dovrel::dvcstage {
namespace {

using ::testing::HasSubstr;

// The account the unreadable cases walk as: root reads everything.
constexpr uid_t kNobody = 65534;

// Each test gets its own root_, made in SetUp and removed in TearDown.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary directories are usually private to their owner; 0755 lets the kNobody walks get
    // through to raw.
    root_ = *base::MakeTempDir("", "walk-");
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    mkdir("projects/data/code/wc/raw");
    mkdir("var/secret");
    write("var/secret/token", "s3cret");
    // What publishing may read: the team root's projects and the cache, by either spelling.
    copier_.readable = [this](const std::string& real, bool) {
      for (const char* place : {"projects", "dvc"}) {
        // readable receives resolved paths, so root_ has to be free of symlinks for these prefixes
        // to match.
        const std::string top = base::Join(root_, place);
        // The added slash keeps a sibling such as projects-old from passing as projects.
        if (real == top || real.starts_with(top + "/")) return true;
      }
      return false;
    };
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  std::string path(const std::string& rel) const { return base::Join(root_, rel); }
  // ASSERT macros need a void function, and a failed one leaves only this helper; the test itself
  // goes on.
  void mkdir(const std::string& rel) { ASSERT_TRUE(base::MkdirAll(path(rel), 0755)); }
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteFileAtomic(path(rel), text, mode));
  }
  // The target is stored as given, so a relative one counts from the directory that holds the
  // link.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }
  // Walks data/raw of the work copy (shown as "raw"), as the given account when not root.
  base::Status walk(const std::string& dest = "", counters* count = nullptr, uid_t as = 0) {
    // Stands in when the caller wants no counts. A forked walk also counts here, in the child's
    // memory, so count stays untouched then.
    counters own;
    std::vector<fileID> chain;
    const std::string src = path("projects/data/code/wc/raw");
    if (as == 0) return copier_.walk(src, "raw", dest, 0, count ? count : &own, chain);
    // Another account's walk runs in a child; its answer comes back through a pipe.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string answer = "ok";
      // The group goes first: once the uid is dropped, the process may no longer change its gid.
      if (::setresgid(as, as, as) != 0 || ::setresuid(as, as, as) != 0) {
        answer = "setuid failed";
      } else if (base::Status s = copier_.walk(src, "raw", dest, 0, &own, chain); !s) {
        // An error's payload cannot cross the pipe, so the prefix carries whether it was a
        // Problem.
        answer = (IsProblem(s.error()) ? "problem: " : "error: ") + s.error().message();
      }
      (void)base::WriteAll(fds[1], answer);
      ::_exit(0);
    }
    ::close(fds[1]);
    // Reads until the child exits, which works because the parent's copy of the write end is
    // closed just before.
    std::string answer = *base::ReadAllLimited(fds[0], 1 << 16);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (answer == "ok") return base::Ok();
    // This is a plain error holding the child's text; IsProblem says nothing about it, so the
    // kNobody rows check the prefix.
    return base::Fail(answer);
  }

  std::string root_;
  Copier copier_;
};

// The tree holds two plain files, a link to a file and a link to a directory, both leading to the
// same c.csv.
TEST_F(Walk, CopiesWhatLinksReachAndCountsFiles) {
  write("projects/data/code/wc/raw/a.txt", "alpha", 0640);
  mkdir("projects/data/code/wc/raw/sub");
  write("projects/data/code/wc/raw/sub/b.bin", "bravo!", 0600);
  mkdir("projects/other/code/main");
  write("projects/other/code/main/c.csv", "charlie1");
  link(path("projects/other/code/main/c.csv"), "projects/data/code/wc/raw/linked.csv");
  // Four steps up from raw pass wc, code and data and end at projects.
  link("../../../../other/code/main", "projects/data/code/wc/raw/otherdir");

  counters dry;
  base::Status s = walk("", &dry);
  ASSERT_TRUE(s) << s.error().message();
  // a.txt, sub/b.bin, linked.csv and otherdir/c.csv: the shared file counts once for each way to
  // it.
  EXPECT_EQ(dry.files, 4);
  EXPECT_EQ(dry.bytes, 5 + 6 + 8 + 8);
  EXPECT_FALSE(base::Lstat(path("stage")));

  // The walk makes stage/raw itself with a plain mkdir, so stage has to exist and stage/raw must
  // not.
  mkdir("stage");
  counters copied;
  s = walk(path("stage/raw"), &copied);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(copied.files, 4);
  struct row {
    std::string rel, content;
  } files[] = {{"a.txt", "alpha"}, {"sub/b.bin", "bravo!"}, {"linked.csv", "charlie1"}, {"otherdir/c.csv", "charlie1"}};
  for (const row& f : files) {
    // Lstat, so that a link copied as a link would fail the next check.
    struct stat st = *base::Lstat(path("stage/raw/" + f.rel));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f.rel;
    // The sources were written as 0640, 0600 and 0644; the copies do not inherit that.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f.rel;
    EXPECT_EQ(*base::ReadRegularFile(path("stage/raw/" + f.rel)), f.content);
  }
  EXPECT_EQ(base::Lstat(path("stage/raw/sub"))->st_mode & 07777, 0755u);
}

// Each row puts one bad entry into an emptied raw, so the refusal can come from nothing else. In
// the first row, up leads to wc, which is not yet in the chain; the loop shows one level further,
// at wc/raw, hence the name raw/up/raw.
TEST_F(Walk, RefusesWhatIsNotPlainlyReadableData) {
  const std::string raw = "projects/data/code/wc/raw";
  struct row {
    std::string name;
    std::function<void()> make;
    std::string want;
    uid_t as = 0;
  } rows[] = {
      {"link to an ancestor", [&] { link("..", raw + "/up"); }, "raw/up/raw 处的符号链接构成循环，不能发布"},
      {"links the system refuses", [&] {
         // a and b point at each other, so stat gives ELOOP; a sorts first and is the one named.
         link("b", raw + "/a");
         link("a", raw + "/b");
       }, "raw/a 处的符号链接构成循环，不能发布"},
      {"broken link", [&] { link("gone.txt", raw + "/x"); }, "raw/x 是失效的符号链接（指向 gone.txt）"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path(raw + "/fifo").c_str(), 0644), 0); },
       "raw/fifo 不是普通文件或目录（p---------），不能发布"},
      {"socket", [&] {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::string p = path(raw + "/sock");
         // Strictly less leaves room for the terminating zero that a{} has put there.
         ASSERT_LT(p.size(), sizeof a.sun_path);
         std::copy(p.begin(), p.end(), a.sun_path);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(s);
       }, "raw/sock 不是普通文件或目录（S---------），不能发布"},
      {"device through a link", [&] { link("/dev/null", raw + "/null"); },
       "raw/null 不是普通文件或目录（Dc---------），不能发布"},
      {"link into var", [&] { link(path("var/secret"), raw + "/secret"); },
       "raw/secret 指向团队目录以外、成员读不到的位置（" + path("var/secret") + "），不能发布；先把数据复制进工作副本"},
      {"link out of the root", [&] { link("/etc/hostname", raw + "/host"); },
       "raw/host 指向团队目录以外、成员读不到的位置（/etc/hostname），不能发布；先把数据复制进工作副本"},
      {"private file", [&] {
         // Mode 0600 with owner and group root shuts kNobody out of this file, and the refusal
         // shows that owner.
         write(raw + "/private.txt", "mine", 0600);
         ASSERT_EQ(::chown(path(raw + "/private.txt").c_str(), 0, 0), 0);
       }, "raw/private.txt（权限 -rw------- root:root），在会话里 chmod g+r 后重试", kNobody},
      {"private directory", [&] {
         ASSERT_TRUE(base::MkdirAll(path(raw + "/closed"), 0700));
         ASSERT_EQ(::chmod(path(raw + "/closed").c_str(), 0700), 0);
       }, "raw/closed（权限 drwx------ root:root），在会话里 chmod g+rx 后重试", kNobody},
      {"parent without search right", [&] {
         // With 0744 others may list the directory but not search it: kNobody learns the name f
         // and then fails on its lstat.
         mkdir(raw + "/listonly");
         write(raw + "/listonly/f", "x");
         ASSERT_EQ(::chmod(path(raw + "/listonly").c_str(), 0744), 0);
       }, "管理员账号读不了 raw/listonly/f（上级目录没有权限），在会话里 chmod g+rx 上级目录后重试", kNobody},
  };
  for (const row& r : rows) {
    (void)base::RemoveAll(path(raw));
    mkdir(raw);
    r.make();
    base::Status s = walk("", nullptr, r.as);
    // Must stop the test here, as the lines below read s.error().
    ASSERT_FALSE(s) << r.name;
    if (r.as == 0) {
      // Walks in this process keep the error object, so the type and the whole message can be
      // compared.
      EXPECT_TRUE(IsProblem(s.error())) << r.name;
      EXPECT_EQ(s.error().message(), r.want) << r.name;
    } else {
      EXPECT_THAT(s.error().message(), HasSubstr(r.want)) << r.name;
      EXPECT_THAT(s.error().message(), ::testing::StartsWith("problem: ")) << r.name;
    }
  }
}

TEST_F(Walk, DepthStopsOneLevelBelowTheLimit) {
  // raw/d/.../d/last: last lies kMaxDepth levels below raw.
  int fd = ::open(path("projects/data/code/wc/raw").c_str(), O_RDONLY | O_DIRECTORY);
  // Makes 255 directories, at levels 1 to 255, so that last lands on 256.
  for (int i = 0; i < kMaxDepth - 1; i++) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_EQ(::mkdirat(fd, "last", 0755), 0);
  // Kept open so that f can be added after the first walk.
  int last = ::openat(fd, "last", O_RDONLY | O_DIRECTORY);
  ::close(fd);

  // 256 levels below the root pass; a file there sits at 257 and is refused.
  counters count;
  // last is empty, so nothing below level 256 is visited.
  EXPECT_TRUE(walk("", &count));
  ::close(::openat(last, "f", O_WRONLY | O_CREAT, 0644));
  ::close(last);
  base::Status s = walk("", &count);
  ASSERT_FALSE(s);
  // The message starts with raw and 255 times "/d", so just its end is compared.
  EXPECT_THAT(s.error().message(), HasSubstr("/last/f 的目录层级太深（超过 256 层），可能有循环的符号链接"));
}

}  // namespace
}  // namespace dovrel::dvcstage
