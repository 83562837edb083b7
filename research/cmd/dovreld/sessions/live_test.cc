// The live table and the holder launch, with real holders (lab session-hold) in process units,
// the agent stand-in as Claude Code and the stand-in platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace testing;

// A live session made by hand, for the table alone.
std::shared_ptr<liveSession> liveOf(std::string id, std::string owner) {
  // The pointer arguments are null, so a test may only use such a session for what works from its
  // id, owner and own state: table lookups, markExited, awaitStart and detach.
  return std::make_shared<liveSession>(nullptr, holderRun{.id = std::move(id), .ownerID = std::move(owner)}, nullptr,
                                       base::Now());
}

// Walks one member through a limit of 2 as places move from reserved to running to exited. The ids
// U-1 and u-1 are mixed on purpose, because members are matched without regard to case.
TEST(LiveTable, SessionLimitCountsRunningAndReservedPlaces) {
  liveSessions t(2);
  auto r1 = t.reserve("U-1");
  ASSERT_TRUE(r1);
  auto r2 = t.reserve("u-1");
  ASSERT_TRUE(r2);
  // Nothing runs yet, but the two reserved places already fill the limit. The error details count
  // them too, hence "running":2 below.
  auto r3 = t.reserve("u-1");
  ASSERT_FALSE(r3);
  auto* e = r3.error().As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 409);
  EXPECT_EQ(e->Code, "session_limit");
  EXPECT_EQ(e->Message, "同时运行的会话已达上限（2 个），请先结束一个。");
  EXPECT_EQ(base::MarshalJSON(e->Details).value(), R"({"limit":2,"running":2})");
  EXPECT_TRUE(t.reserve("u-2")) << "another member has places of their own";

  // A consumed place becomes a live entry; giving it back afterwards changes nothing.
  auto a = liveOf("AAAAAAAA-0000-4000-8000-000000000001", "u-1");
  // Adding consumes r1: pending falls from 2 to 1 while running rises from 0 to 1, so the sum
  // stays at 2. If a later release of r1 still counted, pending would drop to 0 and a third
  // session would fit.
  EXPECT_TRUE(t.addLive(a, *r1));
  r1->release();
  r1->release();
  EXPECT_EQ(t.pendingFor("u-1"), 1);
  EXPECT_EQ(t.runningFor("U-1"), 1);
  EXPECT_EQ(t.get("aaaaaaaa-0000-4000-8000-000000000001"), a);
  // One running session plus the place still held by r2 makes 2, so this is refused.
  EXPECT_FALSE(t.reserve("u-1"));

  // An entry that has exited no longer counts, even while it is still in the table.
  a->markExited();
  EXPECT_EQ(t.runningFor("u-1"), 0);
  // The exited entry counts 0 and r2 counts 1, which leaves one place under the limit.
  auto r4 = t.reserve("u-1");
  EXPECT_TRUE(r4);

  // Places given back by destruction; the member's entry goes when it falls to 0.
  r2 = base::Fail("dropped");
  r4 = base::Fail("dropped");
  // r1 was consumed by addLive and r3 was never granted, so r2 and r4 held the last two places and
  // dropping them takes the count from 2 to 0.
  EXPECT_EQ(t.pendingFor("u-1"), 0);
}

