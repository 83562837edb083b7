#include "research/cmd/dovreld/sessions/holder_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;

// A holder stand-in on a Unix socket: takes one connection, keeps the request it reads and
// answers with the given frames, then closes the connection.
class fakeHolder {
 public:
  // Binding and listening come before the thread starts, so a client may dial as soon as the
  // constructor returns; its connection waits in the backlog until accept4 takes it.
  fakeHolder(std::string path, std::vector<std::string> answers) : path_(std::move(path)) {
    listen_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 4), 0);
    thread_ = std::thread([this, answers = std::move(answers)] {
      base::UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      if (auto f = dovrelapi::ReadHoldFrame(c.get())) request_ = f->payload;
      // The first character picks the frame type: text starting with '{' goes out as a 'J' frame,
      // anything else, such as "raw bytes", as a 'D' frame.
      for (const std::string& a : answers) {
        (void)dovrelapi::WriteHoldFrame(c.get(), a.starts_with('{') ? 'J' : 'D', a);
      }
    });
  }
  ~fakeHolder() {
    if (thread_.joinable()) thread_.join();
  }

  // The request's JSON text, once the connection is over.
  const std::string& request() {
    // The join makes the thread's write to request_ visible here without a lock; a later call
    // finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string path_;
  base::UniqueFd listen_;
  std::thread thread_;
  std::string request_;
};

class HolderClient : public ::testing::Test {
 protected:
  std::string sock() const { return tmp_.path() + "/sock"; }
  dovreld::testing::TempDir tmp_;
};

TEST_F(HolderClient, RequestsCarryTheProtocolButResizeKeepsItsOwn) {
  struct Case {
    dovrelapi::HoldRequest req;
    std::string want;
  };
  // Payloads are compared as text, so the order of the fields counts too. The attach case gives
  // proto 7 and expects 1; resize gives none and expects none to be added.
  const Case cases[] = {
      {{.op = "resize", .cols = 80, .rows = 24}, R"({"op":"resize","cols":80,"rows":24})"},
      {{.op = "status"}, R"({"op":"status","proto":1})"},
      {{.op = "end", .reason = "manual", .wait_ms = 5000}, R"({"op":"end","proto":1,"reason":"manual","wait_ms":5000})"},
      {{.op = "attach", .proto = 7}, R"({"op":"attach","proto":1})"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd a(fds[0]), b(fds[1]);
    // Writing and reading share this thread, which works because so small a frame fits in the
    // socket's buffer and the write need not wait for a reader.
    ASSERT_TRUE(holdRequest(a.get(), c.req));
    auto f = dovrelapi::ReadHoldFrame(b.get());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 'J');
    EXPECT_EQ(f->payload, c.want);
  }
}

TEST_F(HolderClient, AnswersAndRefusals) {
  {
    fakeHolder h(sock(), {R"({"type":"error","message":"x"})"});
    auto st = holderStatus(sock(), 2s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "session holder: x");
    EXPECT_TRUE(st.error().Is(kHolderRefused));
  }
  (void)base::Remove(sock());
  {
    // A null process list must come back as an empty one: the record encodes again with
    // "processes":[], and the times the answer left out appear as null.
    fakeHolder h(sock(), {R"({"type":"work","busy":true,"processes":null})"});
    auto w = holderWork(sock());
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_TRUE(w->busy);
    EXPECT_EQ(base::MarshalJSON(dovrelapi::ToJSON(*w)).value(),
              R"({"type":"work","busy":true,"busy_since":null,"last_hook_at":null,"baseline_at":null,"processes":[]})");
  }
  (void)base::Remove(sock());
  {
    // An empty event name drops out of the request, whereas busy is written even when it is false.
    fakeHolder h(sock(), {R"({"type":"ok"})"});
    ASSERT_TRUE(holderActivity(sock(), false, ""));
    EXPECT_EQ(h.request(), R"({"op":"activity","proto":1,"busy":false})");
  }
  (void)base::Remove(sock());
  {
    // A well-formed event of the wrong type is still a failure, although the request itself went
    // out whole.
    fakeHolder h(sock(), {R"({"type":"status"})"});
    auto st = holderMeta(sock(), "c-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(session holder: "status" instead of ok)");
    EXPECT_EQ(h.request(), R"({"op":"meta","proto":1,"claude_session_id":"c-1"})");
  }
  (void)base::Remove(sock());
  {
    fakeHolder h(sock(), {"raw bytes"});
    auto st = holderStatus(sock(), 2s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "session holder: unexpected data frame");
  }
  (void)base::Remove(sock());
  {
    fakeHolder h(sock(), {R"({"type":"ok"})"});
    auto w = openWatch(sock(), 2s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), R"(session holder: watch opened with "ok")");
  }
}

