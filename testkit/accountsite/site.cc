#include "base/json.h"
#include "testkit/accountsite/impl.h"

namespace testkit::accountsite {

namespace {

// Largest request body the stand-in reads.
constexpr size_t kMaxBody = 1 << 20;

}  // namespace

void Reply(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = base::MarshalJSON(body, base::kJSONLine);
  (void)w.Write(text ? *text : "null\n");
}

Impl::Impl() {
  router.SetNotFound([this](base::http::Request& r, base::http::ResponseWriter& w) {
    LoggedRequest entry{r.method(), r.path(), "", r.headers(), ""};
    if (auto b = r.ReadBody(kMaxBody)) entry.body = std::move(*b);
    {
      std::lock_guard lock(mu);
      log.push_back(std::move(entry));
    }
    Reply(w, 404, nlohmann::ordered_json{{"error", "not_found"}});
  });
  AddKeyRoutes(*this);
}

void Impl::Route(std::string pattern,
                 std::function<void(Impl&, base::http::Request&, base::http::ResponseWriter&, const std::string&)> handler) {
  router.Handle(pattern, [this, pattern, handler = std::move(handler)](base::http::Request& r,
                                                                      base::http::ResponseWriter& w) {
    std::string body;
    if (auto b = r.ReadBody(kMaxBody)) body = std::move(*b);
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      log.push_back(LoggedRequest{r.method(), r.path(), pattern, r.headers(), body});
      auto it = faults.find(pattern);
      if (it == faults.end()) it = faults.find("*");
      if (it != faults.end()) {
        fault = it->second;
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
      }
    }
    if (fault) {
      if (fault->delay.count() > 0 && r.context().WaitFor(fault->delay)) return;
      if (fault->unreachable) {
        if (auto conn = w.Hijack()) (*conn)->Close();
        return;
      }
      if (fault->status != 0) {
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(fault->status);
        (void)w.Write(fault->body);
        return;
      }
    }
    handler(*this, r, w, body);
  });
}

Site::Site(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

Site::Site() : Site(Options{}) {}

Site::~Site() { Stop(); }

base::Status Site::Start() {
  auto server = std::make_unique<base::http::Server>(impl_->router.AsHandler());
  auto addr = server->Listen(impl_->options.addr);
  if (!addr) return base::Fail(addr.error());
  {
    std::lock_guard lock(impl_->mu);
    impl_->url = "http://" + *addr;
  }
  impl_->server = std::move(server);
  impl_->serve_thread = std::thread([s = impl_->server.get()] { (void)s->Serve(); });
  return base::Ok();
}

void Site::Stop() {
  if (!impl_->server) return;
  (void)impl_->server->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(1)));
  impl_->server->Close();
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  impl_->server.reset();
}

std::string Site::URL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->url;
}

void Site::SetFault(std::string route, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[std::move(route)] = std::move(fault);
}

void Site::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<LoggedRequest> Site::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> Site::RequestsTo(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void Site::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace testkit::accountsite
