// Connecting to a machine and preparing it (code, used projects, environment), against a real
// SSH server playing the GPU machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <archive.h>
#include <archive_entry.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "research/cmd/dovreld/gpu/gpu_testing.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;
namespace sm = testkit::sshmachine;

// The real SSH toolkit, keeping the short commands sent to the machine.
class recordingSSH final : public forwardingSSH {
 public:
  using forwardingSSH::forwardingSSH;
  // Notes the command before sending it, so one that fails is kept too. The inner block frees the
  // lock before the command runs, so a slow command does not hold up others or Take.
  sshx::CommandResult Output(const base::Context& ctx, sshConn& c, const std::string& cmd, long limit) const override {
    {
      std::lock_guard lock(mu_);
      outputs_.push_back(cmd);
    }
    return forwardingSSH::Output(ctx, c, cmd, limit);
  }
  // Hands the list over and leaves it empty. Tests call it once before a step to drop earlier
  // commands, then again to see what the step itself sent.
  std::vector<std::string> Take() const {
    std::lock_guard lock(mu_);
    return std::exchange(outputs_, {});
  }

 private:
  // Mutable, like the list, because Output is const in the interface it overrides.
  mutable std::mutex mu_;
  mutable std::vector<std::string> outputs_;
};

// Makes the parent folders first, so tests can name nested paths directly.
base::Status Write(const std::string& path, std::string_view text) {
  if (base::Status st = base::MkdirAll(base::Dir(path), 0755); !st) return st;
  return base::WriteFileAtomic(path, text, 0644);
}

// Gives the trimmed standard output, and shows both outputs together when the script fails. A
// failure is recorded but does not end the test, so callers still get a string.
std::string Sh(const std::string& dir, const std::string& script) {
  base::ProcessSpec p{.argv = {"/bin/sh", "-c", script}, .inherit_env = true, .dir = dir,
                      .stdout_to = base::Output::CaptureAndCombined(),
                      .stderr_to = base::Output::CaptureAndCombined()};
  base::Result<base::ProcessResult> r = base::Run(base::Context::Background(), p);
  EXPECT_TRUE(r && r->exit.success()) << script << ": " << (r ? r->combined : r.error().message());
  return r ? std::string(base::TrimSpace(r->stdout_text)) : "";
}

// Uses lstat, so a symbolic link counts by itself, even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Joins the fake rental and server with a real SSH server. The rental is told to hand out that
// server's address, so the service connects, syncs and runs commands as on a rented machine, and
// the tests look at its files directly on disk.
class PrepareTest : public MachineTest {
 protected:
  void SetUp() override {
    // Checked before the base set-up, so nothing is started where the SSH server cannot run.
    if (std::string why = sm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    MachineTest::SetUp();
    // A failed ASSERT in the base set-up returns only from that function, so it has to be looked
    // for here.
    if (HasFatalFailure()) return;
    auto m = sm::Machine::Start({.gpus = {"NVIDIA A100", "NVIDIA A100"}});
    ASSERT_TRUE(m) << m.error().message();
    machine = std::move(*m);
    std::shared_ptr<const sshx::Signer> signer = UseRealSSH();
    ASSERT_TRUE(signer);
    // Like the signer above, set before Start, so that the service starts with it.
    gcfg.EnvTimeout = 1h;
    Start();
    auto r = std::make_unique<recordingSSH>(signer);
    // The plain pointer is taken before the move hands ownership to the service. It is good only
    // while the service keeps this toolkit.
    ssh = r.get();
    svc->setSSH(std::move(r));
    wcPath = tmp.path() + "/wc";
    ASSERT_TRUE(base::MkdirAll(wcPath, 0755));
  }

  // A call on a running machine of the pool that is reached at the SSH machine.
  remoteCall OnMachine(bool created = false) {
    std::string id = Machine("kq-gpu", kA);
    // The rental knows the instance by its uuid, so it is looked up by name and pointed at the
    // local SSH server with its password.
    for (const fr::Instance& in : rental.Instances()) {
      if (in.name == "kq-gpu") rental.SetSSH(in.uuid, machine->Host(), machine->Port(), machine->Password());
    }
    remoteCall c = Call();
    c.wcPath = c.cwd = wcPath;
    std::vector<dovrelapi::GpuInstance> rows = Core().api().ListGpuInstances(ctx, false).value();
    // The row is read back from the server, so the call starts from what is stored there.
    for (auto& row : rows) {
      if (row.id == id) c.inst = row;
    }
    c.created = created;
    return c;
  }

  // The same machine again, for a later call.
  remoteCall Again(const remoteCall& before) {
    remoteCall c = Call();
    c.wcPath = c.cwd = wcPath;
    // Reads the row anew, to carry the host key and SSH times an earlier call has stored. The
    // created and poweredOn marks are not taken over.
    std::vector<dovrelapi::GpuInstance> rows = Core().api().ListGpuInstances(ctx, false).value();
    for (auto& row : rows) {
      if (row.id == before.inst.id) c.inst = row;
    }
    return c;
  }

  // connect reports on a stream while it works. Streamed supplies one and leaves its frames and
  // phases for the test; each use starts them afresh, which is why tests look at frames[0] after
  // every login.
  base::Status Connect(remoteCall& c) {
    return Streamed([&](core::stream& s) { return svc->connect(ctx, c, s); });
  }

  // The machine's /root is this folder on the local disk, so a path here is written without its
  // /root/ part.
  std::string OnRoot(std::string_view path) const { return machine->RootDir() + "/" + std::string(path); }

  // The service's log and the machine's, for a test that could not reach the machine.
  std::string Logs() { return base::Join(log.lines(), "\n") + "\nthe machine's log:\n" + machine->Log(); }

  std::unique_ptr<sm::Machine> machine;
  recordingSSH* ssh = nullptr;
  std::string wcPath;
};

// Four logins to one machine: the first installs the key, the second needs nothing new, the third
// meets a changed host key and is refused, and the fourth may take it because the call powered the
// machine on.
TEST_F(PrepareTest, ConnectInstallsKeyPinsHostKeyAndReadsGPUs) {
  remoteCall c = OnMachine(/*created=*/true);
  ASSERT_TRUE(Connect(c)) << Logs();
  // The log gathers over the whole test, so a count still at 1 after the second login shows that
  // the key was not injected again.
  EXPECT_EQ(Lines("gpu: ssh key injected").size(), 1u);
  ordered_json row = RowOf(c.inst.id);
  EXPECT_EQ(row["host_key"], machine->HostKey());
  EXPECT_EQ(row["gpus"].size(), 2u);
  EXPECT_TRUE(row["gpus"][0].get<std::string>().starts_with("GPU 0: NVIDIA A100"));
  EXPECT_TRUE(row.contains("ssh_checked_at"));
  EXPECT_EQ(row["ssh_host"], machine->Host());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "instance");
  EXPECT_EQ(frames[0]["name"], "kq-gpu");
  EXPECT_EQ(frames[0]["spec"], kA.Display);
  EXPECT_EQ(frames[0]["port"], machine->Port());
  // created and reused exclude each other: the call that made the machine sends the first and
  // leaves the second out.
  EXPECT_EQ(frames[0]["created"], true);
  EXPECT_FALSE(frames[0].contains("reused"));

