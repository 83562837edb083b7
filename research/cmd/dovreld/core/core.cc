#include "research/cmd/dovreld/core/core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::core {

using namespace std::chrono_literals;

workService::workService(const workConfig& cfg, const base::URL& platform,
                         std::shared_ptr<const base::http::Client> http, base::Logger log, Lookup env,
                         const base::Clock& clock)
    : cfg_(&cfg),
      layout_{.Root = cfg.TeamRoot},
      projects_(layout_),
      api_{.Base = platform, .HTTP = std::move(http), .ServiceKey = cfg.ServiceKey, .WorkspaceSlug = cfg.WorkspaceSlug},
      credentials_(cfg.AllowedOrigins),
      log_(std::move(log)),
      env_(std::move(env)),
      clock_(&clock) {
  checkTokenFile();
}

// Locks and the workspace cache.

pathLock& pathLock::operator=(pathLock&& o) noexcept {
  if (this != &o) {
    unlock();
    table_ = std::exchange(o.table_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

void pathLock::unlock() {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->release(key_);
}

base::Result<pathLock> pathLocks::lock(const base::Context& ctx, const std::string& key) {
  // A context that has ended takes no lock, even a free one: its work is not to start.
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::unique_lock g(mu_);
  // The wait wakes on every release and when ctx ends (through its stop token).
  if (!freed_.wait(g, ctx.token(), [&] { return !held_.contains(key); })) {
    return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  }
  held_.insert(key);
  return pathLock(this, key);
}

pathLock pathLocks::lock(const std::string& key) {
  std::unique_lock g(mu_);
  freed_.wait(g, [&] { return !held_.contains(key); });
  held_.insert(key);
  return pathLock(this, key);
}

pathLock pathLocks::tryLock(const std::string& key) {
  std::lock_guard g(mu_);
  if (!held_.insert(key).second) return pathLock();
  return pathLock(this, key);
}

void pathLocks::release(const std::string& key) {
  {
    std::lock_guard g(mu_);
    held_.erase(key);
  }
  freed_.notify_all();
}

void workspaceCache::learn(std::string_view id, std::string_view, std::string_view prefix) {
  if (id.empty() && prefix.empty()) return;
  std::lock_guard g(mu_);
  if (!id.empty()) id_ = id;
  if (!prefix.empty()) prefix_ = prefix;
}

std::pair<std::string, std::string> workspaceCache::get() const {
  std::lock_guard g(mu_);
  return {id_, prefix_};
}


// Ownership.

base::Status workService::requireCreator(const dovrelapi::Caller& caller) const {
  if (caller.short_name.empty()) {
    return base::Fail(apiErr(422, "no_short_name", "你还没有成员短名，请联系管理员运行 ops sync。"));
  }
  if (!isDir(cfg_->Home)) return base::Fail(apiErr(422, "home_missing", "HOME 目录 {} 不存在。", cfg_->Home));
  return base::Ok();
}

base::Result<dovrelapi::WorkCopy> workService::loadWorkCopy(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                            std::string_view id) const {
  constexpr std::string_view kMissing = "找不到这个工作副本。";
  auto missing = [&] { return base::Fail(apiErr(404, "not_found", "{}", kMissing)); };
  // Only a UUID can name a registered copy; anything else is not worth a platform call.
  if (!RE2::FullMatch(id, uuidPattern())) return missing();
  base::Result<dovrelapi::WorkCopy> copy = api_.GetWorkCopy(ctx, id);
  if (!copy) {
    const dovrelapi::APIError* e = dovrelapi::FindAPIError(copy.error());
    if (e != nullptr && e->Status == 404) return missing();
    return base::Fail(serverError(copy.error(), kMissing));
  }
  // A copy of another workspace is answered exactly like a missing one.
  if (!base::EqualFold(copy->workspace_id, caller.workspace.id)) return missing();
  return copy;
}

base::Status workService::requireOwner(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy) {
  if (base::EqualFold(caller.user.id, copy.owner_user_id)) return base::Ok();
  return base::Fail(apiErr(403, "not_owner", "只有工作副本的所有者（{}）可以进行这个操作。", copy.owner_name));
}

base::Status workService::requireActor(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy) {
  if (auto st = requireOwner(caller, copy); !st) return st;
  if (!caller.IsAgent()) return base::Ok();
  if (copy.agent_id && base::EqualFold(*copy.agent_id, caller.actor.agent_id)) return base::Ok();
  return base::Fail(apiErr(403, "not_owner", "这个工作副本不是你（agent {}）的。", caller.actor.agent_name));
}

base::Result<std::string> workService::checkedPath(const dovrelapi::WorkCopy& copy) const {
  std::string expected = layout_.ExpDir(copy.project, copy.dir_name);
  auto plain = [](std::string_view s) { return s.find_first_of("/\\") == std::string_view::npos; };
  bool ok = !copy.project.empty() && !copy.dir_name.empty() && plain(copy.project) && plain(copy.dir_name) &&
            base::Clean(copy.path) == expected && layout_.WithinWork(expected);
  if (ok) return expected;
  return base::Fail(
      fmt::format("work copy {}: path {} is not {}", copy.id, base::Quote(copy.path), base::Quote(expected)));
}

std::vector<dovrelapi::WorkCopy> workService::ours(const std::vector<dovrelapi::WorkCopy>& list) const {
  // Before the first caller no workspace is known, and every listed copy counts.
  std::string id = ws_.get().first;
  std::vector<dovrelapi::WorkCopy> out;
  for (const dovrelapi::WorkCopy& c : list) {
    if (!id.empty() && !base::EqualFold(c.workspace_id, id)) continue;
    if (!checkedPath(c)) continue;
    out.push_back(c);
  }
  return out;
}

// Git.

namespace {

// Returns text with each single quote written as '\'' so that it can stand inside single quotes
// in a shell command.
std::string shellSingleQuoted(std::string_view text) { return base::ReplaceAll(text, "'", "'\\''"); }

// Returns the permission bits as ls shows them for a regular file ("-rw-r-----").
std::string modeText(mode_t mode) {
  std::string s = "-";
  const char* letters = "rwx";
  for (int bit = 8; bit >= 0; --bit) s += (mode & (1u << bit)) ? letters[(8 - bit) % 3] : '-';
  return s;
}

}  // namespace

base::Duration workService::gitDeadline() const {
  return cfg_->GitDeadline > base::Duration::zero() ? cfg_->GitDeadline : std::chrono::seconds(60);
}

base::Duration workService::pushTimeout() const {
  return cfg_->PushTimeout > base::Duration::zero() ? cfg_->PushTimeout : std::chrono::hours(2);
}

workcopy::Git workService::git() const {
  // Git runs a helper that starts with "!" as a shell command; for "get" it answers the token
  // read from the file at that moment, so the token itself lands in no configuration and no
  // environment, and the key limits it to addresses under the clone base.
  std::string helper = "!f() { test \"$1\" = get || exit 0; echo username=lumbrant; printf 'password=%s\\n' \"$(cat '" +
                       shellSingleQuoted(cfg_->GiteaTokenFile) + "')\"; }; f";
  // A command that makes no progress ends at the Git deadline: a copy whose Git hangs (a FIFO
  // for .git/HEAD, a host that stopped answering) holds a request or a background round no
  // longer than that. One that moves (a large push over a slow link) goes on, within the push's
  // limit and its operation's context. A clone sets its own limit.
  return workcopy::Git{.Home = cfg_->Home,
                       .Timeout = pushTimeout(),
                       .Stall = gitDeadline(),
                       .Cmd = workcopy::Group,
                       .Config = {{"credential." + cfg_->CloneBase + ".helper", std::move(helper)}}};
}

workcopy::Git workService::gitFor(const dovrelapi::Caller* caller) const {
  workcopy::Git g = git();
  if (caller != nullptr && !caller->user.email.empty()) {
    g.Config.push_back({"user.name", caller->user.name.empty() ? cfg_->Owner : caller->user.name});
    g.Config.push_back({"user.email", caller->user.email});
  }
  return g;
}

void workService::checkTokenFile() const {
  const std::string& file = cfg_->GiteaTokenFile;
  base::Result<struct stat> st = base::Stat(file);
  if (!st) {
    log_.Warn("Gitea token file missing: clones, pushes and doc spaces will fail",
              {{"file", file}, {"err", st.error()}});
    return;
  }
  if ((st->st_mode & 077) != 0) {
    log_.Warn("Gitea token file is readable by other accounts; make it 0600",
              {{"file", file}, {"mode", modeText(st->st_mode & 0777)}});
  }
}

base::Result<std::string> workService::giteaToken() const {
  const std::string& file = cfg_->GiteaTokenFile;
  base::Result<std::string> text = base::ReadRegularFile(file);
  if (!text) return base::Fail(apiErr(502, "gitea_failed", "读不了 Gitea 令牌文件 {}。", file).because(text.error()));
  std::string token(base::TrimSpace(*text));
  if (token.empty()) return base::Fail(apiErr(502, "gitea_failed", "Gitea 令牌文件 {} 是空的。", file));
  return token;
}

apiError gitFailed(std::string_view what, const base::Error& err) {
  std::string tail = workcopy::GitStderr(err, 5);
  JSON details = JSON::object();
  apiError e;
  if (!tail.empty()) {
    e = apiErr(502, "git_failed", "{}。", what);
    details["stderr"] = tail;
  } else {
    e = apiErr(502, "git_failed", "{}：{}", what, err.message());
    details["stderr"] = err.message();
  }
  return std::move(e).with(std::move(details)).because(err);
}

apiError lockWaitFailed(std::string_view path, const base::Error& err) {
  return gitFailed(fmt::format("等待 {} 上进行中的 Git 操作没有结束", path), err);
}

std::string workService::dvcBin() const {
  const publishConfig& pub = cfg_->Publish;
  const std::string path = env_("PATH").value_or("");
  if (!pub.DVCBin.empty()) {
    if (pub.DVCBin.find('/') == std::string::npos) return onPath(pub.DVCBin, path);
    return isExecutable(pub.DVCBin) ? pub.DVCBin : "";
  }
  if (!pub.BinDir.empty()) {
    std::string own = base::Join(pub.BinDir, "dvc");
    if (isExecutable(own)) return own;
  }
  return onPath("dvc", path);
}

std::string onPath(std::string_view program, std::string_view path) {
  base::Result<std::string> found = base::LookPath(program, path);
  if (!found) return "";
  if (base::IsAbs(*found)) return base::Clean(*found);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return base::Join(cwd, *found);
}

bool isDir(std::string_view path) {
  base::Result<struct stat> st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace dovrel::dovreld::core
