/*
 * Makes one readiness attempt for a component and reduces it to yes or no. Probe picks a single
 * kind and hands it to the matching helper; a failed request, connection or command simply counts
 * as not ready. Repeating is left to the supervisor, whose start calls again after a short pause
 * until its limit passes.
 */
#include "selfhost/internal/super/probe.h"

#include "base/http/client.h"
#include "base/process.h"
#include "base/unix_socket.h"

namespace lumbrant::super {

using namespace std::chrono_literals;

namespace {

// The probes' shared client: no time limit of its own (the probe's context bounds it).
const base::http::Client& sharedClient() {
  // Built once, on the first call, even when several watcher threads probe at the same moment.
  static const base::http::Client client;
  return client;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the URL that a Location value names, seen from url.
std::string resolve(const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return location;
  if (location.starts_with("//")) return url.substr(0, scheme_end + 1) + location;
  size_t path_start = url.find('/', scheme_end + 3);
  std::string origin = path_start == std::string::npos ? url : url.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// GET url, following redirects as a browser would (at most 10); ready below 500, or with
// contains, on 2xx with the text in the first 64 KiB of the body.
bool httpReady(const base::Context& ctx, std::string url, const std::string& contains) {
  // Eleven requests at most: the first and ten redirects. One more redirect leaves the loop as not
  // ready.
  for (int hops = 0; hops <= 10; hops++) {
    base::http::ClientRequest req;
    req.url = url;
    req.max_body = 64 << 10;
    auto resp = sharedClient().Do(ctx, req);
    if (!resp) return false;
    std::string location = resp->headers.Get("Location");
    if (isRedirect(resp->status) && !location.empty()) {
      url = resolve(url, location);
      continue;
    }
    // Without a text to look for, any answer below 500 will do, so a 404 passes, as does a
    // redirect status without a Location.
    if (contains.empty()) return resp->status < 500;
    return resp->status >= 200 && resp->status < 300 &&
           resp->body.find(contains) != std::string::npos;
  }
  return false;
}

bool unixHTTPReady(const base::Context& ctx, const std::string& socket, std::string path) {
  if (!path.starts_with("/")) path.insert(0, "/");
  // The socket fixes where the connection goes, so the host in the URL below is only a filler.
  base::http::Client client(base::http::ClientOptions{.unix_socket = socket, .env_proxy = false,
                                                      .keep_alive = false});
  base::http::ClientRequest req;
  req.url = "http://lumbrant" + path;
  req.max_body = 64 << 10;
  auto resp = client.Do(ctx, req);
  return resp && resp->status < 500;
}

// Chooses the environment as the supervisor does for the other commands, but does not apply c.dir.
bool execReady(const base::Context& ctx, const Component& c) {
  base::ProcessSpec spec;
  spec.argv = c.ready.exec;
  if (c.env) {
    spec.env = *c.env;
  } else {
    spec.inherit_env = true;
  }
  return base::Run(ctx, spec).has_value();
}

}  // namespace

bool Probe(const base::Context& ctx, const Component& c) {
  const Ready& r = c.ready;
  if (!r.http.empty()) return httpReady(ctx, r.http, r.http_contains);
  if (!r.unix_socket.empty() && !r.unix_path.empty()) return unixHTTPReady(ctx, r.unix_socket, r.unix_path);
  // This connection has its own limit of 1 s, as ctx is not passed to it.
  if (!r.unix_socket.empty()) return base::DialUnix(r.unix_socket, 1s).has_value();
  if (!r.exec.empty()) return execReady(ctx, c);
  return true;
}

}  // namespace lumbrant::super
