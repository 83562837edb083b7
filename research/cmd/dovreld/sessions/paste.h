// Pasted images: the pieces of the upload route, for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/frame/api.h"

namespace dovrel::dovreld::sessions {

// Returns the image type of data by its first bytes ("image/png", "image/jpeg", "image/gif",
// "image/webp"), or "" for anything else.
std::string sniffImage(std::string_view data);
// Returns the file extension of an image type ("png", "jpg", "gif", "webp"), or "".
std::string_view imageExtension(std::string_view type);
// Returns 413 too_large with the limit max in MiB, rounded up.
apiError errPasteTooLarge(int64_t max);
// Receives an uploaded image piece by piece and writes it straight into a new file of the paste
// folder, so that no upload is held in memory: the type comes from the first bytes, and bytes of
// anything that is not an image, or beyond the limit, are only counted. The file is made when the
// type is known and removed unless Finish keeps it.
class pasteSink {
 public:
  // The file goes into folder (made with its parent, kind private) under a name of the time now.
  pasteSink(std::string folder, int64_t max, base::Time now);
  ~pasteSink();
  pasteSink(const pasteSink&) = delete;
  pasteSink& operator=(const pasteSink&) = delete;

  // Takes the next bytes of the image. A failure to write is kept for Finish.
  void Write(std::string_view data);
  // Returns true iff more than max bytes came.
  bool Over() const { return size_ > max_; }
  // Returns the number of bytes taken.
  int64_t size() const { return size_; }
  // Ends the image and answers the kept file's path and type, or the first refusal in this order:
  // over the limit (413), nothing (400), not an image (400), the file could not be written (500).
  base::Result<std::pair<std::string, std::string>> Finish();

 private:
  void start();  // types the first bytes and opens the file
  void put(std::string_view data);  // writes to the file, if there is one
  void drop();                      // closes and removes the file

  std::string folder_;
  int64_t max_;
  base::Time now_;
  int64_t size_ = 0;
  std::string head_;  // the first bytes, until the type is known
  bool typed_ = false;
  std::string type_;
  int fd_ = -1;
  std::string path_;
  std::optional<base::Error> writeErr_;
};

// Reads the uploaded image of r into sink: the first part named "file" of a multipart/form-data
// body, else the whole body, read in pieces through an outer limit of max + 1 MiB. A body cut at
// that limit, or an image over max, is 413 too_large; a malformed body, no "file" part or a broken
// read is 400.
base::Status readUpload(base::http::Request& r, int64_t max, pasteSink& sink, const base::Logger& log);
// Writes data into folder (made with its parent, kind private) under a fresh name
// <yyyymmdd-hhmmss>-<4 hex>.<ext> of the local time now; answers the file's path. A failed write
// leaves no file.
base::Result<std::string> writePaste(const std::string& folder, std::string_view ext, std::string_view data,
                                     base::Time now);

}  // namespace dovrel::dovreld::sessions
