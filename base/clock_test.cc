/*
 * Checks both clocks through their public calls. The manual clock's tests that need a blocked
 * sleeper put it on its own thread and call AwaitWaiters before moving the clock or cancelling, so
 * that the wait has begun by then. The system clock's test waits for real, but just for
 * milliseconds.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/event.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time(std::chrono::hours(24 * 365 * 50));

TEST(ManualClock, SleepersWakeWhenTheClockReachesTheirTimeAndNotBefore) {
  ManualClock clock(kStart);
  Context ctx = Context::Background();
  std::atomic<int> woke{0};
  std::vector<std::thread> sleepers;
  for (Duration d : {Duration(1s), Duration(5s)}) {
    sleepers.emplace_back([&, d] {
      EXPECT_FALSE(clock.Sleep(ctx, d));
      ++woke;
    });
  }
  ASSERT_TRUE(clock.AwaitWaiters(ctx, 2));
  // One millisecond short of the first deadline: 999ms < 1s, so both sleepers still count.
  clock.Advance(999ms);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitWaiters(ctx, 1));  // the first one left; the second still waits
  EXPECT_EQ(clock.Now(), kStart + 1s);
  clock.Set(kStart + 10s);
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Set(kStart);  // never backwards
  EXPECT_EQ(clock.Now(), kStart + 10s);
}

TEST(ManualClock, AnEndedContextCutsASleepShort) {
  ManualClock clock(kStart);
  Context ctx = Context::Background().WithCancel();
  std::thread sleeper([&] { EXPECT_TRUE(clock.Sleep(ctx, 1h)); });
  // Without this the cancel could come before the sleep, and the test would not reach a wait that
  // is cut short.
  ASSERT_TRUE(clock.AwaitWaiters(Context::Background(), 1));
  ctx.Cancel();
  sleeper.join();
  EXPECT_TRUE(clock.Sleep(ctx, 1h));  // already ended: no wait at all
  EXPECT_FALSE(clock.Sleep(Context::Background(), 0s));
}

TEST(ManualClock, TimersRunInTheOrderOfTheirTimesAndStopBeforeThat) {
  ManualClock clock(kStart);
  std::vector<int> ran;
  auto late = clock.AfterFunc(3s, [&] { ran.push_back(3); });
  auto early = clock.AfterFunc(1s, [&] { ran.push_back(1); });
  auto stopped = clock.AfterFunc(2s, [&] { ran.push_back(2); });
  EXPECT_EQ(clock.Waiters(), 3u);
  EXPECT_TRUE(stopped->Stop());
  // Both remaining timers come due in one move, so the order 1, 3 comes from their due times, not
  // from the order they were made in.
  clock.Advance(10s);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_FALSE(early->Stop());  // it ran already
}

TEST(SystemClock, SleepsTimersAndTheWallTime) {
  const Clock& clock = SystemClock();
  Time before = Now();
  EXPECT_GE(clock.Now(), before);
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_TRUE(clock.Sleep(ended, 1h));
  EXPECT_FALSE(clock.Sleep(Context::Background(), 1ms));

  Event fired;
  auto timer = clock.AfterFunc(1ms, [&] { fired.Set(); });
  fired.Wait();
  // The function has begun, since it set the event, so Stop returns false whether or not it has
  // returned yet.
  EXPECT_FALSE(timer->Stop());
  std::atomic<bool> never{false};
  auto stopped = clock.AfterFunc(1h, [&] { never = true; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(never.load());
}

}  // namespace
}  // namespace base
