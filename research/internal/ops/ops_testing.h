// A world for the engine's tests: a temporary team root, the Git host with its Gitea REST side,
// the fake platform with one workspace and its owner, the dvc stand-in and a private HOME.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/ops/env.h"
#include "research/internal/ops/importurl.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace dovrel::ops::testing {

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("", "ops-test-*");
    ASSERT_TRUE(d.has_value());
    dir = *d;
    root = dir + "/root";
    home = dir + "/home";
    ASSERT_TRUE(base::Mkdir(root, 0755).has_value());
    ASSERT_TRUE(base::Mkdir(home, 0755).has_value());
    // Git and the dvc stand-in see the service's environment: a HOME of our own keeps the
    // engineer's Git configuration out and gives the stand-in its control folder.
    if (const char* h = ::getenv("HOME")) oldHome = h;
    ::setenv("HOME", home.c_str(), 1);
    testkit::dvc::ControlDir(home);

    auto h = testkit::githost::Host::Start(dir + "/git", {.token = giteaToken});
    ASSERT_TRUE(h.has_value());
    git = std::move(*h);

    ASSERT_TRUE(platform.Start().has_value());
    ws = platform.AddWorkspace("lab", "LAB");
    owner = platform.AddUser("Owner", "owner@example.org");
    platform.AddMember(ws.id, owner.id, "owner");
    ownerToken = platform.AddToken(owner.id);
  }

  void TearDown() override {
    if (oldHome.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", oldHome.c_str(), 1);
    }
    git.reset();
    platform.Stop();
    (void)base::RemoveAll(dir);
  }

  // Lays out the project file of datasets, so that a first project does not bring it along.
  void haveDatasets() {
    ASSERT_TRUE(base::MkdirAll(root + "/projects/datasets", 0755).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/datasets/project.yaml",
                                      "version: 1\nname: datasets\ntalvora_project: datasets\n", 0644)
                    .has_value());
  }

  // Serves an upstream repository up/tool whose only branch is trunk, with a tag v1; returns
  // its clone URL with the host's credentials in it.
  std::string upstream() {
    EXPECT_TRUE(git->CreateRepo("up", "tool", false).has_value());
    std::string work = dir + "/upstream-work";
    EXPECT_TRUE(base::MkdirAll(work, 0755).has_value());
    gitOut(work, {"init", "--quiet", "--initial-branch=trunk"});
    EXPECT_TRUE(base::WriteFileAtomic(work + "/tool.py", "print('tool')\n", 0644).has_value());
    gitOut(work, {"add", "tool.py"});
    gitOut(work, {"commit", "--quiet", "-m", "the tool"});
    gitOut(work, {"tag", "v1"});
    gitOut(work, {"push", "--quiet", git->RepoDir("up", "tool"), "trunk", "v1"});
    gitOut(git->RepoDir("up", "tool"), {"symbolic-ref", "HEAD", "refs/heads/trunk"});
    std::string url = git->URL();
    return "http://lumbrant:" + giteaToken + "@" + url.substr(std::string_view("http://").size()) + "up/tool.git";
  }

  // The engine's configuration for this world.
  opsconfig::Config config() const {
    return opsconfig::Config{
        .TeamRoot = root,
        .EntryURL = "http://127.0.0.1:1",
        .Gitea = {.URL = git->URL(), .AdminToken = giteaToken},
        .Talvora = {.URL = platform.URL(), .Token = ownerToken, .Workspace = ws.slug},
        .CommitName = "owner",
        .CommitEmail = "owner@example.org",
        .DVCBin = DOVREL_BIN_DIR "/dvc",
    };
  }

  // Returns a run on this world writing its change log to log.
  std::unique_ptr<Env> newEnv(bool dryRun = false, bool verbose = false) {
    log.str("");
    auto e = Env::New(config(), dryRun, verbose, log);
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
  }

  // Runs git in dir with a fixed identity and returns its trimmed output ("" on failure, with the
  // failure recorded).
  std::string gitOut(const std::string& in, std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "GIT_CONFIG_NOSYSTEM=1",
                "GIT_AUTHOR_NAME=t",  "GIT_AUTHOR_EMAIL=t@localhost", "GIT_COMMITTER_NAME=t",
                "GIT_COMMITTER_EMAIL=t@localhost"};
    spec.dir = in;
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto out = base::Run(base::Context::Background().WithTimeout(std::chrono::minutes(1)), spec);
    if (!out) {
      const auto* pr = out.error().As<base::ProcessResult>();
      ADD_FAILURE() << "git " << base::Join(args, " ") << ": " << (pr ? pr->stderr_text : out.error().message());
      return "";
    }
    return std::string(base::TrimSpace(out->stdout_text));
  }

  // Returns the subject of the newest commit of branch in a bare repository of the host.
  std::string subject(const std::string& owner, const std::string& repo, const std::string& branch = "main") {
    return gitOut(git->RepoDir(owner, repo), {"log", "-1", "--format=%s", branch});
  }

  // Returns the files of branch main in a bare repository of the host.
  std::string tree(const std::string& owner, const std::string& repo) {
    return gitOut(git->RepoDir(owner, repo), {"ls-tree", "-r", "--name-only", "main"});
  }

  // Returns the lines of the change log.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = log.str();
    for (auto l : base::Split(base::TrimRight(text, "\n"), "\n")) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }

  // Returns true iff some change-log line contains text.
  bool logged(std::string_view text) const { return log.str().find(text) != std::string::npos; }

  // Returns the names in a directory, sorted; {"<error>"} when it cannot be listed.
  static std::vector<std::string> names(const std::string& path) {
    auto n = base::ReadDirNames(path);
    return n ? *n : std::vector<std::string>{"<" + n.error().message() + ">"};
  }
  static bool exists(const std::string& path) { return base::Lstat(path).has_value(); }
  static mode_t modeOf(const std::string& path) {
    auto st = base::Lstat(path);
    return st ? (st->st_mode & 07777) : 0;
  }
  static std::string read(const std::string& path) {
    auto data = base::ReadRegularFile(path);
    return data ? *data : "";
  }

  base::Context ctx() const { return base::Context::Background().WithTimeout(std::chrono::minutes(5)); }

  const std::string giteaToken = "gitea-admin-token";
  std::string dir, root, home, oldHome;
  std::unique_ptr<testkit::githost::Host> git;
  testkit::fakeplatform::Platform platform;
  testkit::fakeplatform::Workspace ws;
  testkit::fakeplatform::User owner;
  std::string ownerToken;
  std::ostringstream log;
};

}  // namespace dovrel::ops::testing
