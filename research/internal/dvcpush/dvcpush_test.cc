#include "research/internal/dvcpush/dvcpush.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

namespace dovrel::dvcpush {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::string hex(char c) { return std::string(32, c); }

// A work copy at <tmp>/wc and a shared cache at <tmp>/dvc.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "dvcpush-");
    wc_ = dir_ + "/wc";
    cache_ = dir_ + "/dvc";
    ASSERT_TRUE(base::MkdirAll(wc_, 0755));
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }
  // A .dvc file in the work copy whose output is path with object md5.
  void dvc(const std::string& rel, const std::string& md5, const std::string& path, int64_t size = 10,
           int nfiles = 0) {
    std::string t = "outs:\n- md5: " + md5 + "\n  size: " + std::to_string(size) + "\n  path: " + path + "\n";
    if (nfiles != 0) t += "  nfiles: " + std::to_string(nfiles) + "\n";
    write(wc_ + "/" + rel, t);
  }
  void object(const std::string& name, const std::string& text = "data") {
    write(dvcstage::ObjectPath(cache_, name), text);
  }
  // A directory object listing (relpath, md5) pairs.
  void dirObject(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string j = "[";
    for (const auto& [rel, md5] : entries) {
      if (j.size() > 1) j += ", ";
      j += R"({"md5": ")" + md5 + R"(", "relpath": ")" + rel + R"("})";
    }
    object(name, j + "]");
  }

  std::string dir_, wc_, cache_;
};

std::vector<std::string> paths(const std::vector<Out>& outs) {
  std::vector<std::string> p;
  for (const Out& o : outs) p.push_back(o.Path());
  return p;
}

TEST_F(Tree, FindOutsWalksReposSkipsNoiseAndExplainsUnusableFiles) {
  dvc("a/data.dvc", hex('a'), "data");
  dvc("b/raw/img.dvc", hex('b') + ".dir", "img/");
  dvc("node_modules/x.dvc", hex('c'), "x");
  dvc(".git/y.dvc", hex('c'), "y");
  dvc("deep/venv/z.dvc", hex('c'), "z");
  dvc("up.dvc", hex('c'), "../../far");
  dvc("abs.dvc", hex('c'), "/etc/passwd");
  write(wc_ + "/big.dvc", std::string(2 << 20, ' '));
  dvc("sub/s.dvc", hex('d'), "s");
  ASSERT_EQ(::symlink((wc_ + "/a").c_str(), (wc_ + "/linked").c_str()), 0);

  base::Result<Found> f = FindOuts(wc_, {".", "sub", "nowhere", "linked"});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_THAT(paths(f->outs), ElementsAre("a/data", "b/raw/img", "sub/s", "sub/s"));
  ASSERT_EQ(f->outs.size(), 4u);
  EXPECT_EQ(f->outs[1].Rel, "b/raw/img");
  EXPECT_EQ(f->outs[1].Obj.Path, "img/");
  EXPECT_EQ(f->outs[1].DVCFile, wc_ + "/b/raw/img.dvc");
  // "." walks sub as well; the repository "sub" finds it again under its own name.
  EXPECT_EQ(f->outs[2].Repo, ".");
  EXPECT_EQ(f->outs[3].Repo, "sub");

  std::vector<std::string> reasons;
  for (const Skipped& s : f->skipped) reasons.push_back(base::Base(s.DVCFile) + ": " + s.Reason);
  EXPECT_THAT(reasons, ElementsAre("abs.dvc: .dvc file: bad path \"/etc/passwd\"",
                                   "big.dvc: .dvc file is larger than 1048576 bytes",
                                   "up.dvc: .dvc file: path \"../../far\" is outside the repo"));

  EXPECT_TRUE(FindOuts(wc_, {})->outs.empty());
  base::Result<Found> file = FindOuts(wc_ + "/abs.dvc", {"."});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "dvcpush: work copy " + wc_ + "/abs.dvc is not a directory");
  EXPECT_THAT(FindOuts(dir_ + "/absent", {"."}).error().message(), HasSubstr("dvcpush: work copy: "));
}