TEST_F(HolderClient, WatchOnASocketThatNeverAppears) {
  // Without a check it dials until the budget is spent and answers the last dial error.
  auto w = openWatch(sock(), 100ms);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::kNotExist)) << w.error().message();

  // With one, it stops as soon as the check says the holder has finished.
  int calls = 0;
  // The budget of an hour leaves only the check to end the dialling. It answers true on its third
  // call, and the count of 3 below shows that it is not asked again afterwards.
  w = openWatch(sock(), 1h, [&] { return ++calls == 3; });
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kHolderFinished));
  EXPECT_EQ(w.error().message(), "session holder already finished");
  EXPECT_EQ(calls, 3);
}

TEST_F(HolderClient, ExitFileValidity) {
  const std::string path = tmp_.path() + "/exit.json";
  struct Case {
    std::string text;
    bool valid;
  };
  // The valid record spells the id in capitals, so it passes only if case is ignored. Each of the
  // others breaks one thing: an unknown reason, another session's id, a code of the wrong type,
  // text that is not JSON.
  const Case cases[] = {
      {R"({"proto":1,"session_id":"ABCD-1","nonce":"x","reason":"idle","code":0,"started":true})", true},
      {R"({"session_id":"abcd-1","reason":"crashed"})", false},
      {R"({"session_id":"other","reason":"exit"})", false},
      {R"({"session_id":"abcd-1","reason":"exit","code":"x"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600));
    auto [file, valid] = readExitFile(path, "abcd-1");
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  (void)base::Remove(path);
  EXPECT_FALSE(readExitFile(path, "abcd-1").second);
}

TEST_F(HolderClient, FilesBesideTheSocket) {
  const std::string dir = tmp_.path() + "/d";
  // The directory starts with the looser mode 0755, so the later ensureSocketDir(dir) has
  // something to tighten on a directory that already exists.
  ASSERT_TRUE(base::Mkdir(dir, 0755));
  ASSERT_TRUE(ensureSocketDir(dir + "/a/b"));
  ASSERT_TRUE(ensureSocketDir(dir));
  EXPECT_EQ(base::Stat(dir)->st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(dir + "/a/b")->st_mode & 0777, 0700u);

  const std::string spec = dir + "/holder.json";
  // The old text is longer than the new one and its mode is looser, so left-over bytes or a kept
  // 0644 would show in the checks below.
  ASSERT_TRUE(base::WriteFileAtomic(spec, "old and longer", 0644));
  ASSERT_TRUE(writePrivateFile(spec, "new\n"));
  EXPECT_EQ(base::ReadRegularFile(spec).value(), "new\n");
  EXPECT_EQ(base::Stat(spec)->st_mode & 0777, 0600u);
  // The full listing would reveal a temporary file left behind by the replacement.
  EXPECT_EQ(base::ReadDirNames(dir).value(), (std::vector<std::string>{"a", "holder.json"}));
  EXPECT_EQ(holderSpecPath(dir + "/sock"), spec);

  const auto now = std::chrono::system_clock::now();
  // The time is set in whole seconds, so the directory may look up to a second older than the
  // offsets below say. 59 s then still stays under the 60 s limit, and 62 s is clearly past it.
  const auto mod = std::chrono::system_clock::to_time_t(now);
  struct utimbuf t {mod, mod};
  ASSERT_EQ(::utime(dir.c_str(), &t), 0);
  EXPECT_FALSE(staleSocketDir(dir, now + 59s));
  EXPECT_TRUE(staleSocketDir(dir, now + 62s));
  EXPECT_FALSE(staleSocketDir(spec, now + 1h));
  EXPECT_FALSE(staleSocketDir(dir + "/missing", now + 1h));
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