  // A later call logs in with the key alone.
  remoteCall again = Again(c);
  ASSERT_TRUE(Connect(again)) << Logs();
  EXPECT_EQ(Lines("gpu: ssh key injected").size(), 1u);
  EXPECT_EQ(frames[0]["reused"], true);

  // A changed host key is not taken from a machine this call did not create or power on.
  ASSERT_TRUE(machine->Rekey());
  // Its row still pins the old host key, and neither created nor poweredOn is set, so the new key
  // has to be refused.
  remoteCall stranger = Again(c);
  base::Status st = Connect(stranger);
  ASSERT_FALSE(st);
  EXPECT_EQ(API(st).Code, "gpu_ssh_failed");
  EXPECT_EQ(Lines("gpu: host key changed, not trusted").size(), 1u);
  // The failure is also kept on the row as a note, which the next good login clears again.
  EXPECT_TRUE(RowOf(c.inst.id)["note"].get<std::string>().starts_with("SSH 失败："));
  remoteCall rebooted = Again(c);
  // A reboot may bring a new host key, so this mark lets connect replace the pinned one.
  rebooted.poweredOn = true;
  ASSERT_TRUE(Connect(rebooted)) << Logs();
  EXPECT_EQ(RowOf(c.inst.id)["host_key"], machine->HostKey());
  EXPECT_EQ(RowOf(c.inst.id)["note"], "");
}

// Some of these files must reach the machine and some must not: .git, venv, __pycache__ and
// node_modules stay behind. The .dvc file names raw/ as its output, which relative to its own
// folder is data/raw.
TEST_F(PrepareTest, CodeSyncMirrorsTheWorkCopyAndLeavesDataAlone) {
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"train.py", "print(1)\n"},
           {"src/model.py", "x = 1\n"},
           {".git/HEAD", "ref\n"},
           {"venv/bin/python", "#\n"},
           {"__pycache__/a.pyc", "c"},
           {"node_modules/m.js", "m"},
           {"data/raw.dvc", "outs:\n- md5: abc\n  path: raw/\n"}}) {
    ASSERT_TRUE(Write(wcPath + "/" + path, text));
  }
  remoteCall c = OnMachine(true);
  ASSERT_TRUE(Connect(c)) << Logs();
  std::string code = "workspace/alpha/code/DEV-1-zhang";
  base::Result<bool> need = false;
  // needsSync gives a Result with a value, so the value is kept outside and only the error is
  // passed on as the stream's Status.
  ASSERT_TRUE(Streamed([&](core::stream& s) {
    need = svc->needsSync(ctx, c, s);
    return need ? base::Ok() : base::Status(base::Fail(need.error()));
  }));
  EXPECT_TRUE(*need);  // never synced: once, with the reason
  EXPECT_EQ(phases.size(), 1u);
  // Puts two files on the machine that the work copy lacks. The sync must delete stale.txt and
  // keep keep.bin, since the latter lies in a DVC output.
  ASSERT_TRUE(machine->Run(ctx, "mkdir -p /root/" + code + "/data/raw && touch /root/" + code +
                                    "/data/raw/keep.bin /root/" + code + "/stale.txt"));

  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncCode(ctx, c, s); })) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(Exists(OnRoot(code + "/train.py")));
  EXPECT_TRUE(Exists(OnRoot(code + "/src/model.py")));
  EXPECT_TRUE(Exists(OnRoot(code + "/data/raw.dvc")));
  EXPECT_TRUE(Exists(OnRoot(code + "/data/raw/keep.bin")));  // a DVC output: never deleted
  // The first four were never sent, while stale.txt was there and has been removed.
  for (std::string gone : {".git", "venv", "__pycache__", "node_modules", "stale.txt"}) {
    EXPECT_FALSE(Exists(OnRoot(code + "/" + gone))) << gone;
  }
  EXPECT_TRUE(Streamed([&](core::stream& s) {
    need = svc->needsSync(ctx, c, s);
    return base::Ok();
  }));
  // The sync has recorded itself, so the next call may skip it.
  EXPECT_FALSE(*need);
}

