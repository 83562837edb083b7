// Git that never ends: a member's copy whose .git/HEAD is a FIFO makes every git that reads it
// block in open(). The real dovreld must keep serving everyone, end those children when their
// clients leave or the Git deadline passes, start nothing for a client that has gone, and let
// the autopush go on to the other copies.
#include <sys/stat.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "research/cmd/dovreld/workcopies/program_testing.h"
#include "testkit/rawconn/rawconn.h"

namespace dovrel::dovreld::workcopies {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using testing::Copies;
using testing::reply;
using base::Eventually;

// A request sent on a connection of its own, which stays open until close() or destruction: the
// client that waits for its answer, then leaves without it.
class pendingRequest {
 public:
  pendingRequest(const std::string& addr, const std::string& method, const std::string& target,
                 const std::string& token, const std::string& body) {
    base::Result<base::UniqueFd> fd = testkit::rawconn::Dial(addr);
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    EXPECT_TRUE(base::WriteAll(fd_.get(), req).has_value());
  }
  void close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
};

// Returns the git processes among the children of parent (dovreld's git children lead groups of
// their own, so they are its children, whatever they started).
std::vector<pid_t> gitChildren(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = base::ReadRegularFile("/proc/" + std::string(e->d_name) + "/stat").value_or("");
    // "<pid> (<comm>) <state> <ppid> ..."; comm may hold blanks, so read after its last ')'.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    const pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    if (ppid == parent && comm == "git" && state != 'Z') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class StuckGit : public Copies {
 protected:
  // Starts dovreld with runs on (process units, the built lab), the Git deadline given, the
  // operation limit (that of a run start's preparation and of a push) and the autopush period,
  // makes the copy dev-1 and turns its .git/HEAD into a FIFO that nobody writes.
  void startWithStuckCopy(const std::string& deadline, const std::string& opTimeout = "30m",
                          const std::string& autopush = "1h") {
    std::vector<std::string> e = env(autopush);
    e.insert(e.end(), {"DOVREL_RUNS_ENABLED=true", "DOVREL_BIN_DIR=" DOVREL_BIN_DIR,
                       "DOVREL_UNITS_DIR=" + tmp_.path() + "/units", "DOVREL_GIT_DEADLINE=" + deadline,
                       "DOVREL_OP_TIMEOUT=" + opTimeout, "DOVREL_GIT_PUSH_TIMEOUT=" + opTimeout,
                       "DOVRELD_HANDLER_SHARE=40"});
    ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/units", 0700));
    ASSERT_NO_FATAL_FAILURE(start(e));
    reply made = create({{"issue", "DEV-1"}}, seed_.owner_token);
    ASSERT_EQ(made.status, 201) << made.body.dump() << d_->Log();
    id_ = made.body["work_copy"]["id"].get<std::string>();
    const std::string head = copyPath("dev-1") + "/.git/HEAD";
    ASSERT_EQ(::unlink(head.c_str()), 0);
    ASSERT_EQ(::mkfifo(head.c_str(), 0644), 0);
  }

  // Starts runs and pushes in the stuck copy whose clients wait for them: each ends, within 30 s,
  // with its route's Git failure, and no run starts and no git child stays.
  void expectStuckStartsAndPushesEnd() {
    const json runBody = {{"cwd", copyPath("dev-1")}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}};
    std::vector<reply> runs(4), pushes(4);
    std::vector<std::thread> callers;
    const auto began = Clock::now();
    for (size_t i = 0; i < runs.size(); ++i) {
      callers.emplace_back([&, i] { runs[i] = call("POST", "/dovrel/api/runs", seed_.owner_token, runBody); });
      callers.emplace_back(
          [&, i] { pushes[i] = call("POST", "/dovrel/api/work-copies/" + id_ + "/push", seed_.owner_token); });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_LT(Clock::now() - began, 30s);
    for (const reply& r : runs) {
      EXPECT_EQ(r.status, 422) << r.body.dump();
      EXPECT_EQ(r.code(), "snapshot_failed") << r.body.dump();
    }
    for (const reply& r : pushes) {
      EXPECT_EQ(r.status, 502) << r.body.dump();
      EXPECT_EQ(r.code(), "git_failed") << r.body.dump();
    }
    EXPECT_TRUE(Eventually([&] { return gitChildren(d_->Pid()).empty(); }, 20s)) << d_->Log();
    EXPECT_TRUE(runDirs().empty()) << runDirs().size() << " run folders";
    EXPECT_TRUE(d_->Lines("msg=\"run started\"").empty()) << d_->Log();
  }

  std::unique_ptr<pendingRequest> send(const std::string& method, const std::string& target, const json& body) {
    return std::make_unique<pendingRequest>(addr_, method, target, seed_.owner_token,
                                            body.is_null() ? "" : body.dump());
  }

  // Whether healthz and whoami answer 200 within 2 s each, whoami to the caller of token.
  bool served(const std::string& token) {
    for (const char* path : {"/dovrel/healthz", "/dovrel/api/whoami"}) {
      const auto began = Clock::now();
      reply r = get(path, token);
      if (r.status != 200 || Clock::now() - began > 2s) {
        ADD_FAILURE() << path << " answered " << r.status << " " << r.body.dump() << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms";
        return false;
      }
    }
    return true;
  }

  // The run folders under the project's outputs.
  std::vector<std::string> runDirs() const {
    return base::ReadDirNames(root_ + "/projects/demo/outputs").value_or(std::vector<std::string>{});
  }

  std::string id_;
};

TEST_F(StuckGit, ChildrenEndWithTheirClientsAndNoRunStartsForAGoneClient) {
  // The deadline is far off: only the clients' leaving can end the children here.
  ASSERT_NO_FATAL_FAILURE(startWithStuckCopy("1h"));
  const json runBody = {{"cwd", copyPath("dev-1")}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}};
  std::vector<std::unique_ptr<pendingRequest>> clients;
  // A hundred and thirty stuck requests of the owner, more than a two-CPU machine's 128 handlers:
  // past the owner's share (40 here) they are refused at once, and the stuck ones hold up nobody
  // else.
  for (int i = 0; i < 100; ++i) clients.push_back(send("POST", "/dovrel/api/runs", runBody));
  for (int i = 0; i < 10; ++i) {
    clients.push_back(send("POST", "/dovrel/api/work-copies/" + id_ + "/push", nullptr));
    clients.push_back(send("POST", "/dovrel/api/work-copies", {{"issue", "DEV-1"}}));
    clients.push_back(send("GET", "/dovrel/api/fs/mine", nullptr));
  }
  ASSERT_TRUE(Eventually([&] { return !gitChildren(d_->Pid()).empty(); })) << d_->Log();
  EXPECT_TRUE(served(seed_.member_token));
  EXPECT_EQ(get("/dovrel/api/whoami", seed_.owner_token).status, 503) << "the owner runs its share";

