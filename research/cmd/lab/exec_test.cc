// Runs the real `lab exec` in run directories laid out here, with stand-in package tools.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "research/cmd/lab/manifest_file.h"

namespace dovrel::lab {
namespace {

using namespace std::chrono_literals;

const std::string kLab = std::string(DOVREL_BIN_DIR) + "/lab";

// A file that can't be read gives "", so a missing file and an empty one look alike; use exists()
// where the difference matters.
std::string readFile(const std::string& path) { return base::ReadRegularFile(path).value_or(""); }
bool exists(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }

using base::Eventually;

class RunDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::MakeTempDir("", "lab-exec-*");
    run_ = root_ + "/run";
    tools_ = root_ + "/tools";
    bin_ = root_ + "/bin";
    for (const auto& d : {run_, tools_, bin_}) ASSERT_TRUE(base::MkdirAll(d, 0755));
    // The programs' PATH holds the stand-in tools and a few plain commands, never a real python.
    for (const char* cmd : {"sleep", "cat", "setsid"}) {
      ASSERT_EQ(::symlink(("/usr/bin/" + std::string(cmd)).c_str(), (bin_ + "/" + cmd).c_str()), 0);
    }
    env_ = {{"PATH", tools_ + ":" + bin_}, {"R", run_}, {"LANG", "C.UTF-8"}};
  }
  void TearDown() override {
    // Kills before the directory is removed, so that a wrapper left running by a failed assertion
    // doesn't go on writing there.
    for (pid_t p : leftovers_) ::kill(p, SIGKILL);
    (void)base::RemoveAll(root_);
  }

  // A stand-in tool in the programs' PATH.
  void tool(const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(tools_ + "/" + name, "#!/bin/sh\n" + body, 0755));
  }

  // Writes manifest.json with the command (and the extra members, raw JSON text) and env.json.
  void layout(const std::vector<std::string>& argv, const std::string& extra = "") {
    nlohmann::ordered_json cmd = {{"argv", argv}, {"cwd", run_}};
    // extra is spliced in as it stands between two members, so when not empty it must end with a
    // comma.
    std::string text = R"({"run_id":"20260301-140509-ab12","state":"running",)" + extra +
                       R"("command":)" + *base::MarshalJSON(cmd) + "}";
    ASSERT_TRUE(base::WriteFileAtomic(run_ + "/manifest.json", text, 0660));
    nlohmann::json env(env_);
    ASSERT_TRUE(base::WriteFileAtomic(run_ + "/env.json", *base::MarshalJSON(env), 0600));
  }

  base::Process start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--run-dir", run_};
    base::ProcessSpec ps;
    ps.argv = {kLab, "exec"};
    ps.argv.insert(ps.argv.end(), args.begin(), args.end());
    ps.env = {"PATH=/usr/bin:/bin"};
    ps.stderr_to = base::Output::Capture();
    auto p = base::Process::Start(ps);
    EXPECT_TRUE(p) << p.error().message();
    leftovers_.push_back(p->pid());
    return std::move(*p);
  }

  // Waits for lab exec to end; returns its exit code and sets stderr_.
  int finish(base::Process& p) {
    // Drains stderr before Wait(): a child blocked on a full pipe would never end. The read stops
    // at 1 MiB.
    auto err = base::ReadAllLimited(p.stderr_pipe().get(), 1 << 20);
    stderr_ = err.value_or("");
    auto st = p.Wait();
    EXPECT_TRUE(st);
    return st ? st->code : -100;
  }

  int run(std::vector<std::string> args = {}) {
    base::Process p = start(std::move(args));
    return finish(p);
  }

  nlohmann::ordered_json record() {
    // Ordered JSON keeps the members in file order. A parse failure fails the test even inside an
    // Eventually() poll, so polling during a run also checks that no half-written record can be
    // seen.
    auto doc = base::ParseJSON<nlohmann::ordered_json>(readFile(run_ + "/manifest.json"));
    EXPECT_TRUE(doc) << readFile(run_ + "/manifest.json");
    return doc.value_or(nlohmann::ordered_json::object());
  }

  std::string root_, run_, tools_, bin_, stderr_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> leftovers_;
};

