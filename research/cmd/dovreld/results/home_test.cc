// The home feed over the stand-in platform and run folders in the fixture team root, with a
// clock the tests set: the state files, the seen route, the waiting list and the notifier.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/eventually.h"
#include "base/json.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/results/home_internal.h"
#include "research/cmd/dovreld/results/home_testing.h"

namespace dovrel::dovreld::results {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A file that cannot be read comes back as the text "<missing>", so a comparison fails with a
// readable message and an absent file is not mistaken for an empty one.
std::string slurp(const std::string& path) { return base::ReadRegularFile(path).value_or("<missing>"); }

TEST(TimeSetTest, FileIsSortedIndentedWithoutFinalNewline) {
  dovreld::testing::TempDir tmp;
  const std::string path = tmp.path() + "/var/home/seen.json";
  // The folders var/home do not exist yet, so the first save has to create them; the mode checks
  // below look at what it made. A limit of 0 keeps every key, which leaves trimming out of this
  // test.
  timeSet s(path, 0);
  const base::Time t = base::Time(1772712000s) + 120ns;  // a fraction whose trailing zeros go
  ASSERT_EQ(s.Add(t, {"b", "a\"<", "b"}).value(), 2);    // a repeated key counts once
  const std::string stamp = base::FormatRFC3339Nano(t, base::Zone::kLocal);
  // 120 ns is 0.000000120 s, and the format drops the last zero, leaving .00000012. This check
  // pins the stamp itself, because the comparison of the whole text below would hold for any stamp
  // the formatter returned.
  EXPECT_THAT(stamp, HasSubstr(".00000012"));
  // Byte order puts a before b although b was added first. The quote in the key must be escaped
  // while < stays as it is, so an encoder that also escapes for HTML would fail, as would one that
  // ends the text with a newline.
  EXPECT_EQ(slurp(path), "{\n  \"a\\\"<\": \"" + stamp + "\",\n  \"b\": \"" + stamp + "\"\n}");
  EXPECT_EQ(base::Stat(path)->st_mode & 0777, 0644u);
  EXPECT_EQ(base::Stat(tmp.path() + "/var/home")->st_mode & 0777, 0755u);

  // Re-stamping known keys writes nothing; the new time reaches the file with the next save.
  const std::string before = slurp(path);
  // The key is already a member, so the count is 0 and nothing is saved, yet its time in memory
  // moves on by an hour. From here until the next save the file lags behind the set.
  EXPECT_EQ(s.Add(t + 1h, {"a\"<"}).value(), 0);
  EXPECT_EQ(slurp(path), before);
  // Refusing b removes a key, which forces a save. That save writes the whole set, so the later
  // time of the other key, held only in memory until now, reaches the disk with it.
  EXPECT_TRUE(s.Retain([](const std::string& k) { return k != "b"; }).has_value());
  EXPECT_THAT(slurp(path), HasSubstr(base::FormatRFC3339Nano(t + 1h, base::Zone::kLocal)));

  // A fresh set reads back what was written.
  timeSet again(path, 0);
  // A second object on the same path shares no memory with the first, so its answers can come only
  // from the file, which it reads at this first call.
  EXPECT_TRUE(again.Existed());
  EXPECT_THAT(again.Keys(), ElementsAre("a\"<"));
}

TEST(TimeSetTest, LimitDropsTheOldestButNeverAPinnedKey) {
  dovreld::testing::TempDir tmp;
  const base::Time t0 = base::Time(1772712000s);
  timeSet s(tmp.path() + "/seen.json", 3);
  // The stamps of k0, k1 and k2 are t0, t0+1s and t0+2s. Distinct times matter, since the oldest
  // key could not be told apart if they were equal.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Add(t0 + i * 1s, {"k" + std::to_string(i)}).has_value());
  ASSERT_TRUE(s.Add(t0 + 10s, {"k3"}).has_value());  // the 4th drops the oldest in the same write
  // A new set reads the file back, so this proves the trim reached the disk and was not just
  // applied in memory. Four keys against a limit of 3 leave k0, the oldest, out.
  EXPECT_THAT(timeSet(tmp.path() + "/seen.json", 3).Keys(), ElementsAre("k1", "k2", "k3"));

  // After the next Add the times are k1 +1s, k2 +2s, k3 +10s and k4 +20s. By age k1 would have to
  // go, but it is pinned, so the trim passes over it and takes k2.
  s.Pin({"k1"});
  ASSERT_TRUE(s.Add(t0 + 20s, {"k4"}).has_value());
  EXPECT_THAT(timeSet(tmp.path() + "/seen.json", 3).Keys(), ElementsAre("k1", "k3", "k4"));
}

TEST(TimeSetTest, DamagedOrMissingFiles) {
  dovreld::testing::TempDir tmp;
  // Damage is no error: a file that is there counts as existing even when nothing can be decoded
  // from it. Decoding stops at the first bad member, so in the fourth case a stays, b with its
  // number is the fault, and c is lost although it is well formed. A time with an offset such as
  // +08:00 is accepted.
  struct Case {
    std::optional<std::string> text;  // none: no file
    bool existed;
    std::vector<std::string> keys;
  } cases[] = {
      {std::nullopt, false, {}},
      {"null", true, {}},
      {"{broken", true, {}},
      {R"({"a":"2026-03-01T00:00:00Z","b":12,"c":"2026-03-01T00:00:00Z"})", true, {"a"}},
      {R"({"a":"2026-03-01T00:00:00+08:00","b":"soon"})", true, {"a"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = tmp.path() + "/f" + std::to_string(n++) + ".json";
    // The first case has no text and writes nothing. Since Existed and Keys do not create the file
    // either, f0.json is still absent after the loop, which the empty Add below depends on.
    if (c.text) std::ofstream(path) << *c.text;
    timeSet s(path, 0);
    EXPECT_EQ(s.Existed(), c.existed) << path;
    EXPECT_EQ(s.Keys(), c.keys) << path;
  }
  // An absent file that gets an empty Add is written as {} and exists from then on.
  timeSet s(tmp.path() + "/f0.json", 0);
  // An empty list adds no key, so the count is 0, but a missing file is reason enough to save.
  // This is how a caller records that it has looked and found nothing.
  ASSERT_EQ(s.Add(base::Now(), {}).value(), 0);
  EXPECT_EQ(slurp(tmp.path() + "/f0.json"), "{}");
  EXPECT_TRUE(s.Existed());
}

TEST(TimeSetTest, FailedSaveIsRetriedByTheNextAdd) {
  dovreld::testing::TempDir tmp;
  const std::string blocker = tmp.path() + "/var";
  // A regular file stands where the folder var would have to be, so the save cannot create
  // var/home and must fail.
  std::ofstream(blocker) << "a file where the folder should be";
  timeSet s(blocker + "/home/seen.json", 0);
  // The error reports the save, not the marking: the key is already a member in memory, and the
  // set remembers that it still owes the disk a write.
  EXPECT_FALSE(s.Add(base::Now(), {"20260301-101500-ab12"}).has_value());
  ASSERT_TRUE(base::Remove(blocker).has_value());
  // The same id again is no new key, but the mark has not reached the disk yet: saved now.
  base::Result<int64_t> again = s.Add(base::Now(), {"20260301-101500-ab12"});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The count stays 0 because the key was kept from the failed attempt. A set that saved only when
  // a key was new would return the same 0 and lose the mark at the next start.
  EXPECT_EQ(*again, 0);
  EXPECT_THAT(slurp(blocker + "/home/seen.json"), HasSubstr("20260301-101500-ab12"));
}

TEST(LastLineTest, CleansWhatLogsLeave) {
  // Only the last line counts, and within it only what follows the last carriage return, as a
  // redrawn progress line leaves it: "epoch 1 10%" gives way to "epoch 1 90%". The line end \r\n
  // has to go first, or nothing would be left after that \r. Colour and title sequences vanish
  // whole, control bytes are dropped, and a tab stays.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  plain error  \n", "plain error"},
      {"…cut text", "cut text"},
      {"epoch 1 10%\repoch 1 90%\r\n", "epoch 1 90%"},
      {"\x1b[31mRuntimeError\x1b[0m: boom", "RuntimeError: boom"},
      {"\x1b]0;title\x07" "done\x1b]8;;x\x1b\\!", "done!"},
      {"a\tb\x01\x7f" "c", "a\tbc"},
  };
  // Two of the inputs are split into adjacent literals because a hex escape takes in every hex
  // digit that follows. Joined up, \x07 would swallow the d of "done" and \x7f the c after it.
  for (const Case& c : cases) EXPECT_EQ(lastLineOf(c.in), c.want) << c.in;
}

TEST(PushTextTest, TitlesAndBodies) {
  // Each item gets the project alpha, so a body of just "alpha" shows the text used when no issue
  // is attached.
  auto item = [](std::string kind, nlohmann::ordered_json extra) {
    waitingItem it{.kind = std::move(kind), .project = "alpha"};
    it.extra = std::move(extra);
    return it;
  };
  waitingItem withIssue = item("run_done", {{"name", "sweep"}});
  // The two trailing spaces in the title must not reach the message: the body reads "DEV-3 Tune ·
  // alpha" with a single space before the dot.
  withIssue.issue = homeIssue{.identifier = "DEV-3", .title = "Tune  "};
  // An empty name falls back to a general word for a run, and the reason "lost" has a title of its
  // own. The tool is shown for a permission request but not for the reason "other", even when one
  // is given. For the idle machine, 50 minutes at 0.8 an hour is 0.667, shown as 0.67, and the
  // money takes the place of the project.
  struct Case {
    waitingItem it;
    std::string title, body;
  } cases[] = {
      {withIssue, "运行跑完了：sweep", "DEV-3 Tune · alpha"},
      {item("run_done", {{"name", ""}}), "运行跑完了：运行", "alpha"},
      {item("run_failed", {{"name", "a"}, {"reason", "lost"}}), "运行丢了：a", "alpha"},
      {item("run_failed", {{"name", "a"}, {"reason", "failed"}}), "运行失败：a", "alpha"},
      {item("session_blocked", {{"reason", "permission"}, {"tool", "Bash"}}), "会话等你批准：Bash", "alpha"},
      {item("session_blocked", {{"reason", "question"}}), "会话等你回答", "alpha"},
      {item("session_blocked", {{"reason", "auth"}}), "会话等你登录", "alpha"},
      {item("session_blocked", {{"reason", "other"}, {"tool", "Bash"}}), "会话在等你", "alpha"},
      {item("gpu_idle", {{"idle_minutes", 50}, {"instance", "m1"}, {"per_hour_yuan", 0.8},
                         {"wasted_yuan", 50.0 / 60 * 0.8}}),
       "GPU 机器空转了 50 分钟：m1", "每小时约 ¥0.80，已空转约 ¥0.67。"},
  };
  for (const Case& c : cases) {
    auto [title, body] = pushText(c.it);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body) << c.title;
  }
  std::vector<waitingItem> runs;
  for (const char* name : {"a", "", "c", "d"}) {
    waitingItem it = item("run_failed", {{"name", name}});
    // The ids differ from the names so that the folded text shows which one was used. The run with
    // the empty name has the id "id-".
    it.target.id = std::string("id-") + name;
    runs.push_back(it);
  }
  // The pointers are taken once all four items are in place. Taken inside the loop, they could
  // dangle when push_back moves the vector's elements.
  std::vector<const waitingItem*> four = {&runs[0], &runs[1], &runs[2], &runs[3]};
  // The body names the first three items, puts the target id in place of an empty name, and ends
  // with 等 because a fourth is left out. The title carries the full count.
  EXPECT_EQ(foldedText(four), std::make_pair(std::string("4 个运行失败了"), std::string("a、id-、c 等")));
  runs[0].kind = "run_done";
  // Two items fit in the body, so it has no 等. The title follows the first item's kind: runs[2] is
  // still run_failed, and the heading nonetheless speaks of finished runs.
  EXPECT_EQ(foldedText({&runs[0], &runs[2]}), std::make_pair(std::string("2 个运行跑完了"), std::string("a、c")));
}

// The seen route and the waiting list over the stand-in platform.
class HomeTest : public homeTest {
 protected:
  // The items of a waiting answer, which holds them encoded.
  static nlohmann::ordered_json Items(const waitingAnswer& a) {
    // An answer that is not encoded or cannot be parsed turns into a plain string, so a test fails
    // on a comparison that shows the cause instead of throwing.
    std::optional<std::string_view> text = base::RawJSONText(a.items);
    if (!text) return "not encoded";
    return base::ParseJSON<nlohmann::ordered_json>(*text).value_or("unreadable");
  }
};

TEST_F(HomeTest, SeenRoute) {
  auto router = Router();
  // Sends the request through the router, so the token check and the decoding of the body are
  // tested too. Tests that call handleSeen directly skip both.
  auto seen = [&](const std::string& token, const std::string& body) {
    auto r = Get("/dovrel/api/home/seen", token, "POST");
    r->headers().Set("Content-Type", "application/json");
    r->SetBody(body);
    return dovreld::testing::Call(router->AsHandler(), *r);
  };
  std::string fifty = "[";
  for (int i = 0; i < 50; ++i) fifty += fmt::format("{}\"20260301-1015{:02d}-ab12\"", i ? "," : "", i);
  // Copies the list while its bracket is still open, adds a 51st id and closes it. That gives one
  // list at the limit of 50 and one just above it.
  const std::string fiftyOne = fifty + ",\"20260301-101599-ab12\"]";
  fifty += "]";
  // The agent's body is not even JSON and still gets 403, so the caller is checked before the body
  // is read. An empty body, an empty list and 51 ids share one message. The id check looks at the
  // form and not at the clock: capital AB12 is refused while 999999 passes as a time.
  struct Case {
    std::string token, body;
    int status;
    std::string want;  // code or marked count
  } cases[] = {
      {agentToken, "{not json", 403, "agent_not_supported"},
      {ownerToken, "", 400, "run_ids 要给 1 到 50 个运行编号。"},
      {ownerToken, R"({"run_ids":[]})", 400, "run_ids 要给 1 到 50 个运行编号。"},
      {ownerToken, R"({"run_ids":)" + fiftyOne + "}", 400, "run_ids 要给 1 到 50 个运行编号。"},
      {ownerToken, R"({"run_ids":["20260301-101500-AB12"]})", 400, "\"20260301-101500-AB12\" 不是运行编号。"},
      {ownerToken, R"({"run_ids":)" + fifty + "}", 200, "50"},
      {memberToken, R"({"run_ids":["20260301-101500-ab12","20260301-999999-ffff","20260301-999999-ffff"]})", 200, "2"},
  };
  // The cases run in order and share state. The owner has already marked 20260301-101500-ab12 when
  // the member sends it, and it still counts as new because marks belong to one person. With the
  // repeated id counted once, the member's three ids give 2.
  for (const Case& c : cases) {
    Answer a = seen(c.token, c.body);
    if (c.status == 200) {
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_EQ(a->Value["marked"].dump(), c.want);
    } else {
      ASSERT_FALSE(a.has_value()) << c.body;
      const apiError* e = a.error().As<apiError>();
      EXPECT_EQ(e->Status, c.status) << c.body;
      EXPECT_TRUE(e->Code == c.want || e->Message == c.want) << e->Code << " " << e->Message;
    }
  }
  // All already seen: 0 and the file stays as it was.
  const std::string path = root + "/var/home/seen.json", before = slurp(path);
  // This id is the first of the fifty the owner marked above, so nothing is new and the file must
  // not be rewritten.
  Answer a = seen(ownerToken, R"({"run_ids":["20260301-101500-ab12"]})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Value["marked"], 0);
  EXPECT_EQ(slurp(path), before);
  // Exactly the owner's 50 ids are there: the refused requests left nothing behind, and the
  // member's two marks went elsewhere.
  EXPECT_EQ(nlohmann::json::parse(before).size(), 50u);
}

// Each person has marks of its own: what a member marked as seen stays in the owner's list, and
// the owner's marks keep their old file.
TEST_F(HomeTest, SeenMarksArePerPerson) {
  PutRun("20260308-100000-0001", "finished", {{"success", true}});
  PutRun("20260308-110000-0002", "finished", {{"success", true}});
  // Returns the keys of one caller's waiting list. An error becomes the only element, so a failed
  // call shows its message in the mismatch.
  auto keys = [&](const caller& c) {
    std::vector<std::string> out;
    base::Result<waitingAnswer> a = Home().handleWaiting(ctx, c, {});
    if (!a) return std::vector<std::string>{a.error().message()};
    for (const auto& it : Items(*a)) out.push_back(it["key"]);
    return out;
  };
  ASSERT_TRUE(Home().handleSeen(ctx, Member(), {.run_ids = {"20260308-110000-0002"}}).has_value());
  ASSERT_TRUE(Home().handleSeen(ctx, Owner(), {.run_ids = {"20260308-100000-0001"}}).has_value());
  // Each person marked a different run, so each list holds just the run the other one marked. A
  // shared set would leave both lists empty.
  EXPECT_THAT(keys(Owner()), ElementsAre("run:20260308-110000-0002"));
  EXPECT_THAT(keys(Member()), ElementsAre("run:20260308-100000-0001"));
  EXPECT_THAT(slurp(root + "/var/home/seen.json"), Not(HasSubstr("20260308-110000-0002")));
  // The member's marks live in a file of their own, named by the member's id in lower case, while
  // the owner's stay in seen.json directly under var/home.
  EXPECT_THAT(slurp(root + "/var/home/seen/" + base::ToLower(member.id) + ".json"), HasSubstr("20260308-110000-0002"));
}

TEST_F(HomeTest, SeenKeepsTheNewest2000AndNeverClaimsAnUnsavedMark) {
  const std::string path = root + "/var/home/seen.json";
  // With a regular file in place of the folder the save has to fail, and the route must answer 500
  // rather than report a mark that a restart would lose.
  std::ofstream(root + "/var/home") << "a file where the folder should be";
  base::Result<seenAnswer> a = Home().handleSeen(ctx, Owner(), {.run_ids = {"20260301-000000-0000"}});
  ASSERT_FALSE(a.has_value());
  const apiError* e = a.error().As<apiError>();
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Message, "记不下“已看过”。");
  ASSERT_TRUE(base::Remove(root + "/var/home").has_value());

  // 2000 marks, each batch a second later; the 2001st drops the oldest in the same write.
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(fmt::format("20260301-{:02d}{:02d}00-0000", batch, i));
    if (batch == 0) ids[0] = "20260301-000000-0000";  // the mark that failed to save
    // Every batch gets its own second, so the whole first batch is older than the rest and the key
    // to be dropped later must come from it.
    clk.Set(now + std::chrono::seconds(batch));
    a = Home().handleSeen(ctx, Owner(), {.run_ids = ids});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // The first batch counts 49 because the id whose save failed is still a member in memory. This
    // save then takes it to the disk along with the others.
    EXPECT_EQ(a->marked, batch == 0 ? 49 : 50);
  }
  EXPECT_EQ(nlohmann::json::parse(slurp(path)).size(), 2000u);
  clk.Set(now + 1min);
  ASSERT_TRUE(Home().handleSeen(ctx, Owner(), {.run_ids = {"20260302-000000-0000"}}).has_value());
  nlohmann::json kept = nlohmann::json::parse(slurp(path));
  EXPECT_EQ(kept.size(), 2000u);
  EXPECT_TRUE(kept.contains("20260302-000000-0000"));
  int oldest = 0;  // the first batch shares one time: which of them goes is not fixed
  // The prefix matches the ids of batch 0 alone, whose hour digits are 00. All 50 were in the file
  // before the extra mark, so 49 means exactly one of the oldest was dropped.
  for (auto& [k, _] : kept.items()) oldest += k.starts_with("20260301-00");
  EXPECT_EQ(oldest, 49);
}