  for (auto& c : clients) c->close();
  EXPECT_TRUE(Eventually([&] { return gitChildren(d_->Pid()).empty(); }, 20s))
      << gitChildren(d_->Pid()).size() << " git children left\n"
      << d_->Log();
  // What waited behind the stuck git gave up with its client: no run folder stays, no unit ran.
  EXPECT_TRUE(Eventually([&] { return runDirs().empty(); }, 20s)) << runDirs().size() << " run folders";
  EXPECT_TRUE(d_->Lines("msg=\"run started\"").empty()) << d_->Log();
  // The handlers of the clients that left return (they may still be unwinding): the owner's
  // share comes back whole.
  EXPECT_TRUE(Eventually([&] { return get("/dovrel/api/whoami", seed_.owner_token).status == 200; }, 20s))
      << d_->Log();
  EXPECT_TRUE(served(seed_.owner_token));
}

TEST_F(StuckGit, HundredsOfRunStartsWhoseClientsLeaveLeaveNoGitChild) {
  // Far more starts than the owner's share, three times: most wait their turn in the caller's
  // queue, and every client leaves while its start waits (running, suspended on the platform or
  // queued). A start whose client left starts no git, or ends it at once; the deadline is far off.
  ASSERT_NO_FATAL_FAILURE(startWithStuckCopy("1h"));
  const json runBody = {{"cwd", copyPath("dev-1")}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<pendingRequest>> clients;
    for (int i = 0; i < 540; ++i) clients.push_back(send("POST", "/dovrel/api/runs", runBody));
    ASSERT_TRUE(Eventually([&] { return !gitChildren(d_->Pid()).empty(); })) << d_->Log();
    for (auto& c : clients) c->close();
    EXPECT_TRUE(Eventually([&] { return get("/dovrel/api/whoami", seed_.owner_token).status == 200; }, 20s))
        << d_->Log();
    EXPECT_TRUE(Eventually([&] { return gitChildren(d_->Pid()).empty(); }, 20s))
        << "round " << round << ": " << gitChildren(d_->Pid()).size() << " git children left";
  }
}

TEST_F(StuckGit, TheDeadlineEndsAWaitingCallerWithTheGitFailure) {
  // The deadline also covers the copy's clone, which on a busy machine may wait a second for the
  // host: a few seconds keep that clone whole.
  ASSERT_NO_FATAL_FAILURE(startWithStuckCopy("3s"));
  // Asked again for a copy whose Git blocks, and once more behind that request: both are told
  // of the failed Git once the deadline passes, and nothing of theirs is left running.
  reply first, second;
  std::thread behind([&] {
    std::this_thread::sleep_for(50ms);
    second = create({{"issue", "DEV-1"}}, seed_.owner_token);
  });
  const auto began = Clock::now();
  first = create({{"issue", "DEV-1"}}, seed_.owner_token);
  behind.join();
  EXPECT_LT(Clock::now() - began, 20s);
  for (const reply* r : {&first, &second}) {
    EXPECT_EQ(r->status, 502) << r->body.dump();
    EXPECT_EQ(r->code(), "git_failed") << r->body.dump();
  }
  EXPECT_TRUE(Eventually([&] { return gitChildren(d_->Pid()).empty(); }, 20s)) << d_->Log();

  // fs/mine reads the copy's Git state too; it answers, without the state, and leaves nothing.
  reply mine = get("/dovrel/api/fs/mine", seed_.owner_token);
  EXPECT_EQ(mine.status, 200) << mine.body.dump();
  EXPECT_TRUE(Eventually([&] { return gitChildren(d_->Pid()).empty(); }, 20s)) << d_->Log();
}

TEST_F(StuckGit, RunStartsAndPushesThatStayEndAtTheOperationLimit) {
  // Their clients wait; the operation limit (lowered here) ends the git and answers each with
  // its route's Git failure.
  ASSERT_NO_FATAL_FAILURE(startWithStuckCopy("1h", "2s"));
  expectStuckStartsAndPushesEnd();
}

TEST_F(StuckGit, RunStartsAndPushesThatStayEndAtTheGitDeadline) {
  // With the operation limit far off, the Git deadline (lowered here) ends each start's Git and
  // each push's first command.
  ASSERT_NO_FATAL_FAILURE(startWithStuckCopy("3s"));
  expectStuckStartsAndPushesEnd();
}

TEST_F(StuckGit, AutopushGoesOnPastACopyWhoseGitHangs) {
  // The stuck copy dev-1 comes first in every round; the agent's copy after it still has its
  // commit pushed, and the status counts the copy left behind.
  ASSERT_NO_FATAL_FAILURE(startWithStuckCopy("4s", "30m", "1s"));
  reply other = create({{"issue", "DEV-1"}}, seed_.agent_token);
  ASSERT_EQ(other.status, 201) << other.body.dump();
  const std::string dir = other.body["work_copy"]["dir_name"].get<std::string>();
  const std::string branch = other.body["work_copy"]["branch"].get<std::string>();
  commit(copyPath(dir), "train.py");
  const std::string head = git(copyPath(dir), {"rev-parse", "HEAD"});
  EXPECT_TRUE(Eventually([&] { return remoteHead(branch) == head; }, 60s)) << d_->Log();

  json status;
  EXPECT_TRUE(Eventually([&] {
    status = get("/dovrel/api/status", seed_.member_token).body;
    return status["autopush"]["errors"].get<int64_t>() >= 1;
  })) << status.dump();
  std::vector<std::string> failed = d_->Lines("msg=\"autopush: work copy failed\"");
  ASSERT_FALSE(failed.empty()) << d_->Log();
  EXPECT_NE(failed[0].find(copyPath("dev-1")), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("timed out after 4s"), std::string::npos) << failed[0];
  // The run tags of the stuck copy are not tried: no second git waits there in the same round.
  EXPECT_TRUE(d_->Lines("autopush: run tags not pushed").empty()) << d_->Log();
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
