// POST /dovrel/api/projects: the workspace's owner or an administrator creates a research project
// from the browser. The handler only authenticates the caller, reads the body and answers; the
// checks and the provisioning run are ops::CreateProject.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/ops/create.h"

namespace dovrel::dovreld::workcopies {

namespace {

// The browser's CSRF cookies, in the order they are tried.
constexpr std::string_view kCSRFCookies[] = {"talvora_csrf_session", "talvora_csrf"};

// Returns true iff path is an executable regular file.
bool executableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Returns the absolute path of program on the process's search path, or "".
std::string onPath(std::string_view program) {
  const char* path = ::getenv("PATH");
  base::Result<std::string> found = base::LookPath(program, path == nullptr ? "" : path);
  if (!found) return "";
  if (base::IsAbs(*found)) return base::Clean(*found);
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string abs = base::Join(cwd, *found);
  ::free(cwd);
  return abs;
}

// The caller check, the CSRF value, the Gitea token and the DVC program below belong with the
// service core; they move there, with the owner's registration, once it has them.

// Returns the caller's credential and who the platform says the caller is. A cookie caller's
// credential carries the browser's CSRF value, so that the platform accepts the writes made with
// the cookie.
base::Result<std::pair<dovrelapi::Credential, dovrelapi::Caller>> creatorOf(const workService& s, Request& r) {
  base::Result<dovrelapi::Credential> cred = s.credential(r);
  if (!cred) return base::Fail(cred.error());
  base::Result<dovrelapi::Caller> who = s.api().Whoami(r.context(), *cred);
  if (!who) return base::Fail(base::Error(serverError(who.error())));
  if (!cred->IsBearer()) {
    for (std::string_view name : kCSRFCookies) {
      std::string value(base::TrimSpace(r.Cookie(name).value_or("")));
      if (!value.empty()) {
        cred->CSRF = std::move(value);
        break;
      }
    }
  }
  return std::pair{std::move(*cred), std::move(*who)};
}

// Reads the Gitea administrator token from the token file.
base::Result<std::string> giteaTokenOf(const workConfig& cfg) {
  const std::string& path = cfg.GiteaTokenFile;
  base::Result<std::string> data = base::ReadRegularFile(path);
  if (!data) return base::Fail(apiErr(502, "gitea_failed", "读不了 Gitea 令牌文件 {}。", path).because(data.error()));
  std::string token(base::TrimSpace(*data));
  if (token.empty()) return base::Fail(apiErr(502, "gitea_failed", "Gitea 令牌文件 {} 是空的。", path));
  return token;
}

// Returns the absolute path of the DVC program, or "" when there is none: the configured program
// (a bare name is looked up on the search path), else dvc in the service's program directory,
// else dvc on the search path.
std::string dvcBinOf(const workConfig& cfg) {
  const std::string& configured = cfg.Publish.DVCBin;
  if (!configured.empty()) {
    if (configured.find('/') == std::string::npos) return onPath(configured);
    return executableFile(configured) ? configured : "";
  }
  std::string beside = base::Join(cfg.Publish.BinDir, "dvc");
  if (executableFile(beside)) return beside;
  return onPath("dvc");
}

// Returns the service's error for a refusal of the creation: its CreateError as the answer, its
// cause kept for the log. Any other error (the Gitea token's own) is returned as it is.
base::Error answerOf(const base::Error& err) {
  const ops::CreateError* refusal = err.As<ops::CreateError>();
  if (refusal == nullptr) return err;
  apiError out{.Status = refusal->Status, .Code = refusal->Code, .Message = refusal->Message};
  if (refusal->Details.is_object()) out.Details = refusal->Details;
  if (err.cause() != nullptr) out.Cause = *err.cause();
  return out;
}

}  // namespace

Answer workService::handleProjectCreate(Request& r) {
  auto caller = creatorOf(*this, r);
  if (!caller) return base::Fail(caller.error());
  auto& [cred, who] = *caller;
  ops::Creator creator{.ActorType = who.actor.type, .Role = who.role, .Email = who.user.email, .Credential = cred};
  // An agent, or a member without the right, is refused before the body is read.
  if (base::Status ok = ops::CheckCreator(creator); !ok) return base::Fail(answerOf(ok.error()));

  ops::ProjectCreateRequest body;
  if (base::Status ok = decodeBody(r, [&body](const nlohmann::json& v) { return body.Fill(v); }); !ok) {
    return base::Fail(ok.error());
  }

  const workConfig& cfg = settings();
  ops::CreateSettings create{
      .TeamRoot = cfg.TeamRoot,
      .EntryURL = cfg.EntryURL,
      .GiteaURL = cfg.GiteaURL,
      .TalvoraURL = api().Base.String(),
      .Workspace = cfg.WorkspaceSlug,
      .Owner = cfg.Owner,
      .DVCBin = dvcBinOf(cfg),
      .GiteaToken = [&cfg] { return giteaTokenOf(cfg); },
      .Log = log(),
  };
  base::Result<ops::Created> made = ops::CreateProject(r.context(), creator, create, body);
  if (!made) return base::Fail(answerOf(made.error()));
  // The new project's doc space is found by the doc-space service's next look at the team root;
  // that service keeps no list yet, so there is nothing to forget here.
  return Reply{201, made->ToJSON()};
}

}  // namespace dovrel::dovreld::workcopies