TEST_F(HomeTest, WaitingListOfEverySource) {
  const std::string failedDir = RunDir("20260308-100000-0001");
  // The log ends in a coloured line of 200 letters. The answer must hold 160 of them and an
  // ellipsis, without the colour codes.
  std::ofstream(failedDir + "/output.log") << "step 1\n\x1b[31m" << std::string(200, 'E') << "\x1b[0m\n";
  PutRun("20260308-100000-0001", "finished", {{"success", false}, {"exit_status", 2}, {"dir", failedDir},
                                              {"issue_identifier", managedIssue.identifier}});
  PutRun("20260308-110000-0002", "finished", {{"success", true}, {"issue_identifier", managedIssue.identifier},
                                              {"issue_id", managedIssue.id}});
  PutRun("20260308-120000-0003", "lost", {{"dir", "/etc"}});  // a folder elsewhere is never read
  PutRun("20260308-130000-0004", "finished", {{"smoke", true}});
  PutRun("20260224-120000-0005", "finished", {{"finished_at", At(now - 336h)}});       // just in time
  PutRun("20260224-115959-0006", "finished", {{"finished_at", At(now - 336h - 1s)}});  // too old
  PutRun("20260308-140000-0007", "finished", {});
  ASSERT_TRUE(Home().handleSeen(ctx, Owner(), {.run_ids = {"20260308-140000-0007"}}).has_value());

  // The state is kept under s-old while the session row is S-OLD, so the match must ignore case;
  // the item's key then keeps the row's spelling. The spaces around the message are trimmed in the
  // answer.
  states.m["s-old"] = {.OwnerID = owner.id, .State = "blocked", .Reason = "permission", .Since = now - 2h,
                       .Msg = " ok? ", .Tool = "Bash"};
  states.m["s-new"] = {.OwnerID = owner.id, .State = "blocked", .Reason = "question", .Since = now - 1h};
  // A blocked session of another member and a working one of the owner are both older than the two
  // that should appear, so they would head the list if the owner or the state were not checked.
  states.m["s-theirs"] = {.OwnerID = member.id, .State = "blocked", .Since = now - 3h};
  states.m["s-working"] = {.OwnerID = owner.id, .State = "working", .Since = now - 3h};
  for (const char* id : {"S-OLD", "s-new", "s-theirs", "s-working"}) PutSession(id);

  // Last used 90 minutes ago at a price of 800, which the answer gives as 0.8 yuan an hour: 1.5
  // hours make 1.2 yuan wasted. Idleness counts from the last use and not from the start five
  // hours ago.
  PutMachine("m-idle", {{"payg_price", 800}, {"running_since", At(now - 5h)}, {"last_used_at", At(now - 90min)}});
  PutMachine("m-busy", {{"payg_price", 800}, {"running_since", At(now - 5h)}});
  gpu.busy.insert("m-busy");
  PutMachine("m-nothing", {});  // no activity known: never idle
  // The lease was last active two hours ago, but the machine has been running for just 44 minutes.
  // It must not be listed as idle for longer than it has been up.
  PutMachine("m-fresh", {{"running_since", At(now - 44min)}});
  fake.PutRow("gpu_leases", {{"id", "l1"}, {"instance_id", "m-fresh"}, {"state", "active"},
                             {"last_active_at", At(now - 2h)}});
  // This run shows up twice: as a finished run of its own, and inside the item for m-idle, because
  // three of its files exist only on that machine.
  PutRun("20260308-090000-0008", "finished", {{"mode", "remote"}, {"instance_id", "m-idle"}, {"remote_only", 3}});

  // The hard mode is set on the thread, not on the experiment. The card of e-hard has to take it
  // from there, while e-soft has no thread.
  fake.PutRow("lineage", {{"issue_id", "t-hard"}, {"project_id", alpha.id}, {"kind", "thread"}, {"card_mode", "hard"}},
              "issue_id");
  PutCardExp("e-soft", "", At(now - 1min));
  PutCardExp("e-hard", "t-hard", At(now - 3h));
  // The card is ready, but its experiment is finalized, so it no longer waits for anyone and must
  // be missing from the list.
  fake.PutRow("lineage", {{"issue_id", "e-done"}, {"project_id", alpha.id}, {"kind", "experiment"},
                          {"state", "finalized"}, {"card", {{"id", "c-e-done"}, {"state", "ready"}}}}, "issue_id");

  // The rows cover both sides of each rule: an environment notice counts while unread, dovrel_card
  // counts as info but not as attention, dovrel_gpu_report the other way round, and another type
  // does not count even with attention.
  for (auto [id, type, severity, read] : std::vector<std::tuple<std::string, std::string, std::string, bool>>{
           {"i-env", "dovrel_env_notice", "info", false},      {"i-env-read", "dovrel_env_notice", "info", true},
           {"i-card-att", "dovrel_card", "attention", false},  {"i-card-info", "dovrel_card", "info", false},
           {"i-gpu-info", "dovrel_gpu_report", "info", false}, {"i-gpu-att", "dovrel_gpu_report", "attention", false},
           {"i-other", "other", "attention", false}}) {
    fake.PutRow("inbox", {{"id", id}, {"type", type}, {"severity", severity}, {"title", "t"}, {"read", read},
                          {"archived", false}, {"user_id", owner.id}, {"created_at", At(now - 10min)}});
  }

  base::Result<waitingAnswer> a = Home().handleWaiting(ctx, Owner(), {});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  std::vector<std::string> keys;
  for (const auto& it : Items(*a)) keys.push_back(it["key"]);
  // The sources follow one another as sessions, runs, cards, machines and inbox. Sessions are
  // oldest first. Runs that failed or were lost come before those that finished well, newest first
  // within each group. The smoke run, the one already seen and the one a second too old are
  // absent.
  EXPECT_THAT(keys, ElementsAre("session:S-OLD", "session:s-new", "run:20260308-120000-0003",
                                "run:20260308-100000-0001", "run:20260308-110000-0002", "run:20260308-090000-0008",
                                "run:20260224-120000-0005", "card:c-e-hard", "card:c-e-soft", "gpu:m-idle",
                                "inbox:i-env", "inbox:i-card-info", "inbox:i-gpu-att"));
  EXPECT_EQ(base::MarshalJSON(a->sources).value(),
            R"({"sessions":"ok","runs":"ok","gpu":"ok","cards":"ok","inbox":"ok"})");
  const nlohmann::ordered_json items = Items(*a);
  EXPECT_EQ(items[0]["extra"].dump(), R"({"reason":"permission","msg":"ok?","tool":"Bash"})");
  EXPECT_EQ(items[2]["extra"]["reason"], "lost");
  EXPECT_FALSE(items[2]["extra"].contains("error"));
  const auto& failed = items[3];
  EXPECT_EQ(failed["kind"], "run_failed");
  EXPECT_EQ(failed["extra"]["exit_status"], 2);
  EXPECT_EQ(failed["extra"]["error"], std::string(160, 'E') + "…");
  EXPECT_EQ(failed["extra"]["log_path"], "alpha/outputs/20260308-100000-0001/output.log");
  // The run's row carries only the issue's identifier; the title and the id have to come from the
  // platform.
  EXPECT_EQ(failed["issue"]["title"], managedIssue.title);  // filled by the issue lookup
  EXPECT_EQ(failed["issue"]["id"], managedIssue.id);
  EXPECT_EQ(items[4]["kind"], "run_done");
  EXPECT_EQ(items[4]["severity"], "info");
  EXPECT_EQ(items[4]["target"].dump(),
            R"({"type":"run","id":"20260308-110000-0002","issue":")" + managedIssue.identifier + "\"}");
  // The key must be present with a null value. The list is const, and reading a missing key of a
  // const JSON object is undefined.
  EXPECT_EQ(items[6]["issue"], nullptr);
  EXPECT_EQ(items[7]["extra"]["hard"], true);
  EXPECT_EQ(items[7]["project"], "Alpha");
  const auto& idle = items[9]["extra"];
  EXPECT_EQ(idle["idle_minutes"], 90);
  EXPECT_EQ(idle["per_hour_yuan"], 0.8);
  EXPECT_DOUBLE_EQ(idle["wasted_yuan"].get<double>(), 1.2);
  EXPECT_EQ(idle["unpulled_runs"], 1);
  EXPECT_EQ(idle["unpulled"][0]["files"], 3);
  EXPECT_EQ(items[10]["extra"]["body"], "");
  EXPECT_EQ(items[11]["severity"], "info");
}

