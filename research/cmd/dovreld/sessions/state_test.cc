// The display state: the holder's report merged with hook reports, the state messages for
// browsers, the session list and the home feed's states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/request.h"
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"
#include "research/cmd/dovreld/sessions/terminal.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::ElementsAre;
using namespace testing;

// This is 2027-01-15T08:00:00Z, the time that the expected JSON texts below spell out.
const base::Time kSince = base::Time(std::chrono::seconds(1'800'000'000));

// A browser client that keeps the state messages it is given.
class recordingClient final : public sessionClient {
 public:
  // No event to wait for, since this client has no connection to wind down.
  std::shared_ptr<base::Event> detachLocked() override { return nullptr; }
  void finishLocked(std::optional<std::string>) override {}
  void pushState(const std::string& message) override {
    std::lock_guard lock(mu);
    got.push_back(message);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    return got;
  }

  std::mutex mu;
  std::vector<std::string> got;
};

class DisplayState : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    // The clock is set before build(), so that a test can choose the time noteTool stamps on a
    // report.
    clock = &now;
    build();
  }

  void TearDown() override {
    // Works for sessions that were not added to the table as well, because removeLive erases an
    // entry only if it finds this very session there.
    for (const auto& l : made) svc->table().removeLive(l);
    Sessions::TearDown();
  }

  // A live session without a holder, as a status would make it (not in the table).
  std::shared_ptr<liveSession> live(std::string id = newUUID(), std::string ownerID = "", base::Time started = kSince,
                                    bool setup = false) {
    // An empty ownerID means the fixture's owner. The last activity lies 5 s after the start,
    // which the list test sees as activity_at 08:00:05 for a start at 08:00:00.
    dovrelapi::HolderStatus st{.session_id = std::move(id),
                               .nonce = "0123abcd",
                               .started_at = started,
                               .last_active = started + 5s,
                               .owner_id = ownerID.empty() ? owner.id : ownerID};
    auto l = svc->newLive(st, dir + "/s/none/sock", dir + "/exit.json", 1h, setup, nullptr);
    // Remembered so that TearDown can remove the session again.
    made.push_back(l);
    return l;
  }

  // The state begins at kSince, which lets each test place its reports relative to that moment.
  static dovrelapi::SessionState blocked(std::string kind, std::string msg) {
    return {.state = "blocked", .kind = std::move(kind), .msg = std::move(msg), .since = kSince};
  }

  dovreld::testing::settableClock now{kSince};
  std::vector<std::shared_ptr<liveSession>> made;
};

