// Each person's own home, and the sandbox their sessions and runs run in.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/internal/sandbox/sandbox.h"

namespace dovrel::dovreld::core {

namespace {

bool plainName(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string workService::personHome(std::string_view userID) const {
  return base::Join({cfg_->Home, ".dovrel", "homes", base::ToLower(userID)});
}

base::Result<std::string> workService::makePersonHome(std::string_view userID) const {
  if (!plainName(userID)) return base::Fail(apiErr(400, "invalid_request", "用户 id {} 不能用作目录名。", userID));
  const std::string homes = base::Join({cfg_->Home, ".dovrel", "homes"});
  const std::string home = personHome(userID);
  for (const std::string& dir : {base::Join(cfg_->Home, ".dovrel"), homes, home}) {
    if (base::Status st = base::Mkdir(dir, 0700); !st && !(st.error().Is(base::kExist) && base::IsDir(dir))) {
      return base::Fail(apiErr(500, "internal_error", "无法创建目录 {}。", dir).because(st.error()));
    }
  }
  // Only the service's account may enter the homes, whatever the umask made of them.
  for (const std::string& dir : {homes, home}) (void)::chmod(dir.c_str(), 0700);
  return home;
}

void workService::hideFromSandboxes(std::string path) {
  std::lock_guard lock(hiddenMu_);
  hidden_.push_back(std::move(path));
}

std::vector<std::string> workService::toolDirs(std::string_view path) const {
  // Places no tool folder may bring back: the hidden roots and whatever holds them.
  const std::string_view hiddenRoots[] = {"/home", "/root", "/tmp", "/var/tmp", "/run", cfg_->Home, cfg_->TeamRoot};
  auto covers = [&](const std::string& dir) {
    for (std::string_view hidden : hiddenRoots) {
      if (dir == "/" || dir == hidden || (std::string(hidden) + "/").starts_with(dir + "/")) return true;
    }
    return false;
  };
  // Only what a sandbox hides needs binding back.
  auto hiddenInside = [&](const std::string& dir) {
    for (std::string_view hidden : hiddenRoots) {
      if (dir.starts_with(std::string(hidden) + "/")) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (std::string_view entry : base::Split(path, ":")) {
    if (!base::IsAbs(entry)) continue;
    const std::string dir = base::Clean(entry);
    const std::string parent = base::Dir(dir);
    const std::string bind = covers(parent) ? dir : parent;
    if (covers(bind) || !hiddenInside(bind) || bind.starts_with(cfg_->TeamRoot + "/") || bind.starts_with(base::Join(cfg_->Home, ".dovrel"))) {
      continue;
    }
    out.push_back(bind);
  }
  return out;
}

base::Status workService::sandboxReady(const dovrelapi::Caller& who) const {
  base::Result<std::string> st = sandbox::Probe(cfg_->Bwrap);
  if (st || (who.role == "owner" && !who.IsAgent())) return base::Ok();
  return base::Fail(apiErr(503, "sandbox_unavailable", "这台机器无法为成员隔离会话和运行（{}），请联系管理员。",
                           st.error().message())
                        .with(JSON{{"missing", st.error().message()}})
                        .because(st.error()));
}

base::Result<std::vector<std::string>> workService::sandboxFor(const base::Context& ctx, const dovrelapi::Caller& who,
                                                               const sandboxPlace& place) const {
  if (base::Status ready = sandboxReady(who); !ready) return base::Fail(ready.error());
  base::Result<std::string> bwrap = sandbox::Probe(cfg_->Bwrap);
  if (!bwrap) {
    // Only the owner gets here (sandboxReady): their programs start without a sandbox.
    if (!unsandboxedWarned_.exchange(true)) {
      log_.Warn("sandbox unavailable; the owner's sessions and runs start without one, everyone else's are refused",
                {{"missing", bwrap.error().message()}});
    }
    return std::vector<std::string>{};
  }
  sandbox::Spec spec{.bwrap = *bwrap, .dir = place.dir};
  auto add = [&](const std::string& path, sandbox::Access a) {
    if (!path.empty()) spec.rules.push_back({path, a});
  };
  const std::string& root = cfg_->TeamRoot;
  add(cfg_->Home, sandbox::Access::Hidden);
  add(root, sandbox::Access::Hidden);
  for (const char* part : {"projects", "opt", "dvc"}) add(base::Join(root, part), sandbox::Access::ReadOnly);
  if (who.IsAdmin() && !who.IsAgent()) {
    // An administrator may write anywhere below the projects but in their main checkouts.
    add(layout_.ProjectsDir(), sandbox::Access::Writable);
    if (base::Result<std::vector<std::string>> names = base::ReadDirNames(layout_.ProjectsDir()); names) {
      for (const std::string& name : *names) add(layout_.MainDir(name), sandbox::Access::ReadOnly);
    }
  } else if (base::Result<std::vector<dovrelapi::WorkCopy>> copies = api_.ListWorkCopies(ctx, false); copies) {
    for (const dovrelapi::WorkCopy& c : ours(*copies)) {
      if (c.status != "active" || !base::EqualFold(c.owner_user_id, who.user.id)) continue;
      if (base::Result<std::string> dir = checkedPath(c); dir) add(*dir, sandbox::Access::Writable);
    }
  } else {
    log_.Warn("sandbox: cannot list work copies; only the starting copy is writable", {{"err", copies.error()}});
  }
  // Programs on the service's own PATH stay usable, read-only, where they lie in a hidden place
  // (tools installed in the service account's home, such as a Python version manager): the
  // folder above each such entry is bound, or the entry itself where that folder is one of the
  // hidden places. Only the service's PATH counts, never one a caller sends.
  for (const std::string& d : toolDirs(env_("PATH").value_or(""))) add(d, sandbox::Access::ReadOnly);
  for (const char* secret : {".dovrel", ".talvora", ".claude", ".claude.json", ".ssh", ".gnupg", ".netrc",
                             ".git-credentials", ".config", ".docker", ".aws", ".kube", ".pypirc"}) {
    add(base::Join(cfg_->Home, secret), sandbox::Access::Hidden);
  }
  for (const std::string& p : place.readOnly) add(p, sandbox::Access::ReadOnly);
  for (const std::string& p : place.writable) add(p, sandbox::Access::Writable);
  add(place.home, sandbox::Access::Writable);
  add(cfg_->GiteaTokenFile, sandbox::Access::Hidden);
  {
    std::lock_guard lock(hiddenMu_);
    for (const std::string& p : hidden_) add(p, sandbox::Access::Hidden);
  }
  for (const std::string& p : place.hidden) add(p, sandbox::Access::Hidden);
  return sandbox::Argv(spec);
}

}  // namespace dovrel::dovreld::core
