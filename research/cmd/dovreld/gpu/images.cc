// Saved machine images: a stopped machine whose environment a successful run proved is saved as a
// private image, later machines of the same base image and recipe start from it. The patrol saves
// and follows saves, reconciliation keeps the rows in step with the rental's images, and
// administrators list images and forget one.
#include <fmt/format.h>

#include "base/random.h"
#include "base/record.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

// A failed row blocks a new save of the same workspace, base and recipe for this long, so a
// platform that refuses a save is not asked again on each patrol. needsImage compares with a
// strict "less than": a failure 23 hours old still blocks, one 25 hours old does not.
constexpr auto kFailedSavePause = std::chrono::hours(24);
// How long a saving row without a platform uuid may stay unlisted on the platform before
// pollImages gives it up.
constexpr auto kUnconfirmedSave = std::chrono::minutes(10);
// Bounds the run query of one workspace. A proving run left out of the answer is simply not seen,
// and its machine is not saved in that pass.
constexpr int64_t kRunsPerWorkspace = 500;

// The rental image a row stands for: by its uuid when it has one, else the first of its name.
const autodl::Image* matchImage(const dovrelapi::GpuImage& row, const std::vector<autodl::Image>& images) {
  for (const autodl::Image& im : images) {
    // A row that has a uuid never falls back to its name, so another image that carries the same
    // name is not mistaken for it.
    if (row.platform_uuid.empty() ? im.Name == row.name : im.UUID == row.platform_uuid) return &im;
  }
  return nullptr;
}

// The base image that image rows are keyed by. A machine without a base_image value is keyed by
// the image it runs.
std::string baseOf(const dovrelapi::GpuInstance& m) { return m.base_image.empty() ? m.image : m.base_image; }

bool stoppedMachine(std::string_view s) { return s == "shutdown" || s == "power_off"; }

}  // namespace

// With a Prefix of "kq-" this gives "kq-env-". unclaimedImagesOf uses it to tell saved
// environments from other private images of the account.
std::string gpuService::imagePrefix() const { return cfg_->Prefix + "env-"; }

// Takes alloc_ itself. Code that already holds that lock, such as saveImage and usable, reads
// releasing_ directly instead.
bool gpuService::isReleasing(const std::string& id) const {
  std::lock_guard lock(alloc_);
  return releasing_.contains(id);
}

// Finds the image a new machine can start from. A failed read is logged and looks the same to the
// caller as having no image. The workspace is compared without regard to case, base and hash
// exactly.
std::optional<dovrelapi::GpuImage> gpuService::readyImage(const base::Context& ctx, std::string_view workspace,
                                                          std::string_view base, std::string_view hash) const {
  base::Result<std::vector<dovrelapi::GpuImage>> rows = core_->api().ListGpuImages(ctx, false);
  if (!rows) {
    log_.Warn("gpu: cannot read image rows", {{"err", rows.error()}});
    return std::nullopt;
  }
  std::optional<dovrelapi::GpuImage> out;
  for (const dovrelapi::GpuImage& r : *rows) {
    // A ready row without a platform uuid is passed over, because there is no platform image to
    // name when creating a machine from it.
    if (r.state == "ready" && !r.platform_uuid.empty() && base::EqualFold(r.workspace_id, workspace) &&
        r.base_image == base && r.recipe_hash == hash) {
      out = r;  // the last one
    }
  }
  return out;
}

bool gpuService::needsImage(const dovrelapi::GpuInstance& m, const std::vector<dovrelapi::GpuImage>& rows) const {
  // A machine made from an image of its current recipe would only save the same environment again.
  // The state of that row does not matter here, so even a deleted one counts, and the caller must
  // pass rows that include deleted ones. If image "i" has recipe "h", a machine with env_hash "h"
  // stops here; once its env_hash is "h-new" the check falls through to the loop below.
  if (m.image_id) {
    for (const dovrelapi::GpuImage& r : rows) {
      if (r.id == *m.image_id && r.recipe_hash == m.env_hash) return false;
    }
  }
  const std::string base = baseOf(m);
  const base::Time now = core_->now();
  for (const dovrelapi::GpuImage& r : rows) {
    if (!base::EqualFold(r.workspace_id, m.workspace_id) || r.base_image != base || r.recipe_hash != m.env_hash) continue;
    if (r.state == "ready" || r.state == "saving") return false;
    if (r.state == "failed") {
      // The time of the last update is preferred to that of creation. A failed row with neither
      // date cannot be aged and does not block a new save.
      const auto& at = r.updated_at ? r.updated_at : r.created_at;
      if (at && now - at->time < kFailedSavePause) return false;
    }
  }
  return true;
}

