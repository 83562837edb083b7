#include "base/http/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"

namespace base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Collects what the callbacks of one test report, for the test thread to wait on.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits until n items came (10 s at most) and returns them.
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(10), [&] { return items_.size() >= n; });
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// Reads r until its end, one callback starting the next, logging every piece and the end.
void ReadAll(LoopReader* r, Log* log) {
  r->Read([r, log](Result<std::string_view> got) {
    if (!got) return log->Add("end " + got.error().code());
    log->Add(std::string(*got));
    ReadAll(r, log);
  });
}

TEST(LoopReaderTest, ReadsWhatCameBeforeAndAfterAndTheEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd ours(sv[0]), peer(sv[1]);
  // Bytes already waiting when the first read starts must not wait for the next ones.
  ASSERT_EQ(::write(peer.get(), "early", 5), 5);
  auto r = LoopReader::Make(ours.get(), 4);
  ASSERT_TRUE(r) << r.error().message();
  ours.reset();  // the reader keeps a descriptor of its own
  Log log;
  ReadAll(r->get(), &log);
  std::string got;
  for (const auto& s : log.Await(2)) got += s;
  EXPECT_EQ(got, "early");  // in pieces of at most 4 bytes
  ASSERT_EQ(::write(peer.get(), "late", 4), 4);
  auto items = log.Await(3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2], "late");
  ::shutdown(peer.get(), SHUT_WR);
  items = log.Await(4);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3], "end " + std::string(kEOF));
}

TEST(LoopReaderTest, StopEndsAPendingReadAndLaterOnes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd ours(sv[0]), peer(sv[1]);
  auto r = LoopReader::Make(ours.get());
  ASSERT_TRUE(r);
  Log log;
  auto note = [&log](Result<std::string_view> got) { log.Add(got ? "data" : got.error().code()); };
  (*r)->Read(note);
  (*r)->Stop();
  (*r)->Read(note);
  EXPECT_EQ(log.Await(2), (std::vector<std::string>{std::string(kCanceled), std::string(kCanceled)}));
}

TEST(LoopTimerTest, ArmReplacesAndCancelDrops) {
  Log log;
  LoopTimer t;
  t.Arm(seconds(30), [&] { log.Add("replaced"); });
  t.Arm(milliseconds(1), [&] { log.Add("fired"); });
  EXPECT_EQ(log.Await(1), std::vector<std::string>{"fired"});
  {
    LoopTimer dropped;
    dropped.Arm(milliseconds(1), [&] { log.Add("dropped"); });
    dropped.Cancel();
    LoopTimer gone;
    gone.Arm(milliseconds(1), [&] { log.Add("destroyed"); });
  }
  // One more timer as a marker: those cancelled before their time never came.
  t.Arm(milliseconds(20), [&] { log.Add("marker"); });
  EXPECT_EQ(log.Await(2), (std::vector<std::string>{"fired", "marker"}));
}

}  // namespace
}  // namespace base::http
