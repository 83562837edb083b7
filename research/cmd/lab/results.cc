// `lab results`: write the Python metrics module into the repository, show the series that runs
// recorded, and print a thread's summary table.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/embed.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lineage.h"

namespace dovrel::lab {

// Files built into the program. metricsModule() finds the Python module here by path and hands out
// a view of its data without copying, so the data must outlive every use of that view.
std::span<const base::EmbeddedFile> embedded();

// The value stays JSON so that a point absent from the answer can be told from a real one: it is
// then null at step 0, and num() prints it as 0.
struct seriesPoint {
  int64_t step = 0;
  nlohmann::ordered_json value;  // a number
};
struct seriesSum {
  std::string name;
  std::string split;
  int64_t count = 0;
  seriesPoint last, min, max;
};
// One run's part of the answer. The flags are read in order: without found nothing else counts,
// and without has_metrics the row counts, params and series are not printed.
struct runMetrics {
  std::string run_id;
  bool found = false;
  bool has_metrics = false;
  int64_t total_rows = 0;
  int64_t invalid_rows = 0;
  nlohmann::ordered_json params;
  std::vector<seriesSum> series;
};
struct metricsAnswer {
  std::vector<runMetrics> runs;
};

// The pointer parameter is unnamed and only selects the overload for a type, so no object is
// needed. The static record is built on the first call and shared afterwards. A field added to one
// of these structs also needs its entry here, under the key the service uses.
const base::Record& recordOf(const seriesPoint*) {
  static const base::Record r("point", {{"step", &seriesPoint::step}, {"value", &seriesPoint::value}});
  return r;
}
const base::Record& recordOf(const seriesSum*) {
  using T = seriesSum;
  static const base::Record r("series", {{"name", &T::name}, {"split", &T::split}, {"count", &T::count},
                                         {"last", &T::last}, {"min", &T::min}, {"max", &T::max}});
  return r;
}
const base::Record& recordOf(const runMetrics*) {
  using T = runMetrics;
  static const base::Record r("run metrics", {{"run_id", &T::run_id}, {"found", &T::found},
                                              {"has_metrics", &T::has_metrics}, {"total_rows", &T::total_rows},
                                              {"invalid_rows", &T::invalid_rows}, {"params", &T::params},
                                              {"series", &T::series}});
  return r;
}
const base::Record& recordOf(const metricsAnswer*) {
  static const base::Record r("metrics answer", {{"runs", &metricsAnswer::runs}});
  return r;
}

namespace {

// Gives an empty view when no embedded file has this path. The name must match the file name that
// writeLogger() writes, since training code imports the module by it.
std::string_view metricsModule() {
  for (const base::EmbeddedFile& f : embedded()) {
    if (f.path == "lumbrant_metrics.py") return f.data;
  }
  return {};
}

// Five significant digits, so 0.123456 prints as 0.12346 and 1234567 as 1.2346e+06. Anything that
// is not a number prints as 0.
std::string num(const nlohmann::ordered_json& x) { return fmt::format("{:.5g}", x.is_number() ? x.get<double>() : 0.0); }

// A parameter's value in its default text form: numbers in the shortest general form (1e+06),
// strings unquoted.
std::string paramText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    // Integers go through double as well, which is why a JSON 1000000 comes out as 1e+06 and not
    // with all its digits.
    const double d = v.get<double>();
    // Six significant digits are tried first. For 1234567 that gives 1.23457e+06, which reads back
    // as another number, so the loop raises the precision to 7 and gets 1234567. Seventeen digits
    // are enough for any double, which bounds the loop.
    std::string s = fmt::format("{:g}", d);
    // The shortest form that reads back the same number.
    for (int prec = 6; std::stod(s) != d && prec <= 17; ++prec) s = fmt::format("{:.{}g}", d, prec);
    return s;
  }
  if (v.is_null()) return "<nil>";
  // Arrays and objects are shown as JSON text, or as nothing if they can't be marshalled.
  return base::MarshalJSON(v).value_or("");
}