// Saves one machine and returns true once the platform has been asked, even if it refused or did
// not answer, because a new row then exists that the caller should read again. alloc_ is held from
// the checks to the request, so allocate cannot lease the machine halfway through.
bool gpuService::saveImage(const base::Context& ctx, dovrelapi::GpuInstance m, const dovrelapi::RunIndex& run) {
  std::lock_guard lock(alloc_);
  if (releasing_.contains(m.id)) return false;
  // saveImages made its checks on lists read before the lock was taken. Lease, use and power state
  // are therefore checked again here, where allocate can no longer change them.
  base::Result<std::optional<dovrelapi::GpuLease>> lease = openLeaseOf(ctx, m.id);
  if (!lease) {
    log_.Warn("gpu images: cannot list leases", {{"err", lease.error()}});
    return false;
  }
  if (*lease || instBusy(m.id)) return false;
  base::Result<autodl::Status> status = autodl_->GetStatus(ctx, m.platform_uuid);
  if (!status) {
    log_.Warn("gpu images: status failed", {{"instance", m.name}, {"err", status.error()}});
    return false;
  }
  observeQuiet(ctx, m, *status);
  // The platform's own answer decides, not the stored platform_status: a machine that was started
  // since the row was written is left alone.
  if (!stoppedMachine(*status)) return false;
  base::Result<std::string> name = envrecipe::ImageName(cfg_->Prefix, m.env_hash, baseOf(m));
  if (!name) {
    log_.Warn("gpu images: cannot write image row", {{"instance", m.name}, {"err", name.error()}});
    return false;
  }
  dovrelapi::GpuImage row{.id = base::NewUUID(), .workspace_id = m.workspace_id, .name = *name,
                          .base_image = baseOf(m), .recipe_hash = m.env_hash, .source_instance_id = m.id,
                          .source_instance_name = m.name, .project = run.project, .subproject = run.subproject};
  // The row is written before the platform is asked. If the answer is lost, the row still holds
  // the name by which pollImages can find the image.
  base::Result<std::pair<std::optional<dovrelapi::GpuImage>, bool>> made = core_->api().CreateGpuImage(ctx, row);
  if (!made) {
    log_.Warn("gpu images: cannot write image row", {{"instance", m.name}, {"err", made.error()}});
    return false;
  }
  // The store reported a conflict or returned no row, so nothing is requested from the platform.
  if (made->second || !made->first) {
    log_.Info("gpu images: another image of this recipe exists", {{"instance", m.name}, {"hash", m.env_hash}});
    return false;
  }
  const dovrelapi::GpuImage& im = *made->first;
  log_.Info("gpu image save requested", {{"instance", m.name}, {"image", im.name}, {"hash", m.env_hash}, {"run", run.run_id}});
  base::Result<std::string> uuid = autodl_->SaveImage(ctx, m.platform_uuid, im.name);
  std::optional<dovrelapi::GpuImagePatch> patch;
  if (uuid) {
    patch = dovrelapi::GpuImagePatch{.platform_uuid = *uuid, .state = "saving"};
  } else if (autodl::AsServiceError(uuid.error()) != nullptr) {
    log_.Warn("gpu image failed", {{"image", im.name}, {"err", uuid.error()}});
    // The platform answered and refused, so there is nothing to wait for. Marking the row failed
    // at once also starts the pause that needsImage applies.
    patch = dovrelapi::GpuImagePatch{.state = "failed", .note = platformNote(uuid.error())};
  } else {
    // No usable answer: the poll adopts an image of this name, or gives up after a while.
    log_.Warn("gpu images: save request unanswered", {{"image", im.name}, {"err", uuid.error()}});
  }
  if (patch) {
    // A failed update is only logged. When it loses the uuid, the row can still be matched by its
    // name on a later poll.
    if (auto r = core_->api().PatchGpuImage(ctx, im.id, *patch); !r) {
      log_.Warn("gpu images: cannot update image row", {{"image", im.name}, {"err", r.error()}});
    }
  }
  return true;
}

