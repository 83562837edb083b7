// The publish intake: waiting requests are copied through the guarded copy into the private
// stage, taken into the shared cache with `dvc add` there, their objects checked, and the result
// recorded on the request. The member's work copy is never changed here.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/data/data.h"
#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dvcstage/copier.h"
#include "research/internal/dvcstage/dvcfiles.h"

namespace dovrel::dovreld::data {

namespace {

// Bounds the copying, the dvc run and the object check of one request together, not each of them.
constexpr base::Duration kIntakeLimit = std::chrono::hours(6);
// One hour longer than kIntakeLimit, so a request still within its limit is not taken up a second
// time. A row last updated at 01:00 is stale for a run that starts at 08:00, but not for one that
// starts at 07:59.
constexpr base::Duration kStaleRunning = std::chrono::hours(7);

// Returns true iff the request was last updated at least age before start (or never).
bool staleSince(const dovrelapi::PublishRequest& r, base::Time start, base::Duration age) {
  // A row without an update time counts as stale; otherwise it could stay running for good.
  return !r.updated_at || r.updated_at->time <= start - age;
}

}  // namespace

// The local status changes only after the platform has accepted the patch, so req.status stays in
// step with the stored row. failIntake relies on this when it tests for pending.
bool dataService::patchPublish(const base::Context& ctx, dovrelapi::PublishRequest& req, const std::string& status,
                               const std::string& message) {
  base::Result<dovrelapi::PublishRequest> done = core_->api().PatchPublishRequest(ctx, req.id, status, message, {});
  if (!done) {
    log_.Warn("publish: cannot update request", {{"id", req.id}, {"status", status}, {"err", done.error()}});
    return false;
  }
  req.status = status;
  return true;
}

base::Result<publishTarget> dataService::rowTarget(const dovrelapi::PublishRequest& req) const {
  // The platform's fields name paths and reach dvc: each is checked before any path is built.
  if (!RE2::FullMatch(req.id, uuidPattern())) return base::Fail(fmt::format("bad id {}", base::Quote(req.id)));
  // Each name must be a single path component, since ExpDir below builds the work copy's directory
  // from both.
  for (const std::string& name : {req.project, req.dir_name}) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      return base::Fail(fmt::format("bad name {}", base::Quote(name)));
    }
  }
  if (req.repo_dir != ".") return base::Fail(fmt::format("bad repo_dir {}", base::Quote(req.repo_dir)));
  const std::string& rel = req.rel_path;
  // The comparison with Clean refuses spellings such as a//b, a/./b and a/. A leading .. survives
  // cleaning, so ../x is caught only by the loop over the parts below.
  bool relOK = !rel.empty() && rel != "." && !rel.starts_with("/") && base::Clean(rel) == rel &&
               rel.find('\\') == std::string::npos;
  // Git's and DVC's own directories are refused at any depth: data/raw passes, sub/.git/config
  // does not.
  for (std::string_view part : base::Split(rel, "/")) {
    if (part == ".." || part == ".git" || part == ".dvc") relOK = false;
  }
  if (!relOK) return base::Fail(fmt::format("bad rel_path {}", base::Quote(rel)));
  const std::string wc = core_->layout().ExpDir(req.project, req.dir_name);
  if (!core_->layout().WithinWork(wc)) return base::Fail(fmt::format("work copy path {} outside code/", wc));
  return publishTarget{.wcPath = wc, .repoDir = ".", .repoPath = wc, .rel = rel, .path = base::Join(wc, rel)};
}

// False means the answer is unknown and the request must stay as it is for a later round. True
// means *gone can be relied on, and a gone copy ends the request. Of the platform's errors only a
// 404 counts as gone.
bool dataService::publishWorkCopy(const base::Context& ctx, const dovrelapi::PublishRequest& req,
                                  const publishTarget& t, bool* gone) {
  *gone = false;
  base::Result<dovrelapi::WorkCopy> wc = core_->api().GetWorkCopy(ctx, req.work_copy_id);
  if (!wc) {
    if (const dovrelapi::APIError* e = dovrelapi::FindAPIError(wc.error()); e && e->Status == 404) {
      *gone = true;
      return true;
    }
    log_.Warn("publish: cannot load work copy, retried next round", {{"id", req.id}, {"err", wc.error()}});
    return false;
  }
  // The directory registered for the copy must equal the one built from the request's own names; a
  // difference means that the request no longer describes this copy.
  base::Result<std::string> checked = core_->checkedPath(*wc);
  base::Result<struct stat> st = base::Stat(t.wcPath);
  *gone = wc->status != "active" || !checked || *checked != t.wcPath ||
          !base::EqualFold(wc->workspace_id, req.workspace_id) || !st || !S_ISDIR(st->st_mode);
  return true;
}

