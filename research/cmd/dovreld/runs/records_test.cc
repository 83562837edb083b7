// Run records: manifest rewrites, the rules that read a record, new run directories and the
// index rows sent to the platform.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/internal/dovrelapi/run.h"

namespace dovrel::dovreld::runs {
namespace {

class RunRecords : public dovreld::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    dir = root + "/projects/alpha/outputs/20261215-101500-0a0a";
    ASSERT_TRUE(base::MkdirAll(dir, 02770).has_value());
  }

  std::string file() const { return dir + "/manifest.json"; }
  std::string text() const { return base::ReadRegularFile(file()).value_or(""); }
  mode_t mode() const { return base::Lstat(file())->st_mode & 07777; }

  std::string dir;
};

TEST_F(RunRecords, RewritesKeepKeysTheyDoNotKnow) {
  // A record written by a newer writer: unknown keys before and after the known ones.
  ASSERT_TRUE(base::WriteFileAtomic(file(),
                                    R"({"zeta": {"deep": [1.50, "<x>"]}, "run_id": "20261215-101500-0a0a",)"
                                    R"( "state": "running", "alpha": 12345678901234567890, "notes": ["a"]})",
                                    0640)
                  .has_value());
  runLookup lookup(Core(), log.log());
  auto m = lookup.updateManifest(dir, [](dovrelapi::Manifest& m) {
    m.state = "finished";
    m.exit_status = 0;
    m.notes.push_back("b");
    return true;
  });
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->state, "finished");
  const std::string t = text();
  EXPECT_EQ(mode(), 0660);
  EXPECT_NE(t.find(R"("notes": [
    "a",
    "b"
  ],)"),
            std::string::npos)
      << t;
  // Unknown keys come after every known one, sorted, with their values as written.
  const size_t watch = t.find("\"watch\": null");
  const size_t alpha = t.find("\"alpha\": 12345678901234567890");
  const size_t zeta = t.find("\"zeta\": {");
  ASSERT_NE(watch, std::string::npos) << t;
  ASSERT_NE(alpha, std::string::npos) << t;
  ASSERT_NE(zeta, std::string::npos) << t;
  EXPECT_LT(watch, alpha);
  EXPECT_LT(alpha, zeta);
  EXPECT_NE(t.find("1.50"), std::string::npos);
  EXPECT_NE(t.find("\\u003cx\\u003e"), std::string::npos);
  EXPECT_EQ(t.find("\"smoke\""), std::string::npos) << "written only when true";
  EXPECT_TRUE(t.ends_with("}\n"));

  // A change that changes nothing leaves the file alone, time stamp included.
  const struct stat before = *base::Lstat(file());
  ASSERT_TRUE(lookup.updateManifest(dir, [](dovrelapi::Manifest&) { return false; }).has_value());
  const struct stat after = *base::Lstat(file());
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Rewriting the same bytes only fixes the mode.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(lookup.updateManifest(dir, [](dovrelapi::Manifest&) { return true; }).has_value());
  EXPECT_EQ(base::Lstat(file())->st_ino, after.st_ino);
  EXPECT_EQ(mode(), 0660);

  // A smoke run writes the key last among the known ones.
  ASSERT_TRUE(lookup.updateManifest(dir, [](dovrelapi::Manifest& m) { return m.smoke = true; }).has_value());
  EXPECT_LT(text().find("\"watch\": null"), text().find("\"smoke\": true"));
  EXPECT_LT(text().find("\"smoke\": true"), text().find("\"alpha\""));

  // A missing manifest is the file system's not-exist error, and nothing is written.
  const std::string empty = root + "/projects/alpha/outputs/20261215-101500-0b0b";
  ASSERT_TRUE(base::MkdirAll(empty, 0770).has_value());
  auto missing = lookup.updateManifest(empty, [](dovrelapi::Manifest&) { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
  EXPECT_FALSE(base::Lstat(empty + "/manifest.json"));
}

TEST(RunRules, SignalsSecretsAndOutcomes) {
  for (auto [code, name] : std::vector<std::pair<int64_t, std::string>>{
           {137, "SIGKILL"}, {143, "SIGTERM"}, {129, "SIGHUP"}, {133, "SIG5"}, {152, "SIGXCPU"}, {192, "SIG64"},
           {128, ""}, {193, ""}, {0, ""}, {1, ""}}) {
    EXPECT_EQ(signalOf(code), name) << code;
  }
  for (auto [name, secret] : std::vector<std::pair<std::string, bool>>{{"api_token", true},
                                                                        {"monkey_path", true},
                                                                        {"KEYBOARD_LAYOUT", true},
                                                                        {"db_Passwd", true},
                                                                        {"AWS_CREDENTIALS", true},
                                                                        {"PATH", false},
                                                                        {"HOME", false}}) {
    EXPECT_EQ(isSecretName(name), secret) << name;
  }
  EXPECT_EQ(redactEnv({{"monkey", "banana"}, {"PATH", "/bin"}}),
            (std::map<std::string, std::string>{{"monkey", "REDACTED"}, {"PATH", "/bin"}}));

  auto finished = [](std::optional<int64_t> exit, std::string signal, std::string mode = "local",
                     std::string pull = "") {
    dovrelapi::Manifest m{.exit_status = exit, .signal = std::move(signal), .mode = std::move(mode)};
    if (!pull.empty()) m.pull = dovrelapi::RunPull{.state = pull};
    return m;
  };
  struct {
    dovrelapi::Manifest m;
    std::string state;
    std::optional<bool> want;
  } cases[] = {
      {finished(0, ""), "finished", true},
      {finished(1, ""), "finished", false},
      {finished(0, "SIGTERM"), "finished", false},
      {finished(std::nullopt, ""), "finished", false},
      {finished(0, "", "remote", "partial"), "finished", false},
      {finished(0, "", "remote", "complete"), "finished", true},
      {finished(0, ""), "lost", false},
      {finished(0, ""), "running", std::nullopt},
      {finished(0, ""), "starting", std::nullopt},
      {dovrelapi::Manifest{.success = true}, "lost", true},
  };
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.m, c.state), c.want) << c.state;
  EXPECT_EQ(runOf(finished(1, ""), "/d", "finished").success, false);
}

