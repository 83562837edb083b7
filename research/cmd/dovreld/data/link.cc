// The publish job: each run takes waiting requests in (intake.cc) and then links cached ones back
// into their work copies: the .dvc file next to the data, the data's name in the .gitignore of
// its directory, and `dvc checkout --relink` so that the data becomes links into the shared
// cache. A failure puts the work copy back as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/data/data.h"
#include "research/cmd/dovreld/data/repo_files.h"
#include "research/internal/dvcstage/dvcfiles.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::data {
namespace {

// Bounds a single dvc checkout. When it runs out, link() undoes its changes and the request fails.
constexpr base::Duration kCheckoutLimit = std::chrono::hours(1);
// A row in linking that was last updated this long ago is taken up again. It is twice the checkout
// limit, so a checkout is cut off before its row counts as stale.
constexpr base::Duration kStaleLinking = std::chrono::hours(2);

}  // namespace

// Returns true when the value changes and false when it was already set, so callers can log a
// transition once however many rounds repeat it. The lock makes the comparison and the write one
// step.
bool publishState::set(flag f, bool value) {
  std::lock_guard<std::mutex> lock(mu_);
  bool& field = f == kUnreachable ? unreachable_ : noDVC_;
  if (field == value) return false;
  field = value;
  return true;
}

// Runs the intake first and lists cached rows afterwards, so a request taken in now can be linked
// in the same run. With no dvc, or when the intake or a listing fails, it returns early and the
// rows wait for a later run.
void dataService::publishOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  // Taken before the intake, so the time a long intake needs does not push linking rows over the
  // threshold.
  const base::Time start = core_->now();
  const std::string dvc = core_->dvcBin();
  if (dvc.empty()) {
    if (pub_.set(publishState::kNoDVC, true)) {
      log_.Warn("publish: there is no dvc; publish requests wait",
                {{"err", fmt::format("no dvc executable (DOVREL_DVC_BIN, {}/dvc, PATH)",
                                     core_->settings().Publish.BinDir)}});
    }
    return;
  }
  (void)pub_.set(publishState::kNoDVC, false);
  if (!intakeRound(ctx, dvc, start)) return;

  base::Result<std::vector<dovrelapi::PublishRequest>> cached = core_->api().ListPublishRequests(ctx, "cached", 0);
  base::Result<std::vector<dovrelapi::PublishRequest>> linking;
  // Asked for only when the first listing worked; the error chosen below therefore looks at cached
  // first.
  if (cached) linking = core_->api().ListPublishRequests(ctx, "linking", 0);
  if (!cached || !linking) {
    if (pub_.set(publishState::kUnreachable, true)) {
      log_.Warn("publish: cannot list publish requests, skipping rounds until the server answers",
                {{"err", !cached ? cached.error() : linking.error()}});
    }
    return;
  }
  if (pub_.set(publishState::kUnreachable, false)) log_.Info("publish: server reachable again");
  std::vector<dovrelapi::PublishRequest> todo;
  for (dovrelapi::PublishRequest& r : *linking) {
    // Falls back to the time of caching when there is no update time. A row with neither is taken
    // up, as nothing shows that it is recent.
    const auto& at = r.updated_at ? r.updated_at : r.cached_at;
    if (!at || at->time <= start - kStaleLinking) todo.push_back(std::move(r));
  }
  // Added after the stale rows, so interrupted work is finished before new links are begun.
  for (dovrelapi::PublishRequest& r : *cached) todo.push_back(std::move(r));
  for (dovrelapi::PublishRequest& r : todo) {
    if (ctx.Done()) return;
    linkOne(ctx, dvc, r);
  }
}

// Moves a row to linking first if it is not there yet, so the final status is patched from linking
// even when the request failed early. If either patch fails it returns without logging an outcome.
// t is null when the row's path was invalid, and the logged path is then built from the row's own
// fields.
void dataService::finishPublish(const base::Context& ctx, dovrelapi::PublishRequest& req, const publishTarget* t,
                                const std::string& status, const std::string& message) {
  if (req.status != "linking" && !patchPublish(ctx, req, "linking", "")) return;
  if (!patchPublish(ctx, req, status, message)) return;
  const std::string path = t ? t->path : base::Clean(base::Join(req.repo_dir, req.rel_path));
  base::LogAttrs attrs{{"id", req.id}, {"issue", req.issue_identifier}, {"path", path}, {"message", message}};
  if (status == "done") {
    log_.Info("publish: linked", attrs);
  } else {
    log_.Warn("publish: failed", attrs);
  }
}

