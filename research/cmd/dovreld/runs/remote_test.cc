// Remote runs against a real SSH server playing the GPU machine: the start through the route, the
// watcher's cycles, pulls and stops. The machine side of the GPU feature (leases, boot, code sync)
// is stood in by oneMachine, which reaches the machine with the real SSH toolkit and rsync.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>
#include <sys/stat.h>

#include <thread>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/runs/machines_testing.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/runs/runs_testing.h"
#include "research/internal/sshx/command.h"
#include "research/internal/sshx/keys.h"
#include "research/internal/sshx/rsync.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::dovreld::runs {
namespace {

using namespace std::chrono_literals;
using dovreld::testing::Call;
using JSONValue = nlohmann::ordered_json;
namespace sm = testkit::sshmachine;

using namespace runs::testing;

std::string lastNote(const dovrelapi::Manifest& m) { return m.notes.empty() ? "" : m.notes.back(); }

class RemoteRuns : public testing::workCopyTest {
 protected:
  void SetUp() override {
    if (std::string why = sm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    workCopyTest::SetUp();
    if (HasFatalFailure()) return;
    auto m = sm::Machine::Start();
    ASSERT_TRUE(m) << m.error().message();
    machine = std::move(*m);
    gpu.machine = machine.get();
    gpu.stateDir = tmp.path() + "/gpu";
    auto keys = sshx::EnsureKeypair(gpu.stateDir);
    ASSERT_TRUE(keys) << keys.error().message();
    gpu.signer = keys->signer;
    ASSERT_TRUE(machine->Authorize(keys->public_line));
    ASSERT_TRUE(machine->Run(ctx, "mkdir -p /root/workspace/alpha/code/dev-7"));
    // A remote start needs a main-branch commit of every project alpha uses.
    for (const project::Use& u : Core().layout().LoadProjects().Closure("alpha")) {
      const std::string main = Core().layout().MainDir(u.Name);
      ASSERT_TRUE(base::MkdirAll(main, 0755).has_value());
      sh(main, "git init -q && echo x > lib.py && git add -A && "
               "git -c user.name=t -c user.email=t@example.test commit -q -m one");
    }

    putRow("ready");
    fake.PutRow("gpu_leases", {{"id", kLease}, {"workspace_id", ws.id}, {"instance_id", kMachineID},
                               {"holder", "workcopy:x"}, {"state", "active"}});
    rc.Mode = "remote";
    rc.RemoteRoot = "auto";
    rc.DataRoot = "/root/autodl-fs/dovrel/datasets";
    rc.WatchInterval = 1h;
    rc.LostAfter = 10min;
    rc.StallAfter = 10min;
    rc.PullTimeout = 1min;
    lookup = std::make_unique<runLookup>(Core(), log.log());
    watch = std::make_unique<runWatch>(log.log());
    svc = std::make_unique<runService>(rc, Core(), *lookup, *watch, log.log(), "127.0.0.1:8090", nullptr, &gpu);
    svc->setTimings({.stopWait = 1s, .stopPoll = 100ms, .peekDelay = 1500ms, .dialTimeout = 10s});
    core::routeKit k(log.log(), core::gateSet{}, &Core());
    router = dovreld::testing::routerOf(routes(k, svc.get()));
  }

  void putRow(const std::string& state) {
    fake.PutRow("gpu_instances", {{"id", kMachineID}, {"workspace_id", ws.id}, {"name", "kq-1"},
                                  {"platform_uuid", "uuid-1"}, {"state", state}, {"ssh_host", machine->Host()},
                                  {"ssh_port", machine->Port()}, {"host_key", machine->HostKey()}});
  }

  Answer call(const std::string& method, const std::string& target, const JSONValue& body = nullptr) {
    auto r = Get(target, ownerToken, method);
    if (!body.is_null()) r->SetBody(base::MarshalJSON(body).value());
    return Call(router->AsHandler(), *r);
  }

  // Starts a remote run through the route; returns its frames.
  std::vector<JSONValue> start(std::vector<std::string> argv, JSONValue more = JSONValue::object()) {
    JSONValue body{{"cwd", wc}, {"argv", argv}};
    for (auto& [k, v] : more.items()) body[k] = v;
    auto r = call("POST", "/dovrel/api/runs", body);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<JSONValue> frames;
    if (!r) return frames;
    // One frame alone reads as a JSON value; several as the text of the answer.
    std::string text = r->Value.is_string() ? r->Value.get<std::string>() : r->Value.dump() + "\n";
    for (std::string_view line : base::Split(text, "\n")) {
      if (line.empty()) continue;
      JSONValue f = JSONValue::parse(line, nullptr, false);
      EXPECT_FALSE(f.is_discarded()) << base::Quote(line);
      frames.push_back(f);
    }
    return frames;
  }

  dovrelapi::Manifest manifest(const std::string& id) {
    return readManifest(root + "/projects/alpha/outputs/" + id).value_or(dovrelapi::Manifest{});
  }
  std::string outputs(const std::string& id) { return root + "/projects/alpha/outputs/" + id; }
  std::string onMachine(const std::string& path) { return machine->RootDir() + path.substr(std::string("/root").size()); }

  // Lays out a running remote run whose program (script, run by bash in its remote directory)
  // is started on the machine now; returns its id.
  std::string running(const std::string& id, const std::string& script, JSONValue more = JSONValue::object()) {
    const std::string rdir = "/root/autodl-tmp/dovrel/runs/alpha/" + id;
    // The program leads a session of its own, as run.sh does. A keeper shell waits for it: this
    // container's first process reaps no orphans, and an ended program left a zombie would still
    // answer kill -0.
    auto out = machine->Run(ctx, "mkdir -p " + rdir + " && cd " + rdir + " && printf '%s' " + singleQuote(script) +
                                     " > prog.sh && { nohup sh -c 'setsid bash prog.sh & echo $! > keeper.pid; wait' "
                                     ">/dev/null 2>&1 </dev/null & } && while [ ! -s keeper.pid ]; do sleep 0.01; done "
                                     "&& cat keeper.pid && rm keeper.pid");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    int64_t pid = out ? std::stoll(std::string(base::TrimSpace(*out))) : 0;
    pids[id] = static_cast<pid_t>(pid);
    JSONValue m{{"run_id", id},
                {"state", "running"},
                {"initiator", {{"member", "zhang"}, {"user_id", owner.id}}},
                {"project", "alpha"},
                {"work_copy", {{"id", kCopyID}}},
                {"started_at", base::FormatRFC3339(base::Now() - 1min, base::Zone::kLocal)},
                {"pid", pid},
                {"mode", "remote"},
                {"instance", {{"id", kMachineID}, {"name", "kq-1"}, {"lease_id", kLease}}},
                {"remote", {{"root", "/root/autodl-tmp"}, {"dir", rdir}, {"pid", pid},
                            {"started_at", base::FormatRFC3339(base::Now() - 1min, base::Zone::kLocal)}}},
                {"pull", {{"mode", "default"}, {"exclude", {"*.pt"}}, {"state", "pending"}}}};
    for (auto& [k, v] : more.items()) m[k] = v;
    EXPECT_TRUE(base::MkdirAll(outputs(id), 0755).has_value());
    EXPECT_TRUE(base::WriteFileAtomic(outputs(id) + "/manifest.json", m.dump(2) + "\n", 0644).has_value());
    return id;
  }

  bool exists(const std::string& path) { return base::Lstat(path).has_value(); }

  std::unique_ptr<sm::Machine> machine;
  machineStandIn gpu;
  runConfig rc;
  std::unique_ptr<runLookup> lookup;
  std::unique_ptr<runWatch> watch;
  std::unique_ptr<runService> svc;
  std::shared_ptr<base::http::Router> router;
  std::map<std::string, pid_t> pids;  // of the programs that running() started
};

TEST_F(RemoteRuns, AStartRunsDetachedAndTheWatcherFinishesItWithItsResults) {
  std::vector<JSONValue> frames =
      start({"sh", "-c", "echo \"$DOVREL_RUN_ID $SEED\"; echo '{}' > \"$OUTPUT_ROOT/result.json\"; "
                         "touch \"$OUTPUT_ROOT/model.pt\"; sleep 4"},
            {{"remote_env", {{"API_TOKEN", "it's secret"}, {"SEED", "7"}}}});
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["type"], "phase");
  EXPECT_EQ(frames.front()["phase"], "run_id");
  const std::string id = frames.front()["message"];
  ASSERT_EQ(frames.back()["type"], "run") << frames.back().dump();
  EXPECT_EQ(frames.back()["run"]["state"], "running");

