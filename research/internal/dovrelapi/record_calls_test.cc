// The platform calls of sessions, GPU rows, the inbox, data, lineage, cards, previews and the run
// index, against the stand-in platform and its request log.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "research/internal/dovrelapi/client.h"
#include "research/internal/dovrelapi/platform_testing.h"
#include "base/record.h"

namespace dovrel::dovrelapi {
namespace {

using testkit::fakeplatform::Fault;
using ojson = nlohmann::ordered_json;

// Follows one session row from creation to its end, so the steps depend on their order. The two
// hand-made rows come last because the list sizes checked before them count only the row created
// here.
TEST_F(PlatformTest, SessionRowsLiveAndEnd) {
  CreateSessionRequest req{.workspace_id = seed.workspace.id, .issue_id = seed.issues[0].id, .project = "demo",
                           .member_user_id = seed.owner.id, .member_name = "olga", .start_dir = "/w"};
  auto made = client.CreateSession(ctx, req);
  ASSERT_TRUE(made) << made.error().message();
  // The request never sets work_copy_id, yet the key has to be on the wire as null rather than be
  // left out.
  EXPECT_NE(Last().body.find(R"("work_copy_id":null)"), std::string::npos) << Last().body;
  EXPECT_EQ(made->issue_identifier, "DEV-1");
  EXPECT_EQ(made->status, "running");
  EXPECT_EQ(Last().Header("X-Dovrel-Service-Key"), fake.service_key());

  // The exact body shows that a patch carries just what was given. The touch flag makes the
  // platform stamp last_active_at; no time is sent.
  auto touched = client.PatchSession(ctx, made->id, SessionPatch{.touch = true});
  ASSERT_TRUE(touched);
  EXPECT_EQ(Last().body, R"({"touch":true})");
  EXPECT_TRUE(touched->last_active_at.has_value());
  // The added id also becomes the session's current one, which is why claude_session_id reads c2
  // afterwards.
  auto added = client.PatchSession(ctx, made->id, SessionPatch{.add_claude_session_id = "c2"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->claude_session_id, "c2");

  // The empty issue id and status leave no trace in the query. The row belongs to the owner
  // through member_user_id, so the same call with the member's token finds nothing.
  auto mine = client.Sessions(ctx, Bearer(seed.owner_token), "", true, "");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Last().raw_query, "mine=true");
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(client.Sessions(ctx, Bearer(seed.member_token), "", true, "")->size(), 0u);
  ASSERT_TRUE(client.Sessions(ctx, Bearer(seed.owner_token), seed.issues[0].id, true, "running"));
  EXPECT_EQ(Last().raw_query, "issue_id=" + seed.issues[0].id + "&mine=true&status=running");

  ASSERT_TRUE(client.PatchSession(ctx, made->id, SessionPatch{.status = "ended", .ended_reason = "exited"}));
  // Without ended sessions the call asks for status=running, so the row just ended drops out. With
  // true it is listed again, which shows that ending a session keeps its row.
  EXPECT_TRUE(client.ListSessions(ctx, false)->empty());
  EXPECT_EQ(Last().raw_query, "status=running");
  EXPECT_EQ(client.ListSessions(ctx, true)->size(), 1u);
  // The member can read the owner's session by id, although the list of their own sessions does
  // not hold it.
  auto got = client.Session(ctx, Bearer(seed.member_token), made->id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ended_at.has_value());

  // Rows the platform answers without a Claude Code session in use, or without the list.
  fake.PutRow("sessions", ojson{{"id", "s2"}, {"claude_session_ids", {"a", "b"}}, {"claude_session_id", ""}});
  // When the current id is empty, the last entry of the list takes its place: from a and b the
  // client answers b.
  EXPECT_EQ(client.GetSession(ctx, "s2")->claude_session_id, "b");
  fake.PutRow("sessions", ojson{{"id", "s3"}});
  // A row with nothing but an id still reads well: both the list and the current id come out
  // empty, and nothing fails. An unknown id, by contrast, is a failed result.
  auto bare = client.GetSession(ctx, "s3");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->claude_session_ids.empty());
  EXPECT_EQ(bare->claude_session_id, "");
  EXPECT_FALSE(client.GetSession(ctx, "nope"));
}

// Takes a machine from creation to release, then a lease on it, then an image. The lease steps use
// the id of the machine already released, so they need the steps above them to have run.
TEST_F(PlatformTest, MachinesLeasesAndImages) {
  ASSERT_TRUE(client.ListGpuInstances(ctx, false));
  EXPECT_EQ(Last().path, "/api/dovrel/internal/gpu/instances");
  // False sends no parameter at all here, unlike ListGpuImages at the end of this test, which
  // spells out include_deleted=false.
  EXPECT_EQ(Last().raw_query, "");

  auto m = client.CreateGpuInstance(ctx, GpuInstance{.workspace_id = seed.workspace.id, .name = "kq-demo-1",
                                                     .state = "pending_create"});
  ASSERT_TRUE(m) << m.error().message();
  // The list of GPUs was never filled, and it must go out as an empty array, neither null nor
  // missing.
  EXPECT_NE(Last().body.find(R"("gpus":[])"), std::string::npos);
  GpuInstancePatch running;
  running.running_since = RunningSinceAt(*base::ParseRFC3339("2025-03-01T08:00:00+08:00"));
  running.add_uptime_seconds = 60;
  ASSERT_TRUE(client.PatchGpuInstance(ctx, m->id, running));
  GpuInstancePatch stop;
  // Here nullptr is a value to send, not an absent member: the body carries running_since as null
  // and the platform clears the time.
  stop.running_since = nullptr;
  stop.add_uptime_seconds = 30;
  stop.released = true;
  stop.state = "released";
  auto stopped = client.PatchGpuInstance(ctx, m->id, stop);
  ASSERT_TRUE(stopped);
  // The keys follow the record's wire order, not the order of the assignments above: state was set
  // last and is written first.
  EXPECT_EQ(Last().body, R"({"state":"released","add_uptime_seconds":30,"running_since":null,"released":true})");
  EXPECT_EQ(stopped->running_since, std::nullopt);
  // add_uptime_seconds is an increment, not a new total: 60 from the first patch and 30 from this
  // one make 90.
  EXPECT_EQ(stopped->uptime_seconds, 90);
  EXPECT_TRUE(stopped->released_at.has_value());
  // A released machine leaves the default list but keeps its row, which include_released brings
  // back.
  EXPECT_TRUE(client.ListGpuInstances(ctx, false)->empty());
  EXPECT_EQ(client.ListGpuInstances(ctx, true)->size(), 1u);
  EXPECT_EQ(Last().raw_query, "include_released=true");

  // One open lease per machine: the second is a conflict, not an error.
  GpuLease lease{.instance_id = m->id, .holder = "session:s1", .state = "active", .idle_minutes = 30};
  auto first = client.CreateGpuLease(ctx, lease);
  ASSERT_TRUE(first) << first.error().message();
  // The result wraps a pair: the stored lease, if one was made, and a flag for a conflict. The
  // first call gives a lease and false, the second no lease and true, and both count as successful
  // calls.
  ASSERT_TRUE(first->first.has_value());
  EXPECT_FALSE(first->second);
  auto second = client.CreateGpuLease(ctx, lease);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->first, std::nullopt);
  EXPECT_TRUE(second->second);
  // A server error must not pass for a conflict. The same lease that was just answered with a
  // conflict now fails the call, and the status can be read from the error.
  fake.SetFault("POST /api/dovrel/internal/gpu/leases", Fault{.status = 500, .body = "down"});
  auto broken = client.CreateGpuLease(ctx, lease);
  ASSERT_FALSE(broken);
  EXPECT_EQ(FindAPIError(broken.error())->Status, 500);
  fake.ClearFaults();

