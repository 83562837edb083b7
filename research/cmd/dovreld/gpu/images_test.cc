// Saved machine images against the stand-in platform and rental service: when a machine is
// saved, how saves are followed and reconciled, which image a new machine uses, and the admin
// list and forget routes.
#include "research/cmd/dovreld/gpu/gpu_testing.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;

class ImageTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    gcfg.ImageTimeout = 30min;
    gcfg.SaveImages = true;
    Start();
  }

  std::string Ago(base::Duration d) { return base::FormatRFC3339Nano(base::In(jump.Now() - d, base::Zone::kUTC)); }

  // A stopped machine whose environment of recipe hash was set up an hour ago.
  std::string Stopped(const std::string& name, const std::string& hash = "h1") {
    return Machine(name, kA, {{"env_hash", hash}, {"env_synced_at", Ago(1h)}, {"platform_status", "shutdown"}},
                   "shutdown");
  }
  void Run(const std::string& id, const std::string& machine, base::Duration ago, bool success = true) {
    fake.PutRow("runs", {{"run_id", id}, {"workspace_id", ws.id}, {"state", "finished"}, {"mode", "remote"},
                         {"instance_id", machine}, {"success", success}, {"started_at", Ago(ago)},
                         {"project", "alpha"}, {"subproject", "vision"}},
                "run_id");
  }
  void Image(ordered_json row) {
    if (!row.contains("workspace_id")) row["workspace_id"] = ws.id;
    if (!row.contains("base_image")) row["base_image"] = "base-image";
    fake.PutRow("gpu_images", row);
  }
  ordered_json ImageRow(const std::string& id) {
    for (auto& r : fake.Rows("gpu_images")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  std::vector<ordered_json> Images() { return fake.Rows("gpu_images"); }
  std::string UUIDOf(const std::string& id) { return RowOf(id)["platform_uuid"]; }
  caller Admin() {
    caller c;
    c.Caller.short_name = "boss";
    return c;
  }
};

TEST_F(ImageTest, ProvenStoppedMachineIsSavedOnceAndReused) {
  std::string early = Stopped("kq-early");
  Run("r0", early, 2h);  // before its environment was set up: no proof
  std::string proven = Stopped("kq-proven");
  Run("r1", proven, 30min, false);
  Run("r2", proven, 20min);
  std::string leased = Stopped("kq-leased", "h2");
  Run("r3", leased, 10min);
  Lease(leased, "workcopy:wc-1");

  svc->imagesOnce(ctx);
  ASSERT_EQ(Images().size(), 1u);
  ordered_json row = Images()[0];
  EXPECT_EQ(row["source_instance_id"], proven);
  EXPECT_EQ(row["recipe_hash"], "h1");
  EXPECT_EQ(row["project"], "alpha");
  EXPECT_EQ(row["name"], envrecipe::ImageName("kq-", "h1", "base-image").value());
  EXPECT_EQ(rental.RequestsTo(fr::kSaveImage).size(), 1u);
  // The fresh row was polled at once; the stand-in reports the save finished on its next reads.
  svc->imagesOnce(ctx);
  EXPECT_EQ(Images()[0]["state"], "saving");
  svc->imagesOnce(ctx);
  row = Images()[0];
  EXPECT_EQ(row["state"], "ready");
  EXPECT_FALSE(row["platform_uuid"].get<std::string>().empty());
  EXPECT_EQ(rental.RequestsTo(fr::kSaveImage).size(), 1u) << "a ready image of the recipe is not saved again";
  EXPECT_FALSE(Lines("gpu image ready").empty());

  // A machine whose environment was set up afterwards proves the same recipe: not saved again.
  // A new call of the recipe starts from the image.
  EXPECT_EQ(svc->readyImage(ctx, base::ToUpper(ws.id), "base-image", "h1")->id, row["id"].get<std::string>());
  EXPECT_FALSE(svc->readyImage(ctx, ws.id, "base-image", "h2"));
  EXPECT_FALSE(svc->readyImage(ctx, "elsewhere", "base-image", "h1"));
}

TEST_F(ImageTest, WhenAnImageIsWanted) {
  dovrelapi::GpuInstance m{.id = "m", .workspace_id = ws.id, .image = "base-image", .env_hash = "h"};
  auto img = [&](std::string state, std::optional<base::Duration> updated) {
    dovrelapi::GpuImage r{.id = "i", .workspace_id = base::ToUpper(ws.id), .base_image = "base-image",
                          .recipe_hash = "h", .state = std::move(state)};
    if (updated) r.updated_at = base::In(jump.Now() - *updated, base::Zone::kUTC);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<dovrelapi::GpuImage> rows;
    bool want;
  };
  dovrelapi::GpuImage otherBase = img("ready", std::nullopt);
  otherBase.base_image = "other";
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"ready", {img("ready", std::nullopt)}, false},
      {"saving", {img("saving", std::nullopt)}, false},
      {"failed 23h ago", {img("failed", 23h)}, false},
      {"failed 25h ago", {img("failed", 25h)}, true},
      {"failed undated", {img("failed", std::nullopt)}, true},
      {"other base", {otherBase}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(svc->needsImage(m, c.rows), c.want) << c.name;
  // Made from an image of its current recipe: never; after the recipe changed: yes.
  m.image_id = "i";
  EXPECT_FALSE(svc->needsImage(m, {img("deleted", std::nullopt)}));
  m.env_hash = "h-new";
  EXPECT_TRUE(svc->needsImage(m, {img("deleted", std::nullopt)}));
}

TEST_F(ImageTest, PollAndReconcileSettleRows) {
  rental.SetFault(fr::kSaveImage, {.unreachable = true});
  std::string m = Stopped("kq-m");
  Run("r1", m, 10min);
  svc->imagesOnce(ctx);
  ASSERT_EQ(Images().size(), 1u);
  const std::string lost = Images()[0]["id"];
  EXPECT_EQ(Images()[0]["state"], "saving");  // the answer was lost: left for the poll
  EXPECT_FALSE(Lines("save request unanswered").empty());

  // The rental lists an image of that name: adopted; other saving rows by age.
  const std::string name = Images()[0]["name"];
  rental.AddImage({.name = name, .instance = UUIDOf(m), .status = "saving"});
  Image({{"id", "young"}, {"name", "kq-env-young"}, {"state", "saving"}, {"created_at", Ago(9min)}});
  Image({{"id", "old"}, {"name", "kq-env-old"}, {"state", "saving"}, {"created_at", Ago(11min)}});
  Image({{"id", "late"}, {"name", "kq-env-late"}, {"state", "saving"}, {"platform_uuid", "u-late"}, {"created_at", Ago(31min)}});
  svc->imagesOnce(ctx);
  EXPECT_FALSE(ImageRow(lost)["platform_uuid"].get<std::string>().empty());
  EXPECT_EQ(ImageRow("young")["state"], "saving");
  EXPECT_EQ(ImageRow("old")["state"], "failed");
  EXPECT_EQ(ImageRow("old")["note"], "存镜像请求没有得到回应，平台上也没有同名镜像");
  EXPECT_EQ(ImageRow("late")["state"], "failed");
  EXPECT_EQ(ImageRow("late")["note"], "超时（平台可能仍在保存；对账发现它完成后会改回 ready）");
  svc->imagesOnce(ctx);
  svc->imagesOnce(ctx);
  EXPECT_EQ(ImageRow(lost)["state"], "ready");

  // Reconcile: a failed row whose image finished becomes ready; a ready row whose image is gone
  // is deleted; a prefixed image without a row is unclaimed.
  const std::string done = rental.AddImage({.name = "kq-env-done", .status = "finished"});
  Image({{"id", "f"}, {"name", "kq-env-done"}, {"state", "failed"}, {"platform_uuid", done}, {"note", "超时"}});
  Image({{"id", "gone"}, {"name", "kq-env-gone"}, {"state", "ready"}, {"platform_uuid", "u-gone"}});
  rental.AddImage({.name = "kq-env-stray", .status = "finished"});
  rental.AddImage({.name = "private-1", .status = "finished"});
  svc->reconcileImages(ctx);
  EXPECT_EQ(ImageRow("f")["state"], "ready");
  EXPECT_EQ(ImageRow("f")["note"], "");
  EXPECT_EQ(ImageRow("gone")["state"], "deleted");
  EXPECT_EQ(ImageRow("gone")["note"], "平台上已不存在（对账）");

  base::Result<imagesAnswer> list = svc->handleImages(ctx, Admin(), {.live = "1"});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->unclaimed.size(), 1u);
  EXPECT_EQ(list->unclaimed[0]["name"], "kq-env-stray");
  EXPECT_EQ(list->prefix, "kq-env-");
  list = svc->handleImages(ctx, Admin(), {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->unclaimed, ordered_json::array());
  EXPECT_TRUE(list->images[0]["platform"].is_null());
}

TEST_F(ImageTest, Forget) {
  Image({{"id", "Img-1"}, {"name", "kq-env-a"}, {"state", "deleted"}});
  Image({{"id", "img-2"}, {"name", "kq-env-a"}, {"state", "ready"}, {"platform_uuid", "u-a"}});
  Image({{"id", "img-3"}, {"name", "kq-env-b"}, {"state", "ready"}, {"platform_uuid", "u-b"}});
  Machine("kq-from-b", kA, {{"image_id", "IMG-3"}});

  base::Result<imageAnswer> r = svc->handleForgetImage(ctx, Admin(), {.id = " u-a "});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->image.id, "img-2");
  EXPECT_EQ(r->image.state, "deleted");
  EXPECT_EQ(r->image.note, "管理员 boss forget");
  // Only deleted rows match now: the last of them, unchanged.
  r = svc->handleForgetImage(ctx, Admin(), {.id = "kq-env-a", .note = "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.id, "img-2");
  EXPECT_EQ(r->image.note, "管理员 boss forget");

  apiError e = API(base::Status(base::Fail(svc->handleForgetImage(ctx, Admin(), {.id = "IMG-3"}).error())));
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Code, "image_in_use");
  EXPECT_EQ(e.Message, "环境镜像 kq-env-b 还有 1 台实例由它创建（kq-from-b），先释放这些实例。");
  EXPECT_EQ(e.Details, ordered_json({{"instances", {"kq-from-b"}}}));
  e = API(base::Status(base::Fail(svc->handleForgetImage(ctx, Admin(), {.id = "nope"}).error())));
  EXPECT_EQ(e.Code, "image_not_found");
  EXPECT_EQ(e.Message, "找不到环境镜像 nope。");

  // A release is refused while the machine's image is being saved: the later saving row counts.
  Image({{"id", "s1"}, {"name", "kq-env-s1"}, {"state", "saving"}, {"source_instance_id", "id-kq-from-b"}});
  Image({{"id", "s2"}, {"name", "kq-env-s2"}, {"state", "saving"}, {"source_instance_id", "id-kq-from-b"}});
  EXPECT_EQ(svc->savingImageOf(ctx, "id-kq-from-b").value()->id, "s2");
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
