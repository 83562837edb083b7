// The preparation steps that lumbrantd runs (through `lumbrant internal …`) before a component
// starts: Gitea's administrators and the administrator token that dovreld works with, and the
// agent daemon's configuration with a token of the instance's owner that works.
//
// Each step is one value with an Ensure that is idempotent: when everything is in order it
// changes nothing. A step runs once per component start, in its own process; nothing is locked,
// and the files it keeps are replaced by rename, so readers see the old or the new content whole.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace lumbrant::product {

// The Gitea users that belong to the instance itself: the holder of dovreld's token, and the
// owner's identity in Gitea's web pages (signed in by the entry).
inline constexpr std::string_view kGiteaAdminUser = "lumbrant-admin";
inline constexpr std::string_view kGiteaOwnerUser = "lumbrant-owner";

// Gitea's administrators and the administrator token file.
struct GiteaAdmin {
  std::string gitea;       // the Gitea program
  std::string work;        // Gitea's work directory; its configuration is custom/conf/app.ini there
  std::string socket;      // the Unix socket Gitea serves HTTP on
  std::string token_file;  // the administrator token file dovreld reads
  // How long the stored token's check may take before it counts as not working.
  base::Duration check_limit = std::chrono::seconds(5);

  // Creates the instance's two administrators when Gitea lacks them, and keeps a token that
  // Gitea accepts in the token file (a new one, named after the time, when the stored one does
  // not work). A failing Gitea command reads "gitea <first argument>: <error>: <output>".
  base::Status Ensure() const;
};

// Returns true when Gitea on socket accepts token (GET /api/v1/user answers 200 within limit).
bool GiteaTokenWorks(const std::string& socket, const std::string& token, base::Duration limit);

// The agent daemon's configuration file and its token.
struct DaemonSetup {
  std::string ConfigPath;      // the daemon's JSON configuration file
  std::string ServerURL;       // the platform server's base URL
  std::string AppURL;          // the web app's base URL, only written into the file
  std::string EntryKey;        // the instance's entry key, for the loopback login; may be empty
  std::string ServiceKey;      // the shared service key; may be empty
  std::string Token;           // a token handed in by the caller; may be empty
  std::string WorkspacesRoot;  // the agents' workspaces; empty keeps the file's value
  std::string RuntimeName;     // the daemon's runtime name; empty keeps the file's value
  // The client of the platform server; null: one of Ensure's own with 20 s per request.
  const base::http::Client* HTTP = nullptr;

  // Chooses the token (the given one, which must work; else the file's, when it works; else a
  // new one) and rewrites the file with the instance's settings, keeping every other key. On
  // error the file is left as it was.
  base::Status Ensure(const base::Context& ctx) const;
};

}  // namespace lumbrant::product
