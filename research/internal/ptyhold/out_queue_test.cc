/*
 * Checks the queue's joining, byte budget, closing and wake-ups, mostly from a single thread. Only
 * the last test starts a second one, to close the queue while the first may be blocked in wait().
 */
#include "research/internal/ptyhold/out_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovrel::ptyhold {
namespace {

// Records the type and size of each frame until next() finds none. It dereferences each payload,
// so frames pushed without one do not fit here.
std::vector<std::pair<char, size_t>> drain(outQueue& q) {
  std::vector<std::pair<char, size_t>> out;
  for (;;) {
    auto item = q.next();
    if (!item.msg) break;
    out.emplace_back(item.msg->typ, item.msg->data->size());
  }
  return out;
}

TEST(outQueue, JoinsOutputUpToTheLimitAndStopsAtOtherFrames) {
  outQueue q(10 << 20);
  // Nine frames of 32768 bytes make 294912. Eight fill the join limit of 262144 exactly, and the
  // ninth comes out alone.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(q.push('D', MakePayload(std::string(32768, 'x')), false));
  ASSERT_TRUE(q.push('J', MakePayload(R"({"type":"error"})"), true));
  ASSERT_TRUE(q.push('D', MakePayload("ab"), false));
  ASSERT_TRUE(q.push('D', MakePayload("cd"), false));
  // Joining this to the 4 bytes before it would pass the limit, so "abcd" ends there and this
  // frame goes out whole.
  ASSERT_TRUE(q.push('D', MakePayload(std::string(300000, 'y')), false));
  std::vector<std::pair<char, size_t>> want = {
      {'D', 262144}, {'D', 32768}, {'J', 16}, {'D', 4}, {'D', 300000}};
  EXPECT_EQ(drain(q), want);
  EXPECT_EQ(q.queuedBytes(), 0u);
}

TEST(outQueue, JoinedBytesComeInOrder) {
  outQueue q(100);
  q.push('D', MakePayload("ab"), false);
  q.push('D', MakePayload("cd"), false);
  auto item = q.next();
  ASSERT_TRUE(item.msg);
  EXPECT_EQ(*item.msg->data, "abcd");
}

TEST(outQueue, BudgetRefusesOutputButNeverForcedFrames) {
  outQueue q(10);
  EXPECT_TRUE(q.push('D', MakePayload(std::string(6, 'a')), false));
  EXPECT_FALSE(q.push('D', MakePayload(std::string(5, 'b')), false));  // 11 > 10
  EXPECT_TRUE(q.push('D', MakePayload(std::string(4, 'c')), false));   // exactly 10
  EXPECT_TRUE(q.push('J', MakePayload(std::string(50, 'd')), true));   // forced, counted
  // 6 + 4 + 50: the refused 5 bytes left no trace. With 60 already over the budget of 10, even one
  // more byte is refused.
  EXPECT_EQ(q.queuedBytes(), 60u);
  EXPECT_FALSE(q.push('D', MakePayload("e"), false));
}

TEST(outQueue, CloseWithFinalKeepsQueueCloseWithoutDiscards) {
  outQueue keep(100);
  keep.push('D', MakePayload("out"), false);
  keep.close(MakePayload(R"({"type":"exit"})"));
  keep.close(nullptr);  // only the first close counts
  EXPECT_TRUE(keep.push('D', MakePayload("late"), false));  // discarded
  auto a = keep.next();
  ASSERT_TRUE(a.msg);
  EXPECT_EQ(*a.msg->data, "out");
  // The late push answered true but queued nothing, so the final payload follows "out" directly.
  auto b = keep.next();
  EXPECT_FALSE(b.msg);
  EXPECT_TRUE(b.closed);
  ASSERT_TRUE(b.final);
  EXPECT_EQ(*b.final, R"({"type":"exit"})");

  outQueue drop(100);
  drop.push('D', MakePayload("out"), false);
  drop.close(nullptr);
  auto c = drop.next();
  EXPECT_FALSE(c.msg);
  EXPECT_TRUE(c.closed);
  EXPECT_FALSE(c.final);
  EXPECT_EQ(drop.queuedBytes(), 0u);
}

TEST(outQueue, WaitReturnsForAPushMadeBeforeIt) {
  outQueue q(100);
  q.push('D', MakePayload("x"), false);
  q.wait();  // the pending wake-up from the push
  std::thread t([&] { q.close(nullptr); });
  // The first wait used up the push's wake-up, so only the close can end this one, whichever
  // thread gets there first.
  q.wait();
  t.join();
  // The frame "x" was never taken; closing without a final payload discarded it, so the end state
  // shows at once.
  EXPECT_TRUE(q.next().closed);
}

}  // namespace
}  // namespace dovrel::ptyhold