TEST_F(Tree, SelectChoosesByOutputDvcFileDirectoryOrRoot) {
  dvc("a/data.dvc", hex('a'), "data");
  dvc("b/raw/img.dvc", hex('b') + ".dir", "img");
  dvc("b/raw/other.dvc", hex('c'), "other");
  std::vector<Out> outs = FindOuts(wc_, {"."})->outs;

  struct row {
    std::string cwd;
    std::vector<std::string> paths;
    std::vector<std::string> want;
  } rows[] = {
      {wc_, {"."}, {"a/data", "b/raw/img", "b/raw/other"}},
      {wc_ + "/b", {"raw"}, {"b/raw/img", "b/raw/other"}},
      {wc_ + "/b/raw", {"img.dvc", "../../a/data"}, {"a/data", "b/raw/img"}},
      {"/elsewhere", {wc_ + "/b/raw/img/", wc_ + "/b/raw/img"}, {"b/raw/img"}},
  };
  for (const row& r : rows) {
    base::Result<std::vector<Out>> got = Select(outs, wc_ + "/", r.cwd, r.paths);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(paths(*got), r.want) << r.cwd;
  }

  base::Result<std::vector<Out>> inside = Select(outs, wc_, wc_, {"a/data", "b/raw/img/x.png"});
  ASSERT_FALSE(inside);
  ASSERT_NE(inside.error().As<NoOutError>(), nullptr);
  EXPECT_EQ(inside.error().As<NoOutError>()->Path, "b/raw/img/x.png");
  EXPECT_EQ(inside.error().message(), "b/raw/img/x.png is not a DVC-tracked output (no matching .dvc file)");

  base::Result<std::vector<Out>> outside = Select(outs, wc_, wc_, {"a/data", ".."});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "dvcpush: .. is outside the work copy");
  EXPECT_EQ(outside.error().As<NoOutError>(), nullptr);
}

TEST_F(Tree, ObjectsSharesNamesAndReportsWhatTheCacheLacks) {
  const std::string f1 = hex('1'), f2 = hex('2'), f3 = hex('3'), gone = hex('9');
  object(f1);
  object(f2);
  dirObject(hex('d') + ".dir", {{"x/a", f1}, {"b", f2}});
  dirObject(hex('e') + ".dir", {{"a", f1}, {"b", f2}, {"c", gone}});
  dvc("one.dvc", f1, "one", 4);
  dvc("two.dvc", f1, "two", 99);
  dvc("dir.dvc", hex('d') + ".dir", "dir", 8);
  dvc("dir7.dvc", hex('d') + ".dir", "dir7", 8, 7);
  dvc("holey.dvc", hex('e') + ".dir", "holey");
  dvc("lost.dvc", gone, "lost");
  std::vector<Out> outs = FindOuts(wc_, {"."})->outs;  // dir, dir7, holey, lost, one, two

  base::Result<Resolved> r = Objects(cache_, outs);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->objects.size(), 2u);
  EXPECT_EQ(r->objects[0].Name, hex('d') + ".dir");
  EXPECT_TRUE(r->objects[0].Dir);
  EXPECT_EQ(r->objects[0].NFiles, 2);  // counted from the listing; dir7's record does not change it
  EXPECT_THAT(r->objects[0].Outs, ElementsAre("dir", "dir7"));
  EXPECT_EQ(r->objects[1].Name, f1);
  EXPECT_EQ(r->objects[1].Size, 4);
  EXPECT_EQ(r->objects[1].NFiles, 1);
  EXPECT_THAT(r->objects[1].Outs, ElementsAre("one", "two"));
  ASSERT_EQ(r->missing.size(), 2u);
  EXPECT_EQ(r->missing[0].out.Path(), "holey");
  EXPECT_EQ(r->missing[0].Object, gone);  // the third entry, not the listing itself
  EXPECT_EQ(r->missing[1].out.Path(), "lost");
  EXPECT_EQ(r->missing[1].Object, gone);

  ASSERT_TRUE(base::MkdirAll(dvcstage::ObjectPath(cache_, f3), 0755));
  dvc("bad.dvc", f3, "bad");
  base::Result<Resolved> bad = Objects(cache_, FindOuts(wc_, {"."})->outs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dvcpush: cache object " + f3 + " is not a regular file");
}

