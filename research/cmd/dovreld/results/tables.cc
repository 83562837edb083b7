// The summary as a Markdown or CSV table, and its route.
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/results/summary.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::dovreld::results {

namespace {

// Null stands both for a row without parameters and for a row that lacks this one; fmtParam
// accepts it and shows a dash.
const nlohmann::json* paramOf(const summaryRow& row, const std::string& name) {
  if (!row.params) return nullptr;
  auto it = row.params->find(name);
  return it == row.params->end() ? nullptr : &*it;
}

// Returns a CSV field, quoted when a reader would otherwise split or trim it.
std::string csvField(std::string_view f) {
  if (f.empty()) return "";
  // Besides separators, quotes and line breaks, a leading space forces quotes, and so does a field
  // that is exactly \. because PostgreSQL's COPY reads that as the end of the data.
  bool quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string_view::npos ||
               base::IsSpace(base::DecodeRune(f).rune);
  if (!quote) return std::string(f);
  std::string out = "\"";
  for (char c : f) {
    // A quote inside a quoted field is doubled, so a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void csvRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += csvField(fields[i]);
  }
  out.push_back('\n');
}

// Escapes each cell itself, so callers must pass plain text; text already escaped would be escaped
// twice.
void mdLine(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += mdCell(cells[i]);
  }
  out += " |\n";
}

}  // namespace

// Strings appear without JSON quotes. Booleans, arrays, objects and a JSON null are written as
// JSON, so a parameter set to null shows null and not the dash of an absent one.
std::string fmtParam(const nlohmann::json* v) {
  if (!v) return std::string(kDash);
  if (v->is_number()) return metrics::FormatFloat(v->get<double>());
  if (v->is_string()) return v->get<std::string>();
  return base::MarshalJSON(*v).value_or("");
}

std::string mdCell(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one break
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Text that parses as a number keeps its sign: -0.5 stays as it is, while =A1+1 becomes '=A1+1.
// csvField runs later and adds quotes where needed.
std::string csvText(std::string_view text) {
  if (text.empty() || std::string_view("=+-@").find(text.front()) == std::string_view::npos) {
    return std::string(text);
  }
  if (metrics::ParseFloat(text)) return std::string(text);
  return "'" + std::string(text);
}

// An empty cell and a dash keep a missing value apart from one that was measured but is not
// finite.
std::string csvNum(std::optional<double> v) {
  if (!v) return "";
  if (!std::isfinite(*v)) return std::string(kDash);
  return metrics::FormatFloat(*v);
}

// Any goal other than min shows the upward arrow, matching the wording under the Markdown table.
std::string summaryResult::metricHeader() const {
  if (metric.Name.empty()) return "指标";
  return metric.label() + (metric.Goal == "min" ? " ↓" : " ↑");
}

// Writes the table, then a line with the shared parameters and a line explaining the metric; each
// of these two is left out when there is nothing to say.
std::string summaryResult::markdown() const {
  std::string out;
  std::vector<std::string> header = {"实验", metricHeader()};
  header.insert(header.end(), changed_params.begin(), changed_params.end());
  header.push_back("运行");
  mdLine(out, header);
  out += "|";
  for (size_t i = 0; i < header.size(); ++i) out += " --- |";
  out += "\n";
  for (const summaryRow& r : rows) {
    std::vector<std::string> cells = {r.issue.identifier + " " + r.issue.title};
    std::string value = fmtNum(r.value);
    // The difference is appended only when there is one, so a row without a usable parent shows
    // the value alone.
    if (std::string d = fmtDelta(r.delta); !d.empty()) value += " (" + d + ")";
    cells.push_back(value);
    for (const std::string& p : changed_params) cells.push_back(fmtParam(paramOf(r, p)));
    std::string run = r.run_id;
    if (!run.empty() && r.runs > 1) run += fmt::format("（共 {} 次）", r.runs);
    // The note takes the place of the run only when no run was chosen. The count is added to the
    // run id from two runs on.
    cells.push_back(run.empty() ? r.note : run);
    mdLine(out, cells);
  }
  if (!same_params.empty()) {
    out += "\n其余参数相同：";
    bool first = true;
    for (const auto& [k, v] : same_params.items()) {  // keys in byte order
      if (!first) out += "，";
      first = false;
      out += k + "=" + fmtParam(&v);
    }
    out += "。\n";
  }
  if (!metric.Name.empty()) {
    out += fmt::format("\n指标取每个实验最近一次成功运行中 {} 的{}；括号里是相对派生来源的差。\n", metric.label(),
                       metric.Goal == "min" ? "最小值" : "最大值");
  }
  return out;
}

// Each record has nine fixed fields followed by one per changed parameter. Header and rows are
// built separately, so a new column must go into both at the same position.
std::string summaryResult::csv() const {
  std::string out;
  std::vector<std::string> header = {"experiment", "title", "state", "run_id", "runs",
                                     metric.Name.empty() ? "" : csvText(metric.label()), "step", "last", "delta"};
  for (const std::string& p : changed_params) header.push_back(csvText(p));
  csvRecord(out, header);
  for (const summaryRow& r : rows) {
    std::vector<std::string> f = {csvText(r.issue.identifier),
                                  csvText(r.issue.title),
                                  r.state,
                                  r.run_id,
                                  std::to_string(r.runs),
                                  csvNum(r.value),
                                  r.value_step ? std::to_string(*r.value_step) : "",
                                  csvNum(r.last),
                                  csvNum(r.delta)};
    for (const std::string& p : changed_params) {
      const nlohmann::json* v = paramOf(r, p);
      // An absent parameter is an empty field here, where the Markdown table shows a dash.
      f.push_back(v ? csvText(fmtParam(v)) : "");
    }
    csvRecord(out, f);
  }
  return out;
}

// Writes the response itself. Errors of Summary are returned before anything is written, so the
// caller can still answer with their status.
base::Status resultsService::handleResultsSummary(const Request& r, const caller& c, const summaryQuery& in,
                                                  ResponseWriter& w) {
  std::string all(base::TrimSpace(in.all));
  summaryRequest q{.Thread = in.thread, .Metric = in.metric, .Goal = in.goal,
                   .All = base::EqualFold(all, "1") || base::EqualFold(all, "yes") || base::EqualFold(all, "true")};
  base::Result<summaryResult> s = Summary(r.context(), c, q);
  if (!s) return base::Fail(s.error());
  // Any format not listed below, including an empty one, gives JSON.
  const std::string format = base::ToLower(in.format);
  if (format == "csv" || format == "md" || format == "markdown") {
    const bool csv = format == "csv";
    // Headers have to be set before WriteHeader sends them.
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Content-Type", csv ? "text/csv; charset=utf-8" : "text/markdown; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(csv ? s->csv() : s->markdown());
    return base::Ok();
  }
  writeJSON(w, 200, s->toJSON());
  return base::Ok();
}

}  // namespace dovrel::dovreld::results
