// Work-copy sync and push on request, the stale-card notice, and the DVC program.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

worksync::SyncOutcome workService::syncWorkCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy,
                                                bool force) {
  auto path = checkedPath(copy);
  if (!path) {
    return {.copy = copy,
            .error = apiErr(500, "internal_error", "工作副本的登记路径与命名规则不符。").because(path.error())};
  }
  worksync::Syncer syncer{
      .ProjectsDir = layout().ProjectsDir(),
      .Home = settings().Home,
      .Git = git(),
      .API = &api(),
      .Now = [this] { return now(); },
      .Log = log(),
      .Moved = [this](const base::Context& c, const dovrelapi::WorkCopy& wc, const std::string& dir,
                      const std::string& head) { noticeStaleCard(c, wc, dir, head); },
  };
  worksync::SyncOutcome out = syncer.Sync(ctx, copy, *path, force);
  if (out.error && out.error->Is(worksync::kProjectsMissing)) {
    base::Error cause = out.error->cause() != nullptr ? *out.error->cause() : *out.error;
    out.error = apiErr(500, "internal_error", "{}", out.error->message()).because(cause);
  }
  return out;
}

void workService::noticeStaleCard(const base::Context& ctx, const dovrelapi::WorkCopy& copy, const std::string& dir,
                                  const std::string& head) const {
  worksync::NoticeStaleCard(ctx, api(), git(), log(), copy, dir, head);
}

Answer workService::handlePush(Request& r) {
  auto who = authenticate(r);
  if (!who) return base::Fail(who.error());
  auto copy = loadWorkCopy(r.context(), who->Caller, r.PathValue("id"));
  if (!copy) return base::Fail(copy.error());
  if (auto ok = requireActor(who->Caller, *copy); !ok) return base::Fail(ok.error());
  if (copy->status == "removed") return Reply{200, JSON{{"work_copy", dovrelapi::ToJSON(*copy)}}};
  auto path = checkedPath(*copy);
  if (!path) return base::Fail(path.error());

  // A push that has begun finishes even when the client goes away.
  base::Context ctx = opContext(r);
  worksync::SyncOutcome out;
  {
    auto held = locks().lock(*path);
    out = syncWorkCopy(ctx, *copy, true);
  }
  ctx.Cancel();
  if (out.error) return base::Fail(asAPIError(*out.error, "找不到这个工作副本。"));
  return Reply{200, JSON{{"work_copy", dovrelapi::ToJSON(out.copy)}}};
}

namespace {

bool isExecutableFile(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISREG(st->st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Returns name looked up on the search path, made absolute; "" when it is not there.
std::string onPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  auto found = base::LookPath(name, env == nullptr ? "" : env);
  if (!found) return "";
  if (base::IsAbs(*found)) return base::Clean(*found);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return base::Join(cwd, *found);
}

}  // namespace

std::string workService::dvcBin() const {
  const publishConfig& pub = settings().Publish;
  if (!pub.DVCBin.empty()) {
    if (pub.DVCBin.find('/') == std::string::npos) return onPath(pub.DVCBin);
    return isExecutableFile(pub.DVCBin) ? pub.DVCBin : "";
  }
  if (!pub.BinDir.empty()) {
    std::string own = base::Join(pub.BinDir, "dvc");
    if (isExecutableFile(own)) return own;
  }
  return onPath("dvc");
}

}  // namespace dovrel::dovreld::workcopies