// Goes through the machines and saves those that are stopped, unused, without a suitable image and
// proven by a run. Returns whether at least one save was requested, which tells imagesOnce to read
// the rows again.
bool gpuService::saveImages(const base::Context& ctx, const std::vector<dovrelapi::GpuImage>& rows) {
  base::Result<std::vector<dovrelapi::GpuInstance>> machines = core_->api().ListGpuInstances(ctx, false);
  if (!machines) {
    log_.Warn("gpu images: cannot list instances", {{"err", machines.error()}});
    return false;
  }
  base::Result<std::vector<dovrelapi::GpuLease>> leases = core_->api().ListGpuLeases(ctx, true);
  if (!leases) {
    log_.Warn("gpu images: cannot list leases", {{"err", leases.error()}});
    return false;
  }
  std::set<std::string> leased;
  for (const dovrelapi::GpuLease& l : *leases) {
    if (l.Open()) leased.insert(l.instance_id);
  }
  std::map<std::string, std::vector<dovrelapi::RunIndex>> runsOf;  // by lower-cased workspace
  bool started = false;
  for (const dovrelapi::GpuInstance& m : *machines) {
    if (ctx.Done()) break;
    // The cheap checks on data already read come first, so that runs are listed only for
    // workspaces with a real candidate. env_synced_at must be set because the proof below compares
    // run start times with it.
    if (m.state != "ready" || m.platform_uuid.empty() || m.env_hash.empty() || !m.env_synced_at ||
        !stoppedMachine(m.platform_status) || leased.contains(m.id) || instBusy(m.id) || isReleasing(m.id) ||
        !needsImage(m, rows)) {
      continue;
    }
    const std::string ws = base::ToLower(m.workspace_id);
    if (!runsOf.contains(ws)) {
      base::Result<std::vector<dovrelapi::RunIndex>> runs = core_->api().ListRunIndex(
          ctx, {.WorkspaceID = m.workspace_id, .States = {"finished"}, .Mode = "remote", .Limit = kRunsPerWorkspace});
      if (!runs) {
        log_.Warn("gpu images: cannot list runs", {{"err", runs.error()}});
        // The failed answer is not stored in runsOf, so the next candidate of the same workspace
        // asks again.
        continue;
      }
      runsOf[ws] = std::move(*runs);
    }
    // The environment counts as proven by a successful run started after it was last set up.
    const dovrelapi::RunIndex* proof = nullptr;
    for (const dovrelapi::RunIndex& r : runsOf[ws]) {
      // An unset success is no proof. With an environment set up one hour ago, a successful run
      // started two hours ago does not count, and one started twenty minutes ago does. A start at
      // the very moment of the setup counts too.
      if (r.instance_id && base::EqualFold(*r.instance_id, m.id) && r.success && *r.success &&
          r.started_at.time >= m.env_synced_at->time) {
        proof = &r;
        break;
      }
    }
    if (proof == nullptr) continue;
    // rows is not refreshed within this loop, so two machines of one recipe can both get this far.
    // The conflict answer of CreateGpuImage is what makes saveImage turn the second one down.
    if (saveImage(ctx, m, *proof)) started = true;
  }
  return started;
}