const std::string& resultsUsage() {
  static const std::string text =
      "用法：\n"
      "  lab results logger [--dir 目录] [--force]\n"
      "      把 Python 指标文件 lumbrant_metrics.py 写进代码仓库（默认仓库根目录），随代码提交\n"
      "  lab results metrics [--issue DEV-12] <运行编号>…\n"
      "      这些运行记录的指标：每个序列的点数、最后值、最大和最小；\n"
      "      不给 --issue 时指当前工作副本的运行\n"
      "  lab results summary --thread <线名或 issue> [--project 项目] [--metric 分组/指标] [--goal max|min] [--all] [--csv]\n"
      "      线的汇总表（Markdown，可直接贴进 conclusion.md 或论文草稿）；\n"
      "      --all 连没有定稿的实验也列出，--csv 输出 CSV\n";
  return text;
}

// Walks up from d to the nearest directory holding .git: from /repo/src/deep it gives /repo. Only
// the existence of .git is checked, so a worktree, where .git is a file, counts too. With no
// repository above, d itself comes back.
std::string gitTop(const std::string& d) {
  for (std::string dir = d;; dir = base::Dir(dir)) {
    if (base::Stat(base::Join(dir, ".git"))) return dir;
    // Tested after the .git check, so that the topmost directory is looked at too. A relative path
    // ends at "." or at the empty string instead of "/".
    if (dir == "/" || dir == "." || dir.empty()) return d;
  }
}

// Puts the module into dir exactly as given, or, when dir is empty, into the root that gitTop()
// finds from the working directory. Failures are returned, and runResults() prints them.
base::Status writeLogger(const env& e, bool force, std::string dir) {
  if (dir.empty()) {
    base::Result<std::string> wd = e.getwd();
    if (!wd) return base::Fail("无法确定当前目录：" + wd.error().message());
    dir = gitTop(*wd);
  }
  const std::string path = base::Join(dir, "lumbrant_metrics.py");
  const std::string_view module = metricsModule();
  base::Result<std::string> old = base::ReadRegularFile(path);
  if (old) {
    // Identical content is a success without a write, with or without --force, so the command can
    // be repeated freely.
    if (*old == module) {
      *e.out << path << " 已是最新。\n";
      return base::Ok();
    }
    if (!force) return base::Fail(path + " 已存在且内容不同（可能是旧版或改过）；要覆盖加 --force。");
  } else if (!old.error().Is(base::kNotExist)) {
    // Only a file that doesn't exist leads on to the write. Any other read error ends here, and
    // --force does not override it.
    return base::Fail("读取 " + path + " 失败：" + old.error().message());
  }
  // O_TRUNC empties an existing file and rewrites it in place, so it keeps its mode; 0644 applies
  // only to a newly created one.
  base::Result<base::UniqueFd> fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A failed open and a failed write are folded into one status, so both are reported by the same
  // message below.
  base::Status wrote = fd ? base::WriteAll(fd->get(), module) : base::Status(base::Fail(fd.error()));
  if (!wrote) return base::Fail("写 " + path + " 失败：" + wrote.error().message());
  *e.out << "已写入 " << path << "。训练代码里：\n\n"
         << "    from lumbrant_metrics import Run\n"
         << "    run = Run()\n"
         << "    run.params(lr=..., batch_size=...)        # 超参，汇总表的参数列从这里来\n"
         << "    run.log(step, split=\"train\", loss=loss)   # 每次记一个或多个指标\n"
         << "    run.log(step, split=\"val\", loss=v, acc=a)\n\n"
         << "用 lab run 启动时写到运行目录的 metrics.jsonl 和 params.json；直接运行脚本时不写。记得把这个文件提交进仓库。\n";
  return base::Ok();
}