TEST_F(RunRecords, NewRunDirectoriesAndTimes) {
  const base::Time t = base::ParseRFC3339("2026-12-15T23:59:58Z")->time;
  const std::string id = newRunID(t);
  EXPECT_TRUE(dovrelapi::IsRunID(id)) << id;
  EXPECT_TRUE(dovrelapi::IsRunID(newRunID(base::Now())));
  EXPECT_FALSE(dovrelapi::IsRunID("20261215-235958-ABCD"));
  base::ZonedTime back = *base::ParseRFC3339(runTime(t));
  EXPECT_EQ(back.time, t);
  EXPECT_EQ(back.offset, base::LocalOffset(t));

  auto made = makeRunDir(Core().layout(), Core().clock(), "fresh");
  ASSERT_FALSE(made.has_value()) << "no project directory to make it below";
  ASSERT_TRUE(base::MkdirAll(root + "/projects/fresh", 0755).has_value());
  made = makeRunDir(Core().layout(), Core().clock(), "fresh");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(dovrelapi::IsRunID(made->id));
  EXPECT_EQ(made->dir, root + "/projects/fresh/outputs/" + made->id);
  EXPECT_EQ(base::Lstat(made->dir)->st_mode & 07777, 02770);
  EXPECT_EQ(base::Lstat(root + "/projects/fresh/outputs")->st_mode & 07777, 02770);

  // The first starts of a project, all at once, each get a folder of their own: the outputs
  // folder one of them makes is no failure for the others.
  ASSERT_TRUE(base::MkdirAll(root + "/projects/busy", 0755).has_value());
  std::vector<base::Result<runDir>> many(16, base::Fail("not run"));
  std::vector<std::thread> starts;
  for (auto& m : many) starts.emplace_back([&] { m = makeRunDir(Core().layout(), Core().clock(), "busy"); });
  for (std::thread& t : starts) t.join();
  std::set<std::string> dirs;
  for (const auto& m : many) {
    ASSERT_TRUE(m.has_value()) << m.error().message();
    dirs.insert(m->dir);
  }
  EXPECT_EQ(dirs.size(), many.size());
}

// Runs fn on a thread without the power to pass over the modes of files (root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), as the service's own account runs.
void WithoutOverride(const std::function<void()>& fn) {
  std::thread([&] {
    __user_cap_header_struct h{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct d[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &h, d), 0);
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &h, d), 0);
    fn();
  }).join();
}

