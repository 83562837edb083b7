// `lab gpu`: the GPU machines that the session (or the work copy) holds, busy or idle, and the
// powered-off machines waiting in the workspace's pool.
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/table.h"
#include "research/internal/dovrelapi/gpu.h"

namespace dovrel::lab {
namespace {

// Asks the service which GPU machines the caller holds and which wait in the pool, and prints the
// answer as aligned text. runGpu checks the command line, gpuMine makes the request and decodes
// the answer, and printGpuMine lays it out with the small helpers here. Failures in gpuMine travel
// back as a status, which runGpu prints to the error stream and turns into exit code 1.
std::string specAmount(const dovrelapi::GpuInstance& m) {
  return fmt::format("{}×{}", m.spec_display.empty() ? m.spec : m.spec_display, std::max<int64_t>(m.gpu_amount, 1));
}

// Runs and calls are named when there are any, as in "在跑 r1、r2，调用中"; the busy flag decides the
// word only when there are neither.
std::string heldBusy(const dovrelapi::GpuHeld& h) {
  std::vector<std::string> findings;
  if (!h.runs.empty()) findings.push_back("在跑 " + base::Join(h.runs, "、"));
  if (h.calls >= 1) findings.emplace_back("调用中");
  if (findings.empty()) return h.busy ? "忙" : "空闲";
  return base::Join(findings, "，");
}

std::string poolOff(base::Time now, const dovrelapi::GpuPoolItem& item) {
  // The pool item's own stop time wins over the instance's; with neither, the text stays a plain
  // "关机".
  std::optional<base::ZonedTime> stopped = item.stopped_at ? item.stopped_at : item.instance.stopped_at;
  std::string out = "关机";
  if (stopped) {
    // Rounds down twice, to hours and then to days: 47 hours give 1 day, 23 give 0. A stop time
    // ahead of this clock gives 0 or less and also reads as under a day.
    const int64_t days = std::chrono::duration_cast<std::chrono::hours>(now - stopped->time).count() / 24;
    out = days <= 0 ? "关机不到 1 天" : fmt::format("关机 {} 天", days);
  }
  const std::string& member = item.instance.last_member_name;
  const std::string& issue = item.instance.last_issue_identifier;
  if (!member.empty() && !issue.empty()) {
    out += fmt::format("（上次 {} 在 {} 用）", member, issue);
  } else if (!member.empty()) {
    out += fmt::format("（上次 {} 用）", member);
  } else if (!issue.empty()) {
    out += fmt::format("（上次在 {} 用）", issue);
  }
  return out;
}

}  // namespace

std::string printGpuMine(base::Time now, const dovrelapi::GpuMine& mine) {
  const std::string subject = mine.holder.starts_with("workcopy:") ? "本工作副本" : "本会话";
  std::string out;
  if (mine.held.empty()) {
    out += subject + "没有持有 GPU 机器。\n";
  } else {
    out += fmt::format("{}持有 {} 台（上限 {}）：\n", subject, mine.held.size(), mine.max_per_holder);
    std::vector<std::vector<std::string>> rows;
    for (const auto& h : mine.held) {
      // Any status other than "running", an empty one included, is shown as not running.
      rows.push_back({h.instance.name, specAmount(h.instance),
                      h.instance.platform_status == "running" ? "开着" : "未在运行", heldBusy(h)});
    }
    out += alignRows(rows, "  ");
  }
  if (!mine.pool.empty()) {
    out += fmt::format("池里关着的 {} 台：\n", mine.pool.size());
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : mine.pool) rows.push_back({p.instance.name, specAmount(p.instance), poolOff(now, p)});
    out += alignRows(rows, "  ");
  }
  return out;
}

namespace {

base::Status gpuMine(const env& e, const opts& o) {
  base::Result<client> c = newClient(e);
  if (!c) return base::Fail(c.error());
  base::Result<std::string> dir = c->cwd();
  if (!dir) return base::Fail(dir.error());
  // Escaping keeps a '&' or space in the directory from breaking the query.
  const std::string query = "cwd=" + base::QueryEscape(*dir) +
                            "&session_id=" + base::QueryEscape(base::TrimSpace(e.getenv("DOVREL_SESSION_ID")));
  base::Result<std::string> answer = c->call("GET", "/dovrel/api/gpu/mine?" + query, nullptr, o);
  if (!answer) return base::Fail(answer.error());
  // With --json the answer is not decoded, so one that doesn't fit GpuMine is no error here.
  if (o.json) return base::Ok();
  base::Result<dovrelapi::GpuMine> mine = decode<dovrelapi::GpuMine>(*answer);
  if (!mine) return base::Fail(mine.error());
  *e.out << printGpuMine(base::Now(), *mine);
  return base::Ok();
}

}  // namespace

int runGpu(const std::vector<std::string>& args, const env& e) {
  base::FlagSet flags("lab gpu");
  reportTo(flags, e);
  opts o;
  flags.BoolVar(&o.json, "json", false, "输出协作服务的原始响应");
  if (base::Status parsed = flags.Parse(args); !parsed) return parseFailure(parsed);
  // Stray words are refused before any request is sent.
  if (!flags.Args().empty()) {
    *e.err << "lab gpu: 多余的参数 " << base::Join(flags.Args(), " ") << '\n';
    return 1;
  }
  base::Status done = gpuMine(e, o);
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab
