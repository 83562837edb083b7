// Tests of the heartbeat task against the account-site stand-in, with short timings.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/files.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrantd/heartbeat.h"
#include "selfhost/internal/account/credentials.h"
#include "selfhost/internal/version/version.h"
#include "testkit/accountsite/accountsite.h"

namespace lumbrant::lumbrantd {
namespace {

using namespace std::chrono_literals;
using testkit::accountsite::Site;

// Gives each test a started site that knows machine m1, a directory of its own and credentials
// that match. A test may run the heartbeat on a second thread, so what the callbacks collect is
// shared between threads.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.Start());
    dir_ = *base::MakeTempDir("", "heartbeat-test-*");
    key_ = site_.AddMachine("m1");
    // No LAN or remote address is set here; the exact body expected in the ticker test depends on
    // that.
    account_ = instance::Account{.credentials = dir_ + "/credentials.json",
                                 .local_url = "http://127.0.0.1:18080",
                                 .units_dir = dir_ + "/units"};
    ASSERT_TRUE(base::MkdirAll(account_.units_dir, 0700));
    ASSERT_TRUE(account::SaveCredentials(
        account_.credentials,
        account::Credentials{.site = site_.URL(), .api_key = key_, .account_sub = "account-1", .machine = {.id = "m1"}}));
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Runs the heartbeat until it ends or ctx does.
  void run(const base::Context& ctx) {
    base::Logger log(base::Logger::Options{.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    }});
    Heartbeat(
        ctx, account_, log, [this] { refused_++; },
        [this](const std::string& v) {
          std::lock_guard lock(mu_);
          offers_.push_back(v);
        },
        {.period = 50ms, .retry = 10ms, .limit = 5s});
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  Site site_;
  std::string dir_, key_;
  instance::Account account_;
  // Guards log_ and offers_, which the heartbeat's thread appends to while a test polls them.
  std::mutex mu_;
  std::string log_;
  std::vector<std::string> offers_;
  // Not under mu_: tests read it only after run has returned or its thread has been joined.
  int refused_ = 0;
};

TEST_F(HeartbeatTest, LiveSessionsAreThoseWhoseProcessIsStillTheSame) {
  // The test's own process plays the live session, since its pid and start time are certain to
  // match.
  const std::string me = base::ProcessStartTime(::getpid());
  const std::string pid = std::to_string(::getpid());
  auto unit = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(account_.units_dir + "/" + name, text, 0600));
  };
  EXPECT_EQ(Sessions(""), 0);
  // The one file that counts: right name, two fields, and the start time of the process now
  // running.
  unit("dovrel-session-a-1.pid", pid + " " + me + "\n");
  unit("dovrel-session-b-1.pid", pid + " 1\n");                  // the pid is another process now
  unit("dovrel-session-c-1.pid", pid + "\n");                    // one field
  unit("dovrel-session-d-1.pid", pid + " " + me + " extra\n");  // three
  unit("dovrel-session-e-1.pid", "x " + me + "\n");              // no pid
  unit("dovrel-run-r1.pid", pid + " " + me + "\n");              // a run, not a session
  // The contents would count; only the suffix rules this one out.
  unit("dovrel-session-f-1.json", pid + " " + me + "\n");
  EXPECT_EQ(Sessions(account_.units_dir), 1);
}

TEST_F(HeartbeatTest, BeatsAtOnceThenOnTheTickerAndPassesTheOfferOn) {
  site_.OfferVersion("0.2.0");
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread t([&] { run(ctx); });
  // Waits at most 500 x 10 ms = 5 s, so a heartbeat that hangs fails the assertions below instead
  // of blocking the test.
  for (int i = 0; i < 500 && site_.RequestsTo("POST /api/machines/heartbeat").size() < 3; i++) {
    std::this_thread::sleep_for(10ms);
  }
  // Withdrawn while the task runs: a later beat must hand on "" for the loop below to end early.
  site_.OfferVersion("");
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lock(mu_);
      if (!offers_.empty() && offers_.back().empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The thread is joined before any ASSERT that could leave the test, because destroying a
  // joinable std::thread terminates the program.
  ctx.Cancel();
  t.join();
  auto beats = site_.RequestsTo("POST /api/machines/heartbeat");
  ASSERT_GE(beats.size(), 3u);
  // Compared as a whole string, so the order of the fields counts, and so does the absence of the
  // empty LAN and remote addresses. The units directory is empty, hence 0 sessions.
  EXPECT_EQ(beats[0].body, R"({"sessions":0,"version":")" + version::Number() +
                               R"(","local_url":"http://127.0.0.1:18080","remote":false})");
  EXPECT_EQ(beats[0].Header("Authorization"), "Bearer " + key_);
  std::lock_guard lock(mu_);
  EXPECT_EQ(offers_.front(), "0.2.0");
  EXPECT_EQ(offers_.back(), "");  // an answer without an offer withdraws it
  EXPECT_EQ(refused_, 0);
}

