// Creating a research project for a member: the checks of who asks and what was asked, and the
// provisioning run that makes the project, below the HTTP route that serves it.
//
// The route authenticates the caller and reads the body; CreateProject does the rest: it checks
// the request, builds a provisioning run acting with the member's own platform credential, waits
// for the team root's provisioning lock, runs InitProject and removes a half-made project
// directory when that fails. Every refusal is an error carrying a CreateError, whose status, code,
// message and details are what the route answers.
//
// Everything here may be called from many request threads at once; runs on one team root are
// serialised by the provisioning lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "research/internal/dovrelapi/client.h"

namespace dovrel::ops {

// A refusal or failure of CreateProject, as the route answers it. It is the payload of the error
// CreateProject returns (find it with err.As<CreateError>()); that error's cause, when it has one,
// is the underlying failure, for the log.
struct CreateError {
  int Status = 500;
  std::string Code;
  std::string Message;  // for people, in Chinese
  nlohmann::ordered_json Details;  // an object, or null when there are none
};

// The caller, as the route authenticated it (the platform's whoami and the request's credential).
struct Creator {
  std::string ActorType;  // "user" or "agent"
  std::string Role;       // the caller's role in the workspace
  std::string Email;      // commits of the run carry it
  dovrelapi::Credential Credential;  // the run finds or makes the platform project with it
};

// The request body, as sent (CreateProject trims it).
struct ProjectCreateRequest {
  std::string Name;
  std::string TalvoraProjectID;  // talvora_project_id: an existing platform project
  std::string Title;             // the title of a new platform project
  std::string ImportURL;         // import_url: a Git URL whose code becomes the project's code

  // Reads the members of a JSON object (keys matched ignoring case); a member that is not a
  // text is an error naming it.
  base::Status Fill(const nlohmann::json& obj);
};

// What the service knows that a creation needs.
struct CreateSettings {
  std::string TeamRoot;
  std::string EntryURL;
  std::string GiteaURL;    // how the service reaches Gitea; "/" is appended
  std::string TalvoraURL;  // the platform server's base URL
  std::string Workspace;   // the workspace slug
  std::string Owner;       // the owner's short name: the commit name
  std::string DVCBin;      // the DVC program, or empty
  // Reads the Gitea administrator token; called once the request passed its checks, and its
  // error is returned unchanged.
  std::function<base::Result<std::string>()> GiteaToken;
  // How long the work may go on after the request's context ended.
  std::chrono::nanoseconds OpTimeout = std::chrono::minutes(30);
  // How often a creation waiting for the provisioning lock looks again.
  std::chrono::milliseconds LockPoll{500};
  base::Logger Log;  // "project create" lines and failed clean-ups
};

// The answer of a creation: the project's name and directory.
struct Created {
  std::string Name;
  std::string Path;

  // Returns {"name": ..., "path": ...}.
  nlohmann::ordered_json ToJSON() const;
};

// Refuses an agent (403 agent_not_supported) and any role but owner and admin (403 forbidden).
// The route calls it before it reads the body; CreateProject calls it again.
base::Status CheckCreator(const Creator& who);

// Creates a project: checks the caller and the request, makes the project with its files,
// platform project, Gitea organisation and repositories, checkouts and optional import, and
// answers the project. The work runs on a context detached from ctx, bounded by OpTimeout, so a
// client that goes away does not cut it short. Failures carry a CreateError (apart from the
// GiteaToken error, returned as it is).
base::Result<Created> CreateProject(const base::Context& ctx, const Creator& who,
                                    const CreateSettings& settings,
                                    const ProjectCreateRequest& request);

// Returns the last n non-empty lines of text, each trimmed, joined by "；".
std::string lastLines(std::string_view text, int n);

}  // namespace dovrel::ops
