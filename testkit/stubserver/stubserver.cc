#include "testkit/stubserver/stubserver.h"

#include <map>
#include <mutex>
#include <thread>

#include "base/http/server.h"

namespace testkit::stubserver {

namespace {

// Largest request body read.
constexpr size_t kMaxBody = 1 << 20;

}  // namespace

std::optional<std::string> LoggedRequest::Cookie(std::string_view name) const {
  for (const auto& c : base::http::ParseCookies(headers)) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

struct Server::Impl {
  mutable std::mutex mu;
  std::vector<LoggedRequest> log;                    // guarded by mu
  std::map<std::string, Fault, std::less<>> faults;  // guarded by mu; by route or "*"
  std::string url;                                   // guarded by mu
  std::vector<std::string> routes;                   // fixed once serving

  base::http::Router router;
  std::unique_ptr<base::http::Server> server;  // null before Start and after Stop
  std::thread serve_thread;

  // Logs a request; returns the fault it meets, if any.
  std::optional<Fault> arrive(base::http::Request& r, const std::string& route, const std::string& body) {
    std::lock_guard lock(mu);
    log.push_back(LoggedRequest{r.method(), r.path(), r.raw_path(), r.raw_query(), route, r.headers(), body});
    // Unmatched requests are logged but leave here, so a "*" fault does not touch the not-found
    // answer.
    if (route.empty()) return std::nullopt;
    auto it = faults.find(route);
    // A fault set for the route itself wins; "*" is only the fallback.
    if (it == faults.end()) it = faults.find("*");
    if (it == faults.end()) return std::nullopt;
    // Copied first, because the erase below destroys the entry. With times = 2, the first request
    // leaves 1, the second brings it to 0 and removes the fault, and the third is served normally.
    // A value of 0 or less is not counted down.
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }
};

Server::Server(std::function<void(base::http::ResponseWriter&)> not_found) : impl_(std::make_shared<Impl>()) {
  // The closure holds a plain pointer: Impl owns the router, so a shared_ptr kept in there would
  // be a cycle that never frees Impl.
  impl_->router.SetNotFound([impl = impl_.get(), not_found = std::move(not_found)](base::http::Request& r,
                                                                                   base::http::ResponseWriter& w) {
    auto body = r.ReadBody(kMaxBody);
    (void)impl->arrive(r, "", body ? *body : "");
    not_found(w);
  });
}

Server::~Server() { Stop(); }

void Server::Route(std::string pattern, Handler handler) {
  impl_->routes.push_back(pattern);
  impl_->router.Handle(pattern, [impl = impl_.get(), pattern, handler = std::move(handler)](
                                    base::http::Request& r, base::http::ResponseWriter& w) {
    std::string body;
    if (auto b = r.ReadBody(kMaxBody)) body = std::move(*b);
    if (std::optional<Fault> fault = impl->arrive(r, pattern, body)) {
      // A true result means the request's context ended during the wait, so nothing is answered. A
      // fault with only a delay passes both checks below and reaches the handler, late but normal.
      if (fault->delay.count() > 0 && r.context().WaitFor(fault->delay)) return;
      if (fault->unreachable) {
        if (auto conn = w.Hijack()) (*conn)->Close();
        return;
      }
      if (fault->status != 0) {
        w.header().Set("Content-Type", fault->content_type);
        for (const auto& [k, v] : fault->headers) w.header().Add(k, v);
        w.WriteHeader(fault->status);
        (void)w.Write(fault->body);
        return;
      }
    }
    handler(r, w, body);
  });
}

base::http::Router& Server::router() { return impl_->router; }

std::vector<std::string> Server::Routes() const { return impl_->routes; }

base::Status Server::Start(std::string_view addr) {
  auto server = std::make_unique<base::http::Server>(impl_->router.AsHandler());
  auto bound = server->Listen(addr);
  // On failure impl_->server stays null, so a later Stop does nothing.
  if (!bound) return base::Fail(bound.error());
  {
    std::lock_guard lock(impl_->mu);
    impl_->url = "http://" + *bound;
  }
  impl_->server = std::move(server);
  impl_->serve_thread = std::thread([s = impl_->server.get()] { (void)s->Serve(); });
  return base::Ok();
}

void Server::Stop() {
  if (!impl_->server) return;
  (void)impl_->server->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(1)));
  // Shutdown gets one second before Close. The join must precede the reset, since the thread uses
  // the server through a raw pointer.
  impl_->server->Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  impl_->server.reset();
}

std::string Server::URL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->url;
}

void Server::SetFault(std::string route, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[std::move(route)] = std::move(fault);
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> Server::RequestsTo(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    // Compares the pattern text exactly; "" selects the requests that no route matched.
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace testkit::stubserver