TEST_F(HomeTest, CrashLineFollowsItsLog) {
  const std::string dir = RunDir("20260308-100000-0001");
  PutRun("20260308-100000-0001", "lost", {{"dir", dir}});
  // Returns the error line of the first item, or null when it has none. Each call builds a new
  // answer, so a line remembered for too long would show.
  auto crash = [&]() -> nlohmann::ordered_json {
    base::Result<waitingAnswer> a = Home().handleWaiting(ctx, Owner(), {});
    if (!a || Items(*a).empty()) return "no answer";
    return Items(*a)[0]["extra"].value("error", nlohmann::ordered_json(nullptr));
  };
  EXPECT_EQ(crash(), nullptr);  // no log yet
  std::ofstream(dir + "/output.log") << "step 1\nboom 1\n";
  EXPECT_EQ(crash(), "boom 1");
  std::ofstream(dir + "/output.log", std::ios::app) << "boom 2\n";
  EXPECT_EQ(crash(), "boom 2");
  // A pull replaces the log by rename with one of the same size.
  std::ofstream(dir + "/output.new") << "step 1\nboom 3\nboom 4\n";
  // The appended log and its replacement are both 21 bytes: three lines of seven. Size alone
  // cannot tell them apart, so a reader that checked nothing else would go on reporting "boom 2".
  ASSERT_EQ(std::rename((dir + "/output.new").c_str(), (dir + "/output.log").c_str()), 0);
  EXPECT_EQ(crash(), "boom 4");
}