// The end of a holder and the start path can reach the table in either order, and two holders can
// follow each other under one session id. The table has to come out right in each case.
TEST(LiveTable, RemovalWinsOverALateAddAndSparesANewerHolder) {
  liveSessions t(8);
  const std::string id = "BBBBBBBB-0000-4000-8000-000000000002";
  auto old = liveOf(id, "u");
  auto res = t.reserve("u");
  ASSERT_TRUE(res);
  t.removeLive(old);  // the holder finished before the start path added it
  // The add still answers true and uses up the reservation, but the entry stays out of the table.
  // Otherwise a finished session would stay listed, with no later removal to clear it.
  EXPECT_TRUE(t.addLive(old, *res));
  EXPECT_EQ(t.get(id), nullptr);
  EXPECT_EQ(t.pendingFor("u"), 0);

  // The two ids differ only in case, so newer takes the place of older under the same key.
  // Removing older must then compare the entry itself; going by id alone would drop the running
  // newer one.
  auto older = liveOf(id, "u"), newer = liveOf(base::ToLower(id), "u");
  // A default reservation holds no place. addLive accepts it, so a session can enter the table
  // without a prior reserve.
  reservation none;
  ASSERT_TRUE(t.addLive(older, none));
  ASSERT_TRUE(t.addLive(newer, none));
  t.removeLive(older);
  EXPECT_EQ(t.get(id), newer);
  // The id is remembered as ended although a newer holder is listed under it, so endedHere alone
  // does not mean that nothing runs.
  EXPECT_TRUE(t.endedHere(base::ToLower(id)));

  // Once closing, nothing is reserved or added.
  EXPECT_EQ(t.close().size(), 1u);
  // close has handed back the one entry left, newer. Refusals from here on carry their own code,
  // so a caller can tell a restart from a full limit.
  auto r = t.reserve("u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<apiError>()->Code, "terminal_disabled");
  EXPECT_EQ(r.error().As<apiError>()->Message, "协作服务正在重启，请稍后再试。");
  EXPECT_FALSE(t.addLive(liveOf("CCCCCCCC-0000-4000-8000-000000000003", "u"), none));
}

// Uses a session without a holder, so nothing but the other thread can end the wait.
TEST(LiveSession, AwaitStartEndsOnDetachOrCancellation) {
  auto l = liveOf("DDDDDDDD-0000-4000-8000-000000000004", "u");
  base::Context ctx = base::Context::Background().WithCancel();
  // The cancel may land before or after awaitStart begins to wait. Both orders must give
  // cancelled.
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_EQ(l->awaitStart(ctx), startOutcome::cancelled);
  canceller.join();
  std::thread detacher([&] { EXPECT_TRUE(l->detach().empty()); });
  // The background context never ends, so only detach can wake this wait. A detach that failed to
  // signal would hang the test here.
  EXPECT_EQ(l->awaitStart(base::Context::Background()), startOutcome::detached);
  detacher.join();
  EXPECT_TRUE(l->detach().empty()) << "a second detach lets nothing go";
}

TEST(LiveHelpers, IdsRenderersAndMessages) {
  for (int i = 0; i < 50; ++i) {
    const std::string u = newUUID();
    ASSERT_EQ(u.size(), 36u);
    // In the 8-4-4-4-12 form, index 14 holds the version digit and index 19 the variant digit,
    // which must be 8, 9, a or b for a random UUID.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, u[19]))) << u;
    EXPECT_TRUE(RE2::FullMatch(u, uuidPattern())) << u;
    // The nonce becomes part of the unit name and the socket path, so it is kept to eight
    // lowercase hex digits.
    EXPECT_TRUE(RE2::FullMatch(newNonce(), "[0-9a-f]{8}"));
  }
  struct Case {
    std::string in, out;  // out empty: refused
  };
  // Empty input falls back to classic and outer blanks are trimmed, but case counts: Classic is
  // refused.
  for (const Case& c : {Case{"", "classic"}, Case{"  classic ", "classic"}, Case{"fullscreen", "fullscreen"},
                        Case{"Classic", ""}, Case{"tmux", ""}}) {
    auto r = parseRenderer(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().As<apiError>()->Status, 400);
      EXPECT_EQ(r.error().As<apiError>()->Message, "renderer 只能是 fullscreen 或 classic。");
    } else {
      EXPECT_EQ(r.value_or("?"), c.out) << c.in;
    }
  }
  // The exit code goes into the message and the error output into the details.
  base::Error e = errStartFailed(3, "boom");
  EXPECT_EQ(e.As<apiError>()->Message, "Claude Code 启动后立即退出（退出码 3）。");
  EXPECT_EQ(base::MarshalJSON(e.As<apiError>()->Details).value(), R"({"stderr":"boom"})");
  EXPECT_EQ(exitMessage(-1, "manual"), R"({"code":-1,"reason":"manual","type":"exit"})");
}

