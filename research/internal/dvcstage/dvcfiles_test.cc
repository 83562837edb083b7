/*
 * Checks the parsers, path rules and object verification of dvcfiles.h against literal tables and
 * small trees on disk. Tests of pure functions stand alone, while those that need files use a
 * fixture with a temporary directory, and the verification tests build on it with a staged copy
 * whose MD5s are computed first. Cache objects are then planted under chosen names, contents and
 * owners, and the result is judged by the returned error, the counts and what lies on disk
 * afterwards. Planting an object under a foreign uid goes through chown, which on Linux needs root
 * or CAP_CHOWN.
 */
#include "research/internal/dvcstage/dvcfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

namespace dovrel::dvcstage {
namespace {

using ::testing::HasSubstr;

// gtest builds a new fixture object for each TEST_F, so cache objects and repositories made by one
// test are not seen by the next.
class DVCFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("", "dvcfiles-"); }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // The path rel is taken below dir_, and its parent directories are made first. A failed ASSERT
  // returns from this helper only; the calling test goes on.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(dir_, rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir_, rel), text, mode));
  }
  // Puts an object with this content into the cache under name, owned by uid.
  std::string object(const std::string& cache, const std::string& name, const std::string& text, uid_t uid) {
    // The first two characters become the directory and the rest the file name, so "cc333….dir"
    // lands in files/md5/cc/ and keeps its ".dir" suffix.
    const std::string rel = base::Join({cache, "files", "md5", name.substr(0, 2), name.substr(2)});
    write(rel, text, 0644);
    // The file is created under the test's own uid, so ownership is changed afterwards; uid also
    // serves as the group id. EXPECT is used because ASSERT does not compile in a function that
    // returns a value.
    EXPECT_EQ(::chown(base::Join(dir_, rel).c_str(), uid, uid), 0);
    return base::Join(dir_, rel);
  }

  std::string dir_;
};

// The lookups pin down the less obvious rules. A "#" after a plain value starts a comment, but
// inside quotes it is kept and the text after the closing quote is dropped. An unclosed quote
// stays part of the value, and ";" inside a value is ordinary text. "[broken" does not end the
// current section, so "semi" still belongs to the remote. Of two equal keys the later wins, and
// keys before any header go into section "".
TEST(ParseConfig, ReadsDVCsIniRules) {
  const Config c = ParseConfig(
      "lead = before any section\n"
      "[Cache]\n"
      "  Dir = /team/dvc # the shared cache\n"
      "  type = \"sym#link\" trailing\n"
      "[ 'remote \"store\"' ]\n"
      "url = 'unclosed\n"
      "; note = skipped\n"
      "[broken\n"
      "plain\n"
      "semi = a;b\n"
      "[core]\n"
      "analytics = false\n"
      "analytics = true\n");
  struct row {
    std::string section, key, want;
  } rows[] = {
      {"", "lead", "before any section"},
      {"cache", "dir", "/team/dvc"},
      {"CACHE", "DIR", "/team/dvc"},
      {"cache", "type", "sym#link"},
      {"remote \"store\"", "url", "'unclosed"},
      {"remote \"store\"", "semi", "a;b"},
      {"remote \"store\"", "note", ""},
      {"core", "analytics", "true"},
      {"nothing", "dir", ""},
  };
  for (const row& r : rows) EXPECT_EQ(c.Get(r.section, r.key), r.want) << r.section << "." << r.key;
}