// The runs of the last answer are kept and remade only from rows that changed: a changed row, a
// seen mark, the passing of time and a folder swapped for a link all show in the next answer.
TEST_F(HomeTest, WaitingRunsFollowTheirRowsBetweenAnswers) {
  const std::string dir = RunDir("20260308-100000-0001");
  std::ofstream(dir + "/output.log") << "boom\n";
  PutRun("20260308-100000-0001", "finished", {{"success", true}, {"dir", dir}});
  PutRun("20260308-110000-0002", "finished", {});
  PutRun("20260308-120000-0003", "running", {});
  auto answer = [&] {
    std::vector<std::string> out;
    base::Result<waitingAnswer> a = Home().handleWaiting(ctx, Owner(), {});
    if (!a) return std::vector<std::string>{a.error().message()};
    for (const auto& it : Items(*a)) {
      out.push_back(it["key"].get<std::string>() + " " + it["kind"].get<std::string>() + " " +
                    it["extra"].value("error", "-"));
    }
    return out;
  };
  // The log of the first run already ends in "boom", but a successful run carries no error line.
  // The running one is not waiting yet.
  EXPECT_THAT(answer(), ElementsAre("run:20260308-110000-0002 run_done -", "run:20260308-100000-0001 run_done -"));

  PutRun("20260308-100000-0001", "finished", {{"success", false}, {"dir", dir}});
  PutRun("20260308-120000-0003", "lost", {});
  EXPECT_THAT(answer(), ElementsAre("run:20260308-120000-0003 run_failed -", "run:20260308-100000-0001 run_failed boom",
                                    "run:20260308-110000-0002 run_done -"));

  ASSERT_TRUE(Home().handleSeen(ctx, Owner(), {.run_ids = {"20260308-120000-0003"}}).has_value());
  // The folder becomes a link to a folder outside the team root holding a log of its own.
  const std::string away = tmp.path() + "/away";
  std::filesystem::create_directories(away);
  std::ofstream(away + "/output.log") << "secret\n";
  // A link cannot be created where the folder still stands, so the folder goes first. The run's
  // row does not change, so the swap has to be noticed from the disk.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory_symlink(away, dir);
  // The run stays in the list as failed, but the text behind the link must not appear. The run
  // marked as seen has gone.
  EXPECT_THAT(answer(), ElementsAre("run:20260308-100000-0001 run_failed -", "run:20260308-110000-0002 run_done -"));

  // The clock starts at noon on 10 March and a run here ends a minute after the time in its id.
  // The run of 11:00 on 8 March thus ended 48 hours and 59 minutes earlier, and 336 hours are full
  // at 287h 1min. The other ended an hour before it and is already out.
  clk.Set(now + 287h + 1min);  // 336 hours after the later end: that run still counts
  EXPECT_THAT(answer(), ElementsAre("run:20260308-110000-0002 run_done -"));
  clk.Set(now + 287h + 2min);
  EXPECT_THAT(answer(), ElementsAre());
}

