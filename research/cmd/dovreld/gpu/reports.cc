// Notices about the machine pool in the platform's inbox: the weekly pool report per workspace
// (hourly task, or on demand by an administrator) and the low-balance notice. When a workspace
// last got each kind is kept in gpu-report.json in the GPU state directory, so that a restart
// does not send them again.
#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

namespace {

// Least time between two low-balance notices to the same workspace; a notice exactly 24 hours
// after the last one is sent.
constexpr auto kBalanceNoticeEvery = std::chrono::hours(24);
// Shared by both kinds of notice; the "kind" entry in the details, "weekly" or "balance", tells
// them apart.
constexpr std::string_view kReportType = "dovrel_gpu_report";

// Rounds to two decimals: 80.456 becomes "80.46".
std::string money(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

// The pointer argument only selects the overload and is not read. The record is built once, on
// first use.
const base::Record& recordOf(const poolReport*) {
  static const base::Record r("pool report", {
      {"workspace_id", &poolReport::workspace_id},
      {"title", &poolReport::title},
      {"body", &poolReport::body},
      {"severity", &poolReport::severity},
      {"instances", &poolReport::instances},
      {"stale", &poolReport::stale},
  });
  return r;
}

std::string gpuService::reportStatePath() const { return base::Join({cfg_->StateDir, "gpu-report.json"}); }

// Fails soft: a missing or broken file gives an empty state, and an empty state makes every
// workspace due. The worst outcome of a lost file is therefore a repeated notice, not a missed
// one.
reportState gpuService::loadReportState() const {
  reportState st;
  base::Result<std::string> text = base::ReadRegularFile(reportStatePath());
  if (!text) return st;
  base::Result<nlohmann::json> v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return st;
  // Pairs each JSON key with the map it fills, so both kinds go through the same checks. A section
  // that is missing or not an object leaves its map empty.
  for (auto [key, into] : {std::pair{"weekly", &st.weekly}, std::pair{"balance", &st.balance}}) {
    auto it = v->find(key);
    if (it == v->end() || !it->is_object()) continue;
    for (const auto& [ws, t] : it->items()) {
      if (!t.is_string()) continue;
      // An entry with an unreadable time is skipped, which makes that workspace due again.
      if (base::Result<base::ZonedTime> parsed = base::ParseRFC3339(t.get<std::string>())) (*into)[ws] = parsed->time;
    }
  }
  return st;
}

// Writes both maps and replaces the whole file. A caller must therefore load the state, change it
// and save it under one hold of reportMu_, or it would drop times that another sender recorded.
// After a failed write the next load sees the old times, so notices may go out again.
void gpuService::saveReportState(const reportState& st) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto [key, from] : {std::pair{"weekly", &st.weekly}, std::pair{"balance", &st.balance}}) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [ws, t] : *from) m[ws] = base::FormatRFC3339Nano(base::In(t, base::Zone::kLocal));
    out[key] = std::move(m);
  }
  const std::string path = reportStatePath();
  // A temporary of its own name per write, renamed over the file: readers never see half a file.
  if (base::Status w = base::WriteFileAtomic(path, out.dump(2) + "\n", 0600); !w) {
    log_.Warn("gpu report: cannot write the state file", {{"path", path}, {"err", w.error()}});
  }
}

