// The hook that reports a new conversation and the record's messages route, with a real holder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/request.h"
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"
#include "research/internal/transcript/transcript.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace testing;

// The lineage's side of a session's research notes.
class fakeNotes final : public researchNotes {
 public:
  // Puts the issue and the user's name into the text, so that a test sees both arrive. The issue
  // "refused" stands for an error, which the handler has to pass on.
  base::Result<std::string> sessionContext(const base::Context&, const core::caller& c,
                                           const std::string& issueID) const override {
    if (issueID == "refused") return base::Fail(apiErr(404, "not_found", "找不到 refused。"));
    return "notes of " + issueID + " for " + c.Caller.user.name;
  }
};

class Records : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this one has to stop
    // by itself before it uses what was not set up.
    if (HasFatalFailure()) return;
    // Set before build() is called. The fake is a member of the fixture, so the pointer stays
    // valid throughout the test body.
    parts.notes = &notes;
    build();
    ownerToken = fake.AddToken(owner.id);
    fp::User other = fake.AddUser("Mira Member", "mira@example.test");
    fake.AddMember(ws.id, other.id, "member", "mira", "mira");
    otherToken = fake.AddToken(other.id);
    otherID = other.id;
  }

  // Calls a JSON handler as the route table would: the path's id, a bearer token, a body.
  std::pair<int, nlohmann::json> call(const std::string& route, const std::string& id, const std::string& token,
                                      const std::string& body = "", const std::string& query = "") {
    // The query is given with its leading "?". An empty body means that none is set, as for the
    // GET routes.
    base::http::Request r = routeRequest(route, id, query);
    r.headers().Set("Authorization", "Bearer " + token);
    if (!body.empty()) r.SetBody(body);
    return answered(Route(r));
  }

  // Gives the path in the home of zhang, the workspace owner, for whichever session is under test.
  // The user id is in lower case there, while claudeID keeps the case it is given, since the
  // hook's path check compares it as sent.
  std::string transcriptPath(const std::string& claudeID, const std::string& dir) const {
    // The session's person's own home holds its transcripts.
    return home + "/.dovrel/homes/" + base::ToLower(owner.id) + "/.claude/projects/" + transcript::ProjectFolder(dir) +
           "/" + claudeID + ".jsonl";
  }

  std::string ownerToken, otherToken, otherID;
  fakeNotes notes;
};

TEST_F(Records, SessionContextOnlyForTheSessionsMember) {
  // Stores a row that differs only in its issue. No live session is started for it: the context
  // route needs just the row.
  auto row = [&](const std::string& issue) {
    const std::string id = base::ToUpper(newUUID());
    fake.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                   {"workspace_id", ws.id},
                                                   {"issue_id", issue},
                                                   {"member_user_id", owner.id},
                                                   {"member_name", "zhang"},
                                                   {"status", "running"},
                                                   {"claude_session_ids", nlohmann::ordered_json::array()}});
    return id;
  };
  const std::string onIssue = row("ISSUE-1"), noIssue = row(""), refused = row("refused");
  // The 403 case uses the session that has notes, so the refusal comes from ownership and not from
  // an absent issue. The last case is a 404 that starts in the notes, after the row was found and
  // the owner accepted.
  struct {
    const char* name;
    std::string id, token;
    int status;
    std::string text, code;
  } cases[] = {
      {"the member's own session", onIssue, ownerToken, 200, "notes of ISSUE-1 for Zhang Wei", ""},
      {"a session without issue", noIssue, ownerToken, 200, "", ""},
      {"another member's session", onIssue, otherToken, 403, "", "not_owner"},
      {"an unknown session", base::ToUpper(newUUID()), ownerToken, 404, "", "not_found"},
      {"the lineage refuses", refused, ownerToken, 404, "", "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, got] = call("GET /dovrel/api/sessions/{id}/context", c.id, c.token);
    EXPECT_EQ(status, c.status) << got;
    if (c.status == 200) {
      // Compares the whole body, so a further field in the answer would fail as well.
      EXPECT_EQ(got, nlohmann::json({{"text", c.text}}));
    } else {
      EXPECT_EQ(got["code"], c.code) << got;
    }
  }
}

