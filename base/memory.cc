#include "base/memory.h"

#include <malloc.h>

#include <algorithm>

namespace base {

void LimitMallocArenas(int n) { (void)::mallopt(M_ARENA_MAX, std::max(n, 1)); }

void HoldFreedMemory(size_t bytes) {
  // The allocator takes no larger mapping threshold than 32 MiB.
  const int trim = static_cast<int>(std::min(bytes, size_t{32} << 20));
  (void)::mallopt(M_MMAP_THRESHOLD, trim / 2);
  (void)::mallopt(M_TRIM_THRESHOLD, trim);
}

MallocUsage ReadMallocUsage() {
  struct mallinfo2 mi = ::mallinfo2();
  // Memory mapped by large allocations is in use until it is freed, and then returned at once.
  return MallocUsage{.in_use = mi.uordblks + mi.hblkhd, .held_free = mi.fordblks};
}

bool TrimMalloc(size_t slack) {
  if (ReadMallocUsage().held_free <= slack) return false;
  ::malloc_trim(0);
  return true;
}

void TrimMallocUntil(const Context& ctx, std::chrono::milliseconds period, size_t slack) {
  while (!ctx.WaitFor(period)) (void)TrimMalloc(slack);
}

}  // namespace base