// Compares the whole encoded spec as text, so field order, indentation, escaping and each derived
// value are pinned. A change to any of them needs a matching change here.
TEST_F(Sessions, HolderSpecFile) {
  env["PATH"] = "/usr/bin:/bin";
  env["TMPDIR"] = "/var/tmp/x";
  build();

  launchRequest req;
  // Upper case on purpose: session_id and DOVREL_SESSION_ID keep the spelling, while the unit name
  // and socket path use the lowercase form.
  req.session.id = "4F1C2B8A-0000-4000-8000-00000000ABCD";
  req.session.workspace_id = "ws-1";
  req.session.member_user_id = "user-1";
  req.member = "zhang";
  req.claudeID = "11111111-2222-4333-8444-555555555555";
  req.startDir = root + "/projects/alpha/code/dev-12/src";
  req.addDirs = {"/data/a", "/data/b"};
  req.name = "DEV-12 <load>";
  req.renderer = "fullscreen";
  // The work copy's project brings in the DOVREL_USES_ variables and PYTHONPATH. The variants test
  // sets no work copy and expects no PYTHONPATH.
  req.wc = dovrelapi::WorkCopy{};
  req.wc->project = "alpha";
  req.wc->dir_name = "dev-12";
  // Written in whole seconds: 30 minutes become idle_s 1800.
  req.idle = 30min;
  req.systemPromptFile = "/h/.dovrel/sessions/x/system.md";
  req.settingsFile = "/h/.dovrel/sessions/x/settings.json";
  // Set after build() and still expected in the spec, so holderSpec has to read the gateway
  // settings when it is called.
  term.GatewayURL = "https://gw.example.test";
  term.GatewayToken = "gw-token";
  const dovrelapi::HolderSpec spec = svc->holderSpec("0a1b2c3d", "/h/exit.json", req);

  const std::string id = "4f1c2b8a-0000-4000-8000-00000000abcd";
  const std::string main = root + "/projects/%s/code/main";
  std::string want = R"({
  "proto": 1,
  "session_id": "4F1C2B8A-0000-4000-8000-00000000ABCD",
  "nonce": "0a1b2c3d",
  "unit": "dovrel-session-LCID-0a1b2c3d.service",
  "socket": "SOCKDIR/LCID-0a1b2c3d/sock",
  "exit_file": "/h/exit.json",
  "argv": [
    "CLAUDE",
    "--session-id",
    "11111111-2222-4333-8444-555555555555",
    "--permission-mode",
    "auto",
    "--append-system-prompt-file",
    "/h/.dovrel/sessions/x/system.md",
    "--settings",
    "/h/.dovrel/sessions/x/settings.json",
    "--name",
    "DEV-12 \u003cload\u003e",
    "--add-dir",
    "/data/a",
    "--add-dir",
    "/data/b"
  ],
  "dir": "ROOT/projects/alpha/code/dev-12/src",
  "env": {
    "ANTHROPIC_AUTH_TOKEN": "gw-token",
    "ANTHROPIC_BASE_URL": "https://gw.example.test",
    "COLORTERM": "truecolor",
    "DISABLE_AUTOUPDATER": "1",
    "DOVRELD_URL": "http://127.0.0.1:8090",
    "DOVREL_SESSION_ID": "4F1C2B8A-0000-4000-8000-00000000ABCD",
    "DOVREL_USES_DATASETS": "ROOT/projects/datasets/code/main",
    "DOVREL_USES_VISION": "ROOT/projects/vision/code/main",
    "GIT_CEILING_DIRECTORIES": "/tmp:/var/tmp:/dev/shm",
    "HOME": "HOME",
    "LANG": "C.UTF-8",
    "LC_ALL": "C.UTF-8",
    "LOGNAME": "zhang",
    "PATH": "BIN:/usr/bin:/bin",
    "PYTHONPATH": "ROOT/projects/vision/code/main:ROOT/projects/datasets/code/main",
    "SHELL": "/bin/bash",
    "TALVORA_APP_URL": "https://lab.example.test",
    "TERM": "xterm-256color",
    "TMPDIR": "/var/tmp/x",
    "USER": "zhang"
  },
  "buffer": 1048576,
  "client_queue": 4194304,
  "idle_s": 1800,
  "start_grace_ms": 50,
  "end_wait_ms": 5000,
  "shutdown_wait_ms": 2000,
  "group_wait_ms": 1000,
  "nudge_window_ms": 2000,
  "repaint_delay_ms": 50,
  "member": "zhang",
  "owner_id": "user-1",
  "workspace_id": "ws-1",
  "renderer": "fullscreen",
  "claude_session_id": "11111111-2222-4333-8444-555555555555"
}
)";
  want = base::ReplaceAll(want, "SOCKDIR", term.SocketDir);
  want = base::ReplaceAll(want, "LCID", id);
  want = base::ReplaceAll(want, "ROOT", root);
  // The whole pair is replaced because HOME is also the key; replacing the bare word would change
  // both sides.
  want = base::ReplaceAll(want, "\"HOME\": \"HOME\"", "\"HOME\": \"" + home + "\"");
  // The colon is part of the pattern and is put back. The session's PATH is the program folder
  // followed by the daemon's own PATH.
  want = base::ReplaceAll(want, "BIN:", kBin + ":");
  want = base::ReplaceAll(want, "CLAUDE", kBin + "/fakeagent");
  EXPECT_EQ(dovrelapi::EncodeRecordFile(spec), want);
}