TEST_F(HomeTest, SourcesFailAndSwitchOffOnTheirOwn) {
  PutRun("20260308-100000-0001", "finished", {});
  fake.PutRow("lineage", {{"issue_id", "e1"}, {"project_id", elsewhere.id}, {"kind", "experiment"},
                          {"state", "running"}, {"card", {{"id", "c1"}, {"state", "ready"}}}}, "issue_id");
  // The fault applies once, so the tree of one project fails and the next is read as usual.
  fake.SetFault("GET /api/dovrel/lineage/tree", {.status = 500, .body = "{}", .times = 1});  // Alpha's tree fails
  base::Result<waitingAnswer> a = Home(/*withSessions=*/false, /*withGpu=*/false).handleWaiting(ctx, Owner(), {});
  ASSERT_TRUE(a.has_value());
  // A source that was not set up says "off" and one that failed in part says "error". Neither
  // keeps the others from answering.
  EXPECT_EQ(base::MarshalJSON(a->sources).value(),
            R"({"sessions":"off","runs":"ok","gpu":"off","cards":"error","inbox":"ok"})");
  ASSERT_EQ(Items(*a).size(), 2u);
  EXPECT_EQ(Items(*a)[1]["key"], "card:c1");  // the other project's card is still listed
  EXPECT_EQ(Lines("home: lineage tree unreadable").size(), 1u);

  fake.SetFault("GET /api/dovrel/internal/runs", {.status = 500, .body = "{}"});
  // With nullptr as the second argument the answer covers only sessions, runs and gpu; cards and
  // inbox are left out of the sources altogether instead of being reported as off.
  auto [items, sources] = Home().waiting(ctx, nullptr);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(base::MarshalJSON(sources).value(), R"({"sessions":"ok","runs":"error","gpu":"ok"})");
}