  // No shared disk on this machine: the run lives on the local disk, and says so.
  const std::string rdir = "/root/autodl-tmp/dovrel/runs/alpha/" + id;
  dovrelapi::Manifest m = manifest(id);
  EXPECT_EQ(m.state, "running");
  ASSERT_TRUE(m.remote);
  EXPECT_EQ(m.remote->dir, rdir);
  EXPECT_EQ(m.remote->cwd, "/root/workspace/alpha/code/dev-7");
  EXPECT_GT(m.remote->pid, 1);
  ASSERT_TRUE(m.instance);
  EXPECT_EQ(m.instance->lease_id, kLease);
  EXPECT_EQ(m.machine.hostname, "kq-1");
  EXPECT_EQ(m.pull->state, "pending");
  EXPECT_TRUE(m.unit.empty());
  auto has = [&](std::string_view prefix) {
    return std::any_of(m.notes.begin(), m.notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  EXPECT_TRUE(has("GPU 实例上的 /root/autodl-fs 不是网盘挂载点"));
  EXPECT_TRUE(has("数据已推送"));
  bool fallbackPhase = false;
  for (const JSONValue& f : frames) fallbackPhase |= f.value("message", "").starts_with("GPU 实例上的 /root/autodl-fs");
  EXPECT_TRUE(fallbackPhase);

  // The secret stays real on the machine only, in a private file.
  auto env = base::ParseJSON(base::ReadRegularFile(outputs(id) + "/env.json").value()).value();
  EXPECT_EQ(env["API_TOKEN"], "REDACTED");
  EXPECT_EQ(env["SEED"], "7");
  EXPECT_EQ(env["OUTPUT_ROOT"], rdir);
  EXPECT_EQ(env["DOVREL_REMOTE"], "1");
  EXPECT_EQ(m.env["API_TOKEN"], "REDACTED");
  struct stat st;
  ASSERT_EQ(::stat(onMachine(rdir + "/.env.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFileLimited(onMachine(rdir + "/.env.sh"), 4096).value_or(""),
            "export API_TOKEN='it'\\''s secret'\nexport SEED='7'\n");

  // The program goes on without the connection; once it ended, a cycle finishes the run.
  ASSERT_TRUE(base::Eventually([&] { return exists(onMachine(rdir + "/.exit-code")); }, 30s));
  svc->cycle(ctx);
  m = manifest(id);
  EXPECT_EQ(m.state, "finished");
  EXPECT_EQ(m.exit_status, 0);
  EXPECT_EQ(m.success, true);
  EXPECT_EQ(m.pull->state, "complete");
  EXPECT_EQ(m.pull->count, 1);
  EXPECT_EQ(base::ReadRegularFile(outputs(id) + "/output.log").value_or(""), id + " 7\n");
  EXPECT_TRUE(exists(outputs(id) + "/result.json"));
  for (std::string kept : {".env.sh", ".heartbeat", ".pid", "model.pt"}) EXPECT_FALSE(exists(outputs(id) + "/" + kept)) << kept;
  // The default exclusions keep the checkpoint on the machine, and the record lists it.
  ASSERT_EQ(m.pull->remote_only.size(), 1u);
  EXPECT_EQ(m.pull->remote_only[0].path, "model.pt");
  EXPECT_FALSE(watch->hasRun(kMachineID));
  EXPECT_FALSE(watch->busyInstance(kMachineID));
  EXPECT_EQ(fake.Rows("runs").back()["state"], "finished");
}

TEST_F(RemoteRuns, AClientThatLeavesStopsOnlyTheAnswer) {
  base::http::Server server(router->AsHandler());
  base::Result<std::string> addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  std::thread serving([&] { (void)server.Serve(); });
  auto [host, port, ok] = base::Cut(*addr, ":");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(port))))};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string body =
      JSONValue{{"cwd", wc}, {"argv", {"sh", "-c", "sleep 3; echo late > \"$OUTPUT_ROOT/late.txt\""}}}.dump();
  const std::string req = "POST /dovrel/api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ownerToken +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Read up to the run id, then go away.
  std::string got;
  std::string id;
  static const RE2 runID(R"re("phase":"run_id","message":"([0-9]{8}-[0-9]{6}-[0-9a-f]{4})")re");
  char buf[4096];
  while (!RE2::PartialMatch(got, runID, &id)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  // The start goes on without its client and the program runs to its end.
  ASSERT_TRUE(base::Eventually([&] { return manifest(id).state == "running"; }));
  ASSERT_TRUE(base::Eventually(
      [&] { return exists(onMachine("/root/autodl-tmp/dovrel/runs/alpha/" + id + "/.exit-code")); }));
  svc->cycle(ctx);
  EXPECT_EQ(manifest(id).state, "finished");
  EXPECT_EQ(manifest(id).success, true);
  EXPECT_TRUE(exists(outputs(id) + "/late.txt"));
  server.Close();
  serving.join();
}

TEST_F(RemoteRuns, AProgramThatEndsAtOnceIsFinishedByTheStart) {
  std::vector<JSONValue> frames = start({"sh", "-c", "echo boom; exit 3"});
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back()["type"], "run") << frames.back().dump();
  dovrelapi::Manifest m = manifest(frames.front()["message"]);
  EXPECT_EQ(frames.back()["run"]["state"], "finished");
  EXPECT_EQ(m.exit_status, 3);
  EXPECT_EQ(m.success, false);
  EXPECT_NE(std::find(m.notes.begin(), m.notes.end(), "程序启动后很快就结束了（退出状态 3），output.log 开头：\nboom"),
            m.notes.end())
      << base::Join(m.notes, "|");

