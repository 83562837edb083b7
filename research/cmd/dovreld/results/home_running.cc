// The running view: what runs now, with progress, estimate, cost, a small curve and warnings, and
// the sessions whose agent works. The page polls it, so each run's metrics files are followed by a
// tail that reads only what was appended, and an unchanged run costs three stats.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "research/cmd/dovreld/results/home_internal.h"
#include "research/cmd/dovreld/results/summary.h"

namespace dovrel::dovreld::results {

namespace {

// A poll asks for at most 50 runs, so the runs of one poll fit in the cache together; a smaller
// cache would drop and re-read tails at every poll.
constexpr size_t kLooksKept = 64;
constexpr int kCurvePoints = 40;

int64_t nanosOf(base::Time t) { return t.time_since_epoch().count(); }

// The nanoseconds are kept so that two writes within one second can still give different stamps.
base::Time mtimeOf(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Returns the series to draw: the north star when the run has it, else the first choice.
std::optional<std::tuple<std::string, std::string, std::string>> chooseCurve(const metrics::Tail& tail,
                                                                            const std::optional<metricSpec>& metric) {
  std::vector<metrics::Key> keys = tail.Keys();
  if (metric) {
    // Name and split must both match. Only this branch returns a goal; the fallback below leaves
    // it empty.
    for (const metrics::Key& k : keys) {
      if (k.Name == metric->Name && k.Split == metric->Split) return std::make_tuple(k.Name, k.Split, metric->Goal);
    }
  }
  // Past this check choices holds at least one entry, which choices[0] relies on.
  if (keys.empty()) return std::nullopt;
  std::vector<metricSpec> choices;
  for (const metrics::Key& k : keys) choices.push_back({.Name = k.Name, .Split = k.Split});
  sortMetricChoices(choices);
  return std::make_tuple(choices[0].Name, choices[0].Split, std::string());
}

// Builds the look from the tail and the files beside it; the caller must hold the runTail's lock.
// ModTime is left unset for looksCache::get to fill in.
runLook lookOf(metrics::Tail& tail, const std::string& dir, const std::optional<metricSpec>& metric) {
  runLook look;
  base::Status st = tail.Update();
  // A missing file gives an empty look. On another error the points read earlier are still shown,
  // if there are some.
  if (!st && (st.error().Is(base::kNotExist) || tail.Keys().empty())) return look;
  look.HasMetrics = true;
  look.LastStep = tail.LastStep().value_or(0);
  // A total of 0 stands for unknown, and handleRunning then gives no estimate and a fraction of 0.
  if (std::optional<nlohmann::json> params = readParams(dir)) look.Total = metrics::TotalSteps(*params).value_or(0);
  const std::string anomalies = base::Join(dir, "anomalies.jsonl");
  if (base::Result<std::vector<metrics::Anomaly>> a = metrics::ReadAnomalies(anomalies); a && !a->empty()) {
    // Only the first recorded anomaly is shown, but its time is that of the whole file, so it
    // moves when the file is written again.
    look.Dropped = a->front();
    if (base::Result<struct stat> s = base::Stat(anomalies)) look.DroppedAt = mtimeOf(*s);
  }
  if (auto curve = chooseCurve(tail, metric)) {
    auto& [name, split, goal] = *curve;
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["name"] = name;
    c["split"] = split;
    c["goal"] = goal;
    std::optional<metrics::Point> last = tail.Last({name, split});
    c["last"] = last ? last->Value : 0.0;
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    // Each point becomes a two-element array, as in [[10, 0.5], [20, 0.4]].
    for (const metrics::Point& p : tail.Points(name, split)) points.push_back({p.Step, p.Value});
    c["points"] = std::move(points);
    look.Curve = std::move(c);
  }
  return look;
}

}  // namespace

runTail::runTail(const std::string& dir) : tail(base::Join(dir, "metrics.jsonl"), kCurvePoints) {}

// A missing file counts as "|-", so its creation or removal changes the stamp as well: 120 bytes
// of metrics and nothing else give "|120.<nanoseconds>|-|-". The metric is appended because
// another north star needs another curve from the same files.
std::pair<std::string, base::Time> lookStamp(const std::string& dir, const std::optional<metricSpec>& metric) {
  std::string stamp;
  base::Time mtime = base::kZeroTime;
  for (const char* name : {"metrics.jsonl", "params.json", "anomalies.jsonl"}) {
    base::Result<struct stat> st = base::Stat(base::Join(dir, name));
    if (!st) {
      stamp += "|-";
      continue;
    }
    const base::Time t = mtimeOf(*st);
    stamp += fmt::format("|{}.{}", static_cast<int64_t>(st->st_size), nanosOf(t));
    if (std::string_view(name) == "metrics.jsonl") mtime = t;
  }
  if (metric) stamp += "|" + metric->label() + "/" + metric->Goal;
  return {stamp, mtime};
}

// Finds or makes the tail of a run under the cache's lock alone. The shared pointer keeps a tail
// alive for a caller still reading it after another thread dropped it from the map.
std::shared_ptr<runTail> looksCache::entry(const std::string& dir) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = m_.find(dir); it != m_.end()) return it->second;
  if (m_.size() >= kLooksKept) {
    auto oldest = std::min_element(m_.begin(), m_.end(), [](const auto& a, const auto& b) {
      // The times are atomic so that this scan needs no entry's lock and does not wait for a slow
      // read of one run's files.
      return a.second->used.load() < b.second->used.load();
    });
    m_.erase(oldest);
  }
  auto e = std::make_shared<runTail>(dir);
  m_[dir] = e;
  return e;
}