TEST_F(HomeTest, CardChangesAndRunResultsAreAttachedAndCached) {
  PutCardExp("e1", "", At(now - 1min));
  // The count is 4 although three changes are listed, so the answer must pass the count on as
  // given and not derive it from the list.
  lineage.changes["c-e1"] = {.count = 4, .items = {{"lr", "changed"}, {"seed", "added"}, {"data", "removed"}}};
  // Eleven finished runs with issues: only the ten newest can carry a result.
  fake.PutRow("lineage", {{"issue_id", "t1"}, {"project_id", alpha.id}, {"kind", "thread"}}, "issue_id");
  fake.PutRow("lineage", {{"issue_id", managedIssue.id}, {"project_id", alpha.id}, {"kind", "experiment"},
                          {"thread_issue_id", "t1"}}, "issue_id");
  for (int i = 0; i < 11; ++i) {
    PutRun(fmt::format("20260310-10{:02d}00-0001", i), "finished",
           {{"issue_id", managedIssue.id}, {"issue_identifier", managedIssue.identifier}});
  }
  // JSON has no infinity, so the spread has to come out as null without spoiling the rest of the
  // result.
  nlohmann::ordered_json result = {{"metric", "val/acc"}, {"value", 0.9}, {"spread", INFINITY}};
  // The first result belongs to another issue and must be passed over. The second has the id in
  // capitals, so the match must ignore case.
  lineage.results["t1"] = {{.issueID = "other", .hasValue = true, .result = {{"metric", "x"}}},
                           {.issueID = base::ToUpper(managedIssue.id), .hasValue = true, .result = result}};

  base::Result<waitingAnswer> a = Home().handleWaiting(ctx, Owner(), {});
  ASSERT_TRUE(a.has_value());
  const nlohmann::ordered_json items = Items(*a);
  ASSERT_EQ(items.size(), 12u);
  for (size_t i = 0; i < 11; ++i) {
    // Runs come newest first, so indexes 0 to 9 are the ten newest and index 10, the oldest, has
    // no result. Index 11 is the card.
    EXPECT_EQ(items[i]["extra"].contains("result"), i < 10) << i;
  }
  EXPECT_EQ(base::MarshalJSON(items[0]["extra"]["result"]).value(),
            R"({"metric":"val/acc","value":0.9,"spread":null})");
  EXPECT_EQ(items[11]["extra"]["changes"].dump(),
            R"({"count":4,"items":[{"label":"lr","diff":"changed"},{"label":"seed","diff":"added"},)"
            R"({"label":"data","diff":"removed"}]})");
  EXPECT_EQ(lineage.asked, 1);  // one thread for all ten runs

  // Card changes are asked again after a minute, thread ids after five.
  const size_t lineageAsks = fake.RequestsTo("GET /api/dovrel/lineage/issues/{ref}").size();
  clk.Set(now + 59s);
  ASSERT_TRUE(Home().handleWaiting(ctx, Owner(), {}).has_value());
  // The second answer, 59 seconds on, must still use the remembered comparison. At 61 seconds it
  // is made again, while the number of thread lookups stays the same until five minutes have
  // passed.
  EXPECT_EQ(lineage.compared, 1);
  clk.Set(now + 61s);
  ASSERT_TRUE(Home().handleWaiting(ctx, Owner(), {}).has_value());
  EXPECT_EQ(lineage.compared, 2);
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/lineage/issues/{ref}").size(), lineageAsks);
  clk.Set(now + 5min + 1s);
  ASSERT_TRUE(Home().handleWaiting(ctx, Owner(), {}).has_value());
  EXPECT_GT(fake.RequestsTo("GET /api/dovrel/lineage/issues/{ref}").size(), lineageAsks);
}

// The notifier's pushes as the platform received them.
class NotifierTest : public homeTest {
 protected:
  // Returns the pushes since the previous call and forgets them, so every check sees only what its
  // own passes sent. A push that the platform refused is included too, since requests are recorded
  // whatever the reply.
  std::vector<nlohmann::ordered_json> Pushes() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : fake.RequestsTo("POST /api/dovrel/internal/inbox")) {
      out.push_back(nlohmann::ordered_json::parse(r.body));
    }
    fake.ClearRequests();
    return out;
  }
  // Reads the file through a new set, so it shows what a restarted notifier would find and not
  // what the running one holds in memory.
  std::vector<std::string> Notified() { return timeSet(root + "/var/home/notified.json", 0).Keys(); }
  void Failed(const std::string& id) { PutRun(id, "finished", {{"success", false}}); }
  // Moves the clock on from where it stands, so the delays of successive passes add up. Without an
  // argument the pass runs at the present time.
  void Pass(base::Duration later = {}) {
    clk.Set(clk.Now() + later);
    Home().notifyOnce(ctx);
  }
};

TEST_F(NotifierTest, FirstPassRecordsThenEachNewThingIsPushedOnce) {
  for (const char* id : {"20260310-100000-0001", "20260310-100000-0002", "20260310-100000-0003"}) Failed(id);
  // No notified.json exists yet, so this pass only records the three failures. Otherwise the first
  // start would push everything that had been waiting for days.
  Pass();
  EXPECT_TRUE(Pushes().empty());
  EXPECT_EQ(Notified().size(), 3u);

  Failed("20260310-110000-0004");
  Pass(15s);
  std::vector<nlohmann::ordered_json> p = Pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["title"], "运行失败：run 20260310-110000-0004");
  EXPECT_EQ(p[0]["type"], "dovrel_waiting");
  EXPECT_EQ(p[0]["severity"], "attention");
  EXPECT_EQ(p[0]["read"], true);
  EXPECT_EQ(p[0]["workspace_id"], ws.id);
  EXPECT_EQ(p[0]["details"].dump(),
            R"({"key":"run:20260310-110000-0004","kind":"run_failed","target":{"type":"run","id":"20260310-110000-0004"}})");
  Pass(15s);
  EXPECT_TRUE(Pushes().empty());  // pushed once

  // A burst folds: three failures go one by one, four as one item; two finished runs as one.
  for (int i = 0; i < 4; ++i) Failed(fmt::format("20260310-12000{}-000a", i));
  PutRun("20260310-130000-000b", "finished", {});
  PutRun("20260310-130001-000b", "finished", {});
  Pass(15s);
  p = Pushes();
  // Six new runs produce two pushes: one for the four failures and one for the two that finished.
  // The body names the three newest failures, while the details list all four keys.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["title"], "4 个运行失败了");
  EXPECT_EQ(p[0]["body"], "run 20260310-120003-000a、run 20260310-120002-000a、run 20260310-120001-000a 等");
  EXPECT_EQ(p[0]["details"]["count"], 4);
  EXPECT_EQ(p[0]["details"]["keys"].size(), 4u);
  EXPECT_EQ(p[1]["title"], "2 个运行跑完了");

  // A run marked seen stops waiting and leaves the set; not while the run index is unreadable.
  ASSERT_TRUE(Home().handleSeen(ctx, Owner(), {.run_ids = {"20260310-100000-0001"}}).has_value());
  // With the index unreadable the run is missing from the list for the wrong reason. Dropping its
  // key now would do the same to every other run, and all of them would be pushed again once the
  // index is back.
  fake.SetFault("GET /api/dovrel/internal/runs", {.status = 500, .body = "{}"});
  Pass(15s);
  EXPECT_THAT(Notified(), ::testing::Contains("run:20260310-100000-0001"));
  fake.ClearFaults();
  Pass(15s);
  EXPECT_THAT(Notified(), ::testing::Not(::testing::Contains("run:20260310-100000-0001")));
  // Three recorded at first, one pushed alone, four failures and two finished runs make ten; the
  // one marked as seen has left.
  EXPECT_EQ(Notified().size(), 9u);
  EXPECT_TRUE(Pushes().empty());
}

