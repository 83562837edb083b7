// Connecting to Unix-domain stream sockets.
//
// May be called from any thread.
#pragma once

#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

// Connects to the stream socket at path, giving up after timeout. Errors read
// "dial unix /x: connect: connection refused" (the system's text; "i/o timeout" when the time
// passed) and carry the codes of base/io.h.
Result<UniqueFd> DialUnix(std::string_view path, Duration timeout);

}  // namespace base