// Each case gets a session of its own, so that no report leaks into the next. The report is noted
// first and the state set afterwards, which covers the order in which the hook is faster than the
// status. The cases probe the window edges: a permission request 3 s after the start counts and
// one 4 s after does not; 9 s before it, a permission request counts and a plain tool use does
// not.
TEST_F(DisplayState, BlockedStatesNameTheWaitingTool) {
  struct Case {
    std::string name, kind, msg;
    std::string event, tool, summary;  // one hook report, none when event is empty
    base::Duration at;                 // the report's time relative to the state's since
    std::string wantTool, wantMsg;
  };
  // Generic by its beginning but not a label, so it is replaced when a report fits and kept when
  // none does.
  const std::string askPerm = "Claude needs your permission to use Bash";
  const Case cases[] = {
      {"permission request with summary", "permission", askPerm, "PermissionRequest", "Bash", "rm -rf build", -2s,
       "Bash", "Bash: rm -rf build"},
      {"no report", "permission", askPerm, "", "", "", 0s, "", askPerm},
      {"generic label, no report", "permission", "Permission prompt", "", "", "", 0s, "", ""},
      {"recent tool without summary", "permission", "Permission prompt", "PreToolUse", "Bash", "", 0s, "Bash", "Bash"},
      {"question, any kind", "auth", "input needed", "PreToolUse", "AskUserQuestion", "Which dataset?", -5s,
       "AskUserQuestion", "Which dataset?"},
      {"report after the window", "permission", "Permission prompt", "PermissionRequest", "Bash", "ls", 4s, "", ""},
      {"last moment of the window", "permission", "Permission prompt", "PermissionRequest", "Bash", "ls", 3s, "Bash",
       "Bash: ls"},
      {"plain tool use 9 s before", "permission", "Permission prompt", "PreToolUse", "Bash", "ls", -9s, "", ""},
      {"permission request 9 s before", "permission", "Permission prompt", "PermissionRequest", "Bash", "ls", -9s,
       "Bash", "Bash: ls"},
      {"own text kept", "permission", "Allow a write to /etc?", "PermissionRequest", "Edit", "hosts", -1s, "Edit",
       "Allow a write to /etc?"},
      {"question kind names no plain tool", "question", "Input needed", "PreToolUse", "Bash", "ls", 0s, "", ""},
  };
  for (const Case& c : cases) {
    auto l = live();
    if (!c.event.empty()) {
      // The clock must be moved before noteTool, which takes the report's time from it.
      now.Set(kSince + c.at);
      l->noteTool(c.event, c.tool, c.summary);
    }
    l->setState(blocked(c.kind, c.msg));
    std::optional<stateInfo> got = l->displayState();
    // Stops here when there is no state, since the checks below dereference it.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->tool, c.wantTool) << c.name;
    EXPECT_EQ(got->msg, c.wantMsg) << c.name;
  }

  // A question asked before the last permission request gives way to that request.
  auto l = live();
  // The question at -5 s is inside the 10 s window, yet the Write request at -1 s is newer and
  // wins. Its summary is empty, so the message is the bare tool name.
  now.Set(kSince - 5s);
  l->noteTool("PreToolUse", "AskUserQuestion", "Which dataset?");
  now.Set(kSince - 1s);
  l->noteTool("PermissionRequest", "Write", "");
  l->setState(blocked("permission", "Permission prompt"));
  EXPECT_EQ(l->displayState()->msg, "Write");

  // Other states keep their text and name no tool.
  l->setState(dovrelapi::SessionState{.state = "working", .msg = "Permission prompt", .since = kSince});
  EXPECT_EQ(l->displayState()->msg, "Permission prompt");
  EXPECT_EQ(l->displayState()->tool, "");
}

// Pins the exact message text first, then follows one session from no state through blocked to no
// state again, checking what its clients receive at each step.
TEST_F(DisplayState, StateMessagesGoToEveryBrowserWhenTheyChange) {
  // Clearing the display needs just the two keys; the others are left out rather than sent empty.
  EXPECT_EQ(stateMessage(std::nullopt), R"({"state":"","type":"state"})");
  EXPECT_EQ(stateMessage(stateInfo{.state = "working", .since = kSince}),
            R"({"kind":"","msg":"","progress":null,"since":"2027-01-15T08:00:00Z","state":"working","title":"",)"
            R"("tool":"","type":"state"})");
  EXPECT_EQ(stateMessage(stateInfo{.state = "blocked", .kind = "permission", .progress = 40, .title = "t",
                                   .msg = "Bash: a<b", .tool = "Bash", .since = kSince}),
            R"({"kind":"permission","msg":"Bash: a\u003cb","progress":40,"since":"2027-01-15T08:00:00Z",)"
            R"("state":"blocked","title":"t","tool":"Bash","type":"state"})");

  auto l = live();
  auto a = std::make_shared<recordingClient>(), b = std::make_shared<recordingClient>();
  // sendState pushes straight to the client it is given, so a need not be added to the session
  // yet.
  l->sendState(a);
  EXPECT_TRUE(a->messages().empty()) << "nothing to show yet";
  ASSERT_TRUE(l->addClient(a));
  ASSERT_TRUE(l->addClient(b));
  l->setState(blocked("permission", "Permission prompt"));
  // The label "Permission prompt" is cleared because no tool has been reported, so the message
  // goes out empty.
  const std::string plain = R"({"kind":"permission","msg":"","progress":null,"since":"2027-01-15T08:00:00Z",)"
                            R"("state":"blocked","title":"","tool":"","type":"state"})";
  EXPECT_THAT(a->messages(), ElementsAre(plain));
  EXPECT_THAT(b->messages(), ElementsAre(plain));

  // A report that changes the message is sent; one that changes nothing shown is not.
  l->noteTool("PermissionRequest", "Bash", "make");
  l->noteTool("PermissionRequest", "Bash", "make");
  const std::string named = R"({"kind":"permission","msg":"Bash: make","progress":null,)"
                            R"("since":"2027-01-15T08:00:00Z","state":"blocked","title":"","tool":"Bash","type":"state"})";
  EXPECT_THAT(a->messages(), ElementsAre(plain, named));

  // No state clears the browsers' display; sendState then sends nothing.
  l->setState(std::nullopt);
  // Clients already attached are told that the state is gone, whereas the newcomer c has nothing
  // to clear and gets no message.
  EXPECT_EQ(b->messages().back(), R"({"state":"","type":"state"})");
  auto c = std::make_shared<recordingClient>();
  l->sendState(c);
  EXPECT_TRUE(c->messages().empty());
}

