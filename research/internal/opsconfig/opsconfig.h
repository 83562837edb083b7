// Package opsconfig: the configuration of the provisioning engine (research/internal/ops).
//
// The engine only reads it; its caller builds it in memory for one run. The keys in the comments
// are the names of the record's file form (team_root, gitea.url, ...), which error texts cite.
#pragma once

#include <string>

namespace dovrel::opsconfig {

// How the engine reaches Gitea.
struct GiteaCfg {
  std::string URL;         // url: Gitea's base URL
  std::string AdminToken;  // admin_token: a Gitea token with administrator rights; secret
};

// How the engine reaches the Talvora platform server.
struct TalvoraCfg {
  std::string URL;        // url: the platform server's base URL
  std::string Token;      // token: bearer token of the default platform client; secret
  std::string Workspace;  // workspace: slug or id of the workspace
};

struct Config {
  std::string TeamRoot;  // team_root: the team root; never created by the engine
  std::string EntryURL;  // entry_url: the instance's entry URL; carried for the caller only
  GiteaCfg Gitea;
  TalvoraCfg Talvora;
  std::string CommitName;   // commit_name: author and committer name of the engine's commits
  std::string CommitEmail;  // commit_email: their e-mail
  std::string DVCBin;       // dvc_bin: the DVC program; empty makes the engine look for it
};

}  // namespace dovrel::opsconfig
