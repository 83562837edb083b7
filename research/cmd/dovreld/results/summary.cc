/*
 * Compares the experiments of one thread: it picks a run for each, reads its metrics and
 * parameters, and works out values and differences. Summary drives the work: it checks the query,
 * fetches the thread from the lineage source and has fillRow choose a run per experiment with
 * ChosenRun. Without a metric from the query or the thread, the table's metric is known only after
 * the runs are read, so a row may then switch to an older run. Differences need the values of all
 * rows, and splitParams needs the final runs, so both come last.
 */
#include "research/cmd/dovreld/results/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace dovrel::dovreld::results {

namespace {

// Returns whether the json value of a double is finite; non-finite numbers are written as null.
nlohmann::ordered_json num(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

nlohmann::ordered_json issueJSON(const summaryIssue& i) {
  return {{"id", i.id}, {"identifier", i.identifier}, {"title", i.title}};
}

nlohmann::ordered_json specJSON(const metricSpec& m) {
  return {{"name", m.Name}, {"split", m.Split}, {"goal", m.Goal}};
}

// A lower rank sorts first. The comparison is exact, so "Val" ranks with train and the empty split
// at 2.
int splitRank(const std::string& split) {
  if (split == "val" || split == "valid" || split == "validation") return 0;
  if (split == "test") return 1;
  return 2;
}

}  // namespace

// Case and outer blanks do not matter: " MIN " gives min.
base::Result<std::string> normGoal(const std::string& text) {
  std::string g = base::ToLower(base::TrimSpace(text));
  if (g.empty()) return std::string("max");
  if (g == "max" || g == "min") return g;
  return base::Fail(apiErr(400, "invalid_request", "goal 只能是 max 或 min。"));
}

// Cuts at the first slash only: "val/top/1" gives split val and name top/1, "/acc" gives an empty
// split and name acc, and "val/" fails because no name is left.
base::Result<std::optional<metricSpec>> parseMetricSpec(const std::string& text, const std::string& goal) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::optional<metricSpec>();
  metricSpec m{.Goal = goal};
  if (size_t slash = t.find('/'); slash != std::string_view::npos) {
    m.Split = std::string(t.substr(0, slash));
    m.Name = std::string(t.substr(slash + 1));
  } else {
    m.Name = std::string(t);
  }
  if (m.Name.empty()) {
    return base::Fail(apiErr(400, "invalid_request", "metric 的写法是 分组/指标名（如 val/acc）或只写指标名。"));
  }
  return std::optional<metricSpec>(std::move(m));
}

// More lenient than the query's own parsing: an unknown goal becomes max and a malformed metric
// becomes none, so bad text on the thread's issue does not fail the summary.
std::optional<metricSpec> northStar(const std::string& metric, const std::string& goal) {
  std::string g = normGoal(goal).value_or("max");
  base::Result<std::optional<metricSpec>> m = parseMetricSpec(metric, g);
  if (!m) return std::nullopt;
  return *m;
}

void sortMetricChoices(std::vector<metricSpec>& list) {
  std::stable_sort(list.begin(), list.end(), [](const metricSpec& a, const metricSpec& b) {
    int ra = splitRank(a.Split), rb = splitRank(b.Split);
    if (ra != rb) return ra < rb;
    return a.label() < b.label();
  });
}

