// `lab run` on a GPU machine end to end: the real lab and dovreld (runs in remote mode, with short
// watcher and stop intervals through its settings), the stand-in platform and rental service, and
// a real SSH server playing the machine.
#include <fcntl.h>
#include <signal.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/lab/remote_stage.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;
using JSONValue = nlohmann::ordered_json;
namespace sm = testkit::sshmachine;

class RemoteRunProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = sm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    base::Status st = stage_.Start(tmp_.path(), dovreld::testing::freeAddr(), DOVREL_BIN_DIR,
                                   {"DOVREL_RUNS_ENABLED=true", "DOVREL_RUNS_MODE=remote",
                                    "DOVREL_RUN_WATCH_INTERVAL=1s", "DOVREL_RUN_STOP_WAIT=1s"});
    ASSERT_TRUE(st) << st.error().message() << "\n" << log();
    // A run snapshots the work copy's repository and records the project's main-branch commit.
    for (const std::string& dir : {tmp_.path() + "/root/projects/alpha/code/main", stage_.copy}) {
      base::ProcessSpec git{.argv = {"sh", "-c",
                                     "git init -q -b main && echo x > lib.py && git add -A && "
                                     "git -c user.name=t -c user.email=t@example.test commit -q -m one"},
                            .program = "/bin/sh",
                            .inherit_env = true,
                            .dir = dir};
      ASSERT_TRUE(base::Run(base::Context::Background(), git));
    }
  }

  std::string log() const { return base::ReadRegularFile(stage_.Log()).value_or(""); }
  std::string outputs(const std::string& id) const { return tmp_.path() + "/root/projects/alpha/outputs/" + id; }
  JSONValue manifest(const std::string& id) const {
    JSONValue m = JSONValue::parse(base::ReadRegularFile(outputs(id) + "/manifest.json").value_or(""), nullptr, false);
    return m.is_object() ? m : JSONValue::object();
  }
  bool exists(const std::string& path) const { return base::Lstat(path).has_value(); }

  using ran = testing::remoteStage::ran;
  ran lab(const std::vector<std::string>& args) { return stage_.RunLab(args, false); }

  // Starts `lab run -- argv` and returns the run's id, which lab names first.
  std::string start(const std::vector<std::string>& argv, ran* got = nullptr) {
    std::vector<std::string> args = {"run", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    ran r = lab(args);
    if (got) *got = r;
    EXPECT_EQ(r.code, 0) << r.out << r.err << log();
    const std::string lead = "[lab] 运行 ";
    if (!r.err.starts_with(lead)) {
      ADD_FAILURE() << r.err;
      return "";
    }
    return r.err.substr(lead.size(), r.err.find('\n') - lead.size());
  }

  // Freezes the machine, so that the start holds before the program runs, and starts
  // `lab run -- argv` in the background (its output in outFile()); returns the run's id once its
  // record says starting, or "" after a failure.
  std::string heldStart(const std::vector<std::string>& argv, std::optional<base::Process>* p) {
    EXPECT_TRUE(stage_.machine->Freeze());
    base::Result<base::UniqueFd> out = base::Open(outFile(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(out);
    if (!out) return "";
    std::vector<std::string> args = {"run", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    base::ProcessSpec spec = stage_.Lab(args);
    spec.stdout_to = base::Output::Fd(out->get());
    spec.stderr_to = base::Output::Fd(out->get());
    base::Result<base::Process> started = base::Process::Start(spec);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return "";
    p->emplace(std::move(*started));
    std::string id;
    const bool held = base::Eventually([&] {
      std::string text = base::ReadRegularFile(outFile()).value_or("");
      const std::string lead = "[lab] 运行 ";
      size_t at = text.find(lead), end = text.find('\n', at);
      if (at == std::string::npos || end == std::string::npos) return false;
      id = text.substr(at + lead.size(), end - at - lead.size());
      return manifest(id)["state"] == "starting";
    });
    EXPECT_TRUE(held) << base::ReadRegularFile(outFile()).value_or("") << log();
    if (!held) return "";
    return id;
  }
  std::string outFile() const { return tmp_.path() + "/lab.out"; }

  dovreld::testing::TempDir tmp_;
  testing::remoteStage stage_;
};

TEST_F(RemoteRunProgram, ARunGoesOnAfterItsClientLeftAndItsResultsComeBack) {
  ran r;
  const std::string id =
      start({"sh", "-c", "echo \"hi $DOVREL_RUN_ID\"; echo '{}' > \"$OUTPUT_ROOT/result.json\"; sleep 8"}, &r);
  ASSERT_FALSE(id.empty());
  // The phases come in the order of the start: the run's id, the machine, then the program.
  const size_t machineAt = r.err.find("[lab] 实例 kq-gpu"), programAt = r.err.find("[lab] 正在启动运行（远端目录 ");
  EXPECT_NE(machineAt, std::string::npos) << r.err;
  EXPECT_NE(programAt, std::string::npos) << r.err;
  EXPECT_LT(machineAt, programAt) << r.err;
  EXPECT_THAT(r.out, HasSubstr("已启动运行 " + id + "\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("GPU：kq-gpu")) << r.out;
  EXPECT_EQ(manifest(id)["state"], "running") << manifest(id).dump();
  EXPECT_EQ(manifest(id)["mode"], "remote");

  // lab has ended; the watcher alone finishes the run and brings its results home.
  ASSERT_TRUE(base::Eventually([&] { return manifest(id)["state"] == "finished"; }, std::chrono::seconds(60)))
      << manifest(id).dump() << log();
  JSONValue m = manifest(id);
  EXPECT_EQ(m["exit_status"], 0) << m.dump();
  EXPECT_EQ(m["success"], true) << m.dump();
  EXPECT_EQ(m["pull"]["state"], "complete") << m.dump();
  EXPECT_EQ(base::ReadRegularFile(outputs(id) + "/output.log").value_or(""), "hi " + id + "\n");
  EXPECT_TRUE(exists(outputs(id) + "/result.json"));
  EXPECT_FALSE(exists(outputs(id) + "/.env.sh"));

  r = lab({"run", "status", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(id)) << r.out;
}

TEST_F(RemoteRunProgram, PullWithIncludeRulesThenStop) {
  // Each program writes files that the watcher's own pulls leave on the machine, then waits: one
  // is ended by TERM, the other ignores it.
  const std::string files = "cd \"$OUTPUT_ROOT\" && mkdir -p logs && echo 1 > m.pt && echo 2 > logs/x.pt && "
                            "echo 3 > logs/x.bin && echo ready > ready; ";
  struct {
    std::string program, signal;
  } cases[] = {
      {files + "sleep 60", "SIGTERM"},
      {files + "trap '' TERM; while :; do sleep 1; done", "SIGKILL"},
  };
  for (const auto& c : cases) {
    const std::string id = start({"bash", "-c", c.program});
    ASSERT_FALSE(id.empty());
    const std::string rdir = stage_.machine->RootDir() + "/autodl-tmp/dovrel/runs/alpha/" + id;
    ASSERT_TRUE(base::Eventually([&] { return exists(rdir + "/ready"); })) << log();

    // Only what the rules match comes back, and never the machine's own files.
    ran r = lab({"run", "pull", id, "--include", "*.pt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err << log();
    EXPECT_THAT(r.out, HasSubstr("拉取完成")) << r.out;
    EXPECT_TRUE(exists(outputs(id) + "/m.pt"));
    EXPECT_TRUE(exists(outputs(id) + "/logs/x.pt"));
    EXPECT_FALSE(exists(outputs(id) + "/logs/x.bin"));
    EXPECT_FALSE(exists(outputs(id) + "/.env.sh"));
    EXPECT_EQ(manifest(id)["state"], "running");

    r = lab({"run", "pull", id, "--all", "--include", "*.pt"});
    EXPECT_NE(r.code, 0);

    r = lab({"run", "stop", id});
    ASSERT_EQ(r.code, 0) << r.out << r.err << log();
    EXPECT_THAT(r.out, HasSubstr("已停止运行 " + id + "：")) << r.out;
    JSONValue m = manifest(id);
    EXPECT_EQ(m["state"], "finished") << m.dump();
    EXPECT_EQ(m["signal"], c.signal) << m.dump();
    EXPECT_EQ(m["watch"]["stop_signal"], c.signal) << m.dump();
    EXPECT_EQ(m["success"], false) << m.dump();

    // Stopping it again is refused with dovreld's own words.
    r = lab({"run", "stop", id});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith("lab: ")) << r.err;
  }
}

TEST_F(RemoteRunProgram, DovreldStoppedMidStartEndsTheRunWithItsReason) {
  struct {
    int signal;
    std::string note;
  } cases[] = {
      // A stopping service ends the start itself and tells the client why.
      {SIGTERM, "启动过程被打断（协作服务停止或超过时限）。"},
      // A killed one leaves the run starting; once the start's time has passed, the next
      // dovreld's watcher ends it.
      {SIGKILL, "启动过程被打断（协作服务重启？）"},
  };
  for (const auto& c : cases) {
    std::optional<base::Process> p;
    const std::string id = heldStart({"true"}, &p);
    ASSERT_FALSE(id.empty());

    base::Result<base::ExitStatus> end = stage_.StopDovreld(c.signal);
    ASSERT_TRUE(end) << end.error().message();
    base::Result<base::ExitStatus> st = p->Wait();
    ASSERT_TRUE(st);
    const std::string said = base::ReadRegularFile(outFile()).value_or("");
    EXPECT_EQ(st->code, 1) << said;
    ASSERT_TRUE(stage_.machine->Thaw());
    if (c.signal == SIGTERM) {
      EXPECT_THAT(said, HasSubstr(c.note)) << said << log();
    } else {
      EXPECT_EQ(manifest(id)["state"], "starting");
      // The start began long ago, as far as the record tells.
      JSONValue m = manifest(id);
      m["started_at"] = "2026-01-01T00:00:00Z";
      ASSERT_TRUE(base::WriteFileAtomic(outputs(id) + "/manifest.json", m.dump(2) + "\n", 0644));
      ASSERT_TRUE(stage_.Launch()) << log();
      ASSERT_TRUE(base::Eventually([&] { return manifest(id)["state"] == "finished"; })) << log();
    }
    JSONValue m = manifest(id);
    EXPECT_EQ(m["state"], "finished") << m.dump();
    ASSERT_TRUE(m["notes"].is_array() && !m["notes"].empty()) << m.dump();
    EXPECT_EQ(m["notes"].back(), c.note) << m.dump();
    if (c.signal == SIGTERM) {
      ASSERT_TRUE(stage_.Launch()) << log();
    }
  }
}

TEST_F(RemoteRunProgram, AnInterruptedClientLeavesTheStartGoing) {
  std::optional<base::Process> p;
  const std::string id = heldStart({"sh", "-c", "sleep 5; echo done > \"$OUTPUT_ROOT/late.txt\""}, &p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(p->Signal(SIGINT));
  base::Result<base::ExitStatus> st = p->Wait();
  ASSERT_TRUE(st);
  // Once the run has its id, an interrupt only ends the display.
  EXPECT_EQ(st->code, 0) << base::ReadRegularFile(outFile()).value_or("");
  EXPECT_THAT(base::ReadRegularFile(outFile()).value_or(""),
              HasSubstr("已断开显示，运行继续准备；用 lab run status " + id + " 查看。\n"));

  ASSERT_TRUE(stage_.machine->Thaw());
  ASSERT_TRUE(base::Eventually([&] { return manifest(id)["state"] == "finished"; }, std::chrono::seconds(60)))
      << manifest(id).dump() << log();
  EXPECT_EQ(manifest(id)["success"], true) << manifest(id).dump();
  EXPECT_TRUE(exists(outputs(id) + "/late.txt"));
}

}  // namespace
}  // namespace dovrel::lab
