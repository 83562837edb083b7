// Card regeneration over the stand-in platform's session rows and a stand-in for the live
// sessions: which session is typed into, and the answers when none can be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kPrompt = "请运行 lab card 重新生成方法卡";

// The live sessions as regeneration sees them.
class typingDouble final : public liveTyping {
 public:
  std::optional<liveState> liveOf(std::string_view id) const override {
    auto it = live.find(base::ToLower(id));
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  base::Status typeIn(const base::Context&, const std::string& id, const std::string& text) override {
    typed.push_back(id + ": " + text);
    if (fails) return base::Fail("connection refused");
    return base::Ok();
  }
  void touch(const std::string& id) override { touched.push_back(id); }

  std::map<std::string, liveState> live;  // by lower-case id
  bool fails = false;
  std::vector<std::string> typed, touched;
};

class Regenerate : public Lineage {
 protected:
  void SetUp() override {
    Lineage::SetUp();
    if (HasFatalFailure()) return;
    svc = std::make_unique<lineageService>(Core(), *copies, finder, log.log(), lineageParts{.sessions = &typing});
  }
  // A running session row of the issue; active names its last activity ("" for none).
  std::string Row(const std::string& member, const std::string& active, bool live = true, bool blocked = false) {
    const std::string id = base::NewUUID();
    nlohmann::ordered_json row{{"id", id},          {"workspace_id", ws.id}, {"issue_id", managedIssue.id},
                               {"member_user_id", member}, {"status", "running"}, {"ended_reason", ""},
                               {"claude_session_ids", nlohmann::ordered_json::array()}};
    if (!active.empty()) row["last_active_at"] = active;
    fake.PutRow("sessions", row);
    if (live) typing.live[base::ToLower(id)] = {.running = true, .blocked = blocked};
    return id;
  }
  base::Result<regenAnswer> Ask(const std::string& issue) {
    return Service().handleCardRegenerate(ctx, Owner(), {.issue = issue});
  }
  void Clear() {
    for (const auto& r : fake.Rows("sessions")) fake.PutRow("sessions", {{"id", r["id"]}, {"status", "ended"}});
    typing.live.clear();
  }

  typingDouble typing;
};

TEST_F(Regenerate, TypesIntoTheCallersNewestLiveSession) {
  Row(owner.id, "2026-12-15T09:00:00+08:00");
  const std::string newest = Row(owner.id, "2026-12-15T02:00:00Z");  // 10:00 in +08:00
  Row(owner.id, "");
  Row(member.id, "2026-12-15T11:00:00+08:00");                // another member's
  Row(owner.id, "2026-12-15T12:00:00+08:00", false);          // not held here
  const std::string ended = Row(owner.id, "2026-12-15T13:00:00+08:00");
  typing.live[base::ToLower(ended)].running = false;          // its agent exited
  auto got = Ask(managedIssue.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->session_id, newest);
  EXPECT_EQ(got->prompt, kPrompt);
  EXPECT_THAT(typing.typed, ElementsAre(newest + ": " + std::string(kPrompt)));
  EXPECT_THAT(typing.touched, ElementsAre(newest));
  auto sent = fake.RequestsTo("GET /api/dovrel/sessions");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().raw_query, "issue_id=" + managedIssue.id + "&mine=true&status=running");

  // With no dated session left, the undated one is taken.
  Clear();
  const std::string undated = Row(owner.id, "");
  got = Ask(managedIssue.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->session_id, undated);
}

TEST_F(Regenerate, AnswersWhenNothingCanBeTyped) {
  // An issue key is no issue id.
  auto key = Ask(managedIssue.identifier);
  ASSERT_FALSE(key);
  EXPECT_EQ(errOf(key.error()).Status, 400);
  EXPECT_EQ(errOf(key.error()).Message, "请指定实验的 issue。");

  // Only a session that waits for its member: nothing is typed into it.
  Row(owner.id, "2026-12-15T09:00:00Z", true, true);
  auto waiting = Ask(managedIssue.id);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(errOf(waiting.error()).Status, 409);
  EXPECT_EQ(errOf(waiting.error()).Code, "no_session");
  EXPECT_EQ(errOf(waiting.error()).Message, "你在这个实验上的会话正在等你处理（批准或回答），先处理它，再点重新生成。");
  EXPECT_THAT(typing.typed, IsEmpty());

  Clear();
  Row(owner.id, "", false);
  auto none = Ask(managedIssue.id);
  ASSERT_FALSE(none);
  EXPECT_EQ(errOf(none.error()).Code, "no_session");
  EXPECT_EQ(errOf(none.error()).Message, "这个实验没有你正开着的会话。先在实验上开一个会话，再点重新生成。");

  // A holder that cannot be reached: 502 with the prompt for the member to type, no other session tried.
  Row(owner.id, "2026-12-15T09:00:00Z");
  Row(owner.id, "2026-12-15T08:00:00Z");
  typing.fails = true;
  auto broken = Ask(managedIssue.id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(errOf(broken.error()).Status, 502);
  EXPECT_EQ(errOf(broken.error()).Code, "internal_error");
  EXPECT_EQ(errOf(broken.error()).Message, "没能把这句话写进会话，请稍后重试，或在会话里自己输入：" + std::string(kPrompt));
  EXPECT_EQ(typing.typed.size(), 1u);
  EXPECT_THAT(typing.touched, IsEmpty());
  EXPECT_EQ(log.With("cannot type into session").size(), 1u);

  // The platform's refusal of the list is mapped.
  fake.SetFault("GET /api/dovrel/sessions", {.status = 404, .body = "{}"});
  auto unreadable = Ask(managedIssue.id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(errOf(unreadable.error()).Message, "读不了这个实验的会话。");

  // Agents never type into a member's terminal.
  auto agentCall = core::terminalMember(Core(), *Get("/x", fake.AddTaskToken(agent.id, base::NewUUID())));
  ASSERT_FALSE(agentCall);
  EXPECT_EQ(errOf(agentCall.error()).Code, "agent_not_supported");
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
