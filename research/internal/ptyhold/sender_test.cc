#include "research/internal/ptyhold/sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::ptyhold {
namespace {

using namespace std::chrono_literals;

// One streaming connection over a socket pair: the holder's side goes to the sender, the test
// reads the client's side.
struct pair {
  std::shared_ptr<hconn> hc;
  base::UniqueFd client;
};

pair connect(sender* s, size_t budget) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return pair{std::make_shared<hconn>(std::make_shared<conn>(fds[0]), "attach", budget, s), base::UniqueFd(fds[1])};
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(out_.start()); }

  std::mutex mu_;
  std::set<hconn*> dropped_;
  // Long enough that a reading client is never late, short enough for the stuck one.
  sender out_{1s,
              [this](const std::shared_ptr<hconn>& hc) {
                std::lock_guard lock(mu_);
                dropped_.insert(hc.get());
                hc->q.close(nullptr);
              },
              base::Logger(base::Level::kError)};
};

TEST_F(Sender, WritesOpeningThenQueueThenFinal) {
  pair p = connect(&out_, 1 << 20);
  p.hc->q.push('D', MakePayload("queued early"), false);
  out_.add(p.hc, {frame{'J', MakePayload(R"({"type":"hello"})")}, frame{'D', MakePayload("ring")}});
  p.hc->q.push('D', MakePayload(" and later"), false);
  p.hc->q.close(MakePayload(R"({"type":"exit"})"));
  std::vector<std::pair<char, std::string>> got;
  for (;;) {
    auto f = dovrelapi::ReadHoldFrame(p.client.get());
    if (!f) {
      EXPECT_TRUE(f.error().Is(base::kEOF)) << f.error().message();
      break;
    }
    got.emplace_back(f->type, f->payload);
  }
  // The queue joins output frames that are waiting together, so the queued pieces come as one
  // frame or two depending on whether the sender took the first before the second arrived.
  ASSERT_GE(got.size(), 4u);
  const std::vector<std::pair<char, std::string>> opening(got.begin(), got.begin() + 2);
  const std::vector<std::pair<char, std::string>> wantOpening = {{'J', R"({"type":"hello"})"}, {'D', "ring"}};
  EXPECT_EQ(opening, wantOpening);
  std::string queued;
  for (size_t i = 2; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].first, 'D');
    queued += got[i].second;
  }
  EXPECT_EQ(queued, "queued early and later");
  EXPECT_EQ(got.back(), (std::pair<char, std::string>{'J', R"({"type":"exit"})"}));
  EXPECT_TRUE(p.hc->gone.WaitFor(5s));
  EXPECT_TRUE(p.hc->openingWritten.load());
  EXPECT_TRUE(dropped_.empty());
}

TEST_F(Sender, AStuckClientIsDroppedWhileAnotherGetsEverything) {
  pair stuck = connect(&out_, 64 << 20);
  pair reader = connect(&out_, 64 << 20);
  out_.add(stuck.hc, {});
  out_.add(reader.hc, {});
  size_t got = 0;
  std::string last;
  std::thread client([&] {
    for (;;) {
      auto f = dovrelapi::ReadHoldFrame(reader.client.get());
      if (!f) break;
      if (f->type == 'D') got += f->payload.size();
      last = f->payload;
    }
  });
  // Far more than the socket buffers hold: the stuck client's frame cannot get through in time.
  const std::string chunk(262144, 'x');
  size_t want = 0;
  for (int i = 0; i < 16; ++i) {
    stuck.hc->q.push('D', MakePayload(chunk), false);
    reader.hc->q.push('D', MakePayload(chunk), false);
    want += chunk.size();
  }
  reader.hc->q.close(MakePayload(R"({"type":"exit"})"));
  client.join();
  EXPECT_EQ(got, want);
  EXPECT_EQ(last, R"({"type":"exit"})");
  ASSERT_TRUE(stuck.hc->gone.WaitFor(10s));
  std::lock_guard lock(mu_);
  EXPECT_EQ(dropped_, (std::set<hconn*>{stuck.hc.get()}));
}

TEST_F(Sender, StopClosesWhatIsLeft) {
  pair p = connect(&out_, 1 << 20);
  out_.add(p.hc, {});
  out_.stop();
  EXPECT_TRUE(p.hc->gone.IsSet());
  EXPECT_TRUE(p.hc->ready.IsSet());
}

}  // namespace
}  // namespace dovrel::ptyhold