// Builds five sessions of which the caller may see two: one belongs to someone else, one is a
// setup session and one has exited. The last two have the latest start times, so they would head
// the list if they were let through.
TEST_F(DisplayState, ListShowsTheCallersRunningSessionsNewestFirst) {
  const std::string ownerToken = fake.AddToken(owner.id);
  fp::User other = fake.AddUser("Mira Member", "mira@example.test");
  fake.AddMember(ws.id, other.id, "member", "mira", "mira");
  const std::string otherToken = fake.AddToken(other.id);

  // A reservation without a table holds no place, so addLive has nothing to give back for it.
  reservation none;
  // The owner id in upper case checks that ownership ignores case. This session gets no state, to
  // show how such a row looks in the list and that the home feed leaves it out.
  auto older = live("AAAAAAAA-0000-4000-8000-000000000001", base::ToUpper(owner.id), kSince - 1h);
  auto newer = live("AAAAAAAA-0000-4000-8000-000000000002", "", kSince);
  // Gives the newer row a claude_session_id; the older one has none and omits the key.
  newer->switchClaudeID("c1");
  newer->setState(dovrelapi::SessionState{.state = "working", .progress = 30, .title = "tests", .since = kSince});
  auto others = live(newUUID(), "someone-else");
  others->setState(blocked("question", "Which?"));
  auto setup = live(newUUID(), "", kSince + 1h, true);
  auto ended = live(newUUID(), "", kSince + 2h);
  ended->markExited();
  for (const auto& l : {older, newer, others, setup, ended}) ASSERT_TRUE(svc->addLive(l, none));

  // Sends a real request through the route, so that the token decides who the caller is.
  auto list = [&](const std::string& token) {
    base::http::Request r("GET", "/dovrel/api/sessions");
    r.headers().Set("Authorization", "Bearer " + token);
    Answer a = Route(r);
    EXPECT_TRUE(a) << a.error().message();
    return a ? base::MarshalJSON(a->Value).value() : "";
  };
  // The whole text is compared, which pins the key order and the omitted keys as well as the
  // values. The older session shows an empty state and the zero time as since, and its owner id
  // stays in upper case.
  EXPECT_EQ(list(ownerToken),
            R"({"sessions":[{"id":"AAAAAAAA-0000-4000-8000-000000000002","owner_id":")" + owner.id +
                R"(","claude_session_id":"c1","started_at":"2027-01-15T08:00:00Z","activity_at":"2027-01-15T08:00:05Z",)"
                R"("state":"working","progress":30,"title":"tests","since":"2027-01-15T08:00:00Z"},)"
                R"({"id":"AAAAAAAA-0000-4000-8000-000000000001","owner_id":")" + base::ToUpper(owner.id) +
                R"(","started_at":"2027-01-15T07:00:00Z","activity_at":"2027-01-15T07:00:05Z","state":"",)"
                R"("since":"0001-01-01T00:00:00Z"}]})");
  // The second member owns no session, and gets an empty array rather than an error or a missing
  // key.
  EXPECT_EQ(list(otherToken), R"({"sessions":[]})");

  // The home feed gets the sessions that have a state, by lower-cased id.
  std::map<std::string, sessionState> states = svc->sessionStates();
  // The two are newer and others: the feed is not limited to one owner, but it drops the session
  // without a state and, like the list, the setup and exited ones.
  ASSERT_EQ(states.size(), 2u);
  const sessionState& s = states.at("aaaaaaaa-0000-4000-8000-000000000002");
  EXPECT_EQ(s.OwnerID, owner.id);
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.Since, kSince);
  const sessionState& q = states.at(base::ToLower(others->id));
  EXPECT_EQ(q.State, "blocked");
  EXPECT_EQ(q.Reason, "question");
  EXPECT_EQ(q.Msg, "Which?");
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
