// Releases: the latest release's record and the packages it names.
#include "base/http/request.h"
#include "testkit/accountsite/impl.h"

namespace testkit::accountsite {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

void latest(Impl& s, ResponseWriter& w) {
  // The record is copied under the lock and written after the lock is released, so a slow client
  // can't hold up SetRelease.
  nlohmann::ordered_json release;
  {
    std::lock_guard lock(s.mu);
    release = s.release;
  }
  // JSON null stands for no release, so SetRelease with null brings the 404 back.
  if (release.is_null()) return Reply(w, 404, nlohmann::ordered_json{{"error", "not_found"}});
  Reply(w, 200, release);
}

void package(Impl& s, Request& r, ResponseWriter& w) {
  Impl::package p;
  {
    std::lock_guard lock(s.mu);
    auto it = s.packages.find(r.PathValue("name"));
    if (it == s.packages.end()) return Reply(w, 404, nlohmann::ordered_json{{"error", "not_found"}});
    p = it->second;
  }
  w.header().Set("Content-Type", "application/gzip");
  // The length is that of the whole package even when the body will stall, so the client can tell
  // that bytes are missing.
  if (p.serving.announce_length) w.header().Set("Content-Length", std::to_string(p.bytes.size()));
  w.WriteHeader(200);
  // A negative stall_after sends everything. With 10 bytes, 4 sends four and stalls, 0 stalls
  // after the headers, and 20 sends all ten, since substr clamps, and still stalls.
  if (p.serving.stall_after < 0) {
    (void)w.Write(p.bytes);
    return;
  }
  (void)w.Write(std::string_view(p.bytes).substr(0, static_cast<size_t>(p.serving.stall_after)));
  (void)w.Flush();
  (void)r.context().Wait();
  w.Abort();
}

}  // namespace

void AddReleaseRoutes(Impl& s) {
  s.stub.Route("GET /api/releases/latest", [&s](Request&, ResponseWriter& w, const std::string&) { latest(s, w); });
  s.stub.Route("GET /packages/{name}", [&s](Request& r, ResponseWriter& w, const std::string&) { package(s, r, w); });
}

void Site::SetRelease(nlohmann::ordered_json release) {
  std::lock_guard lock(impl_->mu);
  impl_->release = std::move(release);
}

void Site::AddPackage(const std::string& name, std::string bytes, PackageServing serving) {
  std::lock_guard lock(impl_->mu);
  impl_->packages[name] = Impl::package{std::move(bytes), serving};
}

}  // namespace testkit::accountsite
