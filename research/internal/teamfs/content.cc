/*
 * Turns a request's conditional and range headers into a status and a list of byte ranges, without
 * any input or output. PlanContent is the entry point: it weighs the preconditions first, then the
 * cache validators, then If-Range and Range, and the first one that settles the answer returns.
 * Entity tags go through anyTag and scanETag, dates through ParseHTTPDate, and the surviving Range
 * value through ParseRange. Nothing is kept between calls.
 */
#include "research/internal/teamfs/content.h"

#include <ctime>

#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::teamfs {

namespace {

// Cuts one entity tag from the front of s: its text (quotes included), whether it is weak, and
// what follows. An invalid tag gives an empty text.
struct etagScan {
  // Excludes the W/ prefix. Even the tag "" has its two quotes, so an empty view can only mean
  // invalid. Both views point into the scanned text, which must outlive them.
  std::string_view tag;
  bool weak = false;
  std::string_view rest;
};

etagScan scanETag(std::string_view s) {
  s = base::TrimLeft(s, " \t\n\r");
  etagScan out;
  if (s.starts_with("W/")) {
    out.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s[0] != '"') return {};
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out.tag = s.substr(0, i + 1);
      out.rest = s.substr(i + 1);
      return out;
    }
    // Spaces, control characters and DEL make the tag invalid. A backslash is an ordinary
    // character, so a quote cannot be escaped.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// none means the header was absent or could not be judged, so the next header is consulted; no
// means it was judged and failed.
enum class cond { none, yes, no };

// Walks a list of entity tags ("*" matches anything) and tells whether one matches etag.
cond anyTag(std::string_view list, std::string_view etag, bool weak) {
  list = base::TrimSpace(list);
  if (list.empty()) return cond::none;
  while (true) {
    list = base::TrimLeft(list, " \t\n\r");
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // Matches even when the file has no tag.
    if (list.front() == '*') return cond::yes;
    etagScan e = scanETag(list);
    // An invalid tag ends the walk: the tags before it have been compared, those after it are
    // ignored.
    if (e.tag.empty()) break;
    // Weak comparison ignores W/ on both sides; strong comparison fails when either side has it.
    // An empty etag matches no listed tag, since a scanned tag holds at least its quotes.
    if (weak) {
      std::string_view mine = etag.starts_with("W/") ? etag.substr(2) : etag;
      if (e.tag == mine) return cond::yes;
    } else if (!e.weak && !etag.starts_with("W/") && e.tag == etag) {
      return cond::yes;
    }
    list = e.rest;
  }
  return cond::no;
}

// The clock's epoch counts as an unknown time too; callers then skip the date conditions.
bool zeroTime(base::Time t) { return base::IsZero(t) || t == base::Time(); }

// HTTP dates have whole seconds. Without the cut, a file changed at 10.5 s would look newer than
// the date 10 s that HTTPDate gives for it.
base::Time truncSecond(base::Time t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

}  // namespace

std::string ByteRange::contentRange(int64_t size) const {
  // The last position is inclusive: start 90 and length 10 of 100 bytes give "bytes 90-99/100".
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

// One malformed range fails the whole value. The ranges keep the order of the request and are
// neither sorted nor merged.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view value, int64_t size) {
  std::vector<ByteRange> out;
  if (value.empty()) return out;
  if (!value.starts_with("bytes=")) return base::Fail("invalid range");
  bool noOverlap = false;
  for (std::string_view spec : base::Split(value.substr(6), ",")) {
    spec = base::TrimSpace(spec);
    if (spec.empty()) continue;
    base::CutResult se = base::Cut(spec, "-");
    if (!se.found) return base::Fail("invalid range");
    std::string_view first = base::TrimSpace(se.before), last = base::TrimSpace(se.after);
    ByteRange r;
    if (first.empty()) {
      // A suffix: the last n bytes.
      if (last.empty() || last.front() == '-') return base::Fail("invalid range");
      auto n = base::ParseInt(last, 10, 64);
      if (!n || *n < 0) return base::Fail("invalid range");
      if (*n > size) *n = size;
      r.start = size - *n;
      r.length = size - r.start;
    } else {
      auto from = base::ParseInt(first, 10, 64);
      if (!from || *from < 0) return base::Fail("invalid range");
      // Also drops every range with a first position when the file is empty. The end position is
      // not looked at in this case.
      if (*from >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *from;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto to = base::ParseInt(last, 10, 64);
        if (!to || r.start > *to) return base::Fail("invalid range");
        // The order was checked above and the start lies inside the file, so the cut end cannot
        // fall before it: 50-500 of 100 bytes becomes 50-99, length 50.
        if (*to >= size) *to = size - 1;
        r.length = *to - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return base::Fail(base::Error("invalid range: failed to overlap", std::string(kNoOverlap)));
  return out;
}

std::string HTTPDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // The day and month names follow the process's time locale; HTTP needs the English ones of the C
  // locale.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

base::Result<base::Time> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // The whole text must be used up, so a date with trailing text is refused.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would apply the local zone.
    return base::Time(std::chrono::seconds(timegm(&tm)));
  }
  return base::Fail("not an HTTP date: " + text);
}

ContentPlan PlanContent(std::string_view method, const std::function<std::string(std::string_view)>& header,
                        std::string_view etag, base::Time modTime, int64_t size) {
  bool getOrHead = method == "GET" || method == "HEAD";
  // Preconditions on the state the client last saw.
  cond match = anyTag(header("If-Match"), etag, false);
  if (match == cond::none) {
    std::string ius = header("If-Unmodified-Since");
    if (!ius.empty() && !zeroTime(modTime)) {
      if (auto t = ParseHTTPDate(ius)) match = truncSecond(modTime) <= *t ? cond::yes : cond::no;
    }
  }
  if (match == cond::no) return {.status = 412};

  cond noneMatch = anyTag(header("If-None-Match"), etag, true);
  if (noneMatch == cond::yes) return {.status = getOrHead ? 304 : 412};
  // A list of tags that did not match is final; the date is consulted only without one.
  if (noneMatch == cond::none && getOrHead) {
    std::string ims = header("If-Modified-Since");
    if (!ims.empty() && !zeroTime(modTime)) {
      if (auto t = ParseHTTPDate(ims); t && truncSecond(modTime) <= *t) return {.status = 304};
    }
  }

  std::string range = header("Range");
  if (!range.empty() && getOrHead) {
    // If-Range keeps the range only for the file the client has part of.
    std::string ir = header("If-Range");
    if (!ir.empty()) {
      bool keep = false;
      // A weak tag is still a tag: it drops the range and is not tried as a date.
      if (etagScan e = scanETag(ir); !e.tag.empty()) {
        keep = !e.weak && !etag.empty() && !etag.starts_with("W/") && e.tag == etag;
      } else if (auto t = ParseHTTPDate(ir); t && !zeroTime(modTime)) {
        // Equality, not "no later than" as above: a date on either side of the modification time
        // drops the range.
        keep = truncSecond(modTime) == *t;
      }
      if (!keep) range.clear();
    }
  }
  if (range.empty()) return {.status = 200};
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    return {.status = 416, .error = ranges.error().message(), .noOverlap = ranges.error().Is(kNoOverlap)};
  }
  int64_t sum = 0;
  for (const ByteRange& r : *ranges) sum += r.length;
  // 0-60 and 10-70 of 100 bytes add up to 122, so the whole file is sent instead. No ranges at
  // all, as from "bytes=", ends here too.
  if (ranges->empty() || sum > size) return {.status = 200};
  return {.status = 206, .ranges = std::move(*ranges)};
}

}  // namespace dovrel::teamfs