TEST_F(DVCFiles, CheckCacheDirAnswersTextsForPeople) {
  // A symbolic link can be made whether or not its target exists, so /team/dvc need not be
  // present. The link row is refused although it points at the wanted directory, which shows that
  // links are not resolved; "/team/./dvc/" passes because the path is tidied as text.
  ASSERT_EQ(::symlink("/team/dvc", base::Join(dir_, "alias").c_str()), 0);
  const std::string alias = base::Join(dir_, "alias");
  struct row {
    std::string name, config, local, want;
  } rows[] = {
      {"no config", "", "", "没有 .dvc/config"},
      {"unset", "[core]\nanalytics = false\n", "", "没有设置 cache.dir"},
      {"relative", "[cache]\ndir = ../dvc\n", "", "cache.dir = ../dvc 不是绝对路径"},
      {"other", "[cache]\ndir = /elsewhere/\n", "", "cache.dir = /elsewhere/，应为 /team/dvc"},
      {"through a link", "[cache]\ndir = " + alias + "\n", "", "cache.dir = " + alias + "，应为 /team/dvc"},
      {"trailing slash and dot", "[cache]\ndir = /team/./dvc/\n", "", ""},
      {"empty local keeps config", "[cache]\ndir = /team/dvc\n", "[cache]\ndir =\n", ""},
      {"local wins", "[cache]\ndir = /team/dvc\n", "[cache]\ndir = /mine\n", "cache.dir = /mine，应为 /team/dvc"},
  };
  for (const row& r : rows) {
    // The row's index, got by pointer subtraction, gives repo-0 to repo-7, so no row sees the
    // configuration of another.
    const std::string repo = base::Join(dir_, "repo-" + std::to_string(&r - rows));
    ASSERT_TRUE(base::MkdirAll(repo + "/.dvc", 0755));
    // An empty text means that the file is not created at all, which is what the "no config" row
    // relies on; an empty file would be a different case.
    if (!r.config.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(repo + "/.dvc/config", r.config, 0644));
    }
    if (!r.local.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(repo + "/.dvc/config.local", r.local, 0644));
    }
    base::Result<std::string> got = CheckCacheDir(repo, "/team/dvc");
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.name;
  }
  // A configuration that exists but cannot be read is an error, not an answer.
  const std::string unreadable = base::Join(dir_, "unreadable");
  // A directory stands where the file should be. Reading it fails even for root, whom permission
  // bits would not stop.
  ASSERT_TRUE(base::MkdirAll(unreadable + "/.dvc/config", 0755));
  EXPECT_FALSE(CheckCacheDir(unreadable, "/team/dvc"));
}

// The refused rows break one rule apiece: in the sha256 row the md5 is well formed, so the hash
// alone causes the refusal.
TEST(ParseDVCFile, OneMD5OutputOnly) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  base::Result<Out> dir = ParseDVCFile("outs:\n- md5: " + md5 + ".dir\n  size: 12\n  nfiles: 3\n  path: raw\n");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->IsDir());
  EXPECT_EQ(dir->Size, 12);
  EXPECT_EQ(dir->NFiles, 3);
  EXPECT_EQ(dir->Path, "raw");
  struct row {
    std::string text, want;
  } refused[] = {
      {"outs:\n- md5: " + md5 + "\n  path: a\n- md5: " + md5 + "\n  path: b\n", ".dvc file has 2 outputs, want 1"},
      {"outs: []\n", ".dvc file has 0 outputs, want 1"},
      {"outs:\n- md5: " + md5 + "\n  hash: sha256\n", ".dvc file: hash \"sha256\", want md5"},
      {"outs:\n- md5: ABC\n", ".dvc file: bad md5 \"ABC\""},
      {"outs: [\n", "parse .dvc file: "},
  };
  for (const row& r : refused) {
    base::Result<Out> got = ParseDVCFile(r.text);
    ASSERT_FALSE(got) << r.text;
    // Only the start is compared, because the message for malformed YAML goes on after "parse .dvc
    // file: " with details that are not pinned here.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(r.want));
  }
}

TEST(ObjectFromPath, NamesOnlyObjectFilesOfTheCache) {
  // These 30 digits and the directory "01" make up a 32-digit name. The "012" row also totals 32
  // digits (3 + 29) but is refused, since the split must fall after the second digit. The row with
  // "x/.." shows that the path is tidied before it is matched.
  const std::string rest = "23456789abcdef0123456789abcdef";
  struct row {
    std::string path, want;
  } rows[] = {
      {"/c/files/md5/01/" + rest, "01" + rest},
      {"/c/files/md5/01/" + rest + ".dir", "01" + rest + ".dir"},
      {"/c//files/md5/x/../01/" + rest, "01" + rest},
      {"/c/files/md5/01/xx/" + rest, ""},
      {"/c/files/md5/012/" + rest.substr(1), ""},
      {"/elsewhere/files/md5/01/" + rest, ""},
      {"/c/files/md5/01/" + rest + "X", ""},
  };
  for (const row& r : rows) EXPECT_EQ(ObjectFromPath("/c", r.path), r.want) << r.path;
}

