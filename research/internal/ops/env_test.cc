/*
 * Runs Env's methods against real files below the fixture's root and compares the change log line
 * by line. Several tests pair a normal run with a dry run, which must put "would " before its
 * changes and leave the disk alone. After newEnv the expected log holds only the new run's lines;
 * a test that keeps using one Env clears log itself. Modes of new directories and files are
 * checked under a tight umask, so that they show what the engine set.
 */
#include "research/internal/ops/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "research/internal/ops/ops_testing.h"

namespace dovrel::ops {
namespace {

using Env_ = testing::World;

// Goes through all four dry and verbose pairs. Only the two change lines count, in a dry run too,
// and Err stays Ok after a warning and a note.
TEST_F(Env_, ChangeLogAndCollectedErrors) {
  for (bool dry : {false, true}) {
    for (bool verbose : {false, true}) {
      auto e = newEnv(dry, verbose);
      e->change("dir", "mkdir /x");
      e->change("talvora", "create project \"A\"");
      e->warn("careful");
      e->note("by the way");
      EXPECT_TRUE(e->Err().has_value());
      for (int i = 0; i < 3; i++) e->fail(base::Error("broken " + std::to_string(i)));
      std::string w = dry ? "would " : "";
      std::vector<std::string> want = {"dir:     " + w + "mkdir /x",
                                       "talvora: " + w + "create project \"A\"", "warning: careful"};
      if (verbose) want.push_back("note:    by the way");
      for (int i = 0; i < 3; i++) want.push_back("error:   broken " + std::to_string(i));
      EXPECT_EQ(lines(), want);
      EXPECT_EQ(e->Changes(), 2);
      ASSERT_FALSE(e->Err().has_value());
      EXPECT_EQ(e->Err().error().message(), "3 error(s)");
    }
  }
}

// Both runs live in one process, so the lock has to work between two Env objects, not just between
// processes.
TEST_F(Env_, LockExcludesOtherRunsAndWaits) {
  auto a = newEnv(), b = newEnv();
  b->LockPoll = std::chrono::milliseconds(5);
  auto held = a->Lock(ctx(), false);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(modeOf(root + "/etc/ops.lock"), 0600u);
  EXPECT_EQ(modeOf(root + "/etc"), 0755u);

  // Busy without wait is an answer, not an error: the result has a value and the optional inside
  // is empty.
  auto busy = b->Lock(ctx(), false);
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());

  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  // Lock tries once, finds the lock held, and then learns from the wait that the context has
  // ended.
  auto gaveUp = b->Lock(ended, true);
  ASSERT_FALSE(gaveUp.has_value());
  EXPECT_TRUE(gaveUp.error().Is(base::kCanceled));

  // A waiting run gets the lock once the holder lets go.
  std::optional<base::FileLock> got;
  // The thread may make its first try before or after the Unlock below; both orders must end with
  // the lock. got takes it over, because otherwise l would release it when the lambda returns, and
  // join makes got readable here.
  std::thread waiter([&] {
    auto l = b->Lock(ctx(), true);
    if (l.has_value()) got = std::move(*l);
  });
  (*held)->Unlock();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->held());
}

// Lock returns its error without logging it, so the log holds the single line from ensureBaseDirs,
// which stops before trying the directories below the root.
TEST_F(Env_, MissingTeamRootIsNeverCreated) {
  ASSERT_TRUE(base::RemoveAll(root).has_value());
  auto e = newEnv();
  EXPECT_FALSE(e->Lock(ctx(), false).has_value());
  e->ensureBaseDirs();
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(lines(), std::vector<std::string>{"error:   data root " + root + ": stat " + root +
                                              ": no such file or directory (team_root in ops.yaml; "
                                              "create it once: mkdir -p " + root + ")"});
}

TEST_F(Env_, EnsureDir) {
  ASSERT_TRUE(base::Mkdir(root + "/real", 0755).has_value());
  ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);

  auto e = newEnv();
  EXPECT_TRUE(e->ensureDir(root + "/real", 0700));
  EXPECT_EQ(modeOf(root + "/real"), 0755u);  // an existing directory is left as it is
  EXPECT_FALSE(e->ensureDir(root + "/link", 0755));
  // A umask of 077 would cut 0755 down to 0700, so the 0755 seen below depends on the extra chmod.
  mode_t old = ::umask(077);
  EXPECT_TRUE(e->ensureDir(root + "/new", 0755));
  ::umask(old);
  EXPECT_EQ(modeOf(root + "/new"), 0755u);
  EXPECT_FALSE(e->ensureDir(root + "/none/deeper", 0755));  // only the last element is made
  auto l = lines();
  // The existing directory is silent, the link gives an error, new gives a change, and none/deeper
  // gives a change and then its error.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "error:   " + root + "/link exists and is not a directory");
  EXPECT_EQ(l[1], "dir:     mkdir " + root + "/new");
  EXPECT_EQ(l[2], "dir:     mkdir " + root + "/none/deeper");
  EXPECT_TRUE(l[3].starts_with("error:   mkdir " + root + "/none/deeper: no such file")) << l[3];

  // A dry run announces a missing directory once, and one below it too.
  auto dry = newEnv(true);
  EXPECT_TRUE(dry->ensureDir(root + "/planned", 0755));
  EXPECT_TRUE(dry->ensureDir(root + "/planned", 0755));
  // The parent exists only as a plan, yet this path counts as missing and is announced; three
  // calls thus give two changes.
  EXPECT_TRUE(dry->ensureDir(root + "/planned/below", 0755));
  EXPECT_EQ(lines(), (std::vector<std::string>{"dir:     would mkdir " + root + "/planned",
                                               "dir:     would mkdir " + root + "/planned/below"}));
  EXPECT_FALSE(exists(root + "/planned"));
  EXPECT_EQ(dry->Changes(), 2);
}