// A pending request passes through running on its way to failed. If either patch is refused, the
// function stops without logging a failure, and the row keeps the last status the platform
// accepted.
void dataService::failIntake(const base::Context& ctx, dovrelapi::PublishRequest& req, const std::string& message) {
  if (req.status == "pending" && !patchPublish(ctx, req, "running", "")) return;
  if (!patchPublish(ctx, req, "failed", message)) return;
  log_.Warn("publish: failed", {{"id", req.id}, {"issue", req.issue_identifier}, {"message", message}});
}

// Returns false when the stage cannot be used or ctx has ended, and true otherwise, even when the
// lists could not be read or a single request failed.
bool dataService::intakeRound(const base::Context& ctx, const std::string& dvc, base::Time start) {
  base::Result<std::vector<dovrelapi::PublishRequest>> pending = core_->api().ListPublishRequests(ctx, "pending", 0);
  base::Result<std::vector<dovrelapi::PublishRequest>> running;
  if (pending) running = core_->api().ListPublishRequests(ctx, "running", 0);
  if (!pending || !running) {
    log_.Warn("publish: cannot list requests to take in", {{"err", !pending ? pending.error() : running.error()}});
    return true;
  }
  std::vector<dovrelapi::PublishRequest> todo = std::move(*pending);
  // A run that was cut off leaves its row running, and the pending list would not bring it back.
  // Stale running rows therefore join the work, after the pending ones.
  for (dovrelapi::PublishRequest& r : *running) {
    if (staleSince(r, start, kStaleRunning)) todo.push_back(std::move(r));
  }
  if (todo.empty()) return true;

  // An unset and an empty PATH are treated alike.
  std::string path = core_->env()("PATH").value_or("");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  const dvcstage::Stage stage{.Dir = base::Join({core_->layout().Root, "publish", "stage"}),
                              .Cache = cacheDir(),
                              .DVC = dvc,
                              .Env = {"HOME=" + core_->settings().Home, "PATH=" + path, "LANG=C.UTF-8",
                                      "DVC_NO_ANALYTICS=1"}};
  // The stage is prepared once per round, and only when there is work. Clean runs only after
  // Ensure has succeeded; an error of Ensure is carried into cleaned, so one test below covers
  // both.
  base::Result<std::vector<std::string>> fixed = stage.Ensure(ctx);
  base::Status cleaned = fixed ? stage.Clean() : base::Status(base::Fail(fixed.error()));
  if (fixed) {
    for (const std::string& what : *fixed) log_.Info("publish: stage fixed", {{"what", what}});
  }
  if (!cleaned) {
    log_.Warn("publish: stage unusable; requests wait",
              {{"dir", stage.Dir}, {"err", cleaned.error()}, {"waiting", int64_t(todo.size())}});
    return false;
  }
  for (dovrelapi::PublishRequest& r : todo) {
    // Requests not yet reached keep their status and wait for a later round.
    if (ctx.Done()) return false;
    intakeOne(ctx, stage, r);
  }
  return true;
}

