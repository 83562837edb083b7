// A resumable upload of 1 GiB in 32 MiB chunks through the real dovreld, next to dd writing the
// same bytes to the same disk; and the editor's save (PUT /dovrel/api/fs/file) of 64 KiB, 1 MiB
// and 10 MiB files.
//
// The source is 1 GiB of pseudo-random bytes, read into memory once. An upload is timed from its
// create to its finish (which moves the staged file into the work copy by name after flushing
// it); dd writes the same bytes from the page cache in 32 MiB blocks and flushes them
// (conv=fsync), so both end with the bytes on disk. The staging folder (the member's home) and the
// work copy lie on the disk of the temporary folder. Each round runs both, in turn first; the
// table gives the medians, the ratio upload / dd, and dovreld's peak resident memory over the
// uploads (VmHWM, reset before the first). Each round also saves a file of each size ten times
// over; the table gives the median (p50) and p99 of all of a size's saves. A save is timed from
// the request (its body already in memory) to the answer, whose size is checked. Beside each
// size: the median CPU time dovreld's threads ran during a save and the page faults it took, read
// from /proc around each save; on a shared machine the CPU time says more than the clock does,
// and the two apart tell work from waiting.
//
// --saves-only runs the saves alone. Each save flushes its file, so on a disk the flush dominates
// and varies; with TMPDIR on a memory file system the figures show the request's own path.
//
// --baseline=PATH compares another build of dovreld with this one in the same run: both serve
// team roots of their own from the same CPUs, and each round is a pair of turns, one per build,
// the order swapped from pair to pair (this, baseline; baseline, this; ...). A turn is the upload
// (unless --saves-only) and the ten saves of each size. Each pair gives the ratios this / baseline
// of the upload's time, of each size's median save and of its median CPU time; the bench prints
// them and their medians, and each build's peak resident memory. dd is left out.
//
// dovreld runs on --cpus (2,3), this program (the client and the platform stand-in) on
// --client-cpus (4). Every dovreld must stop with status 0.
//
//   build/bench/upload_bench [--rounds=N] [--cpus=2,3] [--client-cpus=4] [--dovreld=PATH]
//                            [--baseline=PATH] [--saves-only]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSize = 1024 * kMiB, kChunk = 32 * kMiB;
constexpr size_t kSaves[] = {64 << 10, 1 << 20, 10 << 20};
constexpr int kSavesPerSize = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string sizeName(size_t bytes) { return std::to_string(bytes >> 10) + "K"; }

struct Settings {
  int rounds = 3;
  std::string cpus = "2,3";
  std::string clientCpus = "4";
  std::string program = DOVREL_BIN_DIR "/dovreld";
  std::string baseline;  // another build's dovreld, to compare with; empty: dd alone
  bool savesOnly = false;
};

// One dovreld under test, with a team root and a member home of its own.
class Build {
 public:
  Build(std::string name, std::string program, const std::string& dir)
      : name_(std::move(name)), program_(std::move(program)), root_(dir + "/root"), home_(dir + "/home") {}

  const std::string& program() const { return program_; }
  const std::string& root() const { return root_; }  // the team root it serves
  const std::string& addr() const { return addr_; }
  long before() const { return before_; }  // resident KiB once started
  pid_t pid() const { return proc_ ? proc_->pid() : 0; }

  // Lays out the team root (one project with the work copy c), starts the program on cpus and
  // waits for its health route; false (after saying why) when it does not come up.
  bool Start(const Settings& s, const testkit::fakeplatform::Platform& fake, const base::http::Client& client) {
    (void)base::MkdirAll(home_, 0755);
    (void)base::MkdirAll(root_ + "/projects/demo/code/main", 0755);
    (void)base::MkdirAll(root_ + "/projects/demo/code/c", 0755);
    std::ofstream(root_ + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
    addr_ = "127.0.0.1:" + std::to_string(benchkit::FreePort());
    proc_ = benchkit::StartPinned(s.cpus, {program_},
                                  benchkit::DovreldEnv(addr_, fake.URL(), fake.service_key(), root_, home_));
    if (!proc_) return false;
    if (!benchkit::WaitHealthy(client, addr_, std::chrono::seconds(10))) {
      std::printf("%s (%s) did not start\n", name_.c_str(), program_.c_str());
      return false;
    }
    before_ = benchkit::StatusKiB(proc_->pid(), "VmRSS");
    std::ofstream("/proc/" + std::to_string(proc_->pid()) + "/clear_refs") << "5";  // VmHWM := VmRSS
    return true;
  }

  // The peak resident size since Start, in KiB.
  long Peak() const { return proc_ ? benchkit::StatusKiB(proc_->pid(), "VmHWM") : -1; }

  // Stops the program; true iff it exited with status 0.
  bool Stop() { return benchkit::StopClean(proc_, name_ + " (" + program_ + ")"); }

 private:
  std::string name_, program_, root_, home_, addr_;
  std::optional<base::Process> proc_;
  long before_ = -1;
};

// Per save of one size: its time and dovreld's CPU time for it (milliseconds), and the page
// faults dovreld took meanwhile.
struct SaveFigures {
  std::vector<double> ms, cpu, faults;