TEST_F(RunRecords, PulledFilesGetTheRunsGroupAndModes) {
  ASSERT_TRUE(base::MkdirAll(dir + "/ckpt/deep", 0700).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ckpt/deep/w.bin", "x", 0600).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/outside", "x", 0600).has_value());
  ASSERT_EQ(::symlink("outside", (dir + "/ckpt/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/elsewhere", 0700).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/elsewhere/secret", "x", 0600).has_value());
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), (dir + "/ckpt/away").c_str()), 0);
  // Folders that came without read (or any) permission, one inside the other.
  ASSERT_TRUE(base::MkdirAll(dir + "/closed/shut", 0700).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/closed/shut/r.txt", "x", 0200).has_value());
  ASSERT_EQ(::chmod((dir + "/closed/shut").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir + "/closed").c_str(), 0300), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02770), 0);
  WithoutOverride([&] { fixPulled(dir); });
  for (std::string d : {"/ckpt", "/ckpt/deep", "/closed", "/closed/shut"}) {
    EXPECT_EQ(base::Lstat(dir + d)->st_mode & 07777, 02770) << d;
  }
  for (std::string f : {"/ckpt/deep/w.bin", "/closed/shut/r.txt"}) {
    EXPECT_EQ(base::Lstat(dir + f)->st_mode & 07777, 0660) << f;
  }
  EXPECT_EQ(base::Lstat(dir)->st_mode & 07777, 02770) << "the run directory itself is left alone";
  EXPECT_TRUE(S_ISLNK(base::Lstat(dir + "/ckpt/link")->st_mode));
  // What links point at is not touched.
  EXPECT_EQ(base::Lstat(tmp.path() + "/elsewhere")->st_mode & 07777, 0700);
  EXPECT_EQ(base::Lstat(tmp.path() + "/elsewhere/secret")->st_mode & 07777, 0600);
}

TEST_F(RunRecords, IndexRowsGoOutOncePerChange) {
  runLookup lookup(Core(), log.log());
  const std::string route = "PUT /api/dovrel/internal/runs/{run_id}";
  dovrelapi::Manifest m{.run_id = "20261215-101500-0a0a", .state = "running", .project = "alpha"};

  // Before any caller was seen and without a work copy, nobody knows the workspace.
  EXPECT_FALSE(lookup.index(ctx, m, dir, "running", false));
  EXPECT_TRUE(fake.RequestsTo(route).empty());
  EXPECT_EQ(Lines("run index: workspace unknown yet").size(), 1u);

  // The work copy tells the workspace.
  fake.PutWorkCopy(nlohmann::ordered_json{{"id", "7b0c9a52-52a3-4d8e-9d8b-1f1f1f1f1f1f"}, {"workspace_id", ws.id}});
  m.work_copy.id = "7b0c9a52-52a3-4d8e-9d8b-1f1f1f1f1f1f";
  EXPECT_TRUE(lookup.index(ctx, m, dir, "running", false));
  EXPECT_TRUE(lookup.index(ctx, m, dir, "running", false)) << "the row sent before is current";
  ASSERT_EQ(fake.RequestsTo(route).size(), 1u);
  lookup.index(ctx, m, dir, "running", true);
  EXPECT_EQ(fake.RequestsTo(route).size(), 2u) << "forced";
  m.notes.push_back("one more note");
  lookup.index(ctx, m, dir, "running", false);
  EXPECT_EQ(fake.RequestsTo(route).size(), 3u);
  lookup.index(ctx, m, dir, "lost", false);
  ASSERT_EQ(fake.RequestsTo(route).size(), 4u);
  auto row = fake.Rows("runs").back();
  EXPECT_EQ(row["state"], "lost");
  EXPECT_EQ(row["success"], false);
  EXPECT_EQ(row["workspace_id"], ws.id);

  // A platform that refuses: warned once, then quiet until it works again.
  fake.SetFault(route, {.status = 500, .body = R"({"error":"down"})"});
  m.exit_status = 3;
  EXPECT_FALSE(lookup.index(ctx, m, dir, "finished", false));
  EXPECT_FALSE(lookup.index(ctx, m, dir, "finished", false));
  EXPECT_EQ(fake.RequestsTo(route).size(), 6u) << "a failed row is sent again";
  EXPECT_EQ(Lines("level=WARN msg=\"run index: upsert failed\"").size(), 1u);
  EXPECT_EQ(Lines("level=DEBUG msg=\"run index: upsert failed\"").size(), 1u);
  fake.ClearFaults();
  lookup.index(ctx, m, dir, "finished", false);
  fake.SetFault(route, {.status = 500, .body = R"({"error":"down"})"});
  m.notes.push_back("again");
  lookup.index(ctx, m, dir, "finished", false);
  EXPECT_EQ(Lines("level=WARN msg=\"run index: upsert failed\"").size(), 2u);
}