// Ships a project used by this one at a fixed commit, checks that a second call sends nothing,
// then tries commits that cannot be shipped.
TEST_F(PrepareTest, UsedProjectsShipOnce) {
  std::string main = Core().layout().MainDir("vision");
  ASSERT_TRUE(Write(main + "/vision/lib.py", "def f(): pass\n"));
  // The name and email are given on the command line, so the commits work without any git settings
  // on the test host.
  Sh(main, "git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm one && ln -s lib.py link.py && "
           "git add -A && git -c user.name=t -c user.email=t@t commit -qm two");
  std::string commit = Sh(main, "git rev-parse HEAD");
  remoteCall c = OnMachine(true);
  ASSERT_TRUE(Connect(c)) << Logs();
  c.uses = {{.dir = "vision", .commit = commit, .how = "imports"}};
  // Twelve characters of the commit go into the folder's name, so another commit lands beside this
  // one and does not overwrite it.
  std::string key = "vision@" + commit.substr(0, 12);
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncUses(ctx, c, s); })) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(Exists(OnRoot("workspace/alpha/.uses/" + key + "/vision/lib.py")));
  // The link points to lib.py beside itself while the file lies in vision/, so it dangles; it must
  // still arrive as a link, and Exists sees it without following.
  EXPECT_TRUE(Exists(OnRoot("workspace/alpha/.uses/" + key + "/link.py")));
  // The folder for arriving files holds nothing of this project once it is in place.
  EXPECT_FALSE(Exists(OnRoot("workspace/alpha/.uses/.incoming/" + key)));
  EXPECT_EQ(Lines("uses shipped").size(), 1u);

  ssh->Take();
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncUses(ctx, c, s); }));
  EXPECT_EQ(ssh->Take().size(), 1u);  // the listing alone
  EXPECT_EQ(Lines("uses shipped").size(), 1u);

  // The project's name goes into the variable in capitals, and the same folder is put on the path
  // list.
  auto [vars, paths] = remoteUsesEnv(c);
  EXPECT_EQ(vars["DOVREL_USES_VISION"], "/root/workspace/alpha/.uses/" + key);
  EXPECT_EQ(paths, (std::vector<std::string>{"/root/workspace/alpha/.uses/" + key}));

  struct Case {
    std::string commit, code;
  };
  // The first is one character short and the second uses capitals, so neither has the form of a
  // commit id. The third has the right form but is not in the repository, hence its own code.
  for (const Case& k : {Case{std::string(39, 'b'), "uses_export_failed"}, Case{std::string(40, 'C'), "uses_export_failed"},
                        Case{std::string(40, 'a'), "uses_commit_missing"}}) {
    c.uses = {{.dir = "vision", .commit = k.commit, .how = "imports"}};
    apiError e = API(Streamed([&](core::stream& s) { return svc->syncUses(ctx, c, s); }));
    EXPECT_EQ(e.Code, k.code) << k.commit;
    EXPECT_EQ(e.Details["commit"], k.commit);
    // The last phase tells the member which project did not arrive, whatever the reason.
    EXPECT_EQ(phases.back().rfind("uses: vision 的主分支没有送到 GPU 实例：", 0), 0u) << phases.back();
  }
  // An unreadable folder gives "?" instead of an empty list, so it fails the check below.
  std::vector<std::string> left = base::ReadDirNames(gcfg.StateDir + "/uses").value_or(std::vector<std::string>{"?"});
  EXPECT_TRUE(left.empty());  // every ship's temporary folder is gone
}