TEST_F(RunDir, ProgramExitCodeIsRecordedKeepingTheRecordsOtherKeys) {
  tool("python", "echo \"numpy==1.26.0 from python $*\"\n");
  layout({"/bin/sh", "-c", "echo out; echo err >&2; echo \"$LANG $(pwd)\"; exit 3"},
         R"("zeta":{"n":[1,2.50,"\u00e9<"]},"alpha":1e3,)");
  EXPECT_EQ(run(), 3);
  EXPECT_EQ(stderr_, "");

  nlohmann::ordered_json rec = record();
  const std::string pid = std::to_string(rec["pid"].get<int64_t>());
  const std::string at = rec["finished_at"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << at;
  // Compares the whole text, so member order counts: existing keys keep their places, pid follows
  // because it is recorded at the start, and the members added at the finish come last. The pid
  // and time differ from run to run and are spliced in from the record.
  EXPECT_EQ(readFile(run_ + "/manifest.json"), R"({
  "run_id": "20260301-140509-ab12",
  "state": "finished",
  "zeta": {
    "n": [
      1,
      2.50,
      "\u00e9<"
    ]
  },
  "alpha": 1e3,
  "command": {
    "argv": [
      "/bin/sh",
      "-c",
      "echo out; echo err \u003e\u00262; echo \"$LANG $(pwd)\"; exit 3"
    ],
    "cwd": ")" + run_ + R"("
  },
  "pid": )" + pid + R"(,
  "exit_status": 3,
  "finished_at": ")" + at + R"(",
  "packages_file": "packages.txt",
  "signal": ""
}
)");
  EXPECT_EQ(readFile(run_ + "/output.log"), "out\nerr\nC.UTF-8 " + run_ + "\n");
  EXPECT_EQ(readFile(run_ + "/packages.txt"), "numpy==1.26.0 from python -m pip freeze\n");
  for (const char* f : {"/manifest.json", "/output.log", "/packages.txt"}) {
    // Under a common umask of 022, creating a file with mode 0660 would leave 0640, so an exact
    // 0660 needs the mode set explicitly.
    EXPECT_EQ(base::Stat(run_ + f)->st_mode & 0777, 0660) << f;
  }
}

TEST_F(RunDir, ProgramsEndedBySignals) {
  // $$ is the shell itself, so the program dies by the signal: 128 + 9 = 137 and 128 + 16 = 144.
  // The record holds -1 instead, as there was no exit status.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"kill -9 $$", 137, "SIGKILL"},
      {"kill -16 $$", 144, "SIG16"},
  };
  for (const auto& [script, code, name] : cases) {
    layout({"/bin/sh", "-c", script});
    EXPECT_EQ(run(), code) << script;
    nlohmann::ordered_json rec = record();
    EXPECT_EQ(rec["exit_status"], -1);
    EXPECT_EQ(rec["signal"], name);
    EXPECT_EQ(rec["state"], "finished");
  }
}

TEST_F(RunDir, TermIsPassedToTheWholeGroupAndRecorded) {
  tool("python", "echo pkgs\n");
  // The child sets its trap before creating child-ready, and the main shell sets its own before
  // creating ready, so no signal can arrive too early. On SIGTERM the main shell waits for the
  // child, which fixes the order "child", "main". If the signal reached the main shell alone, that
  // wait would not end.
  layout({"/bin/sh", "-c",
          "/bin/sh -c 'trap \"echo child >> $R/got; exit 0\" TERM; echo > $R/child-ready; "
          "while :; do sleep 0.05; done' &\n"
          "trap 'wait; echo main >> $R/got; exit 0' TERM\n"
          "while [ ! -e $R/child-ready ]; do sleep 0.01; done\n"
          "echo ready > $R/ready\n"
          "while :; do sleep 0.05; done\n"});
  base::Process p = start();
  ASSERT_TRUE(Eventually([&] { return exists(run_ + "/ready") && record().contains("pid"); })) << readFile(run_ + "/output.log");
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(finish(p), 0);
  EXPECT_EQ(readFile(run_ + "/got"), "child\nmain\n");
  nlohmann::ordered_json rec = record();
  EXPECT_EQ(rec["exit_status"], 0);
  // The signal passed on is recorded even though the program handled it and exited with 0.
  EXPECT_EQ(rec["signal"], "SIGTERM");
  EXPECT_EQ(rec["notes"], nullptr);  // no note was added, and none stands there
}

