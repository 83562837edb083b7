// The home feed's records and helpers shared by its sources (home_waiting.cc), the notifier
// (home_notify.cc) and the running view (home_running.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/results/home_state.h"
#include "research/cmd/dovreld/results/results.h"
#include "research/internal/metrics/tail.h"

namespace dovrel::dovreld::results {

// The issue a home item concerns.
struct homeIssue {
  std::string id;
  std::string identifier;  // the key people read
  std::string title;
};

// What a waiting item points to.
struct waitingTarget {
  std::string type;  // session, run, gpu, card or inbox
  std::string id;
  std::string issue;  // the issue key; left out when empty
};

// One thing that waits for a person.
struct waitingItem {
  std::string key;   // session:<id>, run:<id>, gpu:<id>, card:<id>, inbox:<id>
  std::string kind;  // session_blocked, run_failed, run_done, card_review, gpu_idle, inbox
  base::ZonedTime since;
  std::string severity;  // attention or info
  std::string project;
  std::optional<homeIssue> issue;
  waitingTarget target;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  std::string workspaceID;  // not answered: the workspace of the notifier's inbox item
};

nlohmann::ordered_json issueJSON(const std::optional<homeIssue>& i);
nlohmann::ordered_json targetJSON(const waitingTarget& t);
// The answer's value of an item; its extra is moved into the value.
nlohmann::ordered_json itemJSON(waitingItem&& it);

// Returns a log's last line as people should read it: without the "…" of a cut tail, cleaned as
// metrics::StripTerminal does and trimmed.
std::string lastLineOf(std::string_view text);
// Returns true when id has the form of a run id (yyyymmdd-hhmmss-xxxx, lowercase hex).
bool isRunID(std::string_view id);
// The rank of a waiting kind in the list (unknown kinds last).
int waitingPriority(const std::string& kind);
// Sorts a waiting list: by rank, then within a kind as people look at it; stable.
void sortWaiting(std::vector<waitingItem>& items);
// Returns the inbox title and body of one pushed item, and of a folded burst.
std::pair<std::string, std::string> pushText(const waitingItem& it);
std::pair<std::string, std::string> foldedText(const std::vector<const waitingItem*>& items);

// What the running view knows of one run's metrics files.
struct runLook {
  bool HasMetrics = false;
  int64_t LastStep = 0;
  int64_t Total = 0;
  base::Time ModTime = base::kZeroTime;  // of metrics.jsonl
  std::optional<nlohmann::ordered_json> Curve;
  std::optional<metrics::Anomaly> Dropped;
  base::Time DroppedAt = base::kZeroTime;
};

// One followed run directory.
struct runTail {
  explicit runTail(const std::string& dir);
  std::mutex mu;
  metrics::Tail tail;                // guarded by mu
  std::optional<metrics::Key> pin;   // guarded by mu
  std::string stamp;                 // guarded by mu
  runLook look;                      // guarded by mu
  std::atomic<int64_t> used{0};      // nanoseconds; written under mu, read under the cache's lock
};

// The looks of at most 64 runs, the least recently asked dropped first.
class looksCache {
 public:
  // Returns the look of dir, read again only when a stamp of its files changed.
  runLook get(const std::string& dir, const std::optional<metricSpec>& metric, base::Time now);
  // Returns the number of runs followed.
  size_t size();

 private:
  std::shared_ptr<runTail> entry(const std::string& dir);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<runTail>> m_;  // guarded by mu_
};

// Returns the stamp of a run's files (size and time of each), and metrics.jsonl's time.
std::pair<std::string, base::Time> lookStamp(const std::string& dir, const std::optional<metricSpec>& metric);

// A finished run's item as the waiting list last made it from the run's index row, kept while the
// platform answers the same text for the row (told by a hash of the text): a poll parses, decodes
// and builds only the rows that changed since the last answer (parsing all of a thousand rows took
// most of a poll's time). Never changed once made, so that polls share it without a lock.
struct waitingRun {
  std::optional<waitingItem> item;  // none when the row is never listed (its state, a smoke run)
  base::Time end = base::kZeroTime;
  std::string dir;  // the row's run folder, where a failed run's crash line is read
};

// Returns the entry of a run index row.
std::shared_ptr<const waitingRun> makeWaitingRun(const dovrelapi::RunIndex& r);

// The caches of the home service.
struct homeService::caches {
  std::mutex mu;
  struct cardEntry {
    base::Time at;
    std::optional<cardChanges> changes;
  };
  struct threadEntry {
    base::Time at;
    std::string thread;
  };
  std::map<std::string, cardEntry> cardChanges;  // card id@sha; guarded by mu
  std::map<std::string, threadEntry> threadOf;   // issue id; guarded by mu
  // The crash line of a log, kept while the log's stamp stays: a finished run's log seldom
  // changes, and re-reading the tails of hundreds of failed runs on every poll of the waiting list
  // made it slow down as failed runs piled up.
  struct crashEntry {
    fileStamp stamp;
    std::string line;
  };
  std::map<std::string, crashEntry> crashLines;  // path of output.log; guarded by mu
  // A run of the last answer and the hash of its row's text.
  struct runRow {
    uint64_t hash = 0;
    std::shared_ptr<const waitingRun> run;
  };
  // The waiting list's runs of the last answer, by run id (dovrelapi::RunIndexRowID), not by the
  // rows' text: a poll then copies a short key per row, not the whole answer. Guarded by mu.
  std::unordered_map<std::string, runRow> runRows;
  looksCache looks;
};

}  // namespace dovrel::dovreld::results