// Makes one report for each workspace that has at least one ready machine, in the order the
// listing first names them. It sends nothing and leaves the state file alone, so it also serves
// for a preview.
base::Result<std::vector<poolReport>> gpuService::buildReports(const base::Context& ctx) const {
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) return base::Fail(rows.error());
  std::optional<double> balance;
  {
    // The lock covers just the copy. With no balance known yet, the reports leave the balance line
    // out.
    std::lock_guard lock(lmu_);
    balance = lastBalanceV_;
  }
  const base::Time now = core_->now();
  std::vector<std::string> order;
  std::map<std::string, std::vector<dovrelapi::GpuInstance>> groups;
  for (const dovrelapi::GpuInstance& r : *rows) {
    if (r.state != "ready") continue;
    // Lower case makes "OTHER-WS" and "other-ws" one group, and gives the state file a single key
    // per workspace.
    std::string ws = base::ToLower(r.workspace_id);
    // The map sorts by key, so the listing order is kept apart.
    if (!groups.contains(ws)) order.push_back(ws);
    groups[ws].push_back(r);
  }
  std::vector<poolReport> out;
  for (const std::string& ws : order) {
    std::vector<dovrelapi::GpuInstance>& g = groups[ws];
    // Machines of one project must be adjacent for the headings below to appear once each. An
    // empty project sorts first, so machines without a project open the report.
    std::stable_sort(g.begin(), g.end(), [](const auto& a, const auto& b) {
      return std::tie(a.project, a.name) < std::tie(b.project, b.name);
    });
    std::string body;
    std::vector<std::string> stale;
    for (size_t i = 0; i < g.size(); ++i) {
      const dovrelapi::GpuInstance& r = g[i];
      if (i == 0 || r.project != g[i - 1].project) {
        body += fmt::format("\n{}：\n", r.project.empty() ? std::string("（不属于任何项目）") : "项目 " + r.project + " 建的");
      }
      std::string state = "关机";
      if (r.platform_status == "running") {
        state = "开着";
      } else if (const auto& ref = r.stopped_at ? r.stopped_at : r.last_used_at ? r.last_used_at : r.created_at) {
        // Whole days, rounded down, since the best known moment: stopped, else last used, else
        // created. 49 hours give 2 days. With none of the three times the state stays without a
        // day count and the machine is not listed as stale.
        const int64_t days = std::chrono::duration_cast<std::chrono::hours>(now - ref->time).count() / 24;
        state = fmt::format("关机 {} 天", days);
        // Reaching the limit is enough: with StaleDays at 10, a machine off for 240 hours is
        // listed.
        if (days >= cfg_->StaleDays) stale.push_back(r.name);
      }
      body += fmt::format("- {} · {}×{} · {}", r.name, r.spec_display.empty() ? r.spec : r.spec_display, r.gpu_amount,
                          state);
      if (!r.last_member_name.empty()) {
        body += " · 上次 " + r.last_member_name;
        if (!r.last_issue_identifier.empty()) body += " 在 " + r.last_issue_identifier;
        body += " 用";
      }
      body += "\n";
    }
    if (!stale.empty()) {
      body += fmt::format("\n关机超过 {} 天的机器（不再需要就释放；平台对长期关机的实例也会自动释放）：\n", cfg_->StaleDays);
      for (const std::string& name : stale) body += "- ops gpu release " + name + "\n";
    }
    std::string severity = stale.empty() ? "info" : "attention";
    // A low balance raises the severity even when no machine is stale; a sufficient one leaves it
    // as it was.
    if (balance) {
      body += "\nAutoDL 余额：¥" + money(*balance);
      if (*balance < cfg_->BalanceWarn) {
        body += fmt::format("（低于 ¥{:.0f}，请充值）", cfg_->BalanceWarn);
        severity = "attention";
      }
      body += "\n";
    }
    // The first heading starts with a line break, which is trimmed off the body here.
    out.push_back({.workspace_id = ws,
                   .title = fmt::format("GPU 机器池周报：{} 台，其中 {} 台关机超过 {} 天", g.size(), stale.size(),
                                        cfg_->StaleDays),
                   .body = std::string(base::TrimLeft(body, "\n")),
                   .severity = std::move(severity),
                   .instances = static_cast<int64_t>(g.size()),
                   .stale = static_cast<int64_t>(stale.size())});
  }
  return out;
}

// Does not record the sending; the callers set the workspace's time after success.
base::Status gpuService::sendReport(const base::Context& ctx, const poolReport& r) const {
  dovrelapi::InboxRequest req{
      .workspace_id = r.workspace_id,
      .type = std::string(kReportType),
      .severity = r.severity,
      .title = r.title,
      .body = r.body,
      .details = {{"kind", "weekly"}, {"instances", r.instances}, {"stale", r.stale}, {"stale_days", cfg_->StaleDays}}};
  base::Result<int64_t> items = core_->api().CreateInbox(ctx, req);
  if (!items) return base::Fail(items.error());
  log_.Info("gpu report sent",
            {{"workspace", r.workspace_id}, {"instances", r.instances}, {"stale", r.stale}, {"items", *items}});
  return base::Ok();
}

