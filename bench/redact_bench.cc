// DisplayLine over what agents' terminals show: 1 MB of mixed log text (training logs, shell
// commands with and without secrets, URLs, commit ids, JSON, Chinese text, long pip lines), one
// call per line as the hook and session views make them; and the worst lines a command can be,
// 16 KiB of near misses and of secrets for the rules. Bytes counted are the input lines' bytes.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "research/internal/dovrelapi/redact.h"

namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string Alnum(std::mt19937& rng, size_t n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[rng() % 62];
  return out;
}

std::string Hex(std::mt19937& rng, size_t n) {
  static const char kChars[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kChars[rng() % 16];
  return out;
}

// About 1 MB of lines, the same on every run.
const std::vector<std::string>& MixedLog() {
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(20240611);
    std::vector<std::string> out;
    size_t bytes = 0;
    for (int i = 0; bytes < (1 << 20); ++i) {
      std::string n = std::to_string(i);
      std::string line;
      switch (rng() % 16) {
        case 0: case 1: case 2: case 3:
          line = "2024-06-11T15:30:12Z INFO step=" + n + " loss=0.3" + n + " lr=0.0001 epoch 3/10 "
                 "throughput=812.4 samples/s gpu_mem=38.2GiB";
          break;
        case 4:
          line = "python train.py --config configs/base.yaml --seed " + n + " --epochs 90 --lr 3e-4";
          break;
        case 5:
          line = "git commit -m 'fix the data loader for shard " + n + "' && git push origin exp/run-" + n;
          break;
        case 6:
          line = "curl -sS -H 'Authorization: Bearer " + Alnum(rng, 40) +
                 "' https://api.example.com/v1/runs/" + n;
          break;
        case 7:
          line = "export OPENAI_API_KEY=sk-proj-" + Alnum(rng, 48) + " && mysql -u root -p" +
                 Alnum(rng, 12) + " db";
          break;
        case 8:
          line = "git clone https://alice:" + Alnum(rng, 20) + "@git.example.com/team/repo.git /work/" + n;
          break;
        case 9:
          line = "Merge " + Hex(rng, 40) + " into run-550e8400-e29b-41d4-a716-4466554400" +
                 std::to_string(10 + i % 90);
          break;
        case 10:
          line = "{\"event\":\"finish\",\"run\":\"" + n + "\",\"token\":\"eyJhbGciOiJIUzI1NiJ9." +
                 Alnum(rng, 60) + "." + Alnum(rng, 43) + "\",\"metrics\":{\"acc\":0.93,\"f1\":0.91}}";
          break;
        case 11:
          line = "训练完成，第 " + n + " 轮，准确率 0.93，损失 0.21。检查点已保存到 outputs/ckpt-" + n + ".pt";
          break;
        case 12:
          line = "Collecting torch==2.3.0 (from -r requirements.txt (line 3)) Downloading "
                 "https://files.example.org/packages/" + Hex(rng, 64) +
                 "/torch-2.3.0-cp311-cp311-manylinux1_x86_64.whl " + Repeat("━", 40) +
                 " 779.1/779.1 MB 112.4 MB/s eta 0:00:00";
          break;
        case 13:
          line = "docker run --rm -p 8080:80 -v /data:/data -e HF_TOKEN=hf_" + Alnum(rng, 34) +
                 " img:" + n;
          break;
        case 14:
          line = Repeat("[" + n + "] pip: Requirement already satisfied: numpy>=1.24 in "
                        "/usr/lib/python3/dist-packages ", 12);
          break;
        default:
          line = "\x1b[32m✓\x1b[0m test_loader_" + n + " passed\t(0.41s)\r";
          break;
      }
      bytes += line.size() + 1;
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

size_t Bytes(const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size() + 1;
  return bytes;
}

// The first pass over the log in this process: the rules are compiled and their automata built
// as the lines need them. A program that shows one line (a hook) pays this start.
double FirstPassMillis() {
  static const double ms = [] {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& l : MixedLog()) benchmark::DoNotOptimize(dovrel::dovrelapi::DisplayLine(l));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }();
  return ms;
}

// A long-running service: every pass after the first.
void BM_DisplayLineMixedLog(benchmark::State& state) {
  const std::vector<std::string>& lines = MixedLog();
  const size_t bytes = Bytes(lines);
  state.counters["first_pass_ms"] = FirstPassMillis();
  for (auto _ : state) {
    for (const std::string& l : lines) benchmark::DoNotOptimize(dovrel::dovrelapi::DisplayLine(l));
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_DisplayLineMixedLog)->Unit(benchmark::kMillisecond);

// The worst single commands: 16 KiB and more of what each family of rules looks at.
const std::vector<std::string>& Adversarial() {
  static const std::vector<std::string> lines = {
      "mysql" + Repeat(" -p x", 4000),                           // thousands of masked short options
      "ssh" + Repeat(" -p 22", 4000),                            // thousands of unmasked ones
      "curl" + Repeat(" -u a:b", 3000),                          // user:password on every option
      Repeat("0123456789abcdef", 1100),                          // one huge hex word
      Repeat("a1b2c3d4", 2100),                                  // one huge mixed word
      Repeat("550e8400-e29b-41d4-a716-446655440000-", 480),      // UUIDs all the way
      Repeat("--token --x ", 1500),                              // options that are no values
      Repeat("key=", 4100),                                      // assignment after assignment
      Repeat("x:", 8200),                                        // URL-like prefixes without a URL
      Repeat("set token ", 1700),                                // set commands
      Repeat("basic abcdef ", 1300),                             // prose after "basic"
      Repeat("\"", 16500),                                       // quotes only
  };
  return lines;
}

void BM_DisplayLineAdversarial(benchmark::State& state) {
  const std::string& line = Adversarial()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(dovrel::dovrelapi::DisplayLine(line));
  state.SetBytesProcessed(static_cast<int64_t>(line.size()) * state.iterations());
}
BENCHMARK(BM_DisplayLineAdversarial)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