TEST_F(Records, HookSwitchesTheConversationOnRowLiveSessionAndHolder) {
  launchRequest req = request("--echo\n");
  const std::string id = req.session.id;
  auto l = startLive(req);
  ASSERT_TRUE(l);
  // Has hex letters in upper case, so that a missed conversion to lower case would show in the
  // checks below.
  const std::string next = "ABCDEF01-2345-4678-89AB-CDEF01234567";
  // The field "extra" is one the handler does not use; a payload that carries it must still be
  // accepted.
  auto body = [&](const std::string& sid, const std::string& path) {
    return base::MarshalJSON(nlohmann::json{{"session_id", sid}, {"transcript_path", path}, {"source", "clear"},
                                            {"extra", 1}})
        .value();
  };

  // A conversation that a session of another person reported first.
  const std::string taken = newUUID();
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", newUUID()},
                                                 {"workspace_id", ws.id},
                                                 {"member_user_id", otherID},
                                                 {"member_name", "mira"},
                                                 {"status", "ended"},
                                                 {"claude_session_ids", {taken}}});

  struct Refusal {
    std::string name, token, id, body;
    int status;
    std::string code, message;
  };
  // Each row breaks one rule and keeps those checked before it. The last one sends the taken id in
  // upper case with a path in zhang's own home, so the UUID and path checks pass and only the
  // comparison with other sessions, which must ignore case, refuses it. The service's own home is
  // refused because a member's home lies deeper, under .dovrel/homes.
  const Refusal refusals[] = {
      {"no uuid", ownerToken, "nope", body(next, transcriptPath(next, home)), 404, "not_found", "找不到这个会话。"},
      {"other member", otherToken, id, body(next, transcriptPath(next, home)), 403, "not_owner",
       "只有会话所属成员（zhang）可以进行这个操作。"},
      {"bad id", ownerToken, id, body("x", transcriptPath("x", home)), 400, "invalid_request", "session_id 必须是 UUID。"},
      {"outside home", ownerToken, id, body(next, "/tmp/.claude/projects/a/" + next + ".jsonl"), 400,
       "invalid_request", "记录文件不在你的 HOME 下。"},
      {"not json", ownerToken, id, "{", 400, "invalid_request", "请求内容不是有效的 JSON。"},
      {"the service's home", ownerToken, id, body(next, home + "/.claude/projects/a/" + next + ".jsonl"), 400,
       "invalid_request", "记录文件不在你的 HOME 下。"},
      {"another person's conversation", ownerToken, id, body(base::ToUpper(taken), transcriptPath(base::ToUpper(taken), home)), 403,
       "not_owner", "这个 Claude Code 对话属于另一位成员的会话。"},
  };
  for (const Refusal& c : refusals) {
    auto [status, got] = call("POST /dovrel/api/sessions/{id}/claude-sessions", c.id, c.token, c.body);
    EXPECT_EQ(status, c.status) << c.name << " " << got;
    EXPECT_EQ(got["code"], c.code) << c.name;
    EXPECT_EQ(got["message"], c.message) << c.name;
  }

  // The conversation already in use: nothing changes.
  auto [same, sameBody] =
      call("POST /dovrel/api/sessions/{id}/claude-sessions", id, ownerToken,
           body(base::ToUpper(req.claudeID), transcriptPath(base::ToUpper(req.claudeID), home)));
  EXPECT_EQ(same, 200) << sameBody;
  EXPECT_EQ(sameBody["session"]["id"], id);
  // No patch so far also proves that none of the refusals above reached the row.
  EXPECT_TRUE(patches(id).empty());

  // A new one (sent in upper case, checked as sent, stored in lower case).
  auto [status, got] = call("POST /dovrel/api/sessions/{id}/claude-sessions", id, ownerToken, body(next, transcriptPath(next, home)));
  ASSERT_EQ(status, 200) << got;
  const std::string lower = base::ToLower(next);
  EXPECT_EQ(got["session"]["claude_session_ids"], nlohmann::json::array({lower}));
  // One patch carries both changes, and the text is compared as a whole, order of the fields
  // included.
  EXPECT_EQ(patches(id), std::vector<std::string>{R"({"touch":true,"add_claude_session_id":")" + lower + R"("})"});
  EXPECT_EQ(l->currentClaudeID(), lower);
  // Asks the holder itself, since a failure to tell it is only logged and would not show in the
  // answer.
  auto st = holderStatus(l->socket, 2s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->claude_session_id, lower);
  // The old id in the line is the one the session was launched with, so the switch must hand back
  // the previous value and not the new one.
  EXPECT_THAT(lines("claude session changed"), Contains(HasSubstr("source=clear old=" + req.claudeID + " new=" + lower)));

  // Once the session has ended here, the hook is refused.
  l->stop("manual", 100ms);
  // The session must have settled before the next call; while it still counts as running, the hook
  // would not answer 409.
  ASSERT_TRUE(l->awaitSettled(std::chrono::steady_clock::now() + 30s));
  // The same valid body as before, so only the end of the session can explain the refusal.
  auto [gone, goneBody] = call("POST /dovrel/api/sessions/{id}/claude-sessions", id, ownerToken, body(next, transcriptPath(next, home)));
  EXPECT_EQ(gone, 409);
  EXPECT_EQ(goneBody["code"], "session_not_running");
}

