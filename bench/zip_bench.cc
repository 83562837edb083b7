// Zip downloads through the real dovreld: what six at once hold in memory and how long they take.
//
// Two folders of a work copy: "wide", 240,000 empty files with names of 150 bytes in one folder
// (more than one archive's central directory takes), and "fits", 20,000 files of 1 KiB with names
// of about 40 bytes in 100 folders (an archive that does). Each case is one dovreld (this build,
// or the one --dovreld= names) started afresh on --cpus and asked for six zips of one folder at
// once, three by the owner and three by a member (each member may run three); the clients run on
// --self-cpus and read every byte. A case reports dovreld's resident memory before the zips, its
// peak while they run (VmHWM, reset first), the time until the last client is done and dovreld's
// CPU time over it (less swayed by other load on the machine than the time), and what
// each client got: a whole archive (its end record present), a refusal (its status), or a
// download broken off (the connection dropped before the answer's end), with the bytes it read. Rounds interleave the
// cases, each round starting with another; the table gives the medians and, with --dovreld=,
// the ratios of this build to the other.
//
//   taskset -c 2-5 build/bench/zip_bench [--rounds=N] [--cpus=2,3] [--self-cpus=4,5]
//                                        [--dovreld=PATH (another build, to compare)]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWideFiles = 240000;
constexpr size_t kWideName = 150;
constexpr int kFitFolders = 100, kFitFiles = 200;
constexpr int kZips = 6;

// Makes an empty file (or one holding data) at path; false when it cannot.
bool makeFile(const std::string& path, std::string_view data = {}) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = data.empty() || ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

bool buildTrees(const std::string& copy) {
  const std::string wide = copy + "/wide";
  if (!base::MkdirAll(wide, 0755)) return false;
  for (int i = 0; i < kWideFiles; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "sample-%06d-", i);
    std::string name = head;
    name.append(kWideName - name.size() - 5, 'x');
    name += ".json";
    if (!makeFile(wide + "/" + name)) return false;
  }
  std::string text;
  for (int i = 0; text.size() < 1024; ++i) text += "step " + std::to_string(i) + " loss 0." + std::to_string(i * 7919 % 1000) + "\n";
  text.resize(1024);
  for (int f = 0; f < kFitFolders; ++f) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "/fits/run-%03d", f);
    if (!base::MkdirAll(copy + folder, 0755)) return false;
    for (int i = 0; i < kFitFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/metrics-epoch-%04d-of-run.jsonl", i);
      if (!makeFile(copy + folder + name, text)) return false;
    }
  }
  return true;
}

// What one client got.
enum class Outcome { kWhole, kUnended, kRefused, kBroken };

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::kWhole: return "whole";
    case Outcome::kUnended: return "no-end";
    case Outcome::kRefused: return "refused";
    case Outcome::kBroken: return "broken";
  }
  return "?";
}

