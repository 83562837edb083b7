// The doc spaces' test fixture: the core over the fixture team root, a Git host standing in for
// Gitea (it checks the Basic header), a clock the test moves, and helpers that run real Git in
// the space, in a second clone and in the host's bare repositories.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"
#include "testkit/githost/githost.h"

namespace dovrel::dovreld::docspaces::testing {

// Returns the lines of text; none for an empty text.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view l : base::Split(text, "\n")) out.emplace_back(l);
  return out;
}

class SpaceTest : public dovreld::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    auto h = testkit::githost::Host::Start(tmp.path() + "/gitea");
    ASSERT_TRUE(h) << h.error().message();
    host = std::move(*h);
    std::string url = host->URL();
    while (url.ends_with('/')) url.pop_back();
    cfg.GiteaURL = cfg.CloneBase = url;
    SetToken(host->options().token);
    cfg.Space = spaceConfig{.Sweep = {}, .TokenFile = cfg.GiteaTokenFile, .Name = "zhang",
                            .Email = "zhang@noreply.127.0.0.1"};
    clock = &manual;
    docs = root + "/projects/alpha/docs";
    gitDir = root + "/var/docs-git/alpha.git";
    // The space starts empty, so that a set-up from a remote with history checks it out.
    ASSERT_TRUE(base::RemoveAll(docs + "/DEV-12"));
  }
  void TearDown() override {
    if (svc) svc->awaitTasks();
  }

  // The service over the core, built on first use with the limits as the test left them.
  spaceService& Spaces() {
    if (!svc) svc = std::make_unique<spaceService>(Core(), limits);
    return *svc;
  }
  // Returns the space of a project of the fixture.
  workcopy::SpaceSpec Space(const std::string& project = "alpha") {
    workcopy::Projects ps = Core().layout().LoadProjects();
    const project::Project* p = ps.ByName(project);
    EXPECT_NE(p, nullptr) << project;
    return p ? Core().layout().Space(*p) : workcopy::SpaceSpec{};
  }
  void SetToken(const std::string& token) {
    ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/gitea-token", token + "\n", 0600));
  }
  // Writes a file below the space (folders made as needed).
  void Write(const std::string& rel, const std::string& text, const std::string& base = "") {
    const std::string path = (base.empty() ? docs : base) + "/" + rel;
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Runs git in dir with a clean configuration as author, env added; expects success unless
  // told otherwise.
  std::string Git(const std::string& dir, std::vector<std::string> args, const std::vector<std::string>& env = {},
                  const std::string& author = "Other", bool mustWork = true) {
    base::ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                "GIT_AUTHOR_NAME=" + author, "GIT_AUTHOR_EMAIL=" + author + "@example.test",
                "GIT_COMMITTER_NAME=" + author, "GIT_COMMITTER_EMAIL=" + author + "@example.test",
                "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*"};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto run = base::Run(base::Context::Background(), spec);
    if (mustWork) {
      EXPECT_TRUE(run) << base::Join(args, " ") << ": " << run.error().message();
    }
    if (!run) return "";
    std::string out = run->stdout_text;
    while (out.ends_with('\n')) out.pop_back();
    return out;
  }
  // Runs git on the space's own Git folder.
  std::string SpaceGit(std::vector<std::string> args, bool mustWork = true) {
    return Git(docs, std::move(args), {"GIT_DIR=" + gitDir, "GIT_WORK_TREE=" + docs}, "Other", mustWork);
  }
  // Returns "<author>|<subject>" of each commit of main, newest first, in the space or in the
  // host's repository.
  std::vector<std::string> SpaceLog() {
    return SplitLines(SpaceGit({"log", "--format=%an|%s", "main"}, false));
  }
  std::vector<std::string> RemoteLog(const std::string& project = "alpha") {
    return SplitLines(Git(tmp.path(), {"--git-dir=" + host->RepoDir(project, project + "-docs"), "log",
                                  "--format=%an|%s", "main"}, {}, "Other", false));
  }
  // Clones the host's repository of the space into dir, with the host's credentials.
  void Clone(const std::string& dir, const std::string& project = "alpha") {
    const std::string url = "http://" + host->options().user + ":" + host->options().token + "@" +
                            host->URL().substr(std::string_view("http://").size()) + project + "/" + project +
                            "-docs.git";
    Git(tmp.path(), {"clone", "--quiet", url, dir});
  }
  // Returns the files of the commit HEAD of the space, "path" per line.
  std::string Tree(const std::string& rev = "HEAD") { return SpaceGit({"ls-tree", "-r", "--name-only", rev}); }
  // Returns the warnings that hold text.
  std::vector<std::string> Warnings(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& l : log.With(text)) {
      if (l.starts_with("level=WARN")) out.push_back(l);
    }
    return out;
  }

  base::ManualClock manual{base::Now()};
  std::unique_ptr<testkit::githost::Host> host;
  spaceLimits limits;
  std::string docs, gitDir;
  std::unique_ptr<spaceService> svc;
};

}  // namespace dovrel::dovreld::docspaces::testing
