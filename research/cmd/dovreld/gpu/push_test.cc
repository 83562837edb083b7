// The data push engine against a real SSH server playing the GPU machine, whose shared disk is a
// tmpfs in its namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "research/cmd/dovreld/gpu/gpu_testing.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;
namespace sm = testkit::sshmachine;

// The real SSH toolkit with hooks around the copies and the short commands.
class hookedSSH final : public forwardingSSH {
 public:
  using forwardingSSH::forwardingSSH;
  sshx::CommandResult Output(const base::Context& ctx, sshConn& c, const std::string& cmd, long limit) const override {
    sshx::CommandResult r = forwardingSSH::Output(ctx, c, cmd, limit);
    // The count goes up only after the real command has returned, so a waiter that wakes knows the
    // check was answered, not just sent. NOT_MOUNTED is the text that tells this check from the
    // other short commands.
    if (cmd.find("NOT_MOUNTED") != std::string::npos) {
      std::lock_guard lock(mu_);
      ++existsChecks;
      cv_.notify_all();
    }
    return r;
  }
  base::Result<std::string> Rsync(const base::Context& ctx, const sshx::RsyncOpts& opts) const override {
    // Numbered before the hook runs, so a copy that the hook fails still counts in rsyncs, and the
    // first copy is n = 1.
    int n = ++rsyncs;
    if (beforeRsync) {
      if (base::Result<std::string> r = beforeRsync(n, opts); !r) return r;
    }
    return forwardingSSH::Rsync(ctx, opts);
  }
  // Waits until n exists checks have been answered.
  void waitExists(int n) const {
    // The predicate also covers checks answered before the call, so no wake-up is missed. There is
    // no time limit: a test that asks for more checks than will happen hangs here.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return existsChecks >= n; });
  }

  // Atomic because two pushes may copy from different threads, and mutable because the toolkit's
  // methods are const.
  mutable std::atomic<int> rsyncs{0};
  // Runs before the n-th copy; an error stands for the copy's.
  std::function<base::Result<std::string>(int n, const sshx::RsyncOpts&)> beforeRsync;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int existsChecks = 0;
};

// 32 equal characters have the length of an MD5 in hex, so each object in a test can be told by
// one digit.
std::string hex(char c) { return std::string(32, c); }