// Builds the whole text before anything is printed. Runs keep the order of the answer, with a
// blank line between them, and a run without data gets one line saying why instead of ending the
// listing.
std::string printResultsRuns(const std::vector<runMetrics>& runs) {
  std::string out;
  for (size_t i = 0; i < runs.size(); ++i) {
    const runMetrics& r = runs[i];
    if (i > 0) out += "\n";
    if (!r.found) {
      out += r.run_id + "：找不到这次运行。\n";
      continue;
    }
    if (!r.has_metrics) {
      out += r.run_id + "：没有 metrics.jsonl（训练代码要用 lumbrant_metrics 记录，见 lab results logger）。\n";
      continue;
    }
    out += fmt::format("{}：{} 行", r.run_id, r.total_rows);
    if (r.invalid_rows > 0) out += fmt::format("（其中 {} 行无效，已跳过）", r.invalid_rows);
    out += "\n";
    for (const seriesSum& s : r.series) {
      // Series are labelled split/name, such as train/loss; one recorded without a split shows its
      // bare name.
      const std::string name = s.split.empty() ? s.name : s.split + "/" + s.name;
      out += fmt::format("  {} {:5d} 点  最后 {}（第 {} 步）  最大 {}（第 {} 步）  最小 {}（第 {} 步）\n", padRight(name, 24),
                         s.count, num(s.last.value), s.last.step, num(s.max.value), s.max.step, num(s.min.value),
                         s.min.step);
    }
    // The JSON object keeps the order of the answer, so the pairs go through a std::map to be
    // listed by key: lr, name, amp becomes amp, lr, name.
    if (r.params.is_object() && !r.params.empty()) {
      std::map<std::string, std::string> sorted;
      for (auto& [k, v] : r.params.items()) sorted[k] = paramText(v);
      std::vector<std::string> pairs;
      for (auto& [k, v] : sorted) pairs.push_back(k + "=" + v);
      out += "  参数：" + base::Join(pairs, " ") + "\n";
    }
  }
  return out;
}

}  // namespace

