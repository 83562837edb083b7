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
// over; the table gives the median (p50) and p99 of all of a size's saves.
//
// --saves-only runs the saves alone. Each save flushes its file, so on a disk the flush dominates
// and varies; with TMPDIR on a memory file system the figures show the request's own path.
//
//   build/bench/upload_bench [--rounds=N] [--cpus=2,3] [--dovreld=PATH] [--saves-only]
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string cpus = "2,3";
  std::string program = DOVREL_BIN_DIR "/dovreld";  // another build's, to compare
  bool savesOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--saves-only") {
      savesOnly = true;
      continue;
    }
    if (benchkit::Flag(argv[i], "--rounds=", &rounds) || benchkit::Flag(argv[i], "--cpus=", &cpus) ||
        benchkit::Flag(argv[i], "--dovreld=", &program)) {
      continue;
    }
    std::fprintf(stderr, "usage: upload_bench [--rounds=N] [--cpus=LIST] [--dovreld=PATH] [--saves-only]\n");
    return 2;
  }
  auto tmp = base::MakeTempDir("", "upload-bench-*");
  if (!tmp) return 1;
  const std::string root = *tmp + "/root", home = *tmp + "/home", source = *tmp + "/source.bin";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(root + "/projects/demo/code/main", 0755);
  (void)base::MkdirAll(root + "/projects/demo/code/c", 0755);
  std::ofstream(root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  std::string data(static_cast<size_t>(savesOnly ? 10 * kMiB : kSize), '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  if (!savesOnly) {
    std::ofstream out(source, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  testkit::fakeplatform::Platform fake;
  if (!fake.Start()) return 1;
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "DEV");
  const std::string addr = "127.0.0.1:" + std::to_string(benchkit::FreePort());
  auto d = benchkit::StartPinned(cpus, {program},
                                 benchkit::DovreldEnv(addr, fake.URL(), fake.service_key(), root, home));
  if (!d) return 1;
  base::http::Client client(base::http::ClientOptions{.timeout = 600s, .env_proxy = false});
  auto call = [&](const std::string& method, const std::string& target,
                  std::optional<std::string> body) -> std::optional<base::http::ClientResponse> {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + target};
    req.headers.Set("Authorization", "Bearer " + seed.owner_token);
    req.body = std::move(body);
    auto r = client.Do(base::Context::Background(), req);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  const bool up = benchkit::WaitHealthy(client, addr, std::chrono::seconds(10));
  if (!up) {
    std::printf("dovreld did not start\n");
    benchkit::Stop(d);
    return 1;
  }

  // One upload to the target name; false when any step did not answer as expected.
  int n = 0;
  auto upload = [&]() -> std::optional<double> {
    const std::string target = "demo/code/c/big-" + std::to_string(n++) + ".bin";
    Clock::time_point t0 = Clock::now();
    auto made = call("POST", "/dovrel/api/fs/uploads",
                     "{\"path\":\"" + target + "\",\"size\":" + std::to_string(kSize) + "}");
    if (!made || made->status != 201) return std::nullopt;
    const std::string id = (*base::ParseJSON(made->body))["id"];
    for (int64_t off = 0; off < kSize; off += kChunk) {
      auto r = call("PUT", "/dovrel/api/fs/uploads/" + id + "?offset=" + std::to_string(off),
                    data.substr(static_cast<size_t>(off), static_cast<size_t>(kChunk)));
      if (!r || r->status != 200) return std::nullopt;
    }
    auto done = call("POST", "/dovrel/api/fs/uploads/" + id + "/finish", std::nullopt);
    if (!done || done->status != 200) return std::nullopt;
    double t = ms(Clock::now() - t0);
    (void)::unlink((root + "/projects/" + target).c_str());
    return t;
  };
  auto dd = [&]() -> std::optional<double> {
    const std::string out = root + "/projects/demo/code/c/dd.bin";
    base::ProcessSpec spec{.argv = {"taskset", "-c", cpus, "dd", "if=" + source, "of=" + out, "bs=32M",
                                    "conv=fsync", "status=none"},
                           .program = "/usr/bin/taskset",
                           .env = {"PATH=/usr/bin:/bin"}};
    Clock::time_point t0 = Clock::now();
    auto r = base::Run(base::Context::Background(), spec);
    double t = ms(Clock::now() - t0);
    (void)::unlink(out.c_str());
    if (!r) return std::nullopt;
    return t;
  };

  // Saves of one size to one file, ten times over: each time's milliseconds.
  constexpr size_t kSaves[] = {64 << 10, 1 << 20, 10 << 20};
  std::vector<double> saveMs[3];
  auto saves = [&](int k) -> bool {
    const std::string body = data.substr(0, kSaves[k]);
    for (int i = 0; i < 10; ++i) {
      Clock::time_point t0 = Clock::now();
      auto r = call("PUT", "/dovrel/api/fs/file?path=demo/code/c/saved-" + std::to_string(k) + ".bin", body);
      if (!r || r->status != 200) return false;
      saveMs[k].push_back(ms(Clock::now() - t0));
    }
    return true;
  };

  const pid_t pid = d->pid();
  const long before = benchkit::StatusKiB(pid, "VmRSS");
  {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";  // resets VmHWM to the present resident size
  }
  std::vector<double> upMs, ddMs;
  bool wrong = false;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < (savesOnly ? 0 : 2); ++k) {
      bool isUpload = (k + r) % 2 == 0;
      auto t = isUpload ? upload() : dd();
      if (!t) {
        wrong = true;
        continue;
      }
      (isUpload ? upMs : ddMs).push_back(*t);
    }
    for (int k = 0; k < 3; ++k) wrong = !saves(k) || wrong;
  }
  const long peak = benchkit::StatusKiB(pid, "VmHWM");
  benchkit::Stop(d);
  (void)base::RemoveAll(*tmp);

  std::printf("%s, cpus %s, %d rounds, load %s\n",
              savesOnly ? "saves" : "1 GiB upload in 32 MiB chunks vs dd bs=32M conv=fsync", cpus.c_str(), rounds,
              benchkit::LoadAverages().c_str());
  if (wrong || (!savesOnly && (upMs.empty() || ddMs.empty()))) {
    std::printf("WARNING: a run failed\n");
    return 1;
  }
  if (!savesOnly) {
    const double u = benchkit::Median(upMs), w = benchkit::Median(ddMs);
    std::printf("%-8s %10s %10s\n", "case", "ms", "MiB/s");
    std::printf("%-8s %10.0f %10.0f\n", "upload", u, 1024.0 / (u / 1000));
    std::printf("%-8s %10.0f %10.0f\n", "dd", w, 1024.0 / (w / 1000));
    std::printf("upload / dd: %.2f\n", u / w);
  }
  for (int k = 0; k < 3; ++k) {
    const double m = benchkit::Median(saveMs[k]);
    std::vector<double> sorted = saveMs[k];
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    std::printf("save %-6s p50 %8.2f ms  p99 %8.2f ms %8.0f MiB/s\n", (std::to_string(kSaves[k] >> 10) + "K").c_str(),
                m, p99, static_cast<double>(kSaves[k]) / (1 << 20) / (m / 1000));
  }
  std::printf("dovreld resident memory: %ld KiB before, peak %ld KiB during the uploads\n", before, peak);
  return 0;
}
