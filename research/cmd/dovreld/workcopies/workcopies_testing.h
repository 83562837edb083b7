// The fixture of the work-copy tests: the harness's platform, team root and core, and the
// work-copy feature over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies::testing {

namespace fp = testkit::fakeplatform;

class WorkTest : public dovreld::testing::CoreTest {
 protected:
  // Builds the feature over the core and the settings as the test left them.
  copyService& Service(const termConfig* term = nullptr, const sessionCount* sessions = nullptr) {
    svc = std::make_unique<copyService>(NewCore(), term, sessions, "");
    talvora = std::make_unique<talvoraClient>(*base::URL::Parse(fake.URL()), http);
    gitea = std::make_unique<giteaAuth>(*talvora, svc->core().api(), "/login", log.log());
    core::routeKit k(log.log(), core::gateSet{}, &svc->core());
    router = dovreld::testing::routerOf(routes(k, svc.get(), *gitea));
    return *svc;
  }

  // Serves r through the feature's routes, as the server would.
  Answer Route(base::http::Request& r) { return dovreld::testing::Call(router->AsHandler(), r); }

  // Returns the caller of a bearer token as the routes' caller check finds it.
  core::caller Caller(const std::string& token) {
    base::Result<core::caller> c = svc->core().authenticate(*Get("/x", token));
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(core::caller{});
  }

  std::unique_ptr<copyService> svc;
  std::unique_ptr<talvoraClient> talvora;
  std::unique_ptr<giteaAuth> gitea;
  std::shared_ptr<base::http::Router> router;
};

}  // namespace dovrel::dovreld::workcopies::testing
