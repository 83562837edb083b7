#include "base/memory.h"

#include <malloc.h>

#include <algorithm>

namespace base {

void LimitMallocArenas(int n) { (void)::mallopt(M_ARENA_MAX, std::max(n, 1)); }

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

}  // namespace base
