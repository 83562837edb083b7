// The work service's core: caller checks, the owner's registration, issue mapping, ownership,
// the path check, the Git credential helper and the token file.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/io.h"
#include "base/process.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::core {
namespace {

using testing::CoreTest;
namespace fp = testkit::fakeplatform;

// Looks for the API error inside err and gives null when there is none. The tests follow the
// pointer right after asserting a failure, so a plain error there would crash the test; the path
// check instead compares with null to show that its error is plain.
const apiError* apiOf(const base::Error& e) { return e.As<apiError>(); }

// The owner starts without a short name on the platform, and the first whoami registers the
// configured one through a PUT. The next two checks find the registration done, so three calls
// leave one PUT and one log line, while each answer already carries the name.
TEST_F(CoreTest, WhoamiRegistersTheOwnersShortNameOnce) {
  workService& s = Core();
  for (int i = 0; i < 3; ++i) {
    auto c = s.whoami(ctx, {.Bearer = ownerToken});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->short_name, "zhang");
    EXPECT_EQ(c->user.id, owner.id);
  }
  auto puts = fake.RequestsTo("PUT /api/dovrel/members/{user_id}");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/dovrel/members/" + owner.id);
  EXPECT_EQ(puts[0].body, R"({"name":"zhang","gitea_user":"zhang"})");
  EXPECT_EQ(fake.FindMember(ws.id, owner.id)->short_name, "zhang");
  EXPECT_EQ(Lines("owner's short name registered").size(), 1u);
  // The workspace cache learned from the answer.
  EXPECT_EQ(s.workspace().get(), std::make_pair(ws.id, std::string("DEV")));
}

// The server's check of a new credential (before its request takes a handler) asks the platform
// without a waiting thread and notes the answer: a good credential names its person from then on,
// a refused one nobody; a request without a credential has nothing to check.
TEST_F(CoreTest, VouchChecksANewCredentialWithoutAThread) {
  workService& s = Core();
  // Waits until the platform has answered and gives false when vouch had nothing to check. In that
  // case done is not called, so waiting on the future would hang. The promise sits in a shared_ptr
  // because std::function needs a callable that can be copied and a promise can only be moved.
  auto check = [&](const std::string& token) {
    auto r = Get("/dovrel/api/whoami", token);
    auto done = std::make_shared<std::promise<void>>();
    if (!s.vouch(*r, [done] { done->set_value(); })) return false;
    done->get_future().wait();
    return true;
  };
  auto r = Get("/dovrel/api/whoami", memberToken);
  EXPECT_EQ(s.checkedCaller(*r), "");
  // With a null done, vouch just says whether the request brings a credential worth checking. It
  // sends nothing to the platform, which the empty request list below confirms.
  EXPECT_FALSE(s.vouch(*Get("/dovrel/api/whoami", ""), nullptr));
  EXPECT_TRUE(s.vouch(*r, nullptr)) << "a credential to check; nothing started";
  EXPECT_TRUE(fake.RequestsTo("GET /api/dovrel/whoami").empty());
  ASSERT_TRUE(check(memberToken));
  // The name is "u:" and the user id in lower case, so it stands for the person and not for the
  // token. Before the check it was empty.
  EXPECT_EQ(s.checkedCaller(*r), "u:" + base::ToLower(member.id));
  ASSERT_TRUE(check("made-up"));
  EXPECT_EQ(s.checkedCaller(*Get("/dovrel/api/whoami", "made-up")), "");
  // One platform call for the member's token and one for the made-up token. The calls with a null
  // done added none.
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/whoami").size(), 2u);
  // The request's own caller check takes the answer its check got, once, instead of asking again.
  auto who = s.whoami(ctx, {.Bearer = memberToken});
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->user.id, member.id);
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/whoami").size(), 2u);
  // A refusal is kept for the request just like a good answer, so this whoami fails without a new
  // platform call and the count stays at 2. Both answers have to be taken within kVouchedFor of
  // the check; a later whoami would ask the platform again.
  EXPECT_FALSE(s.whoami(ctx, {.Bearer = "made-up"}));
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/whoami").size(), 2u);
  // The member's stored answer was used up by the earlier whoami, so this one has to ask, and the
  // count goes from 2 to 3.
  ASSERT_TRUE(s.whoami(ctx, {.Bearer = memberToken}));
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/whoami").size(), 3u) << "taken once";
}

