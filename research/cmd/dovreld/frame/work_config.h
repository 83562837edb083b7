// Work-copy settings: the team root, the member served, the URLs of the instance, the browser
// origins, the periods of the work-copy jobs, and the unit, publishing and doc-space settings
// that are read with them.
//
// Work copies are the feature nearly every other feature of dovreld stands on: without the team
// root, the service key and the workspace slug, loadWorkConfig answers no settings and a reason
// that names exactly the missing variables, and every feature that needs work copies stays off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/settings.h"

namespace dovrel::dovreld {

// Process units: units run under dovreld's own supervisor instead of the systemd user manager.
struct procConfig {
  std::string Dir;         // absolute, cleaned directory of the units' files
  std::string Supervisor;  // the program that supervises each unit: the lab program
};

// How dovreld runs units of sessions and runs.
struct unitConfig {
  std::string Lab;                  // path of the lab program
  std::optional<procConfig> Proc;   // none: transient systemd user units
};

// Settings of the dataset publishing job.
struct publishConfig {
  std::string DVCBin;     // configured DVC program (a bare name or a path); may be empty
  std::string BinDir;     // absolute directory of the service's own programs
  base::Duration Interval{};  // period of the job; zero switches it off
};

// Settings of the doc-space commit job.
struct spaceConfig {
  base::Duration Sweep{};  // period of the job; zero switches it off
  std::string TokenFile;   // the Gitea token file the doc spaces push with
  std::string Name;        // commit identity when no member is known: the owner
  std::string Email;       // commit e-mail of that identity
};

struct workConfig {
  std::string TeamRoot;        // absolute, cleaned, an existing directory
  std::string Owner;           // short name of the member this service serves
  std::string Home;            // absolute, cleaned home directory of that member
  std::string GiteaTokenFile;  // not checked at load
  // The bubblewrap program that sandboxes each person's sessions and runs (DOVREL_BWRAP, a path
  // or a name looked up in PATH; "bwrap" unless set). Probed at the first start that needs it.
  std::string Bwrap = "bwrap";
  std::string ServiceKey;      // secret: never logged
  std::string WorkspaceSlug;
  std::string EntryURL;        // without trailing slashes
  std::string PublicURL;       // without trailing slashes
  std::string GiteaURL;        // how the service reaches Gitea, without trailing slashes
  std::string GiteaWebURL;     // how people reach Gitea: "/gitea" when under the entry or public URL
  std::string CloneBase;       // base of clone URLs; equal to GiteaURL
  std::vector<std::string> AllowedOrigins;
  base::Duration AutopushInterval{};
  base::Duration CleanupInterval{};
  int64_t RetentionDays = 0;
  // Deadline of a route's wait for a work copy's lock where the route names no other; and how
  // long a Git command of the service's runner may go without progress, the background jobs'
  // included (DOVREL_GIT_DEADLINE): Git that waits for nothing that comes ends there, Git that
  // moves goes on within its operation's limit.
  base::Duration GitDeadline = std::chrono::seconds(60);
  // Time limit of a push of a work copy, on request or in the background, and of any one Git
  // command of the service's runner (DOVREL_GIT_PUSH_TIMEOUT). Generous: a push cannot resume,
  // so one cut short has sent its bytes for nothing; a push that stops moving ends at the Git
  // deadline anyway. Two hours carry a gigabyte over a link of 150 kB/s.
  base::Duration PushTimeout = std::chrono::hours(2);
  // Time limit of operations that outlive their request, and of a push's or a run start's
  // preparation, which end with it (DOVREL_OP_TIMEOUT).
  base::Duration OpTimeout = std::chrono::minutes(30);
  // Upload chunks one caller may be sending at once (DOVRELD_UPLOAD_SHARE, a positive whole
  // number); 0: a quarter of the HTTP server's handlers. A chunk holds a handler while it arrives.
  int64_t UploadShare = 0;
  publishConfig Publish;
  spaceConfig Space;
  unitConfig Units;

  // Returns a Gitea link made from GiteaURL as people can open it (under PublicURL), or link
  // unchanged when it lies outside GiteaURL or Gitea is not under the entry or public URL.
  std::string PublicGiteaLink(std::string_view link) const;
  // Returns the age after its merge at which a work copy is removed.
  base::Duration Retention() const;
};

// Finds the account name of the process user; an error when it is unknown.
using AccountName = std::function<base::Result<std::string>()>;

// Returns the account name of the process user from the user database.
base::Result<std::string> CurrentAccountName();

// Reads the work-copy settings, then the unit, publishing and doc-space settings. Returns no
// settings and a reason when the team root, DOVREL_SERVICE_KEY or DOVREL_WORKSPACE_SLUG is
// missing; an error naming the variable for the first bad value.
base::Result<Loaded<workConfig>> loadWorkConfig(const Lookup& lookup,
                                                const AccountName& account = CurrentAccountName);

// Logs the start-up line of work copies: "work copies enabled" with the settings people check
// (never the service key), or the reason they are off, both at info.
void logWorkConfig(const base::Logger& log, const Loaded<workConfig>& work);

// Returns an origin trimmed, without trailing slashes and in lower case.
std::string normalizeOrigin(std::string_view text);

// Reads DOVREL_UNITS and DOVREL_UNITS_DIR: none for systemd user units, or the process-unit
// settings with lab as the supervisor.
base::Result<std::optional<procConfig>> loadProcUnits(const Lookup& lookup, std::string_view root,
                                                      std::string_view lab);

// Fills work.Publish from DOVREL_DVC_BIN, DOVREL_BIN_DIR and DOVREL_PUBLISH_INTERVAL.
base::Status loadPublishConfig(const Lookup& lookup, workConfig& work);

// Fills work.Space from DOVRELD_SPACE_SWEEP and the settings already loaded.
base::Status loadSpaceConfig(const Lookup& lookup, workConfig& work);

// Returns the doc spaces' commit e-mail: "<owner>@noreply.<Gitea host without port>", with
// "localhost" when the URL has no host.
std::string defaultDocsEmail(std::string_view owner, std::string_view giteaURL);

}  // namespace dovrel::dovreld