  auto closed = client.PatchGpuLease(ctx, first->first->id, GpuLeasePatch{.state = "closed", .closed_reason = "admin"});
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Open());
  // Closing takes the lease out of the open=true list, while the full list still has it.
  EXPECT_TRUE(client.ListGpuLeases(ctx, true)->empty());
  EXPECT_EQ(Last().raw_query, "open=true");
  EXPECT_EQ(client.ListGpuLeases(ctx, false)->size(), 1u);

  GpuImage image{.workspace_id = seed.workspace.id, .name = "kq-env-abc-04", .recipe_hash = "abc", .state = "saving"};
  auto saved = client.CreateGpuImage(ctx, image);
  // The pair has the same meaning as for leases. Sending the same image a second time sets its
  // conflict flag.
  ASSERT_TRUE(saved && saved->first);
  EXPECT_NE(Last().body.find(R"("recipe":[])"), std::string::npos);
  EXPECT_EQ(saved->first->recipe.size(), 0u);
  EXPECT_TRUE(client.CreateGpuImage(ctx, image)->second);
  // The ready flag asks the platform to stamp ready_at; the state alone is sent as a separate
  // member.
  ASSERT_TRUE(client.PatchGpuImage(ctx, saved->first->id, GpuImagePatch{.state = "ready", .ready = true}));
  EXPECT_TRUE(client.ListGpuImages(ctx, false)->front().ready_at.has_value());
  EXPECT_EQ(Last().raw_query, "include_deleted=false");
}