size_t looksCache::size() {
  std::lock_guard<std::mutex> l(mu_);
  return m_.size();
}

runLook looksCache::get(const std::string& dir, const std::optional<metricSpec>& metric, base::Time now) {
  std::shared_ptr<runTail> e = entry(dir);
  // The cache's lock is already released here, so reading one run's files holds up only callers
  // asking for the same run.
  std::lock_guard<std::mutex> l(e->mu);
  e->used.store(nanosOf(now));
  // The stamp is taken before the files are read. Lines appended during the read then change the
  // next stamp and are picked up; a stamp taken afterwards could hide them.
  auto [stamp, mtime] = lookStamp(dir, metric);
  // A new entry has an empty stamp while lookStamp always returns some text, so the first call
  // always reads.
  if (stamp == e->stamp) return e->look;
  if (metric) {
    metrics::Key key{metric->Name, metric->Split};
    // An unset pin differs from every key, so the first metric is always pinned. Without a metric
    // the earlier pin stays.
    if (e->pin != key) {
      e->tail.Pin(key);
      e->pin = key;
    }
  }
  e->look = lookOf(e->tail, dir, metric);
  e->look.ModTime = mtime;
  e->stamp = stamp;
  return e->look;
}

namespace {

// Empty texts and zero numbers are left out of the object, so an anomaly at step 0 carries no
// "step".
nlohmann::ordered_json anomalyJSON(const std::string& kind, base::Time since, const std::string& name,
                                   int64_t step, const std::string& value, int64_t minutes) {
  nlohmann::ordered_json a = nlohmann::ordered_json::object();
  a["kind"] = kind;
  a["since"] = base::FormatRFC3339Nano(since, base::Zone::kUTC);
  if (!name.empty()) a["name"] = name;
  if (step != 0) a["step"] = step;
  if (!value.empty()) a["value"] = value;
  if (minutes != 0) a["minutes"] = minutes;
  return a;
}

}  // namespace