// Covers what the full spec above does not: resuming, a caller's own command line, defaults for
// unset fields, and the setup key.
TEST_F(Sessions, CommandLineAndEnvironmentVariants) {
  // argvTail leaves out the program, alternateOff says whether the variable that turns the
  // alternate screen off must be present, and idle is in seconds.
  struct Case {
    std::string name;
    std::function<void(launchRequest&)> change;
    std::vector<std::string> argvTail;  // after the program
    bool alternateOff;
    int64_t idle;
  };
  // Resuming passes the conversation id with --resume in place of --session-id, and an empty
  // settings file drops --settings. An unset idle gives 604800 s, which is 7 × 86400, or seven
  // days. A caller's argv replaces the built command line altogether, and 1500 ms is cut to 1 s,
  // not rounded up.
  const Case cases[] = {
      {"resume without settings", [](launchRequest& r) { r.resume = true; },
       {"--resume", "c-1", "--permission-mode", "auto", "--append-system-prompt-file", "/p.md", "--name", "n"}, true,
       604800},
      {"own command line", [](launchRequest& r) { r.argv = {{"/bin/sh", "-c", "true"}}; r.idle = 1500ms; },
       {"-c", "true"}, true, 1},
  };
  for (const Case& c : cases) {
    launchRequest r;
    r.session.id = "ab";
    r.claudeID = "c-1";
    r.name = "n";
    r.systemPromptFile = "/p.md";
    // Runs after the common fields are filled in, so a case can override any of them.
    c.change(r);
    dovrelapi::HolderSpec s = svc->holderSpec("00000000", "/e", r);
    EXPECT_EQ(std::vector<std::string>(s.argv.begin() + 1, s.argv.end()), c.argvTail) << c.name;
    EXPECT_EQ(s.env.contains("CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN"), c.alternateOff) << c.name;
    // With no gateway settings and no work copy, these variables must be absent. An empty value
    // would fail as well, since contains looks only at the name.
    EXPECT_FALSE(s.env.contains("ANTHROPIC_BASE_URL")) << c.name;
    EXPECT_FALSE(s.env.contains("ANTHROPIC_AUTH_TOKEN")) << c.name;
    EXPECT_FALSE(s.env.contains("PYTHONPATH")) << c.name;
    EXPECT_EQ(s.idle_s, c.idle) << c.name;
  }
  // A setup terminal gets its key through the environment. The key is what
  // networkRoutes::handleSetupProxy expects back in a request header.
  launchRequest setup;
  setup.session.id = "ab";
  setup.argv = {{"/bin/sh"}};
  setup.setup = true;
  setup.setupKey = "k-1";
  EXPECT_EQ(svc->holderSpec("00000000", "/e", setup).env.at("DOVREL_SETUP_KEY"), "k-1");
}

// The plain path from launch to recorded end. The agent outlives the short start grace, so the end
// counts as started, unlike the second half of ImmediateExits.
TEST_F(Sessions, AgentExitIsRecordedOnTheRow) {
  launchRequest req = request("--banner=hello\n--exit=7\n--after=1000\n");
  const std::string id = req.session.id;
  auto l = svc->launch(base::Context::Background(), req);
  ASSERT_TRUE(l) << l.error().message();
  reservation res;
  ASSERT_TRUE(svc->addLive(*l, res));
  EXPECT_EQ(svc->get(base::ToLower(id)), *l);
  EXPECT_EQ((*l)->unit, "dovrel-session-" + base::ToLower(id) + "-" + (*l)->nonce + ".service");
  // The socket's folder belongs to this one launch and also holds holder.json, which must be
  // readable and writable by its owner alone.
  const std::string folder = base::Dir((*l)->socket);
  EXPECT_EQ(base::Stat(folder + "/holder.json")->st_mode & 0777, 0600u);

  // Everything below is checked without polling, so settling must come last: after the row is
  // patched, the files are removed and the table entry is gone.
  ASSERT_TRUE((*l)->awaitSettled(std::chrono::steady_clock::now() + 30s));
  {
    std::optional<endRecord> end = (*l)->ended();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->started);
    EXPECT_EQ(end->reason, "exit");
    EXPECT_EQ(end->code, 7);
    EXPECT_EQ(end->exitMsg, R"({"code":7,"reason":"exit","type":"exit"})");
    // A row is present only when the platform accepted the patch.
    // FailedEndPatchIsRetriedUntilRecorded shows the empty case.
    ASSERT_TRUE(end->row.has_value());
    EXPECT_EQ(end->row->status, "ended");
  }
  // Compares the complete list, so a second patch for the same end would fail here.
  EXPECT_EQ(patches(id), std::vector<std::string>{R"({"status":"ended","ended_reason":"exit","touch":true})"});
  EXPECT_EQ(row(id)["status"], "ended");
  EXPECT_FALSE(exists(folder));
  EXPECT_FALSE(exists((*l)->exitFile));
  EXPECT_EQ(svc->get(id), nullptr);
  // The table no longer lists the session but still remembers that it ended here.
  EXPECT_TRUE(table->endedHere(id));
  EXPECT_EQ(table->runningFor(owner.id), 0);
  EXPECT_THAT(lines("session ended"), Contains(HasSubstr("reason=exit code=7")));
}

// The agent ignores HUP, so a hangup alone cannot end it and the stop has to go further.
TEST_F(Sessions, StopEndsTheSessionAsAsked) {
  launchRequest req = request("--echo\n--ignore=HUP\n");
  auto l = svc->launch(base::Context::Background(), req);
  ASSERT_TRUE(l) << l.error().message();
  reservation res;
  ASSERT_TRUE(svc->addLive(*l, res));
  // Waits out the start grace first, so the checks below see a session that is up and not one
  // still starting.
  EXPECT_EQ((*l)->awaitStart(base::Context::Background().WithTimeout(30s)), startOutcome::started);
  EXPECT_EQ(table->runningFor(base::ToUpper(owner.id)), 1);
  liveInfo info = (*l)->live();
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.renderer, "classic");
  EXPECT_EQ(info.claudeSessionID, req.claudeID);
  EXPECT_EQ(info.idleLimitSeconds, 604800);

  (*l)->stop("manual", 100ms);
  ASSERT_TRUE((*l)->awaitSettled(std::chrono::steady_clock::now() + 30s));
  {
    std::optional<endRecord> end = (*l)->ended();
    ASSERT_TRUE(end);
    // reason is how the session ended and requested is what stop asked for. They agree here
    // because the stop caused the end.
    EXPECT_EQ(end->reason, "manual");
    EXPECT_EQ(end->requested, "manual");
  }
  // An ended session sends nothing and keeps the first request.
  (*l)->stop("idle", 100ms);
  EXPECT_EQ((*l)->requested(), "manual");
  EXPECT_EQ(patches(req.session.id), std::vector<std::string>{R"({"status":"ended","ended_reason":"manual","touch":true})"});
  // The second stop must return before it dials. The socket is gone by now, and an attempt would
  // leave this log line.
  EXPECT_TRUE(lines("cannot reach session holder").empty());
  EXPECT_FALSE((*l)->live().running);
}

// Checks both ways from a process back to its session: through its parent processes, and through
// the name of its unit.
TEST_F(Sessions, ProcessesInsideASessionAreFound) {
  const std::string pidfile = dir + "/agent.pid";
  launchRequest req = request("--echo\n--pidfile=" + pidfile + "\n");
  auto l = startLive(req);
  ASSERT_TRUE(l);
  std::string text;
  // The trailing newline marks a complete write. Parsing earlier could take a cut-off number for
  // the pid.
  ASSERT_TRUE(Eventually([&] {
    text = base::ReadRegularFile(pidfile).value_or("");
    return text.ends_with("\n");
  }));
  const pid_t agent = static_cast<pid_t>(std::stol(text));
  portown::Finder finder;
  // A process unit: the agent's parents include the unit's supervisor named by its pid file.
  EXPECT_EQ(svc->sessionOfHolder(portown::Holder{.pid = agent}, finder).value_or(""), req.session.id);
  // The test's own process is outside each session, so the pid alone finds nothing. The next
  // lookup uses the same pid with the unit name added, which shows that the name is enough.
  EXPECT_FALSE(svc->sessionOfHolder(portown::Holder{.pid = ::getpid()}, finder));
  // A user unit: the holder's control group names the session's unit.
  EXPECT_EQ(svc->sessionOfHolder(portown::Holder{.pid = ::getpid(), .unit = l->unit}, finder).value_or(""),
            req.session.id);
  l->stop("manual", 100ms);
  ASSERT_TRUE(l->awaitSettled(std::chrono::steady_clock::now() + 30s));
  // The same lookup that matched above finds nothing once the session has ended, so an old unit
  // name does not lead to it.
  EXPECT_FALSE(svc->sessionOfHolder(portown::Holder{.pid = ::getpid(), .unit = l->unit}, finder));
}