TEST_F(PlatformTest, InboxNoticesReachMembers) {
  // No member is named, so the notice goes to the whole workspace. The call answers how many
  // people it reached.
  auto all = client.CreateInbox(ctx, InboxRequest{.workspace_id = seed.workspace.id, .type = "gpu_report",
                                                  .severity = "info", .title = "周报", .body = "b"});
  ASSERT_TRUE(all) << all.error().message();
  // Details that were never set go out as an empty object, and the member and issue_id keys are
  // missing because neither was given.
  EXPECT_EQ(Last().body, R"({"workspace_id":")" + seed.workspace.id +
                             R"(","type":"gpu_report","severity":"info","title":"周报","body":"b","details":{}})");
  EXPECT_EQ(*all, 2);  // the owner and the member
  // An explicit null for the details must also become an empty object on the wire. Naming a member
  // narrows the notice to one person, hence the count of 1.
  InboxRequest one{.workspace_id = seed.workspace.id, .type = "card_stale", .severity = "warn", .title = "t",
                   .body = "", .details = nullptr, .member = "mira", .issue_id = seed.issues[0].id};
  EXPECT_EQ(client.CreateInbox(ctx, one), 1);
  EXPECT_NE(Last().body.find(R"("details":{},"member":"mira","issue_id")"), std::string::npos) << Last().body;

  auto items = client.InboxItems(ctx, Bearer(seed.member_token));
  ASSERT_TRUE(items) << items.error().message();
  // The member sees both notices, the one to everybody and the one addressed to mira, in the order
  // they were sent. The first has no issue, which reads as an empty optional.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].issue_id, std::nullopt);
  EXPECT_EQ((*items)[1].issue_id, seed.issues[0].id);
  // A body of null stands for an empty inbox and is not an error.
  fake.SetFault("GET /api/inbox", Fault{.status = 200, .body = "null"});
  EXPECT_TRUE(client.InboxItems(ctx, Bearer(seed.member_token))->empty());
}

TEST_F(PlatformTest, DataPushesArePushedOncePerRegion) {
  // An empty list of objects and no list at all differ. The empty list asks about nothing and is
  // answered without a request; nullopt means no filter, so a request goes out with an empty
  // query. The check for an empty request log holds only while this is the first call of the test.
  auto none = client.ListDataPushes(ctx, "westDC2", std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake.Requests().empty());
  ASSERT_TRUE(client.ListDataPushes(ctx, "", std::nullopt));
  EXPECT_EQ(Last().raw_query, "");

  DataPush row{.workspace_id = seed.workspace.id, .region = "westDC2", .object = "abc.dir", .kind = "dir",
               .state = "pushing"};
  // The pair holds the row and whether it was newly made. Sending the same row again finds the
  // existing one and answers false, so a caller can tell who has to do the push.
  auto up = client.UpsertDataPush(ctx, row);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->second);
  EXPECT_FALSE(client.UpsertDataPush(ctx, row)->second);
  // The empty error was given, so it is sent, and can overwrite an earlier text. The finished flag
  // makes the platform stamp finished_at.
  auto done = client.PatchDataPush(ctx, up->first.id, DataPushPatch{.state = "done", .error = "", .finished = true});
  ASSERT_TRUE(done);
  EXPECT_EQ(Last().body, R"({"state":"done","error":"","finished":true})");
  EXPECT_TRUE(done->finished_at.has_value());

  // The names travel in one parameter, joined by a comma that is escaped as %2C. No row exists for
  // def, and it is simply absent from the answer.
  auto found = client.ListDataPushes(ctx, "westDC2", std::vector<std::string>{"abc.dir", "def"});
  ASSERT_TRUE(found);
  EXPECT_EQ(Last().raw_query, "objects=abc.dir%2Cdef&region=westDC2");
  EXPECT_EQ(found->size(), 1u);
  // The call with a member's credential uses its own route, without the internal part of the path,
  // and leaves out the empty region.
  ASSERT_TRUE(client.DataPushes(ctx, Bearer(seed.member_token), "", "done"));
  EXPECT_EQ(Last().raw_query, "state=done");
  EXPECT_EQ(Last().path, "/api/dovrel/data/pushes");
}