// Listings are flat: a file in a subdirectory appears through its relpath, such as "x/a", so an
// entry that itself names a ".dir" object is refused.
TEST_F(DVCFiles, DirectoryObjectsListFileObjectsOnly) {
  const std::string a = "aa" + std::string(30, '1'), b = "bb" + std::string(30, '2');
  object("dvc", "cc" + std::string(30, '3') + ".dir",
         R"([{"md5": ")" + a + R"(", "relpath": "x/a"}, {"md5": ")" + b + R"(", "relpath": "b"}])", ::getuid());
  base::Result<std::vector<DirEntry>> entries = ReadDirObject(base::Join(dir_, "dvc"), "cc" + std::string(30, '3') + ".dir");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].RelPath, "x/a");
  EXPECT_EQ((*entries)[1].MD5, b);

  const std::string nested = "dd" + std::string(30, '4') + ".dir";
  object("dvc", nested, R"([{"md5": ")" + a + R"(.dir", "relpath": "sub"}])", ::getuid());
  base::Result<std::vector<DirEntry>> refused = ReadDirObject(base::Join(dir_, "dvc"), nested);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), nested + ": bad entry md5 \"" + a + ".dir\"");
}

TEST(LastLine, SkipsBlankTail) {
  // The final line holds just a space and a tab and counts as blank, so the search goes back to
  // "two".
  EXPECT_EQ(LastLine("one\n  two  \n\n \t\n"), "two");
  EXPECT_EQ(LastLine(" \n\n"), "");
  EXPECT_EQ(LastLine(""), "");
}

// Objects that another account put into the cache are taken over only when they are what their
// name says; a directory listing is held against the copy it was made from.
class Verify : public DVCFiles {
 protected:
  // Must differ from the uid the tests run under, or the planted objects would not count as
  // foreign. One expected message below spells out 4242, so change both together.
  static constexpr uid_t kMember = 4242;
  const std::string fileA = "hello\n", fileB = "world\n";
  std::string md5A, md5B;

  // The base SetUp has to run first, since write needs dir_. The MD5s are computed from the staged
  // files, so object names and contents agree by construction.
  void SetUp() override {
    DVCFiles::SetUp();
    write("staged/raw/a", fileA);
    write("staged/raw/sub/b", fileB);
    md5A = *FileMD5(base::Join(dir_, "staged/raw/a"));
    md5B = *FileMD5(base::Join(dir_, "staged/raw/sub/b"));
  }
  std::string cache() const { return base::Join(dir_, "dvc"); }
  // bContent is the MD5 to list for sub/b, not its content; passing md5A yields a well-formed
  // listing that disagrees with the staged file.
  std::string listing(const std::string& bContent) const {
    return R"([{"md5": ")" + md5A + R"(", "relpath": "a"}, {"md5": ")" + bContent + R"(", "relpath": "sub/b"}])";
  }
  // Looks through the two-digit directories for names containing ".tmp-". A directory that cannot
  // be read counts as empty, so a missing cache gives false.
  bool tmpLeft() const {
    const std::vector<std::string> dirs = base::ReadDirNames(cache() + "/files/md5").value_or(std::vector<std::string>{});
    for (const std::string& d : dirs) {
      const std::vector<std::string> names =
          base::ReadDirNames(cache() + "/files/md5/" + d).value_or(std::vector<std::string>{});
      for (const std::string& n : names) {
        if (n.find(".tmp-") != std::string::npos) return true;
      }
    }
    return false;
  }
};

TEST_F(Verify, ForeignFileObjectIsReplacedReadOnly) {
  const std::string path = object("dvc", md5A, fileA, kMember);
  Verified found;
  ASSERT_TRUE(VerifyObjects(cache(), ::getuid(), Out{.MD5 = md5A}, "", &found));
  EXPECT_EQ(found.checked, 1);
  EXPECT_EQ(found.replaced, 1);
  struct stat st = *base::Lstat(path);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The mask drops the file type bits; the object was planted as 0644, so 0444 shows that the mode
  // changed too.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(*base::ReadRegularFile(path), fileA);
  // Checked again: now the service's own, nothing to replace.
  ASSERT_TRUE(VerifyObjects(cache(), ::getuid(), Out{.MD5 = md5A}, "", &found));
  // found still held replaced = 1 from the first call, so this also shows that the counts start
  // afresh on each call.
  EXPECT_EQ(found.replaced, 0);
}

