#include "research/cmd/dovreld/sessions/flow.h"

#include <gtest/gtest.h>

#include "research/cmd/dovreld/sessions/out_queue.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using S = flow::state;

// A clock that moves only when told.
struct testClock {
  base::ManualClock c{base::Time{} + std::chrono::hours(24 * 365 * 56)};
  const base::Clock& fn() const { return c; }
  // Moves the clock on by d.
  testClock& operator+=(base::Duration d) {
    c.Advance(d);
    return *this;
  }
};

TEST(Flow, AcksAreCappedAtSentAndNeverGoBack) {
  testClock clk;
  flow f(clk.fn());
  f.noteSent(100);
  EXPECT_FALSE(f.ack(150));
  EXPECT_EQ(f.acked(), 100u);
  EXPECT_FALSE(f.ack(100));
  EXPECT_FALSE(f.ack(40));
  EXPECT_EQ(f.acked(), 100u);
  f.noteSent(0);  // nothing written, nothing counted
  EXPECT_EQ(f.sent(), 100u);
}

TEST(Flow, FallsBehindOnLateAcksOrTooMuchInFlight) {
  struct Case {
    const char* name;
    base::Duration measured;  // one measured latency, or zero for none
    base::Duration waited;    // since the unacknowledged write
    uint64_t queued;
    bool behind;
  };
  const Case cases[] = {
      {"no latency yet, 150 ms is still in time", 0ms, 150ms, 0, false},
      {"no latency yet, past 150 ms", 0ms, 151ms, 0, true},
      {"fast browser: 10 ms + 100 ms slack", 10ms, 111ms, 0, true},
      {"fast browser within slack", 10ms, 110ms, 0, false},
      {"slow browser measured at 400 ms", 400ms, 450ms, 0, false},
      {"in time but more than 1 MiB out and queued", 0ms, 0ms, (1 << 20) - 99, true},
      {"exactly 1 MiB is still fine", 0ms, 0ms, (1 << 20) - 100, false},
  };
  for (const Case& c : cases) {
    testClock clk;
    flow f(clk.fn());
    if (c.measured > 0ms) {
      f.noteSent(10);
      clk += c.measured;
      f.ack(10);
    }
    f.noteSent(100);
    clk += c.waited;
    auto a = f.admit(4096, c.queued);
    EXPECT_EQ(a.fellBehind, c.behind) << c.name;
    EXPECT_EQ(a.admitted, !c.behind) << c.name;
    EXPECT_EQ(f.current(), c.behind ? S::behind : S::live) << c.name;
    // Once behind, nothing is admitted until a snapshot, and falling behind is told only once.
    if (c.behind) {
      EXPECT_FALSE(f.admit(1, 0).fellBehind) << c.name;
    }
  }
}

TEST(Flow, BehindClientsGetASnapshotWhenCaughtUpOrAfterFiveSeconds) {
  testClock clk;
  flow f(clk.fn());
  f.noteSent(1000);
  f.noteSent(1000);
  EXPECT_TRUE(f.markBehind());
  EXPECT_FALSE(f.markBehind());  // already behind
  EXPECT_FALSE(f.needSnapshotNow());
  EXPECT_FALSE(f.ack(1000));  // not caught up yet
  EXPECT_TRUE(f.ack(2000));   // caught up: snapshot now
  EXPECT_TRUE(f.needSnapshotNow());
  f.requested();
  EXPECT_EQ(f.current(), S::awaitSnapshot);
  EXPECT_FALSE(f.ack(2000));
  EXPECT_FALSE(f.needSnapshotNow());
  // An unanswered request is repeated after five seconds, and again five seconds later.
  clk += 5s;
  EXPECT_FALSE(f.needSnapshotNow());
  clk += 1ms;
  EXPECT_TRUE(f.needSnapshotNow());
  f.requested();
  clk += 5001ms;
  EXPECT_TRUE(f.needSnapshotNow());
  f.noteSent(10);
  f.snapshotArrived();
  EXPECT_EQ(f.current(), S::live);
  EXPECT_EQ(f.acked(), f.sent());
  EXPECT_TRUE(f.admit(1, 0).admitted);

  // Behind without any help from the browser: the snapshot is due after five seconds.
  flow g(clk.fn());
  g.noteSent(10);
  ASSERT_TRUE(g.markBehind());
  clk += 5s;
  EXPECT_FALSE(g.needSnapshotNow());
  clk += 1ms;
  EXPECT_TRUE(g.needSnapshotNow());
  // A snapshot realigns: what was sent counts as acknowledged.
  EXPECT_EQ(g.alignAtSnapshot(), 10u);
  EXPECT_EQ(g.acked(), 10u);
}

