/*
 * Builds the account site for tests out of an HTTP stub and shared state in Impl. Constructing
 * Impl registers the routes, and Site then forwards its calls to the stub, which keeps the faults
 * and the request log.
 */
#include "base/json.h"
#include "testkit/accountsite/impl.h"

namespace testkit::accountsite {

void Reply(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status has already gone out here, so a body that fails to serialize becomes null.
  auto text = base::MarshalJSON(body, base::kJSONLine);
  (void)w.Write(text ? *text : "null\n");
}

Impl::Impl() : stub([](base::http::ResponseWriter& w) { Reply(w, 404, nlohmann::ordered_json{{"error", "not_found"}}); }) {
  // Release handlers capture this Impl by reference, so it must outlive them at the same address.
  AddKeyRoutes(*this);
  AddMachineRoutes(*this);
  AddReleaseRoutes(*this);
}

Site::Site(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

Site::Site() : Site(Options{}) {}

Site::~Site() { Stop(); }

base::Status Site::Start() { return impl_->stub.Start(impl_->options.addr); }

void Site::Stop() { impl_->stub.Stop(); }

std::string Site::URL() const { return impl_->stub.URL(); }

void Site::SetFault(std::string route, Fault fault) { impl_->stub.SetFault(std::move(route), std::move(fault)); }

void Site::ClearFaults() { impl_->stub.ClearFaults(); }

std::vector<LoggedRequest> Site::Requests() const { return impl_->stub.Requests(); }

std::vector<LoggedRequest> Site::RequestsTo(std::string_view route) const { return impl_->stub.RequestsTo(route); }

void Site::ClearRequests() { impl_->stub.ClearRequests(); }

}  // namespace testkit::accountsite