// One case's figures.
struct sample {
  long beforeKiB = 0, peakKiB = 0;
  double ms = 0;
  double cpuSeconds = 0;  // dovreld's, over the six zips
  std::map<std::string, int> outcomes;  // "whole", "refused 400", "broken" ... with their counts
  double mbPerClient = 0;               // bytes each client read, the median, in MB
  std::string stopped;                  // how dovreld ended
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string cpus = "2,3", selfCpus = "4,5", other;
  for (int i = 1; i < argc; ++i) {
    if (benchkit::Flag(argv[i], "--rounds=", &rounds) || benchkit::Flag(argv[i], "--cpus=", &cpus) ||
        benchkit::Flag(argv[i], "--self-cpus=", &selfCpus) || benchkit::Flag(argv[i], "--dovreld=", &other)) {
      continue;
    }
    std::fprintf(stderr, "usage: zip_bench [--rounds=N] [--cpus=LIST] [--self-cpus=LIST] [--dovreld=PATH]\n");
    return 2;
  }
  // The clients run apart from dovreld.
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t at = 0; at < selfCpus.size();) {
      size_t comma = selfCpus.find(',', at);
      std::string part = selfCpus.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      size_t dash = part.find('-');
      int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
      for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
      at = comma == std::string::npos ? selfCpus.size() : comma + 1;
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::printf("cannot run on cpus %s\n", selfCpus.c_str());
      return 1;
    }
  }

  auto tmp = base::MakeTempDir("", "zip-bench-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home";
  const std::string copy = root + "/projects/demo/code/c";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  if (!buildTrees(copy)) {
    std::printf("cannot build the trees\n");
    return 1;
  }

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  base::http::Client client(base::http::ClientOptions{.timeout = 600s, .env_proxy = false});

  // One zip of folder by token: what the client got.
  auto zip = [&](const std::string& addr, const std::string& folder, const std::string& token,
                 size_t* bytesRead = nullptr) -> std::string {
    base::http::ClientRequest req{.url = "http://" + addr + "/dovrel/api/fs/zip?path=demo/code/c/" + folder};
    req.headers.Set("Authorization", "Bearer " + token);
    std::string tail;  // the answer's last bytes, where a whole archive has its end record
    req.on_body = [&](std::string_view b) {
      if (bytesRead != nullptr) *bytesRead += b.size();
      tail.append(b);
      if (tail.size() > (1 << 20)) tail.erase(0, tail.size() - 4096);
      return true;
    };
    auto r = client.Do(base::Context::Background(), req);
    if (!r) return outcomeName(Outcome::kBroken);
    if (r->status != 200) return std::string(outcomeName(Outcome::kRefused)) + " " + std::to_string(r->status);
    // The end of central directory record closes the archive: 22 bytes, no comment.
    const bool ended = tail.size() >= 22 && tail.compare(tail.size() - 22, 4, std::string("PK\x05\x06", 4)) == 0;
    return outcomeName(ended ? Outcome::kWhole : Outcome::kUnended);
  };

  // One case: a fresh dovreld, six zips of folder at once.
  auto run = [&](const std::string& program, const std::string& folder) -> std::optional<sample> {
    const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
    auto d = benchkit::StartPinned(cpus, {program},
                                   benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home));
    if (!d) return std::nullopt;
    if (!benchkit::WaitHealthy(client, addr, 10s) || zip(addr, "fits/run-000", seed.owner_token) != "whole" ||
        zip(addr, "fits/run-000", seed.member_token) != "whole") {
      std::printf("dovreld does not answer as expected\n");
      benchkit::Stop(d);
      return std::nullopt;
    }
    const pid_t pid = d->pid();
    std::this_thread::sleep_for(500ms);
    sample s;
    s.beforeKiB = benchkit::StatusKiB(pid, "VmRSS");
    {
      std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
      clear << "5";  // resets VmHWM to the present resident size
    }
    std::vector<std::string> got(kZips);
    std::vector<size_t> bytes(kZips);
    const double cpu0 = benchkit::CpuSeconds(pid);
    std::vector<std::thread> clients;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kZips; ++i) {
      clients.emplace_back([&, i] {
        got[i] = zip(addr, folder, i % 2 == 0 ? seed.owner_token : seed.member_token, &bytes[i]);
      });
    }
    for (auto& t : clients) t.join();
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    s.cpuSeconds = benchkit::CpuSeconds(pid) - cpu0;
    s.peakKiB = benchkit::StatusKiB(pid, "VmHWM");
    for (const std::string& g : got) ++s.outcomes[g];
    std::vector<double> mb;
    for (size_t b : bytes) mb.push_back(static_cast<double>(b) / 1e6);
    s.mbPerClient = benchkit::Median(mb);
    s.stopped = benchkit::Stop(d);
    return s;
  };

  struct build {
    std::string name, program;
  };
  std::vector<build> builds = {{"this", DOVREL_BIN_DIR "/dovreld"}};
  if (!other.empty()) builds.push_back({"other", other});
  const std::vector<std::string> folders = {"wide", "fits"};
  struct key {
    size_t build, folder;
    auto operator<=>(const key&) const = default;
  };
  std::vector<key> cases;
  for (size_t f = 0; f < folders.size(); ++f) {
    for (size_t b = 0; b < builds.size(); ++b) cases.push_back({b, f});
  }
  std::map<key, std::vector<sample>> samples;
  bool failed = false;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const key c = cases[(k + static_cast<size_t>(r)) % cases.size()];  // each round starts with another case
      auto s = run(builds[c.build].program, folders[c.folder]);
      if (!s) {
        failed = true;
        continue;
      }
      if (s->stopped != "exit status 0") {
        std::printf("dovreld (%s) ended with %s\n", builds[c.build].name.c_str(), s->stopped.c_str());
        failed = true;
      }
      samples[c].push_back(*s);
    }
  }
  (void)base::RemoveAll(*tmp);

  std::printf("six zips at once (3 owner, 3 member), dovreld on cpus %s, clients on %s, %d rounds, load %s\n",
              cpus.c_str(), selfCpus.c_str(), rounds, benchkit::LoadAverages().c_str());
  std::printf("wide: %d empty files, names of %zu bytes, one folder; fits: %d files of 1 KiB in %d folders\n",
              kWideFiles, kWideName, kFitFolders * kFitFiles, kFitFolders);
  std::printf("%-6s %-6s %10s %10s %11s %8s %8s %10s  %s\n", "build", "folder", "rss MiB", "peak MiB", "growth MiB",
              "ms", "cpu s", "MB/client", "clients (last round)");
  std::map<key, double> growth, time, cpu;
  for (const key& c : cases) {
    const std::vector<sample>& v = samples[c];
    if (v.empty()) continue;
    std::vector<double> before, peak, grew, ms, cpus;
    for (const sample& s : v) {
      before.push_back(s.beforeKiB / 1024.0);
      peak.push_back(s.peakKiB / 1024.0);
      grew.push_back((s.peakKiB - s.beforeKiB) / 1024.0);
      ms.push_back(s.ms);
      cpus.push_back(s.cpuSeconds);
    }
    growth[c] = benchkit::Median(grew);
    time[c] = benchkit::Median(ms);
    cpu[c] = benchkit::Median(cpus);
    std::string outcomes;
    for (const auto& [what, n] : v.back().outcomes) outcomes += std::to_string(n) + " " + what + "; ";
    std::printf("%-6s %-6s %10.1f %10.1f %11.1f %8.0f %8.2f %10.1f  %s\n", builds[c.build].name.c_str(),
                folders[c.folder].c_str(), benchkit::Median(before), benchkit::Median(peak), growth[c], time[c],
                cpu[c], v.back().mbPerClient, outcomes.c_str());
  }
  if (builds.size() == 2) {
    for (size_t f = 0; f < folders.size(); ++f) {
      const key mine{0, f}, theirs{1, f};
      if (!growth.contains(mine) || !growth.contains(theirs)) continue;
      std::printf("%s: growth this/other %.2f, time this/other %.2f, cpu this/other %.2f\n", folders[f].c_str(),
                  growth[mine] / growth[theirs], time[mine] / time[theirs], cpu[mine] / cpu[theirs]);
    }
  }
  if (failed) std::printf("WARNING: a case failed\n");
  return failed ? 1 : 0;
}