class PushTest : public MachineTest {
 protected:
  // An ASSERT or a skip only leaves the function it stands in, so a fatal failure in the base
  // SetUp has to be looked for here before going on.
  void SetUp() override {
    if (std::string why = sm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    MachineTest::SetUp();
    if (HasFatalFailure()) return;
    auto m = sm::Machine::Start({.autodl_fs = true});
    ASSERT_TRUE(m) << m.error().message();
    machine = std::move(*m);
    std::shared_ptr<const sshx::Signer> signer = UseRealSSH();
    ASSERT_TRUE(signer);
    gcfg.DataRoot = "/root/autodl-fs/dovrel/datasets";
    gcfg.PushTimeout = 10min;
    Start();
    auto r = std::make_unique<hookedSSH>(signer);
    // The service owns the toolkit and this is a plain view of it, taken before the move empties
    // r. A test that installs another toolkit must point ssh at the new one too.
    ssh = r.get();
    svc->setSSH(std::move(r));
    wcPath = tmp.path() + "/wc";
    cache = Core().layout().Root + "/dvc";
    Put(wcPath + "/.dvc/config", "[cache]\n    dir = " + cache + "\n");
    // Three objects behind four outputs; the dir object holds two files.
    Object(hex('1'), "one");
    Object(hex('2'), "two two");
    Object(hex('3'), "three");
    // A dir object is a JSON list that gives each file's md5 and its path below the output. Its
    // files are objects '2' and '3', so the output's size is 7 + 5 = 12 bytes.
    Object(hex('d') + ".dir", R"([{"md5": ")" + hex('2') + R"(", "relpath": "x/two.bin"}, {"md5": ")" + hex('3') +
                                  R"(", "relpath": "three.bin"}])");
    DVC("data/one.dvc", hex('1'), "one.bin", 3);
    DVC("data/again.dvc", hex('1'), "again.bin", 3);
    DVC("data/imgs.dvc", hex('d') + ".dir", "imgs", 12);
    DVC("raw/two.dvc", hex('2'), "two.bin", 7);
    machineID = Machine("kq-gpu", kA);
    for (const fr::Instance& in : rental.Instances()) {
      // Sends the rented instance's SSH address to the real server, so connecting to kq-gpu
      // reaches the machine started above.
      if (in.name == "kq-gpu") rental.SetSSH(in.uuid, machine->Host(), machine->Port(), machine->Password());
    }
  }

  void Put(const std::string& path, std::string_view text) {
    // A failed ASSERT here ends only this helper. The test goes on with the failure recorded,
    // since callers do not check for it.
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }
  void Object(const std::string& name, std::string_view text) { Put(dvcstage::ObjectPath(cache, name), text); }
  void DVC(const std::string& rel, const std::string& md5, const std::string& path, int64_t size) {
    // The size is what the .dvc file claims and is not measured from the object, so callers must
    // pass the true length for byte counts to agree.
    Put(wcPath + "/" + rel, "outs:\n- md5: " + md5 + "\n  size: " + std::to_string(size) + "\n  path: " + path + "\n");
  }

  // Makes c a call on the machine, connected. A test that cannot reach the machine stops there
  // (callers wrap this in ASSERT_NO_FATAL_FAILURE), with the machine's log.
  void Connect(remoteCall& c) {
    // The whole call is replaced, so anything a test sets on it must be set after Connect.
    c = Call();
    c.wcPath = c.cwd = wcPath;
    c.mode = callPush;
    std::vector<dovrelapi::GpuInstance> rows = Core().api().ListGpuInstances(ctx, false).value();
    for (auto& row : rows) {
      if (row.id == machineID) c.inst = row;
    }
    base::Status st = Streamed([&](core::stream& s) { return svc->connect(ctx, c, s); });
    ASSERT_TRUE(st) << st.error().message() << "\n" << base::Join(log.lines(), "\n") << "\nthe machine's log:\n"
                    << machine->Log();
  }

  // Runs pushTree with no list of outputs, which makes it take those the work copy's .dvc files
  // declare. The context in replaces ctx for the push alone, so a test can cancel the push and
  // still use ctx for its own look at the machine.
  base::Result<dvcpush::Counts> Push(remoteCall& c, bool explicitMode = true, const base::Context* in = nullptr) {
    base::Result<dvcpush::Counts> n = dvcpush::Counts{};
    base::Status st = Streamed([&](core::stream& s) {
      // The push's result leaves through n while the stream's callback reports Ok. A failed push
      // is therefore seen only in the returned value, and the stream's status is dropped.
      n = svc->pushTree(in != nullptr ? *in : ctx, c, s, nullptr, explicitMode, ownTree(c));
      return base::Ok();
    });
    (void)st;
    return n;
  }

  // What the machine has at path, through its own namespace.
  std::string OnMachine(const std::string& script) {
    // A failing script is recorded as a test failure and gives an empty string, the same as a
    // script that prints nothing. The output is trimmed, so it cannot show leading or trailing
    // blanks.
    base::Result<std::string> r = machine->Run(ctx, script);
    EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error().message());
    return r ? std::string(base::TrimSpace(*r)) : "";
  }

  std::map<std::string, ordered_json> Rows() {
    std::map<std::string, ordered_json> out;
    // Keyed by object name: two rows for one object would fall together and the later one would
    // win, so the map's size counts objects, not rows.
    for (auto& r : fake.Rows("data_pushes")) out[r["object"].get<std::string>()] = r;
    return out;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (auto& f : frames) {
      // Only object frames are kept, in the order they were sent, each as state and path, such as
      // "pushed data/imgs".
      if (f["type"] == "object") out.push_back(f["state"].get<std::string>() + " " + f["path"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<sm::Machine> machine;
  hookedSSH* ssh = nullptr;
  std::string wcPath, cache, machineID;
  const std::string root = "/root/autodl-fs/dovrel/datasets";
  const std::string code = "/root/workspace/alpha/code/DEV-1-zhang";
};

TEST_F(PushTest, CopiesEachAbsentObjectOnceRecordsItAndLinksEveryOutput) {
  // The file object "one" is on the data root already, without a record.
  OnMachine("mkdir -p " + root + " && printf one > " + root + "/" + hex('1'));
  DVC("raw/lost.dvc", hex('9'), "lost.bin", 5);  // not in the shared cache
  remoteCall c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  base::Result<dvcpush::Counts> n = Push(c);
  ASSERT_TRUE(n) << n.error().message() << "\n" << base::Join(log.lines(), "\n");
  // Object '1' is found on the disk, and the dir object and object '2' are copied, which makes 12
  // + 7 = 19 bytes. The content of '2' travels twice, once inside the dir and once as an object of
  // its own.
  EXPECT_EQ(n->pushed, 2);
  EXPECT_EQ(n->exists, 1);
  EXPECT_EQ(n->missing, 1);
  EXPECT_EQ(n->bytes, 12 + 7);
  EXPECT_EQ(ssh->rsyncs, 2);
  // Missing outputs are reported before any object. Object '1' stands behind two outputs and is
  // reported once, under data/again.bin, which sorts before data/one.bin.
  EXPECT_THAT(States(), ::testing::ElementsAre("missing raw/lost.bin", "exists data/again.bin", "pushing data/imgs",
                                               "pushed data/imgs", "pushing raw/two.bin", "pushed raw/two.bin"));
  EXPECT_EQ(phases.front(), "data: 正在检查 GPU 机器上的数据…");
  ASSERT_EQ(c.dataNotes.size(), 1u);
  EXPECT_THAT(c.dataNotes[0], ::testing::HasSubstr("数据 raw/lost.bin 指向的对象 " + hex('9') + " 不在共享缓存里"));

  auto rows = Rows();
  // The object found on the disk gets a row as well, though nothing was copied for it, while the
  // missing object gets none.
  ASSERT_EQ(rows.size(), 3u);
  for (auto& [name, row] : rows) {
    EXPECT_EQ(row["state"], "done") << name;
    EXPECT_EQ(row["region"], "westDC3");
    EXPECT_EQ(row["remote_path"], root + "/" + name);
  }
  EXPECT_EQ(rows[hex('d') + ".dir"]["kind"], "dir");
  EXPECT_EQ(rows[hex('d') + ".dir"]["nfiles"], 2);
  EXPECT_EQ(rows[hex('1')]["path"], "data/again.bin");

  // The objects hold the cache's content under their names; .incoming is left empty.
  EXPECT_EQ(OnMachine("cat " + root + "/" + hex('d') + ".dir/x/two.bin " + root + "/" + hex('2')), "two twotwo two");
  EXPECT_EQ(OnMachine("ls -A " + root + "/.incoming"), "");
  EXPECT_EQ(OnMachine("cat " + code + "/data/imgs/three.bin " + code + "/data/again.bin"), "threeone");
  // A missing object's output is linked all the same, to the place the object would have. The link
  // dangles, so it is read with readlink instead of through cat.
  EXPECT_EQ(OnMachine("readlink " + code + "/raw/lost.bin"), root + "/" + hex('9'));
  EXPECT_FALSE(base::Lstat(gcfg.StateDir + "/push/" + machineID));

  // A second push copies nothing and still links.
  OnMachine("rm " + code + "/data/one.bin");
  remoteCall again;
  ASSERT_NO_FATAL_FAILURE(Connect(again));
  // Without the explicit mode no object frames are sent, and the missing output is told in a phase
  // line instead.
  n = Push(again, /*explicitMode=*/false);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->pushed, 0);
  EXPECT_EQ(n->exists, 3);
  EXPECT_EQ(ssh->rsyncs, 2);
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(OnMachine("readlink " + code + "/data/one.bin"), root + "/" + hex('1'));
  // rfind with position 0 tests for a prefix: the result is 0 only when the phase starts with this
  // text.
  EXPECT_EQ(phases.back().rfind("data: 数据 raw/lost.bin", 0), 0u) << phases.back();
}

TEST_F(PushTest, DataRootOnTheSystemDiskIsRefusedBeforeAnyCopy) {
  // Only /opt exists on the machine, so it is the nearest existing directory that the error
  // reports in "existing".
  gcfg.DataRoot = "/opt/dovrel-absent/datasets";
  Start();
  // The restarted service needs the hooked toolkit again, or the copy count checked below would
  // not be that of this push.
  auto r = std::make_unique<hookedSSH>(gcfg.Signer);
  ssh = r.get();
  svc->setSSH(std::move(r));
  remoteCall c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  base::Result<dvcpush::Counts> n = Push(c);
  ASSERT_FALSE(n);
  apiError e = API(base::Status(base::Fail(n.error())));
  EXPECT_EQ(e.Code, "data_root_not_mounted");
  EXPECT_EQ(e.Status, 502);
  EXPECT_EQ(e.Details["root"], "/opt/dovrel-absent/datasets");
  EXPECT_EQ(e.Details["existing"], "/opt");
  EXPECT_EQ(e.Details["region"], "westDC3");
  EXPECT_EQ(ssh->rsyncs, 0);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(OnMachine("test -e /opt/dovrel-absent && echo there || echo absent"), "absent");
  // The work copy's code directory is absent too, so the refusal came before any link was made.
  EXPECT_EQ(OnMachine("test -e " + code + " && echo there || echo absent"), "absent");
}

TEST_F(PushTest, AFailedCopyEndsThePushWithoutLinks) {
  // An empty success lets the real copy run, so object '1' truly arrives. The second copy, that of
  // the dir object, fails without starting rsync.
  ssh->beforeRsync = [](int n, const sshx::RsyncOpts&) -> base::Result<std::string> {
    if (n != 2) return std::string();
    return base::Fail(sshx::RsyncError{.Err = base::Error("exit status 23"),
                                       .StderrTail = "rsync: [sender] send_files failed\nrsync error: some files "
                                                     "could not be transferred (code 23)"}
                          .ToError());
  };
  remoteCall c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  base::Result<dvcpush::Counts> n = Push(c);
  ASSERT_FALSE(n);
  apiError e = API(base::Status(base::Fail(n.error())));
  EXPECT_EQ(e.Code, "data_push_failed");
  // The message carries only the last line of rsync's stderr, while the details keep the whole
  // tail, including the earlier send_files line.
  EXPECT_EQ(e.Message, "推送数据 data/imgs 到 GPU 机器共用的存储失败：rsync error: some files could not be "
                       "transferred (code 23)");
  EXPECT_THAT(e.Details["stderr"].get<std::string>(), ::testing::HasSubstr("send_files failed"));
  EXPECT_EQ(ssh->rsyncs, 2);  // the third object is never tried
  EXPECT_THAT(States(), ::testing::ElementsAre("pushing data/again.bin", "pushed data/again.bin", "pushing data/imgs",
                                               "failed data/imgs"));
  auto rows = Rows();
  // An object gets its row when its turn comes, so object '2', behind the failed one, has none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[hex('1')]["state"], "done");
  EXPECT_EQ(rows[hex('d') + ".dir"]["state"], "failed");
  EXPECT_EQ(rows[hex('d') + ".dir"]["error"], "rsync error: some files could not be transferred (code 23)");
  // Links come after all the copies, so a failed copy leaves the code directory unmade, even for
  // the object that did arrive.
  EXPECT_EQ(OnMachine("test -e " + code + " && echo there || echo absent"), "absent");
}

TEST_F(PushTest, ALeavingClientOrTheServiceStoppingStopsTheCopyAndMarksItCancelled) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "service stops" : "client leaves");
    // Without this reset the second round could pass on the "failed" row the first one left
    // behind.
    for (ordered_json row : fake.Rows("data_pushes")) {  // the first round's row, made fresh again
      row["state"] = "pushing";
      row["error"] = "";
      fake.PutRow("data_pushes", row);
    }
    base::Context request = ctx.WithCancel(), life = ctx.WithCancel();
    svc->setLife(life);
    // The hook cancels and then reports success, so it is the copy's own context that has to stop
    // it. It holds this round's contexts by reference and must not run after the round ends.
    ssh->beforeRsync = [&](int, const sshx::RsyncOpts&) -> base::Result<std::string> {
      (shutdown ? life : request).Cancel();
      return std::string();
    };
    remoteCall c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    base::Result<dvcpush::Counts> n = Push(c, true, &request);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(base::kCanceled)) << n.error().message();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // The row is still brought to "failed" after the cancel, so it does not stay at "pushing".
    EXPECT_EQ(rows[hex('1')]["state"], "failed");
    EXPECT_EQ(rows[hex('1')]["error"], "已取消");
    // A cancelled push sends no closing frame for the object, unlike a failed copy, which sends
    // "failed".
    EXPECT_EQ(States().back(), "pushing data/again.bin");
  }
}