  // A head that holds the separator hides the exit code: the watcher finishes that one later.
  frames = start({"sh", "-c", "echo a::b; exit 4"});
  EXPECT_EQ(frames.back()["run"]["state"], "running");
  svc->cycle(ctx);
  EXPECT_EQ(manifest(frames.front()["message"]).exit_status, 4);

  // A working directory missing on the machine ends the wrapper with 97.
  ASSERT_TRUE(machine->Run(ctx, "rm -rf /root/workspace/alpha/code/dev-7"));
  frames = start({"true"});
  m = manifest(frames.front()["message"]);
  EXPECT_EQ(m.exit_status, 97);
  EXPECT_EQ(m.state, "finished");
}

TEST_F(RemoteRuns, FailedAndInterruptedStartsEndFinishedWithTheirReason) {
  // A machine that cannot be reached: the error frame names the run, the record says why.
  ASSERT_TRUE(machine->Stop());
  std::vector<JSONValue> frames = start({"true"});
  ASSERT_EQ(frames.size(), 3u);
  const std::string id = frames.front()["message"];
  EXPECT_EQ(frames.back()["type"], "error");
  EXPECT_EQ(frames.back()["error"]["code"], "gpu_ssh_failed");
  EXPECT_EQ(frames.back()["error"]["details"]["run_id"], id);
  dovrelapi::Manifest m = manifest(id);
  EXPECT_EQ(m.state, "finished");
  EXPECT_EQ(m.exit_status, -1);
  EXPECT_TRUE(lastNote(m).starts_with("连不上 GPU 实例 kq-1："));

  // The service stopping mid-start interrupts it; the shutdown waits for the start. A step that
  // fails with an error of its own keeps it; one without a code of its own, an internal one, or
  // one that the stop itself caused (a platform call cut off) reads as the interruption.
  const std::string interrupted = "启动过程被打断（协作服务停止或超过时限）。";
  const std::string noAnswer = "查询 GPU 实例状态失败：平台没有回应，请稍后再试。";
  struct {
    std::optional<apiError> fails;
    std::string code, message;
  } const stops[] = {
      {std::nullopt, "run_start_failed", interrupted},
      {apiErr(502, "platform_error", "开机失败：no answer"), "platform_error", "开机失败：no answer"},
      {apiErr(500, "internal_error", "协作服务内部错误：x"), "run_start_failed", interrupted},
      {apiErr(502, "platform_error", "{}", noAnswer).because(base::Error("context canceled", std::string(base::kCanceled))),
       "run_start_failed", interrupted},
  };
  gpu.blockPrepare = true;
  for (const auto& c : stops) {
    SCOPED_TRACE(c.fails ? c.fails->Code : "context error");
    gpu.blockedFails = c.fails;
    base::Context loops = base::Context::Background().WithCancel();
    waitFunc waitAll = svc->startWatch(loops);
    std::thread client([&] { frames = start({"true"}); });
    ASSERT_TRUE(base::Eventually([&] {
      for (const auto& r : fake.Rows("runs")) {
        if (r["state"] == "starting") return true;
      }
      return false;
    }));
    loops.Cancel();
    waitAll();
    client.join();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back()["error"]["code"], c.code);
    EXPECT_EQ(frames.back()["error"]["message"], c.message);
    m = manifest(frames.front()["message"]);
    EXPECT_EQ(m.state, "finished");
    EXPECT_EQ(lastNote(m), c.message);
  }
  gpu.blockPrepare = false;

