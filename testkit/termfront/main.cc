// termfront: the front of the local default. It serves the browser-terminal page of the test kit
// and passes every request below /dovrel/ on to dovreld, so that the page, its login cookie and
// the terminal's WebSocket share one origin, the address dovreld knows as its entry.
//
//   termfront -addr HOST:PORT -upstream HOST:PORT -files DIR [-cookie-file FILE]
//
// The page answers carry the login cookie read from FILE (the stand-in platform's seeded owner),
// so a browser on this machine is signed in without a login page. Only for loopback: it signs in
// anyone who reaches it. SIGINT or SIGTERM stops it.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/http/proxy.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "termfront: %s\n", msg.c_str());
  return 1;
}

bool loopbackAddr(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp && (hp->host == "127.0.0.1" || hp->host == "::1" || hp->host == "localhost");
}

std::string contentType(const std::string& path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, upstream, files, cookieFile;
  base::FlagSet flags("termfront");
  flags.StringVar(&addr, "addr", "127.0.0.1:8090", "address to listen on (loopback only)");
  flags.StringVar(&upstream, "upstream", "", "dovreld's address");
  flags.StringVar(&files, "files", "", "folder of the terminal page");
  flags.StringVar(&cookieFile, "cookie-file", "", "the stand-in platform's credentials file");
  if (base::Status st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) return 2;
  if (upstream.empty() || files.empty()) return fail("-upstream and -files are required");
  if (!loopbackAddr(addr)) return fail("-addr must be on loopback");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string cookie;
  if (!cookieFile.empty()) {
    auto text = base::ReadRegularFile(cookieFile);
    if (!text) return fail(text.error().message());
    auto j = base::ParseJSON<nlohmann::json>(*text);
    if (!j || !j->contains("owner") || !(*j)["owner"].contains("cookie")) {
      return fail(cookieFile + " holds no owner.cookie");
    }
    cookie = (*j)["owner"]["cookie"].get<std::string>();
  }

  base::http::ProxyOptions po;
  po.target = upstream;
  base::http::ReverseProxy proxy(std::move(po));
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    const std::string path = r.path();
    if (path.starts_with("/dovrel/")) return proxy.Serve(r, w);
    if ((r.method() != "GET" && r.method() != "HEAD") || path.find("..") != std::string::npos) {
      w.WriteHeader(404);
      return;
    }
    const std::string file = files + (path == "/" ? "/index.html" : path);
    auto body = base::ReadRegularFile(file);
    if (!body) {
      w.WriteHeader(404);
      return;
    }
    if (!cookie.empty() && file.ends_with(".html")) {
      base::http::Cookie c{.name = "talvora_auth", .value = cookie, .path = "/", .http_only = true};
      w.header().Add("Set-Cookie", c.String());
    }
    w.header().Set("Content-Type", contentType(file));
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(*body);
  });
  auto bound = server.Listen(addr);
  if (!bound) return fail(bound.error().message());
  std::printf("termfront on http://%s\n", bound->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
