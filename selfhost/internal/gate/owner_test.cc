/*
 * Tests how the instance owner's platform token and e-mail are obtained, using a fake platform
 * that records the requests it receives. Each test builds an Owner through the fixture, calls
 * Credentials, and judges the result by the recorded calls: a POST that mints a token, then a GET
 * made with that token to learn the e-mail. Time comes from the fixture's clock, so days pass by
 * assignment. The service key is read from a temporary file, which the failure table overwrites or
 * removes.
 */
#include "selfhost/internal/gate/owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace lumbrant::gate {
namespace {

using namespace std::chrono_literals;
namespace fp = testkit::fakeplatform;

constexpr char kMint[] = "POST /api/dovrel/internal/lumbrant/daemon-token";
constexpr char kMe[] = "GET /api/me";

// The platform stand-in with an instance owner, and the service key in a file with a newline.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start());
    owner_ = platform_.AddUser("Owner", "owner@example.test");
    platform_.SetInstanceOwner(owner_.id);
    dir_ = *base::MakeTempDir("", "owner-test-*");
    keyFile_ = dir_ + "/service-key";
    // The mint test expects the header to equal the bare key, so the newline written here must be
    // dropped before the key is sent.
    ASSERT_TRUE(base::WriteFileAtomic(keyFile_, platform_.service_key() + "\n", 0600));
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  std::unique_ptr<Owner> owner() {
    return std::make_unique<Owner>(OwnerConfig{.backend = platform_.URL().substr(7),
                                               .service_key_file = keyFile_,
                                               .now = [this] { return now_.load(); }});
  }
  size_t mints() const { return platform_.RequestsTo(kMint).size(); }

  fp::Platform platform_;
  fp::User owner_;
  std::string dir_, keyFile_;
  // Atomic because the Owner may read the clock from several threads in the concurrent test.
  std::atomic<base::Time> now_{base::Now()};
};

TEST_F(OwnerTest, MintsOnceAndKeepsTheTokenSixDays) {
  auto o = owner();
  auto c = o->Credentials(base::Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->token.starts_with(fp::kDaemonTokenPrefix)) << c->token;
  EXPECT_EQ(c->email, "owner@example.test");
  auto mint = platform_.RequestsTo(kMint);
  ASSERT_EQ(mint.size(), 1u);
  // Compared as exact text, so key order and spacing count as well. The token is asked for seven
  // days but reused for six, which leaves a day to spare.
  EXPECT_EQ(mint[0].body, R"({"expires_in_days":7,"name":"lumbrant gate"})");
  EXPECT_EQ(mint[0].Header("X-Dovrel-Service-Key"), platform_.service_key());
  EXPECT_EQ(mint[0].Header("Content-Type"), "application/json");
  auto me = platform_.RequestsTo(kMe);
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].Header("Authorization"), "Bearer " + c->token);

  // 143 hours after the mint the kept token still serves; one more hour makes exactly 144, six
  // days, and there a new one is minted. The limit itself thus counts as too old.
  now_ = now_.load() + 24h * 6 - 1h;
  auto again = o->Credentials(base::Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, c->token);
  EXPECT_EQ(mints(), 1u);

  now_ = now_.load() + 1h;
  auto fresh = o->Credentials(base::Context::Background());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->token, c->token);
  EXPECT_EQ(mints(), 2u);
}

TEST_F(OwnerTest, ForgetDropsOnlyTheKeptToken) {
  auto o = owner();
  auto c = o->Credentials(base::Context::Background());
  ASSERT_TRUE(c);
  // Forgetting a token other than the kept one changes nothing, so a late report about an older
  // token cannot throw away its successor.
  o->Forget("tld_another");
  EXPECT_EQ(o->Credentials(base::Context::Background())->token, c->token);
  EXPECT_EQ(mints(), 1u);
  o->Forget(c->token);
  auto fresh = o->Credentials(base::Context::Background());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->token, c->token);
  EXPECT_EQ(mints(), 2u);
}

TEST_F(OwnerTest, ConcurrentCallersWaitForOneMint) {
  // The delay holds the first mint open long enough for the other threads to arrive. It applies
  // once, so a second mint would go through at once and show in the count.
  platform_.SetFault(kMint, {.delay = 200ms, .times = 1});
  auto o = owner();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> tokens;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      auto c = o->Credentials(base::Context::Background());
      // Locked only after Credentials has returned; held any earlier, it would make the calls run
      // one after another.
      std::lock_guard lock(mu);
      // An error goes into the same set as text, so one caller failing while others succeed makes
      // the size 2.
      tokens.insert(c ? c->token : "error: " + c.error().message());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokens.size(), 1u) << *tokens.begin();
  EXPECT_EQ(mints(), 1u);
  EXPECT_EQ(platform_.RequestsTo(kMe).size(), 1u);
}

TEST_F(OwnerTest, FailuresKeepNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // Each entry breaks one step: the owner, the mint, its answer, the profile call, its answer, or
  // the key file. In the two profile cases a token has already been minted when the call fails,
  // yet Credentials must still report an error.
  const std::vector<Case> cases = {
      {"no owner yet", [&] { platform_.SetInstanceOwner(""); }, "the instance has no owner yet"},
      {"mint refused", [&] { platform_.SetFault(kMint, {.status = 500, .body = "{}"}); },
       "POST /api/dovrel/internal/lumbrant/daemon-token: HTTP 500"},
      {"wrong service key", [&] { ASSERT_TRUE(base::WriteFileAtomic(keyFile_, "other\n", 0600)); },
       "POST /api/dovrel/internal/lumbrant/daemon-token: HTTP 401"},
      {"no token", [&] { platform_.SetFault(kMint, {.status = 201, .body = R"({"token":""})"}); },
       "the backend gave no token"},
      {"me refused", [&] { platform_.SetFault(kMe, {.status = 403, .body = "{}"}); }, "GET /api/me: HTTP 403"},
      {"no email", [&] { platform_.SetFault(kMe, {.status = 200, .body = R"({"id":"u"})"}); },
       "the backend knows no email for the owner"},
      {"no key file", [&] { ASSERT_TRUE(base::RemoveAll(keyFile_)); }, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new Owner for each case, since the previous one ends its round holding good credentials
    // that would hide the next failure.
    auto o = owner();
    auto got = o->Credentials(base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    // Only the missing owner carries this code, so callers can tell that state from a broken
    // backend.
    EXPECT_EQ(got.error().Is(kNoOwner), std::string(c.name) == "no owner yet");

    // Once the cause is gone the next call mints: nothing of the failure was kept.
    platform_.ClearFaults();
    // Owner and key file are restored whichever case ran, so the following case starts from a
    // working platform.
    platform_.SetInstanceOwner(owner_.id);
    ASSERT_TRUE(base::WriteFileAtomic(keyFile_, platform_.service_key() + "\n", 0600));
    auto ok = o->Credentials(base::Context::Background());
    EXPECT_TRUE(ok) << ok.error().message();
  }
}

}  // namespace
}  // namespace lumbrant::gate