TEST_F(Verify, ForeignObjectWithWrongContentIsLeftAlone) {
  const std::string path = object("dvc", md5A, "tampered\n", kMember);
  Verified found;
  base::Status s = VerifyObjects(cache(), ::getuid(), Out{.MD5 = md5A}, "", &found);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cache object " + md5A + " is owned by uid 4242 and could not be replaced: "
                                 "content does not match its name");
  // A refusal must leave the foreign file as it was, both owner and content, with no temporary
  // copy beside it.
  EXPECT_EQ(base::Lstat(path)->st_uid, kMember);
  EXPECT_EQ(*base::ReadRegularFile(path), "tampered\n");
  EXPECT_FALSE(tmpLeft());
}

TEST_F(Verify, ForeignListingIsAdoptedOnlyWhenItMatchesTheStagedCopy) {
  const std::string staged = base::Join(dir_, "staged/raw");
  struct row {
    std::string name, listing, staged;
    bool adopted;
  } rows[] = {
      {"matches the copy", listing(md5B), staged, true},
      {"wrong md5 for a file", listing(md5A), staged, false},
      {"no copy to compare", listing(md5B), "", false},
  };
  for (const row& r : rows) {
    // "ee", 29 zeros and a one-digit index make 32 digits; an eleventh row would make the name too
    // long. The name is not computed from the listing, yet the first row is adopted, so the
    // comparison with the staged copy decides.
    const std::string dirName = "ee" + std::string(29, '0') + std::to_string(&r - rows) + ".dir";
    // Both file objects belong to the test's own uid, so the listing is the sole foreign object
    // and a refusal must come from it.
    object("dvc", md5A, fileA, ::getuid());
    object("dvc", md5B, fileB, ::getuid());
    const std::string path = object("dvc", dirName, r.listing, kMember);
    Verified found;
    base::Status s = VerifyObjects(cache(), ::getuid(), Out{.MD5 = dirName}, r.staged, &found);
    EXPECT_EQ(bool(s), r.adopted) << r.name;
    EXPECT_EQ(base::Lstat(path)->st_uid, r.adopted ? ::getuid() : kMember) << r.name;
    if (r.adopted) {
      // The listing itself plus the two files it names.
      EXPECT_EQ(found.checked, 3) << r.name;
    } else {
      EXPECT_THAT(s.error().message(), HasSubstr("content does not match its name")) << r.name;
    }
  }
  EXPECT_FALSE(tmpLeft());
}

TEST_F(Verify, StopsAtAnObjectThatIsNoRegularFile) {
  const std::string dirName = "ff" + std::string(30, '0') + ".dir";
  object("dvc", dirName, listing(md5B), ::getuid());
  object("dvc", md5A, fileA, ::getuid());
  const std::string b = base::Join({cache(), "files", "md5", md5B.substr(0, 2), md5B.substr(2)});
  // A directory takes the place of b's object. The listing and a pass before it, hence the count
  // of 2 below.
  ASSERT_TRUE(base::MkdirAll(b, 0755));
  Verified found;
  base::Status s = VerifyObjects(cache(), ::getuid(), Out{.MD5 = dirName}, "", &found);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cache object " + b + " is not a regular file (d---------)");
  EXPECT_EQ(found.checked, 2);
  // A valid name with no object behind it: the not-exist code must survive in the returned error,
  // so that callers can tell absence from a bad object.
  Out missing{.MD5 = std::string(32, '9')};
  s = VerifyObjects(cache(), ::getuid(), missing, "", &found);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kNotExist));
}

// A character device has two type letters, so its text is 11 characters long instead of 10. With
// typeOnly the 0666 and 0644 bits vanish from the text.
TEST(ModeText, TypeLettersThenPermissions) {
  EXPECT_EQ(ModeText(S_IFDIR | 0750), "drwxr-x---");
  EXPECT_EQ(ModeText(S_IFREG | 0600), "-rw-------");
  EXPECT_EQ(ModeText(S_IFCHR | 0666, true), "Dc---------");
  EXPECT_EQ(ModeText(S_IFIFO | 0644, true), "p---------");
  EXPECT_EQ(ModeText(S_IFDIR | S_ISGID | 02770), "dgrwxrwx---");
}

}  // namespace
}  // namespace dovrel::dvcstage
