#include "research/internal/ops/create.h"

#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/internal/ops/env.h"
#include "research/internal/ops/importurl.h"
#include "research/internal/project/project.h"
#include "research/internal/talvora/talvora.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::ops {

namespace {

base::Error refuse(int status, std::string code, std::string message,
                   nlohmann::ordered_json details = nullptr) {
  base::Error e(code + ": " + message, code);
  return e.WithPayload(CreateError{status, std::move(code), std::move(message), std::move(details)});
}

base::Error refuseBecause(int status, std::string code, std::string message, const base::Error& cause,
                          nlohmann::ordered_json details = nullptr) {
  base::Error e(code + ": " + message + ": " + cause.message(), code);
  return e.WithCause(cause).WithPayload(
      CreateError{status, std::move(code), std::move(message), std::move(details)});
}

bool isUUID(std::string_view s) {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return RE2::FullMatch(s, re);
}

// Returns whether anything (a directory, a file, a link) is at path.
bool occupied(const std::string& path) { return base::Lstat(path).has_value(); }

base::Error errExists(const std::string& name, const std::string& dir) {
  return refuse(409, "exists", fmt::format("项目 {} 已经有了（{}）。", name, dir));
}

// Cancels a context when it goes out of scope.
struct CancelOnExit {
  base::Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

}  // namespace

base::Status ProjectCreateRequest::Fill(const nlohmann::json& obj) {
  if (auto s = base::GetString(obj, "name", &Name); !s) return s;
  if (auto s = base::GetString(obj, "talvora_project_id", &TalvoraProjectID); !s) return s;
  if (auto s = base::GetString(obj, "title", &Title); !s) return s;
  return base::GetString(obj, "import_url", &ImportURL);
}

nlohmann::ordered_json Created::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = Name;
  j["path"] = Path;
  return j;
}

std::string lastLines(std::string_view text, int n) {
  std::vector<std::string_view> lines;
  for (auto line : base::Split(base::TrimSpace(text), "\n")) {
    line = base::TrimSpace(line);
    if (!line.empty()) lines.push_back(line);
  }
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  std::vector<std::string_view> kept(lines.begin() + from, lines.end());
  return base::Join(kept, "；");
}

base::Status CheckCreator(const Creator& who) {
  if (who.ActorType == "agent") {
    return base::Fail(refuse(403, "agent_not_supported", "agent 不能使用这个功能，请由成员本人操作。"));
  }
  if (who.Role != "owner" && who.Role != "admin") {
    return base::Fail(refuse(403, "forbidden", "只有工作区的 owner 或管理员能建项目。"));
  }
  return base::Ok();
}

