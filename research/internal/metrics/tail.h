// The incremental reader of a growing metrics.jsonl: each update reads only what was appended
// since the last one, starts over when the file was replaced, truncated or rewritten, and keeps a
// bounded, evenly thinned sample of every series. Bad rows are skipped without counting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::metrics {

// Bytes one update reads at most; a larger backlog is caught up over several updates.
inline constexpr int64_t kTailWindow = int64_t{64} << 20;
// Series a tail follows at most (besides the pinned one).
inline constexpr size_t kTailSeries = 64;

// Follows one file. Not safe for concurrent use: its owner serialises every call.
class Tail {
 public:
  // keep is the number of points Points gives per series; a series holds at most twice as many.
  Tail(std::string path, int keep);

  // Makes key always get a series, also past the limit of series. A new pin starts over, so the
  // pinned series is read from the beginning of the file.
  void Pin(const Key& key);

  // Reads what was appended since the last call. Fails when the file cannot be opened (the tail
  // then starts over; a missing file is base::kNotExist), measured, positioned or read.
  base::Status Update();

  // Returns the keys with a series, by name, then split.
  std::vector<Key> Keys() const;
  // Returns the series' curve: at most keep points, the newest row always last.
  std::vector<Point> Points(const std::string& name, const std::string& split) const;
  // Returns the newest row of a series.
  std::optional<Point> Last(const Key& key) const;
  // Returns the greatest newest step over all series.
  std::optional<int64_t> LastStep() const;

 private:
  friend class TailPeer;  // tests look at the kept sample
  struct series {
    std::vector<Point> kept;  // strictly ascending steps
    int64_t every = 1;        // the sampling stride, a power of two
    int64_t n = 0;            // points offered since the last thinning or cut
    bool seen = false;
    Point last;
    void cutFrom(int64_t step);
  };
  struct fileID {
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void reset();
  bool sameHead(int fd) const;
  void remember(int fd);
  void add(const std::string& name, const std::string& split, int64_t step, double value);

  std::string path_;
  int keep_;
  int64_t off_ = 0;  // consumed up to here: just after a line feed, or 0
  std::map<Key, series> series_;
  bool first_ = false;  // the first line since the last restart was looked at
  std::optional<fileID> info_;
  std::string head_;  // the file's first bytes, up to 64
  std::string mark_;  // up to 32 bytes just before off_
  std::optional<Key> pin_;
  // The line at off_ outgrew a whole window: its bytes are passed over up to its line feed.
  bool skipping_ = false;
};

}  // namespace dovrel::metrics
