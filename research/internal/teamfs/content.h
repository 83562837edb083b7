// Serving the bytes of a seekable file over HTTP, decided without touching the connection: which
// status a request gets (conditional requests against the ETag and the modification time, byte
// ranges), and the pieces a ranged answer is made of. The file page's raw route writes what
// PlanContent decides.
//
// Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace dovrel::teamfs {

// One range of bytes of a file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  // Returns the Content-Range value of this range of a file of size bytes.
  std::string contentRange(int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// Returns the ranges of a Range header value for a file of size bytes. Ranges that begin past the
// end are dropped; when that leaves none the error is "invalid range: failed to overlap" (code
// kNoOverlap); a malformed value is "invalid range". "" gives no ranges.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view value, int64_t size);
inline constexpr std::string_view kNoOverlap = "range_no_overlap";

// Returns t as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(base::Time t);
// Parses the three HTTP date forms (IMF-fixdate, RFC 850, asctime); an error for anything else.
base::Result<base::Time> ParseHTTPDate(std::string_view s);

// What a content answer is.
struct ContentPlan {
  int status = 200;               // 200, 206, 304, 412 or 416
  std::vector<ByteRange> ranges;  // 206: one range, or several sent as multipart/byteranges
  std::string error;              // 416: the text of the plain-text answer
  bool noOverlap = false;         // 416 because every range began past the end
};

// Returns the answer for a request (its method and a header lookup) for a file with this ETag
// (may be ""), modification time and size: If-Match and If-Unmodified-Since fail with 412,
// If-None-Match and If-Modified-Since give 304 (412 for other methods), If-Range keeps a Range
// only while it matches, and a Range gives 206 or 416. A Range asking for more bytes than the
// file has in all is ignored.
ContentPlan PlanContent(std::string_view method, const std::function<std::string(std::string_view)>& header,
                        std::string_view etag, base::Time modTime, int64_t size);

}  // namespace dovrel::teamfs