// Takes one request from its stored row to cached or failed. Early returns without failIntake
// leave the row for a later round, so they are used for passing conditions: a busy copy, an
// unreadable row or a refused patch.
void dataService::intakeOne(const base::Context& ctx, const dvcstage::Stage& stage, dovrelapi::PublishRequest& req) {
  base::Result<publishTarget> t = rowTarget(req);
  if (!t) {
    log_.Warn("publish: request has an invalid path", {{"id", req.id}, {"err", t.error()}});
    failIntake(ctx, req, "发布请求的路径无效");
    return;
  }
  // Does not wait, so one busy work copy cannot hold up the other requests. The lock lasts until
  // this function returns and so covers the copying and the final patch.
  core::pathLock held = core_->locks().tryLock(t->wcPath);
  if (!held.owns_lock()) return;
  bool gone = false;
  if (!publishWorkCopy(ctx, req, *t, &gone)) return;
  if (gone) {
    failIntake(ctx, req, "工作副本已不存在");
    return;
  }
  // Marked before the long work starts; if that fails, nothing has been copied yet. A stale
  // request is already running and skips this.
  if (req.status == "pending" && !patchPublish(ctx, req, "running", "")) return;
  // The limit applies to the intake alone. The patches below use ctx, so a request that ran out of
  // time can still be marked failed.
  base::Context limited = ctx.WithTimeout(kIntakeLimit);
  base::Result<dovrelapi::PublishResult> result = intake(limited, stage, *t, req);
  limited.Cancel();
  (void)base::RemoveAll(base::Join(stage.Dir, req.id));
  if (!result) {
    const base::Error& err = result.error();
    // A problem is already worded for the member and is passed on as it is; other errors get a
    // prefix saying that the job itself went wrong.
    failIntake(ctx, req, dvcstage::IsProblem(err) ? err.message() : "发布任务出错：" + err.message());
    return;
  }
  // Called directly and not through patchPublish, because this patch carries the result. If it
  // fails, the row stays running and is taken in again once it is stale.
  base::Result<dovrelapi::PublishRequest> cached = core_->api().PatchPublishRequest(ctx, req.id, "cached", "", *result);
  if (!cached) {
    log_.Warn("publish: objects cached, but the request could not be marked cached (retried)",
              {{"id", req.id}, {"err", cached.error()}});
    return;
  }
  req.status = "cached";
  log_.Info("publish: cached", {{"id", req.id},
                                {"issue", req.issue_identifier},
                                {"path", t->path},
                                {"size", result->size},
                                {"objects", result->objects}});
}