  // A start left behind by a service that died is finished once its deadline passed; one under
  // way here, or too young, is left alone.
  const std::string old = base::FormatRFC3339(base::Now() - 2h, base::Zone::kLocal);
  for (std::string rid : {"20260101-000000-aaaa", "20260101-000000-bbbb", "20260101-000000-cccc"}) {
    JSONValue rec{{"run_id", rid}, {"state", "starting"}, {"mode", "remote"}, {"project", "alpha"},
                  {"started_at", rid.ends_with("cccc") ? base::FormatRFC3339(base::Now(), base::Zone::kLocal) : old}};
    ASSERT_TRUE(base::MkdirAll(outputs(rid), 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(outputs(rid) + "/manifest.json", rec.dump(2) + "\n", 0644).has_value());
  }
  watch->beginStart("20260101-000000-bbbb");
  svc->cycle(ctx);
  m = manifest("20260101-000000-aaaa");
  EXPECT_EQ(m.state, "finished");
  EXPECT_EQ(m.notes, (std::vector<std::string>{"启动过程被打断（协作服务重启？）"}));
  EXPECT_EQ(manifest("20260101-000000-bbbb").state, "starting");
  EXPECT_EQ(manifest("20260101-000000-cccc").state, "starting");
}

// The scripts go to the machine inside one shell line: a long one goes through, one the machine's
// shell could not take is refused before any machine is leased.
TEST_F(RemoteRuns, ScriptsTooLongForOneLineAreRefusedBeforeLeasing) {
  const std::string value(64000, 'v');
  std::vector<JSONValue> frames = start({"true"}, {{"remote_env", {{"BIG", value}}}});
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back()["type"], "run") << frames.back().dump();
  const std::string rdir = "/root/autodl-tmp/dovrel/runs/alpha/" + std::string(frames.front()["message"]);
  EXPECT_EQ(base::ReadFileLimited(onMachine(rdir + "/.env.sh"), 1 << 20).value_or(""), "export BIG='" + value + "'\n");

