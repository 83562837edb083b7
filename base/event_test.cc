/*
 * Checks that an event stays set after its first Set and releases four threads.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetOnceWakesEveryWaiter) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(1ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { e.Wait(); });
  EXPECT_TRUE(e.Set());
  EXPECT_FALSE(e.Set());
  // The joins would hang if a waiter, blocked or arriving late, missed the signal.
  for (std::thread& t : waiters) t.join();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace base
