#include "research/internal/ptyhold/out_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovrel::ptyhold {
namespace {

std::vector<std::pair<char, size_t>> drain(OutQueue& q) {
  std::vector<std::pair<char, size_t>> out;
  for (;;) {
    auto item = q.Next();
    if (!item.frame) break;
    out.emplace_back(item.frame->type, item.frame->data->size());
  }
  return out;
}

TEST(OutQueue, JoinsOutputUpToTheLimitAndStopsAtOtherFrames) {
  OutQueue q(10 << 20);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(q.Push('D', MakePayload(std::string(32768, 'x')), false));
  ASSERT_TRUE(q.Push('J', MakePayload(R"({"type":"error"})"), true));
  ASSERT_TRUE(q.Push('D', MakePayload("ab"), false));
  ASSERT_TRUE(q.Push('D', MakePayload("cd"), false));
  ASSERT_TRUE(q.Push('D', MakePayload(std::string(300000, 'y')), false));
  std::vector<std::pair<char, size_t>> want = {
      {'D', 262144}, {'D', 32768}, {'J', 16}, {'D', 4}, {'D', 300000}};
  EXPECT_EQ(drain(q), want);
  EXPECT_EQ(q.QueuedBytes(), 0u);
}

TEST(OutQueue, JoinedBytesComeInOrder) {
  OutQueue q(100);
  q.Push('D', MakePayload("ab"), false);
  q.Push('D', MakePayload("cd"), false);
  auto item = q.Next();
  ASSERT_TRUE(item.frame);
  EXPECT_EQ(*item.frame->data, "abcd");
}

TEST(OutQueue, BudgetRefusesOutputButNeverForcedFrames) {
  OutQueue q(10);
  EXPECT_TRUE(q.Push('D', MakePayload(std::string(6, 'a')), false));
  EXPECT_FALSE(q.Push('D', MakePayload(std::string(5, 'b')), false));  // 11 > 10
  EXPECT_TRUE(q.Push('D', MakePayload(std::string(4, 'c')), false));   // exactly 10
  EXPECT_TRUE(q.Push('J', MakePayload(std::string(50, 'd')), true));   // forced, counted
  EXPECT_EQ(q.QueuedBytes(), 60u);
  EXPECT_FALSE(q.Push('D', MakePayload("e"), false));
}

TEST(OutQueue, CloseWithFinalKeepsQueueCloseWithoutDiscards) {
  OutQueue keep(100);
  keep.Push('D', MakePayload("out"), false);
  keep.Close(MakePayload(R"({"type":"exit"})"));
  keep.Close(nullptr);  // only the first close counts
  EXPECT_TRUE(keep.Push('D', MakePayload("late"), false));  // discarded
  auto a = keep.Next();
  ASSERT_TRUE(a.frame);
  EXPECT_EQ(*a.frame->data, "out");
  auto b = keep.Next();
  EXPECT_FALSE(b.frame);
  EXPECT_TRUE(b.closed);
  ASSERT_TRUE(b.final);
  EXPECT_EQ(*b.final, R"({"type":"exit"})");

  OutQueue drop(100);
  drop.Push('D', MakePayload("out"), false);
  drop.Close(nullptr);
  auto c = drop.Next();
  EXPECT_FALSE(c.frame);
  EXPECT_TRUE(c.closed);
  EXPECT_FALSE(c.final);
  EXPECT_EQ(drop.QueuedBytes(), 0u);
}

TEST(OutQueue, WaitReturnsForAPushMadeBeforeIt) {
  OutQueue q(100);
  q.Push('D', MakePayload("x"), false);
  q.Wait();  // the pending wake-up from the push
  std::thread t([&] { q.Close(nullptr); });
  q.Wait();
  t.join();
  EXPECT_TRUE(q.Next().closed);
}

}  // namespace
}  // namespace dovrel::ptyhold