TEST_F(Records, MessagesOfEveryConversationWithinTheBudget) {
  // Both ids are in the row, but only the second gets a file, so the record has one segment
  // without a transcript and one with it.
  const std::string first = newUUID(), second = newUUID();
  // Used for the name of the transcript folder; the test does not create this directory itself.
  const std::string startDir = root + "/projects/alpha/code/dev-12";
  const std::string id = base::ToUpper(newUUID());
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                 {"workspace_id", ws.id},
                                                 {"member_user_id", owner.id},
                                                 {"member_name", "zhang"},
                                                 {"start_dir", startDir},
                                                 {"status", "ended"},
                                                 {"claude_session_ids", {first, second}}});
  // One JSON object to a line, as a .jsonl transcript has it: three user messages that differ only
  // in their text.
  std::string lines;
  for (const char* text : {"one", "two", "three"}) {
    lines += std::string(R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":")") + text +
             "\"}}\n";
  }
  const std::string path = transcriptPath(second, startDir);
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, lines, 0644));

  // The owner's conversation is the owner's to read: another member is refused.
  auto [refused, refusedBody] = call("GET /dovrel/api/sessions/{id}/messages", id, otherToken);
  EXPECT_EQ(refused, 403) << refusedBody;
  EXPECT_EQ(refusedBody["code"], "not_owner");
  auto [status, got] = call("GET /dovrel/api/sessions/{id}/messages", id, ownerToken);
  ASSERT_EQ(status, 200) << got;
  EXPECT_EQ(got["session_id"], id);
  // A missing transcript keeps its place in the list, so the segment number of a message is still
  // its index there: the messages below carry 1, for the second conversation.
  ASSERT_EQ(got["segments"].size(), 2u);
  EXPECT_EQ(got["segments"][0]["found"], false);
  EXPECT_EQ(got["segments"][1]["found"], true);
  ASSERT_EQ(got["messages"].size(), 3u) << got;
  // Messages count from 1, so since=0 asks for all of them.
  EXPECT_EQ(got["messages"][0]["seq"], 1);
  EXPECT_EQ(got["messages"][0]["segment"], 1);
  EXPECT_EQ(got["running"], false);
  EXPECT_EQ(got["truncated"], false);

  // After the last one: nothing; with a budget that only the newest fits: the newest, truncated.
  auto [after, afterBody] = call("GET /dovrel/api/sessions/{id}/messages", id, ownerToken, "", "?since=3");
  EXPECT_EQ(after, 200);
  EXPECT_TRUE(afterBody["messages"].empty());
  EXPECT_EQ(afterBody["truncated"], false);
  // The budget is exactly the size of the newest message as JSON, so it fits and the two older
  // ones do not. It keeps seq 3: numbers belong to the record and do not start again with each
  // answer.
  const size_t newest = base::MarshalJSON(got["messages"][2]).value().size();
  auto [small, smallBody] =
      call("GET /dovrel/api/sessions/{id}/messages", id, ownerToken, "", "?limit=" + std::to_string(newest));
  EXPECT_EQ(small, 200);
  ASSERT_EQ(smallBody["messages"].size(), 1u);
  EXPECT_EQ(smallBody["messages"][0]["seq"], 3);
  EXPECT_EQ(smallBody["truncated"], true);

  struct Bad {
    std::string query, message;
  };
  // Zero is refused for limit but would be valid for since, so since is tried with -1. The row
  // exists and the token may read it, which leaves the query as the only reason for the 400.
  for (const Bad& b : {Bad{"?limit=0", "limit 必须是正整数（字节数）。"}, Bad{"?limit=-5", "limit 必须是正整数（字节数）。"},
                       Bad{"?limit=abc", "limit 必须是正整数（字节数）。"}, Bad{"?since=-1", "since 必须是不小于 0 的整数。"}}) {
    auto [s, body] = call("GET /dovrel/api/sessions/{id}/messages", id, ownerToken, "", b.query);
    EXPECT_EQ(s, 400) << b.query;
    EXPECT_EQ(body["message"], b.message) << b.query;
  }

  // A member's conversation: the member and the owner read it.
  const std::string mine = base::ToUpper(newUUID());
  // The conversation's file lies in zhang's home, not in mira's, where this session's record is
  // looked up. The loop below therefore checks only the status, that is, who may read.
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", mine},
                                                 {"workspace_id", ws.id},
                                                 {"member_user_id", otherID},
                                                 {"member_name", "mira"},
                                                 {"start_dir", startDir},
                                                 {"status", "ended"},
                                                 {"claude_session_ids", {second}}});
  // The two tokens take different ways: mira passes as the session's member, zhang as the owner of
  // the workspace.
  for (const std::string& token : {otherToken, ownerToken}) {
    EXPECT_EQ(call("GET /dovrel/api/sessions/{id}/messages", mine, token).first, 200);
  }

  // A row of another workspace is not found.
  const std::string foreign = newUUID();
  // The caller owns a workspace, but not this one, and the workspace is compared before anything
  // else in the row. The member's name matches and must not help.
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", foreign}, {"workspace_id", "elsewhere"}, {"member_name", "zhang"}});
  auto [nf, nfBody] = call("GET /dovrel/api/sessions/{id}/messages", foreign, ownerToken);
  EXPECT_EQ(nf, 404);
  EXPECT_EQ(nfBody["message"], "找不到这个会话。");
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
