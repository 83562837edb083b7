// Status reports in terminal output.
//
// A program in the session's terminal can tell the holder what it is doing with the private
// escape OSC 7501: ESC ] 7501 ; <items> and BEL or ESC \, where the items are key=value pairs
// separated by ":" (state, id, kind, progress, and title and msg in Base64), or "?" to ask whether
// the holder understands the reports. The escapes stay in the output like any other bytes.
//
// statusScanner finds the escapes in the output stream, chunk by chunk (an escape may be split
// anywhere); parseReport reads one report; statusTracker keeps the latest report of each reporter
// and derives the session's one effective state. None of them is synchronized: the holder uses
// them under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "research/internal/dovrelapi/holder.h"

namespace dovrel::ptyhold {

// An escape's body (after ESC ]) is at most this long; a longer one is ignored whole.
inline constexpr size_t kStatusBodyMax = 8192;
// Decoded titles and messages are cut to these many bytes.
inline constexpr size_t kStatusTitleMax = 192;
inline constexpr size_t kStatusMsgMax = 2048;

// One escape found by the scanner.
struct statusEscape {
  bool query = false;  // a query: text is its terminator ("\a" or "\x1b\\"), which the answer repeats
  std::string text;    // for a report: everything after "7501;"
};

class statusScanner {
 public:
  // Scans one chunk of output and appends the escapes it completes to found.
  void feed(std::string_view chunk, std::vector<statusEscape>* found);

 private:
  void end(std::string_view term, std::vector<statusEscape>* found);

  int st_ = 0;       // 0 ground, 1 after ESC, 2 inside an OSC, 3 after ESC inside an OSC
  std::string buf_;  // the OSC body so far
  bool over_ = false;
};

// One reporter's latest report.
struct statusReport {
  std::string state;
  std::string id;
  std::string kind;
  std::optional<int64_t> progress;
  std::string title;
  std::string msg;
};

// Reads the text after "7501;" of a report; none when it is unusable (no known state).
std::optional<statusReport> parseReport(std::string_view text);

// Decodes standard Base64 (with or without its closing "=" signs; empty when it is neither), cuts
// the bytes to limit and removes invalid UTF-8.
std::string decodeText(std::string_view text, size_t limit);

class statusTracker {
 public:
  // What apply did: the state now in force (none: the session has no state) and whether the
  // change is to be announced to watchers.
  struct applied {
    std::optional<dovrelapi::SessionState> state;
    bool changed = false;
  };
  // Takes a report at now: stores it (or, for "clear", removes its reporter's) and derives the
  // session's state. A change of progress alone is announced at most once a second.
  applied apply(base::Time now, const statusReport& r);
  // Returns the state derived from the stored reports (its since is left empty).
  std::optional<dovrelapi::SessionState> effective() const;
  // Returns the state last derived by apply.
  const std::optional<dovrelapi::SessionState>& current() const { return cur_; }

 private:
  std::map<std::string, statusReport> reports_;  // by reporter id, in byte order
  std::optional<dovrelapi::SessionState> cur_;
  base::Time lastEmit_ = base::kZeroTime;
};

}  // namespace dovrel::ptyhold
