// Pasted images: the pieces of the upload route, for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// Returns the content of the first part named "file" of a multipart/form-data body. cut tells that
// the body was cut at the outer limit: a part left open by it is too large (413), not malformed.
base::Result<std::string> findFilePart(std::string_view body, std::string_view boundary, bool cut, int64_t max);
// Reads the uploaded image of r: the part "file" of a multipart/form-data body, else the whole
// body. More than max bytes is 413 too_large; none is 400.
base::Result<std::string> readUpload(base::http::Request& r, int64_t max, const base::Logger& log);
// Writes data into folder (made with its parent, kind private) under a fresh name
// <yyyymmdd-hhmmss>-<4 hex>.<ext> of the local time now; answers the file's path. A failed write
// leaves no file.
base::Result<std::string> writePaste(const std::string& folder, std::string_view ext, std::string_view data,
                                     base::Time now);

}  // namespace dovrel::dovreld::sessions
