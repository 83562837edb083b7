/*
 * Answers HTTP requests from scripts set by a test and logs each request with its answer. The
 * server's handler calls Impl::serve, which looks for a script by method and decoded path, then
 * tries the upstream if one is set, and otherwise answers 404. One mutex guards the scripts, the
 * upstream and the log; it is held for lookups and appends, not while an answer is delayed or
 * written. Start fills in the URL and launches the serving thread, and the destructor stops the
 * server and joins that thread before Impl goes away.
 */
#include "testkit/fakedovreld/fakedovreld.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/strings.h"

namespace testkit::fakedovreld {

Answer Answer::JSON(int status, std::string body, std::chrono::milliseconds delay) {
  return Answer{.status = status, .body = {Piece{delay, std::move(body) + "\n"}}};
}

Answer Answer::NDJSON(std::vector<Piece> lines) {
  for (Piece& p : lines) p.data += "\n";
  return Answer{.status = 200, .content_type = "application/x-ndjson", .body = std::move(lines)};
}

// Code and message are quoted here, but details is spliced in as it stands, so it must already be
// JSON text. Error(409, "a", "b", "[1]") gives {"error":{"code":"a","message":"b","details":[1]}};
// the final "}}" closes both objects.
Answer Answer::Error(int status, std::string_view code, std::string_view message, std::string_view details) {
  std::string err = "{\"code\":" + base::QuoteJSON(code) + ",\"message\":" + base::QuoteJSON(message);
  if (!details.empty()) err += ",\"details\":" + std::string(details);
  return JSON(status, "{\"error\":" + err + "}}");
}

struct Server::Impl {
  // Mutable because Impl's state is also read under the lock by const methods of Server.
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Answer> scripts;  // by method and path
  std::string upstream;
  std::vector<Request> log;

  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::string url;
  base::http::Client client{base::http::ClientOptions{.env_proxy = false}};

  void record(Request r) {
    std::lock_guard lock(mu);
    log.push_back(std::move(r));
  }

  void serve(base::http::Request& r, base::http::ResponseWriter& w);
  // Passes the request on to the upstream; answers 502 when it cannot be reached.
  std::pair<int, base::http::ClientResponse> forward(const std::string& to, const Request& in, const std::string& target);
};

void Server::Impl::serve(base::http::Request& r, base::http::ResponseWriter& w) {
  Request in{.method = r.method(), .path = r.path(), .raw_query = r.raw_query(), .headers = r.headers()};
  // Up to 64 << 20 = 67108864 bytes are accepted. If the read fails, the body stays empty and the
  // request is still answered and logged.
  if (base::Result<std::string> body = r.ReadBody(64 << 20)) in.body = std::move(*body);
  std::optional<Answer> script;
  std::string to;
  {
    std::lock_guard lock(mu);
    // The script is copied, so the lock can be released before delays and writes, and a later On
    // does not change an answer already under way.
    if (auto it = scripts.find({in.method, in.path}); it != scripts.end()) script = it->second;
    to = upstream;
  }
  if (!script && !to.empty()) {
    auto [status, got] = forward(to, in, r.target());
    in.status = status;
    in.answer = got.body;
    record(in);
    // Of the upstream's headers, just Content-Type is copied to the client, next to the status and
    // body.
    w.header().Set("Content-Type", got.headers.Get("Content-Type"));
    w.WriteHeader(status);
    (void)w.Write(got.body);
    return;
  }
  if (!script) script = Answer::Error(404, "not_found", "没有这个接口。");
  // Recorded before the answer goes out, so that a client that got it finds its request here.
  in.status = script->drop ? 0 : script->status;
  // The log holds the whole scripted body up front, even if the client leaves midway or the
  // connection is dropped.
  for (const Piece& p : script->body) in.answer += p.data;
  record(std::move(in));
  if (script->drop) {
    if (!script->body.empty() && r.context().WaitFor(script->body.front().delay)) return;
    // Taking the connection away from the server lets it be closed with no status line, which the
    // client sees as a failed transfer.
    if (auto conn = w.Hijack()) (*conn)->Close();
    return;
  }
  w.header().Set("Content-Type", script->content_type);
  w.WriteHeader(script->status);
  for (const Piece& p : script->body) {
    if (p.delay.count() > 0 && r.context().WaitFor(p.delay)) return;
    if (!w.Write(p.data)) return;
    // With several pieces each is flushed, so the client gets it once its delay is over; a single
    // piece needs no extra push.
    if (script->body.size() > 1 && !w.Flush()) return;
  }
}

std::pair<int, base::http::ClientResponse> Server::Impl::forward(const std::string& to, const Request& in,
                                                                  const std::string& target) {
  base::http::ClientRequest req{.method = in.method, .url = to + target};
  for (const auto& [name, value] : in.headers) {
    // These headers belong to the incoming connection or its framing; the client makes its own for
    // the new request.
    if (base::EqualFold(name, "Host") || base::EqualFold(name, "Content-Length") ||
        base::EqualFold(name, "Connection") || base::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    req.headers.Add(name, value);
  }
  // A POST or PUT gets a body even when it is empty, while an empty GET is sent with none.
  if (!in.body.empty() || in.method == "POST" || in.method == "PUT") req.body = in.body;
  base::Result<base::http::ClientResponse> got = client.Do(base::Context::Background(), req);
  if (!got) {
    base::http::ClientResponse failed;
    failed.body = got.error().message();
    return {502, std::move(failed)};
  }
  return {got->status, std::move(*got)};
}

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() {
  // Start stores the server last but one, after listening succeeded; without it there is nothing
  // to stop.
  if (!impl_->server) return;
  (void)impl_->server->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(1)));
  // Shutdown gives running answers up to one second. Close then ends what remains, so that Serve
  // can return and the join can finish.
  impl_->server->Close();
  if (impl_->serving.joinable()) impl_->serving.join();
}

base::Status Server::Start() {
  auto server = std::make_unique<base::http::Server>(
      [impl = impl_.get()](base::http::Request& r, base::http::ResponseWriter& w) { impl->serve(r, w); });
  // Port 0 lets the system choose a free port, so servers in parallel tests do not collide; the
  // address returned carries the real one.
  base::Result<std::string> addr = server->Listen("127.0.0.1:0");
  if (!addr) return base::Fail(addr.error());
  impl_->url = "http://" + *addr;
  impl_->server = std::move(server);
  impl_->serving = std::thread([s = impl_->server.get()] { (void)s->Serve(); });
  return base::Ok();
}

std::string Server::URL() const { return impl_->url; }

void Server::On(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(answer);
}

void Server::Forward(std::string upstream) {
  std::lock_guard lock(impl_->mu);
  // A request target starts with "/", so a trailing slash here would double it. An empty upstream
  // turns forwarding off.
  impl_->upstream = std::string(base::TrimRight(upstream, "/"));
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace testkit::fakedovreld
