// POST /dovrel/api/projects: the workspace's owner or an administrator creates a research project
// from the browser. The handler only authenticates the caller, reads the body and answers; the
// checks and the provisioning run are ops::CreateProject.
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/ops/create.h"

namespace dovrel::dovreld::workcopies {

namespace {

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

Answer copyService::handleProjectCreate(Request& r) {
  // The member's own credential, with the CSRF value that lets a cookie caller write on the
  // platform: the platform project is found or made with the member's rights.
  base::Result<caller> c = core_->csrfCaller(r);
  if (!c) return base::Fail(c.error());
  const dovrelapi::Credential& cred = c->Credential;
  const dovrelapi::Caller& who = c->Caller;
  ops::Creator creator{.ActorType = who.actor.type, .Role = who.role, .Email = who.user.email, .Credential = cred};
  // An agent, or a member without the right, is refused before the body is read.
  if (base::Status ok = ops::CheckCreator(creator); !ok) return base::Fail(answerOf(ok.error()));

  ops::ProjectCreateRequest body;
  if (base::Status ok = decodeBody(r, [&body](const nlohmann::json& v) { return body.Fill(v); }); !ok) {
    return base::Fail(ok.error());
  }

  const workConfig& cfg = *cfg_;
  ops::CreateSettings create{
      .TeamRoot = cfg.TeamRoot,
      .EntryURL = cfg.EntryURL,
      .GiteaURL = cfg.GiteaURL,
      .TalvoraURL = core_->api().Base.String(),
      .Workspace = cfg.WorkspaceSlug,
      .Owner = cfg.Owner,
      .DVCBin = core_->dvcBin(),
      .GiteaToken = [this] { return core_->giteaToken(); },
      .Log = core_->log(),
  };
  base::Result<ops::Created> made = ops::CreateProject(r.context(), creator, create, body);
  if (!made) return base::Fail(answerOf(made.error()));
  // The doc-space service's cached list of spaces would miss the new project for a while.
  if (forgetSpaces_) forgetSpaces_();
  return Reply{201, made->ToJSON()};
}

}  // namespace dovrel::dovreld::workcopies
