// The health probe that lumbrantd asks an instance's platform server.
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

namespace {

void health(Impl&, Call& c) { Reply(c.w, 200, nlohmann::ordered_json{{"status", "ok"}}); }

}  // namespace

void AddInstanceRoutes(Impl& p) { p.Route("GET /health", health); }

}  // namespace testkit::fakeplatform
