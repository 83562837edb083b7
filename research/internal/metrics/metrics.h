// Package metrics (dovrel::metrics): the files a training run writes into its run directory and
// how they are read. metrics.jsonl holds one JSON row per logged value (an optional header line
// first), params.json the hyperparameters, anomalies.jsonl the values that were dropped because
// they were not finite.
//
// Reading never fails on content: bad lines are counted and skipped, and a last line without its
// line feed is taken to be still being written. Only a failing stream or file is an error. The
// functions keep no state between calls and may run at once on the same or different files; the
// incremental reader of a growing file is Tail (tail.h), the last lines of output.log LogTail (log.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace dovrel::metrics {

// A line of metrics.jsonl may hold this many bytes, its line feed included.
inline constexpr size_t kMaxLine = (1u << 20) + 1;

// Identifies a series: the metric's name and its split ("" for none).
struct Key {
  std::string Name;
  std::string Split;
  friend bool operator==(const Key&, const Key&) = default;
  // Name first, then split, both by byte value.
  friend auto operator<=>(const Key&, const Key&) = default;
};

// One value of a series.
struct Point {
  int64_t Step = 0;
  double Value = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// What a series reached: its number of points, its last point and its extremes (the earliest one
// among equal extremes).
struct Stat {
  int64_t Count = 0;
  Point Last;
  Point Min;
  Point Max;
};

// A whole metrics.jsonl as read.
struct File {
  // Each series in ascending step order, no step twice, never empty.
  std::map<Key, std::vector<Point>> Series;
  bool Header = false;  // a header line was found
  std::string RunID;    // from the header; may be empty
  int64_t TotalRows = 0;
  int64_t InvalidRows = 0;
  int64_t Bytes = 0;  // the file's size when it was opened; 0 when read from a plain stream

  // Returns every key of Series, by name, then split.
  std::vector<Key> Keys() const;
  // Returns the greatest last step over all series; nullopt without series.
  std::optional<int64_t> LastStep() const;
};

// One dropped value of anomalies.jsonl.
struct Anomaly {
  int64_t Step = 0;
  std::string Name;
  std::string Split;
  std::string Value;  // the value in text form, such as nan or inf
};

// A byte stream the readers consume.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A Source over text held in memory.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view text_;
};

// Which rows Read keeps. Rows left out still count in TotalRows.
struct Filter {
  std::vector<std::string> names;    // empty: every name
  std::optional<std::string> split;  // nullopt: every split; "" keeps only rows without split
};

// Reads a metrics.jsonl stream. Fails only when the stream fails.
base::Result<File> Read(Source& in, const Filter& filter = {});

// Opens path, takes its size and reads that many bytes. A missing file fails with base::kNotExist;
// anything but a regular file (a FIFO, a device, a symbolic link) fails at once, as unreadable.
base::Result<File> ReadFile(const std::string& path, const Filter& filter = {});
// As ReadFile, stopping with ctx's error once ctx ends (a reader whose client has left).
base::Result<File> ReadFile(const base::Context& ctx, const std::string& path, const Filter& filter = {});

// Returns at most n points of a list in ascending step order, evenly spaced and keeping the first
// and the last; the bool tells whether any was dropped. Values play no part.
std::pair<std::vector<Point>, bool> Downsample(const std::vector<Point>& points, size_t n);

// Returns the count, last point and extremes of points (all zero when empty).
Stat Summarize(const std::vector<Point>& points);

// Returns the best point of a summary: Min for the goal "min", Max for any other.
Point Best(const Stat& s, std::string_view goal);

// Returns the planned number of steps of a decoded params.json: total_steps, else max_steps, when
// it is a whole positive number no larger than 2^53.
std::optional<int64_t> TotalSteps(const nlohmann::json& params);

// Returns the first 100 valid lines of anomalies.jsonl; a missing file gives none. Only a failure
// to open an existing file is an error (anything but a regular file is one, as with ReadFile); a
// line over 64 KiB ends the reading quietly.
base::Result<std::vector<Anomaly>> ReadAnomalies(const std::string& path);

// Returns the JSON form of a point, [step,value] (see FormatFloat for the value).
std::string PointJSON(const Point& p);

// Reads a point from its JSON form: an array whose first two elements are numbers, or texts
// holding JSON numbers; further elements are ignored.
base::Result<Point> ParsePoint(const nlohmann::json& v);

// The most of params.json that is read; a larger file counts as unreadable.
inline constexpr size_t kParamsLimit = 256 << 10;

// Returns dir/params.json decoded, numbers as doubles (so 1 and 1.0 are one value; one no double
// holds becomes null); none when missing, unreadable (not a regular file or a symbolic link
// included), over kParamsLimit, null or no JSON object.
std::optional<nlohmann::json> ReadParams(const std::string& dir);

// Returns a number to 4 significant digits (%.4g); "—" for none or a non-finite number.
std::string fmtNum(std::optional<double> v);
// Returns a difference to 3 significant digits with its sign (%+.3g, and +0 for -0); "" for
// none, "—" for a non-finite number.
std::string fmtDelta(std::optional<double> v);

// Returns the shortest decimal that reads back as v, in %g layout: exponent form (sign, at least
// two digits) when the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05, 123456).
// NaN and infinities are written NaN, +Inf and -Inf.
std::string FormatFloat(double v);

// Parses a whole text as a 64-bit float the way the peers' number parser does: an optional sign,
// decimal or hexadecimal (with a p exponent) notation, inf, infinity or nan in any case; no spaces.
// A value too small for a double reads as 0 (or the nearest subnormal); one too large is an error.
base::Result<double> ParseFloat(std::string_view s);

namespace internal {

// Reads lines of at most kMaxLine bytes (line feed included) from a Source through a 64 KiB
// buffer; the bytes of a longer line are dropped as they pass. Shared by Read and Tail.
class LineReader {
 public:
  explicit LineReader(Source& in);
  // One line as read: its bytes without the line feed (empty when too long), whether it was too
  // long, and whether it ended in a line feed. No bytes, no line feed and not too long: the end.
  struct Line {
    std::string text;
    bool tooLong = false;
    bool lf = false;
  };
  base::Status Next(Line* line);
  // Returns the number of bytes of the lines returned so far, line feeds included.
  int64_t consumed() const { return consumed_; }

 private:
  Source* in_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t consumed_ = 0;
};

// One valid row.
struct Row {
  int64_t step = 0;
  std::string name;
  std::string split;
  double value = 0;
};

// Reports whether a trimmed line is a header, and its run id.
bool Header(std::string_view line, std::string* runID);

// Decodes a trimmed line: nullopt when it is no JSON object (null counts as an empty one); else
// whether it is a valid row, filling *row when it is.
std::optional<bool> ParseRow(std::string_view line, Row* row);

}  // namespace internal

}  // namespace dovrel::metrics