  // Quotes count four times over once quoted twice; a long command counts as it stands.
  const JSONValue quotes{{"remote_env", {{"Q", std::string(16000, '\'')}}}};
  const std::vector<std::string> longArgv = {"echo", std::string(140000, 'a')};
  struct {
    std::vector<std::string> argv;
    JSONValue more;
  } const cases[] = {{{"true"}, quotes}, {longArgv, JSONValue::object()}};
  for (const auto& c : cases) {
    const int prepares = gpu.prepares;
    const size_t rows = fake.Rows("runs").size(), dirs = base::ReadDirNames(outputs("")).value().size();
    JSONValue body{{"cwd", wc}, {"argv", c.argv}};
    for (auto& [k, v] : c.more.items()) body[k] = v;
    auto r = call("POST", "/dovrel/api/runs", body);
    ASSERT_FALSE(r);
    const apiError* e = r.error().As<apiError>();
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, 400);
    EXPECT_EQ(e->Code, "invalid_request");
    EXPECT_TRUE(e->Message.starts_with("命令和 --env 合起来太长：")) << e->Message;
    EXPECT_EQ(gpu.prepares, prepares);
    EXPECT_EQ(fake.Rows("runs").size(), rows);
    EXPECT_EQ(base::ReadDirNames(outputs("")).value().size(), dirs);  // the run directory is gone again
  }
}