// Turns a lineage answer into a thread with its experiments; a lineage of any other kind, or one
// without its node, gives 422.
base::Result<lineageThread> threadOf(const dovrelapi::IssueLineage& l, const std::string& ref) {
  if (l.kind != "thread" || !l.node) return base::Fail(apiErr(422, "not_thread", "{} 不是一条线。", ref));
  const dovrelapi::LineageNode& node = *l.node;
  lineageThread t{.ID = node.issue_id, .Identifier = node.identifier, .Title = node.title};
  t.NorthStar = northStar(node.metric_name, node.metric_goal);
  // Covers all experiments of the lineage, before the thread filter below, so a source that
  // belongs to another thread still gets its identifier.
  std::map<std::string, std::string> keyOf;
  for (const dovrelapi::LineageNode& e : l.experiments) keyOf[e.issue_id] = e.identifier;
  std::map<std::string, std::string> derived;
  for (const dovrelapi::LineageEdge& e : l.edges) {
    if (e.kind != "derived_from") continue;
    auto it = keyOf.find(e.to_issue);
    // The edge runs from the derived experiment to its source. With several such edges the last
    // one wins, and a source outside the list leaves an empty identifier.
    derived[e.from_issue] = it == keyOf.end() ? "" : it->second;
  }
  for (const dovrelapi::LineageNode& e : l.experiments) {
    if (!e.thread_issue_id || e.thread_issue_id->empty() || !base::EqualFold(*e.thread_issue_id, node.issue_id)) {
      continue;
    }
    auto d = derived.find(e.issue_id);
    t.Experiments.push_back(lineageExp{.ID = e.issue_id,
                                       .Identifier = e.identifier,
                                       .Title = e.title,
                                       .Slug = e.slug,
                                       .State = e.state,
                                       .DerivedFrom = d == derived.end() ? "" : d->second});
  }
  return t;
}

namespace {

// Sets everything in the row that depends on the chosen run. Summary may call it a second time
// with an older run, so the note is cleared first; the later test must look at row.file, since
// file has been moved from.
void useRun(summaryRow& row, const ExperimentRun& run, std::optional<metrics::File> file,
            const std::optional<base::Error>& err) {
  row.params = run.Params();
  row.run_id = run.RunID;
  row.file = std::move(file);
  row.note.clear();
  if (err) {
    row.note = "metrics.jsonl 读不出来";
  } else if (!row.file) {
    row.note = "这次运行没有 metrics.jsonl";
  }
}

// A series that exists but holds no points counts as missing, the same rule ChosenRun uses.
bool hasPoints(const std::optional<metrics::File>& f, const metrics::Key& key) {
  if (!f) return false;
  auto it = f->Series.find(key);
  return it != f->Series.end() && !it->second.empty();
}

// Splits the parameters into those all rows with params share and those that differ. Values are
// compared by their compact JSON, so 1 and 1.0 are equal, as are objects with equal members.
void splitParams(summaryResult& out) {
  // These pointers lead into out.rows, which must not grow or shrink while they are in use. Rows
  // without parameters take no part in the comparison.
  std::vector<const nlohmann::json*> taken;
  for (const summaryRow& r : out.rows) {
    if (r.params) taken.push_back(&*r.params);
  }
  if (taken.empty()) return;
  std::vector<std::string> keys;
  for (const nlohmann::json* p : taken) {
    for (const auto& [k, _] : p->items()) keys.push_back(k);
  }
  // Sorting first brings equal names together, which unique needs, and gives the changed columns a
  // fixed order.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::string& k : keys) {
    auto enc = [&](const nlohmann::json* p) -> std::string {
      auto it = p->find(k);
      if (it == p->end()) return std::string(1, '\0');  // no JSON text equals it
      return base::MarshalJSON(*it).value_or(std::string(1, '\1'));
    };
    // Every row is compared with the first. With {"lr":0.1,"seed":1} and {"lr":0.1}, lr is shared,
    // while seed is changed because the second row yields the marker for an absent key.
    const std::string first = enc(taken.front());
    bool same = true;
    for (const nlohmann::json* p : taken) same = same && enc(p) == first;
    if (same) {
      out.same_params[k] = taken.front()->at(k);
    } else {
      out.changed_params.push_back(k);
    }
  }
}

}  // namespace

// A failure here ends up in the row's note instead of failing the summary, so one unreadable
// experiment does not hide the others.
void resultsService::fillRow(const base::Context& ctx, const caller& c, summaryRow& row,
                             const std::optional<metrics::Key>& key) const {
  const std::string ref = row.issue.id.empty() ? row.issue.identifier : row.issue.id;
  base::Result<std::vector<ExperimentRun>> runs = ExperimentRuns(ctx, c, ref);
  if (!runs) {
    const apiError* ae = runs.error().As<apiError>();
    row.note = ae ? ae->Message : "读取运行失败";
    return;
  }
  row.runList = std::move(*runs);
  // Counts over the whole list, so the number can exceed the 20 runs ChosenRun looks at.
  row.runs = std::count_if(row.runList.begin(), row.runList.end(),
                           [](const ExperimentRun& r) { return r.Succeeded && !r.Smoke; });
  chosenRun pick = ChosenRun(ctx, row.runList, key);
  if (!pick.run) {
    row.note = "还没有成功的运行";
    return;
  }
  useRun(row, *pick.run, std::move(pick.file), pick.err);
}

base::Result<summaryResult> resultsService::Summary(const base::Context& ctx, const caller& c,
                                                    const summaryRequest& q) const {
  const std::string ref(base::TrimSpace(q.Thread));
  if (!validIssueRef(ref)) {
    return base::Fail(apiErr(400, "invalid_request", "thread 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  base::Result<std::string> goal = normGoal(q.Goal);
  if (!goal) return base::Fail(goal.error());
  // normGoal turns a blank goal into max, so whether one was given has to be remembered
  // separately; otherwise the default would overwrite a thread's min below.
  const bool goalGiven = !base::TrimSpace(q.Goal).empty();
  base::Result<std::optional<metricSpec>> spec = parseMetricSpec(q.Metric, *goal);
  if (!spec) return base::Fail(spec.error());
  base::Result<lineageThread> thread = lineage_->Thread(ctx, c.Credential, ref);
  if (!thread) return base::Fail(thread.error());

  summaryResult out;
  out.thread = {thread->ID, thread->Identifier, thread->Title};
  out.generated_at = base::FormatRFC3339(core_->now(), base::Zone::kLocal);
  // Steers fillRow towards runs that hold the wanted metric. Left empty when neither the query nor
  // the thread names one, and then the newest successful run is taken.
  std::optional<metrics::Key> preferred;
  if (*spec) {
    preferred = metrics::Key{(*spec)->Name, (*spec)->Split};
  } else if (thread->NorthStar) {
    preferred = metrics::Key{thread->NorthStar->Name, thread->NorthStar->Split};
  }
  for (const lineageExp& e : thread->Experiments) {
    // Abandoned experiments stay out even when All is set; All only lets in the other states. Both
    // kinds of omission are counted in hidden.
    if (e.State == "abandoned" || (!q.All && e.State != "finalized")) {
      ++out.hidden;
      continue;
    }
    summaryRow row{.issue = {e.ID, e.Identifier, e.Title}, .slug = e.Slug, .state = e.State,
                   .derived_from = e.DerivedFrom};
    fillRow(ctx, c, row, preferred);
    out.rows.push_back(std::move(row));
  }

  for (const summaryRow& r : out.rows) {
    if (!r.file) continue;
    for (const metrics::Key& k : r.file->Keys()) {
      bool seen = std::any_of(out.available_metrics.begin(), out.available_metrics.end(),
                              [&](const metricSpec& m) { return m.Name == k.Name && m.Split == k.Split; });
      if (!seen) out.available_metrics.push_back({k.Name, k.Split, ""});
    }
  }
  sortMetricChoices(out.available_metrics);

  // The query's metric wins, then the thread's, then the first available choice in the order just
  // sorted. A goal in the query also overrides the thread's goal when the metric itself comes from
  // the thread.
  if (*spec) {
    out.metric = **spec;
    out.source = "query";
  } else if (thread->NorthStar) {
    out.metric = *thread->NorthStar;
    if (goalGiven || out.metric.Goal.empty()) out.metric.Goal = *goal;
    out.source = "thread";
  } else if (!out.available_metrics.empty()) {
    out.metric = out.available_metrics.front();
    out.metric.Goal = *goal;
    out.source = "first";
  } else {
    out.metric = {"", "", *goal};
    out.source = "none";
  }

  const metrics::Key key{out.metric.Name, out.metric.Split};
  std::map<std::string, size_t> byKey;
  for (size_t i = 0; i < out.rows.size(); ++i) {
    summaryRow& row = out.rows[i];
    // emplace keeps the first row if an identifier occurs twice.
    byKey.emplace(row.issue.identifier, i);
    if (out.source == "first" && !out.metric.Name.empty() && !hasPoints(row.file, key)) {
      // The table's metric was only known after the runs were chosen: an older run may hold it.
      auto at = std::find_if(row.runList.begin(), row.runList.end(),
                             [&](const ExperimentRun& r) { return r.RunID == row.run_id; });
      if (at != row.runList.end()) {
        // Only the runs after the chosen one are searched, since those before it are newer.
        chosenRun older = ChosenRun(ctx, std::vector<ExperimentRun>(at + 1, row.runList.end()), key);
        // ChosenRun falls back to a run without the key when it finds none with it, so the points
        // are checked again before the row is switched; otherwise the row keeps its newer run.
        if (older.run && !older.err && hasPoints(older.file, key)) useRun(row, *older.run, std::move(older.file), {});
      }
    }
    if (hasPoints(row.file, key)) {
      metrics::Stat st = metrics::Summarize(row.file->Series.at(key));
      metrics::Point best = metrics::Best(st, out.metric.Goal);
      row.value = best.Value;
      row.value_step = best.Step;
      row.last = st.Last.Value;
    }
  }
  // A second pass, because a parent may stand after its child in the rows. A parent that was
  // hidden is not in byKey, so its child gets no difference.
  for (summaryRow& row : out.rows) {
    auto parent = byKey.find(row.derived_from);
    if (row.derived_from.empty() || parent == byKey.end()) continue;
    const summaryRow& p = out.rows[parent->second];
    // Child minus parent, whatever the goal: 0.75 against 0.5 gives 0.25, and under min a negative
    // difference is the improvement.
    if (row.value && p.value) row.delta = *row.value - *p.value;
  }
  splitParams(out);
  return out;
}

// Parameters pass through text to get from json to ordered_json; a row without them, or without a
// step, writes null so that each row has the same members.
nlohmann::ordered_json summaryResult::toJSON() const {
  nlohmann::ordered_json m = specJSON(metric);
  m["source"] = source;
  nlohmann::ordered_json avail = nlohmann::ordered_json::array();
  for (const metricSpec& s : available_metrics) avail.push_back(specJSON(s));
  nlohmann::ordered_json rs = nlohmann::ordered_json::array();
  for (const summaryRow& r : rows) {
    rs.push_back({{"issue", issueJSON(r.issue)},
                  {"slug", r.slug},
                  {"state", r.state},
                  {"derived_from", r.derived_from},
                  {"run_id", r.run_id},
                  {"runs", r.runs},
                  {"value", num(r.value)},
                  {"value_step", r.value_step ? nlohmann::ordered_json(*r.value_step) : nullptr},
                  {"last", num(r.last)},
                  {"delta", num(r.delta)},
                  {"params", r.params ? nlohmann::ordered_json::parse(r.params->dump()) : nullptr},
                  {"note", r.note}});
  }
  return {{"thread", issueJSON(thread)},
          {"lineage", lineage},
          {"metric", m},
          {"available_metrics", avail},
          {"rows", rs},
          {"changed_params", changed_params},
          {"same_params", nlohmann::ordered_json::parse(same_params.dump())},
          {"hidden", hidden},
          {"generated_at", generated_at}};
}

}  // namespace dovrel::dovreld::results
