// The runs as results see them, and the metrics route.
#include <algorithm>
#include <cmath>

#include "base/io.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

namespace {

// Bounds both the run ids one metrics request may name and the successful runs ChosenRun reads for
// one choice.
constexpr size_t kMaxRuns = 20;
ExperimentRun experimentRun(runOnDisk&& r) {
  ExperimentRun e{.RunID = r.m.run_id, .Dir = std::move(r.dir), .Succeeded = runSucceeded(r.m), .Smoke = r.m.smoke};
  e.Manifest = std::move(r.m);
  return e;
}

// Run ids begin with the date and time: the newest run comes first.
void newestFirst(std::vector<ExperimentRun>& runs) {
  // Descending text order puts the newest in front; ChosenRun and the search for older runs in
  // Summary depend on it.
  std::sort(runs.begin(), runs.end(), [](const ExperimentRun& a, const ExperimentRun& b) { return a.RunID > b.RunID; });
}

nlohmann::ordered_json pointJSON(const metrics::Point& p) {
  return nlohmann::ordered_json{{"step", p.Step}, {"value", p.Value}};
}

}  // namespace

// A recorded success value decides alone. Without one, the run must be finished with exit status 0
// and no signal, and a remote run also needs a pull whose state is complete: exit status 0 with
// any other pull state gives false.
bool runSucceeded(const dovrelapi::Manifest& m) {
  if (m.success) return *m.success;
  if (m.state != "finished") return false;
  if (!m.exit_status || *m.exit_status != 0 || !m.signal.empty()) return false;
  if (m.IsRemote()) return m.pull && m.pull->state == "complete";
  return true;
}

// A missing file is an ordinary result, an empty optional; any other read failure is an error.
// Callers keep the two apart in what they log or note.
base::Result<std::optional<metrics::File>> readMetrics(const base::Context& ctx, const std::string& dir) {
  base::Result<metrics::File> f = metrics::ReadFile(ctx, dir + "/metrics.jsonl");
  if (!f) {
    if (f.error().Is(base::kNotExist)) return std::optional<metrics::File>();
    return base::Fail(f.error());
  }
  return std::optional<metrics::File>(std::move(*f));
}

std::optional<nlohmann::json> readParams(const std::string& dir) { return metrics::ReadParams(dir); }

base::Result<std::optional<metrics::File>> ExperimentRun::Metrics(const base::Context& ctx) const {
  return readMetrics(ctx, Dir);
}

std::optional<nlohmann::json> ExperimentRun::Params() const { return readParams(Dir); }

// Walks the runs in the order given, so they must come newest first. Returns the first successful
// non-smoke run with points for the key; if none has them, the newest successful one with its file
// or read error; and an empty choice if no run qualifies.
chosenRun ChosenRun(const base::Context& ctx, const std::vector<ExperimentRun>& runs,
                    const std::optional<metrics::Key>& key) {
  chosenRun first;
  bool haveFirst = false;
  size_t considered = 0;
  for (const ExperimentRun& r : runs) {
    if (!r.Succeeded || r.Smoke) continue;
    // Skipped runs do not count. The test comes before the read, so at most 20 files are read and
    // the 21st qualifying run ends the search.
    if (considered++ == kMaxRuns) break;
    if (ctx.Done()) break;
    base::Result<std::optional<metrics::File>> f = r.Metrics(ctx);
    if (!haveFirst) {
      haveFirst = true;
      first.run = r;
      if (f) {
        // Copied, not moved: the key check below still needs the file of this first run.
        first.file = *f;
      } else {
        first.err = f.error();
      }
      if (!key) return first;
    }
    if (f && *f) {
      auto it = (*f)->Series.find(*key);
      if (it != (*f)->Series.end() && !it->second.empty()) return {r, std::move(**f), std::nullopt};
    }
  }
  return first;
}

resultsService::resultsService(core::workService& core, const runFinder& runs, const lineageSource& lineage,
                               base::Logger log)
    : core_(&core), runs_(&runs), lineage_(&lineage), log_(std::move(log)) {}

base::Result<runOnDisk> resultsService::findRun(const runScope& scope, const std::string& id) const {
  base::Result<runOnDisk> r = runs_->find(scope, id);
  if (!r) return base::Fail(r.error());
  // What the finder returns is checked against the scope again, ignoring case; a run of another
  // work copy or issue is answered with 404.
  if ((!scope.workCopyID.empty() && !base::EqualFold(r->m.work_copy.id, scope.workCopyID)) ||
      (!scope.issue.empty() && !base::EqualFold(r->m.issue.identifier, scope.issue))) {
    return base::Fail(apiErr(404, "not_found", "找不到运行 {}。", id));
  }
  return r;
}

base::Result<std::vector<ExperimentRun>> resultsService::ExperimentRuns(const base::Context& ctx, const caller& c,
                                                                        const std::string& issue) const {
  base::Result<runScope> scope = runs_->scope(ctx, c, dovrelapi::RunLocator{.issue = issue});
  if (!scope) return base::Fail(scope.error());
  std::vector<ExperimentRun> out;
  for (runOnDisk& r : runs_->list(*scope)) out.push_back(experimentRun(std::move(r)));
  newestFirst(out);
  return out;
}

// Keys are issue identifiers in upper case, so manifests that write dev-12 and DEV-12 share one
// list, and a lookup needs the upper-case form. Runs with an empty identifier gather under the
// empty key.
std::map<std::string, std::vector<ExperimentRun>> resultsService::ProjectRuns(const std::string& project) const {
  std::map<std::string, std::vector<ExperimentRun>> out;
  for (runOnDisk& r : runs_->list(runScope{.projects = {project}})) {
    std::string key = base::ToUpper(r.m.issue.identifier);
    out[key].push_back(experimentRun(std::move(r)));
  }
  for (auto& [_, list] : out) newestFirst(list);
  return out;
}

base::Result<metricsAnswer> resultsService::handleMetrics(const base::Context& ctx, const caller& c,
                                                          const metricsQuery& in) {
  // Each value may itself be a comma list; blanks and repeats are dropped and the first order is
  // kept. The values "a,b" and "b, c" give a, b, c, and the limit below counts these three.
  std::vector<std::string> ids;
  for (const std::string& value : in.run) {
    for (std::string_view part : base::Split(value, ",")) {
      std::string id(base::TrimSpace(part));
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  if (ids.empty() || ids.size() > kMaxRuns) {
    return base::Fail(apiErr(400, "invalid_request", "run 参数要给 1 到 {} 个运行编号。", kMaxRuns));
  }
  size_t maxPoints = 1000;
  if (std::string_view mp = base::TrimSpace(in.max_points); !mp.empty()) {
    base::Result<int64_t> n = base::Atoi(mp);
    if (!n || *n < 2) return base::Fail(apiErr(400, "invalid_request", "max_points 必须是不小于 2 的整数。"));
    // Larger numbers are cut rather than refused, so 6000 gives 5000. The cast cannot wrap,
    // because n is at least 2 here.
    maxPoints = static_cast<size_t>(std::min<int64_t>(*n, 5000));
  }
  std::optional<std::vector<std::string>> names;
  if (!in.name.empty()) names = in.name;
  // Only the first split value counts. An empty one is still a filter and keeps just the series
  // with an empty split.
  std::optional<std::string> split;
  if (!in.split.empty()) split = in.split.front();
  const bool withPoints = in.points != "0";

  base::Result<runScope> scope =
      runs_->scope(ctx, c, dovrelapi::RunLocator{.cwd = in.cwd, .issue = in.issue, .work_copy = in.work_copy});
  if (!scope) return base::Fail(scope.error());
  metricsAnswer out{.runs = nlohmann::ordered_json::array()};
  for (const std::string& id : ids) {
    out.runs.push_back(runMetrics(ctx, *scope, id, names, split, maxPoints, withPoints));
    // Nobody waits for the answer any more.
    if (std::optional<base::Error> gone = ctx.Err()) return base::Fail(*gone);
  }
  return out;
}

// Starts from an entry with every field at its default, so each early return gives the same shape
// and one missing or unreadable run does not fail the others.
nlohmann::ordered_json resultsService::runMetrics(const base::Context& ctx, const runScope& scope,
                                                  const std::string& id,
                                                  const std::optional<std::vector<std::string>>& names,
                                                  const std::optional<std::string>& split, size_t maxPoints,
                                                  bool withPoints) const {
  nlohmann::ordered_json run{{"run_id", id},       {"found", false},        {"has_metrics", false},
                             {"header", false},    {"total_rows", 0},       {"invalid_rows", 0},
                             {"file_bytes", 0},    {"params", nullptr},     {"series", nlohmann::ordered_json::array()}};
  base::Result<runOnDisk> found = findRun(scope, id);
  if (!found) return run;  // the entry itself says the run was not found
  run["found"] = true;
  if (std::optional<nlohmann::json> params = readParams(found->dir)) {
    run["params"] = nlohmann::ordered_json::parse(params->dump());
  }
  base::Result<std::optional<metrics::File>> f = readMetrics(ctx, found->dir);
  if (!f) {
    // After cancellation a failed read says nothing about the file, so it is not logged;
    // handleMetrics then returns the context's error.
    if (ctx.Done()) return run;
    log_.Warn("results: metrics unreadable", {{"run", id}, {"err", f.error()}});
    return run;
  }
  if (!*f) return run;
  const metrics::File& file = **f;
  run["has_metrics"] = true;
  run["header"] = file.Header;
  run["total_rows"] = file.TotalRows;
  run["invalid_rows"] = file.InvalidRows;
  run["file_bytes"] = file.Bytes;
  for (const auto& [key, points] : file.Series) {
    if (names && std::find(names->begin(), names->end(), key.Name) == names->end()) continue;
    if (split && *split != key.Split) continue;
    // Taken from the full series before Downsample, so count, last, min and max do not depend on
    // max_points.
    metrics::Stat st = metrics::Summarize(points);
    nlohmann::ordered_json s{{"name", key.Name},       {"split", key.Split},          {"count", st.Count},
                             {"downsampled", false},   {"last", pointJSON(st.Last)},  {"min", pointJSON(st.Min)},
                             {"max", pointJSON(st.Max)}, {"points", nullptr}};
    if (withPoints) {
      auto [pts, reduced] = metrics::Downsample(points, maxPoints);
      std::string text = "[";
      for (size_t i = 0; i < pts.size(); ++i) {
        if (i > 0) text.push_back(',');
        text += metrics::PointJSON(pts[i]);
      }
      text.push_back(']');
      s["downsampled"] = reduced;
      s["points"] = base::RawJSON(text);
    }
    run["series"].push_back(std::move(s));
  }
  return run;
}

}  // namespace dovrel::dovreld::results
