// The file page's name search next to ripgrep listing the same names.
//
// A work copy holds a tree of 45,000 entries (300 folders of 149 files); 150 file names hold the
// searched text. The real dovreld (with the stand-in platform) answers
// GET /dovrel/api/fs/search?q=ckpt for the copy, and `rg --files --iglob '*ckpt*'` lists the
// same files; both must find all 150. Each round runs every case cold (the kernel's page cache,
// names and inodes dropped first, which needs root; without it the cold rows are left out) and
// warm (right after a run of its own), each round starting with another case. dovreld and rg run
// on the same CPUs (taskset); the table gives the median of each case over the rounds and the
// ratio search / rg, also against rg held to one thread (-j1), since the search walks on one.
//
//   taskset -c 0,1 build/bench/search_bench [--rounds=N] [--cpus=2,3]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 300, kFilesPerFolder = 149, kHits = 150;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds the tree; every kFolders * kFilesPerFolder / kHits-th file name holds "ckpt".
void buildTree(const std::string& dir) {
  int n = 0;
  for (int f = 0; f < kFolders; ++f) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "/run-%03d", f);
    (void)base::MkdirAll(dir + folder, 0755);
    for (int i = 0; i < kFilesPerFolder; ++i, ++n) {
      char name[64];
      bool hit = n % (kFolders * kFilesPerFolder / kHits) == 0;
      std::snprintf(name, sizeof name, "/%s-%05d.%s", hit ? "model-ckpt" : "metrics", i, hit ? "pt" : "jsonl");
      int fd = ::open((dir + folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
}

struct sample {
  double ms = 0;
  int hits = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string cpus = "2,3";
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--rounds=", &rounds) || benchkit::Flag(argv[i], "--cpus=", &cpus)) continue;
    std::fprintf(stderr, "usage: search_bench [--rounds=N] [--cpus=LIST]\n");
    return 2;
  }
  if (!benchkit::Have("rg")) {
    std::printf("ripgrep is missing: run scripts/install-deps.sh\n");
    return 1;
  }
  auto tmp = base::MakeTempDir("", "search-bench-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home";
  const std::string tree = root + "/projects/demo/code/c/tree";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  buildTree(tree);

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  auto d = benchkit::StartPinned(cpus, {DOVREL_BIN_DIR "/dovreld"},
                                 benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home));
  if (!d) return 1;
  base::http::Client client(base::http::ClientOptions{.timeout = 60s, .env_proxy = false});
  const std::string url = "http://" + addr + "/dovrel/api/fs/search?q=ckpt&path=demo/code/c/tree";
  auto search = [&]() -> sample {
    base::http::ClientRequest req{.url = url};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    Clock::time_point t0 = Clock::now();
    auto r = client.Do(base::Context::Background(), req);
    sample s{ms(Clock::now() - t0)};
    if (r && r->status == 200) {
      if (auto v = base::ParseJSON(r->body); v && (*v)["truncated"] == false) s.hits = static_cast<int>((*v)["results"].size());
    }
    return s;
  };
  auto rg = [&](bool one) -> sample {
    base::ProcessSpec spec{.argv = {"taskset", "-c", cpus, "rg", "--files", "--iglob", "*ckpt*"},
                           .program = "/usr/bin/taskset",
                           .env = {"PATH=/usr/bin:/bin"},
                           .dir = tree};
    if (one) spec.argv.push_back("-j1");
    spec.stdout_to = base::Output::Capture();
    Clock::time_point t0 = Clock::now();
    auto r = base::Run(base::Context::Background(), spec);
    sample s{ms(Clock::now() - t0)};
    if (r) {
      for (char c : r->stdout_text) s.hits += c == '\n';
    }
    return s;
  };
  const bool up = benchkit::WaitHealthy(client, addr, std::chrono::seconds(10));
  if (!up || search().hits != kHits) {
    std::printf("the search does not answer as expected\n");
    benchkit::Stop(d);
    return 1;
  }

  const bool cold = benchkit::DropCaches();
  enum { kSearch, kRg, kRg1, kCases };
  const char* names[kCases] = {"search", "rg --files", "rg --files -j1"};
  std::vector<double> coldMs[kCases], warmMs[kCases];
  bool wrong = false;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < kCases; ++k) {
      int c = (k + r) % kCases;  // each round starts with another case
      auto once = [&] { return c == kSearch ? search() : rg(c == kRg1); };
      if (cold) {
        benchkit::DropCaches();
        sample s = once();
        wrong |= s.hits != kHits;
        coldMs[c].push_back(s.ms);
      }
      (void)once();
      sample s = once();
      wrong |= s.hits != kHits;
      warmMs[c].push_back(s.ms);
    }
  }
  benchkit::Stop(d);
  (void)base::RemoveAll(*tmp);

  std::printf("name search over %d entries (%d hits), cpus %s, %d rounds, load %s\n",
              kFolders * (kFilesPerFolder + 1), kHits, cpus.c_str(), rounds, benchkit::LoadAverages().c_str());
  // Returns "%.2f" of v, or "-" for the cold cases when there are none.
  auto num = [](bool have, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return have ? std::string(buf) : std::string("-");
  };
  std::printf("%-16s %10s %10s\n", "case", "cold ms", "warm ms");
  for (int c = 0; c < kCases; ++c) {
    std::printf("%-16s %10s %10s\n", names[c], num(cold, benchkit::Median(coldMs[c])).c_str(),
                num(true, benchkit::Median(warmMs[c])).c_str());
  }
  for (int c : {kRg, kRg1}) {
    std::printf("search / %-16s cold %6s  warm %6s\n", names[c],
                num(cold, benchkit::Median(coldMs[kSearch]) / benchkit::Median(coldMs[c])).c_str(),
                num(true, benchkit::Median(warmMs[kSearch]) / benchkit::Median(warmMs[c])).c_str());
  }
  if (!cold) std::printf("cold runs left out: the kernel's caches cannot be dropped without root\n");
  if (wrong) std::printf("WARNING: a run did not find all %d names\n", kHits);
  return wrong ? 1 : 0;
}
