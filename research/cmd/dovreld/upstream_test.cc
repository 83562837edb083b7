// The platform clients as newServer wires them: the configured platform, service key, workspace
// and upstream time limit.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "research/cmd/dovreld/server.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using testkit::fakeplatform::Fault;

// Checks both platform clients twice against one fake: with prompt answers they must return the
// seeded workspace and member, with delayed ones they must fail at the configured limit. The
// successes come first, because the fault set later would slow them too.
TEST(UpstreamTest, ServerClientsUseTheConfiguredPlatformAndTimeLimit) {
  testkit::fakeplatform::Platform fake({.service_key = "svc-key"});
  ASSERT_TRUE(fake.Start());
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "LAB");

  testing::TempDir tmp;
  ASSERT_TRUE(testkit::teamroot::Make(tmp.path() + "/root").has_value());
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/home", 0755).has_value());
  // The fake and this configuration share one service key, and the backend URL is the fake's own,
  // so the client calls below reach it and are accepted.
  testing::Env env = {{"DOVRELD_ADDR", "127.0.0.1:8090"},
                      {"TALVORA_BACKEND", fake.URL()},
                      {"DOVRELD_UPSTREAM_TIMEOUT", "300ms"},
                      {"LUMBRANT_ROOT", tmp.path() + "/root"},
                      {"DOVREL_SERVICE_KEY", "svc-key"},
                      {"DOVREL_WORKSPACE_SLUG", "lab"},
                      {"DOVREL_OWNER", "zhang"},
                      {"HOME", tmp.path() + "/home"},
                      {"DOVREL_ENTRY_URL", "https://lab.example.com"},
                      {"PATH", tmp.path()}};
  auto cfg = loadConfig(testing::MapLookup(env));
  ASSERT_TRUE(cfg) << cfg.error().message();
  testing::CapturedLog log;
  auto s = newServer(log.log(), std::move(*cfg));
  ASSERT_NE(s->work, nullptr);
  ASSERT_NE(s->talvora, nullptr);
  auto ctx = base::Context::Background();

  auto caller = s->core->api().Whoami(ctx, dovrelapi::Credential{.Bearer = seed.member_token});
  ASSERT_TRUE(caller) << caller.error().message();
  EXPECT_EQ(caller->workspace.slug, "lab");
  EXPECT_TRUE(s->core->api().ListWorkCopies(ctx, true).has_value());  // the service key fits
  // A failed lookup becomes an empty string here, so it shows up as a mismatch with the seeded
  // member's id.
  EXPECT_EQ(s->talvora->tokenUser(ctx, seed.member_token).value_or(""), seed.member.id);

  // The delay of 30 seconds is a hundred times the 300ms limit, and ctx is a plain background
  // context, so the deadline error has to come from the limit the server gave its clients.
  fake.SetFault("*", Fault{.delay = std::chrono::seconds(30)});
  auto slow = s->core->api().Whoami(ctx, dovrelapi::Credential{.Bearer = seed.member_token});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::kDeadlineExceeded)) << slow.error().message();
  auto slowMe = s->talvora->tokenUser(ctx, seed.member_token);
  ASSERT_FALSE(slowMe);
  EXPECT_TRUE(slowMe.error().Is(base::kDeadlineExceeded)) << slowMe.error().message();
}

}  // namespace
}  // namespace dovrel::dovreld