// Walks one machine through four recipes in turn: a first install, the same recipe again, a
// failing installer and lock files without an installer. A marker file named after the recipe's
// hash decides whether anything runs.
TEST_F(PrepareTest, EnvironmentIsSetUpOncePerRecipe) {
  ASSERT_TRUE(Write(wcPath + "/setup.sh", "echo installing-now\ntouch /root/installed\n"));
  remoteCall c = OnMachine(true);
  c.gpu.EnvSetup = "setup.sh";
  // Reads the recipe from the local work copy, so its hash is known before there is a connection.
  svc->loadRecipe(c);
  ASSERT_FALSE(c.recipe.Hash.empty());
  ASSERT_TRUE(Connect(c)) << Logs();
  // The sync comes first, because setup.sh has to be on the machine before it can run there.
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncCode(ctx, c, s); }));
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->envSetup(ctx, c, s); })) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(c.envRan);
  EXPECT_TRUE(Exists(OnRoot("installed")));
  // The marker is named after the hash, and the recipe's text is kept next to it under the same
  // name.
  EXPECT_TRUE(Exists(OnRoot(".dovrel/env/" + c.recipe.Hash + ".ok")));
  EXPECT_EQ(base::ReadFileLimited(OnRoot(".dovrel/env/" + c.recipe.Hash + ".recipe"), 4096).value_or(""),
            c.recipe.Text());
  EXPECT_EQ(RowOf(c.inst.id)["env_hash"], c.recipe.Hash);
  std::string output;
  // Output arrives as base64 pieces that may split anywhere, so they are joined before the text is
  // searched.
  for (auto& f : frames) {
    if (f["type"] == "output") {
      output += base::Base64Decode(f["data"].get<std::string>()).value_or("");
    }
  }
  EXPECT_NE(output.find("installing-now"), std::string::npos);

  // The second call costs one test -f and no row patch.
  remoteCall again = Again(c);
  // Takes the open connection over, so no new login adds commands to the list; c has none after
  // this.
  again.conn = std::move(c.conn);
  again.target = c.target;
  again.recipe = c.recipe;
  again.gpu = c.gpu;
  // Both records are emptied, so what follows shows the second call alone.
  ssh->Take();
  fake.ClearRequests();
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->envSetup(ctx, again, s); }));
  EXPECT_EQ(ssh->Take(), (std::vector<std::string>{"test -f /root/.dovrel/env/" + c.recipe.Hash + ".ok"}));
  EXPECT_FALSE(again.envRan);
  EXPECT_TRUE(fake.RequestsTo("PATCH /api/dovrel/internal/gpu/instances/{id}").empty());
  EXPECT_TRUE(phases.empty());

  // A failing installer leaves no marker: 422 with the exit status.
  ASSERT_TRUE(Write(wcPath + "/setup.sh", "echo broken\nexit 3\n"));
  // The changed script gives another hash. With the old recipe the marker from before would be
  // found and the broken installer never run.
  svc->loadRecipe(again);
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncCode(ctx, again, s); }));
  apiError e = API(Streamed([&](core::stream& s) { return svc->envSetup(ctx, again, s); }));
  EXPECT_EQ(e.Status, 422);
  EXPECT_EQ(e.Message, "环境同步失败（退出状态 3），见上方输出。");
  EXPECT_EQ(e.Details["log"], "");
  // Without a marker the next call tries the installer again.
  EXPECT_FALSE(Exists(OnRoot(".dovrel/env/" + again.recipe.Hash + ".ok")));

  // Lock files without an installer: a noop marker and a note.
  ASSERT_TRUE(base::RemoveAll(wcPath + "/setup.sh"));
  ASSERT_TRUE(Write(wcPath + "/pyproject.toml", "[project]\n"));
  again.gpu.EnvSetup.clear();
  // Notes gather on the call, so older ones are dropped before exactly one is expected.
  again.envNotes.clear();
  svc->loadRecipe(again);
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncCode(ctx, again, s); }));
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->envSetup(ctx, again, s); }));
  EXPECT_EQ(base::ReadFileLimited(OnRoot(".dovrel/env/" + again.recipe.Hash + ".ok"), 64).value_or(""), "noop\n");
  ASSERT_EQ(again.envNotes.size(), 1u);
  EXPECT_NE(again.envNotes[0].find("锁文件 pyproject.toml 没有内置的安装方式"), std::string::npos);
}

