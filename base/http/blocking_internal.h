// Internal to base/http: the one call that blocking code of this package makes before it waits,
// without the weight of io_internal.h.
#pragma once

namespace base::http::internal {

// Says that the calling thread is about to block. When it drives an event loop, another thread
// takes the loop over at once; elsewhere this does nothing.
void EnterBlocking();

}  // namespace base::http::internal
