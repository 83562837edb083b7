// Reading a session's conversation record from a 100 MB transcript folder.
//
// The folder holds one conversation of about 70 MB (prompts, agent texts, thinking, tool calls
// with file contents, tool results from a few KB to 4 MB, a few damaged lines) and 40 sub-agents
// of about 0.75 MB each, as a long working day of the agent leaves it. Each case reads the record
// as the messages route does, afresh:
//
//   record/<budget>   ReadRecord with the record limit of 8 MiB, and with a 64 KiB page
//   whole             ParseFile + LoadAgents + Convert, every message kept (what a reader that
//                     slurps the files holds), for comparison
//
// Counters: MB/s of transcript read, peak_rss_MB (the process's resident peak during the case,
// reset before it), rss_before_MB (what the process held when the case began) and messages
// answered.
//
//   build/bench/transcript_bench [--benchmark_filter=record]
//   TRANSCRIPT_BENCH_MB=100 sets the folder's size.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "research/internal/transcript/record.h"
#include "research/internal/transcript/transcript.h"

namespace {

using dovrel::transcript::RecordQuery;

constexpr char kID[] = "5d0c8a5e-8f3b-4c59-9a51-2f3e4d5c6b7a";
constexpr char kDir[] = "/srv/team/projects/demo/code/alice-1";

// Writes transcript lines of a realistic mix to a file until it holds about `bytes` bytes.
class Writer {
 public:
  // Writes to path until about target bytes are written.
  Writer(const std::string& path, uint32_t seed, size_t target)
      : out_(path, std::ios::binary), rng_(seed), target_(target) {}

  bool full() const { return written_ >= target_; }

  size_t written() const { return written_; }

  void line(const std::string& l) {
    out_ << l << '\n';
    written_ += l.size() + 1;
  }

  std::string text(size_t n) {
    static const char* words[] = {"the", "model", "loss", "epoch", "数据", "训练", "gradient",
                                  "batch", "def", "return", "import", "torch", "(x)", "{", "}"};
    std::string s;
    while (s.size() < n) {
      s += words[rng_() % 15];
      s += (rng_() % 12 == 0) ? '\n' : ' ';
    }
    return s;
  }

  std::string ts() {
    ++second_;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:%02d:%02d.%03dZ", 1 + second_ / 86400 % 28,
                  second_ / 3600 % 24, second_ / 60 % 60, second_ % 60, second_ % 1000);
    return buf;
  }

  // One turn: a prompt, thinking, a text, a tool call and its result; sometimes a Task call whose
  // id is returned for a sub-agent.
  void turn(int n, std::string* task_id) {
    line(R"({"type":"user","timestamp":")" + ts() + R"(","version":"2.1.3","message":{"role":"user","content":)" +
         base::QuoteJSON(text(200 + rng_() % 800)) + "}}");
    std::string id = "toolu_" + std::to_string(n);
    bool task = task_id != nullptr;
    std::string name = task ? "Task" : (rng_() % 3 == 0 ? "Write" : "Read");
    nlohmann::json input = {{"file_path", "/srv/team/projects/demo/code/alice-1/src/m" + std::to_string(n) + ".py"}};
    if (name == "Write") input["content"] = text(2000 + rng_() % 20000);
    if (task) input = {{"description", "explore"}, {"prompt", text(500)}};
    line(R"({"type":"assistant","timestamp":")" + ts() +
         R"(","message":{"role":"assistant","content":[{"type":"thinking","thinking":)" +
         base::QuoteJSON(text(300 + rng_() % 1500)) + R"(},{"type":"text","text":)" +
         base::QuoteJSON(text(100 + rng_() % 600)) + R"(},{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + *base::MarshalJSON(input) + "}]}}");
    size_t result = rng_() % 50 == 0 ? (1 << 20) + rng_() % (3 << 20) : 1000 + rng_() % 30000;
    result = std::min(result, std::max<size_t>(1000, target_ > written_ ? target_ - written_ : 0));
    line(R"({"type":"user","timestamp":")" + ts() +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + base::QuoteJSON(text(result)) + "}]}}");
    if (rng_() % 40 == 0) line(R"({"type":"assistant","message":{"content":[{"type":"text","te)");
    line(R"({"type":"system","subtype":"turn_duration","timestamp":")" + ts() + R"("})");
    if (task) *task_id = id;
  }

 private:
  std::ofstream out_;
  std::mt19937 rng_;
  size_t target_;
  size_t written_ = 0;
  int second_ = 0;
};

