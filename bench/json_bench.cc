// Our JSON writer and reader against nlohmann's own dump() and parse() on the same value: a list of
// a few thousand run-like records with strings, numbers, nested arrays and a small map each. Both
// writers start from a fresh string on every call, as callers do; the cases run interleaved and
// the ratios printed at the end come from that one run.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using nlohmann::ordered_json;

ordered_json Records(int n) {
  ordered_json list = ordered_json::array();
  for (int i = 0; i < n; ++i) {
    ordered_json r;
    r["id"] = "20240611-153012-" + std::to_string(1000 + i % 9000);
    r["name"] = "train resnet-50 on imagenet subset #" + std::to_string(i);
    r["state"] = i % 3 == 0 ? "running" : "finished";
    r["owner"] = "member" + std::to_string(i % 17) + "@example.org";
    r["exit_status"] = i % 5;
    r["pid"] = 40000 + i;
    r["loss"] = 1.0 / (i + 3);
    r["accuracy"] = 0.5 + (i % 100) / 250.0;
    r["started_at"] = "2024-06-11T15:30:12.123456789+08:00";
    r["argv"] = ordered_json::array({"python", "train.py", "--epochs", std::to_string(i % 90),
                                     "--lr", "0.001", "--note", "a <small> & quick run"});
    r["metrics"] = ordered_json::array();
    for (int k = 0; k < 6; ++k) r["metrics"].push_back({{"step", k * 100}, {"value", k * 0.37}});
    r["labels"] = nlohmann::json{{"gpu", "a100"}, {"team", "vision"}, {"priority", i % 4}};
    r["notes"] = "多卡训练，第 " + std::to_string(i) + " 次\n\tsee log";
    list.push_back(std::move(r));
  }
  return list;
}

const ordered_json& Value() {
  static const ordered_json v = Records(3000);
  return v;
}

// Every call writes into a fresh string, as callers do (an answer, a file).
void BM_OurWriter(benchmark::State& state) {
  const ordered_json& v = Value();
  size_t size = 0;
  for (auto _ : state) {
    auto out = base::MarshalJSON(v);
    benchmark::DoNotOptimize(out->data());
    size = out->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_OurWriter)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDump(benchmark::State& state) {
  const ordered_json& v = Value();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out.data());
    size = out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

void BM_OurWriterIndented(benchmark::State& state) {
  const ordered_json& v = Value();
  size_t size = 0;
  for (auto _ : state) {
    auto out = base::MarshalJSON(v, base::kJSONFile);
    benchmark::DoNotOptimize(out->data());
    size = out->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_OurWriterIndented)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDumpIndented(benchmark::State& state) {
  const ordered_json& v = Value();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = v.dump(2);
    benchmark::DoNotOptimize(out.data());
    size = out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_NlohmannDumpIndented)->Unit(benchmark::kMicrosecond);

void BM_OurParse(benchmark::State& state) {
  const std::string text = Value().dump();
  for (auto _ : state) {
    auto v = base::ParseJSON<ordered_json>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OurParse)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = Value().dump();
  for (auto _ : state) {
    auto v = ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

// Keeps the median time of each benchmark to print the ratios of one run at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* ours, const char* theirs) {
      if (median_.count(ours) == 0 || median_.count(theirs) == 0) return;
      std::printf("%s is %.2fx as fast as %s (median times)\n", ours, median_[theirs] / median_[ours], theirs);
    };
    ratio("BM_OurWriter", "BM_NlohmannDump");
    ratio("BM_OurWriterIndented", "BM_NlohmannDumpIndented");
    ratio("BM_OurParse", "BM_NlohmannParse");
  }

 private:
  std::map<std::string, double> median_;
};

}  // namespace

// The cases run interleaved, five times each, unless flags say otherwise.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string reps = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, {interleave.data(), reps.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
