/*
 * Runs the publish job against a fixture work copy, a fake server, a scripted dvc and a settable
 * clock. A test registers a request through create() or puts a row straight into the fake table,
 * calls publishOnce() once or more, and then compares the stored row with what is on disk. Changes
 * that a member might make meanwhile are placed either between registration and the run, or hooked
 * onto a dvc subcommand. The failure cases also look at what must not have happened, such as a dvc
 * call or a leftover file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "base/timefmt.h"
#include "research/cmd/dovreld/data/data_testing.h"

namespace dovrel::dovreld::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test a data/raw with two regular files, one of them in a subdirectory, and a link to
// a file elsewhere under the root. The link makes the intake and the rollback deal with content
// that lives outside the work copy.
class PublishJob : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    // A fatal failure in the base SetUp() returns from that function alone, so without this check
    // the lines below would build on a half-made fixture.
    if (HasFatalFailure()) return;
    put("data/raw/a.txt", "alpha\n");
    put("data/raw/sub/b.txt", "bravo\n");
    ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/alpha/shared.csv", "1,2,3\n", 0644));
    // The target lies under projects, one of the two places publishReadable() accepts, so the link
    // does not stop the publish.
    ASSERT_EQ(::symlink((root + "/projects/alpha/shared.csv").c_str(), (copyDir + "/data/raw/ext.csv").c_str()), 0);
  }

  // Registers data/raw and runs the job once; returns the request's row.
  nlohmann::ordered_json publishRaw() {
    base::Result<publishAnswer> req = create(copyDir, "data/raw");
    // A refused registration is reported here and yields a null value, so the caller's status
    // comparison fails too and nothing reads the absent request.
    EXPECT_TRUE(req) << req.error().message();
    if (!req) return {};
    svc->publishOnce(ctx);
    return row(req->request.id);
  }

  // Returns true iff rel in the copy is a symbolic link into the shared cache.
  bool linked(const std::string& rel) const {
    // Both results are needed: Lstat shows that the entry itself is a link, and EvalSymlinks shows
    // where the whole chain ends. The link to shared.csv would pass the first test and fail the
    // second.
    base::Result<std::string> real = base::EvalSymlinks(copyDir + "/" + rel);
    base::Result<struct stat> st = base::Lstat(copyDir + "/" + rel);
    return st && S_ISLNK(st->st_mode) && real && real->starts_with(root + "/dvc/files/md5/");
  }
  // The marker keeps an unreadable file apart from an empty one.
  std::string read(const std::string& rel) const { return base::ReadRegularFile(copyDir + "/" + rel).value_or("<none>"); }
};

TEST_F(PublishJob, TakesDataIntoTheCacheAndLinksItBack) {
  // There is no newline at the end, so the job has to finish this line before adding its own;
  // otherwise the file would read "*.tmp/raw".
  put("data/.gitignore", "*.tmp");
  nlohmann::ordered_json r = publishRaw();
  EXPECT_EQ(r["status"], "done") << r["message"];
  EXPECT_EQ(r["message"], "已收进共享缓存并换成链接，请把 data/raw.dvc 和 data/.gitignore 随代码提交");
  const nlohmann::ordered_json& result = r["result"];
  EXPECT_EQ(result["nfiles"], 3);
  // Three files with different contents make three objects, and the directory listing, whose hash
  // ends in .dir, makes the fourth.
  EXPECT_EQ(result["objects"], 4);
  // The linked file counts with the six bytes of its target, "1,2,3\n", like the two regular
  // files.
  EXPECT_EQ(result["size"], 6 + 6 + 6);
  EXPECT_THAT(result["md5"].get<std::string>(), ::testing::EndsWith(".dir"));

  EXPECT_EQ(read("data/raw.dvc"), result["dvc_text"].get<std::string>());
  EXPECT_EQ(base::Lstat(copyDir + "/data/raw.dvc")->st_mode & 07777, 0660u);
  EXPECT_EQ(read("data/.gitignore"), "*.tmp\n/raw\n");
  for (const char* f : {"data/raw/a.txt", "data/raw/sub/b.txt", "data/raw/ext.csv"}) EXPECT_TRUE(linked(f)) << f;
  EXPECT_EQ(read("data/raw/ext.csv"), "1,2,3\n");
  // The request's own directory under the stage is gone once the job is done.
  EXPECT_FALSE(base::Lstat(root + "/publish/stage/" + r["id"].get<std::string>()));
  // Every object is the service's own, read-only.
  base::Result<struct stat> obj = base::Stat(copyDir + "/data/raw/a.txt");
  EXPECT_EQ(obj->st_mode & 0222, 0u);

  // Asked again, the data is now published.
  base::Result<publishAnswer> again = create(copyDir, "data/raw");
  // data/raw is still a real directory here. The refusal comes from measure(), which finds that
  // all 3 of its 3 files are links into the cache.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().As<apiError>()->Code, "already_published");
}

TEST_F(PublishJob, DataChangedAfterTheIntakePutsTheCopyBack) {
  // Overwrites a.txt after the intake has added the data, so the cache holds "alpha\n" while the
  // checkout meets "changed".
  testkit::dvc::Then(home, "add", "printf changed > " + copyDir + "/data/raw/a.txt");
  nlohmann::ordered_json r = publishRaw();
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["message"], "文件在发布过程中被修改过，内容和已收进缓存的不一致；确认后重新 lab publish");
  // Neither file existed before the job, so restoring them means removing them.
  EXPECT_FALSE(base::Lstat(copyDir + "/data/raw.dvc"));
  EXPECT_FALSE(base::Lstat(copyDir + "/data/.gitignore"));
  // The member's new content survives; the rollback does not bring back the bytes that were
  // cached.
  EXPECT_EQ(read("data/raw/a.txt"), "changed");
  EXPECT_EQ(read("data/raw/sub/b.txt"), "bravo\n");
  base::Result<struct stat> ext = base::Lstat(copyDir + "/data/raw/ext.csv");
  ASSERT_TRUE(ext);
  EXPECT_TRUE(S_ISLNK(ext->st_mode));
  // The link had been taken away ahead of the checkout, so this shows it was recreated with its
  // former target.
  EXPECT_EQ(*base::EvalSymlinks(copyDir + "/data/raw/ext.csv"), root + "/projects/alpha/shared.csv");
}

TEST_F(PublishJob, CacheSettingChangedBeforeTheLinkPassFails) {
  // The intake has already accepted the cache setting by now, so the refusal has to come from the
  // second check, in link().
  testkit::dvc::Then(home, "add", "printf '[cache]\\ndir = /elsewhere\\n' > " + copyDir + "/.dvc/config.local");
  nlohmann::ordered_json r = publishRaw();
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["message"], "仓库的 DVC 缓存目录不是共享缓存（cache.dir = /elsewhere，应为 " + root +
                              "/dvc），改回模板的配置后重试");
  EXPECT_FALSE(base::Lstat(copyDir + "/data/raw.dvc"));
  for (const auto& call : testkit::dvc::Calls(home)) EXPECT_NE(call.args[0], "checkout");
}

// Each change runs after create() has accepted the request, so the refusal comes from the job and
// not from the route.
TEST_F(PublishJob, IntakeRefusalsEndFailedWithTheirText) {
  struct refusal {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::string message;
  } refusals[] = {
      {"deleted", [&](const std::string& d) { ASSERT_TRUE(base::RemoveAll(copyDir + "/" + d)); },
       "找不到 data/d0（已删除或改名？）"},
      {"link into var", [&](const std::string& d) {
         ASSERT_EQ(::symlink((root + "/var").c_str(), (copyDir + "/" + d + "/var").c_str()), 0);
       }, "data/d1/var 指向团队目录以外、成员读不到的位置（" + root + "/var），不能发布；先把数据复制进工作副本"},
      // Last: it changes the whole repository.
      {"other cache", [&](const std::string&) { put(".dvc/config", "[cache]\ndir = /srv/dvc\n"); },
       "仓库的 DVC 缓存目录不是共享缓存（cache.dir = /srv/dvc，应为 " + root + "/dvc），改回模板的配置后重试"},
  };
  // The directory exists, so the link into it is refused for its place and not for dangling.
  ASSERT_TRUE(base::MkdirAll(root + "/var", 0755));
  for (const refusal& r : refusals) {
    // The index names the directory, and the expected messages spell out data/d0 and data/d1, so
    // moving a row means changing its message.
    const std::string dir = "data/d" + std::to_string(&r - refusals);
    put(dir + "/f.txt", r.name);
    base::Result<publishAnswer> req = create(copyDir, dir);
    ASSERT_TRUE(req) << r.name << ": " << req.error().message();
    r.change(dir);
    svc->publishOnce(ctx);
    nlohmann::ordered_json got = row(req->request.id);
    EXPECT_EQ(got["status"], "failed") << r.name;
    EXPECT_EQ(got["message"], r.message) << r.name;
    EXPECT_EQ(base::ReadDirNames(root + "/publish/stage")->size(), 2u) << r.name;  // .dvc and .dvcignore
  }
}

TEST_F(PublishJob, StaleRequestsAreTakenUpAgainAtTheirThresholds) {
  const base::Time now = base::Now();
  // A frozen clock makes the ages exact, so a row can sit right on its threshold.
  clk.Set(now);
  put("data/r659/a", "1");
  put("data/r7/a", "2");
  for (const char* f : {"data/c", "data/l159", "data/l2"}) put(f, f);
  // Writes a row directly, with a chosen status and age, since create() could not produce one that
  // is already under way.
  auto stored = [&](std::string rel, std::string status, base::Duration age) {
    std::string id = base::NewUUID();
    fake.PutRow("publish_requests",
                {{"id", id}, {"workspace_id", ws.id}, {"work_copy_id", copyID}, {"issue_identifier", "DEV-1"},
                 {"project", "datasets"}, {"dir_name", "dev-1"}, {"repo_dir", "."}, {"rel_path", rel},
                 {"status", status}, {"message", ""}, {"result", nlohmann::ordered_json::object()},
                 {"updated_at", base::FormatRFC3339(now - age, base::Zone::kUTC)}});
    return id;
  };
  const std::string running659 = stored("data/r659", "running", std::chrono::hours(7) - std::chrono::minutes(1));
  const std::string running7 = stored("data/r7", "running", std::chrono::hours(7));
  const std::string cached = stored("data/c", "cached", std::chrono::minutes(1));
  // At 1h59m the row is one minute short of kStaleLinking and is left alone; the next one, at
  // exactly two hours, is taken because the comparison includes equality.
  const std::string linking159 = stored("data/l159", "linking", std::chrono::hours(2) - std::chrono::minutes(1));
  const std::string linking2 = stored("data/l2", "linking", std::chrono::hours(2));
  fake.ClearRequests();
  svc->publishOnce(ctx);

  EXPECT_EQ(row(running659)["status"], "running");
  // The row passes through the intake and the link pass in one run, because the cached list is
  // fetched after the intake.
  EXPECT_EQ(row(running7)["status"], "done");
  EXPECT_EQ(row(linking159)["status"], "linking");
  // Both rows carry an empty result, so link() stops before it writes anything.
  for (const std::string& id : {cached, linking2}) {
    EXPECT_EQ(row(id)["status"], "failed");
    EXPECT_EQ(row(id)["message"], "发布结果缺少 .dvc 文件内容");
  }
  // The stale linking request goes before the cached ones.
  std::vector<std::string> order;
  for (const auto& r : fake.RequestsTo("PATCH /api/dovrel/internal/publish-requests/{id}")) {
    std::string id = r.path.substr(r.path.rfind('/') + 1);
    // Successive patches of one request collapse into one entry, so the list shows turns and not
    // single calls.
    if (order.empty() || order.back() != id) order.push_back(id);
  }
  // running7 comes first for its intake and again as a cached row, after the stale linking one.
  EXPECT_THAT(order, ElementsAre(running7, linking2, running7, cached));
}

TEST_F(PublishJob, ABadIdFailsAndTouchesNothingOutsideTheStage) {
  ASSERT_TRUE(base::MkdirAll(root + "/publish/escape/keep", 0755));
  // Joined to the stage directory this id would lead to publish/escape, so a cleanup by id would
  // delete the directory made above.
  const std::string id = "../escape";
  fake.PutRow("publish_requests",
              {{"id", id}, {"workspace_id", ws.id}, {"work_copy_id", copyID}, {"project", "datasets"},
               {"dir_name", "dev-1"}, {"repo_dir", "."}, {"rel_path", "data/raw"}, {"status", "pending"},
               {"message", ""}, {"result", nlohmann::ordered_json::object()}});
  svc->publishOnce(ctx);
  EXPECT_EQ(row(id)["status"], "failed");
  EXPECT_EQ(row(id)["message"], "发布请求的路径无效");
  EXPECT_TRUE(base::Lstat(root + "/publish/escape/keep"));
  for (const auto& call : testkit::dvc::Calls(home)) EXPECT_NE(call.args[0], "add");
}

TEST_F(PublishJob, MissingProgramAndUnreachableServerAreLoggedOnce) {
  cfg.Publish.DVCBin = "/nonexistent/dvc";
  ASSERT_TRUE(create(copyDir, "data/raw"));
  svc->publishOnce(ctx);
  svc->publishOnce(ctx);
  // Two runs give one line, since the warning is tied to the change of state.
  EXPECT_EQ(Lines("publish: there is no dvc").size(), 1u);
  EXPECT_EQ(fake.Rows("publish_requests")[0]["status"], "pending");

  cfg.Publish.DVCBin = "";
  fake.SetFault("GET /api/dovrel/internal/publish-requests", {.status = 500});
  // The program has to be found again before the listing is tried, so the server fault shows up
  // only after the setting is cleared.
  svc->publishOnce(ctx);
  svc->publishOnce(ctx);
  EXPECT_EQ(Lines("publish: cannot list publish requests").size(), 1u);
  fake.ClearFaults();
  svc->publishOnce(ctx);
  svc->publishOnce(ctx);
  EXPECT_EQ(Lines("publish: server reachable again").size(), 1u);
  // The request waited through both outages and needed no new registration.
  EXPECT_EQ(fake.Rows("publish_requests")[0]["status"], "done");
}

}  // namespace
}  // namespace dovrel::dovreld::data::testing
