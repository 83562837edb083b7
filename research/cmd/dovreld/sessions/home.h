// A person's own home before their terminal session (core::workService::personHome): Claude
// Code's files (the work-copy service's part, shared with agent placements) and the platform
// tool's configuration `.talvora/config.json`, which holds a personal platform token of that
// person for `lab` in the session, minted with the caller's own login when the stored one is
// missing or no longer valid. Every person has a home of their own, so one person's session never
// finds, uses or replaces another's token.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/fsperm/fsperm.h"

namespace dovrel::dovreld::sessions {

// What a platform token can be minted with, taken from the caller's request.
struct loginMaterial {
  std::string cookie;             // the login cookie, when the caller came with one
  std::vector<std::string> csrf;  // the CSRF cookies' values, in the order they are tried
  std::string token;              // the caller's personal token, when the bearer is one
};

// Returns the login material of a caller: a bearer credential gives its token when it is a
// personal token of the platform (else nothing); a cookie credential gives the cookie and the
// values of the browser's CSRF cookies, in the order they are tried.
loginMaterial loginFrom(const core::caller& c);

// Prepares the served member's home. Stateless apart from its settings; many request threads may
// use one at once (the Claude Code files under the work service's home lock, the platform
// configuration replaced atomically).
class homePrep {
 public:
  // The core's clock dates minted tokens and moved-aside files.
  homePrep(core::workService& core, const talvoraClient& talvora, base::Logger log);

  // Makes the caller's own home ready for a session whose trusted directories are given and
  // answers its path: the service's home must exist (422 home_missing), the person's is made when
  // missing, then prepareHomeFiles, then ensureTalvoraConfig; every change is logged at info
  // "home prepared". The error is always an API error.
  base::Result<std::string> prepareHome(const base::Context& ctx, const dovrelapi::Caller& caller,
                           const std::vector<std::string>& trusted, const loginMaterial& login) const;

  // Keeps .talvora/config.json of the caller's home holding a personal token of the caller
  // (checked with the platform, minted anew when it is no longer valid; a token of anyone else is
  // replaced too, logged as a warning, though a home of one person never gets one) and the instance's URLs and the caller's workspace id; answers the
  // changes. Nothing is written when minting fails; an unchanged file only has its mode set to
  // 0600. The error is an API error.
  base::Result<std::vector<std::string>> ensureTalvoraConfig(const base::Context& ctx,
                                                             const dovrelapi::Caller& caller,
                                                             const std::string& home,
                                                             const fsperm::Applier& applier,
                                                             const loginMaterial& login) const;

 private:
  // Returns the new token, or the error to answer.
  base::Result<std::string> mint(const base::Context& ctx, const dovrelapi::Caller& caller,
                                 const loginMaterial& login) const;

  core::workService* core_;
  const talvoraClient* talvora_;
  base::Logger log_;
};

}  // namespace dovrel::dovreld::sessions
