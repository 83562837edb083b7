#include "base/context.h"

#include <malloc.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/sanitizer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParentsOrDetached) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context detached = child.Detached();
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(grandchild.token().stop_requested());
}

TEST(Context, DeadlineFiresCallbackWithoutPolling) {
  Context ctx = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  Error err = ctx.Wait();
  EXPECT_TRUE(err.Is(kDeadlineExceeded));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  // The callback runs on the timer thread, which may come after the waiter woke.
  for (int i = 0; i < 10000 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildOfExpiredParentTakesParentsReason) {
  Context parent = Context::Background().WithTimeout(1ms);
  parent.Wait();
  Context child = parent.WithCancel();
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
}

TEST(Context, DeadlineIsEarliestOfAncestors) {
  auto now = Context::Clock::now();
  Context a = Context::Background().WithDeadline(now + 1h);
  Context b = a.WithDeadline(now + 2h);
  EXPECT_EQ(*b.Deadline(), now + 1h);
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(Context, DroppedRegistrationDoesNotFire) {
  Context ctx = Context::Background().WithCancel();
  bool fired = false;
  { auto reg = ctx.OnDone([&] { fired = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(fired);
  EXPECT_FALSE(ctx.WaitFor(0ms) == false);
}

TEST(Context, AssigningOverARegistrationDropsOnlyIt) {
  int fired = 0;
  {
    Context ctx = Context::Background().WithCancel();
    auto reg = ctx.OnDone([&] { fired += 1; });
    reg = ctx.OnDone([&] { fired += 10; });
    Context::Registration kept = ctx.OnDone([&] { fired += 100; });
    reg = {};
    reg = {};
    ctx.Cancel();
  }
  // The context outlived every assignment whole: only the callback still registered ran.
  EXPECT_EQ(fired, 100);
}

TEST(Context, OnDoneAfterEndRunsAtOnce) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  bool fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(fired);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  started.get_future().wait();
  // The owner goes away while its callback runs: the drop must not return before the callback.
  auto dropped = std::async(std::launch::async, [&] {
    reg.reset();
    return finished.load();
  });
  EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(dropped.get());
  canceller.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  Context ctx = Context::Background().WithCancel();
  std::unique_ptr<Context::Registration> reg;
  bool ran = false;
  reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    reg.reset();
    ran = true;
  }));
  ctx.Cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reg, nullptr);
}

// Services make a context with a long deadline per Git call or index update; one that ends or
// goes away early must give its memory back then, not when its deadline would have come.
TEST(Context, OneThatEndsBeforeItsDeadlineIsNotKeptForIt) {
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  Context parent = Context::Background();
  parent.WithTimeout(1h).Cancel();  // the timer and its thread exist before the measure
  const size_t before = ::mallinfo2().uordblks;
  for (int i = 0; i < 20000; ++i) {
    Context c = parent.WithTimeout(1h);
    if (i % 2 == 0) c.Cancel();  // ended early, or only let go of
  }
  EXPECT_LT(::mallinfo2().uordblks, before + (1u << 20));
  // Those still waiting fire as before.
  Context soon = parent.WithTimeout(10ms);
  EXPECT_EQ(soon.Wait().code(), kDeadlineExceeded);
}

TEST(Error, WrapKeepsChainForIsAndAs) {
  struct GitInfo { std::string dir; };
  Error inner = Error("exit status 128", "git").WithPayload(GitInfo{"/x"});
  Error outer = Error::Wrap(inner, "clone");
  EXPECT_EQ(outer.message(), "clone: exit status 128");
  EXPECT_TRUE(outer.Is("git"));
  EXPECT_FALSE(outer.Is("other"));
  ASSERT_NE(outer.As<GitInfo>(), nullptr);
  EXPECT_EQ(outer.As<GitInfo>()->dir, "/x");
  EXPECT_EQ(outer.As<int>(), nullptr);
  Error own = Error("不能连接").WithCause(inner);
  EXPECT_EQ(own.message(), "不能连接");
  EXPECT_TRUE(own.Is("git"));
}

}  // namespace
}  // namespace base
