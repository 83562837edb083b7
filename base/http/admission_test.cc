#include "base/http/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace base::http::internal {
namespace {

// A stand-in for a connection: counts its grants.
class FakeConn : public Admitted, public std::enable_shared_from_this<FakeConn> {
 public:
  void Granted() override { ++granted; }
  std::shared_ptr<Admitted> Hold() override { return weak_from_this().lock(); }
  void SetQuiet(int64_t since) { quiet_since_.store(since); }
  int granted = 0;
};

AdmissionLimits Limits() {
  return AdmissionLimits{.max_handlers_per_caller = 4,
                         .max_queued_per_caller = 0,
                         .max_body_waits = 8,
                         .max_body_memory = 1600,
                         .quiet_stripes = 4};
}

TEST(AdmissionTest, SharesOfAnAddressesPoolAreHalfACheckedCallers) {
  Admission a;
  a.Configure(Limits());
  auto person = a.ShareFor("k:ann");
  auto pool = a.ShareFor(std::string(Admission::kPool) + "10.0.0.1");
  EXPECT_EQ(person, a.ShareFor("k:ann")) << "one share per caller while it is held";
  EXPECT_EQ(person->max_handlers, 4u);
  EXPECT_EQ(person->max_queued, 32u);
  EXPECT_EQ(person->max_waits, 8u);
  EXPECT_EQ(person->max_bytes, 400u);
  EXPECT_TRUE(pool->pool);
  EXPECT_EQ(pool->max_handlers, 2u);
  EXPECT_EQ(pool->max_waits, 4u);
  EXPECT_EQ(pool->max_bytes, 100u);
}

TEST(AdmissionTest, RequestsOverTheShareWaitTheirTurnInOrder) {
  Admission a;
  a.Configure(Limits());
  auto s = a.ShareFor("k:ann");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.TakeHandler(*s));
  EXPECT_FALSE(a.TakeHandler(*s));
  auto first = std::make_shared<FakeConn>();
  auto second = std::make_shared<FakeConn>();
  ASSERT_TRUE(a.Enqueue(*s, first));
  ASSERT_TRUE(a.Enqueue(*s, second));
  // Those waiting go first, even when a handler is free at the moment.
  a.ReleaseHandler(*s);
  EXPECT_EQ(first->granted, 1);
  EXPECT_EQ(second->granted, 0);
  EXPECT_FALSE(a.TakeHandler(*s)) << "the queue's one waits";
  // One whose wait ended leaves the queue; one that got its handler is no longer there.
  EXPECT_FALSE(a.Dequeue(*s, first.get()));
  EXPECT_TRUE(a.Dequeue(*s, second.get()));
  a.ReleaseHandler(*s);
  EXPECT_EQ(second->granted, 0);
  EXPECT_TRUE(a.TakeHandler(*s));
  EXPECT_EQ(s->handlers.load(), 4u);
}

// Past their first few handlers, callers share one bound (half of the handlers); once only an
// eighth of the server's handlers are left, callers that run more than a few get none of them.
TEST(AdmissionTest, HeavyCallersLeaveHandlersForTheOthers) {
  AdmissionLimits l = Limits();
  l.max_handlers = 256;  // 16 free per caller, 128 past them together, the last 32 for light ones
  l.max_handlers_per_caller = 128;
  std::atomic<int> running{0};
  Admission a;
  a.Configure(l, &running);
  auto take = [&](CallerShare& s, int n) {
    int got = 0;
    while (got < n && a.TakeHandler(s)) {
      ++got;
      ++running;
    }
    return got;
  };
  std::vector<std::shared_ptr<CallerShare>> callers;
  for (int i = 0; i < 12; ++i) callers.push_back(a.ShareFor("k:" + std::to_string(i)));
  EXPECT_EQ(take(*callers[0], 200), 128) << "one caller: its share";
  EXPECT_EQ(take(*callers[1], 200), 32) << "its free ones and the rest of the common bound";
  for (int i = 2; i < 6; ++i) EXPECT_EQ(take(*callers[i], 200), 16) << "the common bound is spent: the free ones";
  EXPECT_EQ(running.load(), 224);
  for (int i = 6; i < 12; ++i) EXPECT_EQ(take(*callers[i], 200), 4) << "the last eighth: a light caller's few";
  // A heavy caller's handler that returns goes back to the common bound, and to it alone.
  a.ReleaseHandler(*callers[0]);
  --running;
  EXPECT_EQ(take(*callers[1], 1), 0) << "the reserve holds";
  running = 0;
  EXPECT_EQ(take(*callers[1], 2), 1) << "past its free ones, one handler of the common bound came back";
}

// Relays past their callers' first few share one bound (half of the handlers), whose last eighth
// goes only to callers with few: many callers that each hold all they may, even light ones that
// spend that last eighth, leave every other caller its first few.
TEST(AdmissionTest, ManyCallersHoldingRelaysLeaveEveryOtherItsFirstFew) {
  AdmissionLimits l = Limits();
  l.max_handlers = 1024;  // 4 free per caller, 512 past them together, the last 64 for light ones
  l.max_handlers_per_caller = 64;
  Admission a;
  a.Configure(l);
  auto take = [&](CallerShare& s, int n) {
    int got = 0;
    while (got < n && a.TakeRelay(s)) ++got;
    return got;
  };
  std::vector<std::shared_ptr<CallerShare>> callers;
  for (int i = 0; i < 40; ++i) callers.push_back(a.ShareFor("k:" + std::to_string(i)));
  int held = 0;
  for (auto& c : callers) held += take(*c, 100);
  EXPECT_EQ(held, 40 * 4 + 512) << "every caller's free ones and the whole common bound";
  auto late = a.ShareFor("k:late");
  EXPECT_EQ(take(*late, 100), 4) << "a caller that came last still has its first few";
  EXPECT_EQ(a.relays(), static_cast<size_t>(held + 4));
  // Given back past the free ones, a place goes to the common bound, and comes back from it.
  a.ReleaseRelay(*callers[0]);
  EXPECT_EQ(take(*late, 100), 1);
  for (auto& c : callers) {
    while (c->relays.load() > 0) a.ReleaseRelay(*c);
  }
  while (late->relays.load() > 0) a.ReleaseRelay(*late);
  EXPECT_EQ(a.relays(), 0u);
  EXPECT_EQ(take(*callers[0], 100), 64) << "nothing of the common bound was lost";
}

