// A restart of dovreld: shutdown leaves the holders running, the next service adopts its own and
// cleans up what is stale, and rows without a holder are ended.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace testing;

// Leaves a socket file at path that nobody listens on.
void deadSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// Sets a path's modification time to age before now.
void age(const std::string& path, std::chrono::seconds ago) {
  timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= ago.count();
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// A browser client that never goes.
class stuckClient final : public sessionClient {
 public:
  std::shared_ptr<base::Event> detachLocked() override { return gone; }
  void finishLocked(std::optional<std::string>) override {}
  void pushState(const std::string&) override {}
  std::shared_ptr<base::Event> gone = std::make_shared<base::Event>();
};

class Restart : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    work_dir = root + "/projects/alpha/code/main";
    ASSERT_TRUE(base::MkdirAll(term.SocketDir, 0700));
  }

  // Launches a holder of session id (a new one when empty) working in the project.
  std::shared_ptr<liveSession> start(std::string id = "") {
    launchRequest req = id.empty() ? request("--echo\n") : request("--echo\n", id);
    req.startDir = work_dir;
    return startLive(req);
  }

  // As a new dovreld: a new table and service over the same settings.
  void restart() {
    old.push_back(std::move(table));
    table = std::make_unique<liveSessions>(term.Limit);
    build();
  }

  std::string uuidDir(std::string nonce) const { return term.SocketDir + "/" + newUUID() + "-" + nonce; }

  std::string work_dir;
  std::vector<std::unique_ptr<liveSessions>> old;
};

TEST_F(Restart, StaleSocketsAndHolderFoldersGoEverythingElseStays) {
  const std::string s = term.SocketDir;
  struct Entry {
    std::string path;
    bool dir, sock;
    std::chrono::seconds ago;
    bool stays;
  };
  const Entry entries[] = {
      {uuidDir("0a1b2c3d"), true, false, 120s, false},  // an old holder folder without a socket
      {uuidDir("0a1b2c3e"), true, false, 30s, true},    // a young one
      {s + "/notes", true, false, 120s, true},          // not named as a holder folder
      {s + "/" + base::ToUpper(newUUID()) + "-0A1B2C3D", true, false, 120s, true},
      {uuidDir("1a1b2c3d"), true, true, 0s, false},  // its holder is gone: socket and folder go
      {s + "/other", true, true, 0s, true},          // its holder is gone, the socket goes, the folder stays
      {s + "/old.sock", false, true, 0s, false},     // the old layout: only the socket goes
      {s + "/readme", false, false, 120s, true},
  };
  for (const Entry& e : entries) {
    if (e.dir) {
      ASSERT_TRUE(base::MkdirAll(e.path, 0700));
      if (e.sock) deadSocket(e.path + "/sock");
    } else if (e.sock) {
      deadSocket(e.path);
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(e.path, "x", 0600));
    }
    age(e.path, e.ago);
  }
  svc->adopt();
  for (const Entry& e : entries) EXPECT_EQ(exists(e.path), e.stays) << e.path;
  EXPECT_FALSE(exists(s + "/other/sock"));
  EXPECT_TRUE(exists(s));
  EXPECT_EQ(lines("stale holder socket removed").size(), 3u);
  EXPECT_THAT(lines("session holders adopted"), Contains(HasSubstr("count=0 sockets=3")));
  EXPECT_THAT(table->all(), IsEmpty());
}

