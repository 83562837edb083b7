// Our JSON writer and reader against nlohmann's own dump() and parse() on the same value: a list of
// a few thousand run-like records with strings, numbers, nested arrays and a small map each.
#include <string>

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

void BM_OurWriter(benchmark::State& state) {
  const ordered_json& v = Value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto s = base::AppendJSON(&out, v);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OurWriter)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDump(benchmark::State& state) {
  const ordered_json& v = Value();
  std::string out;
  for (auto _ : state) {
    out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

void BM_OurWriterIndented(benchmark::State& state) {
  const ordered_json& v = Value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto s = base::AppendJSON(&out, v, base::kJSONFile);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_OurWriterIndented)->Unit(benchmark::kMicrosecond);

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

}  // namespace

BENCHMARK_MAIN();