base::Result<Created> CreateProject(const base::Context& ctx, const Creator& who,
                                    const CreateSettings& settings,
                                    const ProjectCreateRequest& request) {
  if (auto s = CheckCreator(who); !s) return base::Fail(s.error());

  std::string name(base::TrimSpace(request.Name));
  std::string id = base::ToLower(base::TrimSpace(request.TalvoraProjectID));
  std::string title(base::TrimSpace(request.Title));
  std::string importURL(base::TrimSpace(request.ImportURL));

  if (!project::IsSlug(name)) {
    return base::Fail(refuse(422, "bad_name",
                             fmt::format("项目名 {} 只能用小写字母、数字和单个连字符，以字母开头，最长 40 个字符。",
                                         base::Quote(request.Name))));
  }
  if (!project::ValidName(name)) {
    return base::Fail(
        refuse(422, "bad_name", fmt::format("项目名 {} 被 Gitea 保留了，换一个。", base::Quote(name))));
  }
  if (!id.empty() && !isUUID(id)) {
    return base::Fail(refuse(422, "bad_project", fmt::format("talvora_project_id {} 不是项目 id。",
                                                             base::Quote(request.TalvoraProjectID))));
  }
  if (importURL.starts_with("-")) {
    return base::Fail(refuse(400, "invalid_request",
                             fmt::format("导入地址 {} 不是 git 仓库的地址或路径。",
                                         base::Quote(MaskURL(request.ImportURL)))));
  }
  // The clone runs as the service's own account: local paths, file:// and remote helpers would
  // hand the caller what that account can read or run.
  if (!importURL.empty() && !AllowedImportURL(importURL)) {
    return base::Fail(refuse(
        400, "invalid_request",
        fmt::format("导入地址 {} 不能用：只能从 https://、http://、ssh://、git:// 或 user@host:path 形式的地址导入。",
                    base::Quote(MaskURL(request.ImportURL)))));
  }
  workcopy::Layout layout{settings.TeamRoot};
  const std::string dir = layout.ProjectDir(name);
  if (occupied(dir)) return base::Fail(errExists(name, dir));

  auto token = settings.GiteaToken ? settings.GiteaToken() : base::Result<std::string>("");
  if (!token) return base::Fail(token.error());

  std::string label = !id.empty() ? id : (!title.empty() ? title : name);

  opsconfig::Config cfg{
      .TeamRoot = settings.TeamRoot,
      .EntryURL = settings.EntryURL,
      .Gitea = {.URL = settings.GiteaURL + "/", .AdminToken = *token},
      .Talvora = {.URL = settings.TalvoraURL, .Token = "", .Workspace = settings.Workspace},
      .CommitName = settings.Owner,
      .CommitEmail = who.Email,
      .DVCBin = settings.DVCBin,
  };
  std::ostringstream changeLog;
  auto env = NewEnv(std::move(cfg), false, false, changeLog);
  if (!env) {
    return base::Fail(refuseBecause(500, "internal_error",
                                    fmt::format("建不了项目：{}", env.error().message()), env.error()));
  }
  Env& e = **env;
  e.LockPoll = settings.LockPoll;
  // The platform project is found or made with the member's own rights.
  e.Talvora = talvora::Client::NewWithAuth(
      settings.TalvoraURL, [cred = who.Credential](base::http::ClientRequest& r) { cred.Apply(r); });

  CancelOnExit op{ctx.Detached().WithTimeout(settings.OpTimeout)};

  if (!id.empty()) {
    auto unavailable = [](const base::Error& cause) {
      return refuseBecause(502, "server_unavailable", "暂时无法连接 Talvora 服务端，请稍后再试。", cause);
    };
    if (auto ws = e.Talvora.ResolveWorkspace(op.ctx, settings.Workspace); !ws) {
      return base::Fail(unavailable(ws.error()));
    }
    auto list = e.Talvora.Projects(op.ctx);
    if (!list) return base::Fail(unavailable(list.error()));
    bool found = false;
    for (const auto& p : *list) found = found || base::EqualFold(p.ID, id);
    if (!found) {
      return base::Fail(refuse(422, "bad_project", fmt::format("这个工作区里没有 id 为 {} 的项目。", id)));
    }
  }

  auto lock = e.Lock(op.ctx, true);
  if (!lock) {
    return base::Fail(refuseBecause(500, "internal_error",
                                    fmt::format("建不了项目：{}", lock.error().message()), lock.error()));
  }
  // Another creation of the same name may have won the race for the lock.
  if (occupied(dir)) return base::Fail(errExists(name, dir));

  base::Status made = e.InitProject(op.ctx, name, label, importURL);
  std::string errText = made ? "" : made.error().message();
  std::string shownImport = MaskURL(importURL);
  settings.Log.Info("project create", {{"name", name},
                                       {"talvora_project", label},
                                       {"import", shownImport},
                                       {"err", errText},
                                       {"changes", e.Changes()}});
  if (!made) {
    if (auto s = base::RemoveAll(dir); !s) {
      settings.Log.Warn("cannot remove the half-made project", {{"dir", dir}, {"err", s.error()}});
    }
    std::string log = changeLog.str();
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    details["log"] = log;
    return base::Fail(refuseBecause(
        502, "git_failed",
        fmt::format("建项目 {} 没有完成：{}。{}", name, errText, lastLines(log, 3)), made.error(),
        std::move(details)));
  }
  return Created{name, dir};
}

}  // namespace dovrel::ops