// Runs whole calls from choosing the machine to the exit status: a plain command, one on a machine
// shared with another claim, and one past its time limit.
TEST_F(PrepareTest, RemoteCommands) {
  ASSERT_TRUE(Write(wcPath + "/train.py", "print(1)\n"));
  // Puts the machine into the pool; the calls below have no row set and find it themselves.
  remoteCall first = OnMachine();
  auto command = [&](std::vector<std::string> argv, base::Duration timeout) {
    remoteCall c = Call();
    c.wcPath = c.cwd = wcPath;
    c.argv = std::move(argv);
    c.timeout = timeout;
    // Asks for a sync in every call, so that the shared case can show it being left out.
    c.sync = true;
    return c;
  };
  remoteCall c = command({"nvidia-smi", "-L"}, 60s);
  base::Result<int> status = 0;
  ASSERT_TRUE(Streamed([&](core::stream& s) {
    status = svc->call(ctx, c, s);
    return status ? base::Ok() : base::Status(base::Fail(status.error()));
  })) << Logs();
  EXPECT_EQ(*status, 0);
  // The complete list in order: the machine, the login, the sync, then the command with its remote
  // directory.
  EXPECT_EQ(phases, (std::vector<std::string>{"instance: 正在准备 GPU 实例（复用机器池里空闲的 kq-gpu）…",
                                              "ssh: 正在连接 GPU 实例…", "sync: 正在同步代码到 GPU 实例…",
                                              "run: 在 /root/workspace/alpha/code/DEV-1-zhang 执行：nvidia-smi -L"}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["type"], "instance");
  EXPECT_EQ(frames[0]["reused"], true);
  std::string output;
  for (auto& f : frames) {
    if (f["type"] == "output") output += base::Base64Decode(f["data"].get<std::string>()).value_or("");
  }
  EXPECT_NE(output.find("GPU 0: NVIDIA A100"), std::string::npos) << output;
  EXPECT_TRUE(Exists(OnRoot("workspace/alpha/code/DEV-1-zhang/train.py")));

  // Another claim on the machine: shared, no forced sync; a failing command is still an exit.
  c.conn.reset();
  // Taken before the first call gives up its own claim, so the machine stays claimed throughout.
  std::function<void()> other = svc->claim(c.inst.id);
  c.unclaim();
  remoteCall shared = command({"sh", "-c", "exit 3"}, 60s);
  shared.machine = "kq-gpu";  // own and busy: only by name
  ASSERT_TRUE(Streamed([&](core::stream& s) {
    status = svc->call(ctx, shared, s);
    return status ? base::Ok() : base::Status(base::Fail(status.error()));
  }));
  // The command's own failure is a result and not an error: call succeeds and gives 3.
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(HasPhase("sync: 机器 kq-gpu 正在跑 别的调用，这次不同步代码、不装环境。"));
  EXPECT_FALSE(HasPhase("sync: 正在同步代码到 GPU 实例…"));
  shared.conn.reset();
  shared.unclaim();
  other();

  // Past its limit the command is cut off with 504.
  remoteCall slow = command({"sleep", "30"}, 1s);
  apiError e = API(Streamed([&](core::stream& s) {
    status = svc->call(ctx, slow, s);
    return status ? base::Ok() : base::Status(base::Fail(status.error()));
  }));
  EXPECT_EQ(e.Status, 504);
  EXPECT_EQ(e.Message, "命令超过 1s 没有结束，已中止。长任务请用 lab run。");
  // The connection is dropped before the claim, so the machine is not free for others while still
  // in use.
  slow.conn.reset();
  slow.unclaim();
}

// A streamed answer that the test reads while the handler still writes it; firstOutput ends
// when the first output frame is written.
class watchedAnswer final : public base::http::ResponseWriter {
 public:
  base::http::Headers& header() override { return rec_.header(); }
  // The handler writes on its own thread while the test reads, so the recorder is used under the
  // lock.
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    rec_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Takes each write as one JSON frame. The wait ends before the frame is recorded, but the lock
    // is held until it is, and Types needs the same lock, so a woken test finds the output frame
    // there.
    if (ordered_json::parse(data, nullptr, false).value("type", "") == "output") firstOutput.Cancel();
    return rec_.Write(data);
  }
  base::Status Flush() override {
    std::lock_guard lock(mu_);
    return rec_.Flush();
  }
  base::Result<std::unique_ptr<base::http::Conn>> Hijack() override { return rec_.Hijack(); }
  int status() const override {
    std::lock_guard lock(mu_);
    return rec_.status();
  }
  // The answer has one JSON frame per line; only the types are kept, in the order written.
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::string_view line : base::Split(rec_.body(), "\n")) {
      if (!line.empty()) out.push_back(ordered_json::parse(line).value("type", ""));
    }
    return out;
  }

  // A context used as a signal that fires once: cancelling it again for later output frames, or
  // after the handler's end, changes nothing.
  base::Context firstOutput = base::Context::Background().WithCancel();

 private:
  mutable std::mutex mu_;
  base::http::ResponseRecorder rec_;
};