TEST_F(RemoteRuns, TheWatcherFollowsRunsToTheirEnd) {
  // Before the first cycle every machine is busy, yet none has a run.
  EXPECT_TRUE(watch->busyInstance(kMachineID));
  EXPECT_FALSE(watch->hasRun(kMachineID));

  const std::string alive = running("20260301-100000-0001", "date +%s > .heartbeat; echo a > a.txt; sleep 30");
  const std::string killed = running("20260301-100000-0002", "echo 137 > .exit-code; sleep 30");
  const std::string vanished = running("20260301-100000-0003", "true");
  const std::string stale = running("20260301-100000-0004", "echo 0 > .heartbeat; sleep 30");
  ASSERT_TRUE(base::Eventually([&] { return exists(onMachine("/root/autodl-tmp/dovrel/runs/alpha/" + killed + "/.exit-code")); }));
  ASSERT_TRUE(base::Eventually([&] { return ::kill(pids[vanished], 0) != 0; }));
  svc->cycle(ctx);

  dovrelapi::Manifest m = manifest(alive);
  EXPECT_EQ(m.state, "running");
  ASSERT_TRUE(m.watch);
  EXPECT_TRUE(m.watch->last_seen_at);
  EXPECT_TRUE(m.watch->heartbeat_at);
  EXPECT_FALSE(m.watch->stalled_suspect);
  EXPECT_EQ(m.pull->state, "partial");
  EXPECT_TRUE(exists(outputs(alive) + "/a.txt"));

  m = manifest(killed);  // an exit code while the process still lives ends the run
  EXPECT_EQ(m.state, "finished");
  EXPECT_EQ(m.exit_status, 137);
  EXPECT_EQ(m.signal, "SIGKILL");
  EXPECT_EQ(m.success, false);

  m = manifest(vanished);
  EXPECT_EQ(m.exit_status, -1);
  EXPECT_EQ(m.signal, "");
  EXPECT_EQ(lastNote(m), "进程消失，没有退出码（可能被 OOM 杀掉或实例重启）");

  m = manifest(stale);  // no heartbeat worth the name: the age of the remote start counts
  EXPECT_EQ(m.state, "running");
  EXPECT_FALSE(m.watch->stalled_suspect);
  EXPECT_EQ(watch->activeRunsOn(kMachineID), (std::vector<std::string>{alive, stale}));
  EXPECT_TRUE(watch->hasRun(kMachineID));

  // Unreachable while the rental says running: nothing ends before LostAfter.
  ASSERT_TRUE(machine->Stop());
  svc->cycle(ctx);
  m = manifest(alive);
  EXPECT_EQ(m.state, "running");
  ASSERT_TRUE(m.watch->unreachable_since);
  // Neither does an unknown status, nor a machine still stopping or booting.
  for (std::string status : {"unknown", "stopping", "init"}) {
    gpu.rental = status;
    svc->cycle(ctx);
    EXPECT_EQ(manifest(alive).state, "running") << status;
  }
  EXPECT_EQ(gpu.closedLeases, 0);
  // Past the limit the run is lost with the limit in words.
  ASSERT_TRUE(lookup->updateManifest(outputs(alive), [](dovrelapi::Manifest& rec) {
    rec.watch->unreachable_since = base::FormatRFC3339(base::Now() - 11min, base::Zone::kLocal);
    return true;
  }));
  gpu.rental = "running";
  svc->cycle(ctx);
  EXPECT_EQ(manifest(alive).state, "lost");
  EXPECT_EQ(lastNote(manifest(alive)), "连不上实例超过 10 分钟");
  EXPECT_EQ(gpu.closedLeases, 0);
  // A machine the rental reports stopped loses its runs and its lease.
  gpu.rental = "shutdown";
  svc->cycle(ctx);
  EXPECT_EQ(manifest(stale).state, "lost");
  EXPECT_EQ(lastNote(manifest(stale)), "实例已关机或释放");
  EXPECT_EQ(gpu.closedLeases, 1);
  EXPECT_FALSE(watch->hasRun(kMachineID));
}

