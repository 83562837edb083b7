// Golden wire shapes of the shared records: what goes out, and what comes back in.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "research/internal/dovrelapi/data.h"
#include "research/internal/dovrelapi/gpu.h"
#include "research/internal/dovrelapi/lineage.h"
#include "base/record.h"
#include "research/internal/dovrelapi/remote.h"
#include "research/internal/dovrelapi/run.h"
#include "research/internal/dovrelapi/run_index.h"
#include "research/internal/dovrelapi/session.h"

namespace dovrel::dovrelapi {
namespace {

// Gives the exact wire text of a record: WriteRecord builds the JSON value and MarshalJSON prints
// it. The tests compare text and not parsed JSON, so member order and the difference between an
// absent member, null and a zero value are all part of what they pin.
template <typename T>
std::string Enc(const T& rec) {
  return *base::MarshalJSON(base::WriteRecord(rec));
}

// The way back: parses the text, then fills a T from it. It uses EXPECT because gtest's ASSERT
// macros need a function that returns void. When the record can't be read, the failure is noted
// with the text and a default T is returned, so the checks after the call still run.
template <typename T>
T Dec(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  auto r = base::ReadRecord<T>(*j);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : T{};
}

// Pins which members go out. An optional that was never set leaves no trace in a patch, while many
// plain members of a request are sent even when empty, because the peer sees them as part of the
// shape.
TEST(RecordShapes, RequestsAndPatchesSendOnlyWhatTheyMust) {
  // running_since has three states: not set (left out), nullptr (sent as null, which clears it)
  // and a time. This record covers the null state, `zeros` leaves the member unset, and `since`
  // sets a time.
  GpuInstancePatch clear;
  clear.running_since = nullptr;
  // Members set to their zero value must still go out, since "set to empty" is a change and "not
  // set" is not. An encoder that skipped empty values would turn this patch into {}.
  GpuInstancePatch zeros;
  zeros.note = "";
  zeros.ssh_port = 0;
  zeros.platform_checked = false;
  zeros.gpus = std::vector<std::string>{};
  GpuInstancePatch since;
  // The fraction and the offset must survive: the table expects 2025-03-01T08:00:00.25+08:00
  // again, not a time moved to UTC or padded with zeros.
  since.running_since = RunningSinceAt(*base::ParseRFC3339("2025-03-01T08:00:00.25+08:00"));
  since.image_id = "img-1";
  CardPatch card;
  // An empty object counts as given, so it goes out as {} and not as null or nothing. The same
  // holds for the false in the next line.
  card.problems = nlohmann::ordered_json::object();
  card.stale_noticed = false;
  PullRunRequest pull;
  // The locator is a nested struct here but not on the wire: its members are written at the top
  // level beside include, giving {"issue":"DEV-3","include":["*.pt"]}.
  pull.locator.issue = "DEV-3";
  pull.include = {"*.pt"};
  CreateExperimentRequest exp;
  // Filled by position, so the order of the plan's fields matters: t1 is thread_issue_id, main is
  // from_issue_id, lr is slug and fork is op. These come out at the top level ahead of issue_id.
  exp.plan = {"t1", "main", "lr", "fork"};
  exp.issue_id = "e1";
  // Member, issue and read are not set and must be missing from the text, but details is written
  // as {} although it isn't set here either.
  InboxRequest notice{.workspace_id = "w", .type = "card_stale", .severity = "info", .title = "t", .body = "b"};
  PublishRegisterRequest reg;
  // The slug is the one value set; the other listed members still go out as empty strings and
  // zeros, while the agent is left out.
  reg.workspace_slug = "dev";

  struct Case {
    const char* name;
    std::string got, want;
  };
  // Each row holds a name, the encoded text and the exact text wanted. Note the pairs that differ
  // by one value: an exit frame with status 0 sends "status":0, one with no status leaves it out,
  // yet a summary frame drops the counts that are zero. A session patch sends touch alone, while a
  // new session sends an unset work_copy_id as null.
  const Case cases[] = {
      {"session patch: touch only", Enc(SessionPatch{.touch = true}), R"({"touch":true})"},
      {"session without work copy",
       Enc(CreateSessionRequest{.workspace_id = "w", .issue_id = "i", .start_dir = "/x"}),
       R"({"workspace_id":"w","issue_id":"i","project":"","subproject":"","member_user_id":"",)"
       R"("member_name":"","work_copy_id":null,"start_dir":"/x","claude_session_id":""})"},
      {"activity without tool", Enc(SessionActivity{"busy", "PreToolUse"}),
       R"({"state":"busy","hook_event_name":"PreToolUse"})"},
      {"lease patch", Enc(GpuLeasePatch{.state = "closed", .idle_minutes = 0}), R"({"state":"closed","idle_minutes":0})"},
      {"machine patch clearing running_since", Enc(clear), R"({"running_since":null})"},
      {"machine patch given zero values", Enc(zeros),
       R"({"platform_checked":false,"ssh_port":0,"gpus":[],"note":""})"},
      {"machine patch with a time and an image", Enc(since),
       R"({"running_since":"2025-03-01T08:00:00.25+08:00","image_id":"img-1"})"},
      {"image patch", Enc(GpuImagePatch{.ready = true}), R"({"ready":true})"},
      {"inbox without member, issue and read", Enc(notice),
       R"({"workspace_id":"w","type":"card_stale","severity":"info","title":"t","body":"b","details":{}})"},
      {"data push patch", Enc(DataPushPatch{.error = "", .finished = true}), R"({"error":"","finished":true})"},
      {"data push request", Enc(DataPushRequest{.cwd = "/c"}),
       R"({"cwd":"/c","paths":[],"session_id":"","task_id":"","dry_run":false})"},
      {"publish registration without agent", Enc(reg),
       R"({"workspace_slug":"dev","workspace_id":"","work_copy_id":"","issue_id":"","issue_identifier":"",)"
       R"("requester_user_id":"","requester_name":"","project":"","subproject":"","owner_name":"","dir_name":"",)"
       R"("repo_dir":"","rel_path":"","kind":"","size":0,"nfiles":0})"},
      {"publish patch without result", Enc(PublishPatch{"failed", "x", std::nullopt}),
       R"({"status":"failed","message":"x"})"},
      {"new issue", Enc(NewIssue{.title = "T", .project_id = "p"}), R"({"title":"T","project_id":"p"})"},
      {"lineage patch", Enc(LineagePatch{.to = "paused"}), R"({"to":"paused"})"},
      {"experiment: plan members first", Enc(exp),
       R"({"thread_issue_id":"t1","from_issue_id":"main","slug":"lr","op":"fork","issue_id":"e1",)"
       R"("decision_path":"","branch":"","code_sha":"","plan_path":"","plan_docs_sha":"","plan_snapshot":"","intent":""})"},
      {"card patch given an empty object", Enc(card), R"({"problems":{},"stale_noticed":false})"},
      {"card put without problems", Enc(PutCardRequest{.issue_id = "i"}),
       R"({"issue_id":"i","sha":"","dir":"","state":"","problems":null})"},
      {"run start without extras",
       Enc(CreateRunRequest{.cwd = "/w", .argv = {"python", "t.py"}, .name = "n", .session_id = "s"}),
       R"({"cwd":"/w","argv":["python","t.py"],"name":"n","env":{},"session_id":"s"})"},
      {"pull: locator members at the top", Enc(pull), R"({"issue":"DEV-3","include":["*.pt"]})"},
      {"stop with nothing", Enc(RunLocator{}), "{}"},
      {"remote request without extras", Enc(RemoteRequest{.cwd = "/w", .argv = {"ls"}, .timeout_seconds = 60}),
       R"({"cwd":"/w","argv":["ls"],"session_id":"","task_id":"","timeout_seconds":60,"cols":0,"rows":0,"sync":false})"},
      {"ping frame", Enc(RemoteFrame{.type = "ping"}), R"({"type":"ping"})"},
      {"exit 0 is sent", Enc(RemoteFrame{.type = "exit", .status = 0}), R"({"type":"exit","status":0})"},
      {"exit without status", Enc(RemoteFrame{.type = "exit"}), R"({"type":"exit"})"},
      {"output bytes in Base64", Enc(RemoteFrame{.type = "output", .data = {'a', 'b', 0xff}}),
       R"({"type":"output","data":"YWL/"})"},
      {"summary leaves out zero counts", Enc(RemoteFrame{.type = "summary", .pushed = 2, .bytes = 10}),
       R"({"type":"summary","pushed":2,"bytes":10})"},
      {"error frame", Enc(RemoteFrame{.type = "error", .error = Error{"gpu_busy", "忙", {}}}),
       R"({"type":"error","error":{"code":"gpu_busy","message":"忙"}})"},
      {"unmanaged placement", Enc(Placement{.reason = "not_managed", .message = "m", .owner = "o"}),
       R"({"managed":false,"reason":"not_managed","message":"m","owner":"o","agent":"",)"
       R"("issue":{"id":"","identifier":"","title":""},"project":"","subproject":""})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every row that differs, each
  // under its name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Most rows here are decoded, encoded and compared with the same text, so a member lost in either
// direction shows up. For that the literals must list members in the encoder's order and use its
// spelling; a new member has to be added at its right place.
TEST(RecordShapes, RecordsReadBackAsTheyCame) {
  // Full rows with every kind of member; null and absent optionals stay null.
  const std::string session =
      R"({"id":"s1","workspace_id":"w","issue_id":"i","issue_identifier":"DEV-1","issue_title":"T",)"
      R"("project":"demo","subproject":"","member_user_id":"u","member_name":"olga","work_copy_id":null,)"
      R"("work_copy_dir_name":"","work_copy_branch":"","start_dir":"/d","status":"ended","ended_reason":"exited",)"
      R"("claude_session_ids":["a","b"],"claude_session_id":"b","created_at":"2025-01-02T03:04:05+08:00",)"
      R"("last_active_at":null,"ended_at":"2025-01-02T04:00:00Z","updated_at":null})";
  // The state is idle, not active, so that the last line of this test can show that an idle lease
  // still counts as open.
  const std::string lease =
      R"({"id":"l","workspace_id":"w","instance_id":"m","holder":"session:s1","member_user_id":"u",)"
      R"("member_name":"olga","agent_id":null,"agent_name":"","project":"demo","subproject":"",)"
      R"("work_copy_id":"wc","issue_identifier":"DEV-1","state":"idle","idle_minutes":30,)"
      R"("started_at":"2025-01-01T00:00:00Z","last_active_at":null,"closed_at":null,"closed_reason":"",)"
      R"("created_at":null,"updated_at":null})";
  // Covers nested objects (card, runs) and a null inside one of them. The times "x" and "y" are no
  // real times, yet they must come back unchanged: this record carries them as plain text.
  const std::string node =
      R"({"issue_id":"e","identifier":"DEV-5","title":"","status":"todo","parent_issue_id":"t",)"
      R"("project_id":"p","kind":"experiment","slug":"lr","state":"running","thread_issue_id":"t",)"
      R"("branch":"exp/lr","code_sha":"c","final_sha":"","plan_path":"plan.md","plan_docs_sha":"d",)"
      R"("plan_snapshot":"# plan","decision_path":"","is_fork":true,"metric_name":"","metric_goal":"",)"
      R"("card_mode":"required","card":{"id":"c1","sha":"c","state":"ready","verified":false},"reason":"",)"
      R"("op":"","intent":"","ai_note":"","runs":{"total":2,"active":1,"succeeded":1,"failed":0,)"
      R"("latest_run_id":"r2","latest_success_run_id":null},"created_at":"x","updated_at":"y","finalized_at":null})";
  // problems is an array here, an object in the card patch above and null in the card put: it is a
  // raw JSON member that takes whatever shape it is given. The card's own members stand at the top
  // level, followed by notes.
  const std::string card =
      R"({"id":"c1","issue_id":"e","sha":"c","dir":"cards/c","state":"ready","problems":[{"line":3}],)"
      R"("probe_summary":null,"verified":true,"verified_at":"z","created_at":"x","updated_at":"y",)"
      R"("notes":[{"id":"n","card_id":"c1","target":"§2","body":"b","author_id":null,"created_at":"x"}]})";
  const std::string item =
      R"({"id":"i","type":"t","severity":"warn","issue_id":null,"title":"T","body":null,"read":false,)"
      R"("archived":false,"created_at":"2025-01-01T00:00:00.5-03:00","details":{"b":[1,2],"a":"<"}})";
  // Only the members given come back; a frame has no empty strings or nulls for the others.
  const std::string frame =
      R"({"type":"instance","name":"kq-a","spec":"4090D-24G","gpu_amount":1,"gpus":["RTX 4090D"],)"
      R"("host":"h","port":22,"created":true})";
  EXPECT_EQ(Enc(Dec<Session>(session)), session);
  EXPECT_EQ(Enc(Dec<GpuLease>(lease)), lease);
  EXPECT_EQ(Enc(Dec<LineageNode>(node)), node);
  EXPECT_EQ(Enc(Dec<CardWithNotes>(card)), card);
  // Raw members keep their values; their object keys come back in ascending order.
  EXPECT_EQ(Enc(Dec<InboxItem>(item)), R"({"id":"i","type":"t","severity":"warn","issue_id":null,"title":"T",)"
                                         R"("body":null,"read":false,"archived":false,)"
                                         R"("created_at":"2025-01-01T00:00:00.5-03:00","details":{"a":"\u003c","b":[1,2]}})");
  EXPECT_EQ(Enc(Dec<RemoteFrame>(frame)), frame);
  // Base64 in reverse: the bytes 61 62 ff (hex) split into the 6-bit values 24, 22, 11 and 63,
  // which spell YWL/. The byte 0xff makes sure that data which isn't valid UTF-8 passes, and the
  // "/" pins the standard alphabet over the URL-safe one.
  EXPECT_EQ(Dec<RemoteFrame>(R"({"type":"output","data":"YWL/"})").data, (std::vector<uint8_t>{'a', 'b', 0xff}));

  // Lists a peer left out or sent as null come back as [].
  EXPECT_EQ(Enc(Dec<GpuInstance>(R"({"id":"m","gpus":null})")).find(R"("gpus":[])") != std::string::npos, true);
  // Searches for one member only, so other members of the image can change without touching this
  // check.
  EXPECT_NE(Enc(Dec<GpuImage>(R"({"id":"g"})")).find(R"("recipe":[])"), std::string::npos);
  EXPECT_EQ(Enc(Dec<ThreadNotes>(R"({"thread_issue_id":"t"})")), R"({"thread_issue_id":"t","notes":[]})");
  EXPECT_FALSE(Dec<GpuLease>(R"({"state":"closed"})").Open());
  // A default lease has no state set, and that must not read as open.
  EXPECT_FALSE(GpuLease{}.Open());
  // A patch read back tells a member given as null from one not given.
  auto patch = Dec<CardPatch>(R"({"problems":null,"verified":true})");
  // ASSERT, because the next line dereferences the optional. The outer optional says whether the
  // member was given; the JSON value inside says whether it was null.
  ASSERT_TRUE(patch.problems.has_value());
  EXPECT_TRUE(patch.problems->is_null());
  EXPECT_FALSE(patch.probe_summary.has_value());
  EXPECT_TRUE(Dec<GpuLease>(lease).Open());
}

// Normalize fills claude_session_id from the end of the list, but only when it is empty: ["a","b"]
// with "" gives "b".
TEST(SessionRecord, NormalizeTakesTheLastClaudeSession) {
  auto two = Dec<Session>(R"({"claude_session_ids":["a","b"],"claude_session_id":""})");
  two.Normalize();
  EXPECT_EQ(two.claude_session_id, "b");
  // An id already set wins, even though "a" is not the last one in the list.
  auto kept = Dec<Session>(R"({"claude_session_ids":["a","b"],"claude_session_id":"a"})");
  kept.Normalize();
  EXPECT_EQ(kept.claude_session_id, "a");
  // With no list there is nothing to take, so the id stays empty, and the list is still written as
  // [].
  auto none = Dec<Session>(R"({"id":"s"})");
  none.Normalize();
  EXPECT_EQ(none.claude_session_id, "");
  EXPECT_NE(Enc(none).find(R"("claude_session_ids":[],"claude_session_id":"")"), std::string::npos);
}

TEST(PublishRecord, ResultIsAnObjectAndDecodes) {
  // A null result and a missing one must end up the same: {} on the wire after Normalize, and a
  // default value from DecodeResult.
  for (const char* text : {R"({"id":"p","result":null})", R"({"id":"p"})"}) {
    auto r = Dec<PublishRequest>(text);
    r.Normalize();
    EXPECT_NE(Enc(r).find(R"("result":{})"), std::string::npos) << text;
    auto res = r.DecodeResult();
    ASSERT_TRUE(res) << text;
    EXPECT_EQ(res->md5, "");
  }
  // No Normalize call here: a result that is already an object can be decoded straight away.
  auto cached = Dec<PublishRequest>(R"({"result":{"md5":"m","size":5,"nfiles":1,"dvc_text":"outs:","objects":2}})");
  auto res = cached.DecodeResult();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->md5, "m");
  EXPECT_EQ(res->objects, 2);
  // Dec succeeds on this text, since result is kept as raw JSON at that point. The string "big" in
  // the place of a number comes to light only in DecodeResult, which reports an error and not a
  // half-filled value.
  auto bad = Dec<PublishRequest>(R"({"result":{"size":"big"}})").DecodeResult();
  EXPECT_FALSE(bad);
}

// Starting from {}, each member is written out: lists as [], maps as {}, unknown parts such as
// instance and pull as null, and mode as "local". A reader can then rely on each key being
// present.
TEST(RunRecords, AnEmptyManifestNormalisesToItsFullShape) {
  auto m = Dec<Manifest>("{}");
  m.Normalize();
  EXPECT_EQ(Enc(m),
            R"({"run_id":"","name":"","state":"",)"
            R"("initiator":{"member":"","user_id":"","display_name":"","agent_id":"","agent_name":"","agent_display_name":""},)"
            R"("issue":{"id":"","identifier":"","title":""},"project":"","subproject":"",)"
            R"("work_copy":{"id":"","dir_name":"","path":"","branch":""},"session_id":"","task_id":"",)"
            R"("command":{"argv":[],"cwd":""},"repos":[],"main_branches":{},"uses":[],)"
            R"("machine":{"hostname":"","kernel":"","gpus":[],"cuda_visible_devices":""},"unit":"","started_at":"",)"
            R"("pid":0,"finished_at":null,"exit_status":null,"signal":"","packages_file":"","notes":[],"mode":"local",)"
            R"("success":null,"instance":null,"remote":null,"env_setup":null,"env":{},"pull":null,"watch":null})");
  EXPECT_FALSE(m.IsRemote());
  // The comparison is exact: "Remote" with a capital letter is not remote.
  EXPECT_FALSE(Manifest{.mode = "Remote"}.IsRemote());
  EXPECT_TRUE(Manifest{.mode = "remote"}.IsRemote());
}

// Shared by the two tests below, so a change here touches both. Several values are chosen for
// their form: an issue id with a space, a newline and capitals, ids that are no UUIDs ("7 chars",
// "wc", "bad"), an empty session_id, three excluded files and five remote_only entries.
const char* kRemoteManifest =
    R"({"run_id":"20250301-101500-ab12","name":"base","state":"running",)"
    R"("initiator":{"member":"olga","user_id":"U","agent_id":"7 chars","agent_name":"bot"},)"
    R"("issue":{"id":" 0F8FAD5B-D9CB-469F-A165-70867728950E\n","identifier":"DEV-3","title":"t"},)"
    R"("project":"demo","work_copy":{"id":"wc","dir_name":"bot-dev-3"},"session_id":"",)"
    R"("command":{"argv":["python","t.py"],"cwd":"/w"},)"
    R"("repos":[{"dir":".","snapshot":"s1","tag":"run/x","excluded_files":[{"path":"a"},{"path":"b"},{"path":"c"}]},)"
    R"({"dir":"lib","snapshot":"s2"}],)"
    R"("started_at":"2025-03-01T10:15:00+08:00","finished_at":null,"exit_status":null,"mode":"remote",)"
    R"("instance":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"kq-demo-1","spec":"4090D-24G","gpu_amount":2,)"
    R"("lease_id":"bad","holder":"session:s"},)"
    R"("remote":{"dir":"/root/runs/x"},)"
    R"("pull":{"state":"partial","count":4,"last_at":"2025-03-01T11:00:00.5+08:00",)"
    R"("remote_only":[{"path":"1"},{"path":"2"},{"path":"3"},{"path":"4"},{"path":"5"}]},)"
    R"("watch":{"stalled_suspect":true},"smoke":true})";

// RunFromManifest builds the view from the manifest plus a directory and a state given by the
// caller. The empty manifest shows the full shape, with no manifest member because that one is
// optional and not set.
TEST(RunRecords, RunViewOfAManifest) {
  auto local = RunFromManifest(Dec<Manifest>("{}"), "/runs/x", "running");
  EXPECT_EQ(Enc(local),
            R"({"run_id":"","state":"running","name":"","member":"","issue_identifier":"","issue_id":"",)"
            R"("project":"","subproject":"","work_copy_id":"","work_copy_dir":"","dir":"/runs/x","unit":"",)"
            R"("command":{"argv":[],"cwd":""},"repos":[],"started_at":"","finished_at":null,"exit_status":null,)"
            R"("signal":"","notes":[],"mode":"local","success":null,"instance":null,"remote_dir":"","pull":null,)"
            R"("stalled_suspect":false})");

  auto remote = RunFromManifest(Dec<Manifest>(kRemoteManifest), "/runs/y", "lost");
  std::string text = Enc(remote);
  // The manifest itself says "running"; the state passed in takes its place.
  EXPECT_EQ(remote.state, "lost");
  EXPECT_EQ(remote.member, "olga");
  EXPECT_EQ(remote.work_copy_dir, "bot-dev-3");
  // ASSERT guards the index in the next line.
  ASSERT_EQ(remote.repos.size(), 2u);
  // The view keeps a count in place of the list: paths a, b and c become 3.
  EXPECT_EQ(remote.repos[0].excluded, 3);
  // The view is narrower than the manifest: the instance loses its id, lease_id and holder, the
  // five remote_only entries become the number 5, and stalled_suspect is lifted out of watch.
  EXPECT_NE(text.find(R"("instance":{"name":"kq-demo-1","spec":"4090D-24G","gpu_amount":2},"remote_dir":"/root/runs/x",)"
                      R"("pull":{"state":"partial","count":4,"last_at":"2025-03-01T11:00:00.5+08:00","remote_only":5},)"
                      R"("stalled_suspect":true})"),
            std::string::npos)
      << text;
  // Once set, the whole manifest goes out as a nested object. The leading comma in the search text
  // shows that it follows other members.
  remote.manifest = base::WriteRecord(Dec<Manifest>(kRemoteManifest));
  EXPECT_NE(Enc(remote).find(R"(,"manifest":{"run_id":"20250301-101500-ab12")"), std::string::npos);
}

// The index row takes only well-formed UUIDs as ids. Others become null and raise no error, so a
// manifest with odd ids still gets its row.
TEST(RunRecords, IndexRowOfAManifest) {
  auto row = RunIndexFromManifest(Dec<Manifest>(kRemoteManifest), "ws", "/runs/y", "running");
  EXPECT_EQ(row.issue_id, "0f8fad5b-d9cb-469f-a165-70867728950e");  // trimmed, lower case
  EXPECT_EQ(row.agent_id, std::nullopt);                            // 7 characters
  EXPECT_EQ(row.session_id, std::nullopt);                          // empty
  // "wc" is no UUID, so it is dropped just like the 7-character agent id; the lease id "bad" below
  // goes the same way.
  EXPECT_EQ(row.work_copy_id, std::nullopt);
  EXPECT_EQ(row.instance_id, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(row.lease_id, std::nullopt);
  // The manifest has two snapshots, s1 for "." and s2 for "lib"; the row keeps s1.
  EXPECT_EQ(row.code_sha, "s1");
  EXPECT_TRUE(row.stalled);
  EXPECT_TRUE(row.smoke);
  std::string text = Enc(row);
  // The pull object is flattened into pull_state, pulled_at and remote_only, the last again as a
  // count, and pulled_at keeps its fraction and offset.
  EXPECT_NE(text.find(R"("started_at":"2025-03-01T10:15:00+08:00","finished_at":null,"pull_state":"partial",)"
                      R"("pulled_at":"2025-03-01T11:00:00.5+08:00","remote_only":5,"notes":[],"code_sha":"s1","smoke":true})"),
            std::string::npos)
      << text;

  // A local manifest: zero values for the remote parts, the zero start time when it is missing
  // or unreadable, no platform times.
  for (const char* started : {"", "yesterday"}) {
    // Default-constructed and not normalised, so the row builder itself must cope with the missing
    // remote parts.
    Manifest m;
    m.started_at = started;
    std::string local = Enc(RunIndexFromManifest(m, "ws", "/runs/z", "finished"));
    EXPECT_NE(local.find(R"("mode":"local")"), std::string::npos);
    // A missing start gives the zero time and not null, while finished_at, pulled_at and the ids
    // are null. "yesterday" must give the same text as "", not an error.
    EXPECT_NE(local.find(R"("stalled":false,"instance_id":null,"instance_name":"","spec_display":"","gpu_amount":0,)"
                         R"("gpus":[],"lease_id":null,"holder":"","dir":"/runs/z","remote_dir":"",)"
                         R"("command":{"argv":[],"cwd":""},"started_at":"0001-01-01T00:00:00Z","finished_at":null,)"
                         R"("pull_state":"","pulled_at":null,"remote_only":0,"notes":[],"code_sha":"","smoke":false})"),
              std::string::npos)
        << local;
  }
}

TEST(GpuMineRecord, HeldMachinesAndThePool) {
  // One held machine and one pool entry are enough to pin both kinds of list element and the order
  // held, pool, max_per_holder.
  GpuMine mine{.holder = "session:s", .max_per_holder = 2};
  mine.held.push_back(GpuHeld{.busy = true, .runs = {"r1"}, .calls = 1});
  mine.pool.push_back(GpuPoolItem{});
  std::string text = Enc(mine);
  // The expected prefix is exactly 30 characters long, so a new holder value needs a new length
  // here.
  EXPECT_EQ(text.substr(0, 30), R"({"holder":"session:s","held":[)");
  // The closing brace in the search text pins busy, runs and calls as the last members of a held
  // machine, after the members that come before them.
  EXPECT_NE(text.find(R"("busy":true,"runs":["r1"],"calls":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("stopped_at":null}],"max_per_holder":2})"), std::string::npos);
  // The text made above is its own fixture: reading and writing it again must change nothing.
  EXPECT_EQ(Enc(Dec<GpuMine>(text)), text);
}

}  // namespace
}  // namespace dovrel::dovrelapi
