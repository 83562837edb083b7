// Typing into a live session through its real holder (lab session-hold), the agent stand-in
// recording every read of its terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/holder_client.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Returns the reads the agent recorded, without their times.
std::vector<std::string> reads(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = base::ReadRegularFile(path).value_or("");
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    size_t space = line.find(' ');
    out.emplace_back(space == std::string_view::npos ? line : line.substr(space + 1));
  }
  return out;
}

TEST_F(Sessions, TypeInSendsTheTextAndThenEnterAsAKeystrokeOfItsOwn) {
  const std::string record = home + "/typed";
  auto live = startLive(request("--record=" + record + "\n"));
  ASSERT_NE(live, nullptr);

  base::ManualClock clock(base::Now());
  base::Status typed;
  std::thread typing([&] {
    typed = typeIn(base::Context::Background(), live->socket, "  请运行 lab card 重新生成方法卡\n", clock, 300ms);
  });
  // The text is through while Enter waits for the pause.
  ASSERT_TRUE(clock.AwaitWaiters(base::Context::Background().WithTimeout(10s), 1));
  EXPECT_TRUE(Eventually([&] { return !reads(record).empty(); }));
  EXPECT_THAT(reads(record), ElementsAre("请运行 lab card 重新生成方法卡"));
  clock.Advance(300ms);
  typing.join();
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_TRUE(Eventually([&] { return reads(record).size() == 2; }));
  EXPECT_THAT(reads(record), ElementsAre("请运行 lab card 重新生成方法卡", "\\x0d"));
  EXPECT_TRUE(live->running()) << "the session goes on";

  // The caller leaves during the pause: the typed prompt is still submitted, and not before the
  // pause is over.
  base::Context caller = base::Context::Background().WithCancel();
  std::atomic<bool> done = false;
  std::thread leaving([&] {
    typed = typeIn(caller, live->socket, "再来一次", clock, 300ms);
    done = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(base::Context::Background().WithTimeout(10s), 1));
  EXPECT_TRUE(Eventually([&] { return reads(record).size() == 3; }));
  caller.Cancel();
  EXPECT_FALSE(Eventually([&] { return done || reads(record).size() > 3; }, 200ms)) << "Enter came early";
  clock.Advance(300ms);
  leaving.join();
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_TRUE(Eventually([&] { return reads(record).size() == 4; }));
  EXPECT_THAT(reads(record), ElementsAre("请运行 lab card 重新生成方法卡", "\\x0d", "再来一次", "\\x0d"));
  // A caller gone before anything is typed types nothing.
  EXPECT_FALSE(typeIn(caller, live->socket, "不该出现", clock, 300ms));

  // A holder that is gone answers an error at once.
  base::Status gone = typeIn(base::Context::Background(), dir + "/s/none/sock", "x", clock, 300ms);
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