TEST_F(NotifierTest, FailedPushWaitsFiveMinutes) {
  // The empty file this pass writes ends the silent first pass. Without it the four failures below
  // would be recorded and not pushed.
  Pass();  // nothing waits: records an empty set
  EXPECT_EQ(base::ReadRegularFile(root + "/var/home/notified.json").value_or(""), "{}");
  for (int i = 0; i < 4; ++i) Failed(fmt::format("20260310-12000{}-000a", i));
  fake.SetFault("POST /api/dovrel/internal/inbox", {.status = 500, .body = "{}"});
  Pass();
  EXPECT_EQ(Pushes().size(), 1u);
  EXPECT_EQ(Lines("home: push failed").size(), 1u);
  // The platform works again from here on, so the silence that follows comes from the waiting time
  // alone.
  fake.ClearFaults();
  Pass(1min);
  // One minute and 3:59 make 4:59 since the failure, still a second short. The next pass reaches
  // exactly five minutes, at which the push is allowed.
  Pass(3min + 59s);
  EXPECT_TRUE(Pushes().empty());  // fold:run_failed waits
  Pass(1s);
  std::vector<nlohmann::ordered_json> p = Pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["title"], "4 个运行失败了");
  Pass(15s);
  EXPECT_TRUE(Pushes().empty());
}

TEST_F(NotifierTest, ManyWaitingThingsAreNeverPushedAgain) {
  // More than the set keeps: the things that still wait must not fall out and look new.
  for (int i = 0; i < 600; ++i) PutRun(fmt::format("20260310-{:02d}{:02d}{:02d}-0001", i / 3600, i / 60 % 60, i % 60), "finished", {});
  Pass();
  EXPECT_EQ(Notified().size(), 600u);
  // A key trimmed for the limit would look new on the next pass and be pushed although its run had
  // been waiting all along. Ten passes give such a loss time to show.
  for (int pass = 0; pass < 10; ++pass) Pass(15s);
  EXPECT_TRUE(Pushes().empty());
  EXPECT_EQ(Notified().size(), 600u);
}

TEST_F(NotifierTest, LoopRunsAtOnceAndStopsWithItsContext) {
  base::Context loops = base::Context::Background().WithCancel();
  waitFunc wait = Home().startLoop(loops);
  // The loop works on another thread, so the test polls. The file appears once the first pass has
  // saved, and the clock is not moved, so that pass cannot have waited for an interval.
  EXPECT_TRUE(base::Eventually([&] { return base::Stat(root + "/var/home/notified.json").has_value(); }));
  loops.Cancel();
  // Returns when the loop has ended. Checking the log before this would race with the line it
  // writes on its way out.
  wait();
  EXPECT_EQ(Lines("job stopped").size(), 1u);
  EXPECT_THAT(Lines("job stopped")[0], HasSubstr("job=home-notify"));
}

// The running view over run folders whose files the tests write and date.
class RunningTest : public homeTest {
 protected:
  // Writes a run file and dates it.
  static void Write(const std::string& path, const std::string& text, base::Time mtime) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is dated. A stream still open could write later and set the time back to the
    // present.
    std::ofstream(path) << text;
    SetTime(path, mtime);
  }
  static void SetTime(const std::string& path, base::Time mtime) {
    // Splits a count of nanoseconds since 1970 into seconds and a remainder. That holds for times
    // from 1970 on; an earlier one would give a negative remainder, which utimensat refuses.
    const int64_t ns = mtime.time_since_epoch().count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // Builds one metrics line for each step, both ends included, with half the step as the value:
  // steps 1 and 2 give 0.5 and 1.0.
  static std::string Rows(const std::string& name, const std::string& split, int from, int to) {
    std::string out;
    for (int s = from; s <= to; ++s) {
      out += fmt::format(R"({{"step":{},"name":"{}","value":{},"split":"{}"}})", s, name, s * 0.5, split) + "\n";
    }
    return out;
  }
};