// A command whose client leaves, or whose service stops, ends on the machine at once and leaves
// no final frame.
TEST_F(PrepareTest, ACommandCutOffMidwayEndsOnTheMachineWithoutAFinalFrame) {
  // The stream's keep-alive waits on the service clock: a real one, so it does not spin.
  clock = &base::SystemClock();
  Start();
  // Start has made a new service, so the recording toolkit is put in again and ssh moved to it.
  auto r = std::make_unique<recordingSSH>(gcfg.Signer);
  ssh = r.get();
  svc->setSSH(std::move(r));
  OnMachine();
  enum class by { client, service };
  for (by who : {by::client, by::service}) {
    SCOPED_TRACE(who == by::client ? "client leaves" : "service stops");
    // Outlives the command's own limit, and only this case's command sleeps this long.
    const std::string seconds = fmt::format("120.{}{}", getpid(), static_cast<int>(who));
    remoteCall c = Call();
    c.wcPath = c.cwd = wcPath;
    c.argv = {"sh", "-c", "echo started; sleep " + seconds + "; echo never"};
    c.timeout = 1min;
    auto running = [&] {  // the bracket keeps the looking shell itself from matching
      // pgrep exits with an error when nothing matches; "|| true" makes that an empty output and
      // not a failed command.
      base::Result<std::string> out = machine->Run(ctx, "pgrep -f 'slee[p] " + seconds + "' || true");
      EXPECT_TRUE(out) << out.error().message();
      return out && !base::TrimSpace(*out).empty();
    };

    // Made anew for each case, since a cancelled context stays cancelled.
    base::Context life = base::Context::Background().WithCancel();
    svc->setLife(life);
    base::http::Request req("POST", "/dovrel/api/remote");
    base::Context client = ctx.WithCancel();
    req.set_context(client);
    watchedAnswer w;
    // Counted beforehand, so that exactly one new line can be expected for this call.
    const size_t logged = Lines("msg=remote ").size();
    std::thread handler([&] {
      svc->serveRemote(w, req, c);
      w.firstOutput.Cancel();  // an answer that ends before any output ends the wait too
    });
    EXPECT_TRUE(w.firstOutput.WaitFor(1min));
    if (!::testing::Value(w.Types(), ::testing::Contains("output"))) {
      // The handler must be stopped and joined before FAIL returns, as destroying a thread that
      // still can be joined ends the whole program.
      client.Cancel();
      handler.join();
      FAIL() << "no output: " << ::testing::PrintToString(w.Types()) << "\n" << Logs();
    }
    EXPECT_TRUE(running());
    (who == by::client ? client : life).Cancel();
    // After this the answer and the log are complete and can be read.
    handler.join();
    client.Cancel();
    life.Cancel();

    using ::testing::Contains, ::testing::Not;
    // Neither exit nor error may follow the output, because nobody is there to read a final frame.
    EXPECT_THAT(w.Types(), ::testing::AllOf(Contains("output"), Not(Contains("exit")), Not(Contains("error"))));
    std::vector<std::string> lines = Lines("msg=remote ");
    ASSERT_EQ(lines.size(), logged + 1) << base::Join(log.lines(), "\n");
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(" error=cancelled "));
    // The process may end shortly after the handler returns, so it is looked for repeatedly.
    EXPECT_TRUE(base::Eventually([&] { return !running(); })) << "sleep " << seconds << " still runs on the machine";
  }
}

// A run start's machine, and later logins to it from its row alone (the watcher, pulls, stops).
TEST_F(PrepareTest, RunStartsPrepareTheMachineAndTheWatcherReachesItLater) {
  ASSERT_TRUE(base::MkdirAll(wcPath + "/src", 0755));
  ASSERT_TRUE(Write(wcPath + "/src/train.py", "print(1)\n"));
  const std::string id = OnMachine().inst.id;
  dovrelapi::WorkCopy wc{.id = "wc-1", .project = "alpha", .owner_user_id = owner.id, .dir_name = "DEV-1-zhang"};
  // A variable name may not begin with a digit, and the call is refused before it has a machine.
  base::Result<remoteCall> bad =
      svc->newRunCall(ctx, core::caller{}, wc, wcPath, {.cwd = wcPath, .argv = {"true"}, .env = {{"1X", "v"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().As<apiError>()->Message.rfind("--env 的变量名", 0), 0u);

  remoteCall c = Call();
  c.wcPath = wcPath;
  c.cwd = wcPath + "/src";
  // No machine is given, so prepareRun has to find the free one in the pool.
  c.inst = {};
  c.mode = callRun;
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->prepareRun(ctx, c, s); })) << base::Join(log.lines(), "\n");
  // prepareRun returns with its claim still held, so that nothing takes the machine before the run
  // starts; the caller gives it back.
  EXPECT_EQ(svc->claims(id), 1);
  std::vector<std::string> notes;
  ASSERT_TRUE(Streamed([&](core::stream& s) { return svc->syncRun(ctx, c, s, tmp.path() + "/env-setup.log", &notes); }));
  EXPECT_TRUE(base::Lstat(machine->RootDir() + "/workspace/alpha/code/DEV-1-zhang/src/train.py").has_value());
  dovrelapi::RunInstance inst = gpuService::runInstanceOf(c);
  EXPECT_EQ(inst.id, id);
  EXPECT_EQ(inst.name, "kq-gpu");
  EXPECT_EQ(inst.spec, kA.Display);
  EXPECT_EQ(inst.port, machine->Port());
  EXPECT_EQ(inst.lease_id, c.lease.id);
  EXPECT_FALSE(inst.lease_id.empty());
  // The directory below the work copy's root is kept, so src is added to the remote code folder.
  EXPECT_EQ(remoteCwd(c), "/root/workspace/alpha/code/DEV-1-zhang/src");
  c.conn.reset();
  c.unclaim();

  // Later, from the row alone: a login with the pinned key, and a pull that keeps the rules.
  dovrelapi::GpuInstance row;
  std::vector<dovrelapi::GpuInstance> rows = Core().api().ListGpuInstances(ctx, true).value();
  for (auto& r : rows) {
    if (r.id == id) row = r;
  }
  // The host key was stored during the run's preparation; a login from the row alone relies on it.
  ASSERT_EQ(row.host_key, machine->HostKey());
  sshx::Target t{.InstanceID = id, .Host = row.ssh_host, .Port = static_cast<int>(row.ssh_port)};
  auto conn = svc->dialRow(ctx, row, t);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(machine->Run(ctx, "mkdir -p /root/r && cd /root/r && echo 1 > a.json && echo 2 > .pid && echo 3 > b.pt"));
  const std::string local = tmp.path() + "/out";
  ASSERT_TRUE(base::MkdirAll(local, 0755));
  // "/.pid" matches only at the top of the pulled folder and "*.pt" at any depth, so of the three
  // files a.json alone comes over.
  auto stats = svc->pullRun(ctx, t, row, "/root/r", local, {"/.pid", "*.pt"}, 1min);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_NE(stats->find("Number of regular files transferred: 1"), std::string::npos) << *stats;
  EXPECT_TRUE(base::Lstat(local + "/a.json").has_value());
  EXPECT_FALSE(base::Lstat(local + "/.pid").has_value());

  // A machine found gone gives its open lease up.
  svc->closeLost(ctx, row);
  EXPECT_EQ(LeaseOf(inst.lease_id)["state"], "closed");
  EXPECT_EQ(LeaseOf(inst.lease_id)["closed_reason"], "instance_lost");
}