TEST_F(Env_, WriteFile) {
  std::string f = root + "/f";
  ASSERT_TRUE(base::WriteFileAtomic(f, "same", 0640).has_value());
  auto e = newEnv();
  EXPECT_TRUE(e->writeFile(f, "same", 0600));
  EXPECT_EQ(modeOf(f), 0640u);  // unchanged content: not touched
  mode_t old = ::umask(077);
  EXPECT_TRUE(e->writeFile(f, "new", 0644));
  EXPECT_TRUE(e->writeFile(root + "/g", "g", 0664));
  ::umask(old);
  // The update takes the mode passed in, not the 0640 the file had.
  EXPECT_EQ(modeOf(f), 0644u);
  EXPECT_EQ(read(f), "new");
  EXPECT_EQ(modeOf(root + "/g"), 0664u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"file:    update " + f, "file:    write " + root + "/g"}));

  // A FIFO at the target is refused, not read (which would block).
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(e->writeFile(root + "/fifo", "x", 0644));
  EXPECT_EQ(e->Errors().size(), 1u);
  EXPECT_EQ(names(root).size(), 3u);  // no temporary file left

  auto dry = newEnv(true);
  EXPECT_TRUE(dry->writeFile(root + "/h", "h", 0644));
  EXPECT_FALSE(exists(root + "/h"));
  EXPECT_EQ(lines(), std::vector<std::string>{"file:    would write " + root + "/h"});
}

TEST_F(Env_, LoadProjects) {
  // A failed ASSERT in here ends only the lambda, not the test that calls it.
  auto put = [&](const std::string& dirName, const std::string& yaml) {
    ASSERT_TRUE(base::MkdirAll(root + "/projects/" + dirName, 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/" + dirName + "/project.yaml", yaml, 0644).has_value());
  };
  auto e = newEnv();
  EXPECT_TRUE(e->LoadProjects("", {}).empty());  // no projects directory: nothing, no error
  EXPECT_TRUE(e->Err().has_value());

  put("alpha", "version: 1\nname: alpha\ntalvora_project: Alpha\nuses: [beta, gamma]\n");
  put("beta", "version: 1\nname: other\ntalvora_project: Beta\n");  // names another project
  put("gamma", "version: 1\nname: gamma\ntalvora_project: Gamma\nuses: [nobody]\n");
  ASSERT_TRUE(base::MkdirAll(root + "/projects/empty", 0755).has_value());  // no project file
  // Were the link followed, gamma's file would be read as project linked and fail the name check.
  ASSERT_EQ(::symlink((root + "/projects/gamma").c_str(), (root + "/projects/linked").c_str()), 0);
  project::Project planned{.Version = 1, .Name = "zeta", .TalvoraProject = "Zeta"};

  // The second supplied project has an empty name and is dropped; zeta comes after the names from
  // disk, which are sorted.
  auto all = e->LoadProjects("", {planned, project::Project{}});
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma", "zeta"}));
  std::string betaFile = root + "/projects/beta/project.yaml";
  // beta failed to load but still counts as a project for alpha's use of it.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "error:   project beta: " + betaFile + " says name \"other\"; it must match the directory name",
                         "error:   gamma: uses: \"nobody\" is not a project"}))
      << log.str();

  log.str("");
  auto one = e->LoadProjects("gamma", {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].TalvoraProject, "Gamma");
  // Loading gamma alone still checks the whole set, so the errors about beta and nobody were
  // logged again; they are cleared unread.
  log.str("");
  EXPECT_TRUE(e->LoadProjects("omega", {}).empty());
  EXPECT_EQ(lines().back(),
            "error:   project omega: " + root + "/projects/omega/project.yaml does not exist");
}

TEST_F(Env_, DVCBin) {
  auto cfg = config();
  cfg.DVCBin = "/nowhere/dvc";
  std::ostringstream out;
  EXPECT_EQ(Env::New(cfg, false, false, out).value()->DVCBin(), "/nowhere/dvc");  // unchecked

  std::string onPath = dir + "/path";
  ASSERT_TRUE(base::MkdirAll(onPath, 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(onPath + "/dvc", "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(root + "/bin", 0755).has_value());
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", onPath.c_str(), 1);
  cfg.DVCBin = "";
  auto e = Env::New(cfg, false, false, out).value();
  ASSERT_TRUE(base::WriteFileAtomic(root + "/bin/dvc", "#!/bin/sh\n", 0644).has_value());
  // With mode 0644 the team root's dvc is passed over for the one on PATH. The answers are kept
  // and compared only after the old PATH is back.
  std::string notExecutable = e->DVCBin();
  ASSERT_EQ(::chmod((root + "/bin/dvc").c_str(), 0700), 0);
  std::string own = e->DVCBin();
  ::setenv("PATH", (dir + "/empty").c_str(), 1);
  ASSERT_TRUE(base::Remove(root + "/bin/dvc").has_value());
  // With bin/dvc removed and PATH naming a directory this test puts nothing in, no candidate is
  // left.
  std::string none = e->DVCBin();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(notExecutable, onPath + "/dvc");
  EXPECT_EQ(own, root + "/bin/dvc");
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace dovrel::ops