TEST_F(CoreTest, OnlyTheOwnerWithoutAShortNameCausesARegistration) {
  workService& s = Core();
  // An administrator, a member, and an agent working for the owner: none registers anything,
  // and each is shown its person's name (the administrator has none registered).
  for (const auto& [token, name] : {std::pair{adminToken, ""}, {memberToken, "mira"}, {agentToken, "zhang"}}) {
    // The agent is shown the owner's name because it works for the owner, yet its call registers
    // nothing. The administrator's empty name is a valid answer here and not a failure of whoami.
    auto c = s.whoami(ctx, {.Bearer = token});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->short_name, name);
  }
  EXPECT_TRUE(fake.RequestsTo("PUT /api/dovrel/members/{user_id}").empty());

  // An owner whose platform answer already has a short name needs nothing.
  auto named = fake.AddUser("Named Owner", "n@example.test");
  // This owner's row already holds the short name "already". whoami still answers "zhang", because
  // the configured owner name wins over the platform's, and the row is left as it is since no PUT
  // is sent.
  fake.AddMember(ws.id, named.id, "owner", "already", "already");
  auto c = s.whoami(ctx, {.Bearer = fake.AddToken(named.id)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->short_name, "zhang");
  EXPECT_TRUE(fake.RequestsTo("PUT /api/dovrel/members/{user_id}").empty());
}

TEST_F(CoreTest, AFailedRegistrationIsRetriedAndLoggedOnce) {
  workService& s = Core();
  fake.SetFault("PUT /api/dovrel/members/{user_id}", {.status = 500, .body = R"({"error":"down"})", .times = 2});
  // Each check has to succeed even while the registration behind it gets a 500, since a failed
  // registration is logged and not returned to the caller. A failure also leaves the registration
  // open, so the next owner call tries again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.whoami(ctx, {.Bearer = ownerToken}));
  // Two failures, then the third check registers; later checks send nothing.
  ASSERT_TRUE(s.whoami(ctx, {.Bearer = ownerToken}));
  EXPECT_EQ(fake.RequestsTo("PUT /api/dovrel/members/{user_id}").size(), 3u);
  EXPECT_EQ(Lines("cannot register the owner's short name").size(), 1u);
  EXPECT_EQ(Lines("owner's short name registered").size(), 1u);
}

