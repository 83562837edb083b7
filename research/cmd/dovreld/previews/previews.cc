/*
 * Sets up the preview service and decides which requests reach it. withPreviewHosts strips the
 * port and the domain from a request's host, has portName judge the remaining label and hands a
 * valid one to serve; other labels get an error page and other hosts go to root. portOwner runs
 * the port check with the service's own finder and session lookup, and remembers the person it
 * found for later row lookups.
 */
#include "research/cmd/dovreld/previews/previews.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"

namespace dovrel::dovreld::previews {

// cfg, core and clock are kept as pointers, so all three must outlive the service.
previewService::previewService(const previewConfig& cfg, core::workService& core, sessionOfHolder sessionOf,
                               std::string loginPath, base::Logger log, const base::Clock& clock)
    : cfg_(&cfg),
      core_(&core),
      loginPath_(std::move(loginPath)),
      log_(std::move(log)),
      clock_(&clock),
      find_("/proc", ::getuid(), clock),
      sessionOf_(std::move(sessionOf)),
      start_(clock.Now()) {}

previewService::~previewService() {
  // The loop ends with the loops' context, which start-up cancels before the services go.
  if (loop_.joinable()) loop_.join();
}

base::Result<portOwnerInfo> previewService::portOwner(int port) {
  auto owner = previews::portOwner(find_, port, core_->settings().Owner, sessionOf_);
  if (owner && !owner->session_id.empty()) {
    // A session's person never changes: remembered, rows of the session need not ask the platform.
    std::lock_guard lock(mu_);
    // Dropping the whole map bounds it cheaply; a forgotten session costs one more question to the
    // platform.
    if (sessionUsers_.size() >= 4096) sessionUsers_.clear();
    sessionUsers_[owner->session_id] = owner->user_id;
  }
  return owner;
}

base::http::Handler withPreviewHosts(previewService& s, base::http::Handler root) {
  // The leading dot leaves the bare domain, and a host that merely ends in the same letters, to
  // root.
  std::string suffix = "." + s.settings().Domain;
  return [&s, suffix, root = std::move(root)](Request& r, ResponseWriter& w) {
    std::string host = base::ToLower(r.host());
    // A host without a port does not split and is used as it stands.
    if (base::Result<base::HostPort> hp = base::SplitHostPort(host)) host = hp->host;
    if (!host.ends_with(suffix)) return root(r, w);
    std::string name = host.substr(0, host.size() - suffix.size());
    if (!validPreviewName(name)) {
      return previewPage(w, 404, "没有这个预览", "预览地址的第一段要是端口号或环境名。");
    }
    s.serve(name, w, r);
  };
}

int portName(std::string_view name) {
  // Digits only: a sign would give one port two names.
  if (name.empty() || name.size() > 5 || name.front() == '0') return 0;
  int port = 0;
  for (char ch : name) {
    if (ch < '0' || ch > '9') return 0;
    // At most five digits get here, so the value stays within 99999 and cannot overflow.
    port = port * 10 + (ch - '0');
  }
  return port >= 1024 && port <= 65535 ? port : 0;
}

bool validPreviewName(std::string_view name) { return portName(name) != 0; }

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The input is read once, so an ampersand written by one escape is never escaped again.
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Neither title nor body is escaped here, so text taken from a request must go through htmlEscape
// first.
void previewPage(ResponseWriter& w, int status, std::string_view title, std::string_view body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string page = fmt::format(
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>{0}</title>\n"
      "<style>body{{font-family:system-ui,sans-serif;max-width:40rem;margin:4rem auto;padding:0 1rem;"
      "line-height:1.6;color:#222}}h1{{font-size:1.25rem}}</style>\n</head>\n<body>\n<h1>{0}</h1>\n<p>{1}</p>\n"
      "</body>\n</html>\n",
      title, body);
  (void)w.Write(page);
}

}  // namespace dovrel::dovreld::previews