// Walks the source twice, first without a destination and then into the request's own area, runs
// dvc add on the copy, and builds the result from the .dvc file this leaves. A path that is itself
// a link into the shared cache needs none of that and goes to cachedFromLink.
base::Result<dovrelapi::PublishResult> dataService::intake(const base::Context& ctx, const dvcstage::Stage& stage,
                                                           const publishTarget& t,
                                                           const dovrelapi::PublishRequest& req) {
  // Lstat, so that a link is seen as a link and not as the file it points to.
  base::Result<struct stat> st = base::Lstat(t.path);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return base::Fail(dvcstage::problem(fmt::format("找不到 {}（已删除或改名？）", t.rel)));
    return base::Fail(st.error());
  }
  if (S_ISLNK(st->st_mode)) return cachedFromLink(t);
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    return base::Fail(dvcstage::problem(fmt::format("{} 不是普通文件或目录，不能发布", t.rel)));
  }
  // Lstat does not follow the last component but does follow links in the directories above it, so
  // those need a test of their own.
  if (!checkParents(t)) {
    return base::Fail(dvcstage::problem(fmt::format("{} 所在的目录变了（经过了符号链接或已不存在），不能发布", t.rel)));
  }
  // An error means that the check could not be made; a non-empty text means that it was made and
  // found a different cache.
  base::Result<std::string> cacheProblem = dvcstage::CheckCacheDir(t.repoPath, cacheDir());
  if (!cacheProblem) return base::Fail(cacheProblem.error());
  if (!cacheProblem->empty()) {
    return base::Fail(dvcstage::problem(
        fmt::format("仓库的 DVC 缓存目录不是共享缓存（{}），改回模板的配置后重试", *cacheProblem)));
  }
  dvcstage::Copier copier;
  copier.readable = [this](const std::string& real, bool) { return publishReadable(real); };
  dvcstage::counters count;
  std::vector<dvcstage::fileID> chain;
  // With an empty destination, a source that must be refused is found before the area exists.
  if (base::Status dry = copier.walk(t.path, t.rel, "", 0, &count, chain); !dry) return base::Fail(dry.error());

  const std::string area = base::Join(stage.Dir, req.id);
  // An earlier run of the same request may have left its area behind, and mkdir would fail on it.
  if (base::Status gone = base::RemoveAll(area); !gone) return base::Fail(gone.error());
  if (::mkdir(area.c_str(), 0755) != 0) return base::Fail(base::PathError("mkdir", area, errno));
  // The umask can take bits away from mkdir's mode: 077 would leave 0700. The chmod sets 0755
  // whatever the umask is.
  if (::chmod(area.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", area, errno));
  const std::string name = base::Base(t.path);
  const std::string staged = base::Join(area, name);
  if (base::Status copied = copier.walk(t.path, t.rel, staged, 0, &count, chain); !copied) {
    if (dvcstage::IsProblem(copied.error())) return base::Fail(copied.error());
    return base::Fail(base::Error("复制到暂存区失败：" + copied.error().message()).WithCause(copied.error()));
  }

  // dvc gets only what the copying has left: after two hours of copying, four of the six remain.
  base::Duration left = kIntakeLimit;
  if (auto deadline = ctx.Deadline()) {
    left = std::chrono::duration_cast<base::Duration>(*deadline - base::Context::Clock::now());
  }
  std::string output;
  if (base::Status added = stage.Run(ctx, left, {"add", "--quiet", req.id + "/" + name}, &output); !added) {
    if (ctx.Done()) return base::Fail(fmt::format("超过 {} 仍未收进缓存", base::FormatDuration(kIntakeLimit)));
    return base::Fail(added.error());
  }
  // dvc add writes its file beside the data, so a staged train.csv yields train.csv.dvc in the
  // same area.
  base::Result<std::string> text = base::ReadFileLimited(staged + ".dvc", 1 << 20);
  if (!text) return base::Fail(text.error());
  base::Result<dvcstage::Out> out = dvcstage::ParseDVCFile(*text);
  if (!out) return base::Fail(out.error());
  dvcstage::Verified found;
  // A successful exit of dvc is not enough: the request becomes cached only after the objects in
  // the cache have been checked.
  if (base::Status ok = dvcstage::VerifyObjects(cacheDir(), ::geteuid(), *out, staged, &found); !ok) {
    return base::Fail(ok.error());
  }
  return dovrelapi::PublishResult{.md5 = out->MD5,
                                  .size = out->Size,
                                  .nfiles = out->IsDir() ? out->NFiles : 1,
                                  .dvc_text = *text,
                                  .objects = found.checked};
}

// Publishes a file that is already in the cache without copying it: the link's target names the
// object, and the object gives the size.
base::Result<dovrelapi::PublishResult> dataService::cachedFromLink(const publishTarget& t) {
  char buf[4096];
  ssize_t n = ::readlink(t.path.c_str(), buf, sizeof buf);
  if (n < 0) return base::Fail(base::PathError("readlink", t.path, errno));
  // readlink adds no terminating zero, so the length has to come from n.
  std::string target(buf, size_t(n));
  // A relative link is read from the directory that holds it, not from the process's own.
  if (!base::IsAbs(target)) target = base::Join(base::Dir(t.path), target);
  const std::string name = dvcstage::ObjectFromPath(cacheDir(), target);
  // An empty name means that the target is not a cache object. A .dir object is DVC's listing of a
  // directory, not a file's content.
  if (name.empty() || name.ends_with(".dir")) {
    return base::Fail(dvcstage::problem(fmt::format("{} 是符号链接，不能发布", t.rel)));
  }
  base::Result<struct stat> obj = base::Stat(dvcstage::ObjectPath(cacheDir(), name));
  if (!obj) {
    return base::Fail(
        dvcstage::problem(fmt::format("{} 是指向共享缓存的链接，但缓存里没有这个对象（{}）", t.rel, name)));
  }
  const std::string linkName = base::Base(t.path);
  dvcstage::Verified found;
  dvcstage::Out out{.MD5 = name, .Size = obj->st_size, .Hash = "md5", .Path = linkName};
  // The staged path is empty because this route makes no copy.
  if (base::Status ok = dvcstage::VerifyObjects(cacheDir(), ::geteuid(), out, "", &found); !ok) {
    return base::Fail(ok.error());
  }
  // No dvc add ran here, so the .dvc text is written by hand. Its path is the bare link name, as
  // DVC reads it relative to the .dvc file: data/raw/a.csv gives a.csv.
  return dovrelapi::PublishResult{
      .md5 = name,
      .size = obj->st_size,
      .nfiles = 1,
      .dvc_text = fmt::format("outs:\n- md5: {}\n  size: {}\n  hash: md5\n  path: {}\n", name, obj->st_size, linkName),
      .objects = found.checked};
}

}  // namespace dovrel::dovreld::data
