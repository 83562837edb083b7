/*
 * Drives the publish handlers end to end: real files, links, a FIFO and Git commits are laid out
 * in a temporary team root, requests go in, and answers are checked along with the rows the fake
 * platform stored. One test walks the refusals of a create request, one the measured fields of
 * accepted requests, one the filters and limits of the list. The refusal rows depend on the files
 * laid out before them, and the expected message texts are compared in full where given. The last
 * test checks the ignore-pattern escaping by itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "research/cmd/dovreld/data/data_testing.h"

namespace dovrel::dovreld::data::testing {
namespace {

using ::testing::HasSubstr;

// Gives null when the error is of another kind, which separates a refusal meant for the client
// from an unexpected failure.
const apiError* apiOf(const base::Error& e) { return e.As<apiError>(); }

// Several rows would fail more than one check, and the code they expect pins which check comes
// first. In the alpha copy "nothing/here" does not exist, yet the answer is not_datasets, so the
// project is judged before the path is looked up.
TEST_F(PublishTest, CreateRefusesInTheOrderOfItsChecks) {
  std::string alphaID, bareID;
  const std::string alphaDir = addCopy("alpha", "dev-2", &alphaID);
  // Made without DVC. The path "x" is not there either, so not_dvc_repo shows that this check
  // precedes the one for existence.
  const std::string bareDir = addCopy("datasets", "dev-3", &bareID, /*dvc=*/false);
  put("data/tracked/a.csv", "1,2\n");
  // Committing one file below data makes the whole directory count as tracked, although it also
  // holds untracked files, links and a FIFO by the time it is asked for.
  sh("git -C " + copyDir + " add data/tracked && git -C " + copyDir + " commit -qm tracked");
  put("data/cached.bin", "x");
  ASSERT_TRUE(base::MkdirAll(root + "/dvc/files/md5/ab", 0755));
  // DVC's cache layout: the first two digits of the MD5 name the folder and the other 30 the file,
  // so "ab" plus thirty "c" stands for one 32-digit object.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/dvc/files/md5/ab/" + std::string(30, 'c'), "obj", 0444));
  ASSERT_EQ(::symlink((root + "/dvc/files/md5/ab/" + std::string(30, 'c')).c_str(), (copyDir + "/data/link").c_str()), 0);
  // A link that does not lead into the cache must be told apart from a published one: invalid_path
  // here, already_published for data/link.
  ASSERT_EQ(::symlink("cached.bin", (copyDir + "/data/elsewhere").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(copyDir + "/data/linked", 0755));
  // The directory's single entry is a cache link, so nothing in it is left to publish.
  ASSERT_EQ(::symlink((root + "/dvc/files/md5/ab/" + std::string(30, 'c')).c_str(), (copyDir + "/data/linked/x").c_str()), 0);
  ASSERT_EQ(::mkfifo((copyDir + "/data/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(base::MkdirAll(copyDir + "/data/pending", 0755));
  // This request has to succeed before the loop, since the last row asks for the same path and
  // must collide with it.
  ASSERT_TRUE(create(copyDir, "data/pending"));

  struct row {
    std::string name, cwd, path, token;
    int status;
    std::string code, message;
  } rows[] = {
      {"cwd not clean", copyDir + "/", "x", "", 400, "invalid_request", "cwd 必须是规范的绝对路径。"},
      {"cwd outside copies", root + "/projects/datasets/code/main", "x", "", 404, "not_found",
       "没有找到包含当前目录的工作副本。"},
      {"someone else's copy", copyDir, "x", memberToken, 403, "not_owner", ""},
      {"no path", copyDir, "  ", "", 400, "invalid_request", "请给出要发布的路径。"},
      {"outside", copyDir, "../dev-2/x", "", 422, "invalid_path", "路径不在工作副本里。"},
      {"whole copy", copyDir + "/data", "..", "", 422, "invalid_path", "不能发布整个工作副本，请指定里面的文件或目录。"},
      {"into .dvc", copyDir, ".dvc/cache", "", 422, "invalid_path",
       "路径不在工作副本里（不能发布 .git 或 .dvc 目录里的内容）。"},
      {"into .git", copyDir, "sub/.git/x", "", 422, "invalid_path",
       "路径不在工作副本里（不能发布 .git 或 .dvc 目录里的内容）。"},
      {"not datasets, before the data", alphaDir, "nothing/here", "", 422, "not_datasets",
       "数据统一发布到 datasets 项目：在 datasets 里开一个 issue，在那里的工作副本里 lab publish（做法见 " + root +
           "/projects/datasets/code/main/CLAUDE.md）。"},
      {"no DVC", bareDir, "x", "", 422, "not_dvc_repo", "这个仓库没有启用 DVC（工作副本里没有 .dvc 目录）。"},
      {"missing parent", copyDir, "nope/x", "", 422, "invalid_path", "nope/x 不存在。"},
      {"missing", copyDir, "data/x", "", 422, "invalid_path", "data/x 不存在。"},
      {"link into the cache", copyDir + "/data", "link", "", 409, "already_published",
       "data/link 已经发布过（是指向共享缓存的链接）。"},
      {"other link", copyDir, "data/elsewhere", "", 422, "invalid_path", "data/elsewhere 是符号链接，不能发布。"},
      {"fifo", copyDir, "data/fifo", "", 422, "invalid_path", "data/fifo 不是普通文件或目录。"},
      {"tracked", copyDir, "data", "", 409, "tracked_by_git",
       "这个路径已由 git 跟踪，先在 " + copyDir + " 里运行 git rm -r --cached data 再发布。"},
      {"all links", copyDir, "data/linked", "", 409, "already_published",
       "data/linked 已经发布过（里面的文件都是指向共享缓存的链接）。"},
      {"pending", copyDir, "data/pending", "", 409, "already_pending",
       "data/pending 已有进行中的发布请求（lab publish list 查看）。"},
  };
  for (const row& r : rows) {
    base::Result<publishAnswer> got = create(r.cwd, r.path, r.token);
    ASSERT_FALSE(got) << r.name;
    const apiError* e = apiOf(got.error());
    ASSERT_NE(e, nullptr) << r.name << ": " << got.error().message();
    EXPECT_EQ(e->Status, r.status) << r.name;
    EXPECT_EQ(e->Code, r.code) << r.name;
    // An empty message in a row means that just status and code are compared.
    if (!r.message.empty()) {
      EXPECT_EQ(e->Message, r.message) << r.name;
    }
  }
  // The one row is the request for data/pending made during setup; no refusal may leave a row
  // behind.
  EXPECT_EQ(fake.Rows("publish_requests").size(), 1u);
}

// Checks the answer and the stored row separately, because a field could be right in one and wrong
// in the other.
TEST_F(PublishTest, CreateMeasuresAndRegisters) {
  put("data/raw/a.txt", "12345");
  put("data/raw/sub/b.txt", "678");
  ASSERT_TRUE(base::MkdirAll(copyDir + "/data/empty", 0755));
  // Relative to cwd, not to the work copy; an agent's request names it.
  base::Result<publishAnswer> got = create(copyDir + "/data", "raw", agentToken);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->request.rel_path, "data/raw");
  EXPECT_EQ(got->request.kind, "dir");
  // Five bytes in a.txt and three in sub/b.txt: files in nested folders count towards size and
  // nfiles, the folders themselves do not.
  EXPECT_EQ(got->request.size, 8);
  EXPECT_EQ(got->request.nfiles, 2);
  EXPECT_EQ(got->request.status, "pending");
  EXPECT_EQ(got->request.result, nlohmann::ordered_json::object());
  nlohmann::ordered_json stored = row(got->request.id);
  EXPECT_EQ(stored["work_copy_id"], copyID);
  EXPECT_EQ(stored["requester_name"], "zhang");
  EXPECT_EQ(stored["agent_name"], "helper");
  EXPECT_EQ(stored["repo_dir"], ".");

  // Through a link to the team root, and an empty directory: registered with no files.
  const std::string alias = tmp.path() + "/alias";
  ASSERT_EQ(::symlink(root.c_str(), alias.c_str()), 0);
  // The path is absolute and spelled through the alias, while the expected rel_path is the plain
  // "data/empty": the link to the root must be resolved before the path is compared with the work
  // copy.
  base::Result<publishAnswer> empty = create(copyDir, alias + "/projects/datasets/code/dev-1/data/empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->request.rel_path, "data/empty");
  EXPECT_EQ(empty->request.nfiles, 0);
  EXPECT_EQ(empty->request.agent_id, std::nullopt);
}

// Calls the handler directly with a filled query. One request is registered first, so a filter
// that matches gives 1 and one that does not gives 0.
TEST_F(PublishTest, ListChecksItsQuery) {
  put("data/a.txt", "a");
  ASSERT_TRUE(create(copyDir, "data/a.txt"));
  const core::caller c = callerOf(ownerToken);
  // Each row sets just the fields it is about; the others keep their defaults.
  struct row {
    publishQuery q;
    std::string message;
  } refused[] = {
      {{.issue = "DEV-1", .work_copy = copyID}, "cwd、issue、work_copy 只能给其中一个。"},
      {{.status = "waiting"}, "status 参数无效：waiting。"},
      {{.limit = "0"}, "limit 必须是 1 到 500 之间的整数。"},
      {{.limit = "501"}, "limit 必须是 1 到 500 之间的整数。"},
      {{.issue = "not a key"}, "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"},
      {{.work_copy = "dev-1"}, "work_copy 参数必须是工作副本的 id。"},
  };
  for (const row& r : refused) {
    base::Result<publishList> got = svc->handlePublishList(ctx, c, r.q);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(apiOf(got.error())->Message, r.message);
  }
  // The limit's bounds are covered from both sides: 0 and 501 are refused above, 500 is accepted
  // here. The upper-case work copy id must still find the request.
  struct found {
    publishQuery q;
    size_t n;
  } lists[] = {
      {{.cwd = copyDir + "/data"}, 1},
      {{.issue = managedIssue.identifier}, 1},
      {{.issue = unmanagedIssue.identifier}, 0},
      {{.work_copy = base::ToUpper(copyID)}, 1},
      {{.status = "done"}, 0},
      {{.limit = "500"}, 1},
  };
  for (const found& f : lists) {
    base::Result<publishList> got = svc->handlePublishList(ctx, c, f.q);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->requests.size(), f.n);
  }
}

TEST(EscapeIgnore, EscapesPatternCharactersAndTrailingSpaces) {
  // The trailing space is escaped because Git drops unescaped spaces at the end of a pattern.
  EXPECT_EQ(escapeIgnore("a*b "), "a\\*b\\ ");
  // A leading "#" stays bare, as ensureIgnored puts "/" before the name and the line can then not
  // be read as a comment. "]" needs no escape once its "[" has one.
  EXPECT_EQ(escapeIgnore("#x[1]?\\"), "#x\\[1]\\?\\\\");
  EXPECT_EQ(escapeIgnore("raw"), "raw");
}

}  // namespace
}  // namespace dovrel::dovreld::data::testing