TEST(Scripts, QuoteEveryPathAndName) {
  const std::string root = "/data/it's here";
  const std::string qroot = "'/data/it'\\''s here'";
  EXPECT_EQ(ExistsScript("/r", {}), "mkdir -p /r/.incoming; true");
  EXPECT_EQ(ExistsScript(root, {"aa", "b b"}),
            "mkdir -p '/data/it'\\''s here/.incoming'; for n in aa 'b b'; do [ -e " + qroot +
                "/\"$n\" ] && printf '%s\\n' \"$n\"; done; true");
  EXPECT_THAT(MountGuard(root), HasSubstr("d=" + qroot + ";"));
  EXPECT_EQ(CommitScript(root, "ab"), "set -e; if [ ! -e '/data/it'\\''s here/ab' ]; then mv -T '/data/it'\\''s "
                                      "here/.incoming/ab/ab' '/data/it'\\''s here/ab'; fi; rm -rf '/data/it'\\''s "
                                      "here/.incoming/ab'");
  EXPECT_EQ(LinkScript("/r", {{"/w/my data/x", "ab"}}),
            "set -e\nmkdir -p '/w/my data'; if [ -L '/w/my data/x' ]; then rm -f '/w/my data/x'; elif [ -e '/w/my "
            "data/x' ]; then rm -rf '/w/my data/x'; fi; ln -s /r/ab '/w/my data/x'\n");
}

TEST(Scripts, ParseExistsKeepsNonEmptyTrimmedLines) {
  EXPECT_THAT(ParseExists("a\n\n  b \r\n"), UnorderedElementsAre("a", "b"));
  EXPECT_TRUE(ParseExists("").empty());
}

// Runs a script with sh; returns its exit status and output.
std::pair<int, std::string> sh(const std::string& script) {
  const std::string cmd = "sh -c " + std::string("'") + [&] {
    std::string s;
    for (char c : script) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s;
  }() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST_F(Tree, ScriptsDoWhatTheySayOnARealShell) {
  const std::string root = dir_ + "/da ta'root";
  // The exists check creates the root and lists only present names.
  auto [st, out] = sh(ExistsScript(root, {"x", "y"}));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "");
  write(root + "/y", "y");
  EXPECT_EQ(sh(ExistsScript(root, {"x", "y"})).second, "y\n");

  // The first commit wins; a later one is discarded and still succeeds.
  write(root + "/.incoming/x/x", "first");
  EXPECT_EQ(sh(CommitScript(root, "x")).first, 0);
  write(root + "/.incoming/x/x", "second");
  EXPECT_EQ(sh(CommitScript(root, "x")).first, 0);
  EXPECT_EQ(*base::ReadFileLimited(root + "/x", 100), "first");
  EXPECT_FALSE(base::Lstat(root + "/.incoming/x"));

  // Links replace a directory and an older link, and create missing parents.
  const std::string w = dir_ + "/remote wc";
  write(w + "/dir/inside", "old");
  ASSERT_EQ(::symlink("/nowhere", (dir_ + "/old").c_str()), 0);
  auto [lst, lout] = sh(LinkScript(root, {{w + "/dir", "x"}, {dir_ + "/old", "y"}, {w + "/new/deep/z", "x"}}));
  EXPECT_EQ(lst, 0) << lout;
  for (auto [link, want] : std::vector<std::pair<std::string, std::string>>{
           {w + "/dir", root + "/x"}, {dir_ + "/old", root + "/y"}, {w + "/new/deep/z", root + "/x"}}) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0) << link;
    EXPECT_EQ(std::string(buf, n), want);
  }

  // The mount guard lets a mounted root through: a temporary folder is rarely on "/" itself, so
  // only the shape of a refusal is checked when it is.
  auto [gst, gout] = sh(MountGuard(dir_ + "/not/yet/there") + "; echo passed");
  if (gst == 3) {
    EXPECT_EQ(gout, "NOT_MOUNTED " + dir_ + "\n");
  } else {
    EXPECT_EQ(gout, "passed\n");
  }
  auto [rst, rout] = sh(MountGuard("/surely-absent-dovrel-root/x"));
  EXPECT_EQ(rst, 3);
  EXPECT_EQ(rout, "NOT_MOUNTED /\n");
}