// Moves saving rows to ready or failed by comparing them with the platform's image list. Rows in
// other states are left to reconcileImages.
void gpuService::pollImages(const base::Context& ctx, const std::vector<dovrelapi::GpuImage>& rows) {
  std::vector<const dovrelapi::GpuImage*> saving;
  for (const dovrelapi::GpuImage& r : rows) {
    // These pointers refer into rows, which must stay unchanged until the loop below is done.
    if (r.state == "saving") saving.push_back(&r);
  }
  if (saving.empty()) return;
  base::Result<std::vector<autodl::Image>> list = autodl_->ListImages(ctx);
  // A failed listing must be kept apart from an empty one. Otherwise every unconfirmed row older
  // than ten minutes would be failed as missing while the platform is merely unreachable. The
  // timeout further down applies in both cases.
  const bool known = list.has_value();
  if (!known) log_.Warn("gpu images: cannot list platform images", {{"err", list.error()}});
  const std::vector<autodl::Image> images = known ? std::move(*list) : std::vector<autodl::Image>{};
  const base::Time now = core_->now();
  for (const dovrelapi::GpuImage* row : saving) {
    if (ctx.Done()) return;
    // A row without a creation time has age zero, so neither age limit can fail it.
    const base::Duration age = row->created_at ? base::Duration(now - row->created_at->time) : base::Duration(0);
    dovrelapi::GpuImagePatch p;
    // any means there is something to write. decided means this pass has already settled the row,
    // so the timeout must not overrule it.
    bool any = false, decided = false;
    const autodl::Image* im = known ? matchImage(*row, images) : nullptr;
    if (im != nullptr) {
      // Adopts an image that was matched by name after the save request went unanswered. From then
      // on the row is matched by uuid only.
      if (row->platform_uuid.empty() && !im->UUID.empty()) p.platform_uuid = im->UUID, any = true;
      if (im->Status != row->platform_status) p.platform_status = im->Status, any = true;
      switch (autodl::ClassifyImageStatus(im->Status)) {
        case autodl::ImageReady:
          p.state = "ready", p.ready = true, p.size_bytes = im->Size, any = decided = true;
          log_.Info("gpu image ready", {{"image", row->name}, {"size", im->Size},
                                        {"took", base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(age))}});
          break;
        case autodl::ImageFailed:
          p.state = "failed", p.note = limitNote("平台状态 " + im->Status), any = decided = true;
          log_.Warn("gpu image failed", {{"image", row->name}, {"status", im->Status}});
          break;
        case autodl::ImagePending:
          break;
      }
    } else if (known && row->platform_uuid.empty() && age > kUnconfirmedSave) {
      // Only a row without a uuid fails for being absent: at 9 minutes it still waits, at 11 it is
      // given up. A row with a uuid was confirmed by the platform and waits for the longer timeout
      // instead.
      p.state = "failed", p.note = "存镜像请求没有得到回应，平台上也没有同名镜像", any = decided = true;
      log_.Warn("gpu image failed", {{"image", row->name}, {"reason", "no answer, not on the platform"}});
    }
    // With a timeout of 30 minutes, a row aged 31 minutes whose image is still pending becomes
    // failed, while one whose image was just seen finished stays ready because it is decided. If
    // the row has a uuid, reconcileImages can turn the failure back later.
    if (!decided && age > cfg_->ImageTimeout) {
      p.state = "failed", p.note = "超时（平台可能仍在保存；对账发现它完成后会改回 ready）", any = true;
      log_.Warn("gpu image failed",
                {{"image", row->name}, {"reason", "timeout"}, {"timeout", base::FormatDuration(cfg_->ImageTimeout)}});
    }
    if (!any) continue;
    if (auto r = core_->api().PatchGpuImage(ctx, row->id, p); !r) {
      log_.Warn("gpu images: cannot update image row", {{"image", row->name}, {"err", r.error()}});
    }
  }
}

void gpuService::imagesOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  auto list = [&]() -> std::optional<std::vector<dovrelapi::GpuImage>> {
    // Deleted rows are included because needsImage looks for the image a machine was made from,
    // which may have been deleted since.
    base::Result<std::vector<dovrelapi::GpuImage>> rows = core_->api().ListGpuImages(ctx, true);
    if (!rows) {
      log_.Warn("gpu images: cannot list image rows", {{"err", rows.error()}});
      return std::nullopt;
    }
    return std::move(*rows);
  };
  std::optional<std::vector<dovrelapi::GpuImage>> rows = list();
  if (!rows) return;
  // With saving switched off, the rows already in progress are still followed.
  if (cfg_->SaveImages && saveImages(ctx, *rows)) {
    rows = list();  // the new rows are followed at once
    if (!rows) return;
  }
  pollImages(ctx, *rows);
}

std::vector<platformItem> gpuService::unclaimedImagesOf(const std::vector<autodl::Image>& images,
                                                        const std::vector<dovrelapi::GpuImage>& rows) const {
  std::set<std::string> known;
  for (const dovrelapi::GpuImage& r : rows) {
    // A deleted row claims nothing, so a forgotten image that is still on the platform shows up as
    // unclaimed.
    if (r.state == "deleted") continue;
    if (!r.platform_uuid.empty()) known.insert(r.platform_uuid);
    // The name claims the image as well, which covers a saving row that has not learned its uuid
    // yet.
    known.insert(r.name);
  }
  std::vector<platformItem> out;
  for (const autodl::Image& im : images) {
    // Images that do not carry the prefix are not this service's concern: with "kq-env-",
    // "kq-env-stray" is reported and "private-1" is not.
    if (!im.Name.starts_with(imagePrefix()) || cfg_->ignored(im.Name)) continue;
    if (known.contains(im.UUID) || known.contains(im.Name)) continue;
    out.push_back({.UUID = im.UUID, .Name = im.Name, .Status = im.Status, .Size = im.Size});
  }
  return out;
}