TEST_F(RemoteRuns, PullsBringWhatIsAskedAndListWhatStayed) {
  std::string files = "mkdir -p logs many && echo 1 > m.json && echo 2 > logs/x.json && echo 3 > logs/x.txt && "
                      "for i in $(seq 1 1001); do echo $i > many/f$i.bin; done; ";
  const std::string id = running("20260301-110000-0001", files + "sleep 30");
  const std::string rdir = "/root/autodl-tmp/dovrel/runs/alpha/" + id;
  ASSERT_TRUE(base::Eventually([&] { return exists(onMachine(rdir + "/many/f1001.bin")); }));
  ASSERT_TRUE(machine->Run(ctx, "echo secret > " + rdir + "/.env.sh"));
  const std::string route = "/dovrel/api/runs/" + id + "/pull";

  struct refusal {
    JSONValue body;
    int status;
    std::string message;
  } refusals[] = {
      {{{"cwd", wc}, {"all", true}, {"include", {"*.json"}}}, 400, "--all 和 --include 只能用一个。"},
      {{{"cwd", wc}, {"include", {"  "}}}, 400, "--include 的模式 \"  \" 无效。"},
      {{{"cwd", wc}, {"include", {"a\nb"}}}, 400, "--include 的模式 \"a\\nb\" 无效。"},
  };
  for (const refusal& r : refusals) {
    auto got = call("POST", route, r.body);
    ASSERT_FALSE(got) << r.body.dump();
    const apiError* e = got.error().As<apiError>();
    EXPECT_EQ(e->Status, r.status);
    EXPECT_EQ(e->Message, r.message);
  }

  // Only matches come back; the machine's own files never do.
  auto got = call("POST", route, {{"cwd", wc}, {"include", {"*.json"}}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value["pulled"]["files"], 2);
  EXPECT_TRUE(exists(outputs(id) + "/m.json"));
  EXPECT_TRUE(exists(outputs(id) + "/logs/x.json"));
  EXPECT_FALSE(exists(outputs(id) + "/logs/x.txt"));
  EXPECT_FALSE(exists(outputs(id) + "/.env.sh"));
  dovrelapi::Manifest m = manifest(id);
  EXPECT_EQ(m.pull->state, "partial");  // running: no inventory
  EXPECT_TRUE(m.pull->remote_only.empty());
  EXPECT_EQ(gpu.pulling, 0);

  // On a lost run the pull also lists what stayed behind, at most 1000 entries.
  ASSERT_TRUE(lookup->updateManifest(outputs(id), [](dovrelapi::Manifest& rec) {
    rec.state = "lost";
    return true;
  }));
  got = call("POST", route, {{"cwd", wc}, {"include", {"*.txt"}}});
  ASSERT_TRUE(got) << got.error().message();
  m = manifest(id);
  EXPECT_EQ(m.pull->remote_only.size(), 1000u);
  EXPECT_TRUE(m.pull->remote_only_truncated);
  EXPECT_EQ(m.pull->remote_only[0].path, "many/f1.bin");
  EXPECT_EQ(m.pull->remote_only[1].path, "many/f10.bin");  // byte order
  for (const auto& f : m.pull->remote_only) EXPECT_NE(f.path, ".env.sh");

  // A finished run whose last pull failed is complete and successful after a good pull.
  ASSERT_TRUE(lookup->updateManifest(outputs(id), [](dovrelapi::Manifest& rec) {
    rec.state = "finished";
    rec.exit_status = 0;
    rec.pull->state = "failed";
    rec.success = false;
    return true;
  }));
  got = call("POST", route, {{"cwd", wc}, {"all", true}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value["run"]["success"], true);
  EXPECT_EQ(manifest(id).pull->state, "complete");
}

TEST_F(RemoteRuns, AStopSendsTermThenKill) {
  const std::string polite = running("20260301-120000-0001", "trap 'echo 143 > .exit-code; exit 143' TERM; sleep 30 & wait");
  const std::string stubborn = running("20260301-120000-0002", "trap '' TERM; while :; do sleep 1; done");
  struct {
    std::string id, signal, stop;
    int64_t exit;
  } cases[] = {{polite, "SIGTERM", "SIGTERM", 143}, {stubborn, "SIGKILL", "SIGKILL", -1}};
  for (const auto& c : cases) {
    auto got = call("POST", "/dovrel/api/runs/" + c.id + "/stop", {{"cwd", wc}});
    ASSERT_TRUE(got) << got.error().message();
    dovrelapi::Manifest m = manifest(c.id);
    EXPECT_EQ(m.state, "finished") << c.id;
    EXPECT_EQ(m.exit_status, c.exit) << c.id;
    EXPECT_EQ(m.signal, c.signal) << c.id;
    EXPECT_EQ(m.watch->stop_signal, c.stop);
    EXPECT_EQ(got->Value["run"]["state"], "finished");
  }
  std::vector<std::string> stopped = Lines("msg=\"run stopped\"");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_NE(stopped[0].find("signal=SIGTERM"), std::string::npos);
  EXPECT_NE(stopped[1].find("signal=SIGKILL"), std::string::npos);

  auto again = call("POST", "/dovrel/api/runs/" + polite + "/stop", {{"cwd", wc}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().As<apiError>()->Code, "run_not_running");
}

TEST(RemoteRunTexts, ScriptsQuoteEveryValue) {
  dovrelapi::WorkCopy wc{.issue_identifier = "DEV-1", .project = "al'pha", .owner_name = "zhang"};
  std::string s = wrapperScript("/r/al'pha/1", "/data", "1", wc, "/w d", {"python", "t.py", "a b"},
                                {{"DOVREL_USES_LIB", "/u/lib"}}, {"/u/lib"});
  EXPECT_EQ(s,
            "#!/bin/bash\n"
            "trap : TERM\n"
            "export PATH=/root/.dovrel/venv/bin:/root/miniconda3/bin:$PATH\n"
            "export OUTPUT_ROOT='/r/al'\\''pha/1' DATA_ROOT='/data'\n"
            "export DOVREL_RUN_ID='1' DOVREL_RUN_DIR='/r/al'\\''pha/1' DOVREL_REMOTE=1\n"
            "export DOVREL_MEMBER='zhang' DOVREL_ISSUE='DEV-1' DOVREL_PROJECT='al'\\''pha' DOVREL_SUBPROJECT=''\n"
            "export DOVREL_USES_LIB='/u/lib'\n"
            "export PYTHONPATH='/u/lib'\"${PYTHONPATH:+:$PYTHONPATH}\"\n"
            "[ -f '/r/al'\\''pha/1/.env.sh' ] && . '/r/al'\\''pha/1/.env.sh'\n"
            "cd '/w d' || { echo 97 > '/r/al'\\''pha/1/.exit-code'; exit 97; }\n"
            "( while :; do date +%s > '/r/al'\\''pha/1/.heartbeat'; sleep 60; done ) & hb=$!\n"
            "( python t.py 'a b' ) > '/r/al'\\''pha/1/output.log' 2>&1\n"
            "rc=$?\n"
            "kill \"$hb\" 2>/dev/null\n"
            "echo \"$rc\" > '/r/al'\\''pha/1/.exit-code'\n"
            "exit \"$rc\"\n");
  EXPECT_EQ(envScript({}), "");
  EXPECT_EQ(startCmd("/r/x"),
            "cd '/r/x' && { setsid nohup bash run.sh >/dev/null 2>&1 </dev/null & echo $! > '/r/x/.pid'; }; "
            "cat '/r/x/.pid'");
  EXPECT_EQ(probeCmd("/r/x", 42),
            "a=$(kill -0 42 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' /proc/42/status && echo alive); "
            "cat '/r/x/.exit-code' 2>/dev/null; echo ::; cat '/r/x/.heartbeat' 2>/dev/null; echo ::; echo \"$a\"");
}

TEST(RemoteRunTexts, ProbesDurationsAndStatistics) {
  struct {
    std::string out;
    std::optional<int64_t> exit, hb;
    bool alive;
  } probes[] = {
      {"::\n1700000000\n::\nalive\n", std::nullopt, 1700000000, true},
      {"0\n::\n::\n", 0, std::nullopt, false},
      {"x\n::0\n::dead", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const auto& p : probes) {
    probeResult r = parseProbe(p.out);
    EXPECT_EQ(r.exit, p.exit) << p.out;
    EXPECT_EQ(r.heartbeat, p.hb) << p.out;
    EXPECT_EQ(r.alive, p.alive) << p.out;
  }
  EXPECT_EQ(durationText(10min), "10 分钟");
  EXPECT_EQ(durationText(90s), "1m30s");
  const char files[] = R"((?m)^Number of regular files transferred:\s*([0-9,]+))";
  EXPECT_EQ(statsNumber(files, "a\nNumber of regular files transferred: 1,234\n"), 1234);
  EXPECT_EQ(statsNumber(files, "Number of files: 3\n"), 0);
}

}  // namespace
}  // namespace dovrel::dovreld::runs
