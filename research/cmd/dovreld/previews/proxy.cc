// Behind the gate: the registered row, the port-owner check afresh, and the reverse proxy to the
// member's program on the loopback address.
#include <fmt/format.h>

#include "base/http/proxy.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

namespace {

// Whether a cookie name belongs to the gate or the platform: such cookies never pass between
// the browser and a previewed program.
bool guarded(std::string_view name) {
  return name == "dovrel_preview" || name == "__Host-dovrel_preview" || name.starts_with("talvora_");
}

// Keeps the Set-Cookie lines of a program's answer that parse, are host-only and name none of
// the guarded cookies, in their order.
void filterSetCookies(base::http::Headers& h) {
  std::vector<std::string> kept;
  for (const std::string& line : h.Values("Set-Cookie")) {
    std::optional<base::http::Cookie> c = base::http::ParseSetCookie(line);
    if (c && c->domain.empty() && !guarded(c->name)) kept.push_back(line);
  }
  h.Del("Set-Cookie");
  for (const std::string& line : kept) h.Add("Set-Cookie", line);
}

}  // namespace

std::string stripGateCookies(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    for (std::string_view piece : base::Split(line, ";")) {
      piece = base::TrimSpace(piece);
      if (piece.empty()) continue;
      std::string_view name = base::TrimSpace(piece.substr(0, piece.find('=')));
      if (guarded(name)) continue;
      if (!out.empty()) out += "; ";
      out += piece;
    }
  }
  return out;
}

void previewService::proxyPreview(std::string_view name, ResponseWriter& w, Request& r) {
  auto got = row(r.context(), name);
  if (!got) {
    log_.Warn("preview: registry unavailable", {{"name", name}, {"err", got.error()}});
    return previewPage(w, 503, "暂时打不开预览", "协作服务暂时读不到预览登记，请稍后刷新。");
  }
  if (!*got || (*got)->kind != "port") {
    std::string n = htmlEscape(name);
    return previewPage(w, 404, "没有这个预览",
                       fmt::format("还没有人登记预览 {0}，或者它已被删除。在会话里运行 <code>lab preview {0}</code> 可以登记。", n));
  }
  int port = portName(name);
  auto owner = portOwner(port);
  if (!owner || owner->user_id != rowUser(r.context(), **got)) {
    if (!owner && !owner.error().Is(kNothingListens) && !owner.error().Is(kOutsideSessions) &&
        !owner.error().Is(kNotLoopback)) {
      log_.Warn("preview: port lookup failed", {{"port", port}, {"err", owner.error()}});
    }
    return previewPage(w, 502, "预览暂时不可用",
                       fmt::format("端口 {} 上现在没有 {} 的会话或 agent 任务里的程序在监听。服务重新起来后刷新即可。", port,
                                   htmlEscape((*got)->member)));
  }
  proxy(w, r, owner->target, "localhost:" + std::string(name));
}

void previewService::proxy(ResponseWriter& w, Request& r, const std::string& target, const std::string& upstreamHost) {
  base::http::ProxyOptions o;
  o.target = target;
  o.max_idle = 0;  // a new connection per request: the port may change hands at any time
  // The hooks may run after this returns (the proxy suspends the request while the program
  // thinks), so they keep copies of what they need.
  o.rewrite = [this, upstreamHost](const Request& in, base::http::ProxyRequest& out) {
    for (const char* h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Cookie",
                          "X-Lumbrant-Client"}) {
      out.headers.Del(h);
    }
    out.headers.Set("Host", upstreamHost);
    // No connection is kept: say so, as clients without keep-alive do (an upgrade keeps its own).
    if (!in.headers().Has("Upgrade")) out.headers.Set("Connection", "close");
    // The entry's X-Forwarded-For names the browser; this hop adds nothing to it.
    if (in.headers().Has("X-Forwarded-For")) out.headers.Set("X-Forwarded-For", in.Header("X-Forwarded-For"));
    out.headers.Set("X-Forwarded-Host", in.host());
    out.headers.Set("X-Forwarded-Proto", cfg_->Scheme);
    std::string cookies = stripGateCookies(in.headers().Values("Cookie"));
    if (!cookies.empty()) out.headers.Set("Cookie", cookies);
  };
  o.modify_response = [](const base::http::ProxyRequest&, base::http::ProxyResponse& a) {
    filterSetCookies(a.headers);
    // Only dovreld names a caller: a program could name anyone.
    a.headers.Del(kCallerField);
  };
  o.on_error = [this, target](const Request&, ResponseWriter& w, const base::Error& err) {
    log_.Debug("preview: target failed", {{"target", target}, {"err", err}});
    previewPage(w, 502, "预览目标没有响应", "预览的服务没有回应（" + htmlEscape(target) + "）。服务起来后刷新即可。");
  };
  base::http::ReverseProxy(std::move(o)).Serve(r, w);
}

}  // namespace dovrel::dovreld::previews