TEST_F(HeartbeatTest, OneQuickRetryThenTheNextTick) {
  // Beat one takes the 503 and its retry the 200; beat two takes the 503 and its retry the 502. A
  // fifth request can only come from beat three, so once it is seen the failure of beat two has
  // been logged.
  site_.ScriptHeartbeats({{.status = 503, .body = "busy"}, {.status = 200, .body = R"({"ok":true})"},
                          {.status = 503, .body = "busy"}, {.status = 502, .body = "bad gateway"}});
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread t([&] { run(ctx); });
  for (int i = 0; i < 500 && site_.RequestsTo("POST /api/machines/heartbeat").size() < 5; i++) {
    std::this_thread::sleep_for(10ms);
  }
  ctx.Cancel();
  t.join();
  // Splitting at the message gives one piece more than it has occurrences, so two pieces mean one
  // logged failure.
  const std::string text = log();
  // The first failure was mended by its retry; the second pair failed and was logged once.
  EXPECT_EQ(base::Split(text, "msg=\"heartbeat failed\"").size(), 2u) << text;
  // The retry's answer replaces the first one, so the log names the 502 and not the 503 before it.
  EXPECT_NE(text.find("err=\"account site: HTTP 502 bad gateway\""), std::string::npos) << text;
  std::lock_guard lock(mu_);
  EXPECT_FALSE(offers_.empty());
}

TEST_F(HeartbeatTest, ARefusalClearsTheBindingAndEndsTheTask) {
  // A refusal comes in two forms, a successful answer with the revoked flag and an HTTP error, and
  // both must end the same way.
  for (const char* body : {R"({"ok":true,"revoked":true})", R"({"error":"machine_revoked"})"}) {
    // Only the first body contains the text revoked":true, so it is sent with 200 and the other
    // with 403.
    const int status = std::string_view(body).find("revoked\":true") != std::string_view::npos ? 200 : 403;
    site_.ClearRequests();
    site_.ScriptHeartbeats({{.status = status, .body = body}});
    refused_ = 0;
    // Nothing cancels this context, so run can return only because the refusal ended the task.
    run(base::Context::Background());  // returns by itself
    EXPECT_EQ(refused_, 1) << body;
    EXPECT_FALSE(base::Stat(account_.credentials)) << body;
    // One request shows that a refusal is not retried.
    EXPECT_EQ(site_.RequestsTo("POST /api/machines/heartbeat").size(), 1u);
    EXPECT_NE(log().find("heartbeat: the account site refused this machine (revoked?); run lumbrant link"),
              std::string::npos);
    // Bound again for the next case.
    ASSERT_TRUE(account::SaveCredentials(account_.credentials,
                                         account::Credentials{.site = site_.URL(), .api_key = key_,
                                                              .account_sub = "account-1", .machine = {.id = "m1"}}));
  }
  // Without credentials the task ends at once and sends nothing.
  ASSERT_TRUE(base::Remove(account_.credentials));
  // Forgets the beats of the cases above, so that the check for no requests covers this last run
  // alone.
  site_.ClearRequests();
  run(base::Context::Background());
  EXPECT_TRUE(site_.RequestsTo("POST /api/machines/heartbeat").empty());
  EXPECT_NE(log().find("msg=\"heartbeat: no credentials; not reporting\""), std::string::npos);
}

}  // namespace
}  // namespace lumbrant::lumbrantd