// Takes one request to its end, or leaves it as it is when the work copy is busy or cannot be
// looked up now. The row's path is validated before it is used for the lock or any file.
void dataService::linkOne(const base::Context& ctx, const std::string& dvc, dovrelapi::PublishRequest& req) {
  base::Result<publishTarget> t = rowTarget(req);
  if (!t) {
    log_.Warn("publish: request has an invalid path", {{"id", req.id}, {"err", t.error()}});
    finishPublish(ctx, req, nullptr, "failed", "发布请求的路径无效");
    return;
  }
  // Tries without waiting, so one busy work copy does not hold up the other requests. The lock
  // lasts until the function returns and so covers the final patch too.
  core::pathLock held = core_->locks().tryLock(t->wcPath);
  if (!held.owns_lock()) {
    log_.Debug("publish: work copy busy, retried next round", {{"id", req.id}, {"path", t->wcPath}});
    return;
  }
  bool gone = false;
  if (!publishWorkCopy(ctx, req, *t, &gone)) return;
  if (gone) {
    finishPublish(ctx, req, &*t, "failed", "工作副本已不存在");
    return;
  }
  // Recorded before any file is touched. If the process dies during link(), the row stays in
  // linking and is picked up again after kStaleLinking.
  if (!patchPublish(ctx, req, "linking", "")) return;
  auto [status, message] = link(ctx, dvc, *t, req);
  finishPublish(ctx, req, &*t, status, message);
}