// Every path under dir, with the size of each file.
std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // The size shows a file that changed length. A rewrite of the same length would not show.
    out.push_back(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
  }
  // Directory iteration has no fixed order, so two listings can be compared only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PushTest, AMachineIdThatIsNotAUuidFailsBeforeAnyFileIsWritten) {
  remoteCall c;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  // Taken after Connect, so that whatever connecting itself writes is already part of the listing.
  const std::vector<std::string> before = TreeOf(gcfg.StateDir);
  // The id becomes a path component below StateDir, as in push/<id>. An empty one would name the
  // parent directory, "../x" would leave it, and "a/b" would go a level deeper.
  for (const char* bad : {"", "../x", "a/b", "kq-gpu", "../../../etc/passwd"}) {
    c.inst.id = bad;
    base::Result<dvcpush::Counts> n = Push(c);
    ASSERT_FALSE(n) << bad;
    apiError e = API(base::Status(base::Fail(n.error())));
    EXPECT_EQ(e.Status, 500) << bad;
    EXPECT_EQ(e.Code, "internal_error") << bad;
    EXPECT_EQ(TreeOf(gcfg.StateDir), before) << bad;
  }
  EXPECT_EQ(ssh->rsyncs, 0);
  EXPECT_TRUE(Rows().empty());

  // The same connected call now succeeds with the proper id, so the refusals above came from the
  // id alone.
  c.inst.id = machineID;  // a UUID
  base::Result<dvcpush::Counts> n = Push(c);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->pushed, 3);
  EXPECT_TRUE(base::Lstat(gcfg.StateDir + "/known_hosts/" + machineID));
}

