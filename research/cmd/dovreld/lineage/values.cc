// Run values for the research notes: the best value of each run, the runs' parameters, the mean
// and spread over seed groups, and the reason text of a crashed run.
#include <sys/stat.h>

#include <cmath>
#include <set>

#include "base/files.h"
#include "research/cmd/dovreld/lineage/notes.h"
#include "research/internal/metrics/log.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::dovreld::lineage {

namespace {

struct fileStamp {
  int64_t size = 0;
  int64_t mod = 0;
};

std::optional<fileStamp> stampOf(const std::string& path) {
  base::Result<struct stat> st = base::Stat(path);
  // Run folders are the agent's: anything but a file (a FIFO would block the read) is no file.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return fileStamp{.size = static_cast<int64_t>(st->st_size),
                   .mod = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
}

// Drops a table that has grown past max before an insertion.
template <typename Table>
void boundBeforeInsert(Table& t, size_t max) {
  if (t.size() > max) t.clear();
}

// The seed of a run as text: numbers in their shortest form, texts as they are, so a number and
// a text that print alike are one seed.
std::string seedText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return metrics::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// Removes the parameter seed of a table (exactly that key).
nlohmann::json withoutSeed(const nlohmann::json* p) {
  if (p == nullptr) return nlohmann::json::object();
  nlohmann::json copy = *p;
  copy.erase("seed");
  return copy;
}

}  // namespace

std::optional<double> runBest(notesCache& notes, const std::string& dir, const notesMetric& m) {
  const std::string path = dir + "/metrics.jsonl";
  std::optional<fileStamp> st = stampOf(path);
  if (!st) return std::nullopt;
  std::string key = dir;
  for (const std::string* part : {&m.Split, &m.Name, &m.Goal}) {
    key.push_back('\0');
    key += *part;
  }
  {
    std::lock_guard lock(notes.mu());
    auto& best = notes.tables().best;
    if (auto it = best.find(key); it != best.end() && it->second.size == st->size && it->second.mod == st->mod) {
      if (!it->second.has) return std::nullopt;
      return it->second.v;
    }
  }
  // Only the one series is kept while reading: the rest of the file only counts.
  base::Result<metrics::File> f = metrics::ReadFile(path, metrics::Filter{.names = {m.Name}, .split = m.Split});
  if (!f) return std::nullopt;
  notesTables::runBestEntry e{.size = st->size, .mod = st->mod};
  if (auto it = f->Series.find(metrics::Key{m.Name, m.Split}); it != f->Series.end() && !it->second.empty()) {
    e.has = true;
    e.v = metrics::Best(metrics::Summarize(it->second), m.Goal).Value;
  }
  {
    std::lock_guard lock(notes.mu());
    auto& best = notes.tables().best;
    boundBeforeInsert(best, kNotesRunValuesMax);
    best[key] = e;
  }
  if (!e.has) return std::nullopt;
  return e.v;
}

std::shared_ptr<const nlohmann::json> runParams(notesCache& notes, const std::string& dir) {
  const std::string path = dir + "/params.json";
  std::optional<fileStamp> st = stampOf(path);
  if (!st) return nullptr;
  {
    std::lock_guard lock(notes.mu());
    auto& params = notes.tables().params;
    if (auto it = params.find(path); it != params.end() && it->second.size == st->size && it->second.mod == st->mod) {
      return it->second.params;
    }
  }
  std::shared_ptr<const nlohmann::json> p;
  if (std::optional<nlohmann::json> v = metrics::ReadParams(dir)) p = std::make_shared<const nlohmann::json>(std::move(*v));
  std::lock_guard lock(notes.mu());
  auto& params = notes.tables().params;
  boundBeforeInsert(params, kNotesRunValuesMax);
  params[path] = notesTables::paramsEntry{.size = st->size, .mod = st->mod, .params = p};
  return p;
}

bool sameConfig(const nlohmann::json* a, const nlohmann::json* b) { return withoutSeed(a) == withoutSeed(b); }

expValue experimentValue(notesCache& notes, const std::vector<notesRun>& runs, const std::optional<notesMetric>& m) {
  if (!m) return {};
  std::vector<const notesRun*> passing;
  for (const notesRun& r : runs) {
    if (!r.Succeeded || r.Smoke) continue;
    passing.push_back(&r);
    if (passing.size() == kNotesRunsExamined) break;
  }
  const notesRun* chosen = nullptr;
  std::optional<double> chosenValue;
  for (const notesRun* r : passing) {
    if ((chosenValue = runBest(notes, r->Dir, *m))) {
      chosen = r;
      break;
    }
  }
  if (chosen == nullptr) return {};

  std::vector<double> values;
  std::shared_ptr<const nlohmann::json> chosenParams = runParams(notes, chosen->Dir);
  if (!chosenParams) {
    values.push_back(*chosenValue);
  } else {
    std::set<std::string> taken;
    for (const notesRun* r : passing) {
      std::shared_ptr<const nlohmann::json> p = r == chosen ? chosenParams : runParams(notes, r->Dir);
      if (r->RunID != chosen->RunID && (!p || !sameConfig(p.get(), chosenParams.get()))) continue;
      std::string seed = "run:" + r->RunID;
      if (p) {
        if (auto it = p->find("seed"); it != p->end()) seed = seedText(*it);
      }
      if (taken.contains(seed)) continue;
      // A run without a value leaves its seed to an older run with the same one.
      std::optional<double> v = r == chosen ? chosenValue : runBest(notes, r->Dir, *m);
      if (!v) continue;
      taken.insert(seed);
      values.push_back(*v);
    }
  }
  if (values.empty()) return {};
  expValue out;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  out.Value = mean;
  out.Seeds = static_cast<int64_t>(values.size());
  if (values.size() >= 2) {
    double sq = 0;
    for (double v : values) sq += (v - mean) * (v - mean);
    out.Spread = std::sqrt(sq / static_cast<double>(values.size() - 1));
  }
  return out;
}

std::string crashReason(const notesRun& run) {
  const dovrelapi::Manifest& m = run.Manifest;
  std::string reason;
  if (m.exit_status) {
    reason = "退出码 " + std::to_string(*m.exit_status);
  } else if (!m.signal.empty()) {
    reason = "被信号 " + m.signal + " 终止";
  } else if (m.state == "lost") {
    reason = "运行中断，没有退出状态";
  }
  std::string tail = metrics::LogTail(run.Dir + "/output.log", 3);
  if (tail.empty()) return reason;
  if (reason.empty()) return tail;
  return reason + "：\n" + tail;
}

}  // namespace dovrel::dovreld::lineage
