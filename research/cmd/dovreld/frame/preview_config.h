// Settings of port previews: the DNS domain under which each previewed port gets a host of its
// own, and the key that signs the preview gate's cookie.
//
// Previews need work copies and DOVREL_PREVIEW_DOMAIN; either missing switches them off with a
// reason. A bad domain ends start-up with a message that names the variable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "research/cmd/dovreld/frame/settings.h"
#include "research/cmd/dovreld/frame/work_config.h"

namespace dovrel::dovreld {

struct previewConfig {
  std::string Domain;     // lower case, without a trailing dot
  std::string Scheme;     // of the public URL: "http" or "https"
  std::string Port;       // explicit port of the public URL, or empty
  std::string PublicURL;
  std::string CookieKey;  // 32 bytes, derived from the service key; secret

  // Returns "<name>.<Domain>[:<Port>]".
  std::string Host(std::string_view name) const;
  // Returns "<Scheme>://<Host(name)>/".
  std::string URL(std::string_view name) const;
  // Returns true iff previews are served over https.
  bool Secure() const { return Scheme == "https"; }
};

// Reads the preview settings. work is the loaded work-copy settings, nullptr when work copies are
// off.
base::Result<Loaded<previewConfig>> loadPreviewConfig(const Lookup& lookup, const workConfig* work);

}  // namespace dovrel::dovreld