TEST(AdmissionTest, AFullQueueRefuses) {
  AdmissionLimits l = Limits();
  l.max_queued_per_caller = 2;
  Admission a;
  a.Configure(l);
  auto pool = a.ShareFor(std::string(Admission::kPool) + "10.0.0.1");
  EXPECT_EQ(pool->max_queued, 1u) << "a pool queues half as many";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.TakeHandler(*pool));
  std::vector<std::shared_ptr<FakeConn>> conns{std::make_shared<FakeConn>(), std::make_shared<FakeConn>()};
  EXPECT_TRUE(a.Enqueue(*pool, conns[0]));
  EXPECT_FALSE(a.Enqueue(*pool, conns[1]));
}

TEST(AdmissionTest, UncheckedBodiesHoldAtMostHalfTheMemoryTogether) {
  Admission a;
  a.Configure(Limits());  // 1600 bytes: a pool 100, a person 400, the pools together 800
  std::vector<std::shared_ptr<CallerShare>> pools;
  size_t taken = 0;
  for (int i = 0; i < 12; ++i) {
    pools.push_back(a.ShareFor(std::string(Admission::kPool) + "10.0.0." + std::to_string(i)));
    ASSERT_FALSE(a.TakeCallerBytes(*pools.back(), 101)) << "past the pool's own share";
    if (a.TakeBodyWait(*pools.back(), 100)) taken += 100;
  }
  EXPECT_EQ(taken, 800u);
  auto person = a.ShareFor("k:ann");
  EXPECT_TRUE(a.TakeBodyWait(*person, 400)) << "a checked caller finds the other half free";
  a.ReleaseBodyWait(*pools[0], 100);
  EXPECT_TRUE(a.TakeBodyWait(*pools[11], 100));
  EXPECT_TRUE(a.TakeBodyMemory(1600));
  EXPECT_FALSE(a.TakeBodyMemory(1));
  a.ReleaseBodyMemory(1600);
  EXPECT_EQ(a.body_memory(), 0u);
}

TEST(AdmissionTest, HeadsHoldAnEighthOfTheHeadMemoryPerAddressAndAllOfItTogether) {
  AdmissionLimits l = Limits();
  l.max_head_memory = 800;  // an address: 100
  Admission a;
  a.Configure(l);
  std::vector<std::shared_ptr<CallerShare>> pools;
  for (int i = 0; i < 9; ++i) pools.push_back(a.ShareFor(std::string(Admission::kPool) + "10.0.0." + std::to_string(i)));
  EXPECT_TRUE(a.TakeHeadBytes(*pools[0], 60));
  EXPECT_FALSE(a.TakeHeadBytes(*pools[0], 41)) << "past the address's share";
  EXPECT_TRUE(a.TakeHeadBytes(*pools[0], 40));
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(a.TakeHeadBytes(*pools[i], 100));
  EXPECT_FALSE(a.TakeHeadBytes(*pools[8], 1)) << "past the server's bound";
  EXPECT_EQ(pools[8]->head_bytes.load(), 0u) << "nothing taken";
  a.ReleaseHeadBytes(*pools[3], 100);
  EXPECT_TRUE(a.TakeHeadBytes(*pools[8], 100));
  EXPECT_EQ(a.head_memory(), 800u);
}

TEST(AdmissionTest, TheOldestQuietConnectionIsFoundAcrossStripesAndPerPeer) {
  Admission a;
  a.Configure(Limits());
  auto peer = std::make_shared<PeerCount>();
  peer->quiet.resize(a.quiet_stripes());
  // (stripe, quiet since, of the counted peer)
  struct Case {
    size_t stripe;
    int64_t since;
    bool of_peer;
  };
  const std::vector<Case> cases{{0, 50, false}, {1, 20, false}, {2, 30, true}, {3, 40, true}, {1, 60, true}};
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (const Case& c : cases) {
    auto conn = std::make_shared<FakeConn>();
    conn->quiet_stripe = c.stripe;
    if (c.of_peer) conn->peer_count = peer;
    conn->SetQuiet(c.since);
    a.ListQuiet(conn.get());
    conns.push_back(conn);
  }
  EXPECT_EQ(a.QuietCount(), 5u);
  EXPECT_EQ(a.OldestQuiet(nullptr), conns[1]);
  EXPECT_EQ(a.OldestQuiet(peer.get()), conns[2]);
  // One busy again (quiet since 0, still listed) is passed over.
  conns[1]->SetQuiet(0);
  EXPECT_EQ(a.OldestQuiet(nullptr), conns[2]);
  for (auto& c : conns) a.UnlistQuiet(c.get());
  EXPECT_EQ(a.QuietCount(), 0u);
  EXPECT_EQ(a.OldestQuiet(nullptr), nullptr);
}

}  // namespace
}  // namespace base::http::internal