// Repairs two kinds of drift between rows and platform: a ready row whose image is gone, and a
// failed row whose image finished after all. Saving rows are not touched, they belong to
// pollImages.
void gpuService::reconcileImages(const base::Context& ctx) {
  base::Result<std::vector<dovrelapi::GpuImage>> rows = core_->api().ListGpuImages(ctx, false);
  if (!rows) {
    log_.Warn("gpu reconcile: cannot list image rows", {{"err", rows.error()}});
    return;
  }
  if (rows->empty()) return;
  base::Result<std::vector<autodl::Image>> images = autodl_->ListImages(ctx);
  if (!images) {
    log_.Warn("gpu reconcile: cannot list platform images", {{"err", images.error()}});
    return;
  }
  int64_t deleted = 0, ready = 0;
  for (const dovrelapi::GpuImage& r : *rows) {
    if (cfg_->ignored(r.name)) continue;
    const autodl::Image* im = matchImage(r, *images);
    // This point is reached only after the platform list was read successfully, so an outage
    // cannot cause ready rows to be marked deleted.
    if (r.state == "ready" && im == nullptr) {
      auto p = core_->api().PatchGpuImage(ctx, r.id, {.state = "deleted", .note = "平台上已不存在（对账）", .deleted = true});
      if (!p) {
        log_.Warn("gpu reconcile: cannot mark image deleted", {{"image", r.name}, {"err", p.error()}});
        continue;
      }
      log_.Info("gpu image deleted (reconcile)", {{"image", r.name}, {"uuid", r.platform_uuid}});
      deleted++;
    } else if (r.state == "failed" && !r.platform_uuid.empty() && im != nullptr &&
               autodl::ClassifyImageStatus(im->Status) == autodl::ImageReady) {
      // Undoes a timeout set by pollImages. The row must have a uuid, so an image that merely
      // shares its name does not revive it. The note is cleared because it described the failure.
      auto p = core_->api().PatchGpuImage(ctx, r.id, {.state = "ready", .platform_status = im->Status, .note = "",
                                                      .size_bytes = im->Size, .ready = true});
      if (!p) {
        log_.Warn("gpu reconcile: cannot mark image ready", {{"image", r.name}, {"err", p.error()}});
        continue;
      }
      log_.Info("gpu image ready", {{"image", r.name}, {"size", im->Size}, {"via", "reconcile"}});
      ready++;
    }
  }
  std::vector<platformItem> stray = unclaimedImagesOf(*images, *rows);
  for (const platformItem& p : stray) log_.Info("gpu image unclaimed", {{"name", p.Name}, {"uuid", p.UUID}, {"status", p.Status}});
  // Counted here because stray is moved away below, before the log line that needs the number.
  const int64_t unclaimed = static_cast<int64_t>(stray.size());
  {
    // lmu_ is held only for the swap, after all calls to the platform and the store are done.
    std::lock_guard lock(lmu_);
    unclaimedImages_ = std::move(stray);
  }
  log_.Info("gpu reconcile images", {{"rows", int64_t(rows->size())}, {"platform", int64_t(images->size())},
                                     {"deleted", deleted}, {"ready", ready}, {"unclaimed", unclaimed}});
}

namespace {

std::vector<std::string> madeFrom(const dovrelapi::GpuImage& im, const std::vector<dovrelapi::GpuInstance>& machines) {
  std::vector<std::string> out;
  for (const dovrelapi::GpuInstance& m : machines) {
    // Released machines no longer hold an image back. Ids are compared without regard to case, so
    // a machine that refers to "IMG-3" counts for the image "img-3".
    if (m.state != "released" && m.image_id && base::EqualFold(*m.image_id, im.id)) out.push_back(m.name);
  }
  return out;
}

}  // namespace

