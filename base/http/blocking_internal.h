// Internal to base/http: the one call that blocking code of this package makes before it waits,
// without the weight of io_internal.h.
#pragma once

#include <string>

#include "base/error.h"

namespace base::http::internal {

// Says that the calling thread is about to block. When it drives an event loop, another thread
// takes the loop over at once; elsewhere this does nothing.
void EnterBlocking();

// The error of a read or write that ran past its deadline.
inline Error TimeoutError() { return Error("i/o timeout", std::string(kDeadlineExceeded)); }

}  // namespace base::http::internal
