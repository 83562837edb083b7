// echoserver: a member's small web program, for tests of what reaches it through a preview.
//
//   echoserver ADDR
//
// Listens on ADDR ("127.0.0.1:0", "[::1]:0"), prints the bound port on a line of its own and then
// "ready", and exits when its standard input reaches its end. It answers:
//   /          an HTML page whose script fetches /echo and sends "ping" over /ws, and shows both
//              answers (elements #fetch and #ws)
//   /echo      JSON of what it was sent: method, target, host, cookie (the Cookie lines joined
//              with "; "), x_forwarded_for, x_forwarded_host, x_forwarded_proto, and the names
//              of every header it got (headers)
//   /cookies   "ok", with Set-Cookie lines of its own: app (host-only, kept by a preview),
//              and wide (a Domain), talvora_x, dovrel_preview, __Host-dovrel_preview and one
//              that does not parse, and an X-Dovrel-Caller naming someone (only dovreld may)
//   /stream    "first\n" at once, then "second\n" once /release has been asked (or 10 s passed)
//   /ws        a WebSocket that first sends "host <Host>" and then echoes every message
//   /hangup    no answer: the connection is closed at once
//   anything else: 404.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/response.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>echo page</title></head>
<body>
<h1 id="greeting">hello from the previewed program</h1>
<pre id="fetch">…</pre>
<pre id="ws">…</pre>
<script>
fetch('/echo').then(r => r.json()).then(j => { document.getElementById('fetch').textContent = 'host ' + j.host; })
  .catch(e => { document.getElementById('fetch').textContent = 'failed ' + e; });
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
const got = [];
ws.onmessage = m => { got.push(m.data); if (got.length === 1) ws.send('ping');
  else document.getElementById('ws').textContent = got.join(' | '); };
ws.onerror = () => { document.getElementById('ws').textContent = 'failed'; };
</script>
</body>
</html>
)";

std::mutex mu;
std::condition_variable released_cv;
bool released = false;

void echo(base::http::Request& r, base::http::ResponseWriter& w) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["method"] = r.method();
  v["target"] = r.target();
  v["host"] = r.host();
  std::vector<std::string> cookies = r.headers().Values("Cookie");
  v["cookie"] = base::Join(cookies, "; ");
  v["x_forwarded_for"] = r.Header("X-Forwarded-For");
  v["x_forwarded_host"] = r.Header("X-Forwarded-Host");
  v["x_forwarded_proto"] = r.Header("X-Forwarded-Proto");
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& [name, value] : r.headers()) names.push_back(name);
  v["headers"] = std::move(names);
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(*base::MarshalJSON(v, base::kJSONLine));
}

void serve(base::http::Request& r, base::http::ResponseWriter& w) {
  const std::string& path = r.path();
  if (path == "/") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kPage);
  } else if (path == "/echo") {
    echo(r, w);
  } else if (path == "/cookies") {
    for (const char* c : {"app=1; Path=/; HttpOnly", "wide=1; Domain=example.test; Path=/", "talvora_x=1; Path=/",
                          "dovrel_preview=forged; Path=/", "__Host-dovrel_preview=forged; Path=/; Secure",
                          "no equals sign"}) {
      w.header().Add("Set-Cookie", c);
    }
    w.header().Set("X-Dovrel-Caller", "u:someone-else");
    (void)w.Write("ok\n");
  } else if (path == "/stream") {
    (void)w.Write("first\n");
    (void)w.Flush();
    std::unique_lock lock(mu);
    released_cv.wait_for(lock, std::chrono::seconds(10), [] { return released; });
    lock.unlock();
    (void)w.Write("second\n");
  } else if (path == "/release") {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    released_cv.notify_all();
    (void)w.Write("released\n");
  } else if (path == "/hangup") {
    if (auto conn = w.Hijack()) (*conn)->Close();
  } else if (path == "/ws" && base::http::IsWebSocketUpgrade(r)) {
    base::http::UpgradeOptions any;
    any.check_origin = [](const base::http::Request&) { return true; };
    auto ws = base::http::Upgrade(r, w, any);
    if (!ws) return;
    if (!(*ws)->Write(base::http::MessageType::kText, "host " + r.host())) return;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m || !(*ws)->Write(m->type, m->data)) return;
    }
  } else {
    base::http::PlainError(w, "404 page not found", 404);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: echoserver ADDR\n");
    return 2;
  }
  base::http::Server server(serve);
  auto addr = server.Listen(argv[1]);
  if (!addr) {
    std::fprintf(stderr, "echoserver: %s\n", addr.error().message().c_str());
    return 2;
  }
  std::printf("%s\nready\n", addr->substr(addr->rfind(':') + 1).c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.Close();
  return 0;
}
