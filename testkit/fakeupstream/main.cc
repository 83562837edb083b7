// fakeupstream: a stand-in for a component behind the entry (platform server, web front end,
// dovreld, Gitea), a plain HTTP server that shows what reached it.
//
//   fakeupstream --name=NAME [--listen=ADDR] [--unix=PATH] [--max-handlers=N]
//
// --max-handlers bounds the requests served at once (default: the HTTP server's, 64 per CPU); a
// front end that thousands of slow downloads pass through at once needs more.
// It serves on a TCP address (--listen) and/or a Unix socket (--unix):
//   - a WebSocket upgrade (any path) echoes every message back as "NAME:" + message;
//   - GET .../ndjson streams NDJSON lines {"n":1}, {"n":2}, ... (?n=, default 3), each flushed
//     on its own; line k+1 waits until GET /ndjson-next has been asked k times in all, so a test
//     can see each line arrive before the next exists;
//   - every answer to "Authorization: Bearer good-<x>" names its caller as dovreld does
//     (X-Dovrel-Caller: u:<x>), whatever NAME is: a test sees whom the entry believes;
//   - GET .../revoked answers 401;
//   - GET .../hold answers only once .../release has been asked (or 120 s passed); GET .../held
//     answers how many requests wait so now;
//   - GET /bytes?n=N answers N bytes with their length, written in 64 KiB pieces;
//   - GET /small answers "hello, world\n";
//   - GET /dovrel/healthz and /health answer "ok\n";
//   - GET /dovrel/internal/gitea-auth (dovreld's sign-in question): a Cookie "session=owner"
//     answers 200 with X-Dovrel-Gitea-Email owner@example.test, "session=anon" 200 without it,
//     anything else 302 to /login;
//   - anything else echoes: "NAME METHOD TARGET", the header fields one a line, a blank line and
//     the body.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http/response.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/strconv.h"

namespace {

namespace http = base::http;

bool flag(std::string_view arg, std::string_view name, std::string* value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  *value = std::string(arg.substr(name.size() + 1));
  return true;
}

std::mutex mu;
std::condition_variable cv;
long nexts = 0;  // times /ndjson-next was asked
long releases = 0;  // times .../release was asked
long holding = 0;   // requests waiting in .../hold

void serve(const std::string& name, http::Request& r, http::ResponseWriter& w) {
  const std::string& path = r.path();
  if (std::string auth = r.Header("Authorization"); auth.starts_with("Bearer good-")) {
    w.header().Set("X-Dovrel-Caller", "u:" + auth.substr(12));
  }
  if (path.ends_with("/revoked")) {
    http::PlainError(w, "revoked", 401);
    return;
  }
  if (path.ends_with("/release") || path.ends_with("/held")) {
    std::lock_guard<std::mutex> lock(mu);
    if (path.ends_with("/release")) releases++;
    cv.notify_all();
    (void)w.Write(std::to_string(holding) + "\n");
    return;
  }
  if (path.ends_with("/hold")) {
    std::unique_lock<std::mutex> lock(mu);
    const long before = releases;
    holding++;
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return releases > before; });
    holding--;
    lock.unlock();
    (void)w.Write("held\n");
    return;
  }
  if (http::IsWebSocketUpgrade(r)) {
    auto ws = http::Upgrade(r, w, {.check_origin = [](const http::Request&) { return true; }});
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m) return;
      if (!(*ws)->Write(m->type, name + ":" + m->data)) return;
    }
  }
  if (path.ends_with("/ndjson-next")) {
    std::lock_guard<std::mutex> lock(mu);
    nexts++;
    cv.notify_all();
    (void)w.Write("next\n");
    return;
  }
  if (path.ends_with("/ndjson")) {
    long n = base::Atoi(r.Query("n")).value_or(3);
    long base;
    {
      std::lock_guard<std::mutex> lock(mu);
      base = nexts;
    }
    w.header().Set("Content-Type", "application/x-ndjson");
    for (long i = 1; i <= n; i++) {
      if (i > 1) {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return nexts >= base + i - 1; })) return;
      }
      if (!w.Write("{\"n\":" + std::to_string(i) + "}\n") || !w.Flush()) return;
    }
    return;
  }
  if (path == "/bytes") {
    static const std::string piece(64 * 1024, 'x');
    int64_t n = base::Atoi(r.Query("n")).value_or(0);
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(n));
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(piece.size())));
      if (!w.Write(std::string_view(piece).substr(0, k))) return;
      n -= static_cast<int64_t>(k);
    }
    return;
  }
  if (path == "/small") {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("hello, world\n");
    return;
  }
  if (path == "/dovrel/healthz" || path == "/health") {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok\n");
    return;
  }
  if (path == "/dovrel/internal/gitea-auth") {
    std::string cookie = r.Header("Cookie");
    if (cookie.find("session=owner") != std::string::npos) {
      w.header().Set("X-Dovrel-Gitea-Email", "owner@example.test");
      w.WriteHeader(200);
    } else if (cookie.find("session=anon") != std::string::npos) {
      w.WriteHeader(200);
    } else {
      http::Redirect(w, r.method(), "/login?next=" + r.Header("X-Forwarded-Uri"), 302);
    }
    return;
  }
  auto body = r.ReadBody(1 << 20);
  std::string out = name + " " + r.method() + " " + r.target() + "\n";
  for (const auto& [k, v] : r.headers()) out += k + ": " + v + "\n";
  out += "\n";
  out += body ? *body : "<body error>";
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "upstream", listen, unix_path, handlers;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (!flag(a, "--name", &name) && !flag(a, "--listen", &listen) && !flag(a, "--unix", &unix_path) &&
        !flag(a, "--max-handlers", &handlers)) {
      std::fprintf(stderr, "fakeupstream: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  http::ServerOptions options{.read_body_timeout = std::chrono::milliseconds(0),
                              .idle_timeout = std::chrono::milliseconds(0)};
  if (!handlers.empty()) options.max_handlers = static_cast<int>(base::Atoi(handlers).value_or(0));
  http::Server server([name](http::Request& r, http::ResponseWriter& w) { serve(name, r, w); }, options);
  if (!listen.empty()) {
    auto bound = server.Listen(listen);
    if (!bound) {
      std::fprintf(stderr, "fakeupstream: %s\n", bound.error().message().c_str());
      return 1;
    }
    std::printf("fakeupstream %s listening on %s\n", name.c_str(), bound->c_str());
  }
  if (!unix_path.empty()) {
    if (auto s = server.ListenUnix(unix_path); !s) {
      std::fprintf(stderr, "fakeupstream: %s\n", s.error().message().c_str());
      return 1;
    }
    std::printf("fakeupstream %s listening on %s\n", name.c_str(), unix_path.c_str());
  }
  std::fflush(stdout);
  (void)server.Serve();
  return 0;
}