// The launch must give up by itself when the socket never opens, and leave neither a folder nor a
// running unit behind.
TEST_F(Sessions, HolderThatNeverAnswersIsStoppedAndReported) {
  // Stands in for the holder program: it stays alive but never creates a socket, so only the watch
  // budget can end the launch.
  script(dir + "/bin/lab", "exec sleep 600\n");
  timings.watchBudget = 300ms;
  build(dir + "/bin/lab");
  launchRequest req = request("");
  auto l = svc->launch(base::Context::Background(), req);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().message(), ::testing::StartsWith("session holder did not come up: dial unix "));
  const std::string folder = term.SocketDir;
  ASSERT_TRUE(Eventually([&] { return base::ReadDirNames(folder).value_or(std::vector<std::string>{"?"}).empty(); }));
  // The unit's supervisor is gone with its program.
  ASSERT_TRUE(Eventually([&] {
    auto names = base::ReadDirNames(work.Units.Proc->Dir).value_or(std::vector<std::string>{});
    return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".pid"); });
  }));
  EXPECT_EQ(lines("session holder did not come up; stopping its unit").size(), 1u);
  // The failure goes back to the caller of launch, and the row is left untouched on this path.
  EXPECT_TRUE(patches(req.session.id).empty());
}

// Two ways to end almost at once: the holder is gone before it answers, and the holder runs but
// its agent leaves within the start grace.
TEST_F(Sessions, ImmediateExits) {
  // A holder that finished before its socket answered: its exit file tells the end.
  launchRequest req = request("", "4F1C2B8A-0000-4000-8000-0000000000EE");
  // Asked for before the script is written, because the script has to put its file at exactly this
  // path.
  const std::string exitFile = svc->sessionDir("zhang", req.session.id) + "/exit.json";
  script(dir + "/bin/lab", "cat > '" + exitFile + R"(' <<'EOF'
{"proto":1,"session_id":"4f1c2b8a-0000-4000-8000-0000000000ee","nonce":"x","reason":"idle","code":0,"started":true,"tail":"bye","ended_at":"2026-01-02T03:04:05Z"}
EOF
)");
  build(dir + "/bin/lab");
  // Launch succeeds although no socket ever answered: the exit file is proof enough that the
  // holder ran, and the end is taken from it.
  auto l = svc->launch(base::Context::Background(), req);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE((*l)->awaitSettled(std::chrono::steady_clock::now() + 30s));
  {
    std::optional<endRecord> end = (*l)->ended();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->started);
    EXPECT_EQ(end->reason, "idle");
    EXPECT_EQ(end->tail, "bye");
  }
  EXPECT_EQ(patches(req.session.id), std::vector<std::string>{R"({"status":"ended","ended_reason":"idle","touch":true})"});
  EXPECT_FALSE(exists(exitFile));
  // addLive answers true as it does for a late add, and the lookup below shows that nothing was
  // listed.
  reservation none;
  EXPECT_TRUE(svc->addLive(*l, none));
  EXPECT_EQ(svc->get(req.session.id), nullptr) << "an ended session never enters the table";

  // A real holder whose agent exits at once: started stays false, the code is the agent's.
  timings.startGrace = 20s;  // the agent is gone long before
  // Builds the service again to go back to the real holder and to take up the longer start grace.
  build();
  req = request("--exit=3\n");
  l = svc->launch(base::Context::Background(), req);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->awaitStart(base::Context::Background().WithTimeout(30s)), startOutcome::exited);
  ASSERT_TRUE((*l)->awaitSettled(std::chrono::steady_clock::now() + 30s));
  std::optional<endRecord> end = (*l)->ended();
  ASSERT_TRUE(end);
  // The agent left inside the 20 s grace, so the session never counted as started, and its exit
  // code 3 is kept.
  EXPECT_FALSE(end->started);
  EXPECT_EQ(end->code, 3);
  EXPECT_FALSE((*l)->hasStarted());
}