TEST_F(CoreTest, CallerChecksMapPlatformFailures) {
  workService& s = Core();
  auto bad = s.whoami(ctx, {.Bearer = "tlp_nobody"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(apiOf(bad.error())->Status, 401);

  // The token is good, so the failure comes from the issue lookup alone. The platform's miss
  // becomes a 404 whose text names the reference as the caller gave it.
  auto unknown = s.issueContext(ctx, {.Bearer = ownerToken}, "DEV-999");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(apiOf(unknown.error())->Status, 404);
  EXPECT_EQ(apiOf(unknown.error())->Message, "这个工作区里没有 issue DEV-999。");

  // A platform that cannot be reached is told apart from one that refuses the caller: the same
  // good token now gives 502 server_unavailable and not 401, so a client does not take an outage
  // for a lost login.
  fake.SetFault("GET /api/dovrel/whoami", {.unreachable = true});
  auto down = s.whoami(ctx, {.Bearer = ownerToken});
  ASSERT_FALSE(down);
  EXPECT_EQ(apiOf(down.error())->Status, 502);
  EXPECT_EQ(apiOf(down.error())->Code, "server_unavailable");
}

TEST_F(CoreTest, MemberChecksRefuseAgentsWithTheirOwnText) {
  workService& s = Core();
  // Both checks let a member through and refuse an agent with the same status and code. They
  // differ in the text alone, so each row pairs a check with its refusal.
  struct Case {
    callerCheck check;
    std::string refusal;
  } cases[] = {
      {memberCaller, "agent 不能使用这个功能，请由成员本人操作。"},
      {terminalMember, "agent 不能使用网页终端，请由成员本人操作。"},
  };
  for (const Case& c : cases) {
    auto member = c.check(s, *Get("/x", memberToken));
    ASSERT_TRUE(member) << member.error().message();
    // The local result is also called member and hides the fixture's user of that name, hence
    // this->.
    EXPECT_EQ(member->Caller.user.id, this->member.id);
    auto agent = c.check(s, *Get("/x", agentToken));
    ASSERT_FALSE(agent);
    EXPECT_EQ(apiOf(agent.error())->Status, 403);
    EXPECT_EQ(apiOf(agent.error())->Code, "agent_not_supported");
    EXPECT_EQ(apiOf(agent.error())->Message, c.refusal);
    // An unknown token fails the credential check first and gets 401, not the 403 meant for
    // agents.
    auto nobody = c.check(s, *Get("/x", "tlp_nobody"));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(apiOf(nobody.error())->Status, 401);
  }
}

TEST_F(CoreTest, LineageAuthAddsTheCSRFCookieOnlyForCookieCallers) {
  workService& s = Core();
  fp::Login login = fake.AddLogin(owner.id);
  // Each cookies text is appended to the login cookie, so it begins with its own separator. Values
  // are trimmed and blank ones skipped, in the order of kCSRFCookies: "  sess " gives "sess" and
  // wins over "plain", while a session cookie holding one space falls through to "plain".
  struct Case {
    std::string cookies;
    std::string csrf;
  } cases[] = {
      {"", ""},
      {"; talvora_csrf=plain", "plain"},
      {"; talvora_csrf_session=  sess ; talvora_csrf=plain", "sess"},
      {"; talvora_csrf_session= ; talvora_csrf=plain", "plain"},
  };
  for (const Case& c : cases) {
    base::http::Request r("GET", "/x");
    r.headers().Set("Cookie", "talvora_auth=" + login.cookie + c.cookies);
    auto a = s.csrfCaller(r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Credential.Cookie, login.cookie);
    EXPECT_EQ(a->Credential.CSRF, c.csrf) << c.cookies;
  }
  // A bearer caller keeps an empty CSRF value even when the browser cookie is present, because the
  // value belongs to writes made with the login cookie.
  auto bearer = Get("/x", ownerToken);
  bearer->headers().Set("Cookie", "talvora_csrf=plain");
  auto a = s.csrfCaller(*bearer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Credential.CSRF, "");
  // The credential's refusal comes back unchanged.
  auto none = s.csrfCaller(*Get("/x", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(apiOf(none.error())->Code, "not_logged_in");
}

TEST(WorkspaceCacheTest, KeepsWhatTheLatestAnswerGives) {
  workspaceCache c;
  c.learn("", "slug", "");
  EXPECT_EQ(c.get(), std::make_pair(std::string(), std::string()));
  c.learn("ws-1", "", "DEV");
  c.learn("", "", "");
  EXPECT_EQ(c.get(), std::make_pair(std::string("ws-1"), std::string("DEV")));
  // The id and the prefix are replaced independently, so the pair can mix two answers: here the
  // new id ws-2 stands beside the prefix DEV learned with ws-1.
  c.learn("ws-2", "", "");
  EXPECT_EQ(c.get(), std::make_pair(std::string("ws-2"), std::string("DEV")));
}

TEST(PathLocksTest, TryLockSkipsABusyKeyOnly) {
  pathLocks locks;
  auto held = locks.lock("/a");
  // The second try shows that the first left the held key alone: a busy tryLock returns an empty
  // guard, and destroying that guard must not release somebody else's lock. The guard for "/a/"
  // ends with its statement, so that key is free again at once.
  std::thread other([&] {
    EXPECT_FALSE(locks.tryLock("/a").owns_lock());
    EXPECT_FALSE(locks.tryLock("/a").owns_lock());
    EXPECT_TRUE(locks.tryLock("/a/").owns_lock());  // keys compare byte for byte
  });
  other.join();
  held.unlock();
  EXPECT_TRUE(locks.tryLock("/a").owns_lock());
}

TEST(PathLocksTest, AWaitEndsWithItsContextAndARelease) {
  pathLocks locks;
  auto held = locks.lock("/a");
  // A waiter whose context ends (its client left, its deadline passed) gives up without the lock.
  base::Context gone = base::Context::Background().WithCancel();
  // No timing is needed here. If the thread is already waiting when gone is cancelled, the wait
  // ends; if it arrives later, an ended context fails at once. Both ways give kCanceled, as the
  // main thread still holds the lock.
  std::thread leaver([&] {
    base::Result<pathLock> got = locks.lock(gone, "/a");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().message();
  });
  // The main thread holds "/a" itself, so this wait cannot succeed and ends at its 20 ms deadline.
  base::Context late = base::Context::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(locks.lock(late, "/a").has_value());
  gone.Cancel();
  leaver.join();

  // An ended context takes no lock, not even a free one.
  EXPECT_FALSE(locks.lock(gone, "/b").has_value());

  // A waiter that stays gets the lock once it is released, and holds it alone.
  std::atomic<bool> took{false};
  // The thread may arrive before or after the unlock below; it gets the lock either way. Its own
  // tryLock on the same key must then fail, since a key has one holder at a time and even the
  // holding thread cannot take it twice.
  std::thread stayer([&] {
    base::Result<pathLock> got = locks.lock(base::Context::Background(), "/a");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->owns_lock());
    EXPECT_FALSE(locks.tryLock("/a").owns_lock());
    took = true;
  });
  held.unlock();
  stayer.join();
  // A failed ASSERT inside the thread leaves just the lambda, so this flag shows that the thread
  // reached its end.
  EXPECT_TRUE(took);
  EXPECT_TRUE(locks.tryLock("/a").owns_lock());  // released with the waiter's guard
}

TEST(MapIssueTest, FindsTheProjectByIdThenTitle) {
  dovreld::testing::TempDir tmp;
  ASSERT_TRUE(testkit::teamroot::Make(tmp.path()).has_value());
  workcopy::Projects projects = workcopy::Layout{.Root = tmp.path()}.LoadProjects();
  // A missing id and an empty one count the same, and with an empty title they mean that the issue
  // has no project. An id is compared ignoring case, a title exactly: "VISION LAB" as id finds
  // vision, but "alpha" as title does not find Alpha. An id alone, such as p-2, is enough to count
  // as a project, so the reason is then project_not_managed and the message quotes the empty
  // title.
  struct Case {
    std::optional<std::string> id;
    std::string title;
    std::string project, reason, message;
  } cases[] = {
      {std::nullopt, "", "", "no_project", "这个 issue 没有所属项目，没有工作副本和会话。"},
      {"", "", "", "no_project", "这个 issue 没有所属项目，没有工作副本和会话。"},
      {std::nullopt, "Vision Lab", "vision", "", ""},
      {"VISION LAB", "", "vision", "", ""},       // an id matches ignoring case
      {"p-1", "Alpha", "alpha", "", ""},           // no project has the id; the title matches
      {std::nullopt, "alpha", "", "project_not_managed", "项目「alpha」没有对应的 project.yaml，还没有代码仓库和目录。"},
      {"p-2", "", "", "project_not_managed", "项目「」没有对应的 project.yaml，还没有代码仓库和目录。"},
      {std::nullopt, "Beta", "", "project_not_managed", "项目「Beta」没有对应的 project.yaml，还没有代码仓库和目录。"},
  };
  for (const Case& c : cases) {
    dovrelapi::IssueInfo issue{.project_id = c.id, .project_title = c.title};
    mapping m = mapIssue(projects, issue);
    std::string label = c.id.value_or("(none)") + "/" + c.title;
    EXPECT_EQ(m.Managed, !c.project.empty()) << label;
    EXPECT_EQ(m.Reason, c.reason) << label;
    EXPECT_EQ(m.Message, c.message) << label;
    if (!c.project.empty()) {
      ASSERT_NE(m.Project, nullptr);
      EXPECT_EQ(m.Project->Name, c.project);
      // The repository follows from the project's name: vision gives the owner part "vision" and
      // the repository "vision-code".
      EXPECT_EQ(m.Repo, (workcopy::RepoSpec{"code", ".", c.project, c.project + "-code"})) << label;
    }
  }
}

TEST_F(CoreTest, ResolveReadsTheProjectFilesOfEachRequest) {
  workService& s = Core();
  auto r = s.resolve(ctx, {.Bearer = ownerToken}, unmanagedIssue.identifier);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Map.Managed);
  EXPECT_EQ(r->Caller.short_name, "zhang");
  EXPECT_EQ(r->Issue.identifier, unmanagedIssue.identifier);
  // Every problem of the team root is logged with each request.
  EXPECT_EQ(Lines("project file skipped").size(), testkit::teamroot::ExpectedProblems(root).size());

  // A project file written now counts at once.
  ASSERT_TRUE(base::MkdirAll(root + "/projects/elsewhere", 0755).has_value());
  // The running service picks up the new file without a restart, because the cached projects are
  // read again once the files change. The talvora_project value ties the file to the issue's
  // project, while name is what the mapping reports.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/elsewhere/project.yaml",
                                    "version: 1\nname: elsewhere\ntalvora_project: Elsewhere\n", 0644)
                  .has_value());
  // The issue is named by its id this time and by its key before; both are accepted as a
  // reference.
  r = s.resolve(ctx, {.Bearer = ownerToken}, unmanagedIssue.id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Map.Managed);
  EXPECT_EQ(r->Map.Project->Name, "elsewhere");
}