int runResults(const std::vector<std::string>& args, const env& e) {
  // Usage goes to the error stream in both cases, but only an explicit request for help counts as
  // success; a bare `lab results` exits with 1.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    *e.err << resultsUsage();
    return args.empty() ? 1 : 0;
  }
  // The name is checked before any flag is defined, so the last else branch below can only mean
  // summary.
  const std::string& sub = args[0];
  if (sub != "logger" && sub != "metrics" && sub != "summary") {
    *e.err << "lab results: 没有 " << base::Quote(sub) << " 这个子命令\n\n" << resultsUsage();
    return 1;
  }
  base::FlagSet flags("lab results " + sub);
  flags.SetOutput(e.err);
  // The lambda copies the stream pointer instead of holding a reference to e.
  flags.SetUsage([err = e.err] { *err << resultsUsage(); });
  std::string dir, thread, project, metric, goal;
  bool force = false, all = false, csv = false;
  opts o;
  if (sub == "logger") {
    flags.StringVar(&dir, "dir", "", "写到哪个目录（默认当前仓库的根目录）");
    flags.BoolVar(&force, "force", false, "覆盖内容不同的已有文件");
  } else {
    flags.BoolVar(&o.json, "json", false, "输出协作服务的原始响应");
  }
  if (sub == "metrics") flags.StringVar(&o.issue, "issue", "", "issue 的 id 或编号");
  if (sub == "summary") {
    flags.StringVar(&thread, "thread", "", "线（线名，或 issue 的 id 或编号）");
    flags.StringVar(&project, "project", "", "项目（按线名找线时；默认当前目录所在的项目）");
    flags.StringVar(&metric, "metric", "", "北极星指标，如 val/acc");
    flags.StringVar(&goal, "goal", "", "max 或 min");
    flags.BoolVar(&all, "all", false, "也列出没有定稿的实验");
    flags.BoolVar(&csv, "csv", false, "输出 CSV");
  }
  // Parsing skips the subcommand's name and stops at the first argument that isn't a flag. In
  // `metrics r1 --issue DEV-12` all three words are therefore taken as run ids; flags have to come
  // first.
  if (base::Status parsed = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !parsed) {
    return parseFailure(parsed);
  }
  const std::vector<std::string>& rest = flags.Args();
  // Failures stored here reach the shared "lab: " line at the end. Usage mistakes print their own
  // text and return at once.
  base::Status done = base::Ok();
  if (sub == "logger") {
    if (!rest.empty()) {
      *e.err << "lab results logger: 多余的参数 " << base::Join(rest, " ") << '\n';
      return 1;
    }
    done = writeLogger(e, force, dir);
  } else if (sub == "metrics") {
    if (rest.empty()) {
      *e.err << "用法：lab results metrics [--issue DEV-12] <运行编号>…\n";
      return 1;
    }
    base::Result<client> c = newClient(e);
    // One result carries the scope or the first error: the client's failure if there is one, else
    // the working directory, else the given issue.
    base::Result<std::string> where = !c ? base::Result<std::string>(base::Fail(c.error()))
                                      : o.issue.empty() ? c->cwd()
                                                        : base::Result<std::string>(o.issue);
    if (!where) {
      done = base::Fail(where.error());
    } else {
      // Keys in sorted order: cwd or issue, points, then run.
      std::string query = (o.issue.empty() ? "cwd=" : "issue=") + base::QueryEscape(*where) + "&points=0";
      for (const std::string& id : rest) query += "&run=" + base::QueryEscape(id);
      // With --json the answer is not decoded or printed as a table here.
      base::Result<std::string> answer = c->call("GET", "/dovrel/api/results/metrics?" + query, nullptr, o);
      if (!answer) {
        done = base::Fail(answer.error());
      } else if (!o.json) {
        base::Result<metricsAnswer> got = decode<metricsAnswer>(*answer);
        if (got) *e.out << printResultsRuns(got->runs);
        done = got ? base::Ok() : base::Status(base::Fail(got.error()));
      }
    }
  } else {
    if (!rest.empty() || base::TrimSpace(thread).empty()) {
      *e.err << "用法：lab results summary --thread <线名或 issue> [--project 项目] [--metric 分组/指标] [--goal max|min] "
                "[--all] [--csv]\n";
      return 1;
    }
    // The project only helps to find the thread by name; it is not sent with the summary request.
    base::Result<client> c = newClient(e);
    // The table is asked by the thread's issue; --thread names it as every command takes it.
    base::Result<dovrelapi::LineageNode> th =
        c ? findThread(*c, std::string(base::TrimSpace(thread)), project) : base::Result<dovrelapi::LineageNode>(base::Fail(c.error()));
    if (!th) {
      *e.err << "lab: " << th.error().message() << '\n';
      return 1;
    }
    // The readable key, such as DEV-1, is preferred; the issue id stands in when the node has
    // none.
    std::vector<std::pair<std::string, std::string>> q = {{"thread", th->identifier.empty() ? th->issue_id : th->identifier}};
    if (!metric.empty()) q.emplace_back("metric", metric);
    if (!goal.empty()) q.emplace_back("goal", goal);
    if (all) q.emplace_back("all", "1");
    // No format is asked for with --json, so --csv has no effect beside it.
    if (!o.json) q.emplace_back("format", csv ? "csv" : "md");
    // Sorting by key fixes the query's order however the flags were given, for example
    // all=1&format=csv&metric=val%2Facc&thread=DEV-1.
    std::sort(q.begin(), q.end());
    std::vector<std::string> parts;
    for (const auto& [k, v] : q) parts.push_back(k + "=" + base::QueryEscape(v));
    base::Result<std::string> answer = c->call("GET", "/dovrel/api/results/summary?" + base::Join(parts, "&"), nullptr, o);
    if (!answer) {
      done = base::Fail(answer.error());
    } else if (!o.json) {
      *e.out << *answer;
    }
  }
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab
