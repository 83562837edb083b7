// Work-copy sync and push on request, and the stale-card notice.
#include "base/files.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

worksync::SyncOutcome copyService::syncWorkCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy,
                                                bool force) {
  auto path = core_->checkedPath(copy);
  if (!path) {
    return {.copy = copy,
            .error = apiErr(500, "internal_error", "工作副本的登记路径与命名规则不符。").because(path.error())};
  }
  worksync::Syncer syncer{
      .ProjectsDir = core_->layout().ProjectsDir(),
      .Home = cfg_->Home,
      .Git = core_->git(),
      .API = &core_->api(),
      .Now = [this] { return core_->now(); },
      .Log = core_->log(),
      .Moved = [this](const base::Context& c, const dovrelapi::WorkCopy& wc, const std::string& dir,
                      const std::string& head) { noticeStaleCard(c, wc, dir, head); },
      .CloneBase = cfg_->CloneBase,
  };
  worksync::SyncOutcome out = syncer.Sync(ctx, copy, *path, force);
  if (out.error && out.error->Is(worksync::kProjectsMissing)) {
    base::Error cause = out.error->cause() != nullptr ? *out.error->cause() : *out.error;
    out.error = apiErr(500, "internal_error", "{}", out.error->message()).because(cause);
  }
  return out;
}

void copyService::noticeStaleCard(const base::Context& ctx, const dovrelapi::WorkCopy& copy, const std::string& dir,
                                  const std::string& head) const {
  worksync::NoticeStaleCard(ctx, core_->api(), core_->git(), core_->log(), copy, dir, head);
}

base::Result<copyAnswer> copyService::handlePush(const base::Context& ctx, const caller& c, const copyIn& in) {
  auto copy = core_->loadWorkCopy(ctx, c.Caller, in.id);
  if (!copy) return base::Fail(copy.error());
  if (auto ok = core::workService::requireActor(c.Caller, *copy); !ok) return base::Fail(ok.error());
  if (copy->status == "removed") return copyAnswer{*copy};
  auto path = core_->checkedPath(*copy);
  if (!path) return base::Fail(path.error());

  // The push ends with its request: a client that leaves (or a service that stops) ends the wait
  // for the copy's lock and every git child, so a copy whose Git blocks (a FIFO for .git/HEAD)
  // holds nothing once its callers are gone. Meanwhile a command that makes no progress for the
  // Git deadline ends the sync; one that moves (a large push over a slow link) goes on, and the
  // push's own time limit bounds the whole.
  core::cancelOnExit op(core_->requestContext(ctx, core_->pushTimeout()));
  worksync::SyncOutcome out;
  {
    base::Result<core::pathLock> held = core_->locks().lock(op.ctx, *path);
    if (!held) return base::Fail(core::lockWaitFailed(*path, held.error()));
    out = syncWorkCopy(op.ctx, *copy, true);
  }
  if (auto err = op.ctx.Err()) return base::Fail(core::gitFailed("推送 " + *path + " 没有在时限内完成", *err));
  if (out.error && workcopy::GitTimedOut(*out.error)) {
    return base::Fail(core::gitFailed("推送 " + *path + " 没有在时限内完成", *out.error));
  }
  if (out.error) return base::Fail(asAPIError(*out.error, "找不到这个工作副本。"));
  return copyAnswer{std::move(out.copy)};
}

}  // namespace dovrel::dovreld::workcopies