// One pass of the periodic task. The listing is done before the lock is taken, so a slow listing
// does not hold up the other senders.
void gpuService::reportOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  base::Result<std::vector<poolReport>> reports = buildReports(ctx);
  if (!reports) {
    log_.Warn("gpu report: cannot list instances", {{"err", reports.error()}});
    return;
  }
  // Load, send and save stay under one lock, so that an on-demand report or a balance notice
  // cannot work from the same old state and overwrite the times saved here.
  std::lock_guard lock(reportMu_);
  reportState st = loadReportState();
  const base::Time now = core_->now();
  bool sent = false;
  for (const poolReport& r : *reports) {
    // A workspace without an entry is due at once, and so is one whose last report is exactly
    // ReportInterval old.
    if (auto it = st.weekly.find(r.workspace_id); it != st.weekly.end() && now - it->second < cfg_->ReportInterval) continue;
    if (base::Status s = sendReport(ctx, r); !s) {
      log_.Warn("gpu report: cannot send", {{"workspace", r.workspace_id}, {"err", s.error()}});
      // One failure does not stop the other workspaces. No time is recorded for this one, so the
      // next pass tries it again.
      continue;
    }
    st.weekly[r.workspace_id] = now;
    sent = true;
  }
  if (sent) saveReportState(st);
}

// Without send this is a preview. With send the interval is not checked, but the times are
// recorded in the same weekly map, so the next periodic report is counted from this one.
base::Result<reportAnswer> gpuService::handleReport(const base::Context& ctx, const caller&, const reportIn& in) {
  base::Result<std::vector<poolReport>> reports = buildReports(ctx);
  if (!reports) return base::Fail(serverError(reports.error()));
  if (in.send) {
    std::lock_guard lock(reportMu_);
    reportState st = loadReportState();
    for (const poolReport& r : *reports) {
      if (base::Status s = sendReport(ctx, r); !s) return base::Fail(serverError(s.error()));
      st.weekly[r.workspace_id] = core_->now();
    }
    saveReportState(st);
  }
  reportAnswer a{.reports = nlohmann::ordered_json::array(), .sent = in.send, .stale_days = cfg_->StaleDays};
  for (const poolReport& r : *reports) a.reports.push_back(base::WriteRecord(r));
  return a;
}

// Does not compare the balance with BalanceWarn itself: the caller has to call it only when the
// balance is below the line, because the text says so.
void gpuService::balanceNotice(const base::Context& ctx, double balance) {
  base::Result<std::vector<dovrelapi::GpuInstance>> rows = core_->api().ListGpuInstances(ctx, false);
  if (!rows) {
    log_.Warn("gpu balance notice: cannot list instances", {{"err", rows.error()}});
    return;
  }
  std::lock_guard lock(reportMu_);
  reportState st = loadReportState();
  const base::Time now = core_->now();
  std::set<std::string> seen;
  bool sent = false;
  for (const dovrelapi::GpuInstance& r : *rows) {
    std::string ws = base::ToLower(r.workspace_id);
    // The state is tested before the insert, so a machine that is not ready does not use up its
    // workspace's turn. The first ready machine decides, and further ones are skipped.
    if (r.state != "ready" || !seen.insert(ws).second) continue;
    if (auto it = st.balance.find(ws); it != st.balance.end() && now - it->second < kBalanceNoticeEvery) continue;
    dovrelapi::InboxRequest req{
        .workspace_id = ws,
        .type = std::string(kReportType),
        .severity = "attention",
        .title = "AutoDL 余额不足：¥" + money(balance),
        .body = fmt::format("AutoDL 账号余额 ¥{}，低于提醒线 ¥{:.0f}。余额用完后实例无法开机或新建，请尽快充值。",
                            money(balance), cfg_->BalanceWarn),
        .details = {{"kind", "balance"}, {"balance", balance}, {"warn_below", cfg_->BalanceWarn}}};
    if (base::Result<int64_t> items = core_->api().CreateInbox(ctx, req); !items) {
      log_.Warn("gpu balance notice: cannot send", {{"workspace", ws}, {"err", items.error()}});
      continue;
    }
    // Recorded only after the notice was accepted, so a failed one is tried again at the next
    // call.
    st.balance[ws] = now;
    sent = true;
  }
  if (sent) saveReportState(st);
}

}  // namespace dovrel::dovreld::gpu