TEST_F(PlatformTest, PublishRequestsRegisterListAndPatch) {
  // The workspace slug stays empty on purpose: the client fills in its own, which the fixture sets
  // to dev. Agent members that were not given must not show up in the body.
  PublishRegisterRequest reg{.work_copy_id = "wc", .issue_id = seed.issues[0].id, .rel_path = "data/x", .kind = "dir"};
  auto made = client.RegisterPublishRequest(ctx, reg);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Last().body.rfind(R"({"workspace_slug":"dev",)", 0), 0u) << Last().body;
  EXPECT_EQ(Last().body.find("agent_"), std::string::npos);
  EXPECT_EQ(made->status, "pending");
  EXPECT_EQ(*base::MarshalJSON(made->result), "{}");  // the platform sent none
  // A slug given is sent as it is.
  reg.workspace_slug = "other";
  // The call is expected to fail, but the logged body still proves that the client did not replace
  // the caller's slug with its own.
  EXPECT_FALSE(client.RegisterPublishRequest(ctx, reg));
  EXPECT_EQ(Last().body.rfind(R"({"workspace_slug":"other",)", 0), 0u);

  // An empty status and a limit of 0 mean no filter and are left out, while the workspace slug is
  // sent even so.
  ASSERT_TRUE(client.ListPublishRequests(ctx, "", 0));
  EXPECT_EQ(Last().raw_query, "workspace_slug=dev");
  auto pending = client.ListPublishRequests(ctx, "pending", 5);
  ASSERT_TRUE(pending);
  EXPECT_EQ(Last().raw_query, "limit=5&status=pending&workspace_slug=dev");
  ASSERT_EQ(pending->size(), 1u);
  // The list made with a member's token carries only the filters that were set; it names no
  // workspace.
  auto mine = client.PublishRequests(ctx, Bearer(seed.member_token), PublishFilter{.WorkCopyID = "wc", .Limit = 3});
  ASSERT_TRUE(mine);
  EXPECT_EQ(Last().raw_query, "limit=3&work_copy_id=wc");
  EXPECT_EQ(mine->size(), 1u);

  auto cached = client.PatchPublishRequest(ctx, made->id, "cached", "ok",
                                           PublishResult{.md5 = "m", .size = 3, .nfiles = 1, .objects = 1});
  ASSERT_TRUE(cached) << cached.error().message();
  // Inside a result the unset dvc_text is written as an empty string, so the platform receives the
  // complete set of keys.
  EXPECT_EQ(Last().body, R"({"status":"cached","message":"ok","result":{"md5":"m","size":3,"nfiles":1,"dvc_text":"","objects":1}})");
  EXPECT_EQ(cached->DecodeResult()->md5, "m");
  // The same row answered bare, without the "request" wrapper.
  fake.SetFault("PATCH /api/dovrel/internal/publish-requests/{id}",
                Fault{.status = 200, .body = R"({"id":")" + made->id + R"(","status":"done","result":null})"});
  // Without a result the key is left out, but the empty message is still sent. The null result in
  // the answer reads as an empty object, as a missing one did after registering.
  auto bare = client.PatchPublishRequest(ctx, made->id, "done", "", std::nullopt);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(Last().body, R"({"status":"done","message":""})");
  EXPECT_EQ(bare->id, made->id);
  EXPECT_EQ(bare->status, "done");
  EXPECT_EQ(*base::MarshalJSON(bare->result), "{}");
}