TEST_F(Restart, HoldersOutliveTheServiceAndAreAdoptedByTheNext) {
  timings.detachWait = 50ms;
  build();
  auto mine = start();
  auto foreign = start();
  ASSERT_TRUE(mine && foreign);
  auto client = std::make_shared<stuckClient>();
  ASSERT_TRUE(mine->addClient(client));
  svc->shutdown();
  EXPECT_THAT(lines("sessions left running for the next dovreld"), Contains(HasSubstr("count=2")));
  EXPECT_TRUE(mine->isDetached());
  auto refused = table->reserve(owner.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<apiError>()->Code, "terminal_disabled");
  auto st = holderStatus(mine->socket, 2s);
  ASSERT_TRUE(st) << "the holder runs on: " << st.error().message();
  EXPECT_TRUE(st->running);

  // The other holder's spec names another nonce: it belongs to someone else.
  auto spec = dovrelapi::DecodeHolderSpec(base::ReadRegularFile(holderSpecPath(foreign->socket)).value());
  ASSERT_TRUE(spec);
  spec->nonce = "ffffffff";
  ASSERT_TRUE(writePrivateFile(holderSpecPath(foreign->socket), dovrelapi::EncodeRecordFile(*spec)));

  restart();
  svc->adopt();
  auto adopted = table->get(mine->id);
  ASSERT_TRUE(adopted);
  EXPECT_NE(adopted, mine);
  EXPECT_TRUE(adopted->running());
  EXPECT_EQ(adopted->unit, mine->unit);
  EXPECT_EQ(adopted->currentClaudeID(), mine->currentClaudeID());
  EXPECT_TRUE(adopted->hasStarted());
  EXPECT_FALSE(table->get(foreign->id));
  EXPECT_THAT(lines("session adopted"), Contains(HasSubstr("session=" + mine->id + " member=zhang")));
  EXPECT_THAT(lines("holder socket of another service left alone"), Contains(HasSubstr("session=" + foreign->id)));
  EXPECT_THAT(lines("session holders adopted"), Contains(HasSubstr("count=1 sockets=2")));

  // The adopted session is watched: its end is recorded as before.
  adopted->stop("manual", 100ms);
  ASSERT_TRUE(adopted->awaitSettled(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(patches(mine->id), std::vector<std::string>{R"({"status":"ended","ended_reason":"manual","touch":true})"});
  EXPECT_FALSE(table->get(mine->id));

  // The foreign one runs on, untouched.
  EXPECT_TRUE(holderStatus(foreign->socket, 2s));
  (void)runner().Stop(base::Context::Background(), foreign->unit);
}

TEST_F(Restart, BrowsersAreLetGoAtShutdownAndServedAgainAfterAdoption) {
  auto l = start();
  ASSERT_TRUE(l);
  const std::string id = l->id;
  const std::string token = fake.AddToken(owner.id);
  base::http::Server server([this, id](base::http::Request& r, base::http::ResponseWriter& w) {
    r.SetPathValue("id", id);
    feature->relay.handleSessionWS(r, w);
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  auto dial = [&] {
    base::http::Headers h;
    h.Set("Authorization", "Bearer " + token);
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(10s),
                               "ws://" + *addr + "/ws?v=2&cols=80&rows=24", h);
    EXPECT_TRUE(ws) << ws.error().message();
    return page{.ws = ws ? std::move(*ws) : nullptr};
  };

  page before = dial();
  ASSERT_TRUE(before.ws && until(before, "ready"));
  ASSERT_TRUE(before.ws->WriteBinary("first", 10s));
  ASSERT_TRUE(see(before, "first"));
  svc->shutdown();
  EXPECT_EQ(closed(before), std::make_pair(1000, std::string("service restart")));

  restart();
  svc->adopt();
  auto adopted = table->get(id);
  ASSERT_TRUE(adopted);
  page after = dial();
  ASSERT_TRUE(after.ws && until(after, "ready"));
  ASSERT_TRUE(after.ws->WriteBinary("second", 10s));
  ASSERT_TRUE(see(after, "second"));

  // The adopted session's state reaches the browser.
  adopted->setState(dovrelapi::SessionState{.state = "working", .title = "tests", .since = base::Now()});
  auto state = until(after, "state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"], "working");
  EXPECT_EQ((*state)["title"], "tests");

  adopted->stop("manual", 100ms);
  ASSERT_TRUE(adopted->awaitSettled(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(closed(after), std::make_pair(1000, std::string("session ended")));
}

TEST_F(Restart, OfTwoHoldersOfOneSessionTheLaterStays) {
  auto first = start();
  ASSERT_TRUE(first);
  for (const auto& l : table->all()) (void)l->detach();
  restart();
  auto second = start(first->id);
  ASSERT_TRUE(second);
  ASSERT_LT(first->startedAt, second->startedAt);
  for (const auto& l : table->all()) (void)l->detach();

  restart();
  svc->adopt();
  auto kept = table->get(first->id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->nonce, second->nonce);
  EXPECT_THAT(lines("two holders for one session; ending the older one"), Contains(HasSubstr("unit=" + first->unit)));
  ASSERT_TRUE(Eventually([&] { return !exists(first->socket); }));
  EXPECT_TRUE(kept->running());
  // The newer holder runs on, so the row stays running.
  ASSERT_TRUE(Eventually([&] { return !lines("older holder of a session ended").empty(); }));
  EXPECT_THAT(patches(first->id), IsEmpty());
  EXPECT_EQ(row(first->id)["status"], "running");
}

TEST_F(Restart, RowsWithoutAHolderAreEndedWithTheirExitReason) {
  auto put = [&](std::string id, std::string startDir, std::string status = "running") {
    fake.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                   {"workspace_id", ws.id},
                                                   {"member_user_id", owner.id},
                                                   {"member_name", "zhang"},
                                                   {"start_dir", startDir},
                                                   {"status", status},
                                                   {"ended_reason", ""}});
    return id;
  };
  const std::string inProject = work_dir;
  const std::string idle = put(newUUID(), inProject);
  const std::string bare = put(newUUID(), inProject + "/");
  const std::string outside = put(newUUID(), root + "/projectsX/a");
  const std::string live = put(newUUID(), inProject);
  const std::string endedHere = put(newUUID(), inProject);
  const std::string mismatch = put(newUUID(), inProject);

  auto exitFile = [&](const std::string& id) { return svc->sessionDir("zhang", id) + "/exit.json"; };
  auto writeExit = [&](const std::string& path, dovrelapi::HolderExitFile f) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
    ASSERT_TRUE(writePrivateFile(path, dovrelapi::EncodeRecordFile(f)));
  };
  writeExit(exitFile(idle), {.proto = 1, .session_id = base::ToUpper(idle), .nonce = "0123abcd", .reason = "idle"});
  // An exit file of another session counts for nothing.
  writeExit(exitFile(mismatch), {.proto = 1, .session_id = newUUID(), .nonce = "0123abcd", .reason = "idle"});

  dovrelapi::HolderStatus st{.session_id = live, .nonce = "0123abcd", .member = "zhang", .owner_id = owner.id};
  auto l = svc->newLive(st, dir + "/s/x/sock", exitFile(live), 1h, false, nullptr);
  reservation none;
  ASSERT_TRUE(svc->addLive(l, none));
  st.session_id = endedHere;
  svc->table().removeLive(svc->newLive(st, dir + "/s/y/sock", exitFile(endedHere), 1h, false, nullptr));

  ASSERT_TRUE(svc->reconcile(base::Context::Background()));
  const std::string restarted = R"({"status":"ended","ended_reason":"service_restart"})";
  EXPECT_EQ(patches(idle), std::vector<std::string>{R"({"status":"ended","ended_reason":"idle"})"});
  EXPECT_EQ(patches(bare), std::vector<std::string>{restarted});
  EXPECT_EQ(patches(mismatch), std::vector<std::string>{restarted});
  EXPECT_THAT(patches(outside), IsEmpty());
  EXPECT_THAT(patches(live), IsEmpty());
  EXPECT_THAT(patches(endedHere), IsEmpty());
  EXPECT_FALSE(exists(exitFile(idle)));
  EXPECT_FALSE(exists(exitFile(mismatch)));
  EXPECT_THAT(lines("session ended"), Contains(HasSubstr("session=" + idle + " member=zhang reason=idle code=0")));
  EXPECT_THAT(lines("session ended"), Contains(HasSubstr("session=" + bare + " member=zhang reason=service_restart code=-1")));
  EXPECT_THAT(lines("sessions without a holder marked ended"), Contains(HasSubstr("count=3")));
  svc->table().removeLive(l);

  // Once the workspace is known, rows of other workspaces are left alone whatever their folder.
  const std::string elsewhere = put(newUUID(), inProject);
  fake.PutRow("sessions", [&] {
    auto r = row(elsewhere);
    r["workspace_id"] = newUUID();
    return r;
  }());
  base::http::Request who("GET", "/dovrel/api/sessions");
  who.headers().Set("Authorization", "Bearer " + fake.AddToken(owner.id));
  ASSERT_TRUE(terminalMember(Core(), who));
  ASSERT_TRUE(svc->reconcile(base::Context::Background()));
  EXPECT_THAT(patches(elsewhere), IsEmpty());
}

TEST_F(Restart, StartupReconciliationRetriesThenGivesUpOrStops) {
  // The retries wait on the service's clock, which only the test moves.
  base::ManualClock manual(base::Now());
  clock = &manual;
  timings.retryEvery = 10s;
  build();
  // A pass that succeeds is not repeated. (Counted first: a request that a cancelled retry left
  // in flight may reach the stand-in's log after its client gave up.)
  const size_t before = fake.RequestsTo("GET /api/dovrel/internal/sessions").size();
  svc->startReconcile(base::Context::Background())();
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/internal/sessions").size(), before + 1);

  fake.SetFault("GET /api/dovrel/internal/sessions", fp::Fault{.status = 502, .body = "{}"});
  // Once its time is up a failed pass is the last: no retry, one give-up line.
  timings.retryFor = 0ms;
  build();
  base::Context loops = base::Context::Background().WithCancel();
  svc->startReconcile(loops)();
  EXPECT_THAT(lines("startup session reconciliation failed; retrying"), IsEmpty());
  EXPECT_EQ(lines("startup session reconciliation gave up").size(), 1u);

  // Within its time failed passes are retried, and waiting for the next try ends with the loops'
  // context.
  timings.retryFor = 2h;
  build();
  waitFunc retrying = svc->startReconcile(loops);
  ASSERT_TRUE(manual.AwaitWaiters(base::Context::Background(), 1));  // the first pass failed; it waits
  EXPECT_EQ(lines("startup session reconciliation failed; retrying").size(), 1u);
  manual.Advance(timings.retryEvery);
  ASSERT_TRUE(Eventually([&] { return lines("startup session reconciliation failed; retrying").size() >= 2; }));
  ASSERT_TRUE(manual.AwaitWaiters(base::Context::Background(), 1));  // and waits again
  loops.Cancel();
  retrying();
  EXPECT_EQ(lines("startup session reconciliation gave up").size(), 1u);
}

TEST_F(Restart, ShutdownWithoutSessionsSaysNothing) {
  svc->shutdown();
  EXPECT_THAT(lines("sessions left running"), IsEmpty());
  EXPECT_TRUE(table->closing());
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