  void Append(const SaveFigures& o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    cpu.insert(cpu.end(), o.cpu.begin(), o.cpu.end());
    faults.insert(faults.end(), o.faults.begin(), o.faults.end());
  }
};

// What one turn of a build measured: the upload's time (0 when none ran) and the saves, by size.
struct Turn {
  double upload = 0;
  SaveFigures saves[3];
  bool ok = true;
};

// The client side: the requests of one turn against a build.
class Driver {
 public:
  Driver(const std::string& data, const std::string& token)
      : data_(data), token_(token), client_(base::http::ClientOptions{.timeout = 600s, .env_proxy = false}) {}

  const base::http::Client& client() const { return client_; }

  // One request to b as the owner; none when it got no answer.
  std::optional<base::http::ClientResponse> Call(const Build& b, const std::string& method, const std::string& target,
                                                 std::optional<std::string> body) {
    base::http::ClientRequest req{.method = method, .url = "http://" + b.addr() + target};
    req.headers.Set("Authorization", "Bearer " + token_);
    req.body = std::move(body);
    auto r = client_.Do(base::Context::Background(), req);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // One upload of the whole source to a new name: its milliseconds, or none when any step did not
  // answer as expected.
  std::optional<double> Upload(const Build& b) {
    const std::string target = "demo/code/c/big-" + std::to_string(n_++) + ".bin";
    Clock::time_point t0 = Clock::now();
    auto made = Call(b, "POST", "/dovrel/api/fs/uploads",
                     "{\"path\":\"" + target + "\",\"size\":" + std::to_string(kSize) + "}");
    if (!made || made->status != 201) return std::nullopt;
    const std::string id = (*base::ParseJSON(made->body))["id"];
    for (int64_t off = 0; off < kSize; off += kChunk) {
      auto r = Call(b, "PUT", "/dovrel/api/fs/uploads/" + id + "?offset=" + std::to_string(off),
                    data_.substr(static_cast<size_t>(off), static_cast<size_t>(kChunk)));
      if (!r || r->status != 200) return std::nullopt;
    }
    auto done = Call(b, "POST", "/dovrel/api/fs/uploads/" + id + "/finish", std::nullopt);
    if (!done || done->status != 200) return std::nullopt;
    double t = ms(Clock::now() - t0);
    (void)::unlink((b.root() + "/projects/" + target).c_str());
    return t;
  }

  // Saves of size kSaves[k] to one file, kSavesPerSize times over, into out; false when one was
  // not answered 200 with the size sent.
  bool Saves(const Build& b, int k, SaveFigures* out) {
    const std::string body = data_.substr(0, kSaves[k]);
    for (int i = 0; i < kSavesPerSize; ++i) {
      std::optional<std::string> copy = body;  // made before the clock starts
      const int64_t cpu0 = benchkit::ThreadsCpuNs(b.pid());
      const long faults0 = benchkit::MinorFaults(b.pid());
      Clock::time_point t0 = Clock::now();
      auto r = Call(b, "PUT", "/dovrel/api/fs/file?path=demo/code/c/saved-" + std::to_string(k) + ".bin",
                    std::move(copy));
      const double t = ms(Clock::now() - t0);
      const int64_t cpu1 = benchkit::ThreadsCpuNs(b.pid());
      const long faults1 = benchkit::MinorFaults(b.pid());
      if (!r || r->status != 200) return false;
      auto answer = base::ParseJSON(r->body);
      if (!answer || !answer->contains("size") || (*answer)["size"] != static_cast<int64_t>(kSaves[k])) return false;
      out->ms.push_back(t);
      if (cpu0 >= 0 && cpu1 >= cpu0) out->cpu.push_back(static_cast<double>(cpu1 - cpu0) / 1e6);
      if (faults0 >= 0 && faults1 >= faults0) out->faults.push_back(static_cast<double>(faults1 - faults0));
    }
    return true;
  }

  // A turn: the upload (unless savesOnly), then the saves of each size.
  Turn RunTurn(const Build& b, bool savesOnly) {
    Turn t;
    if (!savesOnly) {
      auto u = Upload(b);
      t.ok = u.has_value();
      t.upload = u.value_or(0);
    }
    for (int k = 0; k < 3; ++k) t.ok = Saves(b, k, &t.saves[k]) && t.ok;
    return t;
  }

 private:
  const std::string& data_;
  std::string token_;
  base::http::Client client_;
  int n_ = 0;
};

// Each size's p50 and p99 of the save times, and the medians of dovreld's CPU time and page
// faults per save.
void PrintSaves(const char* who, const SaveFigures (&saves)[3]) {
  for (int k = 0; k < 3; ++k) {
    const double m = benchkit::Median(saves[k].ms);
    std::vector<double> sorted = saves[k].ms;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    std::printf("%ssave %-6s p50 %8.2f ms  p99 %8.2f ms %6.0f MiB/s  dovreld CPU %6.2f ms, %5.0f page faults\n", who,
                sizeName(kSaves[k]).c_str(), m, p99, static_cast<double>(kSaves[k]) / (1 << 20) / (m / 1000),
                benchkit::Median(saves[k].cpu), benchkit::Median(saves[k].faults));
  }
}

// dd of the source to the work copy of b, flushed, on cpus: its milliseconds, or none.
std::optional<double> Dd(const Settings& s, const Build& b, const std::string& source) {
  const std::string out = b.root() + "/projects/demo/code/c/dd.bin";
  base::ProcessSpec spec{.argv = {"taskset", "-c", s.cpus, "dd", "if=" + source, "of=" + out, "bs=32M",
                                  "conv=fsync", "status=none"},
                         .program = "/usr/bin/taskset",
                         .env = {"PATH=/usr/bin:/bin"}};
  Clock::time_point t0 = Clock::now();
  auto r = base::Run(base::Context::Background(), spec);
  double t = ms(Clock::now() - t0);
  (void)::unlink(out.c_str());
  if (!r) return std::nullopt;
  return t;
}

// One build: rounds of the upload next to dd, and the saves.
bool Single(const Settings& s, Driver& driver, Build& b, const std::string& source) {
  std::vector<double> upMs, ddMs;
  SaveFigures saves[3];
  bool wrong = false;
  for (int r = 0; r < s.rounds; ++r) {
    for (int k = 0; k < (s.savesOnly ? 0 : 2); ++k) {
      bool isUpload = (k + r) % 2 == 0;
      auto t = isUpload ? driver.Upload(b) : Dd(s, b, source);
      if (!t) {
        wrong = true;
        continue;
      }
      (isUpload ? upMs : ddMs).push_back(*t);
    }
    for (int k = 0; k < 3; ++k) wrong = !driver.Saves(b, k, &saves[k]) || wrong;
  }
  const long peak = b.Peak();
  std::printf("%s, dovreld on cpus %s, bench on cpus %s, %d rounds, load %s\n",
              s.savesOnly ? "saves" : "1 GiB upload in 32 MiB chunks vs dd bs=32M conv=fsync", s.cpus.c_str(),
              s.clientCpus.c_str(), s.rounds, benchkit::LoadAverages().c_str());
  if (wrong || (!s.savesOnly && (upMs.empty() || ddMs.empty()))) {
    std::printf("WARNING: a run failed\n");
    return false;
  }
  if (!s.savesOnly) {
    const double u = benchkit::Median(upMs), w = benchkit::Median(ddMs);
    std::printf("%-8s %10s %10s\n", "case", "ms", "MiB/s");
    std::printf("%-8s %10.0f %10.0f\n", "upload", u, 1024.0 / (u / 1000));
    std::printf("%-8s %10.0f %10.0f\n", "dd", w, 1024.0 / (w / 1000));
    std::printf("upload / dd: %.2f\n", u / w);
  }
  PrintSaves("", saves);
  std::printf("dovreld resident memory: %ld KiB before, peak %ld KiB during the uploads\n", b.before(), peak);
  return true;
}

// Two builds in pairs of turns.
bool Compare(const Settings& s, Driver& driver, Build& self, Build& other) {
  std::printf("this %s against baseline %s; %s; dovreld on cpus %s, bench on cpus %s; %d pairs; load %s\n",
              self.program().c_str(), other.program().c_str(), s.savesOnly ? "saves" : "1 GiB upload and saves",
              s.cpus.c_str(), s.clientCpus.c_str(), s.rounds, benchkit::LoadAverages().c_str());
  benchkit::PairRatios ratios;
  SaveFigures saves[2][3];
  bool wrong = false;
  for (int pair = 0; pair < s.rounds; ++pair) {
    const bool selfFirst = benchkit::PairRatios::ThisFirst(pair);
    Turn turns[2];  // this, baseline
    for (int i = 0; i < 2; ++i) {
      const int who = selfFirst ? i : 1 - i;
      turns[who] = driver.RunTurn(who == 0 ? self : other, s.savesOnly);
      if (!turns[who].ok) {
        std::printf("pair %d: a request to %s failed\n", pair + 1, who == 0 ? "this" : "baseline");
        wrong = true;
      }
    }
    std::string line = "pair " + std::to_string(pair + 1) + (selfFirst ? " (this first):" : " (baseline first):");
    char buf[96];
    if (!s.savesOnly) {
      ratios.Add("upload", turns[0].upload, turns[1].upload);
      std::snprintf(buf, sizeof buf, "  upload %.0f/%.0f ms", turns[0].upload, turns[1].upload);
      line += buf;
    }
    for (int k = 0; k < 3; ++k) {
      const double a = benchkit::Median(turns[0].saves[k].ms), b = benchkit::Median(turns[1].saves[k].ms);
      ratios.Add(sizeName(kSaves[k]), a, b);
      ratios.Add(sizeName(kSaves[k]) + " cpu", benchkit::Median(turns[0].saves[k].cpu),
                 benchkit::Median(turns[1].saves[k].cpu));
      std::snprintf(buf, sizeof buf, "  %s %.2f/%.2f ms %.2fx", sizeName(kSaves[k]).c_str(), a, b, b > 0 ? a / b : 0);
      line += buf;
      for (int who = 0; who < 2; ++who) {
        saves[who][k].Append(turns[who].saves[k]);
      }
    }
    std::printf("%s  load %.2f\n", line.c_str(), benchkit::LoadAverage());
    std::fflush(stdout);
  }
  const long peaks[2] = {self.Peak(), other.Peak()};
  std::printf("\nratios this / baseline (lower is faster), per pair and their median; load %s\n",
              benchkit::LoadAverages().c_str());
  std::vector<std::string> measures;
  if (!s.savesOnly) measures.push_back("upload");
  for (size_t size : kSaves) measures.push_back(sizeName(size));
  for (size_t size : kSaves) measures.push_back(sizeName(size) + " cpu");
  for (const std::string& m : measures) {
    std::printf("  %-11s median %.2fx  pairs %s\n", m.c_str(), ratios.MedianOf(m), ratios.List(m).c_str());
  }
  std::printf("\nall saves of each build:\n");
  PrintSaves("  this     ", saves[0]);
  PrintSaves("  baseline ", saves[1]);
  std::printf("dovreld resident memory (KiB): this %ld before, peak %ld; baseline %ld before, peak %ld\n",
              self.before(), peaks[0], other.before(), peaks[1]);
  if (wrong) std::printf("WARNING: a request failed\n");
  return !wrong;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--saves-only") {
      s.savesOnly = true;
      continue;
    }
    if (benchkit::Flag(argv[i], "--rounds=", &s.rounds) || benchkit::Flag(argv[i], "--cpus=", &s.cpus) ||
        benchkit::Flag(argv[i], "--client-cpus=", &s.clientCpus) ||
        benchkit::Flag(argv[i], "--dovreld=", &s.program) || benchkit::Flag(argv[i], "--baseline=", &s.baseline)) {
      continue;
    }
    std::fprintf(stderr,
                 "usage: upload_bench [--rounds=N] [--cpus=LIST] [--client-cpus=LIST] [--dovreld=PATH] "
                 "[--baseline=PATH] [--saves-only]\n");
    return 2;
  }
  if (!benchkit::PinSelf(s.clientCpus)) {
    std::fprintf(stderr, "cannot run on cpus %s\n", s.clientCpus.c_str());
    return 2;
  }
  auto tmp = base::MakeTempDir("", "upload-bench-*");
  if (!tmp) return 1;
  const std::string source = *tmp + "/source.bin";
  const bool compare = !s.baseline.empty();
  std::string data(static_cast<size_t>(s.savesOnly ? 10 * kMiB : kSize), '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  if (!s.savesOnly && !compare) {
    std::ofstream out(source, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  Driver driver(data, seed.owner_token);
  Build self("this", s.program, *tmp + "/this");
  std::optional<Build> other;
  if (compare) other.emplace("baseline", s.baseline, *tmp + "/baseline");
  bool ok = self.Start(s, fake, driver.client()) && (!other || other->Start(s, fake, driver.client()));
  if (ok) ok = compare ? Compare(s, driver, self, *other) : Single(s, driver, self, source);
  // Both are stopped, whatever happened; either one ending badly fails the run.
  const bool stopped = self.Stop();
  ok = (!other || other->Stop()) && stopped && ok;
  (void)base::RemoveAll(*tmp);
  return ok ? 0 : 1;
}