// Covers what a call takes from its project when the request leaves things out or gives values out
// of range.
TEST_F(MachineTest, RemoteCallFromTheProject) {
  dovrelapi::WorkCopy wc{.id = "wc-9", .project = "alpha", .owner_user_id = owner.id};
  core::caller who;
  base::Result<remoteCall> c =
      svc->newRemoteCall(ctx, who, wc, "/x", {.argv = {"true"}, .sessionID = "not-a-uuid", .cols = 0, .rows = 5000});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->specs.size(), 1u);
  EXPECT_EQ(c->specs[0].Display, autodl::ResolveSpec("4090").first.Display);
  EXPECT_EQ(c->idle, 30);  // the project's idle minutes
  EXPECT_EQ(c->holder, "workcopy:wc-9");
  EXPECT_EQ(c->cols, 120);
  EXPECT_EQ(c->rows, 40);

  struct Case {
    std::string gpu;
    std::string code;  // empty: accepted
    int64_t amount;
  };
  // A count follows the colon and is 1 without one. 0 and 5 are refused as a bad request, while an
  // unknown model has its own code.
  for (const Case& k : {Case{"4090-48G", "", 1}, Case{"4090-48G:2", "", 2}, Case{"4090-48G:0", "invalid_request", 0},
                        Case{"4090-48G:5", "invalid_request", 0}, Case{"a100:1", "gpu_spec_unknown", 0}}) {
    base::Result<remoteCall> o = svc->newRemoteCall(ctx, who, wc, "/x", {.gpu = k.gpu});
    if (k.code.empty()) {
      ASSERT_TRUE(o) << k.gpu;
      EXPECT_TRUE(o->overridden);
      EXPECT_EQ(o->amount, k.amount) << k.gpu;
    } else {
      EXPECT_EQ(API(base::Status(base::Fail(o.error()))).Code, k.code) << k.gpu;
    }
  }
  apiError unknown = errGpuSpecUnknown("a100", c->specs);
  EXPECT_NE(unknown.Message.find("（本项目默认依次试 "), std::string::npos);
  EXPECT_EQ(unknown.Details["default"].size(), 1u);

  // The value has 65531 bytes; with 1 for the name and 4 more that makes 65536, so a single
  // further byte is too many.
  std::string big(65536 - 5, 'v');  // with its name and 4 more, exactly the limit
  EXPECT_TRUE(validateRemoteEnv({{"A", big}}));
  EXPECT_FALSE(validateRemoteEnv({{"A", big + "v"}}));
  EXPECT_FALSE(validateRemoteEnv({{"1A", "x"}}));
  // The length is given because a plain C string would end at the zero byte and hide it from the
  // check.
  EXPECT_FALSE(validateRemoteEnv({{"A", std::string("a\0b", 3)}}));
}