struct Folder {
  std::string home;
  size_t bytes = 0;
};

Folder& folder() {
  static Folder f = [] {
    Folder f;
    size_t mb = 100;
    if (const char* env = std::getenv("TRANSCRIPT_BENCH_MB")) mb = std::strtoul(env, nullptr, 10);
    f.home = *base::MakeTempDir("", "transcript-bench-*");
    std::string project = f.home + "/.claude/projects/" + dovrel::transcript::ProjectFolder(kDir);
    std::string sub = project + "/" + kID + "/subagents";
    (void)base::MkdirAll(sub, 0755);
    const size_t agents = 40;
    const size_t main_bytes = mb * 7 / 10 << 20;
    const size_t agent_bytes = (mb << 20) * 3 / 10 / agents;
    Writer main(project + "/" + kID + ".jsonl", 1, main_bytes);
    std::vector<std::string> tasks;
    for (int n = 0; !main.full(); ++n) {
      std::string task;
      bool spawn = tasks.size() < agents && n % 7 == 3;
      main.turn(n, spawn ? &task : nullptr);
      if (spawn) tasks.push_back(task);
    }
    f.bytes += main.written();
    for (size_t a = 0; a < tasks.size(); ++a) {
      std::string base = sub + "/agent-a" + std::to_string(a);
      std::ofstream(base + ".meta.json")
          << R"({"agentType":"Explore","description":"explore","toolUseId":")" << tasks[a]
          << R"(","spawnDepth":1})";
      Writer w(base + ".jsonl", 100 + static_cast<uint32_t>(a), agent_bytes);
      for (int n = 0; !w.full(); ++n) w.turn(100000 * (static_cast<int>(a) + 1) + n, nullptr);
      f.bytes += w.written();
    }
    std::atexit([] { (void)base::RemoveAll(folder().home); });
    return f;
  }();
  return f;
}

// Resets the resident-size peak of this process, so the next reading of it covers one case.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Returns a size of /proc/self/status in MB: VmHWM (the resident peak) or VmRSS.
double statusMB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  }
  return 0;
}

void BM_Record(benchmark::State& state) {
  Folder& f = folder();
  base::Logger quiet(base::Logger::Options{.level = base::Level::kError});
  RecordQuery q{f.home, "s", "alice", {kID}, kDir, 0, state.range(0)};
  size_t answered = 0;
  resetPeak();
  const double before = statusMB("VmRSS:");
  for (auto _ : state) {
    auto r = dovrel::transcript::ReadRecord(q, quiet);
    answered = r.messages.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = statusMB("VmHWM:");
  state.counters["messages"] = static_cast<double>(answered);
  state.counters["folder_MB"] = static_cast<double>(f.bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Record)->Name("record/8MiB")->Arg(8 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Record)->Name("record/64KiB")->Arg(64 << 10)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Whole(benchmark::State& state) {
  Folder& f = folder();
  std::string path = *dovrel::transcript::FindFile(f.home, kID, kDir);
  size_t answered = 0;
  resetPeak();
  const double before = statusMB("VmRSS:");
  for (auto _ : state) {
    auto t = dovrel::transcript::ParseFile(path);
    auto c = dovrel::transcript::Convert(&*t, dovrel::transcript::LoadAgents(path), 0, 1);
    answered = c.messages.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = statusMB("VmHWM:");
  state.counters["messages"] = static_cast<double>(answered);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Whole)->Name("whole")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  folder();
  std::printf("transcript folder: %.1f MB\n", static_cast<double>(folder().bytes) / (1 << 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