TEST_F(CoreTest, IssueSlugPrefersAValidExperimentSlug) {
  workService& s = Core();
  // The spaces around the key check that it is trimmed before it is put in lower case and used as
  // a directory name.
  dovrelapi::IssueInfo issue{.id = managedIssue.id, .identifier = "  " + managedIssue.identifier + " "};
  std::string key = base::ToLower(managedIssue.identifier);
  // The platform's slug counts when its kind is experiment and the slug itself is valid. The other
  // rows fall back to the key: no answer, another kind, a slug with capitals and a space, and an
  // empty slug.
  struct Case {
    std::string kind, slug, want;
  } cases[] = {
      {"", "", key},
      {"experiment", "lr-sweep", "lr-sweep"},
      {"thread", "lr-sweep", key},
      {"experiment", "Bad Slug", key},
      {"experiment", "", key},
  };
  for (const Case& c : cases) {
    fake.SetLineageSlug(managedIssue.id, c.kind, c.slug);
    EXPECT_EQ(s.issueSlug(ctx, issue), c.want) << c.kind << " " << c.slug;
  }
  auto asked = fake.RequestsTo("GET /api/dovrel/internal/lineage/issues/{id}/slug");
  // One question for each row shows that the slug is not remembered between calls. The question
  // carries the service key, as it goes to the platform's internal route.
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].Header("X-Dovrel-Service-Key"), fake.service_key());

  // Without an id nothing is asked; a failed question falls back and is logged.
  fake.ClearRequests();
  EXPECT_EQ(s.issueSlug(ctx, {.identifier = "DEV-7"}), "dev-7");
  EXPECT_TRUE(fake.Requests().empty());
  fake.SetFault("GET /api/dovrel/internal/lineage/issues/{id}/slug", {.status = 500});
  EXPECT_EQ(s.issueSlug(ctx, issue), key);
  EXPECT_EQ(Lines("lineage: cannot read the issue's slug").size(), 1u);
}

