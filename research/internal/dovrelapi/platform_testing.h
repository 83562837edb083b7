// A fake platform, seeded, and a Client pointed at it: the fixture of the platform-call tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http/client.h"
#include "research/internal/dovrelapi/client.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::dovrelapi {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    seed = testkit::fakeplatform::SeedLocal(fake, "dev", "DEV");
    client = ClientFor(fake.URL(), std::chrono::seconds(10));
  }

  // Returns a client of base with the upstream time limit.
  Client ClientFor(const std::string& base, std::chrono::milliseconds limit) const {
    Client c;
    c.Base = *base::URL::Parse(base);
    c.HTTP = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = limit});
    c.ServiceKey = fake.service_key();
    c.WorkspaceSlug = "dev";
    return c;
  }

  Credential Bearer(const std::string& token) const { return Credential{token, "", ""}; }
  Credential OwnerCookie(bool withCSRF) const {
    return Credential{"", seed.owner_login.cookie, withCSRF ? seed.owner_login.csrf : ""};
  }

  // Returns the last request the fake received.
  testkit::fakeplatform::LoggedRequest Last() const {
    auto all = fake.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? testkit::fakeplatform::LoggedRequest{} : all.back();
  }

  base::Context ctx = base::Context::Background();
  testkit::fakeplatform::Platform fake;
  testkit::fakeplatform::Seeded seed;
  Client client;
};

}  // namespace dovrel::dovrelapi