// Writes a tar archive of the given entries to path.
struct tarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;  // or the link target
  mode_t perm = 0644;
  bool hardlink = false;
};
// The ASSERT inside returns only from this helper, so a test goes on after a failed open.
void WriteTar(const std::string& path, const std::vector<tarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const tarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    // Asked first, because a hard link entry keeps the regular file type and would otherwise get a
    // size and contents of its own.
    if (t.hardlink) {
      archive_entry_set_hardlink(e, t.content.c_str());
    } else if (t.type == AE_IFLNK) {
      archive_entry_set_symlink(e, t.content.c_str());
    } else if (t.type == AE_IFREG) {
      archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
    }
    archive_write_header(a, e);
    if (t.type == AE_IFREG && !t.hardlink) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Unpacks one archive per case: entries may not leave the tree by name or through a link, nor
// replace one that is there.
TEST(Untar, StaysInsideTheTree) {
  T::TempDir tmp;
  struct Case {
    std::string name;
    std::vector<tarEntry> entries;
    std::string error;  // empty: success
  };
  // In "through a link" the first entry makes out point to /tmp. The second would then write
  // there, so opening out as a folder has to fail instead of following it.
  std::vector<Case> cases = {
      {"plain", {{"d/", AE_IFDIR}, {"d/run.sh", AE_IFREG, "x", 0755}, {"ro.txt", AE_IFREG, "y", 0444},
                 {"l", AE_IFLNK, "d/run.sh"}, {"hard", AE_IFREG, "d/run.sh", 0644, true}}, ""},
      {"parent", {{"../x", AE_IFREG, "x"}}, "entry \"../x\" outside the tree"},
      {"absolute", {{"/etc/x", AE_IFREG, "x"}}, "entry \"/etc/x\" outside the tree"},
      {"through a link", {{"out", AE_IFLNK, "/tmp"}, {"out/x", AE_IFREG, "x"}}, "open out: "},
      {"twice", {{"a", AE_IFREG, "1"}, {"a", AE_IFREG, "2"}}, "create a"},
  };
  for (const Case& k : cases) {
    std::string dir = tmp.path() + "/" + k.name;
    ASSERT_TRUE(base::MkdirAll(dir + "/tree", 0755));
    WriteTar(dir + "/a.tar", k.entries);
    base::UniqueFd fd(::open((dir + "/a.tar").c_str(), O_RDONLY | O_CLOEXEC));
    base::Status st = untar(fd.get(), dir + "/tree");
    if (k.error.empty()) {
      ASSERT_TRUE(st) << k.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << k.name;
      // Only the start is compared, as the rest may be the system's own words.
      EXPECT_EQ(st.error().message().rfind(k.error, 0), 0u) << k.name << ": " << st.error().message();
    }
  }
  std::string plain = tmp.path() + "/plain/tree";
  struct stat st;
  ASSERT_EQ(stat((plain + "/d/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((plain + "/ro.txt").c_str(), &st), 0);
  // The archive says 0444 and the owner's write bit is added, giving 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the owner can always write
  EXPECT_EQ(base::ReadFileLimited(plain + "/l", 16).value_or(""), "x");
  // The hard link is passed over without an error, so the archive as a whole still succeeds.
  EXPECT_FALSE(Exists(plain + "/hard"));
}

TEST(RemoteLines, WorkingDirectoryAndCommand) {
  remoteCall c;
  c.wc = {.issue_identifier = "DEV-1", .project = "alpha", .owner_name = "zhang", .dir_name = "DEV-1-zhang"};
  c.wcPath = "/team/projects/alpha/code/DEV-1-zhang";
  const std::string code = "/root/workspace/alpha/code/DEV-1-zhang";
  // A folder inside the work copy keeps its relative part without the end slash. Another work copy
  // or a relative path cannot be mapped and falls back to the code folder.
  for (auto [cwd, want] : std::vector<std::pair<std::string, std::string>>{
           {c.wcPath, code},
           {c.wcPath + "/src/train/", code + "/src/train"},
           {"/team/projects/alpha/code/other", code},
           {"relative", code}}) {
    c.cwd = cwd;
    EXPECT_EQ(remoteCwd(c), want) << cwd;
  }
  c.cwd = c.wcPath + "/src";
  c.argv = {"python", "train.py", "--name", "a b"};
  c.uses = {{.dir = "my-lib", .commit = std::string(40, 'a')}};
  // The old PYTHONPATH is added with its colon only if it is not empty, since an empty part would
  // put the current directory on the path. That piece stands outside the single quotes so the
  // remote shell can expand it.
  EXPECT_EQ(runCommand(c),
            "export PATH=/root/.dovrel/venv/bin:/root/miniconda3/bin:$PATH DOVREL_REMOTE=1 DOVREL_MEMBER=zhang "
            "DOVREL_ISSUE=DEV-1 DOVREL_PROJECT=alpha DOVREL_SUBPROJECT='' "
            "DOVREL_USES_MY_LIB=/root/workspace/alpha/.uses/my-lib@aaaaaaaaaaaa "
            "PYTHONPATH='/root/workspace/alpha/.uses/my-lib@aaaaaaaaaaaa'\"${PYTHONPATH:+:$PYTHONPATH}\"; "
            "cd /root/workspace/alpha/code/DEV-1-zhang/src && python train.py --name 'a b'");

  // For this project the variable points to its own code folder even without any uses, and nothing
  // is added to the path.
  c.wc.project = "datasets";
  c.uses.clear();
  auto [vars, paths] = remoteUsesEnv(c);
  EXPECT_EQ(vars["DOVREL_USES_DATASETS"], "/root/workspace/datasets/code/DEV-1-zhang");
  EXPECT_TRUE(paths.empty());
}

TEST(DVCOuts, PathsRelativeToTheWorkCopy) {
  T::TempDir tmp;
  std::string r = tmp.path();
  // Seen from data/, raw/ is /data/raw and ../x is /x. ../../y leaves the work copy and /abs is
  // absolute, so both are dropped.
  ASSERT_TRUE(Write(r + "/data/raw.dvc", "outs:\n- path: raw/\n- path: ../x\n- path: ../../y\n- path: /abs\n"));
  ASSERT_TRUE(Write(r + "/top.dvc", "outs:\n- path: models\n"));
  // Folders such as node_modules are not searched, so this output must not appear.
  ASSERT_TRUE(Write(r + "/node_modules/p/skip.dvc", "outs:\n- path: no\n"));
  // A file that cannot be parsed is passed over and does not spoil the others' results.
  ASSERT_TRUE(Write(r + "/bad.dvc", "outs: [unclosed\n"));
  // The order is by path and not by file: /models from top.dvc comes between the two outputs of
  // raw.dvc.
  EXPECT_EQ(dvcOuts(r), (std::vector<std::string>{"/data/raw", "/models", "/x"}));
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
