/*
 * Derives the preview settings from DOVREL_PREVIEW_DOMAIN and the loaded work-copy settings, then
 * builds preview hosts and URLs from them. The domain's form is checked before the work copies are
 * looked at, so a malformed one fails even where previews would be off. Scheme and port are taken
 * from the public URL, so preview links carry the same ones.
 */
#include "research/cmd/dovreld/frame/preview_config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"

namespace dovrel::dovreld {

namespace {

const RE2& domainPattern() {
  // A label has 1 to 63 characters and no hyphen at either end, and at least two labels are
  // needed: "a-b.example" matches, "-a.example" and "example" do not.
  static const RE2 re("^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

// Fixed for every instance and start, so that every dovreld with the same service key signs and
// accepts the same gate cookies.
constexpr std::string_view kCookieKeyLabel = "dovreld-preview-gate-key";
// The label is the HMAC message, so changing it changes the derived key; this catches only a
// change of length.
static_assert(kCookieKeyLabel.size() == 24);

}  // namespace

std::string previewConfig::Host(std::string_view name) const {
  std::string h = fmt::format("{}.{}", name, Domain);
  if (!Port.empty()) h += ":" + Port;
  return h;
}

std::string previewConfig::URL(std::string_view name) const { return fmt::format("{}://{}/", Scheme, Host(name)); }

base::Result<Loaded<previewConfig>> loadPreviewConfig(const Lookup& lookup, const workConfig* work) {
  std::string d(Setting(lookup, "DOVREL_PREVIEW_DOMAIN"));
  // One trailing dot is dropped, so "Dev.Example.org." ends as "dev.example.org", and a lone "."
  // counts as unset.
  if (d.ends_with('.')) d.pop_back();
  d = base::ToLower(d);
  if (d.empty()) return Loaded<previewConfig>::Off("previews disabled: DOVREL_PREVIEW_DOMAIN not set");
  if (!RE2::FullMatch(d, domainPattern()) || d.find('.') == std::string::npos || d.size() > 190) {
    return base::Fail(fmt::format("DOVREL_PREVIEW_DOMAIN {} is not a DNS name", base::Quote(d)));
  }
  if (work == nullptr) return Loaded<previewConfig>::Off("previews disabled: work copies not configured");

  base::Result<base::URL> pub = parseHTTPURL(work->PublicURL);
  if (!pub) return base::Fail(base::Error::Wrap(pub.error(), "DOVREL_PUBLIC_URL"));
  std::string host = base::ToLower(pub->Hostname());
  // The added dot limits the match to whole labels: with "example.org", the host "gw.example.org"
  // is refused but "myexample.org" passes.
  if (host == d || host.ends_with("." + d)) {
    return base::Fail(fmt::format("DOVREL_PREVIEW_DOMAIN {} must not contain the public host {}", base::Quote(d),
                                  base::Quote(host)));
  }
  if (base::ParseIP(d)) {
    return base::Fail(fmt::format("DOVREL_PREVIEW_DOMAIN {} must be a name, not an address", base::Quote(d)));
  }

  previewConfig c;
  c.Domain = d;
  c.Scheme = base::ToLower(pub->scheme);
  c.Port = pub->Port();
  c.PublicURL = work->PublicURL;
  c.CookieKey = base::HmacSha256(work->ServiceKey, kCookieKeyLabel);
  return Loaded<previewConfig>::On(std::move(c));
}

}  // namespace dovrel::dovreld