// Builds a thread and one experiment, then reads them back along the different routes. Later parts
// rely on exactly these two nodes, one edge and the issue ids made at the top.
TEST_F(PlatformTest, LineageOfThreadsAndExperiments) {
  auto issue = client.CreateIssue(ctx, Bearer(seed.owner_token), NewIssue{.title = "LR sweep", .project_id = seed.project.id});
  ASSERT_TRUE(issue) << issue.error().message();
  // The exact body shows that the empty description, status and parent are left out.
  EXPECT_EQ(Last().body, R"({"title":"LR sweep","project_id":")" + seed.project.id + R"("})");
  EXPECT_EQ(issue->identifier, "DEV-" + std::to_string(issue->number));
  auto exp = client.CreateIssue(ctx, Bearer(seed.owner_token),
                                NewIssue{.title = "lr 1e-4", .project_id = seed.project.id, .parent_issue_id = issue->id});
  ASSERT_TRUE(exp);
  EXPECT_FALSE(client.CreateIssue(ctx, OwnerCookie(false), NewIssue{.title = "x"}));  // a cookie needs its CSRF

  auto thread = client.CreateThread(ctx, CreateThreadRequest{issue->id, "lr", "val_loss", "min"});
  ASSERT_TRUE(thread) << thread.error().message();
  EXPECT_EQ(thread->node.kind, "thread");
  EXPECT_TRUE(thread->changed);
  // The members are given by position: thread issue, starting point, slug, op. The word main in
  // place of an issue id starts the experiment from the main line.
  ExperimentPlanRequest plan{issue->id, "main", "lr-1e-4", "new"};
  auto check = client.CheckExperiment(ctx, plan);
  ASSERT_TRUE(check) << check.error().message();
  // The check registers nothing. The same plan has no existing experiment here and finds one once
  // CreateExperiment has run.
  EXPECT_EQ(check->existing, std::nullopt);
  EXPECT_EQ(check->thread.slug, "lr");
  auto made = client.CreateExperiment(ctx, CreateExperimentRequest{.plan = plan, .issue_id = exp->id, .branch = "exp/lr-1e-4"});
  ASSERT_TRUE(made) << made.error().message();
  // The members of the plan are written flat at the front of the body, not nested under a key of
  // their own.
  EXPECT_EQ(Last().body.rfind(R"({"thread_issue_id":")" + issue->id + R"(","from_issue_id":"main",)", 0), 0u);
  EXPECT_EQ(made->node.state, "planned");
  EXPECT_TRUE(client.CheckExperiment(ctx, plan)->existing.has_value());

  // The answer has two layers: the result tells whether the call worked, the optional inside
  // whether the issue is part of the lineage. The first run moves the experiment from planned to
  // running, and the request has no body.
  auto started = client.LineageRunStarted(ctx, exp->id);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(started->has_value());
  EXPECT_EQ((*started)->node.state, "running");
  EXPECT_EQ(Last().body, "");
  auto outside = client.LineageRunStarted(ctx, seed.issues[0].id);  // answered "kind":""
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->has_value());
  fake.SetFault("POST /api/dovrel/internal/lineage/issues/{id}/run-started",
                Fault{.status = 200, .body = R"({"node":{"issue_id":"x"},"changed":false})", .times = 1});
  // Only a kind that is present and empty means that the issue is outside the lineage. This answer
  // has no kind key at all and must still count as a write.
  auto noKind = client.LineageRunStarted(ctx, exp->id);
  ASSERT_TRUE(noKind && noKind->has_value());
  EXPECT_EQ((*noKind)->node.issue_id, "x");

  auto patched = client.PatchLineage(ctx, exp->id, LineagePatch{.to = "finalized", .final_sha = "f00"});
  ASSERT_TRUE(patched);
  EXPECT_EQ(Last().body, R"({"to":"finalized","final_sha":"f00"})");
  // The platform derives the issue status from the new lineage state: finalized goes with done. It
  // also stamps finalized_at itself.
  EXPECT_EQ(patched->issue_status, "done");
  EXPECT_TRUE(patched->node.finalized_at.has_value());
  auto edge = client.CreateEdge(ctx, CreateEdgeRequest{issue->id, exp->id, "derived_from", ""});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->from_issue, issue->id);
  // The pair is the issue's role and its slug, in that order.
  auto slug = client.LineageSlug(ctx, exp->id);
  ASSERT_TRUE(slug);
  EXPECT_EQ(*slug, (std::pair<std::string, std::string>{"experiment", "lr-1e-4"}));

  auto tree = client.LineageTreeOf(ctx, Bearer(seed.member_token), seed.project.id);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->threads.size(), 1u);
  EXPECT_EQ(tree->experiments.size(), 1u);
  EXPECT_EQ(tree->edges.size(), 1u);
  ASSERT_TRUE(client.IssueLineageOf(ctx, Bearer(seed.member_token), exp->identifier, ""));
  EXPECT_EQ(Last().path, "/api/dovrel/lineage/issues/" + exp->identifier);
  EXPECT_EQ(Last().raw_query, "");
  // The odd project value tests the escaping: the space becomes a plus and the ampersand %26. Left
  // as it is, the ampersand would begin another parameter.
  auto around = client.IssueLineageOf(ctx, Bearer(seed.member_token), exp->identifier, "p 1&2");
  ASSERT_TRUE(around);
  EXPECT_EQ(Last().raw_query, "project=p+1%262");
  EXPECT_EQ(around->kind, "experiment");
  ASSERT_TRUE(around->thread.has_value());
  EXPECT_EQ(around->thread->issue_id, issue->id);

  // Notes: an empty list left out by the platform comes back as [].
  auto empty = client.ThreadNotesOf(ctx, Bearer(seed.member_token), issue->identifier, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->notes.empty());
  EXPECT_NE(*base::MarshalJSON(base::WriteRecord(*empty)), "");
  auto note = client.CreateThreadNote(ctx, CreateThreadNoteRequest{issue->id, seed.owner.id, "lr too high"});
  ASSERT_TRUE(note);
  EXPECT_EQ(client.ThreadNotesOf(ctx, Bearer(seed.member_token), issue->id, "")->notes.size(), 1u);
  // Deleting depends on the author id passed along, not just on the note's id. The owner wrote the
  // note, so the member's attempt fails and the owner's succeeds.
  EXPECT_FALSE(client.DeleteThreadNote(ctx, note->id, seed.member.id));
  ASSERT_TRUE(client.DeleteThreadNote(ctx, note->id, seed.owner.id));
  EXPECT_EQ(Last().raw_query, "author_id=" + seed.owner.id);

  auto projects = client.Projects(ctx, Bearer(seed.member_token));
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->front().title, "Demo");
}