// Returns the bytes the calling thread has read from files and sockets so far.
int64_t bytesRead() {
  std::ifstream in("/proc/thread-self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
  }
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

// The watcher reads a run again only when it may have changed: its manifest was rewritten, or the
// platform does not have its row yet. A cycle over runs that ended and were indexed reads none.
TEST_F(RunRecords, TheWatcherReadsAgainOnlyRunsThatMayHaveChanged) {
  ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/alpha/project.yaml",
                                    "version: 1\nname: alpha\ntalvora_project: Alpha\n", 0644));
  const std::string copyID = "7b0c9a52-52a3-4d8e-9d8b-1f1f1f1f1f1f";
  fake.PutWorkCopy(nlohmann::ordered_json{{"id", copyID}, {"workspace_id", ws.id}});
  runConfig rc;
  runLookup lookup(Core(), log.log());
  runWatch watch(log.log());
  runService svc(rc, Core(), lookup, watch, log.log());
  const std::string route = "PUT /api/dovrel/internal/runs/{run_id}";
  auto dirOf = [&](int n) {
    return fmt::format("{}/projects/alpha/outputs/20261215-11{:02d}{:02d}-0a0a", root, n / 60, n % 60);
  };
  auto manifest = [&](int n, std::vector<std::string> notes) {
    dovrelapi::Manifest m{.run_id = base::Base(dirOf(n)), .state = "finished", .project = "alpha"};
    m.exit_status = 0;
    m.work_copy.id = copyID;
    m.notes = std::move(notes);
    return m;
  };
  auto put = [&](int n, std::vector<std::string> notes) {
    ASSERT_TRUE(base::MkdirAll(dirOf(n), 02770).has_value());
    const std::string text = base::MarshalJSON(base::WriteRecord(manifest(n, std::move(notes)))).value();
    ASSERT_TRUE(base::WriteFileAtomic(dirOf(n) + "/manifest.json", text, 0660));
  };
  // Each manifest is over 500 bytes: reading a hundred of them shows.
  for (int i = 0; i < 100; i++) put(i, {std::string(500, 'n')});

  svc.cycle(ctx);
  ASSERT_EQ(fake.RequestsTo(route).size(), 100u);
  int64_t before = bytesRead();
  svc.cycle(ctx);
  EXPECT_LT(bytesRead() - before, 2000) << "no manifest read again";
  EXPECT_EQ(fake.RequestsTo(route).size(), 100u);

  // A rewritten manifest is read, and its new row sent.
  put(7, {std::string(500, 'n'), "checked again"});
  svc.cycle(ctx);
  ASSERT_EQ(fake.RequestsTo(route).size(), 101u);
  EXPECT_EQ(fake.Rows("runs").size(), 100u);

  // A row the platform refused is sent again on the next cycle, until it is taken.
  fake.SetFault(route, {.status = 500, .body = R"({"error":"down"})"});
  put(100, {});
  svc.cycle(ctx);
  EXPECT_EQ(fake.RequestsTo(route).size(), 102u);
  fake.ClearFaults();
  svc.cycle(ctx);
  svc.cycle(ctx);
  EXPECT_EQ(fake.RequestsTo(route).size(), 103u);
  EXPECT_EQ(fake.Rows("runs").size(), 101u);

  // A run removed from disk leaves no key behind, so its row would be sent again; a run the cycle
  // passed over as settled keeps its key.
  ASSERT_TRUE(base::RemoveAll(dirOf(3)).has_value());
  svc.cycle(ctx);
  EXPECT_TRUE(lookup.index(ctx, manifest(4, {std::string(500, 'n')}), dirOf(4), "finished", false));
  EXPECT_EQ(fake.RequestsTo(route).size(), 103u) << "the settled run's row is current";
  EXPECT_TRUE(lookup.index(ctx, manifest(3, {std::string(500, 'n')}), dirOf(3), "finished", false));
  EXPECT_EQ(fake.RequestsTo(route).size(), 104u) << "the removed run's key was dropped";
}

}  // namespace
}  // namespace dovrel::dovreld::runs