TEST_F(Tree, StageLinksTheCacheFilesUnderTheObjectsName) {
  const std::string f1 = hex('1'), f2 = hex('2');
  object(f1, "one");
  object(f2, "two");
  dirObject(hex('d') + ".dir", {{"x/y/a.bin", f1}, {"./b.bin", f2}});
  const std::string stage = dir_ + "/push/m1/" + hex('d') + ".dir";
  ASSERT_TRUE(base::MkdirAll(stage + "/leftover", 0755));
  ::umask(077);
  base::Result<std::string> got = Stage(cache_, stage, {.Name = hex('d') + ".dir", .Dir = true});
  ::umask(022);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, stage);
  EXPECT_THAT(*base::ReadDirNames(stage), ElementsAre(hex('d') + ".dir"));
  const std::string top = stage + "/" + hex('d') + ".dir";
  EXPECT_EQ(*base::ReadFileLimited(top + "/x/y/a.bin", 10), "one");
  EXPECT_EQ(*base::ReadFileLimited(top + "/b.bin", 10), "two");
  for (const std::string& d : {stage, top, top + "/x", top + "/x/y"}) EXPECT_EQ(base::Stat(d)->st_mode & 0777, 0755u) << d;

  base::Result<std::string> file = Stage(cache_, dir_ + "/push/m1/" + f1, {.Name = f1});
  ASSERT_TRUE(file);
  EXPECT_EQ(*base::ReadFileLimited(*file + "/" + f1, 10), "one");
  EXPECT_TRUE(S_ISLNK(base::Lstat(*file + "/" + f1)->st_mode));
}

TEST_F(Tree, StageRefusalsLeaveNoStage) {
  const std::string f1 = hex('1');
  object(f1);
  struct row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;
  } rows[] = {
      {hex('a') + ".dir", {{"x/y.bin", f1}, {"x", f1}}, "stage x: symlink"},
      {hex('b') + ".dir", {{"x", f1}, {"x/y.bin", f1}}, "dvcpush: stage: " + std::string("%T/x is not a directory")},
      {hex('c') + ".dir", {{"../up", f1}}, "dvcpush: bad relpath \"../up\" in " + hex('c') + ".dir"},
      {hex('e') + ".dir", {{"/abs", f1}}, "dvcpush: bad relpath \"/abs\""},
      {hex('f') + ".dir", {{"a/./.", f1}, {".", f1}}, "dvcpush: bad relpath \".\""},
  };
  for (const row& r : rows) {
    dirObject(r.name, r.entries);
    const std::string stage = dir_ + "/stage-" + r.name;
    base::Result<std::string> got = Stage(cache_, stage, {.Name = r.name, .Dir = true});
    ASSERT_FALSE(got) << r.name;
    std::string want = r.want;
    if (auto at = want.find("%T"); at != std::string::npos) want.replace(at, 2, stage + "/" + r.name);
    EXPECT_THAT(got.error().message(), HasSubstr(want));
    EXPECT_FALSE(base::Lstat(stage)) << r.name;
  }
  EXPECT_TRUE(Stage(cache_, dir_ + "/s", {.Name = hex('c') + ".dir", .Dir = true}).error().Is(kBadRelpath));

  base::Result<std::string> bad = Stage(cache_, dir_ + "/untouched", {.Name = "abc"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dvcpush: bad object name \"abc\"");
  write(dir_ + "/untouched/keep", "k");
  EXPECT_FALSE(Stage(cache_, dir_ + "/untouched", {.Name = "abc"}));
  EXPECT_TRUE(base::Lstat(dir_ + "/untouched/keep"));
}

}  // namespace
}  // namespace dovrel::dvcpush