// A node's run counts come from the run rows the service sends: what an experiment's status, the
// tree and a finalisation read. Smoke runs and other issues' runs do not count.
TEST_F(PlatformTest, LineageCountsTheRunsOfItsIssue) {
  auto issue = client.CreateIssue(ctx, Bearer(seed.owner_token), NewIssue{.title = "lr", .project_id = seed.project.id});
  auto exp = client.CreateIssue(ctx, Bearer(seed.owner_token), NewIssue{.title = "lr 1e-4", .project_id = seed.project.id});
  ASSERT_TRUE(issue && exp);
  ASSERT_TRUE(client.CreateThread(ctx, CreateThreadRequest{issue->id, "lr", "val_loss", "min"}));
  ExperimentPlanRequest plan{issue->id, "main", "lr-1e-4", "new"};
  ASSERT_TRUE(client.CreateExperiment(ctx, CreateExperimentRequest{.plan = plan, .issue_id = exp->id}));

  // Stores a run row for one issue. The success and smoke values are set on the row after it is
  // built from the manifest; a success of nullopt means no verdict. A failed ASSERT in here leaves
  // only the lambda, and the test goes on.
  auto send = [&](const std::string& id, const std::string& issueID, const std::string& state,
                  std::optional<bool> success, bool smoke = false) {
    Manifest m;
    m.run_id = id;
    m.issue.id = issueID;
    m.started_at = "2025-03-01T10:15:00+08:00";
    RunIndex row = RunIndexFromManifest(m, seed.workspace.id, "/runs/" + id, state);
    row.success = success;
    row.smoke = smoke;
    ASSERT_TRUE(client.UpsertRunIndex(ctx, row));
  };
  // ASSERT macros cannot be used in a function that returns a value, so a missing node is reported
  // by EXPECT and answered with zero counts.
  auto runsOf = [&](const std::string& ref) {
    auto l = client.IssueLineageOf(ctx, Bearer(seed.member_token), ref, "");
    EXPECT_TRUE(l && l->node) << (l ? "no node" : l.error().message());
    return l && l->node ? l->node->runs : LineageRuns{};
  };
  // The order of the numbers in every comparison below is total, active, succeeded, failed.
  auto counts = [](const LineageRuns& r) {
    return std::vector<int64_t>{r.total, r.active, r.succeeded, r.failed};
  };

  EXPECT_EQ(counts(runsOf(exp->identifier)), (std::vector<int64_t>{0, 0, 0, 0}));
  send("20250301-101500-aa01", exp->id, "finished", true);
  send("20250301-111500-aa02", exp->id, "finished", false);
  send("20250301-121500-aa03", exp->id, "lost", std::nullopt);
  send("20250301-131500-aa04", exp->id, "running", std::nullopt);
  send("20250301-141500-aa05", exp->id, "finished", true, /*smoke=*/true);
  send("20250301-151500-aa06", issue->id, "finished", true);
  LineageRuns r = runsOf(exp->identifier);
  // Runs aa01 to aa04 count, which makes 4: aa04 is active, aa01 succeeded, and aa02 failed. The
  // lost aa03 counts as failed too, hence 2. The smoke run aa05 and the other issue's aa06 are
  // left out.
  EXPECT_EQ(counts(r), (std::vector<int64_t>{4, 1, 1, 2}));
  // The smoke run has a later id than aa04 but must not become the latest. The start time cannot
  // decide it, as send gives the same one to each row.
  EXPECT_EQ(r.latest_run_id, "20250301-131500-aa04");
  EXPECT_EQ(r.latest_success_run_id, "20250301-101500-aa01");
  // The thread's own issue counts its single run and does not add up those of its experiment.
  EXPECT_EQ(counts(runsOf(issue->identifier)), (std::vector<int64_t>{1, 0, 1, 0}));

  // The running one ends well: the tree sees it too.
  send("20250301-131500-aa04", exp->id, "finished", true);
  auto tree = client.LineageTreeOf(ctx, Bearer(seed.member_token), seed.project.id);
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->experiments.size(), 1u);
  // Sending aa04 again replaced its row instead of adding one: the total stays 4, active drops
  // from 1 to 0 and succeeded rises from 1 to 2. It is now also the latest success.
  EXPECT_EQ(counts(tree->experiments[0].runs), (std::vector<int64_t>{4, 0, 2, 2}));
  EXPECT_EQ(tree->experiments[0].runs.latest_success_run_id, "20250301-131500-aa04");
}