// Makes a registered copy with just the fields that the ownership checks read. No agent means that
// the copy is the member's own. The owner's name is fixed, whatever user id is given, and shows up
// in the refusal text.
dovrelapi::WorkCopy copyOf(const std::string& workspace, const std::string& owner, std::optional<std::string> agent) {
  return {.id = "0b7c4f5e-1d2a-4c3b-9a8f-7e6d5c4b3a21",
          .workspace_id = workspace,
          .owner_user_id = owner,
          .owner_name = "zhang",
          .agent_id = std::move(agent)};
}

TEST_F(CoreTest, LoadWorkCopyAnswersOnlyTheCallersWorkspace) {
  workService& s = Core();
  // The workspace id is in upper case while the copy holds it as the platform gave it, so the
  // comparison must ignore case.
  dovrelapi::Caller caller{.workspace = {.id = base::ToUpper(ws.id)}};
  nlohmann::ordered_json mine = dovrelapi::ToJSON(copyOf(ws.id, owner.id, std::nullopt));
  fake.PutWorkCopy(mine);
  auto got = s.loadWorkCopy(ctx, caller, mine["id"].get<std::string>());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->owner_user_id, owner.id);

  nlohmann::ordered_json foreign = mine;
  foreign["id"] = "1b7c4f5e-1d2a-4c3b-9a8f-7e6d5c4b3a21";
  foreign["workspace_id"] = "another";
  fake.PutWorkCopy(foreign);
  fake.ClearRequests();
  // The three ids are one that is no UUID, a copy in another workspace and a UUID that nobody has.
  // They get the same answer, so a caller cannot learn that a foreign copy exists.
  for (std::string id : {std::string("DEV-12"), std::string("1B7C4F5E-1D2A-4C3B-9A8F-7E6D5C4B3A21"),
                         std::string("2b7c4f5e-1d2a-4c3b-9a8f-7e6d5c4b3a21")}) {
    auto miss = s.loadWorkCopy(ctx, caller, id);
    ASSERT_FALSE(miss) << id;
    EXPECT_EQ(apiOf(miss.error())->Status, 404) << id;
    EXPECT_EQ(apiOf(miss.error())->Message, "找不到这个工作副本。");
  }
  // The key DEV-12 was never asked about.
  EXPECT_EQ(fake.RequestsTo("GET /api/dovrel/internal/work-copies/{id}").size(), 2u);

  // A platform failure must come out as 502. Answered as 404, it would tell the caller that an
  // existing copy is gone.
  fake.SetFault("GET /api/dovrel/internal/work-copies/{id}", {.status = 500});
  auto down = s.loadWorkCopy(ctx, caller, mine["id"].get<std::string>());
  ASSERT_FALSE(down);
  EXPECT_EQ(apiOf(down.error())->Status, 502);
}