TEST_F(PushTest, TwoPushesOfOneObjectAtOnceCopyItOnce) {
  // Leaves data/one.dvc as the only output, so both pushes contend for object '1' and nothing
  // else.
  for (const char* rel : {"data/again.dvc", "data/imgs.dvc", "raw/two.dvc"}) ASSERT_TRUE(base::Remove(wcPath + "/" + rel));
  remoteCall first, second;
  ASSERT_NO_FATAL_FAILURE(Connect(first));
  ASSERT_NO_FATAL_FAILURE(Connect(second));
  base::Result<dvcpush::Counts> other;
  std::vector<ordered_json> otherFrames;
  std::thread t;
  // While the first copy is under way, the second push has found the object absent and waits
  // for the object's lock; it is let go when the first one is done.
  ssh->beforeRsync = [&](int n, const sshx::RsyncOpts&) -> base::Result<std::string> {
    if (n == 1) {
      t = std::thread([&] {
        // The second push gets a recorder and stream of its own, because the fixture's frames
        // belong to the first push, which is still running on the main thread.
        base::http::ResponseRecorder rec;
        core::stream s(rec, jump);
        other = svc->pushTree(ctx, second, s, nullptr, true, ownTree(second));
        for (std::string_view line : base::Split(rec.body(), "\n")) {
          if (!line.empty()) otherFrames.push_back(ordered_json::parse(line));
        }
      });
      // The first push's check is answer 1 and the second's is answer 2. Holding the first copy
      // until then makes sure the second push saw the object absent and must look again once it
      // has the lock.
      ssh->waitExists(2);
    }
    return std::string();
  };
  base::Result<dvcpush::Counts> n = Push(first);
  if (t.joinable()) t.join();  // not started when the first push failed before its copy
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(n->pushed, 1);
  EXPECT_EQ(other->pushed, 0);
  EXPECT_EQ(other->exists, 1);
  // A second copy would raise this to 2. The hook starts its thread only for n == 1, so such a
  // copy would fail the test and not start another push.
  EXPECT_EQ(ssh->rsyncs, 1);
  EXPECT_EQ(otherFrames.back()["state"], "exists");
  EXPECT_EQ(Rows()[hex('1')]["state"], "done");
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