// Lists the image rows with the number of unreleased machines made from each. Only a live request
// asks the platform; otherwise "platform" is null in each row and "unclaimed" is empty.
base::Result<imagesAnswer> gpuService::handleImages(const base::Context& ctx, const caller&, const imagesQuery& in) {
  const bool live = yesValue(in.live);
  base::Result<std::vector<dovrelapi::GpuImage>> rows = core_->api().ListGpuImages(ctx, yesValue(in.all));
  if (!rows) return base::Fail(serverError(rows.error()));
  base::Result<std::vector<dovrelapi::GpuInstance>> machines = core_->api().ListGpuInstances(ctx, false);
  if (!machines) return base::Fail(serverError(machines.error()));
  imagesAnswer a{.images = JSON::array(), .unclaimed = JSON::array(), .prefix = imagePrefix(),
                 .checked_at = base::FormatRFC3339Nano(base::In(core_->now(), base::Zone::kLocal))};
  std::vector<autodl::Image> images;
  if (live) {
    base::Result<std::vector<autodl::Image>> list = autodl_->ListImages(ctx);
    // A live request fails as a whole when the platform cannot be read, since null platform
    // entries would look like missing images.
    if (!list) return base::Fail(platformError("查询平台镜像列表", list.error()));
    images = std::move(*list);
    for (const platformItem& p : unclaimedImagesOf(images, *rows)) {
      a.unclaimed.push_back({{"uuid", p.UUID}, {"name", p.Name}, {"status", p.Status}, {"size", p.Size}});
    }
  }
  for (const dovrelapi::GpuImage& r : *rows) {
    JSON view = base::WriteRecord(r);
    JSON platform = nullptr;
    // A deleted row is not matched, because without a uuid it could pick up a newer image of the
    // same name.
    if (live && r.state != "deleted") {
      if (const autodl::Image* im = matchImage(r, images)) {
        platform = {{"status", im->Status}, {"size", im->Size}, {"created_at", im->CreatedAt}};
      }
    }
    view["platform"] = std::move(platform);
    view["instances"] = madeFrom(r, *machines).size();
    a.images.push_back(std::move(view));
  }
  return a;
}

// Marks an image row as deleted, found by id, platform uuid or name. Only the row changes: the
// platform is not asked to remove the image.
base::Result<imageAnswer> gpuService::handleForgetImage(const base::Context& ctx, const caller& c, const forgetIn& in) {
  const std::string id(base::TrimSpace(in.id));
  base::Result<std::vector<dovrelapi::GpuImage>> rows = core_->api().ListGpuImages(ctx, true);
  if (!rows) return base::Fail(serverError(rows.error()));
  const dovrelapi::GpuImage* found = nullptr;
  for (const dovrelapi::GpuImage& r : *rows) {
    // An empty id matches nothing and ends as not found. The row id ignores case, uuid and name
    // must match exactly.
    if (id.empty() || !(base::EqualFold(r.id, id) || r.platform_uuid == id || r.name == id)) continue;
    found = &r;
    // A name can belong to several rows over time. The first row that is not deleted wins; if all
    // matches are deleted, found ends up on the last of them.
    if (r.state != "deleted") break;
  }
  if (found == nullptr) return base::Fail(apiErr(404, "image_not_found", "找不到环境镜像 {}。", id));
  // Forgetting twice succeeds and returns the row as it is. A note given the second time is
  // dropped.
  if (found->state == "deleted") return imageAnswer{.image = *found};
  base::Result<std::vector<dovrelapi::GpuInstance>> machines = core_->api().ListGpuInstances(ctx, false);
  if (!machines) return base::Fail(serverError(machines.error()));
  // Refused while unreleased machines still refer to the image. The names go into both the message
  // and the details, so the administrator knows what to release.
  if (std::vector<std::string> used = madeFrom(*found, *machines); !used.empty()) {
    return base::Fail(apiErr(409, "image_in_use", "环境镜像 {} 还有 {} 台实例由它创建（{}），先释放这些实例。", found->name,
                             used.size(), base::Join(used, "、"))
                          .with(JSON{{"instances", used}}));
  }
  std::string note(base::TrimSpace(in.note));
  if (note.empty()) note = "管理员 " + c.Caller.short_name + " forget";
  base::Result<dovrelapi::GpuImage> r =
      core_->api().PatchGpuImage(ctx, found->id, {.state = "deleted", .note = limitNote(note), .deleted = true});
  if (!r) return base::Fail(serverError(r.error()));
  log_.Info("gpu image forgotten", {{"image", found->name}, {"by", c.Caller.short_name}, {"state_was", found->state}});
  return imageAnswer{.image = std::move(*r)};
}

}  // namespace dovrel::dovreld::gpu
