/*
 * Tests the state file with real files and real pids, and the version order with a table. One test
 * checks the JSON text that a write leaves; the next puts hand-written files in place and checks
 * how each reads, including the verdict on a writer that has vanished.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "selfhost/internal/update/state.h"
#include "selfhost/internal/update/update_testing.h"

namespace lumbrant::update {
namespace {

using testing::Put;
using testing::Read;
using testing::TempDir;

// Returns the pid of a process that has ended and been reaped.
int deadPid() {
  // A failed run gives 0, which the caller must refuse: ReadState does not check a writer whose
  // pid is 0, so the cases would test nothing.
  auto r = base::Run(base::Context::Background(), base::ProcessSpec{.argv = {"/bin/true"}});
  return r ? r->pid : 0;
}

TEST(State, WrittenCompactPrivateAndInUTC) {
  TempDir dir;
  const std::string path = dir / "update.json";
  ASSERT_TRUE(WriteStateFor(path, 4242, State{.state = "downloading", .version = "0.2.0", .percent = 40}));
  std::string text = Read(path);
  // The time differs from run to run, so only the text on both sides of it is compared. The unset
  // error and rolled_back must not show between percent and at.
  EXPECT_TRUE(text.starts_with(R"({"state":"downloading","version":"0.2.0","percent":40,"at":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(Z","pid":4242})")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file must be gone, since it was renamed and not copied.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  // Empty members are left out; the writer's pid is this process's.
  ASSERT_TRUE(WriteState(path, State{.state = "error", .error = "x", .rolled_back = true}));
  State s = ReadState(path);
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.rolled_back);
  EXPECT_EQ(s.pid, ::getpid());
  // A write replaces the whole file, so the version from the first write does not survive the
  // second.
  EXPECT_EQ(Read(path).find("version"), std::string::npos);
}

TEST(State, Reading) {
  TempDir dir;
  const std::string path = dir / "update.json";
  const int dead = deadPid();
  ASSERT_GT(dead, 0);
  // The running test plays the living writer. Its start lies before a state stamped 2200 and after
  // one stamped 2001, so the same pid passes once as the writer and once as a reused number.
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string text;  // "" leaves no file
    std::string state, error;
  } cases[] = {
      {"no file", "", "idle", ""},
      {"not JSON", "{", "idle", ""},
      {"no state", R"({"version":"0.2.0"})", "idle", ""},
      {"busy, writer gone", R"({"state":"installing","version":"0.2.0","pid":)" + std::to_string(dead) + "}", "error",
       std::string(kUpdaterVanished)},
      {"busy, writer alive", R"({"state":"verifying","at":"2200-01-01T00:00:00Z","pid":)" + me + "}", "verifying", ""},
      // The pid names a process that started after the state was written: not the writer.
      {"busy, pid reused", R"({"state":"verifying","at":"2001-01-01T00:00:00Z","pid":)" + me + "}", "error",
       std::string(kUpdaterVanished)},
      {"busy without pid", R"({"state":"restarting"})", "restarting", ""},
      {"ended, writer gone", R"({"state":"done","pid":)" + std::to_string(dead) + "}", "done", ""},
  };
  for (const auto& c : cases) {
    (void)base::RemoveAll(path);
    if (!c.text.empty()) Put(path, c.text);
    State s = ReadState(path);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(Read(path), c.text) << c.name << ": the file is never changed";
    }
  }
  // A vanished writer keeps the other keys.
  Put(path, R"({"state":"downloading","version":"0.2.0","percent":30,"pid":)" + std::to_string(dead) + "}");
  EXPECT_EQ(ReadState(path).version, "0.2.0");
  EXPECT_EQ(ReadState(path).percent, 30);
}

// False covers more than older: equal versions, two pre-release tags and texts that do not parse
// give it too. The 20-digit rows exceed 64 bits, and 00000000000000000001 counts as 1.
TEST(State, Newer) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.2.1", "0.2.2", true},         {"0.9.0", "0.10.0", true},        {"v0.2.1", "0.2.1", false},
      {"0.3.0-rc.1", "0.3.0", true},    {"0.3.0", "0.3.0-rc.1", false},   {"0.3.0-rc.1", "0.3.0-rc.2", false},
      {"0.3.0", "0.3.0+build.7", false}, {"0.2.2", "0.2.1", false},       {"1.0.0", "0.99.99", false},
      {"dev", "9.9.9", false},          {"0.1.0", "0.2", false},          {"0.1.0", "00000000000000000001.0.0", true},
      {"99999999999999999999.0.0", "100000000000000000000.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

}  // namespace
}  // namespace lumbrant::update
