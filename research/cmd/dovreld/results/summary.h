// The results summary of a thread: for each experiment, what its representative run reached on
// the thread's metric, the difference to the experiment it was derived from, and which
// hyperparameters differ; answered as JSON, CSV or Markdown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

// What texts and tables show for a missing or non-finite number.
inline constexpr std::string_view kDash = "\u2014";

// The query of a summary.
struct summaryRequest {
  std::string Thread;  // issue id or key of the thread
  std::string Metric;  // split/name or name; may be empty
  std::string Goal;    // may be empty
  bool All = false;    // also experiments that are not finalized
};

struct summaryIssue {
  std::string id;
  std::string identifier;
  std::string title;
};

// One experiment of the table.
struct summaryRow {
  summaryIssue issue;
  std::string slug;
  std::string state;
  std::string derived_from;
  std::string run_id;
  int64_t runs = 0;  // successful runs that are not smoke runs
  std::optional<double> value;
  std::optional<int64_t> value_step;
  std::optional<double> last;
  std::optional<double> delta;
  std::optional<nlohmann::json> params;
  std::string note;
  // Not written: the chosen run's metrics and the experiment's runs, newest first.
  std::optional<metrics::File> file;
  std::vector<ExperimentRun> runList;
};

struct summaryResult {
  summaryIssue thread;
  std::string lineage;
  metricSpec metric;
  std::string source;  // query, thread, first or none
  std::vector<metricSpec> available_metrics;
  std::vector<summaryRow> rows;
  std::vector<std::string> changed_params;
  nlohmann::json same_params = nlohmann::json::object();
  int64_t hidden = 0;
  std::string generated_at;

  // Returns the result as its JSON answer; non-finite numbers are written as null.
  nlohmann::ordered_json toJSON() const;
  // Returns the Markdown table.
  std::string markdown() const;
  // Returns the CSV table, its texts guarded against spreadsheet formulas.
  std::string csv() const;
  // Returns the header cell of the metric column: the label and an arrow, or 指标.
  std::string metricHeader() const;
};

// Parses split/name or name with goal: none for an empty text, 400 for an empty name.
base::Result<std::optional<metricSpec>> parseMetricSpec(const std::string& text, const std::string& goal);
// Returns max or min from a goal text ("" gives max); 400 for anything else.
base::Result<std::string> normGoal(const std::string& text);
// Orders metric choices: validation splits, then test, then all others, each by label.
void sortMetricChoices(std::vector<metricSpec>& list);

// The number formats of the tables (%.4g, and differences to 3 digits with their sign).
using metrics::fmtDelta;
using metrics::fmtNum;
// Returns one parameter value as a table cell ("—" when absent).
std::string fmtParam(const nlohmann::json* v);
// Returns text with "|" escaped and each line break (CR, LF or CR LF) made one space.
std::string mdCell(std::string_view text);
// Returns text with an apostrophe in front when a spreadsheet would read it as a formula.
std::string csvText(std::string_view text);
// Returns a number as the CSV keeps it: the shortest form; "" for none, "—" when not finite.
std::string csvNum(std::optional<double> v);

}  // namespace dovrel::dovreld::results