// Answers even when a source fails: the failure is logged and noted under sources, and the other
// parts are still filled in.
base::Result<runningAnswer> homeService::handleRunning(const base::Context& ctx, const caller& c, const noInput&) {
  runningAnswer a{.runs = nlohmann::ordered_json::array(), .sessions = nlohmann::ordered_json::array(),
                  .sources = nlohmann::ordered_json::object()};

  // Runs.
  base::Result<std::vector<dovrelapi::RunIndex>> rows =
      core_->api().ListRunIndex(ctx, {.States = {"starting", "running"}, .Limit = 50});
  if (!rows) {
    log_.Warn("home: run index unreadable", {{"err", rows.error()}});
    a.sources["runs"] = "error";
  } else {
    std::vector<const dovrelapi::RunIndex*> kept;
    std::vector<std::string> keys;
    std::set<std::string> asked;
    bool remote = false;
    for (const dovrelapi::RunIndex& r : *rows) {
      // Smoke runs are left out, and the state is checked again although the request already asks
      // for these two.
      if (r.smoke || (r.state != "starting" && r.state != "running")) continue;
      kept.push_back(&r);
      // The set lets each issue key be looked up once, however many runs share it.
      if (!r.issue_identifier.empty() && asked.insert(r.issue_identifier).second) keys.push_back(r.issue_identifier);
      remote = remote || (r.mode == "remote" && r.instance_id && !r.instance_id->empty());
    }
    std::map<std::string, dovrelapi::IssueRef> issues = lookupIssues(ctx, keys);
    std::map<std::string, double> prices;
    if (remote) {
      // A failure here costs only the prices: the runs are still listed with a null cost, and
      // their source stays "ok".
      if (auto insts = core_->api().ListGpuInstances(ctx, false); !insts) {
        log_.Warn("home: gpu instances unreadable", {{"err", insts.error()}});
      } else {
        // The price arrives in thousandths of a yuan per hour, so 2500 becomes 2.5.
        for (const dovrelapi::GpuInstance& in : *insts) prices[in.id] = static_cast<double>(in.payg_price) / 1000;
      }
    }
    std::map<std::string, std::optional<metricSpec>> stars;
    const base::Time now = core_->now();
    for (const dovrelapi::RunIndex* r : kept) {
      // A run without a start time, or with one ahead of this clock, counts as 0 seconds old
      // rather than negative.
      const int64_t elapsed = base::IsZero(r->started_at.time)
                                  ? 0
                                  : std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                          now - r->started_at.time).count(), 0);
      nlohmann::ordered_json v = nlohmann::ordered_json::object();
      v["run_id"] = r->run_id;
      std::optional<homeIssue> issue;
      if (!r->issue_identifier.empty()) {
        issue = homeIssue{.identifier = r->issue_identifier};
        // When the lookup does not know the issue, the key is still shown, with id and title left
        // empty.
        if (auto f = issues.find(r->issue_identifier); f != issues.end()) {
          issue->id = f->second.id;
          issue->title = f->second.title;
        }
      }
      v["issue"] = issueJSON(issue);
      v["project"] = r->project;
      v["name"] = r->name;
      v["mode"] = r->mode;
      v["state"] = r->state;
      v["started_at"] = base::FormatRFC3339Nano(r->started_at);
      v["elapsed_seconds"] = elapsed;
      // The nulls keep these members present and in a fixed order; ordered_json keeps the place of
      // a member when it is assigned later.
      v["progress"] = nullptr;
      v["eta_seconds"] = nullptr;
      v["cost"] = nullptr;
      v["metric"] = nullptr;
      nlohmann::ordered_json anomalies = nlohmann::ordered_json::array();

      std::optional<metricSpec> star;
      if (r->issue_id && !r->issue_id->empty()) {
        // Runs of one issue share a single lineage request. A failed one is remembered as no
        // metric too, so it is not repeated within this poll.
        auto [it, fresh] = stars.try_emplace(*r->issue_id);
        if (fresh) {
          base::Result<dovrelapi::IssueLineage> l = core_->api().IssueLineageOf(ctx, c.Credential, *r->issue_id, "");
          if (l) {
            const std::optional<dovrelapi::LineageNode>& node = l->node && l->node->kind == "thread" ? l->node : l->thread;
            if (node) it->second = northStar(node->metric_name, node->metric_goal);
          }
        }
        star = it->second;
      }
      runLook look;
      // A folder that runDirUsable refuses is not read; the empty look then leaves progress,
      // metric and the file-based warnings out.
      if (runDirUsable(r->project, r->run_id, r->dir)) look = caches_->looks.get(r->dir, star, now);
      if (look.HasMetrics) {
        nlohmann::ordered_json p = nlohmann::ordered_json::object();
        p["step"] = look.LastStep;
        p["total"] = look.Total;
        double fraction = 0;
        if (look.Total > 0) {
          fraction = std::min(static_cast<double>(look.LastStep) / static_cast<double>(look.Total), 1.0);
          // The estimate assumes the average pace so far: 200 of 1000 steps in 600 s give 600 *
          // 800 / 200 = 2400 s. Step 0 would divide by zero, and a run at or past its total has
          // nothing left to estimate.
          if (look.LastStep > 0 && look.LastStep < look.Total) {
            const double eta = static_cast<double>(elapsed) * static_cast<double>(look.Total - look.LastStep) /
                               static_cast<double>(look.LastStep);
            // Far beyond any run's life; only guards the conversion.
            if (eta < 9e18) v["eta_seconds"] = static_cast<int64_t>(eta);
          }
        }
        p["fraction"] = fraction;
        v["progress"] = std::move(p);
        if (look.Curve) v["metric"] = *look.Curve;
        if (look.Dropped) {
          const metrics::Anomaly& d = *look.Dropped;
          anomalies.push_back(anomalyJSON("nan", look.DroppedAt, d.Split.empty() ? d.Name : d.Split + "/" + d.Name,
                                          d.Step, d.Value, 0));
        }
        // Only a running run can be called silent; one still starting may have written nothing
        // lately.
        if (r->state == "running" && !base::IsZero(look.ModTime)) {
          const base::Duration silence = now - look.ModTime;
          if (silence > stallAfter()) {
            anomalies.push_back(anomalyJSON("silent", look.ModTime, "", 0, "",
                                            std::chrono::duration_cast<std::chrono::minutes>(silence).count()));
          }
        }
      }
      // The index tells only that the run stalled, not since when, so "since" is the time of this
      // poll.
      if (r->stalled) anomalies.push_back(anomalyJSON("heartbeat", now, "", 0, "", 0));
      if (r->mode == "remote" && r->instance_id) {
        // An instance without a known price above zero leaves the cost null instead of showing it
        // as free.
        if (auto p = prices.find(*r->instance_id); p != prices.end() && p->second > 0) {
          // 5400 seconds at 2 yuan an hour make 3 yuan.
          const double yuan = static_cast<double>(elapsed) * p->second / 3600;
          nlohmann::ordered_json cost = nlohmann::ordered_json::object();
          cost["yuan"] = std::isfinite(yuan) ? nlohmann::ordered_json(yuan) : nlohmann::ordered_json(nullptr);
          cost["per_hour_yuan"] = p->second;
          cost["instance"] = r->instance_name;
          v["cost"] = std::move(cost);
        }
      }
      v["anomalies"] = std::move(anomalies);
      a.runs.push_back(std::move(v));
    }
    a.sources["runs"] = "ok";
  }

  // Sessions at work.
  if (!parts_.sessions) {
    a.sources["sessions"] = "off";
  } else {
    std::map<std::string, sessionState> states = parts_.sessions->states();
    base::Result<std::vector<dovrelapi::Session>> sessions = core_->api().ListSessions(ctx, false);
    if (!sessions) {
      log_.Warn("home: sessions unreadable", {{"err", sessions.error()}});
      a.sources["sessions"] = "error";
    } else {
      std::vector<std::pair<base::ZonedTime, nlohmann::ordered_json>> list;
      const std::string& member = c.Caller.user.id;
      for (const dovrelapi::Session& s : *sessions) {
        // The states are looked up by lower-case id, whatever case the platform uses.
        auto st = states.find(base::ToLower(s.id));
        if (st == states.end() || st->second.State != "working") continue;
        // A caller with a user id sees only the sessions they own; without one, all working
        // sessions are listed.
        if (!member.empty() && !base::EqualFold(st->second.OwnerID, member)) continue;
        base::ZonedTime since = base::In(st->second.Since, base::Zone::kLocal);
        if (base::IsZero(st->second.Since) && s.last_active_at) since = *s.last_active_at;
        nlohmann::ordered_json v = nlohmann::ordered_json::object();
        v["id"] = s.id;
        v["issue"] = issueJSON(homeIssue{.id = s.issue_id, .identifier = s.issue_identifier, .title = s.issue_title});
        v["project"] = s.project;
        v["since"] = base::FormatRFC3339Nano(since);
        list.emplace_back(since, std::move(v));
      }
      // Sorting compares instants, not the formatted texts, whose order could differ between zone
      // offsets. The oldest comes first, and ties keep the platform's order.
      std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first.time < y.first.time; });
      for (auto& [_, v] : list) a.sessions.push_back(std::move(v));
      a.sources["sessions"] = "ok";
    }
  }
  a.generated_at = base::FormatRFC3339Nano(core_->now(), base::Zone::kUTC);
  return a;
}

}  // namespace dovrel::dovreld::results
