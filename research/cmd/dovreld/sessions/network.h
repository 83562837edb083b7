// The one network proxy of every terminal session: kept in memory by the session service and in
// <team root>/var/network.json, given to sessions in their environment, and never shown back with
// its password.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/settings.h"

namespace dovrel::dovreld::sessions {


// Returns the proxy in its normal form (scheme://[user[:password]@]host[:port], scheme http or
// https in lower case, nothing after the host), "" for none, or 422 invalid_request.
base::Result<std::string> validateProxy(std::string_view raw);
// Returns the proxy without its password (a user name stays) and whether it had one. A value that
// does not parse or names no user comes back as it is.
std::pair<std::string, bool> withoutPassword(const std::string& proxy);
// Returns a proxy for display: the password, when there is one, shown as "•••".
std::string maskProxy(const std::string& value);
// Returns the hosts of values (comma lists), then localhost, 127.0.0.1 and ::1, each once (letter
// case ignored, first spelling kept), joined by commas.
std::string mergeNoProxy(const std::vector<std::string>& values);
// Returns the proxy part of a session's environment as NAME=value entries: the saved proxy when
// there is one, else dovreld's own proxy variables, and the hosts exempted from it.
std::vector<std::string> proxyEnv(const std::string& saved, const Lookup& env);

// The saved proxy. All methods are safe from any thread; a save writes the file first and then
// changes memory, under one lock, so that the two always agree.
class netSettings {
 public:
  // Reads the settings file at path (empty: memory only). Never fails: a missing file means no
  // proxy, an unreadable or invalid one a warning and no proxy. The file is never rewritten here.
  netSettings(std::string path, base::Logger log);
  netSettings(const netSettings&) = delete;
  netSettings& operator=(const netSettings&) = delete;

  // Returns the saved proxy, password included; "" for none.
  std::string Proxy() const;
  // Validates raw and saves it as it is (the set-up terminal's save).
  base::Status SetProxy(std::string_view raw);
  // Validates proxy and password and saves them (the settings page's save). An empty password
  // keeps the saved one while host (port and letter case aside) and user name stay the same.
  base::Status Update(std::string_view proxy, std::string_view password);
  // Returns the answer of the settings routes: proxy without password, has_password, env_proxy.
  JSON body(const Lookup& env) const;

 private:
  base::Status saveLocked(const std::string& p);

  const std::string path_;
  base::Logger log_;
  mutable std::shared_mutex mu_;
  std::string proxy_;  // guarded by mu_
};

}  // namespace dovrel::dovreld::sessions