// The platform refuses the first two patches and accepts the third. A manual clock makes the waits
// between them exact.
TEST_F(Sessions, FailedEndPatchIsRetriedUntilRecorded) {
  base::ManualClock manual(base::Now());
  clock = &manual;
  build();
  // With times at 2, the faults run out after the first try and the first retry, so the second
  // retry gets through.
  fake.SetFault(std::string(kPatchRoute), fp::Fault{.status = 500, .body = R"({"error":"down"})", .times = 2});
  launchRequest req = request("--exit=0\n--after=100\n");
  auto l = svc->launch(base::Context::Background(), req);
  ASSERT_TRUE(l) << l.error().message();
  // Settling does not wait for the platform. It follows the first try, and the retries go on in
  // the background, which is why the row is still empty below.
  ASSERT_TRUE((*l)->awaitSettled(std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE((*l)->ended());
  EXPECT_FALSE((*l)->ended()->row.has_value());

  // The retries wait endRetryFirst, then twice as long: nothing is sent before the wait is over.
  const base::Context bg = base::Context::Background();
  // The retry must already be waiting on the clock before time moves. Advancing earlier would be
  // lost to a wait that starts later, and the test would stall.
  ASSERT_TRUE(manual.AwaitWaiters(bg, 1));
  EXPECT_EQ(patches(req.session.id).size(), 1u);
  manual.Advance(timings.endRetryFirst);
  ASSERT_TRUE(Eventually([&] { return patches(req.session.id).size() == 2; }));
  ASSERT_TRUE(manual.AwaitWaiters(bg, 1));
  // The second wait is twice endRetryFirst, so this advance covers only half of it and the count
  // must stay at 2. The next advance completes it.
  manual.Advance(timings.endRetryFirst);
  EXPECT_EQ(patches(req.session.id).size(), 2u);
  manual.Advance(timings.endRetryFirst);
  ASSERT_TRUE(Eventually([&] { return row(req.session.id)["status"] == "ended"; }));
  // The exit file outlives the failed tries and goes only after the row is recorded. Until then it
  // is the lasting record of how the session ended.
  ASSERT_TRUE(Eventually([&] { return !exists((*l)->exitFile); }));
  EXPECT_EQ(patches(req.session.id).size(), 3u);
  EXPECT_EQ(row(req.session.id)["ended_reason"], "exit");
  EXPECT_EQ(lines("session end: cannot patch row").size(), 2u);
  EXPECT_THAT(lines("session end recorded"), Contains(HasSubstr("attempt=3")));
}

// Time runs by hand: minute 0 and minute 4 send nothing, minute 5 touches, a repeat at minute 5
// does not, and minute 10 touches again. That makes two patches.
TEST_F(Sessions, ActivityTouchesTheRowAtMostEveryFiveMinutes) {
  base::ManualClock manual(base::Now());
  clock = &manual;
  build();
  launchRequest req = request("");
  dovrelapi::HolderStatus st{.session_id = req.session.id, .nonce = "00000000", .owner_id = owner.id};
  // Neither path leads to a running holder; only the activity bookkeeping is used. The bool is the
  // setup flag, false here and true for the second session.
  auto l = svc->newLive(st, term.SocketDir + "/x/sock", "/nonexistent/exit.json", 1h, false, nullptr);
  auto advance = [&](base::Duration d) { manual.Advance(d); };
  auto at = [&] { return manual.Now(); };

  l->activity(at());  // never in the first five minutes
  advance(4min);
  l->activity(at());
  EXPECT_EQ(l->lastActivity(), at());
  // Exactly five minutes after creation is enough, so the limit itself is included.
  advance(1min);
  l->activity(at());  // touches
  const base::Time touched = l->lastTouched();
  EXPECT_EQ(touched, at());
  l->activity(at());  // within five minutes of it again
  advance(5min);
  l->activity(at());  // touches
  EXPECT_GT(l->lastTouched(), touched);

  // One touch is a setup terminal's: never.
  auto setup = svc->newLive(st, term.SocketDir + "/y/sock", "/nonexistent/exit.json", 1h, true, nullptr);
  const base::Time setupTouch = setup->lastTouched();
  // Ten minutes is twice the interval, so only the setup flag can hold this touch back.
  advance(10min);
  setup->activity(at());
  EXPECT_EQ(setup->lastTouched(), setupTouch);

  const std::vector<std::string> want = {R"({"touch":true})", R"({"touch":true})"};
  // Waits for the two expected patches, then lets all started tasks finish before the exact
  // comparison. A stray third patch would show up, even one from the setup session, which shares
  // the row id.
  ASSERT_TRUE(Eventually([&] { return patches(req.session.id).size() >= 2; }));
  feature.reset();  // waits for every task it started
  EXPECT_EQ(patches(req.session.id), want);
}

// Follows the lookup from nothing found, through a program that appears later, to one whose
// version cannot be read.
TEST_F(Sessions, ClaudeCodeIsFoundAndItsVersionCached) {
  const std::string bin = dir + "/bin";
  term.ClaudeBin = dir + "/missing/claude";
  // A relative entry, an empty entry and folders without the program: none of them may yield a
  // path.
  env["PATH"] = "relative:" + bin + "/none::" + bin + "/empty";
  build();
  EXPECT_FALSE(svc->claudePath());
  EXPECT_FALSE(svc->claudeAtLeast(0, 0, 1));
  auto refused = svc->requireClaude();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<apiError>()->Code, "claude_missing");
  // With nothing found, claudeBin still answers the configured path, whereas claudePath answers an
  // error.
  EXPECT_EQ(svc->claudeBin(), dir + "/missing/claude");

  // Found in the member's ~/.local/bin; then every call answers it at once.
  const std::string local = home + "/.local/bin/claude";
  ASSERT_TRUE(base::MkdirAll(home + "/.local/bin", 0755));
  const std::string calls = dir + "/calls";
  // Each run adds a line to the calls file, which lets the test count them. The output has a
  // leading v and a second number triple; the version must be 2.0.45 and not 7.8.9.
  script(local, "echo run >> '" + calls + "'\necho 'v2.0.45 (Claude Code) build 7.8.9'\n");
  // The service was not rebuilt, so an earlier failed search must not be remembered.
  EXPECT_EQ(svc->claudePath().value_or(""), local);
  EXPECT_EQ(svc->claudeBin(), local);
  EXPECT_TRUE(svc->requireClaude());
  EXPECT_EQ(lines("found Claude Code").size(), 1u);
  EXPECT_TRUE(svc->claudeAtLeast(2, 0, 45));
  EXPECT_FALSE(svc->claudeAtLeast(2, 0, 46));
  // The major number decides first: 2.0.45 is above 1.99.99 although its minor number is smaller.
  EXPECT_TRUE(svc->claudeAtLeast(1, 99, 99));
  EXPECT_FALSE(svc->claudeAtLeast(3, 0, 0));
  EXPECT_EQ(base::ReadRegularFile(calls).value_or(""), "run\n") << "read once per program file";
  EXPECT_EQ(lines("found Claude Code").size(), 1u);

  // A program whose output names no version is asked again once the retry time has passed.
  script(local, "echo run >> '" + calls + "'\necho 'no version here'\n");
  // With a retry time of zero, each call may ask again. The rebuilt service starts without the
  // version read before.
  timings.versionRetry = 0s;
  build();
  // An unknown version does not satisfy even 0.0.0.
  EXPECT_FALSE(svc->claudeAtLeast(0, 0, 0));
  EXPECT_FALSE(svc->claudeAtLeast(0, 0, 0));
  // One run comes from the first half of the test and two from the calls just above, so a failed
  // reading was not kept.
  EXPECT_EQ(base::ReadRegularFile(calls).value_or(""), "run\nrun\nrun\n");
}

TEST_F(Sessions, ClaudeCodeOnTheSearchPath) {
  term.ClaudeBin = dir + "/missing/claude";
  ASSERT_TRUE(base::MkdirAll(dir + "/p2", 0755));
  script(dir + "/p2/claude", "echo 2.1.0\n");
  // The relative p2 must be skipped and p1 was not created, so the answer comes from the third
  // entry as an absolute path.
  env["PATH"] = "p2:" + dir + "/p1:" + dir + "/p2";
  build();
  EXPECT_EQ(svc->claudePath().value_or(""), dir + "/p2/claude");
  // The agent stand-in answers the version like the real program.
  term.ClaudeBin = kBin + "/fakeagent";
  build();
  EXPECT_TRUE(svc->claudeAtLeast(2, 0, 45));
  ASSERT_TRUE(base::MkdirAll(home + "/.fakeagent", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.fakeagent/version", "2.0.44 (Claude Code)\n", 0644));
  build();
  EXPECT_FALSE(svc->claudeAtLeast(2, 0, 45));
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