TEST(Flow, HiddenViewsGetNoOutputAndAtMostOneNoteASecond) {
  testClock clk;
  flow f(clk.fn());
  EXPECT_FALSE(f.setFocus(true));  // visible already
  EXPECT_FALSE(f.setFocus(false));
  EXPECT_FALSE(f.activityNote());  // nothing was discarded yet
  EXPECT_FALSE(f.admit(10, 0).admitted);
  EXPECT_TRUE(f.activityNote());
  EXPECT_FALSE(f.admit(10, 0).admitted);
  clk += 999ms;
  EXPECT_FALSE(f.activityNote());
  clk += 1ms;
  EXPECT_TRUE(f.activityNote());
  EXPECT_FALSE(f.activityNote());  // nothing new since
  // A snapshot that arrives while hidden leaves the view hidden.
  f.snapshotArrived();
  EXPECT_EQ(f.current(), S::hidden);
  EXPECT_FALSE(f.needSnapshotNow());
  EXPECT_TRUE(f.setFocus(true));
  EXPECT_EQ(f.current(), S::awaitSnapshot);
  f.snapshotArrived();
  EXPECT_EQ(f.current(), S::live);
}

TEST(OutQueue, BudgetForcedMessagesJoiningAndClose) {
  outQueue q(100);
  EXPECT_TRUE(q.push({.binary = true, .data = std::string(60, 'a')}, false));
  EXPECT_FALSE(q.push({.binary = true, .data = std::string(41, 'b')}, false));  // 101 > 100
  EXPECT_TRUE(q.push({.binary = true, .data = std::string(40, 'b')}, false));
  EXPECT_TRUE(q.push({.data = "{\"type\":\"ready\"}"}, true));  // forced beyond the budget
  EXPECT_TRUE(q.push({.binary = true, .data = "c"}, true));
  EXPECT_EQ(q.queuedBytes(), 117u);
  auto a = q.next();
  ASSERT_TRUE(a.msg);
  EXPECT_TRUE(a.msg->binary);
  EXPECT_EQ(a.msg->data, std::string(60, 'a') + std::string(40, 'b'));  // joined up to the text
  EXPECT_EQ(a.msg->acct, 100u);
  EXPECT_EQ(q.next().msg->data, "{\"type\":\"ready\"}");
  EXPECT_EQ(q.next().msg->data, "c");
  auto none = q.next();
  EXPECT_FALSE(none.msg);
  EXPECT_FALSE(none.closed);

  // Joins stop at 262144 bytes; a longer single message goes alone.
  outQueue big(1 << 22);
  for (int i = 0; i < 9; ++i) big.push({.binary = true, .data = std::string(32768, 'x')}, false);
  big.push({.binary = true, .data = std::string(300000, 'y')}, false);
  EXPECT_EQ(big.next().msg->data.size(), 262144u);
  EXPECT_EQ(big.next().msg->data.size(), 32768u);
  EXPECT_EQ(big.next().msg->data.size(), 300000u);

  // dropData keeps the text messages in order; a final message follows what is queued.
  outQueue f(1000);
  f.push({.binary = true, .data = "1"}, false);
  f.push({.data = "t1"}, false);
  f.push({.binary = true, .data = "2"}, false);
  f.push({.data = "t2"}, false);
  f.dropData();
  EXPECT_EQ(f.queuedBytes(), 4u);
  f.push({.binary = true, .data = "3"}, false);
  f.close("bye");
  f.close(std::nullopt);  // only the first close counts
  EXPECT_TRUE(f.push({.binary = true, .data = "late"}, false));  // taken and dropped
  EXPECT_EQ(f.next().msg->data, "t1");
  EXPECT_EQ(f.next().msg->data, "t2");
  EXPECT_EQ(f.next().msg->data, "3");
  auto end = f.next();
  EXPECT_FALSE(end.msg);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.final, "bye");

  // Closing without a final message discards what is queued.
  outQueue d(1000);
  d.push({.data = "t"}, true);
  d.close(std::nullopt);
  EXPECT_FALSE(d.next().msg);
  EXPECT_EQ(d.queuedBytes(), 0u);
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