TEST_F(RunDir, InterruptDuringThePackageListingStartsNothing) {
  // exec keeps the shell's pid, so the number in python.pid is that of the sleeping process.
  tool("python", "echo $$ > \"$R/python.pid\"\nexec sleep 30\n");
  layout({"/bin/sh", "-c", "echo started > $R/started"});
  base::Process p = start();
  // Waits for the newline, not just for the file, so that a partly written pid is never parsed.
  ASSERT_TRUE(Eventually([&] { return readFile(run_ + "/python.pid").ends_with("\n"); }));
  const pid_t python = std::stoi(readFile(run_ + "/python.pid"));
  leftovers_.push_back(python);
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  EXPECT_EQ(finish(p), 130);
  EXPECT_EQ(stderr_, "lab exec: 程序启动前收到 SIGINT，没有运行\n");
  EXPECT_FALSE(exists(run_ + "/started"));
  // Signal 0 merely probes. A zombie still answers it, so the listing command must have been
  // reaped as well as killed.
  EXPECT_NE(::kill(python, 0), 0);  // the listing command was killed
  nlohmann::ordered_json rec = record();
  EXPECT_EQ(rec["state"], "finished");
  EXPECT_EQ(rec["exit_status"], -1);
  EXPECT_EQ(rec["signal"], "SIGINT");
  EXPECT_EQ(rec["notes"], nlohmann::ordered_json::array({"程序启动前收到 SIGINT，没有运行"}));
  EXPECT_FALSE(rec.contains("pid"));
  EXPECT_FALSE(rec.contains("packages_file"));
}

TEST_F(RunDir, PackageListFromTheFirstToolThatWorks) {
  struct Case {
    std::map<std::string, std::string> tools;
    std::string extra;  // more members of the record
    std::string packages;  // "" when no packages.txt
    nlohmann::ordered_json notes;
  };
  const std::string noPip = "echo 'Traceback (most recent call last):' >&2\necho '  No module named pip  ' >&2\nexit 1\n";
  // The second case shows that a failed tool leaves no note once a later one works. In the fourth,
  // python exists but fails, and python3 is not tried, since it stands in for a missing python
  // alone. There the notes follow the earlier one, quoting the last non-blank stderr line, or the
  // exit status when stderr is empty.
  const Case cases[] = {
      {{}, "", "", {"程序环境的 PATH 里没有 python、uv 或 conda，没有记录软件包列表"}},
      {{{"python", noPip}, {"uv", "echo \"uv $*\"\n"}}, "", "uv pip freeze\n", nullptr},
      {{{"python3", "echo \"python3 $*\"\n"}}, "", "python3 -m pip freeze\n", nullptr},
      {{{"python", noPip}, {"python3", "echo never\n"}, {"conda", "exit 2\n"}},
       R"("notes":["earlier"],)",
       "",
       {"earlier", "命令 python -m pip freeze 失败：No module named pip", "命令 conda list --export 失败：exit status 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packages);
    for (const char* t : {"python", "python3", "uv", "conda"}) (void)base::Remove(tools_ + "/" + t);
    (void)base::Remove(run_ + "/packages.txt");
    for (const auto& [name, body] : c.tools) tool(name, body);
    layout({"/bin/true"}, c.extra);
    EXPECT_EQ(run(), 0);
    nlohmann::ordered_json rec = record();
    EXPECT_EQ(rec["packages_file"], c.packages.empty() ? "" : "packages.txt");
    EXPECT_EQ(readFile(run_ + "/packages.txt"), c.packages);
    // Indexing a missing member of a non-const JSON object adds it as null, so nullptr here also
    // matches a record without notes.
    EXPECT_EQ(rec["notes"], c.notes);
  }
}

TEST_F(RunDir, SetupFailuresAreRecordedWithANote) {
  ASSERT_TRUE(base::WriteFileAtomic(run_ + "/data.txt", "x", 0644));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The file has its execute bit, so the failure comes from starting it, not from the
  // lookup.
  ASSERT_TRUE(base::WriteFileAtomic(run_ + "/garbage", "\x7f" "ELF nonsense", 0755));
  struct Case {
    std::function<void()> prepare;
    std::string note;
    std::string log;  // the wrapper's line in output.log, if any
  };
  // The first three cases fail before the command is looked up and put nothing in output.log; the
  // last three put the same line there as on stderr.
  const Case cases[] = {
      {[&] { layout({}); }, "运行清单里没有命令", ""},
      {[&] { layout({""}); }, "运行清单里没有命令", ""},
      {[&] {
         layout({"/bin/true"});
         (void)base::Remove(run_ + "/env.json");
       },
       "读不了 env.json：open " + run_ + "/env.json: no such file or directory", ""},
      {[&] { layout({"nosuch", "x"}); }, "在程序环境的 PATH 里找不到命令 nosuch",
       "lab exec: 在程序环境的 PATH 里找不到命令 nosuch\n"},
      {[&] { layout({"./data.txt"}); }, "./data.txt 不是可执行文件", "lab exec: ./data.txt 不是可执行文件\n"},
      {[&] { layout({"./garbage"}); }, "无法启动 ./garbage：fork/exec " + run_ + "/garbage: exec format error",
       "lab exec: 无法启动 ./garbage：fork/exec " + run_ + "/garbage: exec format error\n"},
  };
  // The cases share one run directory. output.log is appended to, so a line from the case before
  // would spoil the comparison unless the file is removed first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    (void)base::Remove(run_ + "/output.log");
    c.prepare();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(stderr_, "lab exec: " + c.note + "\n");
    nlohmann::ordered_json rec = record();
    EXPECT_EQ(rec["state"], "finished");
    EXPECT_EQ(rec["exit_status"], -1);
    EXPECT_EQ(rec["signal"], "");
    EXPECT_EQ(rec["notes"], nlohmann::ordered_json::array({c.note}));
    EXPECT_FALSE(rec.contains("pid"));
    EXPECT_EQ(readFile(run_ + "/output.log"), c.log);
  }
}

TEST_F(RunDir, BadCommandLinesAndUnreadableRecordsTouchNothing) {
  const std::string usage = "用法：lab exec --run-dir <绝对路径>（平台内部使用）\n";
  layout({"/bin/true"});
  const std::string good = readFile(run_ + "/manifest.json");
  struct Case {
    std::vector<std::string> args;
    std::string manifest;  // "" keeps the good one; "-" removes it
    int code;
    std::string err;  // "" skips the check
  };
  // Bad command lines give 2, unreadable records 1. In the last case the command is fine, but a
  // pid of the wrong type is enough to stop the run.
  const Case cases[] = {
      {{"--run-dir", "runs/x"}, "", 2, usage},
      {{"--run-dir", run_, "extra"}, "", 2, usage},
      {{"--run-dir="}, "", 2, usage},
      {{"--bogus"}, "", 2, ""},
      {{"--run-dir", run_}, "-", 1, "lab exec: 读不了运行清单：open " + run_ + "/manifest.json: no such file or directory\n"},
      {{"--run-dir", run_}, R"({"command":"x"})", 1,
       "lab exec: 读不了运行清单：json: cannot unmarshal string into command (want an object)\n"},
      {{"--run-dir", run_}, R"({"pid":"7","command":{"argv":["/bin/true"]}})", 1,
       "lab exec: 读不了运行清单：json: cannot unmarshal string into field pid of type int64\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    if (c.manifest == "-") {
      (void)base::Remove(run_ + "/manifest.json");
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(run_ + "/manifest.json", c.manifest.empty() ? good : c.manifest, 0660));
    }
    EXPECT_EQ(run(c.args), c.code);
    if (!c.err.empty()) {
      EXPECT_EQ(stderr_, c.err);
    }
    // For the removed manifest, "" means that the wrapper did not create a new one.
    EXPECT_EQ(readFile(run_ + "/manifest.json"), c.manifest == "-" ? "" : (c.manifest.empty() ? good : c.manifest));
    EXPECT_FALSE(exists(run_ + "/output.log"));
  }
}