TEST_F(RunningTest, ProgressEstimateCostCurveAndWarnings) {
  const std::string a = RunDir("20260310-115000-000a");
  Write(a + "/metrics.jsonl", Rows("loss", "train", 249, 250) + Rows("acc", "val", 1, 2) + Rows("acc", "test", 1, 1),
        now - 11min);
  // A total of 1000.5 is no whole number of steps, so max_steps is used instead. Step 250 of 1000
  // is a quarter; it took 600 seconds, so the other three quarters are estimated at 1800.
  Write(a + "/params.json", R"({"total_steps": 1000.5, "max_steps": 1000})", now);
  Write(a + "/anomalies.jsonl", R"({"step":7,"name":"loss","split":"train","value":"nan"})" "\n", now - 1min);
  PutRun("20260310-115000-000a", "running",
         {{"dir", a}, {"stalled", true}, {"issue_identifier", managedIssue.identifier}, {"started_at", At(now - 600s)}});
  // Two hours at 2.5 yuan an hour, from a price of 2500, make the 5.0 yuan expected below. The run
  // on the local machine has null as its cost.
  PutRun("20260310-100000-000b", "starting", {{"mode", "remote"}, {"instance_id", "m1"}, {"instance_name", "box"},
                                              {"started_at", At(now - 7200s)}, {"dir", RunDir("20260310-100000-000b")}});
  PutMachine("m1", {{"payg_price", 2500}});
  PutRun("20260310-100000-000c", "running", {{"smoke", true}});
  PutRun("20260310-100000-000d", "running", {{"dir", root + "/projects/alpha/outputs/../outputs/20260310-100000-000d"}});
  // A run folder that is a link out of the team root is not read either.
  const std::string outside = tmp.path() + "/outside";
  std::filesystem::create_directories(outside);
  // The folder behind the link holds real metrics, so the missing progress below can be due only
  // to the link being refused.
  Write(outside + "/metrics.jsonl", Rows("loss", "", 1, 1), now);
  std::filesystem::create_directory_symlink(outside, root + "/projects/alpha/outputs/20260310-100000-000e");
  PutRun("20260310-100000-000e", "running", {{"dir", root + "/projects/alpha/outputs/20260310-100000-000e"}});

  base::Result<runningAnswer> r = Home().handleRunning(ctx, Owner(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Five runs were put in and four come back, because the smoke run is left out.
  ASSERT_EQ(r->runs.size(), 4u);
  const auto& run = r->runs[0];
  EXPECT_EQ(run["issue"]["title"], managedIssue.title);
  EXPECT_EQ(run["elapsed_seconds"], 600);
  EXPECT_EQ(run["progress"].dump(), R"({"step":250,"total":1000,"fraction":0.25})");
  EXPECT_EQ(run["eta_seconds"], 1800);
  EXPECT_EQ(run["metric"]["name"], "acc");  // no north star: a validation split first
  EXPECT_EQ(run["metric"]["split"], "val");
  EXPECT_EQ(run["metric"]["points"].dump(), "[[1,0.5],[2,1.0]]");
  ASSERT_EQ(run["anomalies"].size(), 3u);
  EXPECT_EQ(run["anomalies"][0]["kind"], "nan");
  EXPECT_EQ(run["anomalies"][0]["name"], "train/loss");
  EXPECT_EQ(run["anomalies"][0]["value"], "nan");
  EXPECT_EQ(run["anomalies"][1]["kind"], "silent");
  EXPECT_EQ(run["anomalies"][1]["minutes"], 11);
  EXPECT_EQ(run["anomalies"][2]["kind"], "heartbeat");
  EXPECT_EQ(run["cost"], nullptr);

  const auto& remote = r->runs[1];
  EXPECT_EQ(remote["progress"], nullptr);
  EXPECT_EQ(remote["eta_seconds"], nullptr);
  EXPECT_EQ(remote["metric"], nullptr);
  EXPECT_EQ(remote["issue"], nullptr);
  EXPECT_EQ(remote["cost"].dump(), R"({"yuan":5.0,"per_hour_yuan":2.5,"instance":"box"})");
  EXPECT_EQ(remote["anomalies"].dump(), "[]");
  EXPECT_EQ(r->runs[2]["progress"], nullptr);  // an unclean folder is not read
  EXPECT_EQ(r->runs[3]["progress"], nullptr);
  EXPECT_EQ(base::MarshalJSON(r->sources).value(), R"({"runs":"ok","sessions":"ok"})");
}

TEST_F(RunningTest, NorthStarSilenceThresholdAndWorkingSessions) {
  // The metric name carries its split before the slash. The run must therefore show the loss of
  // the train split, although the acc curve comes first in the file and has a validation split,
  // which would win without this setting.
  fake.PutRow("lineage", {{"issue_id", "t1"}, {"project_id", alpha.id}, {"kind", "thread"},
                          {"metric_name", "train/loss"}, {"metric_goal", "min"}}, "issue_id");
  fake.PutRow("lineage", {{"issue_id", managedIssue.id}, {"project_id", alpha.id}, {"kind", "experiment"},
                          {"thread_issue_id", "t1"}}, "issue_id");
  const std::string a = RunDir("20260310-115000-000a");
  Write(a + "/metrics.jsonl", Rows("acc", "val", 1, 3) + Rows("loss", "train", 1, 3), now - 10min);
  PutRun("20260310-115000-000a", "running", {{"dir", a}, {"issue_id", managedIssue.id}});
  states.m["w1"] = {.OwnerID = owner.id, .State = "working", .Since = now - 2h};
  states.m["w2"] = {.OwnerID = owner.id, .State = "working", .Since = now - 3h};
  states.m["w3"] = {.OwnerID = member.id, .State = "working", .Since = now - 4h};
  states.m["b1"] = {.OwnerID = owner.id, .State = "blocked", .Since = now - 4h};
  for (const char* id : {"w1", "w2", "w3", "b1"}) PutSession(id);

  base::Result<runningAnswer> r = Home().handleRunning(ctx, Owner(), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->runs[0]["metric"]["name"], "loss");
  EXPECT_EQ(r->runs[0]["metric"]["goal"], "min");
  EXPECT_EQ(r->runs[0]["metric"]["last"], 1.5);
  EXPECT_EQ(r->runs[0]["anomalies"].dump(), "[]");  // exactly the threshold: not silent yet
  // There is no params.json, so the total is 0 and no time left can be estimated; the field is
  // then null.
  EXPECT_EQ(r->runs[0]["progress"]["total"], 0);
  EXPECT_EQ(r->runs[0]["eta_seconds"], nullptr);
  // Only the owner's working sessions count, the one at work longest first: w2 for three hours,
  // then w1 for two.
  ASSERT_EQ(r->sessions.size(), 2u);
  EXPECT_EQ(r->sessions[0]["id"], "w2");
  EXPECT_EQ(r->sessions[1]["id"], "w1");
  EXPECT_EQ(r->sessions[0]["issue"]["identifier"], managedIssue.identifier);

  fake.SetFault("GET /api/dovrel/internal/runs", {.status = 502, .body = "{}"});
  r = Home(/*withSessions=*/false).handleRunning(ctx, Owner(), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::MarshalJSON(r->sources).value(), R"({"runs":"error","sessions":"off"})");
  // A failed source still leaves an empty list in the answer, not null.
  EXPECT_EQ(r->runs.dump(), "[]");
}

TEST_F(RunningTest, LooksReadOnlyWhatChanged) {
  const std::string a = RunDir("20260310-115000-000a");
  const base::Time t = now - 1min;
  Write(a + "/metrics.jsonl", Rows("loss", "", 1, 2), t);
  looksCache looks;
  EXPECT_EQ(looks.get(a, std::nullopt, now).LastStep, 2);
  std::ofstream(a + "/metrics.jsonl", std::ios::app) << Rows("loss", "", 3, 3);
  // Dated explicitly, because the appended file would otherwise carry the real time of the test
  // run. A later date and a larger size both tell the cache to read on.
  SetTime(a + "/metrics.jsonl", t + 1s);
  runLook l = looks.get(a, std::nullopt, now);
  EXPECT_EQ(l.LastStep, 3);
  EXPECT_EQ((*l.Curve)["points"].dump(), "[[1,0.5],[2,1.0],[3,1.5]]");
  // A change of content that keeps size and time is invisible: proof that nothing was read.
  Write(a + "/metrics.jsonl", Rows("loss", "", 7, 9), t + 1s);
  EXPECT_EQ(looks.get(a, std::nullopt, now).LastStep, 3);

  // The 65th run drops the one asked least recently; asked again, it is read from the start.
  for (int i = 0; i < 64; ++i) {
    const std::string d = RunDir(fmt::format("20260310-1200{:02d}-0001", i));
    (void)looks.get(d, std::nullopt, now + std::chrono::seconds(i + 1));
  }
  EXPECT_EQ(looks.size(), 64u);
  EXPECT_EQ(looks.get(a, std::nullopt, now + 1h).LastStep, 9);  // 7, 8, 9 read afresh
  // The curve starts at step 7. If anything of the dropped entry had survived, the old points for
  // steps 1 to 3 would still be in front.
  EXPECT_EQ((*looks.get(a, std::nullopt, now + 1h).Curve)["points"].dump(), "[[7,3.5],[8,4.0],[9,4.5]]");
}

}  // namespace
}  // namespace dovrel::dovreld::results