TEST_F(PlatformTest, CardsAndTheirStaleNotice) {
  const std::string issue = seed.issues[0].id;
  auto card = client.PutCard(ctx, PutCardRequest{.issue_id = issue, .sha = "c1", .dir = "cards/c1", .state = "drafting"});
  ASSERT_TRUE(card) << card.error().message();
  // Putting a card always writes problems, as null when there are none. A patch differs: it leaves
  // out whatever was not given.
  EXPECT_EQ(Last().body, R"({"issue_id":")" + issue + R"(","sha":"c1","dir":"cards/c1","state":"drafting","problems":null})");
  CardPatch ready;
  ready.state = "ready";
  // An empty array is still a given value, so it is sent. Testing for emptiness instead of
  // presence would lose the only way to say that no problems are left.
  ready.problems = ojson::array();
  ASSERT_TRUE(client.PatchCard(ctx, card->id, ready));
  EXPECT_EQ(Last().body, R"({"state":"ready","problems":[]})");

  auto cards = client.IssueCardsOf(ctx, Bearer(seed.member_token), "DEV-1");
  ASSERT_TRUE(cards) << cards.error().message();
  EXPECT_EQ(Last().raw_query, "issue=DEV-1");
  ASSERT_EQ(cards->cards.size(), 1u);
  // The problems come back exactly as they were stored, an empty array and not null.
  EXPECT_EQ(*base::MarshalJSON(cards->cards[0].problems), "[]");

  // A new head makes the card stale once; the notice given back is due again.
  auto stale = client.CardStale(ctx, issue, "c2");
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(Last().body, R"({"issue_id":")" + issue + R"(","head":"c2"})");
  // The card is pinned to c1 and the head is now c2, so its notice is due. Asking also uses the
  // notice up: the same question right after it answers no card. Callers must not treat this call
  // as a plain lookup.
  ASSERT_TRUE(stale->card.has_value());
  EXPECT_EQ(stale->card->id, card->id);
  EXPECT_EQ(client.CardStale(ctx, issue, "c2")->card, std::nullopt);
  CardPatch giveBack;
  // False has to reach the platform here, because it makes the notice due again. This is why the
  // member is an optional bool: its presence decides, not its value.
  giveBack.stale_noticed = false;
  ASSERT_TRUE(client.PatchCard(ctx, card->id, giveBack));
  EXPECT_EQ(Last().body, R"({"stale_noticed":false})");
  EXPECT_TRUE(client.CardStale(ctx, issue, "c2")->card.has_value());

  auto note = client.CreateCardNote(ctx, card->id, "§2", "unclear", seed.owner.id);
  ASSERT_TRUE(note);
  EXPECT_EQ(Last().body, R"({"target":"§2","body":"unclear","author_id":")" + seed.owner.id + R"("})");
  // The card is read with a member's token and arrives together with its notes, among them the one
  // just added.
  auto withNotes = client.CardOf(ctx, Bearer(seed.member_token), card->id);
  ASSERT_TRUE(withNotes) << withNotes.error().message();
  EXPECT_EQ(withNotes->card.state, "ready");
  ASSERT_EQ(withNotes->notes.size(), 1u);
  EXPECT_EQ(withNotes->notes[0].target, "§2");
}

TEST_F(PlatformTest, PreviewRegistry) {
  auto absent = client.ListPreviews(ctx);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  // The name is the key in the path and is not repeated in the body. A missing session is written
  // as null, while created_at is left out and comes back stamped by the platform.
  auto put = client.PutPreview(ctx, Preview{.name = "olga-3000", .kind = "port", .member = "olga", .target = "127.0.0.1:3000"});
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(Last().path, "/api/dovrel/internal/previews/olga-3000");
  EXPECT_EQ(Last().body, R"({"kind":"port","member":"olga","session_id":null,"target":"127.0.0.1:3000"})");
  EXPECT_TRUE(put->created_at.has_value());
  EXPECT_EQ(client.ListPreviews(ctx)->size(), 1u);
  ASSERT_TRUE(client.DeletePreview(ctx, "olga-3000"));
  EXPECT_TRUE(client.ListPreviews(ctx)->empty());
  // An answer without the list is read as no previews.
  fake.SetFault("GET /api/dovrel/internal/previews", Fault{.status = 200, .body = "{}"});
  EXPECT_TRUE(client.ListPreviews(ctx)->empty());
}

TEST_F(PlatformTest, RunIndexRowsAndTheirQuery) {
  ASSERT_TRUE(client.ListRunIndex(ctx, RunIndexFilter{}));
  EXPECT_EQ(Last().path, "/api/dovrel/internal/runs");
  EXPECT_EQ(Last().raw_query, "");

  Manifest m;
  m.run_id = "20250301-101500-ab12";
  m.mode = "remote";
  m.started_at = "2025-03-01T10:15:00+08:00";
  auto row = RunIndexFromManifest(m, seed.workspace.id, "/runs/x", "running");
  auto stored = client.UpsertRunIndex(ctx, row);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(Last().path, "/api/dovrel/internal/runs/20250301-101500-ab12");
  // The row is sent without created_at, which the platform sets when it stores the row.
  EXPECT_EQ(Last().body.find("created_at"), std::string::npos);
  EXPECT_TRUE(stored->created_at.has_value());
  // The start time keeps the offset it was written with. Turning it into UTC would give the same
  // moment but a different text.
  EXPECT_EQ(FormatRFC3339Nano(stored->started_at), "2025-03-01T10:15:00+08:00");

  // Several states share one parameter, joined by an escaped comma, and filters that were not set
  // are left out.
  auto found = client.ListRunIndex(ctx, RunIndexFilter{.States = {"running", "starting"}, .Mode = "remote", .Limit = 50});
  ASSERT_TRUE(found);
  EXPECT_EQ(Last().raw_query, "limit=50&mode=remote&state=running%2Cstarting");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE(client.ListRunIndex(ctx, RunIndexFilter{.WorkspaceID = "other"})->empty());
  EXPECT_EQ(Last().raw_query, "workspace_id=other");
}