// Returns the final status and message and leaves patching to the caller. The checks come first
// and change nothing; from the first write on, every failure path undoes what was done before it
// returns.
std::pair<std::string, std::string> dataService::link(const base::Context& ctx, const std::string& dvc,
                                                       const publishTarget& t, const dovrelapi::PublishRequest& req) {
  const auto failed = [](std::string message) { return std::pair<std::string, std::string>{"failed", message}; };
  // Checked again because the directories may have been moved or replaced by links since the
  // request was registered.
  if (!checkParents(t)) {
    return failed(fmt::format("{} 已不存在或所在目录变了，发布取消；需要时重新 lab publish", t.rel));
  }
  // The edits below go through this descriptor, so they stay in the opened directory even if the
  // path is renamed meanwhile. O_NOFOLLOW refuses a repository path that has itself become a link.
  base::UniqueFd repo(::open(t.repoPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!repo) return failed(fmt::format("{} 已不存在，发布取消", t.repoPath));
  const int dir = repo.get();
  const auto linkIntoCache = [this, &t](int at, const std::string& name, const std::string& relPath) {
    char buf[4096];
    ssize_t n = ::readlinkat(at, name.c_str(), buf, sizeof buf);
    // readlinkat does not terminate the text, so its length comes from the return value.
    return n >= 0 && targetIntoCache(base::Join(t.repoPath, relPath), std::string(buf, size_t(n)));
  };
  std::string dataBase;
  base::Result<base::UniqueFd> parent = openParent(dir, t.rel, &dataBase);
  struct stat st;
  if (parent && ::fstatat(parent->get(), dataBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A single file that an earlier, interrupted run already linked ends as done here, with no
    // second checkout.
    if (S_ISLNK(st.st_mode) && linkIntoCache(parent->get(), dataBase, t.rel)) return {"done", "已是链接"};
  }
  if (!parent || ::fstatat(parent->get(), dataBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    return failed(fmt::format("{} 已不存在或不再是普通文件或目录，发布取消；需要时重新 lab publish", t.rel));
  }
  base::Result<dovrelapi::PublishResult> result = req.DecodeResult();
  if (!result || result->dvc_text.empty() || result->md5.empty()) return failed("发布结果缺少 .dvc 文件内容");
  // The member may have pointed the repository at another cache since the intake; dvc would then
  // link (and change) data elsewhere.
  base::Result<std::string> cacheProblem = dvcstage::CheckCacheDir(t.repoPath, cacheDir());
  // An unreadable setting and a setting that names another cache both stop the publish.
  if (!cacheProblem || !cacheProblem->empty()) {
    return failed(fmt::format("仓库的 DVC 缓存目录不是共享缓存（{}），改回模板的配置后重试",
                              cacheProblem ? *cacheProblem : cacheProblem.error().message()));
  }

  const std::string relParent = base::Dir(t.rel);
  const std::string gitignore = relParent == "." ? ".gitignore" : relParent + "/.gitignore";
  // Both snapshots have to be taken before the first write, or restore() would bring back the
  // job's own changes.
  const std::vector<savedFile> saved = {saveFile(dir, t.rel + ".dvc"), saveFile(dir, gitignore)};
  const auto restore = [&] {
    for (const savedFile& f : saved) {
      // A failed restore is logged and the loop goes on, so one bad file does not keep the other
      // from being put back.
      if (base::Status s = f.restore(dir); !s) {
        log_.Warn("publish: cannot restore file", {{"path", base::Join(t.repoPath, f.name)}, {"err", s.error()}});
      }
    }
  };
  if (base::Status w = writeRootFile(dir, t.rel + ".dvc", result->dvc_text, 0660); !w) {
    restore();
    return failed(fmt::format("写不了 {}.dvc：{}", t.rel, w.error().message()));
  }
  // For data/raw this adds the name raw to data/.gitignore, the file beside the data and not the
  // one at the top.
  if (base::Status w = ensureIgnored(dir, gitignore, base::Base(t.rel)); !w) {
    restore();
    return failed(fmt::format("写不了 {}：{}", gitignore, w.error().message()));
  }
  std::vector<outerLink> removed;
  // Links that lead elsewhere are taken away so that checkout can put cache links in their place.
  // The removed ones are collected as the pass goes, so a pass that fails halfway can still be
  // undone.
  if (base::Status d = dropOuterLinks(dir, t.rel, linkIntoCache, &removed); !d) {
    putBackLinks(dir, removed, log_);
    restore();
    return failed(fmt::format("无法去掉 {} 里指向外面的链接：{}", t.rel, d.error().message()));
  }

  std::vector<std::string> env = workcopy::ChildEnv(core_->settings().Home);
  env.push_back("DVC_NO_ANALYTICS=1");
  // The "--" keeps a path that starts with a dash from being read as an option.
  base::ProcessSpec spec = workcopy::Group(t.repoPath, env, dvc, {"checkout", "--relink", "--", t.rel + ".dvc"});
  // Both streams go into one buffer, which is searched below for the reason of a failure.
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  base::Context limited = ctx.WithTimeout(kCheckoutLimit);
  base::Result<base::ProcessResult> ran = base::Run(limited, spec);
  // Read before Cancel(), so it tells of a timeout or an outer cancellation and not of the cancel
  // on the next line.
  const bool ended = limited.Done();
  limited.Cancel();
  if (!ran) {
    // Undone in reverse order: first the links inside the data, then the two files beside it.
    putBackLinks(dir, removed, log_);
    restore();
    const base::ProcessResult* pr = ran.error().As<base::ProcessResult>();
    const std::string output = pr ? pr->combined : "";
    // This exit code and text together mean that dvc found content it would have to overwrite, so
    // the member is told that the data changed.
    if (pr && pr->exit.code == 255 && output.find("unsaved files") != std::string::npos) {
      return failed("文件在发布过程中被修改过，内容和已收进缓存的不一致；确认后重新 lab publish");
    }
    std::string last = dvcstage::LastLine(output);
    // With no output at all, the error of the run itself has to serve as the message.
    if (last.empty()) last = ran.error().message();
    return failed(ended ? "dvc checkout 超时或被中断：" + last : last);
  }
  return {"done", fmt::format("已收进共享缓存并换成链接，请把 {}.dvc 和 {} 随代码提交", t.rel, gitignore)};
}

}  // namespace dovrel::dovreld::data