TEST_F(RunDir, ConcurrentRewritesOfTheRecordLoseNoKey) {
  // Another writer (as the run service would) adds keys of its own all the while the wrapper
  // records the pid and then the finish.
  tool("python", "echo pkgs\n");
  // The sleep leaves time for other updates to land between the wrapper's recording of the pid and
  // of the finish.
  layout({"/bin/sh", "-c", "sleep 0.2"});
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    manifestFile mf(run_ + "/manifest.json");
    // Bounded and paced: each update rewrites the whole record, and a writer that took the lock
    // back at once every time could keep the wrapper waiting for as long as it went on.
    while (!done.load() && written.load() < 2000) {
      const int i = written.load();
      auto st = mf.update({{"service_" + std::to_string(i), i}}, {"service note " + std::to_string(i)});
      ASSERT_TRUE(st) << st.error().message();
      // Counted after the update succeeded, so keys 0 to written - 1 must all be in the record at
      // the end.
      written.store(i + 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // EXPECT, not ASSERT: returning early would destroy a joinable std::thread, which terminates the
  // whole test program.
  EXPECT_TRUE(Eventually([&] { return written.load() > 0; }));
  base::Process p = start();
  const int code = finish(p);
  done.store(true);
  writer.join();
  EXPECT_EQ(code, 0);
  nlohmann::ordered_json rec = record();
  for (int i = 0; i < written.load(); i++) EXPECT_EQ(rec["service_" + std::to_string(i)], i) << i;
  // Each update adds one note and the wrapper adds none here, so a smaller count means a lost
  // rewrite.
  EXPECT_EQ(rec["notes"].size(), static_cast<size_t>(written.load()));
  EXPECT_TRUE(rec["pid"].is_number_integer());
  EXPECT_EQ(rec["state"], "finished");
  EXPECT_EQ(rec["exit_status"], 0);
  EXPECT_EQ(rec["packages_file"], "packages.txt");
}

}  // namespace
}  // namespace dovrel::lab