// The rows as text read back as ListRunIndex reads them, whether the answer has the platform's own
// layout or any other that holds the same value; a malformed answer fails as it fails there.
TEST_F(PlatformTest, RunIndexRowsAsText) {
  for (const char* id : {"20250301-101500-ab12", "20250301-101600-ab13"}) {
    Manifest m;
    m.run_id = id;
    // Quotes, braces and brackets inside the name would mislead a splitter that looks for the end
    // of a row without regard to strings.
    m.name = "a \"quoted\" {name} [x]";
    m.started_at = "2025-03-01T10:15:00+08:00";
    ASSERT_TRUE(client.UpsertRunIndex(ctx, RunIndexFromManifest(m, seed.workspace.id, "/runs/x", "finished")));
  }
  // Reads each row's text back into a record and writes it out again, so that differences in
  // layout vanish and both ways of listing can be compared as text. A row that cannot be read
  // fails the whole listing.
  auto rowsOf = [&](const RunIndexFilter& f) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    base::Status st = client.EachRunIndexRow(ctx, f, [&](std::string_view text) -> base::Status {
      base::Result<RunIndex> r = ReadRunIndex(text);
      if (!r) return base::Fail(r.error());
      out.push_back(base::MarshalJSON(base::WriteRecord(*r)).value());
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    return out;
  };
  auto listed = client.ListRunIndex(ctx, RunIndexFilter{.Limit = 10});
  ASSERT_TRUE(listed);
  std::vector<std::string> want;
  for (const RunIndex& r : *listed) want.push_back(base::MarshalJSON(base::WriteRecord(r)).value());
  // Two empty lists would also compare equal, so the number of rows is checked first.
  ASSERT_EQ(want.size(), 2u);
  auto got = rowsOf(RunIndexFilter{.Limit = 10});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(Last().raw_query, "limit=10");

  // The name holds an escaped quote followed by a closing brace and bracket, the very characters
  // that would end the row and the list outside a string.
  const std::string row = R"({"run_id":"20250301-101500-ab12","name":"n \"}]"})";
  // The good bodies vary spacing, the case of the key, members before the list, and null for the
  // list or the whole answer. The bad ones lack the closing brace, have text after the end, hold
  // an object instead of the list, or a number instead of a row.
  struct {
    std::string body;
    size_t rows;  // or failure when npos
  } cases[] = {
      {R"({"runs":[]})", 0},
      {" { \"runs\" : [ " + row + " , " + row + " ] } \n", 2},
      {R"({"Runs":[)" + row + "]}", 1},
      {R"({"other":1,"runs":[)" + row + "]}", 1},
      {R"({"runs":null})", 0},
      {"null", 0},
      {R"({"runs":[)" + row + "]", std::string::npos},
      {R"({"runs":[)" + row + "]} x", std::string::npos},
      {R"({"runs":{}})", std::string::npos},
      {R"({"runs":[1]})", std::string::npos},
  };
  for (const auto& c : cases) {
    fake.SetFault("GET /api/dovrel/internal/runs", Fault{.status = 200, .body = c.body});
    auto rows = rowsOf(RunIndexFilter{});
    // The ordinary listing gets the same body, so each case checks that the two agree on failure,
    // on the number of rows and on the first row's content.
    auto plain = client.ListRunIndex(ctx, RunIndexFilter{});
    if (c.rows == std::string::npos) {
      EXPECT_FALSE(rows) << c.body;
      EXPECT_FALSE(plain) << c.body;
      continue;
    }
    ASSERT_TRUE(rows) << c.body << ": " << rows.error().message();
    ASSERT_TRUE(plain) << c.body;
    EXPECT_EQ(rows->size(), c.rows) << c.body;
    EXPECT_EQ(plain->size(), c.rows) << c.body;
    if (!rows->empty()) {
      EXPECT_EQ(rows->front(), base::MarshalJSON(base::WriteRecord(plain->front())).value()) << c.body;
    }
  }
}

// A row's run id is found among its own keys only: not in a nested object, not inside a string.
TEST(RunIndexRowIDTest, OnlyTheRowsOwnKey) {
  // The id is returned as it stands between its quotes, with escapes left undecoded, as the case
  // with a quote inside shows. A missing id, one that is not a string, a cut-off row, an array and
  // an empty text all give an empty id instead of an error.
  struct {
    std::string row;
    std::string id;
  } cases[] = {
      {R"({"run_id":"20250301-101500-ab12","name":"n"})", "20250301-101500-ab12"},
      {" { \"state\" : \"lost\" , \"run_id\" : \"20250301-101500-ab12\" } ", "20250301-101500-ab12"},
      {R"({"gpus":[{"run_id":"x"}],"extra":{"run_id":"y"},"n":-1.5e3,"ok":true,"v":null,"run_id":"z"})", "z"},
      {R"({"name":"a\",\"run_id\":\"x","run_id":"z"})", "z"},
      {R"({"run_id":"a\"b"})", R"(a\"b)"},
      {R"({"name":"n"})", ""},
      {R"({"run_id":7})", ""},
      {R"({"run_id":)", ""},
      {R"(["run_id","x"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunIndexRowID(c.row), c.id) << c.row;
}

}  // namespace
}  // namespace dovrel::dovrelapi
