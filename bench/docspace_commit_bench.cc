// A turn-end commit in a doc space against plain Git.
//
// Each round changes 200 files of a space that already holds 2,000, half of them recorded for
// each of two members, and then commits:
//
//   space/turn_end   the doc-space service's commit round: one commit per member through a
//                    temporary index, the space's own index brought in line afterwards
//   plain/add_commit `git add -A && git commit` of the same change in a plain clone
//
// The files are written outside the timed part. The ratio of the two times is what to watch:
// the service runs about a dozen Git commands per member where the plain way runs two.
//
//   build/bench/docspace_commit_bench
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/process.h"
#include "base/url.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"

namespace {

namespace ds = dovrel::dovreld::docspaces;

constexpr int kFiles = 2000;
constexpr int kChanged = 200;

void write(const std::string& path, const std::string& text) {
  (void)base::MkdirAll(base::Dir(path), 0755);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void git(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
  base::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = dir;
  spec.env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "GIT_AUTHOR_NAME=b", "GIT_AUTHOR_EMAIL=b@x", "GIT_COMMITTER_NAME=b", "GIT_COMMITTER_EMAIL=b@x"};
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  if (auto r = base::Run(base::Context::Background(), spec); !r) {
    std::fprintf(stderr, "git %s: %s\n", args[0].c_str(), r.error().message().c_str());
    std::abort();
  }
}

std::string fileName(int i) { return "DEV-" + std::to_string(i % 20) + "/note-" + std::to_string(i) + ".md"; }

// Writes the round's change: kChanged files of the tree get new text.
void change(const std::string& dir, int round) {
  for (int i = 0; i < kChanged; ++i) {
    write(dir + "/" + fileName((round * kChanged + i) % kFiles), "round " + std::to_string(round) + "\n");
  }
}

// A team root with one project whose doc space is set up and holds kFiles committed files.
struct spaceFixture {
  spaceFixture() {
    dir = base::MakeTempDir("", "docspace-bench-*").value();
    root = dir + "/root";
    docs = root + "/projects/p/docs";
    write(root + "/projects/p/project.yaml", "version: 1\nname: p\ntalvora_project: P\n");
    write(root + "/etc/gitea-token", "");
    for (int i = 0; i < kFiles; ++i) write(docs + "/" + fileName(i), "first\n");
    const std::string gitDir = root + "/var/docs-git/p.git";
    (void)base::MkdirAll(root + "/var/docs-git", 0755);
    const std::vector<std::string> env = {"GIT_DIR=" + gitDir, "GIT_WORK_TREE=" + docs};
    git(docs, {"init", "--quiet", "--initial-branch=main"}, env);
    git(docs, {"add", "-A"}, env);
    git(docs, {"commit", "--quiet", "-m", "first"}, env);

    cfg.TeamRoot = root;
    cfg.Owner = "zhang";
    cfg.Home = dir;
    cfg.GiteaTokenFile = root + "/etc/gitea-token";
    cfg.GiteaURL = cfg.CloneBase = "http://127.0.0.1:1";
    cfg.Space = {.Sweep = {}, .TokenFile = cfg.GiteaTokenFile, .Name = "zhang", .Email = "zhang@noreply.localhost"};
    auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{});
    core = std::make_unique<dovrel::dovreld::core::workService>(
        cfg, *base::URL::Parse("http://127.0.0.1:1"), http, base::Logger(base::Level::kError),
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    spaces = std::make_unique<ds::spaceService>(*core);
    space = core->layout().Space(*core->layout().LoadProjects().ByName("p"));
    // A plain clone of the same tree for the comparison.
    plain = dir + "/plain";
    git(dir, {"clone", "--quiet", "--no-local", gitDir, plain});
  }
  ~spaceFixture() { (void)base::RemoveAll(dir); }

  std::string dir, root, docs, plain;
  dovrel::dovreld::workConfig cfg;
  std::unique_ptr<dovrel::dovreld::core::workService> core;
  std::unique_ptr<ds::spaceService> spaces;
  dovrel::workcopy::SpaceSpec space;
};

void BM_SpaceTurnEnd(benchmark::State& state) {
  spaceFixture f;
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    change(f.docs, round);
    for (int i = 0; i < kChanged; ++i) {
      const int n = (round * kChanged + i) % kFiles;
      f.spaces->record(i % 2 == 0 ? "s1" : "s2", i % 2 == 0 ? "mira" : "zhang", f.docs + "/" + fileName(n));
    }
    ++round;
    state.ResumeTiming();
    ds::roundResult r = f.spaces->commitRound(base::Context::Background(), "", f.space);
    if (r.err || r.commits != 2) state.SkipWithError("the round did not make two commits");
  }
}
BENCHMARK(BM_SpaceTurnEnd)->Name("space/turn_end")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainAddCommit(benchmark::State& state) {
  spaceFixture f;
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    change(f.plain, round++);
    state.ResumeTiming();
    git(f.plain, {"add", "-A"});
    git(f.plain, {"commit", "--quiet", "-m", "change"});
  }
}
BENCHMARK(BM_PlainAddCommit)->Name("plain/add_commit")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