TEST(OwnershipTest, OwnerAndActorChecks) {
  dovrelapi::Caller member{.user = {.id = "u-1"}, .actor = {.type = "user"}};
  // The ids are spelled in another case than in the copies (U-1 against u-1, a-1 against A-1), so
  // the passing rows also show that user and agent ids compare ignoring case.
  dovrelapi::Caller agent{.user = {.id = "U-1"}, .actor = {.type = "agent", .agent_id = "a-1", .agent_name = "helper"}};
  dovrelapi::Caller stranger{.user = {.id = "u-2"}};
  auto own = copyOf("w", "u-1", std::nullopt);
  auto agents = copyOf("w", "u-1", "A-1");
  auto othersAgent = copyOf("w", "u-1", "a-2");
  // The owner column is for requireOwner, which looks at the person and so passes any agent of
  // theirs. The actor column is for requireActor, which also wants an agent to be the copy's own.
  // The message is requireActor's; for the stranger it is the owner check's text, because that
  // check comes first.
  struct Case {
    const char* name;
    const dovrelapi::Caller* caller;
    const dovrelapi::WorkCopy* copy;
    bool owner, actor;
    std::string message;
  } cases[] = {
      {"member, own copy", &member, &own, true, true, ""},
      {"member, own agent's copy", &member, &agents, true, true, ""},
      {"agent, own copy", &agent, &agents, true, true, ""},
      {"agent, member's copy", &agent, &own, true, false, "这个工作副本不是你（agent helper）的。"},
      {"agent, other agent's copy", &agent, &othersAgent, true, false, "这个工作副本不是你（agent helper）的。"},
      {"stranger", &stranger, &own, false, false, "只有工作副本的所有者（zhang）可以进行这个操作。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workService::requireOwner(*c.caller, *c.copy).has_value(), c.owner) << c.name;
    base::Status actor = workService::requireActor(*c.caller, *c.copy);
    EXPECT_EQ(actor.has_value(), c.actor) << c.name;
    if (!actor) {
      EXPECT_EQ(apiOf(actor.error())->Status, 403);
      EXPECT_EQ(apiOf(actor.error())->Code, "not_owner");
      EXPECT_EQ(apiOf(actor.error())->Message, c.message) << c.name;
    }
  }
}

TEST_F(CoreTest, RequireCreatorNeedsANameAndTheHomeDirectory) {
  workService& s = Core();
  const dovrelapi::Caller named{.short_name = "mira"};
  EXPECT_TRUE(s.requireCreator(named).has_value());
  auto unnamed = s.requireCreator({});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(apiOf(unnamed.error())->Status, 422);
  EXPECT_EQ(apiOf(unnamed.error())->Code, "no_short_name");
  // The service keeps a pointer to this configuration and not a copy, so the change counts for the
  // next call without building a new service. A path that exists but is a file is refused like a
  // missing one.
  cfg.Home = root + "/bin/lab";  // a file, not a directory
  auto st = s.requireCreator(named);
  ASSERT_FALSE(st);
  EXPECT_EQ(apiOf(st.error())->Status, 422);
  EXPECT_EQ(apiOf(st.error())->Code, "home_missing");
  EXPECT_EQ(apiOf(st.error())->Message, "HOME 目录 " + root + "/bin/lab 不存在。");
}

TEST_F(CoreTest, CheckedPathAcceptsOnlyTheExpectedDirectory) {
  workService& s = Core();
  std::string want = root + "/projects/alpha/code/dev-12";
  // Paths are compared after cleaning: in code/./x/../dev-12 the dot drops out and x/.. cancels,
  // which leaves the expected directory. Project and directory names are checked on their own, so
  // an empty name, "..", a backslash or "main/../dev-12" is refused even where the path would
  // clean to the matching place.
  struct Case {
    std::string project, dir, path;
    bool ok;
  } cases[] = {
      {"alpha", "dev-12", want, true},
      {"alpha", "dev-12", want + "/", true},
      {"alpha", "dev-12", root + "/projects/alpha/code/./x/../dev-12", true},
      {"alpha", "dev-12", root + "//projects/alpha/code/dev-12", true},
      {"alpha", "dev-12", root + "/projects/alpha/code/dev-13", false},
      {"alpha", "dev-12", "", false},
      {"", "dev-12", root + "/projects/code/dev-12", false},
      {"alpha", "", root + "/projects/alpha/code", false},
      {"alpha", "main/../dev-12", want, false},
      {"alpha\\x", "dev-12", root + "/projects/alpha\\x/code/dev-12", false},
      {"..", "dev-12", root + "/code/dev-12", false},
  };
  for (const Case& c : cases) {
    dovrelapi::WorkCopy copy{.id = "c-1", .project = c.project, .dir_name = c.dir, .path = c.path};
    auto got = s.checkedPath(copy);
    EXPECT_EQ(got.has_value(), c.ok) << c.project << " " << c.dir << " " << c.path;
    if (got) {
      // The answer is the clean spelling, whatever the row's path looked like. The directory locks
      // depend on that, since their keys compare byte for byte.
      EXPECT_EQ(*got, want);
    }
  }
  auto refused = s.checkedPath({.id = "c-1", .project = "alpha", .dir_name = "dev-12", .path = "/tmp/x"});
  ASSERT_FALSE(refused);
  // The error carries no API answer, so each caller of checkedPath picks the status itself.
  EXPECT_EQ(apiOf(refused.error()), nullptr);
  EXPECT_EQ(refused.error().message(), "work copy c-1: path \"/tmp/x\" is not \"" + want + "\"");
}

// Runs the credential helper as Git runs one that begins with "!": through the shell, with the
// operation as its first argument.
std::string runHelper(const std::string& helper, const std::string& op) {
  // The shell gets the helper text without its "!" and with "$@" appended. The argument after the
  // script becomes $0, so "$@" holds the operation alone, and "get" reaches the helper as its
  // first argument.
  auto out = base::Run(base::Context::Background(),
                       base::ProcessSpec{.argv = {"sh", "-c", helper.substr(1) + " \"$@\"", helper.substr(1), op},
                                         .program = "/bin/sh",
                                         .env = {"PATH=/usr/bin:/bin"},
                                         .stdout_to = base::Output::Capture()});
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  // A helper that could not run also gives an empty text, but the expectation above has then
  // already failed the test, so it cannot pass for a helper that had nothing to say.
  return out ? out->stdout_text : "";
}

TEST_F(CoreTest, TheCredentialHelperReadsTheTokenFileWhenAsked) {
  // A quote in the path must not break out of the shell text.
  std::string dir = tmp.path() + "/it's";
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
  cfg.GiteaTokenFile = dir + "/token";
  ASSERT_TRUE(base::WriteFileAtomic(cfg.GiteaTokenFile, "first\n", 0600).has_value());
  workService& s = Core();
  workcopy::Git g = s.git();
  EXPECT_EQ(g.Home, home);
  ASSERT_EQ(g.Config.size(), 1u);
  // The key names the clone base, so Git asks this helper for that address and not for other
  // hosts.
  EXPECT_EQ(g.Config[0].Key, "credential.http://127.0.0.1:3000.helper");
  EXPECT_EQ(g.Config[0].Value.find("first"), std::string::npos);  // the token itself is not in it
  EXPECT_EQ(runHelper(g.Config[0].Value, "get"), "username=lumbrant\npassword=first\n");
  // Git also calls a helper to store or erase a credential. This one answers get and stays silent
  // for store.
  EXPECT_EQ(runHelper(g.Config[0].Value, "store"), "");
  // The file is read at each use, so a new token counts at once.
  ASSERT_TRUE(base::WriteFileAtomic(cfg.GiteaTokenFile, "second", 0600).has_value());
  // This file has no final newline, yet the password line is complete: the helper ends the line
  // itself.
  EXPECT_EQ(runHelper(g.Config[0].Value, "get"), "username=lumbrant\npassword=second\n");

  // gitFor adds the caller's identity only when the caller has an e-mail.
  EXPECT_EQ(s.gitFor(nullptr).Config.size(), 1u);
  dovrelapi::Caller noMail{.user = {.name = "X"}};
  EXPECT_EQ(s.gitFor(&noMail).Config.size(), 1u);
  // A caller with an e-mail but no name still gets a full identity, with zhang as the name. The
  // two user settings come after the credential helper, which makes three.
  dovrelapi::Caller unnamed{.user = {.email = "a@b.test"}};
  workcopy::Git id = s.gitFor(&unnamed);
  ASSERT_EQ(id.Config.size(), 3u);
  EXPECT_EQ(id.Config[1].Key + "=" + id.Config[1].Value, "user.name=zhang");
  EXPECT_EQ(id.Config[2].Key + "=" + id.Config[2].Value, "user.email=a@b.test");
}

TEST_F(CoreTest, TheTokenFileIsCheckedAtStartAndReadTrimmed) {
  cfg.GiteaTokenFile = tmp.path() + "/token";
  // The file is checked when the service is built, so each new state of the file needs a new
  // service before its log lines can be counted.
  NewCore();
  EXPECT_EQ(Lines("Gitea token file missing").size(), 1u);
  auto missing = Core().giteaToken();
  ASSERT_FALSE(missing);
  EXPECT_EQ(apiOf(missing.error())->Status, 502);
  EXPECT_EQ(apiOf(missing.error())->Code, "gitea_failed");
  EXPECT_EQ(apiOf(missing.error())->Message, "读不了 Gitea 令牌文件 " + cfg.GiteaTokenFile + "。");

  // Whitespace alone is trimmed to nothing and counts as an empty token. The mode 0640 lets the
  // group read the file, which is logged as a warning but does not stop the service from reading
  // it.
  ASSERT_TRUE(base::WriteFileAtomic(cfg.GiteaTokenFile, " \n\t", 0640).has_value());
  NewCore();
  auto lines = Lines("Gitea token file is readable by other accounts; make it 0600");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mode=-rw-r-----"), std::string::npos) << lines[0];
  auto empty = Core().giteaToken();
  ASSERT_FALSE(empty);
  EXPECT_EQ(apiOf(empty.error())->Message, "Gitea 令牌文件 " + cfg.GiteaTokenFile + " 是空的。");

  ASSERT_TRUE(base::WriteFileAtomic(cfg.GiteaTokenFile, "tok-1\n", 0600).has_value());
  NewCore();
  // The shorter text matches both earlier lines, the missing file and the open mode, and the log
  // is kept across the new services. Two therefore means that the 0600 file added none.
  EXPECT_EQ(Lines("Gitea token file").size(), 2u);  // nothing new for a private file
  EXPECT_EQ(Core().giteaToken().value_or(""), "tok-1");
}

TEST(GitFailedTest, UsesTheTailOfGitsErrorOutput) {
  // Git's output has six lines that are not blank, and the last five are kept: the blank line and
  // "a" go, b to "fatal: x" stay.
  workcopy::GitError ge{.Args = {"fetch"}, .Dir = "/x", .Stderr = "a\n\nb\nc\nd\ne\nfatal: x\n", .Err = base::Error("exit status 128")};
  // The Git error is wrapped once more, as a feature would do on the way up, so its output has to
  // be found beneath the outer error.
  base::Error withStderr = base::Error::Wrap(base::Error(ge.Error()).WithPayload(ge), "sync");
  apiError e = gitFailed("无法拉取", withStderr);
  EXPECT_EQ(e.Status, 502);
  EXPECT_EQ(e.Code, "git_failed");
  EXPECT_EQ(e.Message, "无法拉取。");
  EXPECT_EQ(e.Details["stderr"], "b\nc\nd\ne\nfatal: x");
  ASSERT_TRUE(e.Cause.has_value());

  // Without any Git output the error's own text serves twice, after the colon in the message and
  // as details.stderr, so clients find that field in both cases.
  apiError quiet = gitFailed("无法拉取", base::Error("context deadline exceeded"));
  EXPECT_EQ(quiet.Message, "无法拉取：context deadline exceeded");
  EXPECT_EQ(quiet.Details["stderr"], "context deadline exceeded");
}

TEST_F(CoreTest, OpContextOutlivesItsRequest) {
  workService& s = Core();
  base::http::Request r("GET", "/x");
  base::Context reqCtx = base::Context::Background().WithCancel();
  r.set_context(reqCtx);
  base::Context op = s.opContext(r.context());
  // Cancelling the request must leave op running, because opContext detaches it and gives it a
  // deadline of its own.
  reqCtx.Cancel();
  EXPECT_FALSE(op.Done());
  ASSERT_TRUE(op.Deadline().has_value());
  // The limit is 30 minutes unless configured; comparing with 29 leaves room for the time spent
  // since the context was made.
  EXPECT_GT(*op.Deadline() - base::Context::Clock::now(), std::chrono::minutes(29));
  op.Cancel();
  EXPECT_EQ(s.cloneTimeout(), std::chrono::minutes(10));
}

}  // namespace
}  // namespace dovrel::dovreld::core
